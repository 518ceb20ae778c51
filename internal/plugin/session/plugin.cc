// The plug-in record, its manifest and the dispatch of each entry point: session_spawn plans
// and starts a session through the host; session_complete reports to the waiting session.
#include <fmt/format.h>

#include <map>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"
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
    R"("permission_mode":{"type":"string","maxLength":128,"description":"A permission mode the daemon offers for the vendor; omitted, manual."},)"
    R"("await":{"type":"boolean","description":"Wait for the new session: your next turn is held until it reports with session_complete, then you are resumed with its result."},)"
    R"("request_key":{"type":"string","maxLength":64,"description":"Makes a retry return the session the first call opened."}},)"
    R"("required":["handoff","title"]})";

constexpr char kCompleteSchema[] =
    R"({"type":"object","properties":{)"
    R"("status":{"type":"string","enum":["done","failed"],"description":"done when the work is finished, failed when it cannot be done."},)"
    R"("result":{"type":"string","description":"What the waiting session needs to know, 1 byte to 32 KiB; line breaks and tabs allowed."}},)"
    R"("required":["status","result"]})";

constexpr char kCompleteDescription[] =
    "Report to the session that started you and waits for you (session_spawn with await). "
    "Call it once when your work is done or cannot be done, with status done or failed and a "
    "result text; the waiting session is resumed with the result once every session it waits "
    "for has reported. failed means this attempt cannot be completed; for a temporary blocker "
    "ask instead. Refused when no session waits for you. It returns awaited_by, status, "
    "result_bytes, attempt, delivery, and already: true when the identical report was already "
    "made.";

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

Tool CompleteTool() {
  Tool t;
  t.name = "session_complete";
  t.description = kCompleteDescription;
  t.input_schema = json::Raw{kCompleteSchema};
  t.default_policy = "auto";
  t.auto_allowed = true;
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
      permission_mode, request_key;
  std::optional<bool> await;
  RORARA_JSON_RECORD(SpawnArgs);
};

RORARA_JSON_FIELDS(SpawnArgs, json::Field("handoff", &S::handoff),
                   json::Field("title", &S::title), json::Field("vendor", &S::vendor),
                   json::Field("workspace_id", &S::workspace_id), json::Field("model", &S::model),
                   json::Field("effort", &S::effort),
                   json::Field("permission_mode", &S::permission_mode),
                   json::Field("request_key", &S::request_key), json::Field("await", &S::await));

struct CompleteArgs {
  std::optional<std::string> status, result;
  RORARA_JSON_RECORD(CompleteArgs);
};

RORARA_JSON_FIELDS(CompleteArgs, json::Field("status", &S::status),
                   json::Field("result", &S::result));

// A request key: 1 to 64 letters, digits and . _ - :
Error CheckRequestKey(std::string_view key) {
  bool ok = !key.empty() && key.size() <= 64;
  for (char c : key) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-' || c == ':');
  }
  if (ok) return {};
  return Errorf("request_key must be 1 to 64 letters, digits and . _ - : characters: {}",
                ErrBadInput);
}

// A text another session reads: present and not blank, at most 32 KiB of UTF-8 without
// control or invisible formatting characters other than line feed and tab, at most 400
// lines and 20 blank lines in a row.
Error CheckText(std::string_view field, const std::optional<std::string>& value) {
  if (!value || TrimSpace(*value).empty()) {
    return Errorf("{} is required: {}", field, ErrBadInput);
  }
  std::string_view t = *value;
  if (t.size() > 32768) return Errorf("{} is longer than 32768 bytes: {}", field, ErrBadInput);
  int lines = 1, blank_run = 0;
  bool line_blank = true;
  while (!t.empty()) {
    DecodedRune d = DecodeRune(t);
    if (d.rune == kRuneError && d.size <= 1) {
      return Errorf("{} must be UTF-8: {}", field, ErrBadInput);
    }
    t.remove_prefix(d.size);
    if (d.rune == '\n') {
      ++lines;
      blank_run = line_blank ? blank_run + 1 : 0;
      if (blank_run > 20) {
        return Errorf("{} has more than 20 blank lines in a row: {}", field, ErrBadInput);
      }
      line_blank = true;
      continue;
    }
    if (d.rune != '\t' && callguard::UnsafeRune(static_cast<int32_t>(d.rune))) {
      return Errorf("{} holds a control or invisible formatting character: {}", field,
                    ErrBadInput);
    }
    if (d.rune != ' ' && d.rune != '\t' && d.rune != '\r') line_blank = false;
  }
  if (lines > 400) return Errorf("{} has more than 400 lines: {}", field, ErrBadInput);
  return {};
}

void WriteSpawnAnswer(json::Writer& w, const Spawned& sp, const SpawnPlan& plan, bool reused) {
  w.BeginObject();
  w.Key("session_status");
  w.String(sp.status);
  w.Key("workspace_id");
  w.String(sp.workspace_id);
  w.Key("handoff_state");
  w.String(sp.handoff_state);
  if (sp.incomplete) {
    w.Key("incomplete");
    w.Bool(true);
  }
  w.Key("pane_id");
  w.String(sp.pane_id);
  w.Key("tab_id");
  w.String(sp.tab_id);
  w.Key("vendor");
  w.String(sp.vendor.empty() ? plan.vendor : sp.vendor);
  if (!sp.settings.model.empty()) {
    w.Key("model");
    w.String(sp.settings.model);
  }
  if (!sp.settings.effort.empty()) {
    w.Key("effort");
    w.String(sp.settings.effort);
  }
  w.Key("permission_mode");
  w.String(sp.settings.permission_mode);
  if (plan.await) {
    w.Key("awaited");
    w.Bool(true);
  }
  if (reused) {
    w.Key("reused");
    w.Bool(true);
  }
  if (!sp.title.empty()) {
    w.Key("title");
    w.String(sp.title);
  }
  w.EndObject();
}

