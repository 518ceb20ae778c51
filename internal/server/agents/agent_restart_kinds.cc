// The kinds of pane.restart beyond the plain and forced ones: a rewind to before one of the
// person's messages, a fresh conversation from a chosen message, and a switch to another
// provider profile. Each checks first, then stops the CLI, leaves what the next session
// start needs on the run, and restarts through the common restart path.
#include "internal/server/agents/agent_restart_kinds.h"

#include <algorithm>
#include <cctype>

#include "internal/agent/event.h"
#include "internal/agent/log.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_create.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

struct FreshImage {
  std::string media_type, data, name;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("media_type", &FreshImage::media_type),
                           json::Field("data", &FreshImage::data),
                           json::Field("name", &FreshImage::name));
  }
};

struct FreshParams {
  std::string session_id;
  std::string text;
  std::vector<FreshImage> images;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("session_id", &FreshParams::session_id),
                           json::Field("text", &FreshParams::text),
                           json::Field("images", &FreshParams::images));
  }
};

std::string Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string TranscriptFolderOf(const state::Pane& pane) {
  return !pane.agent->transcript_cwd.empty() ? pane.agent->transcript_cwd : pane.cwd;
}

}  // namespace

constexpr char kRewindNote[] =
    "Rewound to before your message. The conversation goes on from there in a new session, and "
    "the original stays in Past sessions. File changes are not undone.";
constexpr char kForkNote[] =
    "This Claude CLI cannot rewind to a message, so the whole conversation was forked into a new "
    "session. The original stays in Past sessions. File changes are not undone.";

std::string RewindNote(const agent::RewindPlan& plan) { return plan.whole ? kForkNote : kRewindNote; }

bool FreshGiven(const json::Raw& fresh) {
  std::string t = Trimmed(fresh.text);
  return !t.empty() && t != "null";
}

// ---- The shared stop -------------------------------------------------------------------

Result<state::Pane> StopForRestart(AgentPanes& ap, const state::Pane& pane) {
  if (pane.status != "running") return pane;
  if (Error err = ap.killAgentPaneForRestart(pane); err && !Is(err, errNoLiveAgentSession())) {
    return err;
  }
  auto again = ap.srv.store()->GetPane(pane.id);
  if (!again) return Errorf("no pane {}: {}", pane.id, state::ErrNotFound);
  if (again->status == "running") {
    return Errorf("pane {} is starting: {}", pane.id, state::ErrInvalidState);
  }
  return *again;
}

// ---- Rewind ----------------------------------------------------------------------------

Result<RestartReply> RewindAgentPane(AgentPanes& ap, const std::string& message_id,
                                     const state::Pane& pane) {
  if (!agent::ValidSessionID(message_id)) {
    return BadRequest(fmt::format("rewind_to {} is not a message id", Quote(message_id)));
  }
  if (!pane.agent || pane.agent->session_id.empty()) {
    return Errorf("pane {} has no conversation to rewind: {}", pane.id, state::ErrInvalidState);
  }
  const std::string vendor = pane.agent->vendor;
  auto unsupported = [&] {
    return BadRequest(fmt::format("the {} CLI cannot rewind a conversation", vendor));
  };
  if (!ap.spawner) return unsupported();
  auto adapter = ap.spawner->adapterFor(vendor);
  if (!adapter.ok()) return adapter.error();
  auto* rewinder = dynamic_cast<agent::Rewinder*>(*adapter);
  if (!rewinder) return unsupported();
  auto plan = rewinder->RewindPoint(TranscriptFolderOf(pane), pane.agent->session_id, message_id);
  if (!plan.ok()) {
    if (Is(plan.error(), agent::ErrRewindUnsupported)) return unsupported();
    if (Is(plan.error(), agent::ErrRewindMessageNotFound)) {
      return BadRequest(
          fmt::format("message {} cannot be rewound to: {}", message_id, plan.error().text()));
    }
    Logf("kevro: agent pane {} rewind: {}", pane.id, plan.error());
    return Errorf("pane {}: the conversation could not be read to rewind it", pane.id);
  }
  ASSIGN_OR_RETURN(state::Pane stopped, StopForRestart(ap, pane));
  std::shared_ptr<AgentRun> run = ap.runFor(pane.id);
  state::Store& store = *ap.srv.store();
  store.ArmNoteFork(pane.id);
  run->intents.setRewind(PendingRewind{message_id, *plan});
  auto restarted = ap.restartAgentPaneWith(stopped.id, false);
  run->intents.setRewind(std::nullopt);
  if (!restarted.ok()) {
    store.DisarmNoteFork(pane.id);
    return restarted.error();
  }
  RestartReply reply{*restarted, "rewind", plan->whole ? "\"fork\"" : "\"message\""};
  return reply;
}

