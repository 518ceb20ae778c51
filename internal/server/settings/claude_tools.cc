// claude_tools.list and claude_tools.set: Claude MCP servers and plug-ins switched per
// machine or per workspace, and the switches each Claude launch gets.
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/server.h"
#include "internal/server/settings/settings_requests.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr size_t kMaxKeyRunes = 200;
constexpr std::string_view kOwnServer = "kevro";

// One display line as shown: no escapes or controls, no bidirectional or zero-width marks,
// single spaces only and none at either end, at most 200 characters.
bool OneLine(std::string_view key) {
  if (key.empty() || key.front() == ' ' || key.back() == ' ') return false;
  if (key.find("  ") != std::string_view::npos) return false;
  size_t runes = 0;
  for (size_t i = 0; i < key.size();) {
    DecodedRune d = DecodeRune(key.substr(i));
    if (d.rune == kRuneError && d.size <= 1) return false;
    i += d.size;
    ++runes;
    char32_t r = d.rune;
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
    int8_t type = u_charType(static_cast<UChar32>(r));
    if (type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) {
      return false;
    }
    if (r != ' ' && u_isUWhiteSpace(static_cast<UChar32>(r))) return false;
  }
  return runes <= kMaxKeyRunes;
}

Error ValidClaudeToolKeys(const std::map<std::string, std::string>& servers,
                          const std::map<std::string, std::string>& plugins) {
  for (const auto& [key, value] : servers) {
    if (key == kOwnServer) {
      return BadRequest(fmt::format(
          "servers: {} is the kevro tool server and cannot be switched off", Quote(key)));
    }
    if (!OneLine(key)) {
      return BadRequest(
          fmt::format("servers: a name must be one line of at most {} characters", kMaxKeyRunes));
    }
  }
  for (const auto& [key, value] : plugins) {
    size_t at = key.rfind('@');
    if (!OneLine(key) || at == std::string::npos || at == 0 || at + 1 == key.size()) {
      return BadRequest(
          fmt::format("plugins: a key must be name@marketplace, one line of at most {} characters",
                      kMaxKeyRunes));
    }
  }
  return {};
}

// A store refusal loses its trailing ": bad request" and goes out as a bad request.
Error StoreRefusal(const Error& err) {
  if (!Is(err, state::ErrBadRequest)) return err;
  std::string text = err.text();
  const std::string tail = ": " + state::ErrBadRequest.text();
  if (text.ends_with(tail)) text.resize(text.size() - tail.size());
  return BadRequest(text);
}

void WriteSwitches(json::Writer& w, const state::ClaudeToolSwitches& s) {
  w.BeginObject();
  w.Key("plugins");
  json::EncodeInto(w, s.plugins);
  w.Key("servers");
  json::EncodeInto(w, s.servers);
  w.EndObject();
}

}  // namespace

HandlerResult ClaudeToolsListHandler(ControlHost& host, ControlRequest& req) {
  state::Store& store = *host.store();
  if (!req.workspace_id.empty() && !WorkspaceExists(store, req.workspace_id)) {
    return Fail(Coded("not_found", fmt::format("no workspace {}", req.workspace_id)));
  }
  std::optional<state::ClaudeToolSettings> tools = store.ClaudeTools();
  state::ClaudeToolSwitches machine;
  if (tools) machine = {tools->servers, tools->plugins};
  json::Writer w;
  w.BeginObject();
  w.Key("machine");
  WriteSwitches(w, machine);
  if (!req.workspace_id.empty()) {
    w.Key("workspace");
    WriteSwitches(w, state::WorkspaceClaudeTools(tools, req.workspace_id));
  }
  w.EndObject();
  HandlerResult r;
  r.result = w.Take();
  return r;
}

HandlerResult ClaudeToolsSetHandler(ControlHost& host, ControlRequest& req) {
  if (Error err = ValidClaudeToolKeys(req.servers, req.plugins)) return Fail(err);
  state::Store& store = *host.store();
  if (!req.workspace_id.empty() && !WorkspaceExists(store, req.workspace_id)) {
    return Fail(Coded("not_found", fmt::format("no workspace {}", req.workspace_id)));
  }
  auto* sh = dynamic_cast<ServerControlHost*>(&host);
  std::unique_lock<std::mutex> hold;
  if (sh && sh->server()) hold = std::unique_lock(sh->server()->claudeToolsMu());
  auto changed = store.SetClaudeTools(req.workspace_id, req.servers, req.plugins);
  if (!changed.ok()) return Fail(StoreRefusal(changed.error()));
  HandlerResult r;
  r.result = "{}";
  r.changed = *changed;
  if (*changed) {
    const std::string place =
        req.workspace_id.empty() ? "machine-wide" : "in workspace " + req.workspace_id;
    for (const auto& [key, value] : req.servers) {
      Logf("kevro: claude_tools.set: claude server {} {} {}", Quote(key), value, place);
    }
    for (const auto& [key, value] : req.plugins) {
      Logf("kevro: claude_tools.set: claude plugin {} {} {}", Quote(key), value, place);
    }
  }
  // Outside a fleet there are no fleet defaults to mark as overridden.
  return r;
}

std::optional<agent::ToolSwitches> ClaudeToolSwitchesFor(const state::Store& store,
                                                         const std::string& vendor,
                                                         const std::string& workspace_id) {
  if (vendor != "claude") return std::nullopt;
  state::ClaudeToolLaunch launch = state::LaunchClaudeTools(store.ClaudeTools(), workspace_id);
  if (launch.denied_servers.empty() && launch.plugins.empty()) return std::nullopt;
  return agent::ToolSwitches{std::move(launch.denied_servers), std::move(launch.plugins)};
}

}  // namespace rorara::server
