#include "internal/state/profiles/provider_profiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cmath>
#include <set>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/fsutil/paths.h"
#include "internal/state/agent/agent_create.h"
#include "internal/state/errors.h"

namespace rorara::state {

namespace {

constexpr std::string_view kKeyFileName = "provider-keys.json";

constexpr std::array<std::string_view, 11> kReservedKeyEnvNames = {"PATH",
                                                                   "HOME",
                                                                   "USER",
                                                                   "SHELL",
                                                                   "TERM",
                                                                   "NODE_OPTIONS",
                                                                   "GITHUB_TOKEN",
                                                                   "ANTHROPIC_API_KEY",
                                                                   "ANTHROPIC_AUTH_TOKEN",
                                                                   "OPENAI_API_KEY",
                                                                   "CODEX_API_KEY"};
constexpr std::array<std::string_view, 7> kReservedKeyEnvPrefixes = {
    "KEVRO_", "ZORVI", "LD_", "SSH_", "AWS_", "AZURE_", "GOOGLE_"};

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ValidProfileID(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return IsAlnum(c) || c == '_' || c == '-';
  });
}

bool ValidKeyEnvName(std::string_view name) {
  auto upper = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
  return !name.empty() && upper(name.front()) && std::all_of(name.begin(), name.end(), [&](char c) {
    return upper(c) || (c >= '0' && c <= '9');
  });
}

bool ReservedKeyEnv(std::string_view name) {
  if (std::find(kReservedKeyEnvNames.begin(), kReservedKeyEnvNames.end(), name) !=
      kReservedKeyEnvNames.end()) {
    return true;
  }
  return std::any_of(kReservedKeyEnvPrefixes.begin(), kReservedKeyEnvPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

bool ValidModel(std::string_view model) {
  if (model.size() > 200) return false;
  auto first = [](char c) { return IsAlnum(c) || c == '~'; };
  return first(model.front()) && std::all_of(model.begin(), model.end(), [&](char c) {
           return first(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
         });
}

// A plain URL has no byte a person could not see: nothing at or below space, no DEL and no
// Unicode white space.
bool HasHiddenBytes(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune <= 32 || d.rune == 127 || IsSpace(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

Error ValidBaseURL(const ProviderProfile& p) {
  const std::string& url = p.base_url;
  if (url.size() > kMaxProfileBaseURL || url.find_first_of("?#") != std::string::npos ||
      HasHiddenBytes(url)) {
    return Errorf("provider profile {} needs a plain endpoint URL of at most {} characters: {}",
                  p.id, kMaxProfileBaseURL, ErrBadRequest);
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host().empty() || parsed->has_userinfo()) {
    return Errorf("provider profile {} needs a plain endpoint URL: {}", p.id, ErrBadRequest);
  }
  const std::string scheme = ToLower(parsed->scheme());
  if (scheme == "https") return {};
  bool loopback = false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      loopback = parsed->host_ipv4_address().is_loopback();
      break;
    case boost::urls::host_type::ipv6:
      loopback = parsed->host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::name:
      loopback = EqualFoldASCII(parsed->host(), "localhost");
      break;
    default:
      break;
  }
  if (scheme == "http" && loopback) return {};
  return Errorf("provider profile {} needs HTTPS except on loopback: {}", p.id, ErrBadRequest);
}

bool UnsafePoolRune(char32_t r) {
  return r < 32 || (r >= 127 && r <= 159) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069) || IsCategory(r, "Cf");
}

Error ValidateProfile(const ProviderProfile& p, std::set<std::string>& seen) {
  if (!ValidProfileID(p.id) || !seen.insert(p.id).second) {
    return Errorf("provider profile ids must be unique words of at most 64 characters: {}",
                  ErrBadRequest);
  }
  if (TrimSpace(p.name).empty() || p.name.size() > 100) {
    return Errorf("provider profile {} needs a name of at most 100 characters: {}", p.id,
                  ErrBadRequest);
  }
  if (p.vendor != "claude" && p.vendor != "codex") {
    return Errorf("provider profile {} has an unsupported vendor: {}", p.id, ErrBadRequest);
  }
  if (!p.key_env.empty() && !ValidKeyEnvName(p.key_env)) {
    return Errorf("provider profile {} needs an environment variable name: {}", p.id,
                  ErrBadRequest);
  }
  if (!p.key_env.empty() && ReservedKeyEnv(p.key_env)) {
    return Errorf(
        "provider profile {} cannot use {} as its key variable; name a variable of its own, such "
        "as OPENROUTER_API_KEY: {}",
        p.id, p.key_env, ErrBadRequest);
  }
  if (!p.model.empty() && !ValidModel(p.model)) {
    return Errorf("provider profile {} needs a plain model id: {}", p.id, ErrBadRequest);
  }
  bool auth_ok = p.vendor == "codex" ? p.auth_style.empty()
                                     : (p.auth_style.empty() || p.auth_style == "api_key" ||
                                        p.auth_style == "bearer");
  if (!auth_ok) {
    return Errorf("provider profile {} has an unsupported auth style: {}", p.id, ErrBadRequest);
  }
  RETURN_IF_ERROR(ValidBaseURL(p));
  RETURN_IF_ERROR(ValidateProfileCredit(p));
  if (p.prompt_cache_1h && (p.vendor != "claude" || !AnthropicAPIEndpoint(p.base_url))) {
    return Errorf(
        "profile {} can ask for the 1-hour prompt cache only on the Anthropic API endpoint: {}",
        p.id, ErrBadRequest);
  }
  return {};
}

Result<std::string> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErrno("open", path, errno);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  int err = n < 0 ? errno : 0;
  ::close(fd);
  if (err) return PathErrno("read", path, err);
  return text;
}

std::string KeyFileDir(const std::string& key_path) { return fsutil::ParentPath(key_path); }

// A log line never shows the state folder's path.
std::string RedactPath(std::string text, const std::string& key_path) {
  const std::string dir = KeyFileDir(key_path);
  if (dir.empty() || dir == ".") return text;
  for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) {
    text.replace(at, dir.size(), "<state dir>");
    at += std::string_view("<state dir>").size();
  }
  return text;
}

}  // namespace

