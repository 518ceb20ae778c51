#include "internal/remoteurl/remoteurl.h"

#include <arpa/inet.h>

#include "internal/base/text.h"

namespace rorara::remoteurl {

const Error ErrBadRemote =
    Sentinel("use https://host/path, ssh://user@host/path or user@host:path");
const Error errBadHost = Sentinel("the host in the remote is not valid");

namespace {

bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9._][A-Za-z0-9._-]*$
bool UserOK(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  for (char c : s) {
    if (!AsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[A-Za-z0-9.\-]+$
bool HostNameOK(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!AsciiAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// ^[A-Za-z0-9+.\-]+:: at the start.
bool HasTransportPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (AsciiAlnum(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-')) ++i;
  return i > 0 && s.substr(i, 2) == "::";
}

// ^[0-9]{1,5}$ with a value from 1 to 65535.
bool ValidPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

Error CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    if (host.size() < 2 || host.back() != ']') return errBadHost;
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr;
    // inet_pton reads no zone, so "fe80::1%eth0" fails as it should.
    if (inner.find(':') == std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &addr) != 1) {
      return errBadHost;
    }
    return {};
  }
  if (host.empty() || host[0] == '-' || !HostNameOK(host)) return errBadHost;
  return {};
}

Error CheckPath(std::string_view path) {
  size_t first = path.find_first_not_of('/');
  if (first == std::string_view::npos) {
    return NewError("the remote needs a repository path after the host");
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") {
      return NewError("the remote path must not contain ..");
    }
    start = end + 1;
  }
  return {};
}

struct HostPort {
  std::string_view host;
  std::string_view port;
};

Result<HostPort> SplitHostPort(std::string_view text) {
  HostPort hp;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return errBadHost;
    hp.host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return errBadHost;
      hp.port = rest.substr(1);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    hp.host = text.substr(0, colon);
    hp.port = text.substr(colon + 1);
  } else {
    hp.host = text;
  }
  if ((!hp.port.empty() && !ValidPort(hp.port)) || (!text.empty() && text.back() == ':')) {
    return NewError("the port in the remote is not a number");
  }
  RETURN_IF_ERROR(CheckHost(hp.host));
  return hp;
}

Result<Parts> ParseURLForm(std::string_view rest, std::string_view scheme, Options opts) {
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return NewError("the remote needs a repository path after the host");
  }
  std::string_view authority = rest.substr(0, slash);
  std::string_view host_port = authority;
  std::string user;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
    std::string_view user_part = authority.substr(0, at);
    if (scheme == kHTTPS) {
      if (!opts.strip_credentials) {
        return NewError("put the token in your git credential helper, not in the URL");
      }
    } else {
      if (opts.strip_credentials) user_part = user_part.substr(0, user_part.find(':'));
      if (!UserOK(user_part)) {
        return NewError("the user name in the remote has characters git hosts do not use");
      }
      user = std::string(user_part);
    }
  } else if (scheme == kSSH) {
    return NewError("an ssh:// remote needs a user, as in ssh://git@host/path");
  }
  ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(host_port));
  std::string_view path = rest.substr(slash);
  RETURN_IF_ERROR(CheckPath(path));
  return Parts{.scheme = std::string(scheme),
               .user = std::move(user),
               .host = Lower(hp.host),
               .port = std::string(hp.port),
               .path = std::string(path)};
}

Result<Parts> ParseScp(std::string_view text) {
  size_t at = text.find('@');
  if (at == std::string_view::npos) return ErrBadRemote;
  std::string_view user = text.substr(0, at);
  if (!UserOK(user)) {
    return NewError("the user name in the remote has characters git hosts do not use");
  }
  std::string_view rest = text.substr(at + 1);
  std::string_view host, path;
  if (!rest.empty() && rest[0] == '[') {
    size_t end = rest.find("]:");
    if (end == std::string_view::npos) return ErrBadRemote;
    host = rest.substr(0, end + 1);
    path = rest.substr(end + 2);
  } else {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return ErrBadRemote;
    host = rest.substr(0, colon);
    path = rest.substr(colon + 1);
  }
  if (RuneCount(host) == 1) {
    return NewError("a one-letter host looks like a Windows drive; use ssh://user@host/path");
  }
  RETURN_IF_ERROR(CheckHost(host));
  RETURN_IF_ERROR(CheckPath("/" + std::string(path)));
  return Parts{.scheme = std::string(kSCP),
               .user = std::string(user),
               .host = Lower(host),
               .port = "",
               .path = std::string(path)};
}

bool Invisible(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || IsCategory(r, "Cf") || IsCategory(r, "Zl") ||
         IsCategory(r, "Zp");
}

}  // namespace

Result<Parts> Parse(std::string_view remote, Options opts) {
  if (remote.size() > kMaxRemoteBytes) {
    return Errorf("the remote is too long (at most {} bytes)", kMaxRemoteBytes);
  }
  if (!ValidUTF8(remote)) return NewError("the remote is not valid text");
  const Error spaces = NewError("the remote must not contain spaces or control characters");
  for (size_t i = 0; i < remote.size();) {
    DecodedRune d = DecodeRune(remote.substr(i));
    if (Invisible(d.rune)) return spaces;
    i += d.size;
  }

  std::string_view text = TrimSpace(remote);
  if (text.empty()) return NewError("the remote is empty");

  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    if (d.rune <= 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F)) return spaces;
    if (d.rune == '%' || d.rune == '?' || d.rune == '#' || d.rune == '\\') {
      return NewError("the remote must not contain % ? # or \\");
    }
    i += d.size;
  }
  if (HasTransportPrefix(text)) {
    return NewError("transport prefixes such as ext:: are not allowed in a remote");
  }
  if (StartsWithFold(text, "https://")) return ParseURLForm(text.substr(8), kHTTPS, opts);
  if (StartsWithFold(text, "ssh://")) return ParseURLForm(text.substr(6), kSSH, opts);
  if (text.find("://") != std::string_view::npos) {
    return NewError(
        "only https:// and ssh:// remotes are supported (file:// and local paths are not)");
  }
  return ParseScp(text);
}

}  // namespace rorara::remoteurl
