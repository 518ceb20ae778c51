// Where a browser login may go: accepted login addresses, their origin and site (the
// registrable domain), whether a host lies within a site, and whether a host names this
// machine, which no login may ever reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rorara::weblogin {

// "bad_url": every refusal of the site rules wraps it.
extern const Error ErrBadURL;

// The credentials of one login. Each value is asked for only at the step that types it.
class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual std::optional<std::string> Username() = 0;
  virtual std::optional<std::string> Password() = 0;
  virtual std::optional<std::string> TOTP() = 0;
};

// The parts of an address as the URL parser read it.
struct URLParts {
  std::string scheme;  // lowercase
  bool has_authority = false;
  bool has_userinfo = false;
  std::string host;       // as written; an IPv6 host without its brackets
  std::string authority;  // host and port as written (brackets kept), without user info
  std::string port;       // empty when none
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
  std::string serialized;  // the whole address re-written by the parser
};
// Reads an absolute address or a reference with an authority ("//host/path"); none when
// it is not a URL.
std::optional<URLParts> ParseURL(std::string_view text);

struct LoginURL {
  std::string url;     // as re-written by the URL parser
  std::string origin;  // OriginOf
  std::string site;    // SiteOf of the host
};
// The address an agent asked to log into, or a refusal wrapping ErrBadURL: 1 to 2048 bytes
// with no spaces or controls, absolute, no user information, https (plain http only to a
// loopback host), with a host that is a site.
rorara::Result<LoginURL> ParseLoginURL(std::string_view text);

// scheme "://" lowercase host (an IPv6 host in brackets) and the port unless it is the
// scheme's default.
std::string OriginOf(const URLParts& url);

// The registrable domain of a host by the public-suffix list (both sections); an IP
// address or a single-label host is its own site.
rorara::Result<std::string> SiteOf(std::string_view host);

// Whether host is the site or lies under it.
bool InSite(std::string_view host, std::string_view site);

// Whether host names this machine, or may be read as doing so: localhost and *.localhost,
// loopback and unspecified addresses, hosts whose last label reads as a number, and any host
// with a non-ASCII rune or "%".
bool OnThisMachine(std::string_view host);

// "localhost" or a loopback address (lowercase host, brackets allowed).
bool loopbackHost(std::string_view host);
// Whether the last label reads as a decimal or 0x-hex number.
bool endsInNumber(std::string_view host);

}  // namespace rorara::weblogin
