// Approval cards of tool calls: what a card shows and offers, raising it, the wait with its
// four ends, resolving it, late answers to detached cards, withdrawal, and the message that
// wakes the calling agent.
#include <fmt/format.h>

#include "internal/agent/event.h"
#include "internal/agent/log.h"
#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/context.h"
#include "internal/plugin/plugin.h"
#include "internal/plugin/registry.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_workers.h"
#include "internal/secretmask/secretmask.h"
#include "internal/server/plugins/plugin_approvals.h"
#include "internal/server/plugins/plugin_card.h"
#include "internal/server/plugins/plugin_inflight.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace cg = plugin::callguard;

namespace {

PluginCallOutcome ErrorResult(std::string text) {
  return PluginCallOutcome{.content = std::move(text), .is_error = true};
}

std::string StillAwaiting(const std::string& id) {
  return fmt::format(
      "still awaiting approval (request {}): the person has not answered yet. You will get a "
      "message when they do; then call this tool again with the same arguments and approval_id "
      "{}.",
      id, Quote(id));
}

std::string WorkspaceName(Server& srv, const std::string& id) {
  state::StateSnapshot snap = srv.store()->SnapshotRev();
  for (const state::Workspace& w : snap.state.workspaces) {
    if (w.id == id) return w.name;
  }
  return {};
}

std::string AskReason(const pluginCall& c, const std::vector<std::string>& decisions,
                      const plugin::Preview& pv) {
  for (const std::string& d : decisions) {
    if (d == "always_workspace") return {};
  }
  std::string text = !pv.always_ask_reason.empty() ? pv.always_ask_reason : c.tool.ask_reason;
  text = cg::ClipRunes(cg::OneLine(text), 200);
  return text.empty() ? "This call asks every time." : text;
}

// The pending card a pane shows: a copy of the card's fields.
state::PendingPluginCall PendingCardFor(const std::string& kind, const agent::Event& ev) {
  state::PendingPluginCall p;
  p.kind = kind;
  p.request_id = ev.request_id;
  p.plugin = ev.plugin;
  p.tool = ev.tool;
  if (!ev.arguments.empty()) {
    if (auto text = json::Encode(ev.arguments); text.ok()) p.arguments = json::Raw{*text};
  }
  p.command_line = ev.command_line;
  for (const agent::PreviewField& f : ev.fields) p.fields.push_back({f.label, f.value});
  p.action_label = ev.action_label;
  p.decisions = ev.decisions;
  p.reason = ev.reason;
  p.workspace_id = ev.workspace_id;
  p.workspace_name = ev.workspace_name;
  p.provider = ev.provider;
  p.target_pane = ev.target_pane;
  p.needs_scope = ev.needs_scope;
  p.session_label = ev.session_label;
  if (ev.terminal_grant)
    p.terminal_grant = state::TerminalGrantCard{ev.terminal_grant->workspace_id};
  p.always_ask_reason = ev.always_ask_reason;
  if (ev.ask_control) {
    p.ask_control =
        state::AskControl{ev.ask_control->kind, ev.ask_control->host, ev.ask_control->key};
  }
  if (ev.field) {
    p.field = state::CallInputField{ev.field->key, ev.field->title, ev.field->secret,
                                    ev.field->detail, ev.field->confirm};
  }
  p.retry_reason = ev.retry_reason;
  return p;
}

void AppendEvent(Server& srv, const std::shared_ptr<AgentRun>& run, agent::Event ev) {
  if (run) run->log->Append(std::move(ev));
  srv.broadcastState();
}

// The run a detached card's resolution goes to: the pane's current one, else the raiser's.
std::shared_ptr<AgentRun> RunForCard(Server& srv, const std::string& pane_id,
                                     const std::shared_ptr<AgentRun>& raising) {
  if (auto now = srv.agents().runIfAny(pane_id)) return now;
  return raising;
}

// Ends a handled late answer that no repeat call used in time; ends early, doing nothing,
// when expiry ends first (the answer used, its pane closed or the daemon stopping).
Task<void> ExpireUnused(Server& srv, pendingCall card, Context expiry,
                        std::chrono::nanoseconds left) {
  PluginCalls& pc = srv.pluginCalls();
  Context limit = expiry.WithTimeout(left);
  co_await AwaitDone(limit, SharedControlWorkers());
  if (expiry.Done() || !pc.table.expireAnswer(card)) co_return;
  (void)srv.approvals().drop({card->request_id});
  srv.broadcastState();
  const bool denied = card->late && card->late->decision == "deny";
  if (!denied && card->on_end) card->on_end("expired");
}

}  // namespace

