// plugins: plug-in tool calls (pipeline, cards, answers, audit lines, plug-in panes, the host
// and terminal host); calls control, mcp (ledger, sessions), agents, panes, workspaces.
//
// The life of one agent tool call after the ledger admitted it: the checks, the call record,
// the decision (unlock rounds, policy, grant questions, session allowances), the run between
// its audit lines, the recheck before a run, and the approval card that asks a person, with
// its answer, detach, late answer, withdrawal and the wake-up of the calling agent.
//
// Locking: the card table's mutex (plugin_cards.h) is the only lock of this file's state; it
// is taken before the store's mutex and never while a plug-in, the event log or a
// connection is called. `settings_mu` serialises every plug-in settings change this file
// stores.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/server/mcp/mcp_ledger.h"
#include "internal/server/plugins/plugin_call.h"
#include "internal/server/plugins/plugin_cards.h"
#include "internal/server/plugins/plugin_settings.h"
#include "internal/server/wait_group.h"

namespace rorara::agent {
struct Event;
}

namespace rorara::plugin {
class CallContext;
struct Change;
struct GrantRequest;
struct Preview;
struct Status;
struct WorkspaceRef;
}  // namespace rorara::plugin

namespace rorara::plugin::audit {
struct Line;
}

namespace rorara::server {

class ControlHost;
class Server;
struct ControlRequest;
struct HandlerResult;
struct McpSession;
struct ScopeSet;

// The server's tool-call state: the ledger of recent calls, the card table and the work
// that late answers leave behind (expiry timers), which Close stops and waits for.
class PluginCalls {
 public:
  explicit PluginCalls(Server& srv);
  PluginCalls(const PluginCalls&) = delete;
  PluginCalls& operator=(const PluginCalls&) = delete;

  mcpLedger ledger;
  pluginCallTable table;
  // How long a card waits before it detaches: 840 s; with KEVRO_E2E set,
  // KEVRO_E2E_CARD_WAIT_MS may shorten it for tests.
  std::chrono::nanoseconds detach_after{std::chrono::seconds(840)};
  std::chrono::nanoseconds answer_validity{std::chrono::seconds(900)};
  std::mutex settings_mu;     // serialises every stored plug-in settings change
  pluginStatusCache status;  // the last status seen of each plug-in

  // A context for late work: ends after 120 s or at shutdown.
  Context lateContext();
  // A context that only shutdown ends.
  Context untilStop();
  // Shutdown: late work is cancelled and waited for.
  void stopLate();
  bool closing();
  // Starts late work that stopLate waits for; it holds a thread only while it runs.
  void spawn(Task<void> work);
  // The same, started on a worker rather than on the calling thread.
  void spawnApart(Task<void> work);

