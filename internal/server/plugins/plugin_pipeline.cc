// callPluginTool and the decision pipeline: from an admitted call to its run or its card.
#include "internal/server/panes/tab_gates.h"
#include "internal/server/plugins/plugin_pipeline.h"

#include <cstdlib>

#include "internal/agent/event.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/plugin/audit/audit.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/context.h"
#include "internal/plugin/plugin.h"
#include "internal/plugin/registry.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/plugins/plugin_approvals.h"
#include "internal/server/plugins/plugin_inflight.h"
#include "internal/server/plugins/terminal_grants.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

// ---- PluginCalls ----------------------------------------------------------------------

namespace {

std::chrono::nanoseconds CardWait() {
  std::chrono::nanoseconds wait = std::chrono::seconds(840);
  if (!std::getenv("KEVRO_E2E")) return wait;
  if (const char* ms = std::getenv("KEVRO_E2E_CARD_WAIT_MS")) {
    char* end = nullptr;
    long long n = std::strtoll(ms, &end, 10);
    if (end != ms && *end == '\0' && n > 0) wait = std::chrono::milliseconds(n);
  }
  return wait;
}

}  // namespace

PluginCalls::PluginCalls(Server& srv)
    : table([&srv](const std::string& pane, const std::optional<state::PendingPluginCall>& card) {
        srv.store()->SetAgentPendingPluginCall(pane, card);
      }),
      detach_after(CardWait()),
      late_(Context::Background().WithCancel()) {}

Context PluginCalls::lateContext() { return late_.WithTimeout(std::chrono::seconds(120)); }
Context PluginCalls::untilStop() { return late_.WithCancel(); }

void PluginCalls::stopLate() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  late_.Cancel();
  tasks_.Wait();
}

bool PluginCalls::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void PluginCalls::spawn(Task<void> work) {
  tasks_.Add();
  Start(std::move(work), [this] { tasks_.Done(); });
}

// ---- helpers --------------------------------------------------------------------------

namespace {

Error NoTool(const std::string& tool) { return Coded("not_found", "no tool " + Quote(tool)); }

PluginCallOutcome Refusal(std::string text) {
  return PluginCallOutcome{.content = std::move(text), .is_error = true};
}

constexpr std::string_view kMembershipChanged =
    "the calling tab changed workspace while approval or execution was pending; call again";

PluginCallOutcome FromCallResult(const plugin::CallResult& r) {
  PluginCallOutcome out;
  out.content = r.text;
  out.execution = r.execution;
  if (r.execution && r.execution->phase != "running") {
    out.is_error = !(r.execution->phase == "exited" && r.execution->exit_code == 0);
  }
  return out;
}

}  // namespace

std::string pluginCall::workspaceID() const {
  if (!origin.workspace_id.empty()) return origin.workspace_id;
  auto [ws, found] = srv->store()->WorkspaceIDForPane(pane_id);
  return found ? ws : std::string();
}

std::optional<membershipRef> membershipOf(Server& srv, const std::string& pane_id) {
  state::PaneMembershipInfo m = srv.store()->PaneMembership(pane_id);
  if (!m.found) return std::nullopt;
  return membershipRef{m.workspace_id, m.tab_id, m.generation};
}

std::optional<std::string> membershipChanged(pluginCall& c) {
  if (c.origin.tab_id.empty()) return std::nullopt;
  std::optional<membershipRef> now = membershipOf(*c.srv, c.pane_id);
  if (now && *now == c.origin) return std::nullopt;
  return std::string(kMembershipChanged);
}

std::string pluginStatusDetail(const std::string& plugin_id, const plugin::Status& st) {
  const std::string& detail = !st.detail.empty() ? st.detail : st.summary;
  if (detail.empty()) return plugin_id + " is not ready";
  return plugin_id + " is not ready: " + detail;
}

