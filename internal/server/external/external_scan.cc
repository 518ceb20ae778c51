// The installed-plug-in manager: the scan of <state>/installed-plugins, registration, the
// pin and trip-off, approval, and bringing each process in line with its switch and pin.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/fsutil/paths.h"
#include "internal/plugin/registry.h"
#include "internal/server/external/external.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/plugins/plugin_settings.h"
#include "internal/server/server.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {

std::vector<std::string> profileKeyEnvNames() {
  // Provider profiles with key variables of their own do not exist yet; only the profile
  // key itself is withheld besides the fixed list.
  return {"KEVRO_PROFILE_KEY"};
}

std::string ExternalPlugins::root() const {
  const std::string& state = srv_.options().state_path;
  if (state.empty()) return "";
  return fsutil::ParentPath(fsutil::CleanPath(state)) + "/installed-plugins";
}

std::optional<bool> ExternalPlugins::storedEnabled(const std::string& id) const {
  std::optional<state::PluginSettings> s = srv_.plugins().Settings(id);
  return s ? s->enabled : std::nullopt;
}

bool ExternalPlugins::has(const std::string& id) const {
  std::lock_guard lock(mu_);
  return entries_.count(id) > 0;
}

std::optional<externalEntry> ExternalPlugins::snapshot(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<externalEntry> ExternalPlugins::unloaded() const {
  std::vector<externalEntry> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) {
      if (!e.plugin && !e.problem.empty()) out.push_back(e);
    }
  }
  std::erase_if(out, [&](const externalEntry& e) { return srv_.plugins().Get(e.id) != nullptr; });
  return out;  // the map keeps them in id order
}

bool ExternalPlugins::pinMatches(const std::string& id, const std::string& digest) const {
  if (digest.empty()) return false;
  std::optional<state::PluginSettings> s = srv_.plugins().Settings(id);
  return s && s->pin && s->pin->tree == digest;
}

void ExternalPlugins::logSkippedOnce(const std::string& name, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (!skipped_.insert(name).second) return;
  }
  Logf("kevro: {}/{} {}, it is skipped", "installed-plugins", name, reason);
}

void ExternalPlugins::applyStored() {
  std::lock_guard lock(srv_.pluginCalls().settings_mu);
  for (const Error& problem : srv_.plugins().Apply(srv_.store()->GetSettings().plugins)) {
    Logf("kevro: plugin settings: {}", problem);
  }
}

void ExternalPlugins::scan() {
  auto admitted = srv_.nativeAdmission().background(Context::Background());
  struct Leave {
    std::function<void()> f;
    ~Leave() {
      if (f) f();
    }
  } leave{admitted.ok() ? *admitted : std::function<void()>()};
  const std::string dir = root();
  if (dir.empty()) return;
  std::lock_guard scan_lock(scan_mu_);
  if (stopped_) return;
  std::vector<std::pair<std::string, unsigned char>> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* ent = readdir(d)) {
      std::string n = ent->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) names.push_back({n, 0});
    }
    closedir(d);
  } else if (errno != ENOENT) {
    Logf("kevro: read {}: {}", dir, Errno(errno));
  }
  std::sort(names.begin(), names.end());
  std::set<std::string> seen;
  bool registered = false;
  for (const auto& [name, _] : names) {
    if (!plugin::extproc::ValidPluginID(name)) {
      logSkippedOnce(name, "is not a plugin id (lower case letters, digits and -)");
      continue;
    }
    std::shared_ptr<plugin::Plugin> existing = srv_.plugins().Get(name);
    if (existing && !std::dynamic_pointer_cast<externalPlugin>(existing)) {
      logSkippedOnce(name, "has the id of a built-in plugin; rename the plugin");
      continue;
    }
    seen.insert(name);
    registered = scanOne(name, dir + "/" + name).first || registered;
  }
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (seen.count(it->first)) {
        ++it;
      } else if (it->second.plugin) {
        gone.push_back(it->first);
        ++it;
      } else {
        it = entries_.erase(it);
      }
    }
  }
  for (const std::string& id : gone) setProblem(id, "removed from disk");
  if (registered) applyStored();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  for (const std::string& id : ids) sync(id);
}

