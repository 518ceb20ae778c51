// Plug-in panes: a pane of kind "plugin" opened by a "pane_view" result, its web bundle
// served only while the plug-in runs the approved files, and its calls forwarded to the
// plug-in between two audit lines.
#include <re2/re2.h>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/plugin/audit/audit.h"
#include "internal/plugin/registry.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_table.h"
#include "internal/server/external/external.h"
#include "internal/server/plugins/plugin_settings.h"
#include "internal/server/server.h"
#include "internal/state/pane.h"
#include "internal/state/pane_spec.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr size_t kMaxParams = 65536;
constexpr size_t kMaxAnswer = 1048576;

struct paneSource {
  std::shared_ptr<externalPlugin> plugin;
  std::string title, scope;
};

std::optional<paneSource> paneSourceOf(Server& srv, const std::string& plugin_id,
                                       const std::string& pane_id) {
  auto p = std::dynamic_pointer_cast<externalPlugin>(srv.plugins().Get(plugin_id));
  if (!p) return std::nullopt;
  const plugin::extproc::PaneDecl* d = p->manifest().FindPane(pane_id);
  if (!d) return std::nullopt;
  return paneSource{p, d->title, p->manifest().PaneScope(pane_id)};
}

struct paneTarget {
  paneSource source;
  state::Pane pane;
};

rorara::Result<paneTarget> pluginPaneTarget(Server& srv, const ControlRequest& req) {
  if (req.pane_id.empty()) return BadRequest("pane_id is required");
  std::optional<state::Pane> pane = srv.store()->GetPane(req.pane_id);
  if (!pane || pane->kind != "plugin" || !pane->plugin) {
    return Coded("not_found", "no plugin pane " + req.pane_id);
  }
  if (!srv.plugins().Get(pane->plugin->id)) {
    return Coded("not_found", "no plugin " + Quote(pane->plugin->id));
  }
  std::optional<paneSource> src = paneSourceOf(srv, pane->plugin->id, pane->plugin->pane);
  if (!src) {
    return Coded("not_found",
                 fmt::format("{} has no pane {}", pane->plugin->id, Quote(pane->plugin->pane)));
  }
  return paneTarget{*src, *pane};
}

rorara::Result<std::shared_ptr<plugin::extproc::Plugin>> livePluginProcess(
    Server& srv, const std::string& id, externalPlugin& p) {
  std::optional<state::PluginSettings> s = srv.plugins().Settings(id);
  if (!s || s->enabled != true) return Coded("conflict", id + " is turned off");
  std::shared_ptr<plugin::extproc::Plugin> proc = p.running();
  if (!proc) return Coded("conflict", id + " is not running");
  if (proc->health().state == "halted") {
    return Coded("conflict", id + " stopped after repeated crashes");
  }
  return proc;
}

struct bundleFileWire {
  std::string path, type, data;
  static constexpr auto JsonFields() {
    using S = bundleFileWire;
    return std::make_tuple(json::Field("path", &S::path), json::Field("type", &S::type),
                           json::Field("data", &S::data));
  }
};

struct bundleAnswer {
  std::vector<bundleFileWire> files;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("files", &bundleAnswer::files));
  }
};

}  // namespace

std::string pluginPaneScope(Server& srv, const std::string& pane_id) {
  std::optional<state::Pane> pane = srv.store()->GetPane(pane_id);
  if (!pane || pane->kind != "plugin" || !pane->plugin) return "machine";
  std::optional<paneSource> src = paneSourceOf(srv, pane->plugin->id, pane->plugin->pane);
  return src ? src->scope : "machine";
}

rorara::Result<std::string> openPluginViewPane(Server& srv, const ControlRequest& req,
                                               const plugin::Result& r) {
  std::optional<paneSource> src = paneSourceOf(srv, req.plugin, r.pane);
  if (!src) return Errorf("{} has no pane {}", req.plugin, Quote(r.pane));
  state::PaneSpec spec;
  spec.kind = "plugin";
  spec.title = src->title;
  spec.plugin = state::PanePlugin{req.plugin, r.pane};
  spec.creator_scopes = req.scope_set.record();
  if (!req.scope_set.all) spec.creator_serial = req.scope_set.serial;
  spec.opened_by = req.caller;
  ASSIGN_OR_RETURN(state::Pane pane, srv.store()->CreatePane(req.tab_id, spec));
  // A pane opened while the plug-in runs starts as running.
  srv.store()->SetPluginPanesStatus(req.plugin, src->plugin->running() != nullptr);
  return pane.id;
}

