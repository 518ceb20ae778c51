// The adapter the registry holds for an installed plug-in: forwards to its process while one
// runs and answers "not running" otherwise.
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/plugin/context.h"
#include "internal/plugin/errors.h"
#include "internal/server/external/external.h"

namespace rorara::server {

Error externalPlugin::notRunning() const {
  return Errorf("{}: {} is not running", plugin::ErrNotReady, m_.plugin.title);
}

std::shared_ptr<plugin::extproc::Plugin> externalPlugin::running() const {
  std::lock_guard lock(mu_);
  return proc_;
}

plugin::Manifest externalPlugin::Manifest() {
  plugin::Manifest m = m_.plugin;
  m.default_off = true;
  return m;
}

Error externalPlugin::Configure(const plugin::Values& values) {
  std::shared_ptr<plugin::extproc::Plugin> p;
  {
    std::lock_guard lock(mu_);
    values_ = values;
    p = proc_;
  }
  return p ? p->Configure(values) : Error();
}

Error externalPlugin::setRunning(bool want, const StartFn& start) {
  std::unique_lock lock(mu_);
  if (closed_) want = false;
  if (want == static_cast<bool>(proc_)) return {};
  if (want) {
    rorara::Result<std::shared_ptr<plugin::extproc::Plugin>> p = start(m_);
    if (!p.ok()) return p.error();
    proc_ = *p;
    std::optional<plugin::Values> values = values_;
    lock.unlock();
    if (values) {
      if (Error err = (*p)->Configure(*values)) {
        Logf("kevro: plugin {}: configure after start: {}", m_.plugin.id, err);
      }
    }
    return {};
  }
  std::shared_ptr<plugin::extproc::Plugin> old = std::move(proc_);
  proc_.reset();
  lock.unlock();
  old->Stop();
  return {};
}

void externalPlugin::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  (void)setRunning(false, {});
}

std::optional<plugin::extproc::Health> externalPlugin::health() const {
  std::shared_ptr<plugin::extproc::Plugin> p = running();
  if (!p) return std::nullopt;
  return p->health();
}

plugin::Status externalPlugin::Status(const plugin::CallContext& ctx) {
  std::shared_ptr<plugin::extproc::Plugin> p = running();
  if (!p) {
    return {.state = "error", .detail = "the plugin's process is not running", .summary = "Not running"};
  }
  plugin::extproc::Health h = p->health();
  if (h.state == "halted") {
    return {.state = "halted", .detail = h.reason, .summary = "Stopped after repeated crashes"};
  }
  return p->Status(ctx);
}

rorara::Result<plugin::Result> externalPlugin::Action(const plugin::CallContext& ctx,
                                                      const std::string& name,
                                                      const plugin::Inputs& inputs) {
  std::shared_ptr<plugin::extproc::Plugin> p = running();
  if (!p) return notRunning();
  return p->Action(ctx, name, inputs);
}

rorara::Result<plugin::CallResult> externalPlugin::Call(const plugin::CallContext& ctx,
                                                        const std::string& tool,
                                                        std::string_view args,
                                                        const plugin::WorkspaceRef& ws) {
  std::shared_ptr<plugin::extproc::Plugin> p = running();
  if (!p) return notRunning();
  return p->Call(ctx, tool, args, ws);
}

rorara::Result<std::vector<plugin::Option>> externalPlugin::Options(
    const plugin::CallContext& ctx, const std::string& picker, const std::string& query,
    const plugin::WorkspaceRef& ws) {
  std::shared_ptr<plugin::extproc::Plugin> p = running();
  if (!p) return notRunning();
  return p->Options(ctx, picker, query, ws);
}

rorara::Result<plugin::Preview> externalPlugin::Preview(const std::string& tool,
                                                        std::string_view args,
                                                        const plugin::WorkspaceRef& ws) {
  std::shared_ptr<plugin::extproc::Plugin> p = running();
  if (!p) return notRunning();
  return p->Preview(tool, args, ws);
}

rorara::Result<plugin::Result> externalPlugin::Run(const plugin::CallContext& ctx,
                                                   const std::string& command,
                                                   const std::optional<plugin::Option>& option,
                                                   const plugin::Inputs& inputs,
                                                   const plugin::WorkspaceRef& ws) {
  std::shared_ptr<plugin::extproc::Plugin> p = running();
  if (!p) return notRunning();
  return p->Run(ctx, command, option, inputs, ws);
}

}  // namespace rorara::server
