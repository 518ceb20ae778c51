// Provider profiles' rules and the pasted keys: the store keeps them by profile id and in
// "provider-keys.json" beside the state file, owner-only, never in the settings or a
// snapshot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/state/agent/agent_create.h"
#include "internal/state/errors.h"
#include "internal/state/profiles/profiles.h"
#include "internal/state/settings.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {

const Error ErrKeyFileWrite = Errorf("could not save the endpoint key file");

namespace {

namespace fs = std::filesystem;

constexpr char kKeyFile[] = "provider-keys.json";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct PlainURL {
  std::string scheme, host, port, path;
  bool userinfo = false, query = false;
};

// scheme://[user@]host[:port][/path], the forms a profile may name.
std::optional<PlainURL> ParseURL(std::string_view u) {
  PlainURL out;
  size_t colon = u.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  out.scheme = Lower(u.substr(0, colon));
  std::string_view rest = u.substr(colon + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = true;
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      out.port = std::string(after.substr(1));
    }
  } else if (size_t c = authority.find(':'); c != std::string_view::npos) {
    out.host = std::string(authority.substr(0, c));
    out.port = std::string(authority.substr(c + 1));
  } else {
    out.host = std::string(authority);
  }
  for (char c : out.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return out;
}

bool Loopback(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Error ValidBaseURL(const ProviderProfile& p) {
  const std::string& u = p.base_url;
  bool plain = u.size() <= 2048 && u.find('?') == std::string::npos &&
               u.find('#') == std::string::npos;
  for (unsigned char c : u) plain = plain && c > 32 && c != 127;
  // Unicode white space outside ASCII: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  static const RE2* const wide =
      new RE2("[\\x{0085}\\x{00A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
              "\\x{205F}\\x{3000}]");
  if (plain && RE2::PartialMatch(u, *wide)) plain = false;
  if (!plain) {
    return Errorf("provider profile {} needs a plain endpoint URL of at most {} characters: {}",
                  p.id, 2048, ErrBadRequest);
  }
  auto url = ParseURL(u);
  if (!url || url->host.empty() || url->userinfo) {
    return Errorf("provider profile {} needs a plain endpoint URL: {}", p.id, ErrBadRequest);
  }
  if (url->scheme == "https" || (url->scheme == "http" && Loopback(url->host))) return {};
  return Errorf("provider profile {} needs HTTPS except on loopback: {}", p.id, ErrBadRequest);
}

bool ReservedKeyEnv(std::string_view name) {
  for (std::string_view r : {"PATH", "HOME", "USER", "SHELL", "TERM", "NODE_OPTIONS",
                             "GITHUB_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                             "OPENAI_API_KEY", "CODEX_API_KEY"}) {
    if (name == r) return true;
  }
  for (std::string_view p : {"KEVRO_", "ZORVI", "LD_", "SSH_", "AWS_", "AZURE_", "GOOGLE_"}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// Log texts never show the state folder's path.
std::string RedactPath(std::string text, const std::string& dir) {
  if (dir.empty()) return text;
  for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "<state dir>");
  return text;
}

}  // namespace

Error ValidProviderKey(std::string_view id, std::string_view key) {
  bool ok = key.size() <= kMaxProviderKey;
  for (unsigned char c : key) ok = ok && c >= 33 && c <= 126;
  if (ok) return {};
  return Errorf(
      "profile {} needs a key of at most {} bytes of printable ASCII, with no spaces or control "
      "characters: {}",
      id, kMaxProviderKey, ErrBadRequest);
}

Error ValidateProviderProfiles(const std::vector<ProviderProfile>& profiles) {
  static const RE2* const id_re = new RE2("^[a-zA-Z0-9_-]{1,64}$");
  static const RE2* const env_re = new RE2("^[A-Z_][A-Z0-9_]*$");
  static const RE2* const model_re = new RE2("^[~A-Za-z0-9][~A-Za-z0-9._:/-]*$");
  std::set<std::string> seen;
  for (const ProviderProfile& p : profiles) {
    if (!RE2::FullMatch(p.id, *id_re) || !seen.insert(p.id).second) {
      return Errorf("provider profile ids must be unique words of at most 64 characters: {}",
                    ErrBadRequest);
    }
    std::string_view name = p.name;
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) {
      name.remove_prefix(1);
    }
    if (name.empty() || p.name.size() > 100) {
      return Errorf("provider profile {} needs a name of at most 100 characters: {}", p.id,
                    ErrBadRequest);
    }
    if (p.vendor != "claude" && p.vendor != "codex") {
      return Errorf("provider profile {} has an unsupported vendor: {}", p.id, ErrBadRequest);
    }
    if (!p.key_env.empty() && !RE2::FullMatch(p.key_env, *env_re)) {
      return Errorf("provider profile {} needs an environment variable name: {}", p.id,
                    ErrBadRequest);
    }
    if (!p.key_env.empty() && ReservedKeyEnv(p.key_env)) {
      return Errorf(
          "provider profile {} cannot use {} as its key variable; name a variable of its own, "
          "such as OPENROUTER_API_KEY: {}",
          p.id, p.key_env, ErrBadRequest);
    }
    if (!p.model.empty() && (p.model.size() > 200 || !RE2::FullMatch(p.model, *model_re))) {
      return Errorf("provider profile {} needs a plain model id: {}", p.id, ErrBadRequest);
    }
    const bool style_ok = p.vendor == "codex" ? p.auth_style.empty()
                                              : (p.auth_style.empty() || p.auth_style == "api_key" ||
                                                 p.auth_style == "bearer");
    if (!style_ok) {
      return Errorf("provider profile {} has an unsupported auth style: {}", p.id, ErrBadRequest);
    }
    RETURN_IF_ERROR(ValidBaseURL(p));
    // The credit plan's own rules belong to the credit plans.
    if (p.prompt_cache_1h && (p.vendor != "claude" || !AnthropicAPIEndpoint(p.base_url))) {
      return Errorf(
          "profile {} can ask for the 1-hour prompt cache only on the Anthropic API endpoint: {}",
          p.id, ErrBadRequest);
    }
  }
  return {};
}

std::string ProviderKeysPath(const std::string& state_path) {
  if (state_path.empty()) return "";
  return (fs::path(state_path).parent_path() / kKeyFile).string();
}

std::map<std::string, std::string> ReadProviderKeys(const std::string& path) {
  std::map<std::string, std::string> keys;
  if (path.empty()) return keys;
  auto unavailable = [&] {
    Logf("kevro: cannot read {}; stored endpoint keys are unavailable", kKeyFile);
    return std::map<std::string, std::string>{};
  };
  // Only a regular file of the daemon's own user, reached without a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return keys;
    return unavailable();
  }
  struct stat st{};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_size <= (1 << 20);
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!ok) return unavailable();
  std::map<std::string, std::string> decoded;
  if (json::Decode(text, decoded)) {
    Logf("kevro: {} is not a JSON object of keys; stored endpoint keys are unavailable", kKeyFile);
    return keys;
  }
  for (auto& [id, key] : decoded) {
    if (!key.empty() && !ValidProviderKey(id, key)) keys[id] = std::move(key);
  }
  return keys;
}