const Error& ErrKeyReused() {
  static const Error e = Errorf(
      "request_key was already used for a different destination, handoff or settings; use a "
      "new key: {}",
      ErrBadInput);
  return e;
}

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
  m.tools = {SpawnTool(), CompleteTool()};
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
  if (a.request_key) {
    plan.request_key = *a.request_key;
    RETURN_IF_ERROR(CheckRequestKey(plan.request_key));
  }
  plan.await = a.await.value_or(false);
  // The digest covers everything the spawn would start, as one JSON array.
  json::Writer d;
  d.BeginArray();
  for (const std::string* f : {&plan.destination.id, &plan.vendor, &plan.title, &plan.handoff,
                               &plan.settings.model, &plan.settings.effort,
                               &plan.settings.permission_mode}) {
    d.String(*f);
  }
  d.Bool(plan.await);
  d.EndArray();
  plan.digest = Sha256Hex(d.Take());
  return plan;
}

rorara::Result<plugin::Preview> Plugin::Preview(const std::string& tool, std::string_view args,
                                                const WorkspaceRef& ws) {
  if (tool == "session_complete") {
    Caller c;
    ASSIGN_OR_RETURN(CompleteReport r, planComplete(args, ws, &c));
    plugin::Preview p;
    p.command_line = fmt::format("session_complete {} ({} bytes)", r.status, r.result.size());
    p.action_label = "Report";
    return p;
  }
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
  if (tool == "session_complete") {
    Caller c;
    RETURN_IF_ERROR(planComplete(args, ws, &c).error());
    return GrantNeed{};
  }
  RETURN_IF_ERROR(planSpawn(tool, args, ws).error());
  return GrantNeed{};
}

Error Plugin::Grant(const GrantRequest&, const WorkspaceRef&) {
  return Errorf("session grants nothing: {}", ErrNotFound);
}

rorara::Result<CallResult> Plugin::Call(const CallContext& ctx, const std::string& tool,
                                        std::string_view args, const WorkspaceRef& ws) {
  if (tool == "session_complete") return callComplete(ctx, args, ws);
  ASSIGN_OR_RETURN(SpawnPlan plan, planSpawn(tool, args, ws));
  return callSpawn(ctx, plan);
}

rorara::Result<CallResult> Plugin::callSpawn(const CallContext& ctx, const SpawnPlan& plan) {
  auto* wh = dynamic_cast<WorkspaceHost*>(host_.get());
  if (!wh) return Errorf("this daemon cannot start sessions: {}", ErrNotReady);
  std::unique_lock keyed(spawn_mu_, std::defer_lock);
  if (!plan.request_key.empty()) {
    keyed.lock();
    // A retry under the same key is answered from the receipt the first spawn left.
    auto [earlier, found] = wh->LookupSpawn(plan.caller, plan.request_key);
    if (found) {
      if (earlier.digest != plan.digest) return ErrKeyReused();
      json::Writer w;
      WriteSpawnAnswer(w, earlier.spawned, plan, true);
      CallResult r;
      r.text = w.Take();
      return r;
    }
  }
  SpawnRequest req;
  req.destination = plan.destination;
  req.vendor = plan.vendor;
  req.title = plan.title;
  req.first_message = plan.handoff;
  req.settings = plan.settings;
  req.request_key = plan.request_key;
  req.digest = plan.digest;
  req.await = plan.await;
  ASSIGN_OR_RETURN(Spawned sp, wh->SpawnAt(ctx, plan.caller, req));
  json::Writer w;
  WriteSpawnAnswer(w, sp, plan, false);
  CallResult r;
  r.text = w.Take();
  r.changed = true;
  return r;
}

rorara::Result<CompleteReport> Plugin::planComplete(std::string_view args, const WorkspaceRef& ws,
                                                    Caller* caller) {
  ASSIGN_OR_RETURN(*caller, callerOf("session_complete", ws));
  CompleteArgs a;
  if (Error err = callguard::DecodeArgs(args, a)) return err;
  if (!a.status || (*a.status != "done" && *a.status != "failed")) {
    return Errorf("status is done or failed: {}", ErrBadInput);
  }
  RETURN_IF_ERROR(CheckText("result", a.result));
  CompleteReport r;
  r.status = *a.status;
  r.result = *a.result;
  return r;
}

rorara::Result<CallResult> Plugin::callComplete(const CallContext& ctx, std::string_view args,
                                                const WorkspaceRef& ws) {
  Caller c;
  ASSIGN_OR_RETURN(CompleteReport report, planComplete(args, ws, &c));
  auto* ah = dynamic_cast<AwaitHost*>(host_.get());
  if (!ah) return Errorf("this daemon keeps no waits: {}", ErrNotReady);
  ASSIGN_OR_RETURN(CompleteOutcome out, ah->CompleteAwait(ctx, c, report));
  json::Writer w;
  w.BeginObject();
  w.Key("awaited_by");
  w.String(out.parent);
  w.Key("status");
  w.String(report.status);
  w.Key("result_bytes");
  w.Int(out.result_bytes);
  w.Key("attempt");
  w.Int(out.attempt);
  w.Key("delivery");
  w.String(out.delivery);
  if (out.already) {
    w.Key("already");
    w.Bool(true);
  }
  if (!out.assignment_state.empty()) {
    w.Key("assignment_state");
    w.String(out.assignment_state);
  }
  w.EndObject();
  CallResult r;
  r.text = w.Take();
  r.changed = !out.already;
  return r;
}

Error KindedError(Error err, const Error& kind) {
  std::string text = err.text();
  return MakeError(std::move(text), {std::move(err), kind});
}

}  // namespace rorara::plugin::session