void finishLate(Server& srv, const pendingCall& card) {
  PluginCalls& pc = srv.pluginCalls();
  Context expiry = pc.untilStop();
  if (!pc.table.finishLate(card, expiry)) return;
  pc.spawn(ExpireUnused(srv, card, expiry, pc.answer_validity));
}

namespace {

// What the print covers beside the card event.
cardPrintParts PrintParts(const pluginCall& c, const plugin::Preview& pv) {
  cardPrintParts parts;
  if (c.grant_first) {
    parts.kind = c.grant_first->kind;
    parts.secret_key = c.grant_first->secret_key;
    parts.entry_id = c.grant_first->workspace_secret_entry_id;
  }
  parts.also_needs_scope = pv.also_needs_scope;
  parts.remember_key = pv.remember_key;
  if (parts.entry_id.empty() && pv.browser_login) parts.entry_id = pv.browser_login->entry_id;
  if (parts.entry_id.empty()) parts.entry_id = pv.entry_id;
  return parts;
}

// The print of a card: a digest of what the person sees and of the call's origin, so that
// an answer is only ever reused for the very card it was given to.
std::string CardPrint(const agent::Event& ev, const cardPrintParts& parts,
                      const membershipRef& origin) {
  return cardPrintWith(ev, parts, origin.workspace_id, origin.tab_id, origin.generation);
}

// The record of a card that can detach, kept in the approvals file until the card ends.
void PersistRaised(pluginCall& c, pendingPluginCall& card, const agent::Event& ev) {
  if (!card.settled || card.withdraw_on_detach || !card.target_machine.empty()) return;
  approvalRecord rec;
  rec.approval_id = card.request_id;
  rec.kind = card.kind;
  rec.pane_id = c.pane_id;
  rec.workspace_id = c.workspaceID();
  rec.tab_id = c.origin.tab_id;
  rec.plugin = c.plugin_id;
  rec.tool = c.tool.name;
  rec.provider = c.provider;
  rec.args_sha256 = argsFingerprint(c.args);
  rec.card_print = card.restore_print;
  rec.policy = c.srv->plugins().Effective(c.plugin_id, c.tool.name, rec.workspace_id);
  rec.reason = secretmask::maskSecretText(c.reason);
  rec.run_id = c.run_id;
  rec.card = persistedCard(ev);
  rec.also_needs_scope = card.also_needs_scope;
  rec.created_at = ev.at;
  rec.phase = "awaiting";
  card.has_record = true;
  (void)c.srv->approvals().add(std::move(rec));
}

// The actions of a detachable call card: a late answer resolves it and wakes the agent once
// the call has returned, a cancel resolves it, and an unused answer writes the final line.
// A restored card's call returned before the restart: its settled signal is already closed.
void callCardActions(Server& srv, pendingPluginCall& card, std::shared_ptr<pluginCall> final_of,
                     std::string command_line) {
  card.on_end = [&srv, final_of, command_line](const std::string& decision) {
    finalLine(srv, *final_of, decision, command_line);
  };
  card.on_late = [&srv, final_of, command_line](const pendingCall& k, const pluginCallAnswer& a) {
    k->settled->Wait(Context::Background());
    const std::string who = k->caller_plugin + "." + k->caller_tool;
    if (a.decision == "deny") {
      resolvePluginCard(srv, k, "deny", "deny", "client");
      pluginCall answered = *final_of;
      answered.answered_by = a.device;
      finalLine(srv, answered, "deny", command_line);
      wakeApprovalCaller(srv, k->pane_id, pluginWakeDenied(k->request_id, who));
    } else {
      resolvePluginCard(srv, k, "allow", shownCardDecision(a.decision), "client");
      wakeApprovalCaller(srv, k->pane_id, pluginWakeAllowed(k->request_id, who));
    }
    finishLate(srv, k);
  };
  card.on_cancel = [&srv, final_of, command_line](const pendingCall& k) {
    k->settled->Wait(Context::Background());
    resolvePluginCard(srv, k, "deny", "cancelled", "daemon");
    finalLine(srv, *final_of, "cancelled", command_line);
  };
}

}  // namespace

