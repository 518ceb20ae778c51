#include "internal/plugin/grants.h"

#include <algorithm>
#include <functional>

#include "internal/base/format.h"
#include "internal/fsutil/paths.h"
#include "internal/weblogin/weblogin.h"

namespace rorara::plugin {

constexpr auto O = json::kOmitEmpty;

RORARA_JSON_FIELDS(LoginGrant, json::Field("id", &S::id),
                   json::Field("workspace_id", &S::workspace_id),
                   json::Field("machine_id", &S::machine_id), json::Field("host", &S::host),
                   json::Field("source", &S::source), json::Field("target", &S::target),
                   json::Field("via", &S::via, O), json::Field("sudo", &S::sudo, O),
                   json::Field("folder", &S::folder, O), json::Field("replace", &S::replace, O),
                   json::Field("created_at", &S::created_at));

RORARA_JSON_FIELDS(SecretGrant, json::Field("id", &S::id),
                   json::Field("workspace_id", &S::workspace_id),
                   json::Field("machine_id", &S::machine_id), json::Field("source", &S::source),
                   json::Field("entry", &S::entry), json::Field("secret", &S::secret),
                   json::Field("prompt", &S::prompt, O), json::Field("entry_id", &S::entry_id, O),
                   json::Field("created_at", &S::created_at));

RORARA_JSON_FIELDS(TerminalGrant, json::Field("id", &S::id),
                   json::Field("workspace_id", &S::workspace_id),
                   json::Field("machine_id", &S::machine_id),
                   json::Field("created_at", &S::created_at));

RORARA_JSON_FIELDS(BrowserLoginGrant, json::Field("id", &S::id),
                   json::Field("workspace_id", &S::workspace_id),
                   json::Field("machine_id", &S::machine_id), json::Field("source", &S::source),
                   json::Field("entry", &S::entry), json::Field("origin", &S::origin),
                   json::Field("deliver", &S::deliver), json::Field("totp", &S::totp, O),
                   json::Field("username_selector", &S::user_selector, O),
                   json::Field("password_selector", &S::password_selector, O),
                   json::Field("submit_selector", &S::submit_selector, O),
                   json::Field("success", &S::success, O), json::Field("entry_id", &S::entry_id),
                   json::Field("created_at", &S::created_at));

namespace {

struct GrantID {
  std::string id;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &GrantID::id)); }
};

