// The one translation unit that compiles Asio and Beast, with Asio's TLS layer for the remote
// listener.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