std::string shownCardDecision(const std::string& d) {
  if (d == "always_host" || d == "always_login" || d == "always_secret" || d == "remember_login" ||
      d == "always_download" || d == "always_terminal" || d == "always_read_only") {
    return "allow_once";
  }
  if (d == "always_workspace") return "always";
  return d;
}

std::vector<std::string> cardDecisions(const pluginCall& c, const plugin::Preview& pv) {
  std::vector<std::string> out{"allow_once"};
  if (!pv.degraded && (!pv.always_ask || (pv.session_rememberable && !pv.remember_key.empty()))) {
    out.push_back("session");
  }
  if (!pv.always_ask && c.tool.auto_allowed && !c.tool.secret) out.push_back("always_workspace");
  out.push_back("deny");
  return out;
}

agent::Event callCard(const pluginCall& c, const std::vector<std::string>& decisions,
                      const std::string& reason, const plugin::Preview& pv) {
  agent::Event ev;
  ev.type = "plugin.call.requested";
  ev.plugin = c.plugin_id;
  ev.tool = c.tool.name;
  std::map<std::string, json::Raw> args;
  if (!c.args.empty() && !json::Decode(c.args, args)) ev.arguments = std::move(args);
  ev.command_line = cg::DisplaySafe(pv.command_line);
  for (const plugin::Field& f : pv.fields) {
    ev.fields.push_back({cg::DisplaySafe(f.label), cg::DisplaySafe(f.value)});
  }
  ev.action_label = cg::DisplaySafe(pv.action_label);
  ev.decisions = decisions;
  ev.reason = c.reason;
  ev.workspace_id = c.workspaceID();
  ev.workspace_name = WorkspaceName(*c.srv, ev.workspace_id);
  ev.provider = c.provider;
  ev.always_ask_reason = !reason.empty() ? reason : AskReason(c, decisions, pv);
  bool always_workspace = false;
  for (const std::string& d : decisions) always_workspace |= d == "always_workspace";
  if (!always_workspace && pv.ask_control) {
    ev.ask_control =
        agent::AskControl{pv.ask_control->kind, pv.ask_control->host, pv.ask_control->key};
  }
  return ev;
}

agent::Event callCardEvent(const pluginCall& c, const plugin::Preview& pv) {
  agent::Event ev = callCard(c, cardDecisions(c, pv), "", pv);
  ev.needs_scope = pv.needs_scope;
  if (!pv.remember_key.empty()) ev.session_label = pv.session_label;
  return ev;
}

void resolvePluginCard(Server& srv, const pendingCall& card, const std::string& behavior,
                       const std::string& decision, const std::string& by) {
  srv.pluginCalls().table.resolve(card);
  agent::Event ev;
  ev.type = "plugin.call.resolved";
  ev.at = NowMS();
  ev.request_id = card->request_id;
  ev.behavior = behavior;
  ev.decision = decision;
  ev.by = by;
  AppendEvent(srv, RunForCard(srv, card->pane_id, card->raised_by), std::move(ev));
}

void wakeApprovalCaller(Server& srv, const std::string& pane_id, const std::string& text) {
  std::shared_ptr<AgentRun> run = srv.agents().runIfAny(pane_id);
  if (!run) return;
  agent::UserMessage msg;
  msg.text = text;
  msg.origin = "daemon";
  AgentSendOpts opts;
  opts.daemon = true;
  opts.hold_for_move = true;
  opts.async = true;
  Error err;
  if (!srv.agents().deliver(run, std::move(msg), opts, &err) && err) {
    Logf("kevro: pane {}: the approval answer message was not taken: {}", pane_id, err);
  }
}

