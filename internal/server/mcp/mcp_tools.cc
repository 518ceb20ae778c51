#include "internal/server/mcp/mcp_tools.h"

#include <algorithm>

#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/registry.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/state/store.h"

namespace rorara::server {

RORARA_JSON_FIELDS(McpTool, json::Field("name", &S::name),
                   json::Field("description", &S::description),
                   json::Field("input_schema", &S::input_schema));

namespace {

constexpr std::string_view kDiagnosticsDescription =
    "Read-only facts about the Kevro app this agent runs in: daemon version, protocol, OS, "
    "machine, this pane's id, workspace and agent, where the daemon's log is, and how many of "
    "the daemon's saves have failed. Call it first when the person asks about Kevro or "
    "something in Kevro misbehaves, before looking into the agent CLI itself. Its connection "
    "block is this pane's own Kevro tool calls: each call in flight with its phase (queued, "
    "running, awaiting_approval) and age, and the last one that finished; give request (a "
    "request_id) to learn what happened to that call. With view incidents (or any incident "
    "filter) it pages this machine's recorded app and daemon failures, newest first.";

constexpr std::string_view kDiagnosticsSchema =
    R"({"type":"object","properties":{)"
    R"("request":{"type":"string","maxLength":128,"description":"The request_id of an earlier call on this pane to reconcile."},)"
    R"("view":{"type":"string","enum":["facts","incidents"],"description":"facts (the default) for this daemon and pane; incidents for this machine's incident records."},)"
    R"("since":{"type":"string"},)"
    R"("severity":{"type":"string","enum":["fatal","error","warning"]},)"
    R"("component":{"type":"string"},)"
    R"("session":{"type":"string"},)"
    R"("incident_id":{"type":"string"},)"
    R"("correlation_id":{"type":"string"},)"
    R"("limit":{"type":"integer","minimum":1,"maximum":100},)"
    R"("cursor":{"type":"string"}}})";

constexpr std::string_view kWatchStatusDescription =
    "Read-only: what this session's babysit watch actually covers right now, as the daemon "
    "holds it. Each target (pr, card, ci, session) says registered true or false, its coverage "
    "and why; pending events, delivery holds (held_by, settled included), pause and stop "
    "state, the wakeups and time used and left (max_wakeups 0 means no wakeup-count limit, no "
    "expires_at means no expiry), renewals. Give request (a request_id) to learn whether that "
    "call, a session_watch update for instance, was applied. Call it before claiming a "
    "reliable wait and before retrying a call whose answer was lost. Never asks, needs no "
    "reason.";

constexpr std::string_view kWatchStatusSchema =
    R"({"type":"object","properties":{"request":{"type":"string","maxLength":128,"description":"The request_id of an earlier call on this pane to reconcile."}}})";

constexpr std::string_view kMessagePinDescription =
    "Pin (or unpin) a message of this conversation for the person, when they ask you to. Pins "
    "show along the chat's left edge in Kevro and the person removes them there. target "
    "latest: your newest finished reply from before this turn. target message_id: the message "
    "with that id (from an earlier receipt). target final: your final reply of this turn, "
    "which is pinned when the turn ends; the answer then is pending, not saved, and an "
    "interrupted or failed turn pins nothing. target status: this session's pins and what "
    "became of the last final request. pinned false unpins, or withdraws a pending final "
    "request. Only this session; never pin unless the person asked. Never asks.";

constexpr std::string_view kMessagePinSchema =
    R"({"type":"object","properties":{)"
    R"("target":{"type":"string","enum":["latest","final","message_id","status"],"description":"Which message: latest, final, message_id or status."},)"
    R"("message_id":{"type":"string","maxLength":128,"description":"The message's id, for target message_id."},)"
    R"("pinned":{"type":"boolean","description":"false unpins; default true."}},"required":["target"]})";

constexpr std::string_view kApprovalIDProperty =
    R"({"type":"string","description":"Only when continuing an Kevro approval: the request id (pc-N) a still awaiting result named. Call again with exactly the same other arguments once Kevro tells you the person answered."})";

constexpr std::string_view kRequestIDProperty =
    R"({"type":"string","pattern":"^[A-Za-z0-9._:-]{1,128}$","description":"Optional. Your own id for this call. Send the same request_id and arguments again to retry a change safely: if the first call already succeeded, the answer says so instead of running it twice."})";

constexpr std::string_view kReadTools[] = {"kevro_diagnostics", "session_watch_status",
                                           "workspace_get", "session_find"};

McpTool Builtin(std::string_view name, std::string_view description, std::string_view schema) {
  return McpTool{std::string(name), std::string(description), json::Raw{std::string(schema)}};
}

}  // namespace

const std::vector<McpTool>& builtinMCPTools() {
  static const std::vector<McpTool> tools = {
      Builtin("kevro_diagnostics", kDiagnosticsDescription, kDiagnosticsSchema),
      Builtin("session_watch_status", kWatchStatusDescription, kWatchStatusSchema),
      Builtin("message_pin", kMessagePinDescription,
              plugin::callguard::withReasonArgument(kMessagePinSchema)),
  };
  return tools;
}

bool isBuiltinMCPTool(std::string_view name) {
  const auto& tools = builtinMCPTools();
  return std::any_of(tools.begin(), tools.end(), [&](const McpTool& t) { return t.name == name; });
}

bool isMCPReadTool(std::string_view name) {
  return std::find(std::begin(kReadTools), std::end(kReadTools), name) != std::end(kReadTools);
}

bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == ':' || c == '-';
  });
}