 private:
  Context late_;
  WaitGroup tasks_;
  std::mutex mu_;
  bool closing_ = false;  // guarded by mu_
};

// One tool call in flight (plugin_inflight.h); the calls below take it by reference.
struct pluginCall;

// The decision pipeline and the run (plugin_pipeline.cc). The steps that may wait for a
// person are tasks: a call whose card waits holds no thread.
Task<Result<PluginCallOutcome>> decide(pluginCall& c, const plugin::CallContext& ctx);
plugin::Preview preview(pluginCall& c);
Result<PluginCallOutcome> runNow(pluginCall& c, const plugin::CallContext& ctx,
                                 const std::string& decision, const plugin::Preview& pv);
Error recheck(pluginCall& c, const std::string& decision, const plugin::Preview& decided);
// The card of a grant question, whose answer runs the call.
Task<Result<PluginCallOutcome>> askGrant(pluginCall& c, const plugin::CallContext& ctx,
                                         const plugin::Preview& pv,
                                         const plugin::GrantRequest& req);
// A call that names an approval id claims the stored answer of its detached card; an
// outcome when that settles the call (refused, still awaiting, denied).
std::optional<PluginCallOutcome> useApproval(pluginCall& c);
plugin::WorkspaceRef workspace(pluginCall& c);
// "%s is not ready: %s", or "%s is not ready" without detail or summary.
std::string pluginStatusDetail(const std::string& plugin_id, const plugin::Status& st);
// The pane's membership now; not found when the pane is gone.
std::optional<membershipRef> membershipOf(Server& srv, const std::string& pane_id);
// "the calling tab changed workspace while approval or execution was pending; call again"
// when the pane's membership is no longer the call's origin.
std::optional<std::string> membershipChanged(pluginCall& c);

// Audit lines of a call (plugin_audit_lines.cc).
plugin::audit::Line auditLine(const pluginCall& c, const std::string& decision,
                              const plugin::Preview& pv);
std::string callSummary(const pluginCall& c, const plugin::Preview& pv);
Error pendingLine(pluginCall& c, const plugin::Preview& pv);
void finalLine(Server& srv, const pluginCall& c, const std::string& decision,
               const std::string& command_line);
// "always_workspace" is written "always", every other word as it is.
std::string auditDecision(const std::string& decision);

// Cards (plugin_card_flow.cc).
Task<Result<PluginCallOutcome>> ask(pluginCall& c, const plugin::CallContext& ctx,
                                    const plugin::Preview& pv);
std::vector<std::string> cardDecisions(const pluginCall& c, const plugin::Preview& pv);
agent::Event callCard(const pluginCall& c, const std::vector<std::string>& decisions,
                      const std::string& reason, const plugin::Preview& pv);
agent::Event callCardEvent(const pluginCall& c, const plugin::Preview& pv);
// "allow_once" for the grant words, "always" for always_workspace, else the word.
std::string shownCardDecision(const std::string& decision);
void resolvePluginCard(Server& srv, const pendingCall& card, const std::string& behavior,
                       const std::string& decision, const std::string& by);
void wakeApprovalCaller(Server& srv, const std::string& pane_id, const std::string& text);

// The answer a card gets from asking: the decision, or the outcome to return instead.
struct cardAnswer {
  std::string decision;
  std::string request_id;
  pendingCall card;  // the answered card, already out of the table
  std::optional<PluginCallOutcome> refused;
  bool include_sudo = false;
  bool include_replace = false;
};
using cardInit = std::function<void(pendingPluginCall&)>;
Task<Result<cardAnswer>> askCard(pluginCall& c, const plugin::CallContext& ctx,
                                 std::vector<cardInit> inits, agent::Event ev,
                                 const plugin::Preview& pv);

// The refusal of a call routed past its connection's queue that now needs a person.
inline constexpr std::string_view kReadLaneText =
    "Kevro: this read-only call needs approval now (its policy changed after it was routed past "
    "the connection's queue); nothing ran and no card went up. Call it again: it then waits its "
    "turn behind this connection's other calls.";
// What a detached card does with a late answer, given the call as the card was raised.
using LateAction = std::function<void(const std::shared_ptr<pluginCall>&, const pendingCall&,
                                      const pluginCallAnswer&)>;
// Makes a card detachable: the call's ids for a repeat, the late-answer action, and the
// final audit line with command_line when the card is cancelled or its answer expires.
cardInit detachable(pluginCall& c, LateAction on_late, const std::string& command_line);
// A raised card, or the refusal text of a full table (nothing shown).
struct raisedCard {
  pendingCall card;
  std::string refusal;
};
raisedCard raisePluginCard(pluginCall& c, const plugin::CallContext& ctx, const std::string& kind,
                           const std::vector<cardInit>& inits, agent::Event ev);
Task<pluginCallTable::Ended> waitForPluginAnswer(pluginCall& c, const pendingCall& card);
// The call's outcome when its card's wait ended without an answer.
PluginCallOutcome endUnanswered(pluginCall& c, const pendingCall& card, WaitEnd end,
                                const std::string& command_line);
// A late answer has been carried out: it waits for a repeat call until it expires.
void finishLate(Server& srv, const pendingCall& card);

// Unlock rounds (plugin_unlock.cc): the call's own plug-in is locked, or its tool needs
// another plug-in unlocked first. No outcome: unlocked, the call goes on.
Task<std::optional<Result<PluginCallOutcome>>> unlock(pluginCall& c,
                                                      const plugin::CallContext& ctx);
Task<std::optional<Result<PluginCallOutcome>>> unlockOther(pluginCall& c,
                                                           const plugin::CallContext& ctx);
// "Unlock", the field key and " (answered on DEVICE)", each part cleaned and cut to 64 bytes.
std::string unlockSummary(const std::string& key, const std::string& device);
// "TOOL needs TITLE unlocked", the title one line of at most 64 characters (the id without one).
std::string unlockOtherSummary(const std::string& tool, const std::string& title,
                               const std::string& plugin_id);
// The answering connection's label up to its first "#".
std::string answerDevice(const std::string& label);

// Restoring approvals after a restart (plugin_approvals_restore.cc, plugin_card_flow.cc).
struct approvalRecord;
struct approvalNotice {
  std::string pane_id;
  std::string text;
};
// Brings back the cards of the approvals file; the wake-up notices of those refused.
std::vector<approvalNotice> restorePendingApprovals(Server& srv);
void deliverApprovalNotices(Server& srv, const std::vector<approvalNotice>& notices);
// A detached call card made again from its record, registered and shown.
pendingCall restoredCard(Server& srv, const approvalRecord& rec, const membershipRef& origin,
                         int64_t now);
// The wake-up texts; who is "plugin.tool".
std::string pluginWakeAllowed(const std::string& id, const std::string& who);
std::string pluginWakeDenied(const std::string& id, const std::string& who);
std::string pluginWakeInvalidated(const std::string& id, const std::string& who,
                                  const std::string& reason);
std::string invalidatedAdvice(const std::string& reason);

// plugins.call.respond (plugin_respond.cc).
HandlerResult respondPluginCall(ControlHost& host, ControlRequest& req);
// Whether the answer fits the card and the answering device may give it; the answer.
Result<pluginCallAnswer> pluginAnswerFor(const pendingPluginCall& card, const ControlRequest& req);
// The refusal text when the device lacks a scope the card needs, else empty.
std::string scopeRefusal(const pendingPluginCall& card, const ScopeSet& scopes);
// The stop of a pane's turn withdraws its waiting cards; the close of a pane cancels its
// detached ones.
void withdrawStoppedCards(Server& srv, const std::string& pane_id);
void cancelPaneApprovals(Server& srv, const std::string& pane_id);

}  // namespace rorara::server