namespace {

// What every detachable card keeps of its call for a repeat and for the late answer.
void detachableBase(const pluginCall& c, pendingPluginCall& card) {
  card.caller_plugin = c.plugin_id;
  card.caller_tool = c.tool.name;
  card.args = c.args;
  card.reason = c.reason;
  card.run_id = c.run_id;
  card.settled = std::make_shared<OneShot>();
  card.raised_by = c.run;
}

}  // namespace

cardInit detachable(pluginCall& c, LateAction on_late, const std::string& command_line) {
  Server& srv = *c.srv;
  auto final_of = std::make_shared<pluginCall>(c);
  return [&srv, final_of, on_late = std::move(on_late), command_line](pendingPluginCall& card) {
    detachableBase(*final_of, card);
    card.on_end = [&srv, final_of, command_line](const std::string& decision) {
      finalLine(srv, *final_of, decision, command_line);
    };
    card.on_late = [final_of, on_late](const pendingCall& k, const pluginCallAnswer& a) {
      on_late(final_of, k, a);
    };
    card.on_cancel = [&srv, final_of, command_line](const pendingCall& k) {
      k->settled->Wait(Context::Background());
      resolvePluginCard(srv, k, "deny", "cancelled", "daemon");
      finalLine(srv, *final_of, "cancelled", command_line);
    };
  };
}

raisedCard raisePluginCard(pluginCall& c, const plugin::CallContext& ctx, const std::string& kind,
                           const std::vector<cardInit>& inits, agent::Event ev) {
  Server& srv = *c.srv;
  PluginCalls& pc = srv.pluginCalls();
  auto card = std::make_shared<pendingPluginCall>();
  card->request_id = pc.table.nextID();
  card->seq = pluginCallSeqOf(card->request_id);
  card->pane_id = c.pane_id;
  card->kind = kind;
  card->decisions = ev.decisions;
  card->needs_scope = ev.needs_scope;
  ev.request_id = card->request_id;
  ev.at = NowMS();
  card->card = PendingCardFor(kind, ev);
  card->wake = ctx.ctx().WithTimeout(pc.detach_after);
  for (const cardInit& init : inits) init(*card);
  if (std::string refusal = pc.table.add(card); !refusal.empty()) {
    card->wake.Cancel();  // drops its deadline
    return raisedCard{.refusal = std::move(refusal)};
  }
  PersistRaised(c, *card, ev);
  AppendEvent(srv, c.run, std::move(ev));
  return raisedCard{.card = std::move(card)};
}

Task<pluginCallTable::Ended> waitForPluginAnswer(pluginCall& c, const pendingCall& card) {
  Server& srv = *c.srv;
  PluginCalls& pc = srv.pluginCalls();
  // The wait holds no lock and lets the call's hold on the native gate go meanwhile.
  if (c.gate && *c.gate) {
    (*c.gate)();
    *c.gate = nullptr;
  }
  // No thread waits meanwhile: the answer, the detach limit or the end of the call wakes
  // the call on a worker.
  co_await AwaitDone(card->wake, SharedControlWorkers());
  card->wake.Cancel();  // drops its deadline when something else woke it
  if (c.gate) {
    if (auto again = srv.nativeEnterMode(true); again.ok()) *c.gate = std::move(again).value();
  }
  const bool pane_exists = srv.store()->GetPane(c.pane_id).has_value();
  pluginCallTable::Ended end =
      pc.table.endWait(card, srv.shuttingDown() || pc.closing(), pane_exists);
  // The card's record: kept while detached, marked started for an allowed call, else gone.
  if (card->has_record && end.end != WaitEnd::kDetached) {
    if (end.end == WaitEnd::kAnswered && card->kind == "call" && end.answer &&
        end.answer->decision != "deny") {
      (void)srv.approvals().markStarted(card->request_id);
      c.started_approvals.push_back(card->request_id);
    } else {
      (void)srv.approvals().drop({card->request_id});
    }
  }
  co_return end;
}