// ---- Fresh -----------------------------------------------------------------------------

Result<agent::UserMessage> FreshSeed(const state::Pane& pane, const ControlRequest& req) {
  if (!req.rewind_to.empty() || req.profile_id) {
    return BadRequest("fresh cannot go with rewind_to or profile_id");
  }
  if (pane.kind != state::kKindAgent || !pane.agent) {
    return BadRequest(fmt::format("pane {} has no conversation to restart", pane.id));
  }
  if (pane.agent->vendor != "claude") {
    return BadRequest(fmt::format("the {} CLI cannot start a fresh conversation in this session",
                                  pane.agent->vendor));
  }
  FreshParams params;
  if (Error err = json::Decode(req.fresh.text, params)) {
    return BadRequest(fmt::format("fresh: {}", err.text()));
  }
  if (params.session_id.empty()) return BadRequest("fresh.session_id is required");
  std::vector<AgentImageFrame> frames;
  for (const FreshImage& i : params.images) frames.push_back({i.media_type, i.data, i.name});
  auto images = DecodeImages(frames);
  if (!images.ok()) return BadRequest(fmt::format("fresh: {}", images.error().text()));
  std::string text = Trimmed(params.text);
  if (text.empty() && images->empty()) return BadRequest("fresh needs a message to start from");
  if (pane.agent->session_id.empty()) {
    return Errorf("pane {} has no conversation to restart: {}", pane.id, state::ErrInvalidState);
  }
  if (pane.agent->session_id != params.session_id) {
    return Errorf("pane {}: the conversation changed: {}", pane.id, state::ErrInvalidState);
  }
  agent::UserMessage msg;
  msg.text = std::move(text);
  msg.images = std::move(*images);
  msg.origin = "person";
  return msg;
}

Result<RestartReply> FreshAgentPane(AgentPanes& ap, const state::Pane& pane,
                                    const ControlRequest& req) {
  ASSIGN_OR_RETURN(agent::UserMessage msg, FreshSeed(pane, req));
  std::shared_ptr<AgentRun> run = ap.runFor(pane.id);
  const std::string left = pane.agent->session_id;
  if (!run->intents.claimFreshFrom(left)) {
    return Errorf("pane {}: a new conversation was already started from this one: {}", pane.id,
                  state::ErrInvalidState);
  }
  auto stopped = StopForRestart(ap, pane);
  if (!stopped.ok()) {
    run->intents.releaseFreshFrom(left);
    return stopped.error();
  }
  state::Store& store = *ap.srv.store();
  store.ArmNoteFork(pane.id);
  const int64_t now = NowMS();
  run->intents.setFresh(PendingFresh{std::move(msg), false, now});
  store.ArmFreshBoundary(pane.id, now);
  if (store.ClearQuestionOnUserMessage(pane.id)) ap.srv.broadcastState();
  auto restarted = ap.restartAgentPaneWith(stopped->id, false);
  run->intents.setFresh(std::nullopt);
  if (!restarted.ok()) {
    store.DisarmNoteFork(pane.id);
    store.DisarmFreshBoundary(pane.id);
    run->intents.releaseFreshFrom(left);
    return restarted.error();
  }
  return RestartReply{*restarted, "fresh", "true"};
}

bool AgentRun::holdFresh(agent::UserMessage msg) {
  std::lock_guard lock(mu_);
  if (archiving_) return false;
  HeldPromptItem p = newPromptLocked(std::move(msg));
  p.fresh = true;
  held_.push_back(std::move(p));
  return true;
}

// ---- Provider profiles -----------------------------------------------------------------