std::pair<bool, bool> ExternalPlugins::scanOne(const std::string& id, const std::string& folder) {
  std::shared_ptr<plugin::extproc::DigestCache> cache;
  {
    std::lock_guard lock(mu_);
    externalEntry& e = entries_[id];
    if (e.id.empty()) {
      e.id = id;
      e.folder = folder;
      e.cache = std::make_shared<plugin::extproc::DigestCache>();
    }
    cache = e.cache;
  }
  rorara::Result<plugin::extproc::Manifest> m = plugin::extproc::LoadManifest(folder);
  if (!m.ok()) {
    setProblem(id, m.error().text());
    return {false, false};
  }
  rorara::Result<plugin::extproc::Tree> tree = plugin::extproc::TreeDigest(m->folder, cache.get());
  if (!tree.ok()) {
    setProblem(id, tree.error().text());
    return {false, false};
  }
  if (tree->manifest != m->raw_hash) {
    tripOff(id, "manifest.json changed while it was read");
    setProblem(id, "manifest.json changed while it was read; it is read again on the next list");
    return {false, false};
  }
  rorara::Result<bool> reg = registerExternal(id, tree->digest, *m);
  if (!reg.ok()) {
    setProblem(id, reg.error().text());
    return {false, false};
  }
  bool moved;
  {
    std::lock_guard lock(mu_);
    externalEntry& e = entries_[id];
    moved = e.digest != tree->digest;
    e.problem.clear();
    e.digest = tree->digest;
  }
  checkPin(id, tree->digest);
  return {*reg, moved};
}

rorara::Result<bool> ExternalPlugins::registerExternal(const std::string& id,
                                                       const std::string& digest,
                                                       const plugin::extproc::Manifest& m) {
  std::shared_ptr<externalPlugin> old;
  {
    std::lock_guard lock(mu_);
    externalEntry& e = entries_[id];
    if (e.plugin && e.loaded == m.raw_hash) return false;
    old = e.plugin;
  }
  srv_.plugins().Hold(id, true);
  auto fresh = std::make_shared<externalPlugin>(m);
  if (old) {
    RETURN_IF_ERROR(srv_.plugins().Replace(fresh));
    (void)old->setRunning(false, {});
  } else {
    RETURN_IF_ERROR(srv_.plugins().Register(fresh));
  }
  {
    std::lock_guard lock(mu_);
    externalEntry& e = entries_[id];
    e.plugin = fresh;
    e.loaded = m.raw_hash;
    e.digest = digest;
  }
  applyStored();
  return true;
}

void ExternalPlugins::setProblem(const std::string& id, const std::string& text) {
  bool held = false;
  {
    std::lock_guard lock(mu_);
    externalEntry& e = entries_[id];
    e.problem = text;
    e.digest.clear();
    held = e.plugin != nullptr;
  }
  if (held) srv_.plugins().Hold(id, true);
  sync(id);
}

void ExternalPlugins::checkPin(const std::string& id, const std::string& digest) {
  if (storedEnabled(id) != true) return;
  std::optional<state::PluginSettings> s = srv_.plugins().Settings(id);
  if (!s || !s->pin || s->pin->tree.empty() || s->pin->tree != digest) {
    tripOff(id, "its files changed since it was turned on");
  }
}

void ExternalPlugins::tripOff(const std::string& id, const std::string& reason) {
  std::optional<state::PluginSettings> s = srv_.plugins().Settings(id);
  if (!s || s->enabled != true) return;
  Logf("kevro: plugin {}: {}, it is turned off until it is turned on again", id, reason);
  plugin::Change c;
  c.enabled = false;
  c.pin = state::PluginPin{s->pin ? s->pin->tree : "", true};
  if (Error err = storePluginChange(srv_, id, c)) {
    Logf("kevro: plugin {}: turn off after a change: {}", id, err);
  }
}

