// The daemon's side of ending a wait: the claim of a finished await, its resume prompt and
// where that prompt goes on the parent's run; a child's report; the person's resolve and
// release of waits.
#include "internal/server/sessions/awaits.h"

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/plugin/errors.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"
#include "internal/server/server.h"
#include "internal/server/sessions/fenced_reports.h"
#include "internal/server/sessions/session_host.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using Take = std::function<Result<std::optional<state::AwaitClaim>>(const state::AwaitCompose&)>;

struct Taken {
  std::optional<state::AwaitClaim> claim;
  bool placed = false;
};

// A claim whose prompt reached nobody: its reports are marked dropped for a gone parent and
// the stored prompt is removed, so nothing counts as told that nobody read.
void undeliveredClaim(Server& s, const state::AwaitClaim& claim) {
  state::Store& st = *s.store();
  for (const state::AwaitResult& r : claim.results) {
    std::optional<state::Pane> child = st.GetPane(r.pane_id);
    if (!child || !child->report) continue;
    const state::ChildReport& rep = *child->report;
    if (rep.parent_id != claim.parent || rep.delivery != "resume") continue;
    state::AwaitUpdate u;
    u.parent = claim.parent;
    u.pane_id = r.pane_id;
    u.report = rep;
    st.SetAwaitDelivery(r.pane_id, u, "dropped", "parent_gone");
  }
  if (!claim.queued) return;
  std::optional<state::Pane> parent = st.GetPane(claim.parent);
  if (!parent || !parent->agent) return;
  std::vector<state::HeldPrompt> held;
  for (const state::HeldPrompt& h : parent->agent->held) {
    if (h.id != claim.queued->id) held.push_back(h);
  }
  st.SetAgentHeld(claim.parent, held);
}

HeldPromptItem itemOf(const state::HeldPrompt& p) {
  HeldPromptItem item;
  item.id = p.id;
  item.msg.text = p.text;
  item.msg.origin = p.origin;
  item.display = p.display;
  return item;
}

// Claims the wait with take and places its prompt on the run.
Result<Taken> takeAwaitPrompt(Server& s, const std::shared_ptr<AgentRun>& run, bool stopped,
                              const Take& take) {
  AgentPanes& agents = s.agents();
  Taken out;
  std::optional<HeldPromptItem> send_now;
  Error claim_err;
  {
    std::lock_guard sync(run->held_sync);
    const std::string id = run->reserveAwaitPlacement();
    state::AwaitCompose compose =
        [&](const std::vector<state::AwaitResult>& results) -> std::optional<state::HeldPrompt> {
      state::HeldPrompt p;
      p.id = id;
      p.text = resumeTextFrom(results, stopped, newResumeNonce);
      p.display = resumeDisplay(results.size(), p.text.size());
      p.origin = "resume";
      return p;
    };
    Result<std::optional<state::AwaitClaim>> claimed = take(compose);
    if (!claimed.ok()) {
      claim_err = claimed.error();
    } else {
      out.claim = std::move(*claimed);
    }
    if (out.claim && out.claim->queued) {
      HeldPromptItem item = itemOf(*out.claim->queued);
      switch (run->holdAwaitPrompt(item)) {
        case AgentRun::AwaitPlacement::kSendNow:
          send_now = std::move(item);
          break;
        case AgentRun::AwaitPlacement::kRefused:
          Logf("kevro: agent pane {}: the await resume found its session closing and was not "
               "delivered",
               run->pane_id);
          undeliveredClaim(s, *out.claim);
          break;
        case AgentRun::AwaitPlacement::kPlaced:
          out.placed = true;
          break;
      }
    }
  }
  run->sendDone();
  if (claim_err) return claim_err;
  if (!out.claim) return out;
  s.broadcastState();
  if (send_now) {
    Error err;
    AgentSendOpts opts;
    opts.daemon = true;
    bool taken = agents.deliver(run, send_now->msg, opts, &err);
    if (err) Logf("kevro: agent pane {}: sending the await resume: {}", run->pane_id, err);
    if (taken) {
      out.placed = true;
    } else if (run->reholdAwaitPrompt(*send_now)) {
      out.placed = true;
    } else {
      Logf("kevro: agent pane {}: the await resume was not taken by the CLI and its session "
           "is closing",
           run->pane_id);
      undeliveredClaim(s, *out.claim);
    }
    if (std::optional<agent::UserMessage> next = run->releaseAwaitSend()) {
      AgentSendOpts next_opts;
      (void)agents.deliver(run, std::move(*next), next_opts);
    }
    agents.publishQueued(run);
  }
  return out;
}

