#include "internal/weblogin/weblogin.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>

#include "internal/base/text.h"

namespace rorara::weblogin {

const Error ErrBadURL = Sentinel("bad_url");

namespace {

constexpr size_t kMaxURLBytes = 2048;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string_view StripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

struct IP {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};
};

std::optional<IP> ParseIP(std::string_view text) {
  const std::string s(text);
  IP ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

// An IPv4-mapped IPv6 address as its IPv4 form.
IP Unmap(IP ip) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!ip.v4 && std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    IP v4;
    v4.v4 = true;
    std::memcpy(v4.bytes.data(), ip.bytes.data() + 12, 4);
    return v4;
  }
  return ip;
}

bool IsLoopback(const IP& raw) {
  const IP ip = Unmap(raw);
  if (ip.v4) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kOne;
}

bool IsUnspecified(const IP& ip) {
  const size_t n = ip.v4 ? 4 : 16;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + long(n),
                     [](unsigned char b) { return b == 0; });
}

const psl_ctx_t* Suffixes() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return ctx;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view u = *parsed;
  URLParts p;
  p.scheme = Lower(u.scheme());
  p.has_authority = u.has_authority();
  p.has_userinfo = u.has_userinfo();
  if (u.host_type() == boost::urls::host_type::ipv6 ||
      u.host_type() == boost::urls::host_type::ipvfuture) {
    p.host = std::string(u.host_address());
  } else {
    p.host = std::string(u.host());
  }
  p.authority = std::string(u.encoded_host());
  if (u.has_port()) p.authority += ":" + std::string(u.port());
  p.port = std::string(u.port());
  p.path = std::string(u.encoded_path());
  p.has_query = u.has_query();
  p.has_fragment = u.has_fragment();
  boost::urls::url out(u);
  if (!p.scheme.empty()) out.set_scheme(p.scheme);
  p.serialized = std::string(out.buffer());
  return p;
}

rorara::Result<LoginURL> ParseLoginURL(std::string_view text) {
  bool clean = !text.empty() && text.size() <= kMaxURLBytes;
  for (char c : text) clean = clean && uint8_t(c) > 0x20 && uint8_t(c) != 0x7F;
  if (!clean) {
    return Errorf("the url must be one absolute address of at most {} bytes with no spaces: {}",
                  kMaxURLBytes, ErrBadURL);
  }
  std::optional<URLParts> u = ParseURL(text);
  if (!u || !u->has_authority || u->host.empty()) {
    return Errorf("the url is not an absolute web address: {}", ErrBadURL);
  }
  if (u->has_userinfo) {
    return Errorf("the url must not carry a user name or password: {}", ErrBadURL);
  }
  const std::string host = Lower(u->host);
  if (u->scheme == "http") {
    if (!loopbackHost(host)) {
      return Errorf(
          "the url must use https (plain http only for localhost or a loopback address): {}",
          ErrBadURL);
    }
  } else if (u->scheme != "https") {
    return Errorf("the url must use https: {}", ErrBadURL);
  }
  ASSIGN_OR_RETURN(std::string site, SiteOf(host));
  return LoginURL{u->serialized, OriginOf(*u), std::move(site)};
}

std::string OriginOf(const URLParts& u) {
  std::string host = Lower(u.host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = u.scheme + "://" + host;
  const bool default_port =
      (u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80");
  if (!u.port.empty() && !default_port) out += ":" + u.port;
  return out;
}

rorara::Result<std::string> SiteOf(std::string_view raw) {
  std::string host = Lower(raw);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return Errorf("the url has no host: {}", ErrBadURL);
  if (ParseIP(StripBrackets(host)) || host.find('.') == std::string::npos) return host;
  const auto refuse = [] {
    return Errorf("the url's host is a public suffix, not a site: {}", ErrBadURL);
  };
  if (host.front() == '.' || host.find("..") != std::string::npos) return refuse();
  const psl_ctx_t* psl = Suffixes();
  if (!psl) return refuse();
  const char* site = psl_registrable_domain(psl, host.c_str());
  if (!site) return refuse();
  return std::string(site);
}

bool InSite(std::string_view raw, std::string_view site) {
  std::string_view host = raw;
  std::string lowered = Lower(host);
  host = lowered;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!host.empty() && host.front() == '.') host.remove_prefix(1);
  host = StripBrackets(host);
  if (host == site) return true;
  return host.size() > site.size() && host.ends_with(site) &&
         host[host.size() - site.size() - 1] == '.';
}

bool OnThisMachine(std::string_view raw) {
  std::string host = Lower(StripBrackets(raw));
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (size_t at = 0; at < host.size();) {
    const DecodedRune d = DecodeRune(std::string_view(host).substr(at));
    if (d.rune > 0x7E || d.rune == '%') return true;
    at += d.size;
  }
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (std::optional<IP> ip = ParseIP(host)) return IsLoopback(*ip) || IsUnspecified(*ip);
  return endsInNumber(host);
}

bool loopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::optional<IP> ip = ParseIP(StripBrackets(host));
  return ip && IsLoopback(*ip);
}

bool endsInNumber(std::string_view host) {
  const size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.starts_with("0x")) {
    return std::all_of(last.begin() + 2, last.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace rorara::weblogin
