// Checking and splitting a remote address before git sees it. Only an https URL, an ssh URL
// that names a user, and the scp form user@host:path pass; everything that could make git
// do something other than talk to a repository host is refused with a sentence for the
// person.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rorara::remoteurl {

using Scheme = std::string;
inline constexpr std::string_view kHTTPS = "https";
inline constexpr std::string_view kSSH = "ssh";
inline constexpr std::string_view kSCP = "scp";

// A checked remote address.
struct Parts {
  Scheme scheme;     // "https", "ssh" or "scp"
  std::string user;  // empty for https
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  std::string port;  // as written, or empty; always empty for scp
  // https and ssh: from the first "/" after the host (it begins with "/"); scp: everything
  // after the ":" that ends the host, as written.
  std::string path;
  bool operator==(const Parts&) const = default;
};

struct Options {
  // Accept and drop credentials: an https user name and password go; an ssh user keeps
  // only what precedes its first ":".
  bool strip_credentials = false;
};

// "use https://host/path, ssh://user@host/path or user@host:path"
extern const Error ErrBadRemote;
// "the host in the remote is not valid"
extern const Error errBadHost;

inline constexpr size_t kMaxRemoteBytes = 2048;

// The parts of a remote, or a refusal whose text is a sentence to show unchanged.
Result<Parts> Parse(std::string_view remote, Options opts = {});

}  // namespace rorara::remoteurl