rorara::Result<std::shared_ptr<plugin::extproc::Plugin>> ExternalPlugins::start(
    const std::string& id, const plugin::extproc::Manifest& m) {
  std::optional<state::PluginSettings> s = srv_.plugins().Settings(id);
  const std::string pin = s && s->pin ? s->pin->tree : "";
  if (pin.empty()) return Errorf("no files were approved for this plugin");
  const std::string state = fsutil::ParentPath(fsutil::CleanPath(srv_.options().state_path));
  const std::string log_dir = state + "/plugins/" + id;
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return Errorf("create {}: {}", log_dir, ec.message());
  chmod(log_dir.c_str(), 0700);
  plugin::extproc::Config cfg;
  cfg.daemon_version = srv_.options().build.version;
  cfg.hide_env = profileKeyEnvNames();
  cfg.log_dir = log_dir;
  const std::string raw_hash = m.raw_hash;
  cfg.verify = [pin, raw_hash](const plugin::extproc::Tree& tree) -> Error {
    if (tree.digest != pin || tree.manifest != raw_hash) {
      return Errorf("the plugin's files changed since it was turned on");
    }
    return {};
  };
  ASSIGN_OR_RETURN(std::shared_ptr<plugin::extproc::Plugin> p, plugin::extproc::Plugin::Start(m, cfg));
  return p;
}

void ExternalPlugins::sync(const std::string& id) {
  std::shared_ptr<externalPlugin> adapter;
  std::string problem, digest;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.plugin) return;
    adapter = it->second.plugin;
    problem = it->second.problem;
    digest = it->second.digest;
  }
  const bool want = !srv_.shuttingDown() && problem.empty() && storedEnabled(id) == true &&
                    pinMatches(id, digest);
  if (Error err = adapter->setRunning(want, [&](const plugin::extproc::Manifest& m) {
        return start(id, m);
      })) {
    Logf("kevro: plugin {}: start: {}", id, err);
  }
  std::optional<plugin::extproc::Health> h = adapter->health();
  const bool halted = h && h->state == "halted";
  srv_.plugins().Hold(id, !problem.empty() || halted);
  if (srv_.store()->SetPluginPanesStatus(id, h && !halted)) srv_.broadcastState();
}

Error ExternalPlugins::approve(const std::string& id, const std::string& digest,
                               plugin::Change& change) {
  if (change.enabled != true || !has(id)) return {};
  const bool was_on = storedEnabled(id) == true;
  scan();
  if (was_on) {
    change.enabled.reset();
    return {};
  }
  std::optional<externalEntry> e = snapshot(id);
  if (e && e->plugin && e->problem.empty()) {
    if (!digest.empty() && digest == e->digest) {
      std::optional<state::PluginSettings> s = srv_.plugins().Settings(id);
      change.pin = state::PluginPin{digest, false};
      if (s && s->pin && s->pin->tree != digest) change.reset_tools = true;
      return {};
    }
    return Coded("conflict", "changed since you looked, review it again");
  }
  return Coded("conflict", fmt::format("{} cannot be turned on: {}", id,
                                       e && !e->problem.empty() ? e->problem : "it is not loaded"));
}

plugin::Status ExternalPlugins::status(const plugin::CallContext& ctx, const std::string& id,
                                       externalPlugin& adapter) {
  std::optional<externalEntry> e = snapshot(id);
  if (e && e->problem == "removed from disk") {
    return {.state = "error", .detail = "removed from disk", .summary = "Removed from disk"};
  }
  if (e && !e->problem.empty()) {
    return {.state = "error", .detail = e->problem, .summary = "Could not be loaded"};
  }
  std::optional<state::PluginSettings> s = srv_.plugins().Settings(id);
  if (s && s->enabled == true) return adapter.Status(ctx);
  if (s && s->pin && s->pin->tripped) {
    return {.state = "changed",
            .detail = "its files changed while it was on, so it was turned off; turning it on "
                      "approves what is in its folder now",
            .summary = "Changed on disk, turn it on again to approve it"};
  }
  return {.state = "disabled", .summary = "Turned off"};
}

void ExternalPlugins::stopAll() {
  std::lock_guard scan_lock(scan_mu_);
  stopped_ = true;
  std::vector<std::shared_ptr<externalPlugin>> adapters;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) {
      if (e.plugin) adapters.push_back(e.plugin);
    }
  }
  std::vector<std::jthread> stops;
  for (auto& a : adapters) stops.emplace_back([a] { a->close(); });
}

}  // namespace rorara::server