Result<std::optional<state::ProviderProfile>> SwitchTarget(AgentPanes& ap, const std::string& id,
                                                           const state::Pane& pane) {
  if (!pane.agent || pane.agent->observed) {
    return BadRequest(fmt::format("pane {} is not an agent session the daemon runs", pane.id));
  }
  if (pane.agent->vendor != "claude") {
    return BadRequest("only a Claude session can continue on another profile");
  }
  if (id.empty()) return std::optional<state::ProviderProfile>();
  for (const state::ProviderProfile& p : ap.srv.store()->GetSettings().provider_profiles) {
    if (p.id != id) continue;
    if (p.vendor != "claude") {
      return BadRequest(
          fmt::format("provider profile {} is for {}, not claude", Quote(id), p.vendor));
    }
    if (Error err = state::ValidEndpointModel("agent.profile.model", p.model)) {
      return BadRequest(err.text());
    }
    return std::optional<state::ProviderProfile>(p);
  }
  return BadRequest(fmt::format("unknown provider profile {}", Quote(id)));
}

Result<RestartReply> RestartAgentPaneOnProfile(AgentPanes& ap, const std::string& id, bool force,
                                               const state::Pane& pane) {
  ASSIGN_OR_RETURN(std::optional<state::ProviderProfile> target, SwitchTarget(ap, id, pane));
  state::Pane current = pane;
  if (force) {
    ASSIGN_OR_RETURN(current, StopForRestart(ap, pane));
  }
  RETURN_IF_ERROR(ap.restartRefusal(current));
  std::shared_ptr<AgentRun> run = ap.runFor(pane.id);
  if (!run->beginStart(false)) return Errorf("pane {} is {}", pane.id, errStartInFlight());
  auto place = [&]() -> Error {
    auto now = ap.srv.store()->GetPane(pane.id);
    if (now && now->agent && now->agent->profile && !now->agent->profile->key_env.empty()) {
      ap.retireProfileKeyEnvs({now->agent->profile->key_env});
    }
    return ap.srv.store()->SetAgentProfile(pane.id, target);
  };
  ASSIGN_OR_RETURN(state::Pane restarted, ap.restartClaimed(run, pane.id, place));
  return RestartReply{restarted, "", ""};
}

// ---- At the session start --------------------------------------------------------------

StartIntents TakeStartIntents(AgentPanes& ap, const std::shared_ptr<AgentRun>& run,
                              const state::Pane& pane, agent::Spec& spec) {
  StartIntents out;
  out.rewind = run->intents.takeRewind();
  if (out.rewind && !spec.resume_id.empty()) {
    if (out.rewind->plan.fresh) {
      spec.resume_id.clear();
    } else {
      spec.fork_session = true;
      spec.resume_at = out.rewind->plan.resume_at;
    }
  }
  out.fresh = run->intents.takeFresh();
  if (!out.fresh) {
    // A first message held from a fresh start that was never delivered (a daemon restart
    // came between) starts a new conversation again.
    bool held_fresh = false;
    for (const state::HeldPrompt& h : run->heldRecords()) held_fresh |= h.fresh;
    if (held_fresh) {
      const int64_t now = NowMS();
      ap.srv.store()->ArmNoteFork(pane.id);
      ap.srv.store()->ArmFreshBoundary(pane.id, now);
      out.fresh = PendingFresh{std::nullopt, true, now};
    }
  }
  if (out.fresh) {
    out.left_session = pane.agent->session_id;
    out.left_folder = TranscriptFolderOf(pane);
    spec.resume_id.clear();
    if (!out.fresh->restored && out.fresh->msg && run->holdFresh(*out.fresh->msg)) {
      ap.publishQueued(run);
    }
  } else {
    ap.srv.store()->DisarmFreshBoundary(pane.id);
  }
  return out;
}

void SeedAfterStart(AgentPanes& ap, const std::shared_ptr<AgentRun>& run, const state::Pane& pane,
                    const agent::Spec& spec, const StartIntents& intents) {
  const std::optional<PendingRewind>& rewind = intents.rewind;
  if (!spec.resume_id.empty()) {
    SeedHistoryBefore(ap, pane, run, rewind && !rewind->plan.whole ? rewind->message_id : "");
  } else if (rewind && rewind->plan.fresh && pane.agent && !pane.agent->earlier.empty()) {
    SeedHistoryBefore(ap, pane, run, rewind->plan.whole ? "" : rewind->message_id);
  }
  if (intents.fresh && !intents.left_session.empty()) {
    SeedConversations(ap, Context::Background(), pane, run, "",
                      state::EarlierConversation{intents.left_session, intents.left_folder,
                                                 intents.fresh->at});
  }
  if (rewind) run->log->Append(SessionNote(RewindNote(rewind->plan)));
}

}  // namespace rorara::server