// prefix "_" and 16 lowercase hex digits.
bool HexID(std::string_view id, std::string_view prefix) {
  if (id.size() != prefix.size() + 17 || !id.starts_with(prefix) || id[prefix.size()] != '_') {
    return false;
  }
  return std::all_of(id.begin() + long(prefix.size()) + 1, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Q(std::string_view s) { return Quote(s); }

// Removes the first stored grant whose id is exactly id; an emptied list is absent.
bool RevokeFrom(std::vector<json::Raw>& list, std::string_view id) {
  if (id.empty()) return false;
  for (auto it = list.begin(); it != list.end(); ++it) {
    GrantID g;
    if (!json::Decode(it->text, g) && g.id == id) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

// The usable grants of a stored list, in their order; "plugin %q: a stored NOUN is not
// usable (%w), it is dropped" for each other one.
template <class G>
std::vector<json::Raw> KeepList(std::string_view plugin_id, const std::vector<json::Raw>& stored,
                                std::vector<Error>& problems, std::string_view noun,
                                const std::function<Error(const G&)>& valid) {
  std::vector<json::Raw> kept;
  for (const json::Raw& raw : stored) {
    G g;
    Error err = json::Decode(raw.text, g);
    if (!err) err = valid(g);
    if (err) {
      problems.push_back(Errorf("plugin {}: a stored {} is not usable ({}), it is dropped",
                                Q(plugin_id), noun, err));
    } else {
      kept.push_back(raw);
    }
  }
  return kept;
}

// An absolute folder in its cleaned form: no repeated separators, no "." or ".." elements,
// no trailing separator except at the root.
bool AbsoluteClean(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') return false;
  if (folder == "/") return true;
  if (folder.back() == '/') return false;
  size_t at = 1;
  while (at <= folder.size()) {
    size_t end = folder.find('/', at);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view element = folder.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

GrantSpec::GrantSpec(std::string prefix, std::string noun, List list, bool replace_on_set,
                     bool folder_keyed)
    : prefix_(std::move(prefix)),
      noun_(std::move(noun)),
      list_(list),
      replace_on_set_(replace_on_set),
      folder_keyed_(folder_keyed) {}

const GrantSpec loginGrantSpec("lg", "remembered login", &state::PluginSettings::login_grants,
                               false, false);
const GrantSpec readOnlyGrantSpec("ro", "read-only grant", &state::PluginSettings::read_only_grants,
                                  false, false);
const GrantSpec hostGrantSpec("hg", "host grant", &state::PluginSettings::host_grants, true, false);
const GrantSpec downloadGrantSpec("dg", "download grant", &state::PluginSettings::download_grants,
                                  true, true);

bool GrantSpec::IsID(std::string_view id) const { return HexID(id, prefix_); }

std::vector<LoginGrant> GrantSpec::Held(const state::PluginSettings& settings) const {
  return DecodeGrants<LoginGrant>(settings.*list_);
}

Error GrantSpec::valid(const LoginGrant& g) const {
  if (!IsID(g.id)) {
    return Errorf("{}: a {} needs an id of the form {}_<16 hex>", ErrBadInput, noun_, prefix_);
  }
  if (g.workspace_id.empty() || g.machine_id.empty() || g.host.empty() || g.target.empty()) {
    return Errorf("{}: a {} needs a workspace, a machine, a host and a target", ErrBadInput, noun_);
  }
  if (g.source != "vault" && g.source != "shared") {
    return Errorf("{}: a {} is for a vault or shared host", ErrBadInput, noun_);
  }
  if (folder_keyed_) {
    if (!AbsoluteClean(g.folder)) {
      return Errorf("{}: a {} needs an absolute, clean folder", ErrBadInput, noun_);
    }
    if (IsFolderRoot(g.folder)) {
      return Errorf("{}: a {} cannot name a filesystem root", ErrBadInput, noun_);
    }
  } else if (!g.folder.empty() || g.replace) {
    return Errorf("{}: a {} names no folder", ErrBadInput, noun_);
  }
  return {};
}

bool GrantSpec::sameGrant(const LoginGrant& a, const LoginGrant& b) const {
  if (a.workspace_id != b.workspace_id || a.machine_id != b.machine_id || a.Gate() != b.Gate()) {
    return false;
  }
  return !folder_keyed_ || fsutil::SameName(a.folder, b.folder);
}

std::string GrantSpec::Replaced(const std::vector<LoginGrant>& stored, const LoginGrant& g) const {
  if (!replace_on_set_) return {};
  for (const LoginGrant& s : stored) {
    if (sameGrant(s, g)) return s.id != g.id ? s.id : std::string();
  }
  return {};
}

std::vector<json::Raw> GrantSpec::keep(std::string_view plugin_id,
                                       const std::vector<json::Raw>& stored,
                                       std::vector<Error>& problems) const {
  return KeepList<LoginGrant>(plugin_id, stored, problems, noun_,
                              [this](const LoginGrant& g) { return valid(g); });
}

rorara::Result<bool> GrantSpec::applySet(const std::optional<LoginGrant>& g,
                                         state::PluginSettings& next) const {
  if (!g) return false;
  RETURN_IF_ERROR(valid(*g));
  std::vector<json::Raw>& list = next.*list_;
  if (replace_on_set_) {
    std::vector<json::Raw> fresh;
    for (const json::Raw& raw : list) {
      LoginGrant s;
      if (!json::Decode(raw.text, s) && sameGrant(s, *g)) continue;
      fresh.push_back(raw);
    }
    fresh.push_back(EncodeGrant(*g));
    list = std::move(fresh);
    return true;
  }
  for (const LoginGrant& s : DecodeGrants<LoginGrant>(list)) {
    if (sameGrant(s, *g)) return false;  // the stored grant and its id stay
  }
  list.push_back(EncodeGrant(*g));
  return true;
}

bool GrantSpec::applyRevoke(std::string_view id, state::PluginSettings& next) const {
  return RevokeFrom(next.*list_, id);
}

bool IsFolderRoot(std::string_view folder) {
  return std::all_of(folder.begin(), folder.end(), [](char c) { return c == '/' || c == '\\'; });
}

// ---- Workspace secret grants ------------------------------------------------------------

Error validSecretGrant(const SecretGrant& g) {
  if (!HexID(g.id, "sg")) {
    return Errorf("{}: a workspace secret grant needs an id of the form {}_<16 hex>", ErrBadInput,
                  "sg");
  }
  if (g.workspace_id.empty() || g.machine_id.empty()) {
    return Errorf("{}: a workspace secret grant needs a workspace and a machine", ErrBadInput);
  }
  if (g.source != "ssh" && g.source != "keepass") {
    return Errorf("{}: a workspace secret grant needs the source ssh or keepass", ErrBadInput);
  }
  if (g.entry.empty() || g.secret.empty()) {
    return Errorf("{}: a workspace secret grant needs an entry and a secret", ErrBadInput);
  }
  return {};
}

std::vector<json::Raw> keepSecretGrants(std::string_view plugin_id,
                                        const std::vector<json::Raw>& stored,
                                        std::vector<Error>& problems) {
  return KeepList<SecretGrant>(plugin_id, stored, problems, "workspace secret grant",
                               validSecretGrant);
}

rorara::Result<bool> applySetSecretGrant(const std::optional<SecretGrant>& g,
                                         state::PluginSettings& next) {
  if (!g) return false;
  RETURN_IF_ERROR(validSecretGrant(*g));
  for (const SecretGrant& s : DecodeGrants<SecretGrant>(next.secret_grants)) {
    if (s.workspace_id == g->workspace_id && s.machine_id == g->machine_id && s.Key() == g->Key()) {
      return false;
    }
  }
  next.secret_grants.push_back(EncodeGrant(*g));
  return true;
}

bool applyRevokeSecretGrant(std::string_view id, state::PluginSettings& next) {
  return RevokeFrom(next.secret_grants, id);
}

// ---- Terminal helper grants -------------------------------------------------------------

Error validTerminalGrant(const TerminalGrant& g) {
  if (!HexID(g.id, "tg")) {
    return Errorf("{}: a terminal helper grant needs an id of the form {}_<16 hex>", ErrBadInput,
                  "tg");
  }
  if (g.workspace_id.empty() || g.machine_id.empty()) {
    return Errorf("{}: a terminal helper grant needs a workspace and a machine", ErrBadInput);
  }
  return {};
}

std::vector<json::Raw> keepTerminalGrants(std::string_view plugin_id,
                                          const std::vector<json::Raw>& stored,
                                          std::vector<Error>& problems) {
  return KeepList<TerminalGrant>(plugin_id, stored, problems, "terminal helper grant",
                                 validTerminalGrant);
}

rorara::Result<bool> applySetTerminalGrant(const std::optional<TerminalGrant>& g,
                                           state::PluginSettings& next) {
  if (!g) return false;
  RETURN_IF_ERROR(validTerminalGrant(*g));
  for (const TerminalGrant& s : DecodeGrants<TerminalGrant>(next.terminal_grants)) {
    if (s.workspace_id == g->workspace_id && s.machine_id == g->machine_id) return false;
  }
  next.terminal_grants.push_back(EncodeGrant(*g));
  return true;
}

bool applyRevokeTerminalGrant(std::string_view id, state::PluginSettings& next) {
  return RevokeFrom(next.terminal_grants, id);
}

// ---- Browser login grants ----------------------------------------------------------------

bool isOrigin(std::string_view text) {
  std::optional<weblogin::URLParts> u = weblogin::ParseURL(text);
  if (!u || (u->scheme != "https" && u->scheme != "http") || !u->has_authority || u->host.empty() ||
      u->has_userinfo) {
    return false;
  }
  return text == u->scheme + "://" + u->authority;
}

bool onThisMachine(std::string_view origin) {
  std::optional<weblogin::URLParts> u = weblogin::ParseURL(origin);
  if (!u) return true;
  return weblogin::OnThisMachine(u->host);
}

Error validBrowserLoginGrant(const BrowserLoginGrant& g) {
  if (!HexID(g.id, "bl")) {
    return Errorf("{}: a workspace browser login grant needs an id of the form {}_<16 hex>",
                  ErrBadInput, "bl");
  }
  if (g.workspace_id.empty() || g.machine_id.empty()) {
    return Errorf("{}: a workspace browser login grant needs a workspace and a machine",
                  ErrBadInput);
  }
  if (g.source != "keepass") {
    return Errorf("{}: a workspace browser login grant needs the source keepass", ErrBadInput);
  }
  if (g.deliver != "chrome") {
    return Errorf("{}: a workspace browser login grant needs the target chrome", ErrBadInput);
  }
  if (g.entry.empty() || g.entry_id.empty()) {
    return Errorf("{}: a workspace browser login grant needs an entry and its identity",
                  ErrBadInput);
  }
  if (!isOrigin(g.origin)) {
    return Errorf("{}: a workspace browser login grant needs an http or https origin", ErrBadInput);
  }
  if (onThisMachine(g.origin)) {
    return Errorf("{}: a site on this machine is never covered by a workspace browser login grant",
                  ErrBadInput);
  }
  return {};
}

std::vector<json::Raw> keepBrowserLoginGrants(std::string_view plugin_id,
                                              const std::vector<json::Raw>& stored,
                                              std::vector<Error>& problems) {
  return KeepList<BrowserLoginGrant>(plugin_id, stored, problems, "workspace browser login grant",
                                     validBrowserLoginGrant);
}

rorara::Result<bool> applySetBrowserLoginGrant(const std::optional<BrowserLoginGrant>& g,
                                               state::PluginSettings& next) {
  if (!g) return false;
  RETURN_IF_ERROR(validBrowserLoginGrant(*g));
  for (const BrowserLoginGrant& s : DecodeGrants<BrowserLoginGrant>(next.browser_login_grants)) {
    if (s.workspace_id == g->workspace_id && s.machine_id == g->machine_id && s.Key() == g->Key()) {
      return false;
    }
  }
  next.browser_login_grants.push_back(EncodeGrant(*g));
  return true;
}

bool applyRevokeBrowserLoginGrant(std::string_view id, state::PluginSettings& next) {
  return RevokeFrom(next.browser_login_grants, id);
}

}  // namespace rorara::plugin
