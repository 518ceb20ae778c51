// The wire form of the control protocol: the one request record every request type shares,
// response and event frames, the coded error handlers return and the one mapping of errors
// to wire codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/server/control_table.h"

namespace rorara::state {
class Store;
}  // namespace rorara::state

namespace rorara::server {

class ControlConnection;

// One request frame. Parameters are flat keys shared by every type; a handler reads the ones
// it needs. Optional members tell an absent key or null from the zero value.
struct ControlRequest {
  int64_t id = 0;
  std::string type;
  std::vector<int64_t> protocols;
  std::string client;
  std::vector<std::string> features;
  std::string workspace_id, session_id, tab_id, pane_id, target_pane_id, media_id, parent_pane_id,
      task_id, recovery_id, status, worktree_id, repo, rewind_to, name, title, kind, redirect_url,
      base, project_id, first_message, pool, detail, vendor, model, op_id, host, scope, plugin,
      from_, to_, source_vendor, destination_vendor, content, serial, vault, new_name,
      keepass_entry, group_id, machine_id, ssh_host, entry, field, purpose, for_machine,
      for_request, device, action, confirm_remote, option_id, query, digest, revoke_login_grant,
      revoke_read_only_grant, revoke_host_grant, revoke_download_grant, revoke_terminal_grant,
      revoke_secret_grant, revoke_browser_login_grant, request_id, decision, token, method;
  std::optional<std::string> profile_id, cwd, permission_mode, lumetra_project, icon_path, path,
      cache_ttl, projects_root, otp;
  int64_t offset = 0, number = 0, cols = 0, rows = 0, since = 0;
  int64_t through = 0, updated_at = 0;
  std::optional<int64_t> auto_settle_days, max_panes, days, expected_size, expected_modified_at;
  bool force = false, refresh = false, hidden = false, system = false, carry = false;
  bool confirm = false, restart_sessions = false, replace = false, bundled = false,
       overwrite = false;
  std::optional<bool> auto_settle, settle_on_merge, worktree_cleanup, pinned, portable, needs_gpu,
      needs_windows_chrome, artifacts_no_upload, statusline, auto_restart, terminal_history,
      claude_login_usage, cross_machine_agents, enabled, include_sudo, include_replace;
  std::vector<std::string> paths, include, scopes, group, parent;
  std::map<std::string, std::string> inputs, tool_policies, servers, plugins;
  json::Raw settled_retention, babysit, fresh, chrome_work, clone, init, project, agent, worktree,
      source_rev, dest_rev, expect, values, workspace_values, clear_override, workspace_access,
      relay_result, served_by, providers;
  std::vector<json::Raw> provider_profiles, fields;
  json::Raw key, settled, until, priority, keep, worktree_disposable, pr, card, cards, ci,
      instruction, at_ms, every_s, at, weekdays, max_runs, max_hours, duration_s, zone, schedule_id,
      add, message_id, role, machines, incidents, prompt, text, prefs, profile, arguments, params;

  // Read by their own rules rather than by the field table.
  std::string revision;              // any JSON value for the queue types (read from raw)
  std::vector<std::string> command;  // one word or an array of words
  std::vector<std::string> files;    // an array of objects counts as empty
  json::Raw secret;

  // Filled by the connection, never read from the frame.
  int protocol = 0;
  std::string raw;
  ScopeSet scope_set;  // what the sender holds
  Context ctx;
  std::string caller;
  std::shared_ptr<ControlConnection> conn;
  bool plugin_panes = false;
  bool artifacts = false;

