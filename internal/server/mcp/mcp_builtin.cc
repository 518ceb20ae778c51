// The daemon's own MCP tools. They read or change only the calling session's own state,
// need no reason and never ask a person.
#include <sys/utsname.h>

#include "internal/base/json.h"
#include "internal/build/build.h"
#include "internal/diagnostics/query.h"
#include "internal/diagnostics/store.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/server/control/control_host.h"
#include "internal/server/incidents/incidents.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/mcp/mcp_tools.h"
#include "internal/server/panes/message_pin.h"
#include "internal/server/plugins/plugin_call.h"
#include "internal/server/server.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

constexpr auto O = json::kOmitEmpty;

struct DiagnosticsPane {
  std::string id, workspace_id, vendor;
  static constexpr auto JsonFields() {
    using R = DiagnosticsPane;
    return std::make_tuple(json::Field("id", &R::id), json::Field("workspace_id", &R::workspace_id),
                           json::Field("vendor", &R::vendor));
  }
};

struct PersistFailures {
  int64_t count = 0;
  std::string last_file, last_error, last_time;
  static constexpr auto JsonFields() {
    using R = PersistFailures;
    return std::make_tuple(
        json::Field("count", &R::count), json::Field("last_file", &R::last_file, O),
        json::Field("last_error", &R::last_error, O), json::Field("last_time", &R::last_time, O));
  }
};

struct DiagnosticsReport {
  build::Info daemon;
  std::vector<int> protocol_versions;
  std::string os, arch, machine_name;
  DiagnosticsPane pane;
  std::string daemon_log, client_diagnostics, skill;
  PersistFailures persist_failures;
  diagnostics::Summary incidents;
  static constexpr auto JsonFields() {
    using R = DiagnosticsReport;
    return std::make_tuple(
        json::Field("daemon", &R::daemon), json::Field("protocol_versions", &R::protocol_versions),
        json::Field("os", &R::os), json::Field("arch", &R::arch),
        json::Field("machine_name", &R::machine_name), json::Field("pane", &R::pane),
        json::Field("daemon_log", &R::daemon_log),
        json::Field("client_diagnostics", &R::client_diagnostics), json::Field("skill", &R::skill),
        json::Field("persist_failures", &R::persist_failures),
        json::Field("incidents", &R::incidents));
  }
};

struct WatchStatus {
  std::string id, status, reason, paused_by;
  int64_t wakeups = 0, max_wakeups = 0;
  static constexpr auto JsonFields() {
    using R = WatchStatus;
    return std::make_tuple(
        json::Field("id", &R::id), json::Field("status", &R::status),
        json::Field("reason", &R::reason, O), json::Field("paused_by", &R::paused_by, O),
        json::Field("wakeups", &R::wakeups), json::Field("max_wakeups", &R::max_wakeups));
  }
};

struct WatchStatusReport {
  std::string pane_id;
  std::optional<WatchStatus> watch;  // null when the pane has none
  std::string no_watch;
  std::string note;
  static constexpr auto JsonFields() {
    using R = WatchStatusReport;
    return std::make_tuple(json::Field("pane_id", &R::pane_id), json::Field("watch", &R::watch),
                           json::Field("no_watch", &R::no_watch, O), json::Field("note", &R::note));
  }
};

// The value as JSON indented by two spaces, without a final line feed.
template <class T>
PluginCallOutcome RenderToolJSON(const T& value, std::string_view what) {
  json::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = false;
  auto text = json::Encode(value, opts);
  if (!text.ok())
    return {.content = fmt::format("render {}: {}", what, text.error()), .is_error = true};
  return {.content = std::move(text).value()};
}

std::string Arch() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

PluginCallOutcome Facts(Server& srv, const McpSession& sess) {
  ServerControlHost host(&srv);
  DiagnosticsReport r;
  r.daemon = srv.options().build;
  r.protocol_versions = {2, 1};
  r.os = "linux";
  r.arch = Arch();
  r.machine_name = host.machineName();
  r.pane.id = sess.pane_id;
  r.pane.workspace_id = srv.store()->WorkspaceIDForPane(sess.pane_id).first;
  r.pane.vendor = sess.provider;
  r.daemon_log =
      "The daemon logs to its standard error: the terminal it runs in, or the journal of the "
      "service manager that started it.";
  r.client_diagnostics =
      "In the Kevro app, Settings > About > Copy diagnostics copies the client, daemon and "
      "protocol versions, the platform and the app's recent errors. Ask the person to paste it "
      "when the app side matters.";
  r.skill =
      "The kevro agent skill (skills folder kevro) explains how Kevro works and how to "
      "debug it.";
  diagnostics::Store* incidents = srv.incidents()->store();
  r.incidents = incidents ? incidents->Summary() : diagnostics::OffSummary();
  // The connection and request blocks come from the pane's call ledger once it exists.
  return RenderToolJSON(r, "the diagnostics");
}

// The facts by default; the incidents view when the arguments ask for it.
PluginCallOutcome Diagnostics(Server& srv, const McpSession& sess, std::string_view args) {
  auto parsed = diagnostics::ParseQuery(args);
  if (!parsed.ok()) return {.content = parsed.error().text(), .is_error = true};
  if (parsed->incidents) {
    return RenderToolJSON(incidentsAnswer(srv, sess, std::move(parsed->query)), "the incidents");
  }
  return Facts(srv, sess);
}

PluginCallOutcome WatchStatusOf(Server& srv, const McpSession& sess) {
  WatchStatusReport r;
  r.pane_id = sess.pane_id;
  r.note =
      "Only targets with registered true can wake you; coverage is what the daemon checks, not "
      "what was asked for. A CI target that ended already reported its runs and is no "
      "outstanding CI result.";
  std::optional<state::Pane> pane = srv.store()->GetPane(sess.pane_id);
  if (pane && pane->watch) {
    const state::Watch& w = *pane->watch;
    r.watch = WatchStatus{w.id, w.status, w.reason, w.paused_by, w.wakeups, w.max_wakeups};
  } else {
    r.no_watch = "this session has no watch: nothing is checked and nothing wakes it";
  }
  return RenderToolJSON(r, "the watch status");
}

PluginCallOutcome MessagePin(Server& srv, const McpSession& sess, std::string_view args) {
  const McpTool& tool = builtinMCPTools()[2];
  if (!plugin::callguard::checkAgentReason(tool.input_schema.text, args)) {
    return {.content = "reason is required: one or two sentences on what this call will do and why",
            .is_error = true};
  }
  return messagePinCall(srv, sess.pane_id, args);
}

}  // namespace

std::optional<PluginCallOutcome> callBuiltinMCPTool(Server& srv, const ToolCallContext& call,
                                                    const McpSession& sess, const std::string& tool,
                                                    std::string_view args) {
  if (tool == "kevro_diagnostics") return Diagnostics(srv, sess, args);
  if (tool == "session_watch_status") return WatchStatusOf(srv, sess);
  if (tool == "message_pin") return MessagePin(srv, sess, args);
  return std::nullopt;
}

}  // namespace rorara::server
