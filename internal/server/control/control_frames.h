// The wire form of the control protocol: the one request record every request type shares,
// response and event frames, the coded error handlers return and the one mapping of errors
// to wire codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/server/control/control_table.h"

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
  std::optional<std::vector<json::Raw>> provider_profiles;  // absent differs from []
  std::vector<json::Raw> fields;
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

  RORARA_JSON_RECORD(ControlRequest);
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
// An ok answer whose result the daemon encodes straight into the frame, so a large result
// (the whole state) is not parsed again the way a result_json is; write_result's error
// instead of a frame when it fails.
Result<std::string> OkResponseWritten(int64_t id,
                                      const std::function<Error(json::Writer&)>& write_result);
// {"type":"event","event":name, key: value_json...}
std::string EventFrame(std::string_view name,
                       const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// Coded errors with a formatted message.
template <typename... Args>
Error CodedErrorf(std::string code, fmt::format_string<Args...> format, Args&&... args) {
  return Coded(std::move(code), fmt::format(format, std::forward<Args>(args)...));
}
inline Error BadRequest(std::string message) { return Coded("bad_request", std::move(message)); }

// The answer to a request whose subsystem this daemon does not have: "<type> is not served
// yet". Typed, so a handler that maps its own errors to wire codes can pass it through as is.
struct UnservedRequest {
  std::string type;
};
Error NotServedYet(std::string_view type);

// Shared checks of several handlers.
Error ValidateCwd(std::string_view cwd);
Error RequireArgvCommand(std::string_view raw_frame);
bool WorkspaceExists(const state::Store& store, std::string_view id);

}  // namespace rorara::server
