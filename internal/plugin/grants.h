// Standing grants: decisions a person made once on an approval card, kept in a plug-in's
// settings (one list per kind) so later calls of the same shape do not ask again. This is
// where a grant record is valid, which records are the same grant, and what setting and
// revoking one does to its list.
//
// The settings record keeps each grant as the JSON it was written as; these functions read
// and write the records below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/plugin/manifest.h"
#include "internal/state/settings.h"

namespace rorara::plugin {

// A remembered login, read-only grant, host grant or download grant (the SSH plug-in's).
struct LoginGrant {
  std::string id;  // the kind's prefix, "_" and 16 lowercase hex digits
  std::string workspace_id;
  std::string machine_id;
  std::string host;
  std::string source;  // "vault" or "shared"
  std::string target;
  std::string via;
  bool sudo = false;       // host grants
  std::string folder;      // download grants
  bool replace = false;    // download grants
  int64_t created_at = 0;  // Unix milliseconds
  LoginGate Gate() const { return {host, source, target, via}; }
  RORARA_JSON_RECORD(LoginGrant);
  bool operator==(const LoginGrant&) const = default;
};

// The identity of a workspace secret grant.
struct SecretKey {
  std::string source;
  std::string entry;
  std::string secret;
  std::string prompt;
  bool operator==(const SecretKey&) const = default;
};

// A workspace secret grant (the terminal plug-in's): the agents of a workspace may type one
// stored secret. It names the secret, never holds it.
struct SecretGrant {
  std::string id;  // "sg_" and 16 lowercase hex digits
  std::string workspace_id;
  std::string machine_id;
  std::string source;  // "ssh" or "keepass"
  std::string entry;
  std::string secret;
  std::string prompt;
  std::string entry_id;
  int64_t created_at = 0;
  SecretKey Key() const { return {source, entry, secret, prompt}; }
  RORARA_JSON_RECORD(SecretGrant);
  bool operator==(const SecretGrant&) const = default;
};

// A terminal helper grant: at most one per workspace and machine.
struct TerminalGrant {
  std::string id;  // "tg_" and 16 lowercase hex digits
  std::string workspace_id;
  std::string machine_id;
  int64_t created_at = 0;
  RORARA_JSON_RECORD(TerminalGrant);
  bool operator==(const TerminalGrant&) const = default;
};

// A workspace browser login grant (the browser plug-in's).
struct BrowserLoginGrant {
  std::string id;  // "bl_" and 16 lowercase hex digits
  std::string workspace_id;
  std::string machine_id;
  std::string source;  // "keepass"
  std::string entry;
  std::string origin;   // scheme, host and optional port
  std::string deliver;  // "chrome"
  bool totp = false;
  std::string user_selector;
  std::string password_selector;
  std::string submit_selector;
  std::string success;
  std::string entry_id;  // always written
  int64_t created_at = 0;
  BrowserLoginKey Key() const {
    return {source,          entry,  origin, deliver, totp, user_selector, password_selector,
            submit_selector, success};
  }
  RORARA_JSON_RECORD(BrowserLoginGrant);
  bool operator==(const BrowserLoginGrant&) const = default;
};

// The stored grants of a list that still read as records (a damaged entry is left out).
template <class G>
std::vector<G> DecodeGrants(const std::vector<json::Raw>& list) {
  std::vector<G> out;
  for (const json::Raw& raw : list) {
    G g;
    if (!json::Decode(raw.text, g)) out.push_back(std::move(g));
  }
  return out;
}
template <class G>
json::Raw EncodeGrant(const G& grant) {
  return json::Raw{json::Encode(grant).value()};
}

// One login-shaped grant kind.
class GrantSpec {
 public:
  using List = std::vector<json::Raw> state::PluginSettings::*;
  GrantSpec(std::string prefix, std::string noun, List list, bool replace_on_set,
            bool folder_keyed);

  const std::string& Prefix() const { return prefix_; }
  const std::string& Noun() const { return noun_; }
  // The prefix, "_" and exactly 16 characters from 0-9 and a-f.
  bool IsID(std::string_view id) const;
  // The kind's grants in a settings record.
  std::vector<LoginGrant> Held(const state::PluginSettings& settings) const;
  // The id of the stored grant that setting g would replace, or empty.
  std::string Replaced(const std::vector<LoginGrant>& stored, const LoginGrant& g) const;

  Error valid(const LoginGrant& g) const;
  bool sameGrant(const LoginGrant& a, const LoginGrant& b) const;
  // The usable grants of a stored list; one problem per dropped grant.
  std::vector<json::Raw> keep(std::string_view plugin_id, const std::vector<json::Raw>& stored,
                              std::vector<Error>& problems) const;
  // Stores g in next (a refusal refuses the change); true when the list changed.
  rorara::Result<bool> applySet(const std::optional<LoginGrant>& g,
                                state::PluginSettings& next) const;
  // Removes the first grant with exactly this id; true when the list changed.
  bool applyRevoke(std::string_view id, state::PluginSettings& next) const;

 private:
  std::string prefix_;
  std::string noun_;
  List list_;
  bool replace_on_set_;
  bool folder_keyed_;
};

extern const GrantSpec loginGrantSpec;     // "lg", remembered logins
extern const GrantSpec readOnlyGrantSpec;  // "ro"
extern const GrantSpec hostGrantSpec;      // "hg", a newer same grant replaces
extern const GrantSpec downloadGrantSpec;  // "dg", keyed by folder too

// Whether a folder path names a file-system root.
bool IsFolderRoot(std::string_view folder);

Error validSecretGrant(const SecretGrant& g);
std::vector<json::Raw> keepSecretGrants(std::string_view plugin_id,
                                        const std::vector<json::Raw>& stored,
                                        std::vector<Error>& problems);
rorara::Result<bool> applySetSecretGrant(const std::optional<SecretGrant>& g,
                                         state::PluginSettings& next);
bool applyRevokeSecretGrant(std::string_view id, state::PluginSettings& next);

Error validTerminalGrant(const TerminalGrant& g);
std::vector<json::Raw> keepTerminalGrants(std::string_view plugin_id,
                                          const std::vector<json::Raw>& stored,
                                          std::vector<Error>& problems);
rorara::Result<bool> applySetTerminalGrant(const std::optional<TerminalGrant>& g,
                                           state::PluginSettings& next);
bool applyRevokeTerminalGrant(std::string_view id, state::PluginSettings& next);

// Exactly an http or https origin: scheme, "://" and the host as written, port included.
bool isOrigin(std::string_view text);
// Whether the origin's host names this machine; an origin that does not parse does.
bool onThisMachine(std::string_view origin);

Error validBrowserLoginGrant(const BrowserLoginGrant& g);
std::vector<json::Raw> keepBrowserLoginGrants(std::string_view plugin_id,
                                              const std::vector<json::Raw>& stored,
                                              std::vector<Error>& problems);
rorara::Result<bool> applySetBrowserLoginGrant(const std::optional<BrowserLoginGrant>& g,
                                               state::PluginSettings& next);
bool applyRevokeBrowserLoginGrant(std::string_view id, state::PluginSettings& next);

}  // namespace rorara::plugin