PluginCallOutcome endUnanswered(pluginCall& c, const pendingCall& card, WaitEnd end,
                                const std::string& command_line) {
  Server& srv = *c.srv;
  card->settled->Close();
  if (end == WaitEnd::kDetached) {
    finalLine(srv, c, "awaiting", command_line);
    return PluginCallOutcome{.status = "awaiting_approval",
                             .approval_id = card->request_id,
                             .content = StillAwaiting(card->request_id)};
  }
  resolvePluginCard(srv, card, "deny", "cancelled", "daemon");
  finalLine(srv, c, "cancelled", command_line);
  std::string text =
      end == WaitEnd::kStopped
          ? fmt::format(
                "Kevro approval request {} was withdrawn because the turn was stopped; nothing "
                "ran.",
                card->request_id)
          : fmt::format(
                "Kevro approval request {} was withdrawn because the call had to return before "
                "anyone answered; nothing ran. Call the tool again to ask again.",
                card->request_id);
  return PluginCallOutcome{.status = "cancelled", .content = std::move(text), .is_error = true};
}

Task<Result<cardAnswer>> askCard(pluginCall& c, const plugin::CallContext& ctx,
                                 std::vector<cardInit> inits, agent::Event ev,
                                 const plugin::Preview& pv) {
  Server& srv = *c.srv;
  if (c.approved) {
    // A reused answer, used once, and only for what the person saw.
    pluginCallAnswer a = *std::move(c.approved);
    c.approved.reset();
    const cardPrintParts parts = PrintParts(c, pv);
    // A restored card's print left out the reason and the generation; it still holds only
    // while the tab is the one it was restored into.
    const bool matches =
        c.approved_restored
            ? c.origin.generation == c.approved_generation &&
                  restorePrint(ev, parts, c.origin.workspace_id, c.origin.tab_id) ==
                      c.approved_print
            : CardPrint(ev, parts, c.origin) == c.approved_print;
    if (!matches) {
      finalLine(srv, c, "failed", pv.command_line);
      co_return cardAnswer{.refused = ErrorResult(fmt::format(
                               "Kevro approval request {} no longer matches this call: what the "
                               "person would be asked now differs from what they answered. Nothing "
                               "ran; call the tool again without approval_id to ask again.",
                               c.approval_id))};
    }
    co_return cardAnswer{.decision = a.decision,
                         .request_id = c.approval_id,
                         .include_sudo = a.include_sudo,
                         .include_replace = a.include_replace};
  }
  if (c.call.read_lane) co_return cardAnswer{.refused = ErrorResult(std::string(kReadLaneText))};
  CO_RETURN_IF_ERROR(pendingLine(c, pv));

  const cardPrintParts parts = PrintParts(c, pv);
  const std::string print = CardPrint(ev, parts, c.origin);
  const std::string restore_print =
      restorePrint(ev, parts, c.origin.workspace_id, c.origin.tab_id);
  const std::string command_line = pv.command_line;
  auto final_of = std::make_shared<pluginCall>(c);
  std::vector<cardInit> all{[&](pendingPluginCall& k) {
    k.origin = c.origin;
    k.print = print;
    k.restore_print = restore_print;
    k.also_needs_scope = pv.also_needs_scope;
    // Detachable: a late answer wakes the agent, a cancel resolves the card, and the call's
    // final line is written when a late answer ends unused.
    detachableBase(c, k);
    callCardActions(srv, k, final_of, command_line);
  }};
  for (cardInit& init : inits) all.push_back(std::move(init));
  raisedCard raised = raisePluginCard(c, ctx, "call", all, std::move(ev));
  if (!raised.card) {
    finalLine(srv, c, "failed", pv.command_line);
    co_return cardAnswer{.refused = ErrorResult(std::move(raised.refusal))};
  }
  pendingCall card = raised.card;
  pluginCallTable::Ended end = co_await waitForPluginAnswer(c, card);

  if (end.end != WaitEnd::kAnswered) {
    co_return cardAnswer{.request_id = card->request_id,
                         .refused = endUnanswered(c, card, end.end, pv.command_line)};
  }
  card->settled->Close();
  const pluginCallAnswer& a = *end.answer;
  c.answered_by = a.device;
  if (a.decision == "deny") {
    resolvePluginCard(srv, card, "deny", "deny", "client");
    finalLine(srv, c, "deny", pv.command_line);
    co_return cardAnswer{.decision = "deny",
                         .request_id = card->request_id,
                         .refused = ErrorResult("denied by user")};
  }
  co_return cardAnswer{.decision = a.decision,
                       .request_id = card->request_id,
                       .card = card,
                       .include_sudo = a.include_sudo,
                       .include_replace = a.include_replace};
}