plugin::WorkspaceRef workspace(pluginCall& c) {
  plugin::WorkspaceRef ws;
  ws.id = c.workspaceID();
  state::StateSnapshot snap = c.srv->store()->SnapshotRev();
  for (const state::Workspace& w : snap.state.workspaces) {
    if (w.id == ws.id) ws.name = w.name;
  }
  if (auto pane = c.srv->store()->GetPane(c.pane_id)) ws.caller_cwd = pane->cwd;
  ws.caller_pane = c.pane_id;
  ws.caller_vendor = c.provider;
  return ws;
}

// ---- callPluginTool -------------------------------------------------------------------

Task<Result<PluginCallOutcome>> callPluginTool(Server& srv, ToolCallContext call,
                                               const McpSession& sess, std::string tool,
                                               std::string args) {
  CO_ASSIGN_OR_RETURN(std::function<void()> leave, srv.nativeEnterMode(true));
  auto gate = std::make_shared<std::function<void()>>(std::move(leave));
  struct Leave {
    std::shared_ptr<std::function<void()>> gate;
    ~Leave() {
      if (*gate) (*gate)();
    }
  } leave_on_return{gate};

  plugin::Registry& registry = srv.plugins();
  std::optional<membershipRef> origin = membershipOf(srv, sess.pane_id);
  if (!origin) co_return NoTool(tool);
  auto found = registry.FindTool(tool);
  if (!found || !registry.Enabled(found->plugin_id) ||
      registry.Effective(found->plugin_id, tool, origin->workspace_id) == plugin::kOff) {
    co_return NoTool(tool);
  }
  std::shared_ptr<plugin::Plugin> p = registry.Get(found->plugin_id);
  std::shared_ptr<AgentRun> run = srv.agents().runIfAny(sess.pane_id);
  if (!p || !run) co_return NoTool(tool);

  SplitApproval approval = splitApprovalID(args);
  const std::string schema = found->tool.input_schema.text;
  if (!plugin::callguard::checkAgentReason(schema, approval.args)) {
    co_return Refusal("reason is required: one or two sentences on what this call will do and why");
  }
  plugin::callguard::SplitReason split = plugin::callguard::splitAgentReason(schema, approval.args);

  pluginCall c;
  c.origin = *origin;
  c.srv = &srv;
  c.gate = gate;
  c.call = call;
  c.pane_id = sess.pane_id;
  c.provider = sess.provider;
  c.run = std::move(run);
  c.plugin = std::move(p);
  c.plugin_id = found->plugin_id;
  c.tool = found->tool;
  c.args = std::move(split.args);
  c.reason = std::move(split.reason);
  c.run_id = plugin::audit::NewRunID();
  c.approval_id = approval.id;
  // The records marked started during this call end with it, whatever it came to.
  struct DropStarted {
    pluginCall& c;
    ~DropStarted() { (void)c.srv->approvals().drop(c.started_approvals); }
  } drop_started{c};
  if (approval.present) {
    if (std::optional<PluginCallOutcome> settled = useApproval(c)) co_return *settled;
  }
  plugin::CallContext ctx(call.ctx);
  co_return co_await decide(c, ctx);
}

// ---- decide ---------------------------------------------------------------------------

namespace {

plugin::Status StatusOf(pluginCall& c, const plugin::CallContext& ctx) {
  return c.plugin->Status(ctx);
}

// The grant question of a plug-in that offers one (the terminal plug-in's handovers).
Task<std::optional<Result<PluginCallOutcome>>> DecideGrant(pluginCall& c,
                                                           const plugin::CallContext& ctx,
                                                           plugin::Granter& g, bool is_auto,
                                                           const plugin::Preview& pv) {
  Result<plugin::GrantNeed> need = g.NeedsGrant(c.tool.name, c.args, workspace(c));
  if (!need.ok()) co_return Result<PluginCallOutcome>(pluginErrorOutcome(need.error()));
  if (!need->needed) co_return std::nullopt;
  if (!need->request) {
    if (pv.always_ask) co_return std::nullopt;
    co_return runNow(c, ctx, "granted", pv);
  }
  const plugin::GrantRequest& req = *need->request;
  c.terminal = foldTerminal(c, &req);
  if (!c.terminal.used.empty() && !pv.always_ask) co_return runNow(c, ctx, "terminal", pv);
  // Workspace secret grants come with secret typing, which is not served yet.
  if (req.grant_only) {
    co_return Result<PluginCallOutcome>(
        Refusal("the pane changed hands while the call waited for approval; call again"));
  }
  c.grant_first = req;
  if (is_auto && req.kind != "reclaim" && req.kind != "secret" && !pv.always_ask) {
    co_return runNow(c, ctx, "auto", pv);
  }
  co_return co_await askGrant(c, ctx, pv, req);
}

}  // namespace