  static constexpr auto JsonFields() {
    using R = ControlRequest;
    constexpr auto F = [](std::string_view key, auto member) { return json::Field(key, member); };
    return std::make_tuple(
        F("id", &R::id), F("type", &R::type), F("protocols", &R::protocols),
        F("client", &R::client), F("features", &R::features), F("workspace_id", &R::workspace_id),
        F("session_id", &R::session_id), F("tab_id", &R::tab_id), F("pane_id", &R::pane_id),
        F("target_pane_id", &R::target_pane_id), F("media_id", &R::media_id),
        F("parent_pane_id", &R::parent_pane_id), F("task_id", &R::task_id),
        F("recovery_id", &R::recovery_id), F("status", &R::status),
        F("worktree_id", &R::worktree_id), F("repo", &R::repo), F("rewind_to", &R::rewind_to),
        F("name", &R::name), F("title", &R::title), F("kind", &R::kind),
        F("redirect_url", &R::redirect_url), F("base", &R::base), F("project_id", &R::project_id),
        F("first_message", &R::first_message), F("pool", &R::pool), F("detail", &R::detail),
        F("vendor", &R::vendor), F("model", &R::model), F("op_id", &R::op_id), F("host", &R::host),
        F("scope", &R::scope), F("plugin", &R::plugin), F("from", &R::from_), F("to", &R::to_),
        F("source_vendor", &R::source_vendor), F("destination_vendor", &R::destination_vendor),
        F("content", &R::content), F("serial", &R::serial), F("vault", &R::vault),
        F("new_name", &R::new_name), F("keepass_entry", &R::keepass_entry),
        F("group_id", &R::group_id), F("machine_id", &R::machine_id), F("ssh_host", &R::ssh_host),
        F("entry", &R::entry), F("field", &R::field), F("purpose", &R::purpose),
        F("for_machine", &R::for_machine), F("for_request", &R::for_request),
        F("device", &R::device), F("action", &R::action), F("confirm_remote", &R::confirm_remote),
        F("option_id", &R::option_id), F("query", &R::query), F("digest", &R::digest),
        F("revoke_login_grant", &R::revoke_login_grant),
        F("revoke_read_only_grant", &R::revoke_read_only_grant),
        F("revoke_host_grant", &R::revoke_host_grant),
        F("revoke_download_grant", &R::revoke_download_grant),
        F("revoke_terminal_grant", &R::revoke_terminal_grant),
        F("revoke_secret_grant", &R::revoke_secret_grant),
        F("revoke_browser_login_grant", &R::revoke_browser_login_grant),
        F("request_id", &R::request_id), F("decision", &R::decision), F("token", &R::token),
        F("method", &R::method), F("profile_id", &R::profile_id), F("cwd", &R::cwd),
        F("permission_mode", &R::permission_mode), F("lumetra_project", &R::lumetra_project),
        F("icon_path", &R::icon_path), F("path", &R::path), F("cache_ttl", &R::cache_ttl),
        F("projects_root", &R::projects_root), F("otp", &R::otp), F("offset", &R::offset),
        F("number", &R::number), F("cols", &R::cols), F("rows", &R::rows), F("since", &R::since),
        F("through", &R::through), F("updated_at", &R::updated_at),
        F("auto_settle_days", &R::auto_settle_days), F("max_panes", &R::max_panes),
        F("days", &R::days), F("expected_size", &R::expected_size),
        F("expected_modified_at", &R::expected_modified_at), F("force", &R::force),
        F("refresh", &R::refresh), F("hidden", &R::hidden), F("system", &R::system),
        F("carry", &R::carry), F("confirm", &R::confirm),
        F("restart_sessions", &R::restart_sessions), F("replace", &R::replace),
        F("bundled", &R::bundled), F("overwrite", &R::overwrite), F("auto_settle", &R::auto_settle),
        F("settle_on_merge", &R::settle_on_merge), F("worktree_cleanup", &R::worktree_cleanup),
        F("pinned", &R::pinned), F("portable", &R::portable), F("needs_gpu", &R::needs_gpu),
        F("needs_windows_chrome", &R::needs_windows_chrome),
        F("artifacts_no_upload", &R::artifacts_no_upload), F("statusline", &R::statusline),
        F("auto_restart", &R::auto_restart), F("terminal_history", &R::terminal_history),
        F("claude_login_usage", &R::claude_login_usage),
        F("cross_machine_agents", &R::cross_machine_agents), F("enabled", &R::enabled),
        F("include_sudo", &R::include_sudo), F("include_replace", &R::include_replace),
        F("paths", &R::paths), F("include", &R::include), F("scopes", &R::scopes),
        F("group", &R::group), F("parent", &R::parent), F("inputs", &R::inputs),
        F("tool_policies", &R::tool_policies), F("servers", &R::servers), F("plugins", &R::plugins),
        F("settled_retention", &R::settled_retention), F("babysit", &R::babysit),
        F("fresh", &R::fresh), F("chrome_work", &R::chrome_work), F("clone", &R::clone),
        F("init", &R::init), F("project", &R::project), F("agent", &R::agent),
        F("worktree", &R::worktree), F("source_rev", &R::source_rev), F("dest_rev", &R::dest_rev),
        F("expect", &R::expect), F("values", &R::values),
        F("workspace_values", &R::workspace_values), F("clear_override", &R::clear_override),
        F("workspace_access", &R::workspace_access), F("relay_result", &R::relay_result),
        F("served_by", &R::served_by), F("providers", &R::providers),
        F("provider_profiles", &R::provider_profiles), F("fields", &R::fields), F("key", &R::key),
        F("settled", &R::settled), F("until", &R::until), F("priority", &R::priority),
        F("keep", &R::keep), F("worktree_disposable", &R::worktree_disposable), F("pr", &R::pr),
        F("card", &R::card), F("cards", &R::cards), F("ci", &R::ci),
        F("instruction", &R::instruction), F("at_ms", &R::at_ms), F("every_s", &R::every_s),
        F("at", &R::at), F("weekdays", &R::weekdays), F("max_runs", &R::max_runs),
        F("max_hours", &R::max_hours), F("duration_s", &R::duration_s), F("zone", &R::zone),
        F("schedule_id", &R::schedule_id), F("add", &R::add), F("message_id", &R::message_id),
        F("role", &R::role), F("machines", &R::machines), F("incidents", &R::incidents),
        F("prompt", &R::prompt), F("text", &R::text), F("prefs", &R::prefs),
        F("profile", &R::profile), F("arguments", &R::arguments), F("params", &R::params));
  }
};

// Fills req from one message. A TypeError (json.h) names a wrong-typed field.
Error DecodeRequestFrame(std::string_view frame, ControlRequest& req);
// The refusal of a frame that did not decode, and the id its answer carries.
Error MalformedFrameError(const Error& decode_error);
int64_t MalformedFrameID(std::string_view frame);

// The wire form of an error: code, message and optional data (JSON text).
struct WireError {
  std::string code;
  std::string message;
  std::string data_json;
};
WireError WireErrorOf(const Error& err);

struct RequestTiming {
  int64_t queued_ms = 0;
  int64_t handler_ms = 0;
};

// Frames as written: one JSON text and a line feed.
std::string ErrorResponse(int64_t id, const Error& err);
// result_json empty: no result key.
std::string OkResponse(int64_t id, std::string_view result_json,
                       const std::optional<RequestTiming>& timing = std::nullopt);
std::string ResponseFrame(int64_t id, const Error& err, std::string_view result_json,
                          const std::optional<RequestTiming>& timing);
// {"type":"event","event":name, key: value_json...}
std::string EventFrame(std::string_view name,
                       const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// Coded errors with a formatted message.
template <typename... Args>
Error CodedErrorf(std::string code, fmt::format_string<Args...> format, Args&&... args) {
  return Coded(std::move(code), fmt::format(format, std::forward<Args>(args)...));
}
inline Error BadRequest(std::string message) { return Coded("bad_request", std::move(message)); }

// Shared checks of several handlers.
Error ValidateCwd(std::string_view cwd);
Error RequireArgvCommand(std::string_view raw_frame);
bool WorkspaceExists(const state::Store& store, std::string_view id);

}  // namespace rorara::server