Error WriteProviderKeys(const std::string& path, const std::map<std::string, std::string>& keys,
                        bool* written) {
  *written = false;
  if (path.empty()) {
    *written = true;
    return {};
  }
  const std::string dir = fs::path(path).parent_path().string();
  // The atomic writer creates its temporary file 0600, so the key is never readable by
  // anyone else, not even for a moment.
  if (Error err = fsutil::AtomicWriteJSON(path, keys)) {
    Logf("kevro: cannot write {}: {}", kKeyFile, RedactPath(err.text(), dir));
    return ErrKeyFileWrite;
  }
  *written = true;
  if (::chmod(path.c_str(), 0600) != 0) {
    Logf("kevro: cannot restrict {}: {}", kKeyFile, RedactPath(std::strerror(errno), dir));
    return ErrKeyFileWrite;
  }
  return {};
}

std::vector<std::string> ProviderKeyValues(const std::string& state_path) {
  std::vector<std::string> out;
  for (auto& [id, key] : ReadProviderKeys(ProviderKeysPath(state_path))) out.push_back(key);
  return out;
}

// ---- The store ----------------------------------------------------------------------------

void Store::loadProviderKeysLocked() {
  const std::string path = ProviderKeysPath(path_);
  if (path.empty()) return;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".provider-keys.json-") && name.ends_with(".tmp")) {
      fs::remove(e.path(), ec);
    }
  }
  provider_keys_ = ReadProviderKeys(path);
}

