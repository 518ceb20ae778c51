// The vendors' CLI commands in the catalog: re-resolution at start and on provider.resolve,
// the catalog record, and the texts that say where the resolver looked.
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/providers/providers.h"
#include "internal/server/server.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

// Shown, never run. This platform has no PowerShell installer: the hint is the npm
// install of the vendor's published package.
const std::map<std::string, std::string>& vendorInstallScripts() {
  static const std::map<std::string, std::string> hints = {
      {"claude", "npm install -g @anthropic-ai/claude-code"},
      {"codex", "npm install -g @openai/codex"},
  };
  return hints;
}

std::vector<std::string> stepsBeyondPath(const loginpath::Resolution& r, bool for_log) {
  std::vector<std::string> steps;
  if (!r.shell.empty()) {
    steps.push_back(for_log ? fmt::format("the {} interactive shell", r.shell)
                            : fmt::format("in your interactive shell ({})", r.shell));
  }
  if (r.searched_install_dir) {
    if (for_log) {
      steps.push_back("the vendor's default install folder");
    } else if (r.vendor.empty()) {
      steps.push_back("in the vendor's default install folder");
    } else {
      steps.push_back(fmt::format("in the {} CLI's default install folder", r.vendor));
    }
  }
  return steps;
}

}  // namespace

std::vector<std::string> searchedPlaces(const std::string& vendor, const loginpath::Resolution& r) {
  std::vector<std::string> places = {"in the daemon PATH"};
  for (std::string& s : stepsBeyondPath(r, false)) places.push_back(std::move(s));
  if (!r.near.empty()) places.push_back(fmt::format("next to the {} CLI", vendor));
  return places;
}

std::string joinPlaces(const std::vector<std::string>& places) {
  if (places.empty()) return "nowhere";
  std::string out = places[0];
  for (size_t i = 1; i < places.size(); ++i) {
    out += (i + 1 == places.size() ? " and " : ", ") + places[i];
  }
  return out;
}

std::string shellOrPath(const loginpath::Resolution& r) {
  std::vector<std::string> steps = stepsBeyondPath(r, true);
  return steps.empty() ? "nothing else" : joinPlaces(steps);
}

Error missingBinaryError(const loginpath::Resolution& r) {
  return Errorf("{} not found. Looked {}. Set the command under Settings, Providers.", r.name,
                joinPlaces(searchedPlaces("", r)));
}

Error missingUpdaterToolError(const std::string& vendor, const loginpath::Resolution& r) {
  return Errorf("{} not found. Looked {}. Install {} so the {} update can run it.", r.name,
                joinPlaces(searchedPlaces(vendor, r)), r.name, vendor);
}

state::CommandInfo commandInfo(const std::string& vendor, const loginpath::Resolution& r) {
  state::CommandInfo info;
  if (!r.path.empty()) {
    info.resolved = r.path;
    info.source = r.source;
    return info;
  }
  info.missing = true;
  info.shell = r.shell;
  info.install_dir_searched = r.searched_install_dir;
  if (auto it = vendorInstallScripts().find(vendor); it != vendorInstallScripts().end()) {
    info.install = state::InstallCommand{};
    info.install->text = it->second;
  }
  return info;
}

// ---- the server's part -------------------------------------------------------------------

loginpath::BinaryResolver* ProviderCommands::resolver() const {
  return srv_.options().resolver.get();
}

void ProviderCommands::RefreshProviderCommands(const Context& ctx) {
  loginpath::BinaryResolver* res = resolver();
  if (!res) return;
  bool changed = false;
  for (const std::string& vendor : res->Vendors()) {
    if (ctx.Done()) return;
    if (refreshProviderCommand(ctx, vendor)) changed = true;
  }
  if (changed && !ctx.Done()) srv_.broadcastState();
}

bool ProviderCommands::refreshProviderCommand(const Context& ctx, const std::string& vendor) {
  loginpath::BinaryResolver* res = resolver();
  if (!res) return false;
  loginpath::Resolution r = res->Resolve(ctx, vendor);
  if (ctx.Done()) return false;
  if (r.path.empty()) {
    Logf("rorara: {} not found (searched the daemon PATH and {})", r.name, shellOrPath(r));
  }
  bool changed = srv_.store()->SetCatalogCommand(vendor, commandInfo(vendor, r));
  requestAuthProbe(vendor);
  return changed;
}

std::vector<std::string> ProviderCommands::claimProviderResolves(
    const std::vector<std::string>& vendors) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  std::vector<std::string> claimed;
  for (const std::string& v : vendors) {
    if (v == updating_) continue;
    if (auto it = resolved_at_.find(v); it != resolved_at_.end() && now - it->second < std::chrono::seconds(10)) {
      continue;
    }
    resolved_at_[v] = now;
    claimed.push_back(v);
  }
  return claimed;
}

bool ProviderCommands::isUpdating(const std::string& vendor) {
  std::lock_guard lock(mu_);
  return !updating_.empty() && updating_ == vendor;
}

void ProviderCommands::refreshProcessPath() {
  std::string path = loginpath::RefreshPath();
  if (!path.empty()) {
    Logf("rorara: refreshed PATH from the registry ({} entries)", loginpath::EntryCount(path, ':'));
  }
}

HandlerResult ProviderResolveHandler(ControlHost& host, ControlRequest& req) {
  auto* sh = dynamic_cast<ServerControlHost*>(&host);
  if (!sh || !sh->server()) {
    return Answered(false);
  }
  return sh->server()->providers().resolveProviders(req);
}

HandlerResult ProviderCommands::resolveProviders(ControlRequest& req) {
  HandlerResult r;
  r.result = "{}";
  const std::string vendor(TrimSpace(req.vendor));
  AgentSpawner* spawner = srv_.agents().spawner.get();
  if (!vendor.empty() && !(spawner && spawner->Has(vendor))) {
    return Fail(BadRequest(fmt::format("no adapter installed for agent vendor {}", Quote(vendor))));
  }
  loginpath::BinaryResolver* res = resolver();
  if (!res) return r;
  std::vector<std::string> vendors = vendor.empty() ? res->Vendors() : std::vector{vendor};
  std::vector<std::string> claimed = claimProviderResolves(vendors);
  if (!claimed.empty()) refreshProcessPath();
  const Context ctx = req.ctx;
  bool changed = false;
  for (const std::string& v : claimed) {
    res->Invalidate(v);
    if (refreshProviderCommand(ctx, v)) changed = true;
  }
  if (changed) srv_.broadcastState();
  for (const std::string& v : vendors) {
    if (std::find(claimed.begin(), claimed.end(), v) == claimed.end() && !isUpdating(v)) {
      requestAuthProbe(v);
    }
  }
  return r;
}

}  // namespace rorara::server