Error coded(std::string code, std::string message) {
  return Coded(std::move(code), std::move(message));
}

}  // namespace

void maybeResume(Server& s, const std::string& parent_id) {
  auto leave = s.nativeAdmission().background(Context::Background());
  if (!leave.ok()) return;
  std::optional<state::Pane> p = s.store()->GetPane(parent_id);
  std::shared_ptr<AgentRun> run = p && p->awaiting ? s.agents().runIfAny(parent_id) : nullptr;
  if (run) {
    Take take = [&](const state::AwaitCompose& compose) {
      return s.store()->ClaimAwaitResume(parent_id, compose);
    };
    Result<Taken> taken = takeAwaitPrompt(s, run, false, take);
    if (!taken.ok()) {
      Logf("kevro: agent pane {}: claiming the await resume: {}", parent_id, taken.error());
    }
  }
  (*leave)();
}

void resumeParentsOf(Server& s, const std::string& pane_id) {
  for (const std::string& parent : s.store()->AwaitParentsNaming(pane_id)) {
    maybeResume(s, parent);
  }
}

void dropAwaitLink(Server& s, const std::string& child_id) {
  Error err = s.store()->DropAwaitLink(child_id);
  if (err && !Is(err, state::ErrAwaitNotLinked)) {
    Logf("kevro: dropping the await link of the failed pane {}: {}", child_id, err);
  }
}

void awaitTurnEnded(Server& s, const std::string& pane_id) {
  if (s.store()->ArmAwaitHold(pane_id)) s.broadcastState();
  maybeResume(s, pane_id);
}

void handoffDelivered(Server& s, const std::string& pane_id, const std::string& text) {
  if (Error err = s.store()->RecordSessionHandoffDelivery(pane_id, text)) {
    Logf("kevro: agent pane {}: recording the hand-off delivery: {}", pane_id, err);
  }
}

Result<plugin::session::CompleteOutcome> sessionHost::CompleteAwait(
    const plugin::CallContext&, const Caller& c, const plugin::session::CompleteReport& report) {
  state::AwaitReportIn in;
  in.status = report.status;
  in.result = report.result;
  in.by = "agent";
  in.correction = report.correction;
  in.assignment = report.assignment;
  in.revision = report.revision;
  in.verified = report.verified;
  Result<state::AwaitOutcome> got = s_.store()->ReportAwait(c.pane_id, in, std::chrono::system_clock::now());
  if (!got.ok()) return completeRefusal(got.error());
  plugin::session::CompleteOutcome out;
  out.parent = got->parent;
  out.already = got->already;
  out.attempt = got->attempt;
  out.delivery = got->delivery;
  out.result_bytes = static_cast<int64_t>(report.result.size());
  if (auto p = s_.store()->GetPane(c.pane_id); p && p->assignment_state) {
    out.assignment_state = p->assignment_state->state;
  }
  if (out.already) return out;
  s_.broadcastState();
  // Babysit watches that follow the caller learn of the report once they exist.
  if (got->update) {
    // Corrections after a resume are sent by the messaging feature; until then they stay
    // recorded and unsent.
    return out;
  }
  maybeResume(s_, out.parent);
  if (auto p = s_.store()->GetPane(c.pane_id); p && p->report) {
    if (p->report->attempt == out.attempt && p->report->status == report.status) {
      out.delivery = p->report->delivery;
    }
  }
  return out;
}