Task<Result<PluginCallOutcome>> askGrant(pluginCall& c, const plugin::CallContext& ctx,
                                         const plugin::Preview& pv,
                                         const plugin::GrantRequest& req) {
  std::string reason =
      "The pane is handed over once; later ordinary calls on that pane run without a card.";
  if (req.kind == "secret") {
    reason = req.secret_confirm_every_use && c.plugin_id == "terminal"
                 ? "This host is set to confirm every use, so typing its secret asks every time "
                   "and is never allowed for the whole workspace while Confirm stays set on the "
                   "host set so."
                 : "Typing a stored secret into a pane asks unless you allowed that secret at "
                   "that prompt for the workspace, so an agent never types a password unseen.";
  } else if (req.kind == "reclaim") {
    reason = "Taking a pane back from the person always asks, whatever the tool's policy says.";
  }
  std::vector<std::string> words{"allow_once", "deny"};
  const bool terminal_offer =
      c.terminal.offer && !pv.always_ask && c.tool.name == "terminal_read";
  if (terminal_offer) {
    words = {"allow_once", "always_terminal", "deny"};
    reason =
        "The pane is handed over once; letting this workspace's agents read and close their "
        "own finished terminals stops these asks.";
  }
  agent::Event ev = callCard(c, words, reason, req.preview);
  ev.target_pane = req.pane_id;
  ev.needs_scope = req.needs_scope;
  if (terminal_offer) ev.terminal_grant = agent::TerminalGrant{c.workspaceID()};
  CO_ASSIGN_OR_RETURN(cardAnswer answer, co_await askCard(c, ctx, {}, std::move(ev), req.preview));
  if (answer.refused) co_return *answer.refused;
  const std::string decision =
      answer.decision == "always_terminal" || answer.decision == "always_secret"
          ? answer.decision
          : std::string("allow_once");
  c.card_decision = decision;
  if (answer.card) resolvePluginCard(*c.srv, answer.card, "allow", "allow_once", "client");
  co_return runNow(c, ctx, decision, pv);
}

Task<Result<PluginCallOutcome>> decide(pluginCall& c, const plugin::CallContext& ctx) {
  plugin::Status st = StatusOf(c, ctx);
  if (auto* v = dynamic_cast<plugin::RequestValidator*>(c.plugin.get())) {
    if (Error err = v->ValidateCall(c.tool.name, c.args); err && plugin::IsRefusal(err)) {
      co_return pluginErrorOutcome(err);
    }
  }
  if (st.state == "locked" && !c.tool.while_locked) {
    if (auto ended = co_await unlock(c, ctx)) co_return *std::move(ended);
    st = StatusOf(c, ctx);
  }
  if (st.state == "error" || st.state == "missing") {
    co_return Refusal(pluginStatusDetail(c.plugin_id, st));
  }
  if (auto ended = co_await unlockOther(c, ctx)) co_return *std::move(ended);
  if (auto changed = membershipChanged(c)) co_return Refusal(*changed);
  plugin::Preview pv = preview(c);
  if (c.preview_refusal) co_return pluginErrorOutcome(c.preview_refusal);
  const bool is_auto =
      c.srv->plugins().Effective(c.plugin_id, c.tool.name, c.workspaceID()) == plugin::kAuto;
  if (auto* g = dynamic_cast<plugin::Granter*>(c.plugin.get())) {
    std::optional<Result<PluginCallOutcome>> settled =
        co_await DecideGrant(c, ctx, *g, is_auto, pv);
    if (settled) co_return *std::move(settled);
  }
  if (is_auto && !pv.always_ask) co_return runNow(c, ctx, "auto", pv);
  co_return co_await ask(c, ctx, pv);
}