const Error& ErrKeyFileWrite() {
  static const Error err = Sentinel("could not save the endpoint key file");
  return err;
}

Error ValidateProviderProfiles(const std::vector<ProviderProfile>& profiles) {
  std::set<std::string> seen;
  for (const ProviderProfile& p : profiles) RETURN_IF_ERROR(ValidateProfile(p, seen));
  return {};
}

Error ValidateProfileCredit(const ProviderProfile& p) {
  if (!p.credit) return {};
  const ProfileCredit& c = *p.credit;
  if (p.vendor != "claude") {
    return Errorf(
        "provider profile {} cannot track a credit: only a claude profile states what a turn "
        "cost: {}",
        p.id, ErrBadRequest);
  }
  if (!std::isfinite(c.monthly_usd) || !(c.monthly_usd > 0) || c.monthly_usd > kMaxCreditUSD) {
    return Errorf("provider profile {} needs a monthly credit above 0 and at most {}: {}", p.id,
                  static_cast<int64_t>(kMaxCreditUSD), ErrBadRequest);
  }
  if (c.reset_day < 1 || c.reset_day > 31) {
    return Errorf("provider profile {} needs a reset day from 1 to 31: {}", p.id, ErrBadRequest);
  }
  if (RuneCount(c.pool) > kMaxCreditPoolChars) {
    return Errorf("provider profile {} needs a credit pool name of at most {} characters: {}", p.id,
                  kMaxCreditPoolChars, ErrBadRequest);
  }
  for (std::string_view s = c.pool; !s.empty();) {
    DecodedRune d = DecodeRune(s);
    if (UnsafePoolRune(d.rune)) {
      return Errorf(
          "provider profile {} has a credit pool name with a character that cannot be shown "
          "safely: {}",
          p.id, ErrBadRequest);
    }
    s.remove_prefix(d.size);
  }
  return {};
}