Error sessionHost::completeRefusal(const Error& err) {
  if (As<state::AwaitResolvedError>(err) || As<state::AwaitStaleError>(err) ||
      As<state::AwaitCorrectionLimitError>(err) ||
      As<state::AwaitRevisionStaleError>(err) || Is(err, state::ErrAwaitNotLinked)) {
    return plugin::session::KindedError(
        MakeError(fmt::format("{}: {}", err.text(), plugin::ErrBadInput.text()),
                  {plugin::ErrBadInput}),
        plugin::ErrBadInput);
  }
  if (Is(err, state::ErrNotFound)) {
    return Errorf("the calling pane is gone: {}", plugin::ErrNotReady);
  }
  return err;
}

HandlerResult ResolveAwaitHandler(ControlHost& host, ControlRequest& req) {
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  const std::string status = req.status;
  if (status != "done" && status != "failed" && status != "cancelled") {
    return Fail(BadRequest("status is done, failed or cancelled"));
  }
  state::Store& st = *host.store();
  if (!st.GetPane(req.pane_id)) return Fail(coded("not_found", "no pane " + req.pane_id));
  state::AwaitReportIn in;
  in.status = status;
  in.by = "person";
  Result<state::AwaitOutcome> got = st.ReportAwait(req.pane_id, in, host.clock().Now());
  if (!got.ok()) {
    const Error& err = got.error();
    if (const auto* resolved = As<state::AwaitResolvedError>(err)) {
      if (resolved->status == status) return Answered(false);
      return Fail(coded("invalid_state", fmt::format("pane {} already reported {}",
                                                     req.pane_id, resolved->status)));
    }
    if (Is(err, state::ErrAwaitNotLinked)) {
      return Fail(coded("invalid_state", "no session waits for pane " + req.pane_id));
    }
    if (Is(err, state::ErrNotFound)) return Fail(coded("not_found", "no pane " + req.pane_id));
    return Fail(err);
  }
  if (got->already) return Answered(false);
  Server* s = host.mcpServer();
  if (s) {
    if (status == "cancelled") {
      if (auto run = s->agents().runIfAny(req.pane_id); run && run->turnRunning()) {
        s->agents().interruptTurnBy(run, "parent");
      }
    }
    maybeResume(*s, got->parent);
  }
  return Answered(true);
}

HandlerResult ReleaseAwaitHandler(ControlHost& host, ControlRequest& req) {
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  const std::string& id = req.pane_id;
  state::Store& st = *host.store();
  std::optional<state::Pane> p = st.GetPane(id);
  if (!p) return Fail(coded("not_found", "no pane " + id));
  if (!p->awaiting) {
    return Fail(coded("invalid_state", fmt::format("pane {} is not waiting for any session", id)));
  }
  Server* s = host.mcpServer();
  // A parked session is started again by the park feature before it can be given anything.
  std::shared_ptr<AgentRun> run = s ? s->agents().runIfAny(id) : nullptr;
  if (p->status != "running" || !run) {
    return Fail(coded("invalid_state",
                      fmt::format("the session in pane {} is not running, so what was reported "
                                  "cannot be given to it; start it again, or close it",
                                  id)));
  }
  Take take = [&](const state::AwaitCompose& compose) { return st.ReleaseAwait(id, compose); };
  Result<Taken> taken = takeAwaitPrompt(*s, run, true, take);
  if (!taken.ok()) return Fail(taken.error());
  if (!taken->claim) {
    return Fail(coded("invalid_state", fmt::format("pane {} is not waiting for any session", id)));
  }
  if (!taken->placed) {
    Logf("kevro: agent pane {}: Stop waiting released a block after its session stopped; {} "
         "reports were not delivered",
         id, taken->claim->results.size());
    return Fail(coded("invalid_state",
                      fmt::format("the session in pane {} stopped before what was reported could "
                                  "be given to it; it no longer waits",
                                  id)));
  }
  return Answered(true);
}

}  // namespace rorara::server
