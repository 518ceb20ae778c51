// pluginpage: the plug-ins page of clients: plugins.list with each plug-in's status,
// settings, tools, grants and recent runs, plugins.settings, plugins.options, plugins.run and
// plugins.action; calls plugins (the settings pipeline, status cache, host helpers), skills
// and panes. Kept apart from plugins/ because it serves people's requests, not agent calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/audit/audit.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/plugin.h"
#include "internal/server/control/control_host.h"

namespace rorara::state {
struct State;
}

namespace rorara::server {

class Server;
struct ControlRequest;
struct ScopeSet;

// The request handlers.
HandlerResult listPlugins(ControlHost& host, ControlRequest& req);
HandlerResult setPluginSettings(ControlHost& host, ControlRequest& req);
HandlerResult pluginOptions(ControlHost& host, ControlRequest& req);
HandlerResult runPlugin(ControlHost& host, ControlRequest& req);
HandlerResult actPlugin(ControlHost& host, ControlRequest& req);

// The scope of plugins.run and plugins.options: "terminal" when the named command declares
// it, else "machine".
std::string pluginScope(Server& srv, const ControlRequest& req);

// The command a plugins.run or plugins.options request names (its one-element `command`), or "".
std::string CommandID(const ControlRequest& req);

// The plug-in named by the request, or its refusal.
Result<std::shared_ptr<plugin::Plugin>> namedPlugin(Server& srv, const ControlRequest& req);

// Why a command cannot run now; empty when it may.
std::string commandBlockedReason(const std::string& plugin_id, bool enabled,
                                 const plugin::Status& status, const plugin::Command& command);
std::string statusReason(const plugin::Status& status);
std::string clampReason(std::string_view text);

// The status a list entry or a readiness check shows: a built-in plug-in that is off is
// "disabled" without being asked.
plugin::Status pluginStatusOf(Server& srv, const std::string& plugin_id);

// Folds audit lines (newest first) into at most max rows, one per run, newest first.
std::vector<plugin::audit::Line> foldAuditRuns(const std::vector<plugin::audit::Line>& lines,
                                               int max);
// The recent runs of a log read through tail (the last n lines, newest first): tails of 60,
// 120, ... up to 2000 lines until more than 20 rows come out; at most 20 rows.
std::vector<plugin::audit::Line> recentAuditRows(
    const std::function<Result<std::vector<plugin::audit::Line>>(int)>& tail);
// The line's time in Unix milliseconds; 0 when it does not parse.
int64_t auditMillis(const plugin::audit::Line& line);

// The manifest's actions followed by the two skill installs when it ships a skill.
std::vector<plugin::Action> pluginActions(const plugin::Manifest& m);

// A state snapshot without plug-in settings, for every client.
state::State stripPluginSettings(state::State snapshot);

}  // namespace rorara::server