HandlerResult pluginPaneBundle(ControlHost& host, ControlRequest& req) {
  Server* srv = host.mcpServer();
  if (!srv) return Fail(Coded("not_found", "no plugin pane " + req.pane_id));
  if (req.protocol < 2) return Fail(BadRequest("plugins.pane.bundle requires protocol 2"));
  rorara::Result<paneTarget> t = pluginPaneTarget(*srv, req);
  if (!t.ok()) return Fail(t.error());
  const std::string& id = t->pane.plugin->id;
  rorara::Result<std::shared_ptr<plugin::extproc::Plugin>> proc =
      livePluginProcess(*srv, id, *t->source.plugin);
  if (!proc.ok()) return Fail(proc.error());
  const std::string& folder = t->source.plugin->manifest().folder;
  rorara::Result<plugin::extproc::Tree> tree = plugin::extproc::TreeDigest(folder, nullptr);
  if (!tree.ok() || !srv->externals().pinMatches(id, tree->digest)) {
    return Fail(Coded("conflict",
                      id + " changed since it was turned on; review it again in Settings"));
  }
  rorara::Result<std::vector<plugin::extproc::BundleFile>> files =
      plugin::extproc::ReadPaneBundle(folder, t->pane.plugin->pane);
  if (!files.ok()) {
    if (Is(files.error(), plugin::extproc::ErrNoPaneBundle)) {
      return Fail(Coded("not_found", files.error().text()));
    }
    return Fail(Coded("conflict", fmt::format("{}: the pane cannot be served: {}", id,
                                              files.error().text())));
  }
  bundleAnswer a;
  for (plugin::extproc::BundleFile& f : *files) {
    a.files.push_back({f.path, f.type, Base64Encode(f.data)});
  }
  rorara::Result<std::string> text = json::Encode(a);
  if (!text.ok()) return Fail(text.error());
  return HandlerResult{*std::move(text)};
}

HandlerResult pluginPaneCall(ControlHost& host, ControlRequest& req) {
  Server* srv = host.mcpServer();
  if (!srv) return Fail(Coded("not_found", "no plugin pane " + req.pane_id));
  if (req.protocol < 2) return Fail(BadRequest("plugins.pane.call requires protocol 2"));
  rorara::Result<paneTarget> t = pluginPaneTarget(*srv, req);
  if (!t.ok()) return Fail(t.error());
  static const RE2 kMethod("^[a-z0-9_.-]{1,64}$");
  if (!RE2::FullMatch(req.method, kMethod)) {
    return Fail(BadRequest("method must be 1 to 64 characters of a-z, 0-9, _, . and -"));
  }
  const std::string params = req.params.text == "null" ? "" : req.params.text;
  if (params.size() > kMaxParams) {
    return Fail(BadRequest(fmt::format("params is larger than {} bytes", kMaxParams)));
  }
  const std::string id = t->pane.plugin->id;
  rorara::Result<std::shared_ptr<plugin::extproc::Plugin>> proc =
      livePluginProcess(*srv, id, *t->source.plugin);
  if (!proc.ok()) return Fail(proc.error());
  plugin::audit::CommandRun run;
  run.plugin = id;
  run.command = "pane_call";
  run.title = req.method;
  run.initiator = "human";
  run.pane = req.pane_id;
  bool started = false;
  std::string answer;
  Error call_err;
  Error err = srv->plugins().RecordThenRun(id, plugin::audit::ForCommand(run), [&] {
    started = true;
    rorara::Result<std::string> r = (*proc)->PaneCall(req.ctx, t->pane.plugin->pane, req.method, params);
    if (r.ok() && r->size() > kMaxAnswer) {
      r = Errorf("the plugin's answer is larger than {} bytes", kMaxAnswer);
    }
    plugin::RunOutcome outcome;
    if (!r.ok()) {
      call_err = r.error();
      outcome.exit = 1;
      return std::make_pair(outcome, call_err);
    }
    answer = *r;
    outcome.exit = 0;
    return std::make_pair(outcome, Error());
  });
  std::shared_ptr<plugin::audit::Log> log = srv->plugins().Audit(id);
  const std::string path = log ? log->Path() : "";
  if (!started) {
    return Fail(Coded("conflict", fmt::format("plugin audit log cannot be written: {}: {}", path, err)));
  }
  if (call_err) return Fail(pluginError(call_err));
  json::Writer w;
  w.BeginObject();
  w.Key("result");
  if (Error e = w.RawValue(answer.empty() ? "null" : answer)) return Fail(e);
  if (const auto* a = As<plugin::ErrAuditAfterRun>(err)) {
    w.Key("audit_warning");
    w.String(fmt::format("plugin audit log cannot be written: {}: {}", path, a->err));
  }
  w.EndObject();
  return HandlerResult{w.Take()};
}

}  // namespace rorara::server