std::string withSchemaProperty(std::string_view schema, std::string_view name,
                               std::string_view property_json) {
  auto doc = json::Document::Parse(schema);
  if (!doc.ok() || !doc->root().IsObject()) return std::string(schema);
  json::Value root = doc->root();
  auto props = root.Find("properties");
  if (!props || !props->IsObject() || props->Find(name)) return std::string(schema);
  json::Writer w;
  w.BeginObject();
  for (const json::Member& m : root.members()) {
    w.Key(m.key);
    if (m.key != "properties") {
      if (w.RawValue(m.value.raw())) return std::string(schema);
      continue;
    }
    w.BeginObject();
    for (const json::Member& p : m.value.members()) {
      w.Key(p.key);
      if (w.RawValue(p.value.raw())) return std::string(schema);
    }
    w.Key(name);
    if (w.RawValue(property_json)) return std::string(schema);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::string withObjectType(std::string_view schema) {
  auto doc = json::Document::Parse(schema);
  if (!doc.ok() || !doc->root().IsObject() || doc->root().Find("type")) return std::string(schema);
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String("object");
  for (const json::Member& m : doc->root().members()) {
    w.Key(m.key);
    if (w.RawValue(m.value.raw())) return std::string(schema);
  }
  w.EndObject();
  return w.Take();
}

std::vector<McpTool> mcpToolsFor(const plugin::Registry& registry, const state::Store& store,
                                 const McpSession& session) {
  std::vector<McpTool> out = builtinMCPTools();
  std::string workspace = store.WorkspaceIDForPane(session.pane_id).first;
  for (const std::string& id : registry.IDs()) {
    auto p = registry.Get(id);
    if (!p || !registry.Enabled(id)) continue;
    for (const plugin::Tool& t : p->Manifest().tools) {
      if (isBuiltinMCPTool(t.name)) continue;
      plugin::Policy policy = registry.Effective(id, t.name, workspace);
      if (policy == "off") continue;
      McpTool tool;
      tool.name = t.name;
      tool.description = t.description;
      if (policy == "ask") tool.description += " Requires your approval in Kevro.";
      std::string schema = t.input_schema.text.empty() ? R"({"type":"object","properties":{}})"
                                                       : t.input_schema.text;
      schema = plugin::callguard::withReasonArgument(schema);
      schema = withSchemaProperty(schema, "approval_id", kApprovalIDProperty);
      schema = withSchemaProperty(schema, "request_id", kRequestIDProperty);
      tool.input_schema.text = withObjectType(schema);
      out.push_back(std::move(tool));
    }
  }
  return out;
}

}  // namespace rorara::server