plugin::Preview preview(pluginCall& c) {
  Result<plugin::Preview> pv = c.plugin->Preview(c.tool.name, c.args, workspace(c));
  if (pv.ok()) return *std::move(pv);
  Logf("kevro: plugin {}: previewing {}: {}", c.plugin_id, c.tool.name, pv.error());
  c.preview_failed = true;
  if (plugin::IsRefusal(pv.error())) c.preview_refusal = pv.error();
  plugin::Preview degraded;
  degraded.degraded = true;
  degraded.always_ask =
      c.plugin_id == "ssh" && (c.tool.name == "ssh_run" || c.tool.name == "ssh_run_fleet");
  return degraded;
}

// ---- running --------------------------------------------------------------------------

namespace {

// What "always_workspace" stores before the call runs: the tool is always allowed in the
// call's workspace.
Error StoreAnswer(pluginCall& c) {
  if (c.card_decision == "always_terminal") {
    ASSIGN_OR_RETURN(c.terminal.used, storeTerminalGrant(*c.srv, c.workspaceID()));
    return {};
  }
  if (c.card_decision != "always_workspace") return {};
  plugin::Change change;
  change.set_override = plugin::OverrideRef{c.tool.name, c.workspaceID()};
  return storePluginChange(*c.srv, c.plugin_id, change);
}

Error GrantFirst(pluginCall& c) {
  if (!c.grant_first || c.grant_first->supply) return {};
  auto* g = dynamic_cast<plugin::Granter*>(c.plugin.get());
  if (!g) return {};
  plugin::WorkspaceRef ws = workspace(c);
  const Error changed_hands =
      NewError("the pane changed hands while the call waited for approval; call again");
  Result<plugin::GrantNeed> need = g->NeedsGrant(c.tool.name, c.args, ws);
  if (!need.ok()) {
    Logf("kevro: plugin {}: checking the grant for {} again before it runs: {}", c.plugin_id,
         c.tool.name, need.error());
    return changed_hands;
  }
  if (!need->needed) return changed_hands;
  if (!need->request) return {};
  if (need->request->pane_id != c.grant_first->pane_id ||
      need->request->kind != c.grant_first->kind) {
    return changed_hands;
  }
  return g->Grant(*c.grant_first, ws);
}

Result<plugin::CallResult> RunDecided(pluginCall& c, const plugin::CallContext& ctx,
                                      const std::string& decision, const plugin::Preview& pv) {
  RETURN_IF_ERROR(recheck(c, decision, pv));
  RETURN_IF_ERROR(StoreAnswer(c));
  if (c.card_decision != "always_terminal" && c.card_decision != "always_secret") {
    RETURN_IF_ERROR(GrantFirst(c));
  }
  plugin::CallContext run_ctx = plugin::WithRunID(ctx, c.run_id);
  plugin::WorkspaceRef ws = workspace(c);
  Result<plugin::CallResult> r = [&]() -> Result<plugin::CallResult> {
    if (auto* a = dynamic_cast<plugin::ApprovedCaller*>(c.plugin.get())) {
      return a->CallApproved(run_ctx, c.tool.name, c.args, ws, pv);
    }
    return c.plugin->Call(run_ctx, c.tool.name, c.args, ws);
  }();
  if (!r.ok()) {
    if (const auto* nc = As<plugin::NeedsCardError>(r.error())) c.needs_card = nc->detail;
  }
  return r;
}

}  // namespace

