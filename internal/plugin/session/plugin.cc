// The plug-in record, its manifest and the dispatch of each entry point. Only session_spawn
// is offered so far, and only its plan runs: the session starts once spawning lands.
#include <fmt/format.h>

#include <map>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/session/session.h"

namespace rorara::plugin::session {
namespace {

constexpr char kSpawnSchema[] =
    R"({"type":"object","properties":{)"
    R"("handoff":{"type":"string","description":"The first message of the new session, at most 32 KiB."},)"
    R"("title":{"type":"string","maxLength":80,"description":"The name of the new tab and session."},)"
    R"("vendor":{"type":"string","enum":["claude","codex"],"description":"The agent; omitted, your own."},)"
    R"("workspace_id":{"type":"string","maxLength":64,"description":"An existing workspace of this machine; omitted, your own."},)"
    R"("model":{"type":"string","maxLength":128,"description":"A model the daemon offers for the vendor."},)"
    R"("effort":{"type":"string","maxLength":128,"description":"An effort level the vendor takes."},)"
    R"("permission_mode":{"type":"string","maxLength":128,"description":"A permission mode the daemon offers for the vendor; omitted, manual."}},)"
    R"("required":["handoff","title"]})";

constexpr char kSpawnDescription[] =
    "Ask the person to start a new agent session as a new tab in the current workspace or the "
    "existing workspace_id on this machine, seeded with a handoff you write. The new session "
    "uses that workspace's folder, never your working folder, repository, worktree or "
    "instructions. The person sees the complete handoff and the new settings and approves "
    "them first. The session starts on the named model, effort and permission mode; anything "
    "left out is the CLI's default model and effort and the manual permission mode.";

constexpr char kSpawnAskReason[] =
    "Starting a session asks unless this workspace lets its sessions start sub-sessions in "
    "their own agent, mode and workspace, or you allowed such sessions for this session.";

Tool SpawnTool() {
  Tool t;
  t.name = "session_spawn";
  t.description = kSpawnDescription;
  t.input_schema = json::Raw{kSpawnSchema};
  t.ask_reason = kSpawnAskReason;
  t.default_policy = "ask";
  return t;
}

SettingField WorkspaceSwitch(std::string key, std::string title, std::string help) {
  SettingField f;
  f.key = std::move(key);
  f.kind = "bool";
  f.title = std::move(title);
  f.help = std::move(help);
  f.default_value = json::Raw{"false"};
  f.audited = true;
  return f;
}

struct SpawnArgs {
  std::optional<std::string> handoff, title, vendor, workspace_id, model, effort,
      permission_mode;
  RORARA_JSON_RECORD(SpawnArgs);
};

RORARA_JSON_FIELDS(SpawnArgs, json::Field("handoff", &S::handoff),
                   json::Field("title", &S::title), json::Field("vendor", &S::vendor),
                   json::Field("workspace_id", &S::workspace_id), json::Field("model", &S::model),
                   json::Field("effort", &S::effort),
                   json::Field("permission_mode", &S::permission_mode));

// Whether the raw object names the key at all (a given null included).
bool HasKey(std::string_view args, std::string_view key) {
  std::map<std::string, json::Raw> fields;
  if (json::Decode(args, fields)) return false;
  return fields.count(std::string(key)) > 0;
}

bool DisplaySafeID(std::string_view id) {
  return !id.empty() && id.size() <= 64 && callguard::DisplaySafe(id) == id;
}

}  // namespace

plugin::Manifest Plugin::Manifest() {
  plugin::Manifest m;
  m.id = "session";
  m.title = "Sessions";
  m.always_on = true;
  m.description =
      "Agents may ask to start a new session with a handoff, move their whole tab's workspace "
      "membership, message another session, archive their own session, wait for another "
      "session, mark their own session done, waiting on a question or with a priority, have "
      "the daemon watch their pull request and wake them, snooze or settle their own session, "
      "and propose cards for a card queue that you approve one by one. You see what they ask "
      "and approve it first.";
  m.workspace_settings = {
      WorkspaceSwitch("workspace_messaging", "Sessions in this workspace may message each other",
                      "Sessions of this workspace send each other messages with session_send "
                      "without asking, at most 5 waiting per target and 60 an hour per session; "
                      "other workspaces and machines still ask."),
      WorkspaceSwitch("workspace_spawning", "Sessions in this workspace may start sub-sessions",
                      "Sessions of this workspace start sessions in it with session_spawn "
                      "without asking, of their own agent in their own permission mode or a "
                      "narrower one, at most 10 an hour per session and 30 an hour per "
                      "workspace; a wider mode, the other agent or another workspace still "
                      "asks."),
      WorkspaceSwitch("workspace_watch_renewal",
                      "Sessions in this workspace may renew each other's babysit",
                      "Sessions of this workspace renew a babysit watch that ran out of wakeups "
                      "or time without asking, at most 3 renewals per session a day; other "
                      "workspaces still ask; a watch the person paused or stopped is never "
                      "renewed."),
  };
  m.tools = {SpawnTool()};
  return m;
}

Error Plugin::Configure(const Values&) { return {}; }

plugin::Status Plugin::Status(const CallContext&) {
  plugin::Status s;
  s.state = "ready";
  s.summary = "Agents can ask to start a new session with a handoff or message another session";
  return s;
}

rorara::Result<std::vector<Option>> Plugin::Options(const CallContext&, const std::string&,
                                                    const std::string&, const WorkspaceRef&) {
  return Errorf("session has no pickers: {}", ErrNotFound);
}

rorara::Result<plugin::Result> Plugin::Run(const CallContext&, const std::string& command,
                                           const std::optional<Option>&, const Inputs&,
                                           const WorkspaceRef&) {
  return Errorf("session has no command {}: {}", Quote(command), ErrNotFound);
}

rorara::Result<plugin::Result> Plugin::Action(const CallContext&, const std::string& name,
                                              const Inputs&) {
  return Errorf("session has no action {}: {}", Quote(name), ErrNotFound);
}

rorara::Result<Caller> Plugin::callerOf(const std::string& tool, const WorkspaceRef& ws) {
  if (ws.caller_pane.empty() || ws.id.empty()) {
    return Errorf("the session tools are only for an agent pane: {}", ErrBadInput);
  }
  Caller c{ws.caller_pane, ws.id};
  if (!host_->CallerHolds(c, "agent")) {
    return callguard::ScopeRefusalFor(tool, "agent", "the device that opened this pane");
  }
  return c;
}

rorara::Result<SpawnPlan> Plugin::planSpawn(const std::string& tool, std::string_view args,
                                            const WorkspaceRef& ws) {
  if (tool != "session_spawn") {
    return Errorf("session has no tool {}: {}", Quote(tool), ErrNotFound);
  }
  SpawnPlan plan;
  ASSIGN_OR_RETURN(plan.caller, callerOf(tool, ws));
  SpawnArgs a;
  if (Error err = callguard::DecodeArgs(args, a)) return err;
  if (!a.workspace_id && HasKey(args, "workspace_id")) {
    return Errorf("workspace_id must be a string id when provided: {}", ErrBadInput);
  }
  std::string dest = plan.caller.workspace_id;
  if (a.workspace_id) {
    dest = std::string(TrimSpace(*a.workspace_id));
    if (!DisplaySafeID(dest)) {
      return Errorf("workspace_id must name an existing workspace by id: {}", ErrBadInput);
    }
  }
  if (dest != plan.caller.workspace_id && !host_->CallerHolds(plan.caller, "workspace")) {
    return callguard::ScopeRefusalFor(tool, "workspace", "the device that opened this pane");
  }
  if (auto* wh = dynamic_cast<WorkspaceHost*>(host_.get())) {
    ASSIGN_OR_RETURN(plan.destination, wh->Destination(plan.caller, dest, tool));
  } else if (dest != plan.caller.workspace_id) {
    return Errorf("destination workspaces are unavailable: {}", ErrNotReady);
  } else {
    plan.destination = Destination{dest, ws.name, "", ""};
  }
  plan.handoff = a.handoff.value_or("");
  plan.title = a.title.value_or("");
  plan.vendor = a.vendor.value_or("");
  if (plan.vendor.empty()) plan.vendor = host_->CallerSettings(plan.caller).first.vendor;
  if (plan.vendor.empty() || !host_->HasVendor(plan.vendor)) {
    return Errorf("vendor {} is not an agent this daemon runs: {}", Quote(plan.vendor),
                  ErrBadInput);
  }
  Settings requested{a.model.value_or(""), a.effort.value_or(""),
                     a.permission_mode.value_or("")};
  ASSIGN_OR_RETURN(auto resolved, host_->ResolveSettings(plan.vendor, requested));
  plan.settings = std::move(resolved.first);
  plan.mode = std::move(resolved.second);
  return plan;
}

rorara::Result<plugin::Preview> Plugin::Preview(const std::string& tool, std::string_view args,
                                                const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(SpawnPlan plan, planSpawn(tool, args, ws));
  plugin::Preview p;
  p.command_line = fmt::format("start a {} session {} in {}", plan.vendor,
                               Quote(callguard::OneLine(plan.title)),
                               plan.destination.name.empty() ? plan.destination.id
                                                             : plan.destination.name);
  p.action_label = "Start session";
  return p;
}

rorara::Result<GrantNeed> Plugin::NeedsGrant(const std::string& tool, std::string_view args,
                                             const WorkspaceRef& ws) {
  RETURN_IF_ERROR(planSpawn(tool, args, ws).error());
  // The rate limits of spawns that run unasked come with the spawn itself.
  return GrantNeed{};
}

Error Plugin::Grant(const GrantRequest&, const WorkspaceRef&) {
  return Errorf("session grants nothing: {}", ErrNotFound);
}

rorara::Result<CallResult> Plugin::Call(const CallContext&, const std::string& tool,
                                        std::string_view args, const WorkspaceRef& ws) {
  RETURN_IF_ERROR(planSpawn(tool, args, ws).error());
  // Starting the planned session is the spawn's own feature.
  return Errorf("session_spawn cannot start sessions on this daemon yet: {}", ErrNotReady);
}

Error KindedError(Error err, const Error& kind) {
  std::string text = err.text();
  return MakeError(std::move(text), {std::move(err), kind});
}

}  // namespace rorara::plugin::session
