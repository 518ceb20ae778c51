// Reading ~/.ssh/known_hosts and judging keys against it. The reader skips a line it cannot
// parse, as OpenSSH does, so one stray line never changes the verdicts of the good ones.
#include "internal/plugin/ssh/known_hosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/ssh/ssh.h"
#include "re2/re2.h"

namespace rorara::plugin::ssh {

namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> Fields(std::string_view s, size_t max) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    if (out.size() + 1 == max) {
      size_t end = s.size();
      while (end > i && IsSpace(s[end - 1])) --end;
      out.push_back(s.substr(i, end - i));
      break;
    }
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Reads one SSH wire string.
bool ReadString(std::string_view& in, std::string_view* out) {
  if (in.size() < 4) return false;
  uint32_t n = (uint32_t(uint8_t(in[0])) << 24) | (uint32_t(uint8_t(in[1])) << 16) |
               (uint32_t(uint8_t(in[2])) << 8) | uint32_t(uint8_t(in[3]));
  if (in.size() - 4 < n) return false;
  *out = in.substr(4, n);
  in.remove_prefix(4 + n);
  return true;
}

// Checks that the wire form holds the fields its type needs, and nothing after them.
Error CheckWireForm(std::string_view type, std::string_view blob) {
  std::string_view in = blob, name;
  if (!ReadString(in, &name)) return Errorf("the key is too short");
  if (name != type) {
    return Errorf("key type {} does not match the key's own type {}", Quote(type), Quote(name));
  }
  if (type.size() > kCertSuffix.size() &&
      type.substr(type.size() - kCertSuffix.size()) == kCertSuffix) {
    std::string_view nonce;
    if (!ReadString(in, &nonce)) return Errorf("the certificate is truncated");
    return Error();
  }
  auto take = [&](int n, std::string_view* last = nullptr) {
    std::string_view f;
    for (int i = 0; i < n; ++i) {
      if (!ReadString(in, &f)) return false;
      if (last) *last = f;
    }
    return true;
  };
  std::string_view f;
  bool ok = false;
  if (type == "ssh-ed25519") {
    ok = take(1, &f) && f.size() == 32;
  } else if (type == "sk-ssh-ed25519@openssh.com") {
    std::string_view pk;
    ok = take(1, &pk) && pk.size() == 32 && take(1);
  } else if (type == "ssh-rsa") {
    ok = take(2);
  } else if (type == "ssh-dss") {
    ok = take(4);
  } else if (type.rfind("ecdsa-sha2-", 0) == 0) {
    ok = take(1, &f) && f == type.substr(11) && take(1);
  } else if (type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    ok = take(1, &f) && f == "nistp256" && take(2);
  } else {
    return Errorf("unknown key type {}", Quote(type));
  }
  if (!ok || !in.empty()) return Errorf("the {} key does not parse", type);
  return Error();
}

// One host pattern: '*' any run, '?' one character, byte for byte.
bool Wildcard(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

struct HostPort {
  std::string host;
  std::string port;
};

HostPort SplitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  HostPort out;
  std::string_view host = colon == std::string_view::npos ? hp : hp.substr(0, colon);
  out.port = colon == std::string_view::npos ? "22" : std::string(hp.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = std::string(host);
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A pattern's host part and port, or an error for a bracket without a valid port.
rorara::Result<HostPort> PatternParts(std::string_view pat) {
  if (!pat.empty() && pat[0] == '[') {
    size_t close = pat.rfind("]:");
    if (close == std::string_view::npos || !AllDigits(pat.substr(close + 2))) {
      return Errorf("pattern {} has no valid port", Quote(pat));
    }
    return HostPort{std::string(pat.substr(1, close - 1)), std::string(pat.substr(close + 2))};
  }
  return HostPort{std::string(pat), "22"};
}

std::string HMACSHA1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

bool HashedMatch(std::string_view pattern, const HostPort& hp) {
  // |1|salt|hash, checked when the line is read.
  std::string_view rest = pattern.substr(3);
  size_t bar = rest.find('|');
  auto salt = Base64Decode(rest.substr(0, bar));
  auto hash = Base64Decode(rest.substr(bar + 1));
  if (!salt || !hash) return false;
  std::string form = hp.port == "22" ? hp.host : "[" + hp.host + "]:" + hp.port;
  return HMACSHA1(*salt, form) == *hash;
}

bool LineMatches(const KnownHostsLine& line, const HostPort& hp) {
  bool matched = false;
  for (const std::string& raw : line.patterns) {
    if (raw.rfind("|1|", 0) == 0) {
      if (HashedMatch(raw, hp)) matched = true;
      continue;
    }
    bool negated = !raw.empty() && raw[0] == '!';
    auto parts = PatternParts(negated ? std::string_view(raw).substr(1) : std::string_view(raw));
    if (!parts.ok()) continue;
    if (parts->port != hp.port || !Wildcard(parts->host, hp.host)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

Error CheckPattern(std::string_view pat) {
  if (pat.rfind("|1|", 0) == 0) {
    std::string_view rest = pat.substr(3);
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return Errorf("hashed name {} has no hash", Quote(pat));
    auto salt = Base64Decode(rest.substr(0, bar));
    auto hash = Base64Decode(rest.substr(bar + 1));
    if (!salt || !hash || hash->size() != 20) {
      return Errorf("hashed name {} does not decode", Quote(pat));
    }
    return Error();
  }
  std::string_view p = pat;
  if (!p.empty() && p[0] == '!') {
    p.remove_prefix(1);
    if (p.empty()) return Errorf("negation without a name");
  }
  if (p.empty()) return Errorf("empty host pattern");
  auto parts = PatternParts(p);
  if (!parts.ok()) return parts.error();
  return Error();
}

// The whole file; ENOENT and other errno values as they are.
int ReadAll(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

KeyCheck Other(std::string message) {
  KeyCheck c;
  c.kind = KeyCheck::kOther;
  c.message = std::move(message);
  return c;
}

}  // namespace

// ---- keys --------------------------------------------------------------------------------

bool HostPublicKey::isCertificate() const {
  return type.size() > kCertSuffix.size() &&
         type.compare(type.size() - kCertSuffix.size(), kCertSuffix.size(), kCertSuffix) == 0;
}

std::string HostPublicKey::authorizedForm() const { return type + " " + Base64Encode(blob); }

std::string fingerprintSHA256(const HostPublicKey& key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.blob.data(), key.blob.size(), md, &n, EVP_sha256(), nullptr);
  std::string b64 = Base64Encode(std::string_view(reinterpret_cast<char*>(md), n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

rorara::Result<HostPublicKey> parseHostKey(std::string_view type, std::string_view base64) {
  auto blob = Base64Decode(base64);
  if (!blob) return Errorf("the key is not valid base64");
  if (Error err = CheckWireForm(type, *blob)) return err;
  return HostPublicKey{std::string(type), std::move(*blob)};
}

rorara::Result<HostPublicKey> parseWireKey(std::string_view base64) {
  auto blob = Base64Decode(base64);
  if (!blob) return Errorf("the key is not valid base64");
  std::string_view in = *blob, type;
  if (!ReadString(in, &type)) return Errorf("the key is too short");
  return parseHostKey(type, base64);
}

const HostPublicKey& probeKey() {
  static const HostPublicKey key{"kevro-probe",
                                 std::string("\0kevro-probe-is-never-a-real-key", 32)};
  return key;
}

// ---- lines -------------------------------------------------------------------------------

rorara::Result<std::optional<KnownHostsLine>> parseKnownHostsLine(std::string_view line,
                                                                  int number) {
  if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
  size_t start = 0;
  while (start < line.size() && IsSpace(line[start])) ++start;
  line.remove_prefix(start);
  if (line.empty() || line[0] == '#') return std::optional<KnownHostsLine>();
  KnownHostsLine out;
  out.line = number;
  std::vector<std::string_view> f = Fields(line, line[0] == '@' ? 5 : 4);
  size_t i = 0;
  if (line[0] == '@') {
    if (f[0] != "@cert-authority" && f[0] != "@revoked") {
      return Errorf("unknown marker {}", Quote(f[0]));
    }
    out.marker = std::string(f[0].substr(1));
    i = 1;
  }
  if (f.size() < i + 3) return Errorf("a line needs host patterns, a key type and a key");
  for (std::string_view rest = f[i];;) {
    size_t comma = rest.find(',');
    std::string_view pat = rest.substr(0, comma);
    if (Error err = CheckPattern(pat)) return err;
    out.patterns.emplace_back(pat);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto key = parseHostKey(f[i + 1], f[i + 2]);
  if (!key.ok()) return key.error();
  out.key = std::move(*key);
  if (f.size() > i + 3) out.comment = std::string(f[i + 3]);
  return std::optional<KnownHostsLine>(std::move(out));
}

KnownHostsFile parseKnownHosts(std::string_view data, std::string path) {
  KnownHostsFile out;
  out.path = std::move(path);
  int number = 0;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    ++number;
    auto parsed = parseKnownHostsLine(line, number);
    if (!parsed.ok()) {
      out.skipped.push_back({number, parsed.error().text()});
    } else if (*parsed) {
      out.lines.push_back(std::move(**parsed));
    }
  }
  return out;
}

// ---- the checker -------------------------------------------------------------------------

KnownHostsDB::KnownHostsDB(KnownHostsFile file) : file_(std::move(file)) {
  for (const KnownHostsLine& l : file_->lines) {
    if (l.marker == "cert-authority") cas_.insert(l.key.blob);
  }
}

KeyCheck KnownHostsDB::checkExact(std::string_view host_port, const HostPublicKey& key) const {
  KeyCheck out;
  if (!file_) return out;
  for (const KnownHostsLine& l : file_->lines) {
    if (l.marker == "revoked" && l.key.blob == key.blob) {
      out.kind = KeyCheck::kRevoked;
      out.revoked = {l.key, file_->path, l.line};
      return out;
    }
  }
  if (key.isCertificate()) {
    return Other("a host certificate is not checked by this client; pin the host's plain key");
  }
  HostPort hp = SplitHostPort(host_port);
  for (const KnownHostsLine& l : file_->lines) {
    if (l.marker == "revoked" || !LineMatches(l, hp)) continue;
    out.want.push_back({l.key, file_->path, l.line});
    if (l.key.blob == key.blob) return KeyCheck{KeyCheck::kOK, {}, {}, {}};
  }
  return out;
}

KeyCheck mergeHostKeyErrors(KeyCheck a, KeyCheck b) {
  if (a.kind == KeyCheck::kRevoked) return a;
  if (b.kind == KeyCheck::kRevoked) return b;
  if (a.kind != KeyCheck::kMismatch) return a;
  if (b.kind != KeyCheck::kMismatch) return b;
  KeyCheck out;
  std::set<std::pair<std::string, int>> seen;
  for (auto* list : {&a.want, &b.want}) {
    for (PinnedKey& k : *list) {
      if (seen.insert({k.file, k.line}).second) out.want.push_back(std::move(k));
    }
  }
  return out;
}

KeyCheck KnownHostsDB::check(std::string_view host_port, const HostPublicKey& key) const {
  std::string lower = asciiLower(host_port);
  KeyCheck first = checkExact(lower, key);
  if (first.kind == KeyCheck::kOK || lower == host_port) return first;
  KeyCheck second = checkExact(host_port, key);
  if (second.kind == KeyCheck::kOK) return second;
  return mergeHostKeyErrors(std::move(first), std::move(second));
}

std::string_view hostKeyStateText(HostKeyState state) {
  switch (state) {
    case HostKeyState::kTrusted:
      return "trusted";
    case HostKeyState::kChanged:
      return "changed";
    case HostKeyState::kUnknown:
      break;
  }
  return "unknown";
}

std::string knownHostsForm(std::string_view host_port) {
  HostPort hp = SplitHostPort(host_port);
  return hp.port == "22" ? hp.host : "[" + hp.host + "]:" + hp.port;
}

rorara::Result<Verdict> KnownHostsDB::classify(std::string_view addr,
                                               const HostPublicKey& key) const {
  if (!file_) return Verdict{};
  KeyCheck c = check(addr, key);
  if (c.kind == KeyCheck::kOK) return Verdict{HostKeyState::kTrusted, {}};
  std::string name = asciiLower(knownHostsForm(addr));
  if (c.kind == KeyCheck::kRevoked) {
    return Errorf(
        "the host key of {} is marked revoked in ~/.ssh/known_hosts; tell the person, and "
        "never try to trust it: {}",
        name, ErrNotReady);
  }
  if (c.kind == KeyCheck::kOther) {
    return Errorf("check the host key against ~/.ssh/known_hosts: {}", c.message);
  }
  Verdict v;
  for (PinnedKey& k : c.want) {
    if (!cas_.count(k.key.blob)) v.pinned.push_back(std::move(k));
  }
  if (!v.pinned.empty()) {
    v.state = HostKeyState::kChanged;
    return v;
  }
  if (!c.want.empty()) {
    return Errorf(
        "a certificate authority in ~/.ssh/known_hosts covers {}, so its key is checked against "
        "that authority rather than pinned; the person trusts it from a terminal, not with "
        "these tools: {}",
        name, ErrNotReady);
  }
  return v;
}

rorara::Result<std::vector<PinnedKey>> KnownHostsDB::pinned(std::string_view addr) const {
  auto v = classify(addr, probeKey());
  if (!v.ok()) return v.error();
  if (v->state == HostKeyState::kChanged) return std::move(v->pinned);
  return std::vector<PinnedKey>{};
}

// ---- names and the append ----------------------------------------------------------------

bool colonsAllowed(std::string_view name) {
  std::string_view host = name;
  if (!name.empty() && name[0] == '[') {
    size_t close = name.rfind("]:");
    if (close == std::string_view::npos || !AllDigits(name.substr(close + 2))) return false;
    host = name.substr(1, close - 1);
  }
  if (host.find(':') == std::string_view::npos) return true;
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Error validateKnownHostsName(std::string_view name) {
  static const RE2 pattern(R"(^[a-z0-9._:\[\]-]+$)");
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern) ||
      !colonsAllowed(name)) {
    return Errorf(
        "the address {} cannot be written to ~/.ssh/known_hosts: it holds a character that "
        "would make the entry match other hosts: {}",
        Quote(name), ErrBadInput);
  }
  return Error();
}

Error appendLine(const std::string& path, std::string_view line) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("create ~/.ssh: {}", ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("open ~/.ssh/known_hosts: {}", std::strerror(errno));
  std::string out;
  Error err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = Errorf("{}", std::strerror(errno));
  } else if (st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) {
      err = Errorf("{}", std::strerror(errno));
    } else if (last != '\n') {
      out = "\n";
    }
  }
  if (!err) {
    out.append(line);
    ssize_t n = ::write(fd, out.data(), out.size());
    if (n != static_cast<ssize_t>(out.size())) {
      err = Errorf("{}", n < 0 ? std::strerror(errno) : "short write");
    }
  }
  int closed = ::close(fd);
  if (err) return Errorf("write ~/.ssh/known_hosts: {}", err);
  if (closed != 0) return Errorf("write ~/.ssh/known_hosts: {}", std::strerror(errno));
  return Error();
}

// ---- the plug-in's file ------------------------------------------------------------------

std::string Plugin::knownHostsPath() const { return home_ + "/.ssh/known_hosts"; }

rorara::Result<KnownHostsDB> Plugin::loadKnownHosts() {
  std::string path = knownHostsPath();
  std::string data;
  if (int e = ReadAll(path, &data); e == ENOENT) {
    return KnownHostsDB();
  } else if (e != 0) {
    return Errorf("read ~/.ssh/known_hosts: {}", std::strerror(e));
  }
  KnownHostsFile file = parseKnownHosts(data, path);
  if (!file.skipped.empty()) {
    // Logged once per content of the file, so a stray line does not fill the log.
    size_t stamp = std::hash<std::string>{}(data);
    std::lock_guard lock(known_hosts_log_mu_);
    if (stamp != known_hosts_logged_) {
      known_hosts_logged_ = stamp;
      for (const SkippedLine& s : file.skipped) {
        Logf("rorara: ssh: skipped {}:{}: {}", path, s.line, s.reason);
      }
    }
  }
  return KnownHostsDB(std::move(file));
}

rorara::Result<bool> Plugin::pinnedInOtherCase(const ObservedHostKey& obs) {
  std::string data;
  if (int e = ReadAll(knownHostsPath(), &data); e == ENOENT) {
    return false;
  } else if (e != 0) {
    return Errorf("read ~/.ssh/known_hosts: {}", std::strerror(e));
  }
  KnownHostsFile file = parseKnownHosts(data, knownHostsPath());
  for (const KnownHostsLine& l : file.lines) {
    if (!l.marker.empty() || l.key.blob == obs.key.blob) continue;
    for (const std::string& pat : l.patterns) {
      if (pat != obs.name && asciiLower(pat) == obs.name) return true;
    }
  }
  return false;
}

rorara::Result<bool> Plugin::appendKnownHost(const ObservedHostKey& obs) {
  if (Error err = validateKnownHostsName(obs.name)) return err;
  std::lock_guard lock(known_hosts_mu_);
  auto db = loadKnownHosts();
  if (!db.ok()) return db.error();
  auto v = db->classify(obs.addr, obs.key);
  if (!v.ok()) return v.error();
  if (v->state == HostKeyState::kChanged) return hostKeyRefusal(obs.name, true);
  if (v->state == HostKeyState::kTrusted) return true;
  auto other = pinnedInOtherCase(obs);
  if (!other.ok()) return other.error();
  if (*other) return hostKeyRefusal(obs.name, true);
  if (Error err = appendLine(knownHostsPath(), obs.name + " " + obs.key.authorizedForm() + "\n")) {
    return err;
  }
  return false;
}

}  // namespace rorara::plugin::ssh