Result<PluginCallOutcome> runNow(pluginCall& c, const plugin::CallContext& ctx,
                                 const std::string& decision, const plugin::Preview& pv) {
  if (c.srv->options().administrator_mode) {
    finalLine(*c.srv, c, "failed", pv.command_line);
    return Coded("forbidden", "administrator execution activation scope required");
  }
  // The call runs for the tab it began in: a move of that tab waits for it to end.
  std::function<void()> release_tab = [] {};
  if (!c.origin.tab_id.empty()) {
    TabGates::Leased leased = c.srv->tabGates().leaseMembership(
        nullptr, c.origin.tab_id, c.tool.name == "session_move");
    release_tab = std::move(leased.release);
  }
  struct ReleaseTab {
    std::function<void()>& fn;
    ~ReleaseTab() { fn(); }
  } release_tab_on_return{release_tab};
  if (auto changed = membershipChanged(c)) return Refusal(*changed);
  ASSIGN_OR_RETURN(std::function<void()> leave, c.srv->nativeEnterMode(true));
  struct Leave {
    std::function<void()> fn;
    ~Leave() { fn(); }
  } leave_on_return{std::move(leave)};

  plugin::audit::Line line = auditLine(c, decision, pv);
  std::optional<Result<plugin::CallResult>> ran;
  Error err = c.srv->plugins().RecordThenRun(c.plugin_id, line,
                                             [&]() -> std::pair<plugin::RunOutcome, Error> {
                                               ran = RunDecided(c, ctx, decision, pv);
                                               plugin::RunOutcome o;
                                               if (!ran->ok()) {
                                                 o.exit = 1;
                                                 return {o, ran->error()};
                                               }
                                               o.exit = (*ran)->audit_exit.value_or(0);
                                               o.summary = (*ran)->audit_summary;
                                               return {o, Error()};
                                             });
  if (!ran) {
    std::shared_ptr<plugin::audit::Log> log = c.srv->plugins().Audit(c.plugin_id);
    return Coded("conflict", fmt::format("plugin audit log cannot be written: {}: {}",
                                         log ? log->Path() : "", err));
  }
  if (!ran->ok()) return pluginErrorOutcome(ran->error());
  if ((*ran)->changed) c.srv->broadcastPluginsChanged(c.plugin_id);
  return FromCallResult(**ran);
}

Error recheck(pluginCall& c, const std::string& decision, const plugin::Preview& decided) {
  if (auto changed = membershipChanged(c)) return NewError(*changed);
  if (c.srv->plugins().Effective(c.plugin_id, c.tool.name, c.workspaceID()) == plugin::kOff) {
    return plugin::ErrCallChanged;
  }
  // The pane-keyed standing grants ask the pane and the plug-in directly.
  if ((decision == "terminal" && !terminalStillHolds(c)) ||
      (decision == "always_terminal" && !terminalStillOffered(c))) {
    return NewError("the pane changed hands while the call waited for approval; call again");
  }
  Result<plugin::Preview> now = c.plugin->Preview(c.tool.name, c.args, workspace(c));
  if (!now.ok()) {
    Logf("kevro: plugin {}: previewing {} again before it runs: {}", c.plugin_id, c.tool.name,
         now.error());
    // Without a preview nothing that a grant or an answer rested on can be compared; the
    // call runs on the decision it had, except where its standing grants must be verified.
    if (!c.login_grants.empty() || decision == "remember_login") return plugin::ErrCallChanged;
    if (c.plugin_id == "ssh" && (c.tool.name == "ssh_run" || c.tool.name == "ssh_run_fleet") &&
        decision != "allow_once") {
      return plugin::ErrCallChanged;
    }
    if (decision == "always_workspace" && !decided.workspace_switch.empty()) {
      return plugin::ErrCallChanged;
    }
    if (decision == "session" && decided.always_ask) return plugin::ErrCallChanged;
    return {};
  }
  if (!c.preview_failed && now->command_line != decided.command_line) {
    return plugin::ErrCallChanged;
  }
  if (decision == "always_workspace" && now->workspace_switch != decided.workspace_switch) {
    return plugin::ErrCallChanged;
  }
  if (now->always_ask && !decided.always_ask && decision != "allow_once") {
    return plugin::ErrCallChanged;
  }
  return {};
}

}  // namespace rorara::server