Error ValidateCreditBalances(const std::vector<ProviderProfile>& profiles,
                             const std::map<std::string, double>& balances) {
  std::map<std::string, bool> planned;
  for (const ProviderProfile& p : profiles) planned[p.id] = p.credit.has_value();
  for (const auto& [id, usd] : balances) {
    auto it = planned.find(id);
    if (it == planned.end() || !it->second) {
      return Errorf("provider profile {} has a credit balance but no credit plan: {}", id,
                    ErrBadRequest);
    }
    if (!std::isfinite(usd) || usd < 0 || usd > kMaxCreditUSD) {
      return Errorf("provider profile {} needs a credit balance from 0 to {}: {}", id,
                    static_cast<int64_t>(kMaxCreditUSD), ErrBadRequest);
    }
  }
  return {};
}

Error ValidProviderKey(std::string_view profile_id, std::string_view key) {
  bool printable = std::all_of(key.begin(), key.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126;
  });
  if (key.size() > kMaxProviderKeyBytes || !printable) {
    return Errorf(
        "profile {} needs a key of at most {} bytes of printable ASCII, with no spaces or "
        "control characters: {}",
        profile_id, kMaxProviderKeyBytes, ErrBadRequest);
  }
  return {};
}

Error KeySourceError(bool key_stored, const ProviderProfile& p) {
  if (key_stored && !p.key_env.empty()) {
    return Errorf("profile {} has both a pasted key and an environment variable; keep one: {}",
                  p.id, ErrBadRequest);
  }
  if (!key_stored && p.key_env.empty()) {
    return Errorf("profile {} needs a key: paste one or name an environment variable: {}", p.id,
                  ErrBadRequest);
  }
  return {};
}

std::string ProviderKeysPath(const std::string& state_path) {
  if (state_path.empty()) return {};
  std::string dir = fsutil::ParentPath(fsutil::CleanPath(state_path));
  return (dir.ends_with('/') ? dir : dir + "/") + std::string(kKeyFileName);
}

std::map<std::string, std::string> ReadProviderKeys(const std::string& key_path) {
  std::map<std::string, std::string> keys;
  if (key_path.empty()) return keys;
  Result<std::string> text = ReadKeyFile(key_path);
  if (!text.ok()) {
    if (ErrnoOf(text.error()) != ENOENT) {
      Logf("kevro: cannot read {}; stored endpoint keys are unavailable", kKeyFileName);
    }
    return keys;
  }
  std::map<std::string, std::string> raw;
  if (json::Decode(*text, raw)) {
    Logf("kevro: {} is not a JSON object of keys; stored endpoint keys are unavailable",
         kKeyFileName);
    return keys;
  }
  for (auto& [id, key] : raw) {
    if (!key.empty() && !ValidProviderKey(id, key)) keys.emplace(id, std::move(key));
  }
  return keys;
}

KeyFileWrite WriteProviderKeys(const std::string& key_path,
                               const std::map<std::string, std::string>& keys) {
  if (key_path.empty()) return {true, {}};
  if (Error err = fsutil::AtomicWriteJSON(key_path, keys)) {
    Logf("kevro: cannot write {}: {}", kKeyFileName, RedactPath(err.text(), key_path));
    return {false, ErrKeyFileWrite()};
  }
  // The writer creates its files owner-only; this keeps a file another tool widened so.
  if (::chmod(key_path.c_str(), 0600) != 0) {
    Error err = PathErrno("chmod", key_path, errno);
    Logf("kevro: cannot restrict {}: {}", kKeyFileName, RedactPath(err.text(), key_path));
    return {true, ErrKeyFileWrite()};
  }
  return {true, {}};
}

void RemoveStaleKeyTemps(const std::string& key_path) {
  if (key_path.empty()) return;
  const std::string dir = KeyFileDir(key_path);
  const std::string prefix = "." + std::string(kKeyFileName) + "-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix) && fsutil::IsWriteTemporaryName(name)) {
      ::unlink((dir + "/" + std::string(name)).c_str());
    }
  }
  ::closedir(d);
}

std::vector<std::string> ProviderKeyValues(const std::string& state_path) {
  std::vector<std::string> values;
  for (auto& [id, key] : ReadProviderKeys(ProviderKeysPath(state_path))) {
    values.push_back(std::move(key));
  }
  return values;
}

}  // namespace rorara::state