Task<Result<PluginCallOutcome>> ask(pluginCall& c, const plugin::CallContext& ctx,
                                    const plugin::Preview& pv) {
  CO_ASSIGN_OR_RETURN(cardAnswer answer, co_await askCard(c, ctx, {}, callCardEvent(c, pv), pv));
  if (answer.refused) co_return *answer.refused;
  c.card_decision = answer.decision;
  c.host_sudo = answer.include_sudo;
  c.download_replace = answer.include_replace;
  // A reused answer's card was resolved when the answer came.
  auto resolve = [&](const std::string& behavior, const std::string& decision) {
    if (answer.card) resolvePluginCard(*c.srv, answer.card, behavior, decision, "client");
  };
  if (auto changed = membershipChanged(c)) {
    resolve("deny", "deny");
    co_return ErrorResult(*changed);
  }
  resolve("allow", shownCardDecision(answer.decision));
  co_return runNow(c, ctx, answer.decision, pv);
}

std::optional<PluginCallOutcome> useApproval(pluginCall& c) {
  PluginCalls& pc = c.srv->pluginCalls();
  const std::string& id = c.approval_id;
  if (std::optional<usedApproval> used = pc.table.used(c.pane_id, id)) {
    switch (used->outcome) {
      case usedOutcome::kDenied:
        return ErrorResult("denied by user");
      case usedOutcome::kExpired:
        return ErrorResult(fmt::format(
            "the answer to Kevro approval request {} expired before the call came back; nothing "
            "ran. Call the tool again without approval_id to ask again.",
            id));
      case usedOutcome::kInvalidated:
        return ErrorResult(fmt::format("Kevro approval request {} invalidated after restart: {}. {}",
                                       id, used->reason, invalidatedAdvice(used->reason)));
      default:
        return ErrorResult(
            fmt::format("Kevro approval request {} was already used; nothing "
                        "ran this time. Call the tool again without approval_id "
                        "to ask again.",
                        id));
    }
  }
  pendingCall card = pc.table.find(id);
  if (!card || !card->detached || card->pane_id != c.pane_id) {
    return ErrorResult(fmt::format(
        "no Kevro approval request {} is waiting for this pane; it may have been cancelled or "
        "lost when Kevro restarted. Nothing ran. Call the tool again without approval_id to ask "
        "again.",
        Quote(id)));
  }
  const bool same_args =
      card->restored ? card->args_sum == argsFingerprint(c.args) : card->args == c.args;
  if (card->caller_plugin != c.plugin_id || card->caller_tool != c.tool.name || !same_args) {
    return ErrorResult(fmt::format(
        "Kevro approval request {} was for another tool or other arguments; nothing ran. Call "
        "again with exactly the arguments it was asked for, or without approval_id to ask "
        "again.",
        id));
  }
  std::optional<pluginCallAnswer> late = pc.table.claim(card);
  if (!late) {
    return PluginCallOutcome{
        .status = "awaiting_approval", .approval_id = id, .content = StillAwaiting(id)};
  }
  if (late->decision == "deny") {
    if (card->has_record) (void)c.srv->approvals().drop({id});
    return ErrorResult("denied by user");
  }
  // An unlock card is no approval of the call: the repeat goes through its own decision.
  if (card->kind == "unlock") return std::nullopt;
  if (card->has_record) {
    if (Error err = c.srv->approvals().markStarted(id)) {
      (void)c.srv->approvals().drop({id});
      if (card->on_end) card->on_end("failed");
      return ErrorResult(fmt::format(
          "Kevro approval request {} could not be recorded as started, so the call was not "
          "run. Nothing ran; call the tool again without approval_id to ask again.",
          id));
    }
    c.started_approvals.push_back(id);
  }
  c.run_id = card->run_id;
  c.reason = card->reason;
  if (card->restored) {
    c.approved_restored = true;
    c.approved_generation = card->origin.generation;
  }
  c.approved = *late;
  c.approved_print = card->print;
  c.answered_by = late->device;
  return std::nullopt;
}

