// external: plug-ins a person installed as folders in <state>/installed-plugins. The scan
// that registers them, the pin that approves their files and trips them off when the files
// change, their processes, their list entries and status, and plug-in panes (bundles and
// calls). Calls extproc (the process layer), the registry and the settings pipeline.
//
// Locking: scan_mu_ (one scan, or the final stop, at a time) before mu_ (the entries) and
// before the settings lock; mu_ and the settings lock are never held together, and no
// adapter or process is called while mu_ is held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/extproc/extproc.h"
#include "internal/plugin/plugin.h"
#include "internal/server/control/control_host.h"

namespace rorara::plugin {
struct Change;
}

namespace rorara::server {

class Server;
struct ControlRequest;

// The registry's object for one installed plug-in; owns at most one running process and
// never starts one on its own.
class externalPlugin : public plugin::Plugin {
 public:
  explicit externalPlugin(plugin::extproc::Manifest m) : m_(std::move(m)) {}

  rorara::Result<plugin::Result> Action(const plugin::CallContext& ctx, const std::string& name,
                                        const plugin::Inputs& inputs) override;
  rorara::Result<plugin::CallResult> Call(const plugin::CallContext& ctx, const std::string& tool,
                                          std::string_view args,
                                          const plugin::WorkspaceRef& ws) override;
  Error Configure(const plugin::Values& values) override;
  plugin::Manifest Manifest() override;
  rorara::Result<std::vector<plugin::Option>> Options(const plugin::CallContext& ctx,
                                                      const std::string& picker,
                                                      const std::string& query,
                                                      const plugin::WorkspaceRef& ws) override;
  rorara::Result<plugin::Preview> Preview(const std::string& tool, std::string_view args,
                                          const plugin::WorkspaceRef& ws) override;
  rorara::Result<plugin::Result> Run(const plugin::CallContext& ctx, const std::string& command,
                                     const std::optional<plugin::Option>& option,
                                     const plugin::Inputs& inputs,
                                     const plugin::WorkspaceRef& ws) override;
  plugin::Status Status(const plugin::CallContext& ctx) override;

  using StartFn = std::function<rorara::Result<std::shared_ptr<plugin::extproc::Plugin>>(
      const plugin::extproc::Manifest&)>;
  std::shared_ptr<plugin::extproc::Plugin> running() const;
  Error setRunning(bool want, const StartFn& start);
  std::optional<plugin::extproc::Health> health() const;
  void close();
  const plugin::extproc::Manifest& manifest() const { return m_; }

 private:
  Error notRunning() const;
  const plugin::extproc::Manifest m_;
  mutable std::mutex mu_;  // guards the three fields below
  std::shared_ptr<plugin::extproc::Plugin> proc_;
  std::optional<plugin::Values> values_;
  bool closed_ = false;
};

// One folder name that passed the name checks.
struct externalEntry {
  std::string id;
  std::string folder;  // as joined, not resolved
  std::shared_ptr<externalPlugin> plugin;
  std::string loaded;  // the manifest digest the adapter was built from
  std::string problem;
  std::string digest;
  std::shared_ptr<plugin::extproc::DigestCache> cache;
};

class ExternalPlugins {
 public:
  explicit ExternalPlugins(Server& srv) : srv_(srv) {}

  void scan();
  // Approves the reviewed digest when change turns an installed plug-in on.
  Error approve(const std::string& id, const std::string& digest, plugin::Change& change);
  bool has(const std::string& id) const;
  std::optional<externalEntry> snapshot(const std::string& id) const;
  std::vector<externalEntry> unloaded() const;
  bool pinMatches(const std::string& id, const std::string& digest) const;
  plugin::Status status(const plugin::CallContext& ctx, const std::string& id,
                        externalPlugin& adapter);
  void stopAll();
  std::string root() const;

 private:
  std::pair<bool, bool> scanOne(const std::string& id, const std::string& folder);
  rorara::Result<bool> registerExternal(const std::string& id, const std::string& digest,
                                        const plugin::extproc::Manifest& m);
  void setProblem(const std::string& id, const std::string& text);
  void sync(const std::string& id);
  void checkPin(const std::string& id, const std::string& digest);
  void tripOff(const std::string& id, const std::string& reason);
  void applyStored();
  void logSkippedOnce(const std::string& name, const std::string& reason);
  rorara::Result<std::shared_ptr<plugin::extproc::Plugin>> start(
      const std::string& id, const plugin::extproc::Manifest& m);
  std::optional<bool> storedEnabled(const std::string& id) const;

  Server& srv_;
  std::mutex scan_mu_;
  mutable std::mutex mu_;  // guards entries_ and skipped_
  std::map<std::string, externalEntry> entries_;
  std::set<std::string> skipped_;
  bool stopped_ = false;  // guarded by scan_mu_
};

// The names every plug-in process must not see besides the fixed list.
std::vector<std::string> profileKeyEnvNames();

// Plug-in panes.
rorara::Result<std::string> openPluginViewPane(Server& srv, const ControlRequest& req,
                                               const plugin::Result& r);
HandlerResult pluginPaneBundle(ControlHost& host, ControlRequest& req);
HandlerResult pluginPaneCall(ControlHost& host, ControlRequest& req);
// The scope plugins.pane.call needs: the pane's own, else "machine".
std::string pluginPaneScope(Server& srv, const std::string& pane_id);

}  // namespace rorara::server