void Store::stampKeyStoredLocked() {
  auto stamp = [&](std::optional<Settings>& s) {
    if (!s) return;
    for (ProviderProfile& p : s->provider_profiles) {
      auto it = provider_keys_.find(p.id);
      p.key_stored = it != provider_keys_.end() && !it->second.empty();
    }
  };
  stamp(own_);
  if (!state_.settings) return;
  // An effective profile shows a stored key only when this machine's own profile of that id
  // has the same endpoint: a fleet profile reusing a local id elsewhere gets no key.
  for (ProviderProfile& p : state_.settings->provider_profiles) {
    bool stored = false;
    if (auto it = provider_keys_.find(p.id); it != provider_keys_.end() && own_) {
      for (const ProviderProfile& o : own_->provider_profiles) {
        if (o.id == p.id && o.base_url == p.base_url && o.vendor == p.vendor &&
            o.auth_style == p.auth_style) {
          stored = true;
        }
      }
    }
    p.key_stored = stored;
  }
}

std::optional<std::string> Store::ProviderKey(const std::string& profile_id) const {
  std::lock_guard lock(mu_);
  auto it = provider_keys_.find(profile_id);
  if (it == provider_keys_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Error Store::ReplaceProviderProfiles(std::vector<ProviderProfile> next,
                                     const std::map<std::string, std::string>& keys) {
  RETURN_IF_ERROR(ValidateProviderProfiles(next));
  for (const ProviderProfile& p : next) {
    if (auto it = keys.find(p.id); it != keys.end() && !it->second.empty()) {
      RETURN_IF_ERROR(ValidProviderKey(p.id, it->second));
    }
  }
  std::lock_guard lock(mu_);
  std::map<std::string, const ProviderProfile*> own;
  if (own_) {
    for (const ProviderProfile& p : own_->provider_profiles) own[p.id] = &p;
  }
  std::map<std::string, std::string> next_keys;
  for (ProviderProfile& p : next) {
    p.key_stored = false;
    std::string key;
    auto given = keys.find(p.id);
    auto stored = provider_keys_.find(p.id);
    if (given != keys.end()) {
      key = given->second;
    } else if (stored != provider_keys_.end()) {
      // A kept key belongs to its endpoint: a profile whose endpoint changed must be given
      // its key again.
      auto o = own.find(p.id);
      const bool same = o != own.end() && o->second->base_url == p.base_url &&
                        o->second->vendor == p.vendor && o->second->auth_style == p.auth_style;
      if (!same) {
        return Errorf("profile {} changed its endpoint; paste the key again: {}", p.id,
                      ErrBadRequest);
      }
      key = stored->second;
    }
    if (!key.empty() && !p.key_env.empty()) {
      return Errorf("profile {} has both a pasted key and an environment variable; keep one: {}",
                    p.id, ErrBadRequest);
    }
    if (key.empty() && p.key_env.empty()) {
      return Errorf("profile {} needs a key: paste one or name an environment variable: {}", p.id,
                    ErrBadRequest);
    }
    if (!key.empty()) next_keys[p.id] = key;
  }
  if (next_keys != provider_keys_) {
    bool written = false;
    Error err = WriteProviderKeys(ProviderKeysPath(path_), next_keys, &written);
    if (written) provider_keys_ = next_keys;
    if (err) return err;
  }
  Settings settings = effectiveSettingsLocked();
  settings.provider_profiles = std::move(next);
  Error err = storeSettingsLocked(std::move(settings));
  stampKeyStoredLocked();
  return err;
}

}  // namespace rorara::state