void withdrawStoppedCards(Server& srv, const std::string& pane_id) {
  srv.pluginCalls().table.withdrawStopped(pane_id);
}

void cancelPaneApprovals(Server& srv, const std::string& pane_id) {
  pluginCallTable::Cancelled out = srv.pluginCalls().table.cancelPane(pane_id);
  for (const pendingCall& card : out.cancel) card->on_cancel(card);
  (void)srv.approvals().drop(out.removed);
}

pendingCall restoredCard(Server& srv, const approvalRecord& rec, const membershipRef& origin,
                         int64_t now) {
  PluginCalls& pc = srv.pluginCalls();
  agent::Event ev = rec.card;
  ev.type = "plugin.call.requested";
  ev.request_id = rec.approval_id;

  auto card = std::make_shared<pendingPluginCall>();
  card->origin = origin;
  card->request_id = rec.approval_id;
  card->seq = pluginCallSeqOf(rec.approval_id);
  card->card = PendingCardFor("call", ev);
  card->pane_id = rec.pane_id;
  card->caller_plugin = rec.plugin;
  card->caller_tool = rec.tool;
  card->print = rec.card_print;
  card->reason = rec.reason;
  card->run_id = rec.run_id;
  card->detached = true;
  card->settled = std::make_shared<OneShot>();
  card->settled->Close();
  card->kind = "call";
  card->decisions = ev.decisions;
  card->needs_scope = ev.needs_scope;
  card->also_needs_scope = rec.also_needs_scope;
  card->has_record = true;
  card->restored = true;
  card->args_sum = rec.args_sha256;

  // What the audit lines of the call need; the arguments themselves are not kept.
  auto final_of = std::make_shared<pluginCall>();
  final_of->srv = &srv;
  final_of->origin = origin;
  final_of->plugin_id = rec.plugin;
  final_of->tool.name = rec.tool;
  final_of->pane_id = rec.pane_id;
  final_of->provider = rec.provider;
  final_of->reason = rec.reason;
  final_of->run_id = rec.run_id;
  final_of->fixed_summary = rec.card.command_line;
  const std::string command_line = rec.card.command_line;
  callCardActions(srv, *card, final_of, command_line);
  card->raised_by = srv.agents().runFor(rec.pane_id);

  if (rec.answer) {
    card->late = pluginCallAnswer{.decision = rec.answer->decision,
                                  .include_sudo = rec.answer->include_sudo,
                                  .include_replace = rec.answer->include_replace};
    card->late_done = true;
    card->expiry = pc.untilStop();
    card->expiry_armed = true;
    const int64_t left = rec.answer->resolved_at + 900000 - now;
    pc.spawn(ExpireUnused(srv, card, card->expiry, std::chrono::milliseconds(std::max<int64_t>(left, 0))));
  }
  pc.table.addRestored(card);
  if (!rec.answer && card->raised_by) card->raised_by->log->Append(std::move(ev));
  return card;
}

std::string pluginWakeAllowed(const std::string& id, const std::string& who) {
  return fmt::format(
      "Kevro: the person answered approval request {} ({}) and allowed it. Call the tool again "
      "with the same arguments and approval_id {} to run it.",
      id, who, Quote(id));
}

std::string pluginWakeDenied(const std::string& id, const std::string& who) {
  return fmt::format(
      "Kevro: the person denied approval request {} ({}). Nothing ran; do not call it again "
      "with that approval_id.",
      id, who);
}

std::string pluginWakeInvalidated(const std::string& id, const std::string& who,
                                  const std::string& reason) {
  return fmt::format("Kevro approval request {} ({}) invalidated after restart: {}. {}", id, who,
                     reason, invalidatedAdvice(reason));
}

std::string invalidatedAdvice(const std::string& reason) {
  return reason == "started before restart, outcome unknown"
             ? "The call may have run; check what it did before you call the tool again without "
               "approval_id."
             : "Nothing ran; call the tool again without approval_id to ask again.";
}

}  // namespace rorara::server
