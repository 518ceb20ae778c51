// The run record of an agent pane: generations and start claims, exit and close, held and
// queued prompts, and the turn and send bookkeeping. Every operation takes the run's mu_;
// notes for the person go into the event log under it (run mu_, then the log's mutex), and
// sessions are closed only after it is released.
#include <algorithm>
#include <set>

#include "internal/agent/log.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/agents/agent_preview.h"

namespace rorara::server {

namespace {

constexpr char kNeverDelivered[] = "a prompt you sent was never delivered: ";

}  // namespace

agent::Event SessionNote(std::string message) {
  agent::Event ev;
  ev.type = "session.error";
  ev.at = NowMS();
  ev.message = std::move(message);
  ev.fatal = false;
  return ev;
}

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

state::HeldPrompt HeldPromptItem::record() const {
  if (restored_from) {
    state::HeldPrompt r = *restored_from;
    r.id = id;
    return r;
  }
  state::HeldPrompt r;
  r.id = id;
  r.text = msg.text;
  r.images = static_cast<int64_t>(msg.images.size());
  r.ref = msg.ref;
  for (const auto& s : msg.skills) {
    // A skill that ships with the CLI lies in a skill folder inside a ".system" folder.
    std::string path = s.path;
    bool bundled = false;
    size_t a = path.rfind('/');
    if (a != std::string::npos && a > 0) {
      size_t b = path.rfind('/', a - 1);
      if (b != std::string::npos && b > 0) {
        size_t c = path.rfind('/', b - 1);
        std::string parent = path.substr(c == std::string::npos ? 0 : c + 1,
                                         b - (c == std::string::npos ? 0 : c + 1));
        bundled = parent == ".system";
      }
    }
    r.skills.push_back(state::HeldSkill{s.name, bundled});
  }
  r.steer = msg.steer;
  r.display = display;
  r.origin = msg.origin.empty() ? "daemon" : msg.origin;
  r.sent_id = msg.sent_id;
  r.fresh = fresh;
  return r;
}

AgentRun::AgentRun(std::string id)
    : pane_id(std::move(id)), log(std::make_shared<agent::Log>(agent::kLogMaxEvents,
                                                               agent::kLogMaxBytes)) {}

std::pair<uint64_t, bool> AgentRun::attach(std::shared_ptr<agent::Session> sess,
                                           std::function<void()> cancel) {
  std::shared_ptr<agent::Session> old;
  std::function<void()> old_cancel;
  uint64_t gen = 0;
  {
    std::lock_guard title(title_sync);
    std::lock_guard lock(mu_);
    if (closed_) {
      old = std::move(sess);
      old_cancel = std::move(cancel);
    } else {
      old = std::exchange(sess_, std::move(sess));
      old_cancel = std::exchange(cancel_, std::move(cancel));
      gen = ++gen_;
      turn_running_ = false;
      session_known_ = false;
      fatal_ = false;
      exited_ = false;
      exit_code_ = 0;
      resumed_ = false;
      after_daemon_restart_ = false;
      restored_ = false;
      stop_requested_ = false;
      stop_by_.clear();
      archiving_ = false;
      steers_pending_ = 0;
      for (auto& p : held_) queue_.push_back(std::move(p));
      held_.clear();
      draining_held_ = !queue_.empty();
    }
  }
  if (old) (void)old->Close();
  if (old_cancel) old_cancel();
  if (gen == 0) return {0, false};
  paging->reset(gen, [&] { log->Reset(gen); });
  return {gen, true};
}

bool AgentRun::isClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool AgentRun::beginStart(bool after_daemon_restart) {
  std::lock_guard lock(mu_);
  if (starting_ || liveLocked() || closed_) return false;
  starting_ = true;
  startup_resume_ = after_daemon_restart;
  return true;
}

void AgentRun::endStart() {
  std::lock_guard lock(mu_);
  starting_ = false;
  startup_resume_ = false;
  if (!liveLocked()) reportHeldLocked("the CLI did not start");
}

bool AgentRun::starting() {
  std::lock_guard lock(mu_);
  return starting_;
}

std::optional<ReservedSend> AgentRun::sessionWithGen() {
  std::lock_guard lock(mu_);
  if (!liveLocked()) return std::nullopt;
  return ReservedSend{sess_, gen_, turn_progress_};
}

bool AgentRun::applyIfIdle(const std::function<void()>& action) {
  std::lock_guard lock(mu_);
  if (starting_ || liveLocked()) return false;
  action();
  return true;
}

bool AgentRun::isGeneration(uint64_t gen) {
  std::lock_guard lock(mu_);
  return gen == gen_;
}

bool AgentRun::withGeneration(uint64_t gen, const std::function<void()>& action) {
  std::lock_guard lock(mu_);
  if (gen != gen_) return false;
  action();
  return true;
}

std::pair<int, bool> AgentRun::exitState() {
  std::lock_guard lock(mu_);
  return {exit_code_, exited_};
}

void AgentRun::markFatal() {
  std::lock_guard lock(mu_);
  fatal_ = true;
}

std::pair<int, bool> AgentRun::markExited(uint64_t gen, std::optional<int> code) {
  std::lock_guard lock(mu_);
  if (gen != gen_ || exited_) return {0, false};
  exited_ = true;
  exit_code_ = code ? *code : (fatal_ ? 1 : 0);
  sess_.reset();
  turn_running_ = false;
  steers_pending_ = 0;
  reportQueuedLocked("the session ended before it was sent");
  return {exit_code_, true};
}

bool AgentRun::firstSessionStart() {
  std::lock_guard lock(mu_);
  return !std::exchange(session_known_, true);
}

void AgentRun::markResumed() {
  std::lock_guard lock(mu_);
  resumed_ = true;
}
bool AgentRun::wasResumed() {
  std::lock_guard lock(mu_);
  return resumed_;
}
void AgentRun::markAfterDaemonRestart() {
  std::lock_guard lock(mu_);
  after_daemon_restart_ = true;
}
bool AgentRun::wasAfterDaemonRestart() {
  std::lock_guard lock(mu_);
  return after_daemon_restart_;
}
bool AgentRun::claimStartupResume() {
  std::lock_guard lock(mu_);
  return std::exchange(startup_resume_, false);
}

void AgentRun::close() {
  std::shared_ptr<agent::Session> sess;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    // Whoever waits for a killed session learns that it is gone.
    if (auto mark = std::exchange(forced_, nullptr)) mark->done.Cancel();
    sess = std::move(sess_);
    sess_.reset();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    exited_ = true;
    closed_ = true;
    steers_pending_ = 0;
    reportQueuedLocked("the session was closed before it was sent");
    reportHeldLocked("the pane was closed");
    starting_ = false;
    startup_resume_ = false;
  }
  if (sess) (void)sess->Close();
  if (cancel) cancel();
  paging->close();
  log->Close();
}

Result<AgentRun::BegunKill> AgentRun::beginForcedKill() {
  std::lock_guard lock(mu_);
  if (forced_) return errForcedRestartBusy();
  if (!liveLocked()) return errNoLiveAgentSession();
  forced_ = std::make_shared<ForcedKill>();
  return BegunKill{forced_, sess_};
}

bool AgentRun::consumeForcedKill() {
  std::shared_ptr<ForcedKill> mark;
  {
    std::lock_guard lock(mu_);
    mark = std::exchange(forced_, nullptr);
    // A park abort deferred until this exit is taken here, and run after the unlock, once
    // parking exists.
  }
  if (!mark) return false;
  mark->done.Cancel();
  return true;
}

void AgentRun::clearForcedKill(const std::shared_ptr<ForcedKill>& mark) {
  std::lock_guard lock(mu_);
  if (forced_ != mark) return;
  forced_.reset();
  mark->done.Cancel();
}

std::optional<AgentRun::BegunKill> AgentRun::beginMoveKill(uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen != gen_ || !sess_ || exited_ || closed_ || turn_running_ || sending_ > 0 ||
      (codex_work_ && codex_work_->gen == gen_) || !queue_.empty() || !held_.empty() ||
      draining_held_ || steers_pending_ > 0 || starting_ || archiving_ || forced_) {
    return std::nullopt;
  }
  forced_ = std::make_shared<ForcedKill>();
  forced_->move = true;
  forced_->gen = gen;
  starting_ = true;
  startup_resume_ = false;
  return BegunKill{forced_, sess_};
}

std::vector<agent::UserMessage> AgentRun::abortMoveKill(const std::shared_ptr<ForcedKill>& mark) {
  std::vector<agent::UserMessage> out;
  std::lock_guard lock(mu_);
  if (forced_ != mark) return out;
  forced_.reset();
  mark->done.Cancel();
  starting_ = false;
  for (auto& p : queue_) out.push_back(std::move(p.msg));
  for (auto& p : held_) out.push_back(std::move(p.msg));
  queue_.clear();
  held_.clear();
  return out;
}

void AgentRun::invalidate(const std::string& reason) {
  std::lock_guard lock(mu_);
  starting_ = false;
  sess_.reset();
  turn_running_ = false;
  draining_held_ = false;
  steers_pending_ = 0;
  exited_ = true;
  reportQueuedLocked(reason);
  reportHeldLocked(reason);
}

// ---- Prompts ---------------------------------------------------------------------------

HeldPromptItem AgentRun::newPromptLocked(agent::UserMessage msg) {
  HeldPromptItem p;
  p.id = "q_" + std::to_string(++queue_seq_);
  p.msg = std::move(msg);
  return p;
}

SendDisposition AgentRun::holdWhileStarting(agent::UserMessage msg, bool pane_running) {
  std::lock_guard lock(mu_);
  if (archiving_) return SendDisposition::kArchiving;
  if (liveLocked() && !betweenCLIsLocked()) return SendDisposition::kLive;
  if (starting_ || (pane_running && !exited_)) {
    held_.push_back(newPromptLocked(std::move(msg)));
    return SendDisposition::kHeld;
  }
  return SendDisposition::kNotHeld;
}

bool AgentRun::busyLocked() const {
  // Handoff and babysit claims and the machine-wide pause are the busy marks of their own
  // features; none of them is built, so none is ever set.
  return turn_running_ || draining_held_ || steers_pending_ > 0 || await_sending_ ||
         betweenCLIsLocked() ||
         (codex_work_ && codex_work_->gen == gen_);
}

Result<bool> AgentRun::enqueue(agent::UserMessage& msg) {
  std::lock_guard lock(mu_);
  if (archiving_) return Errorf("the prompt was not sent: the session is being archived");
  // The number is taken even when the prompt goes out at once.
  ++queue_seq_;
  if (!queue_.empty() || busyLocked()) {
    HeldPromptItem p;
    p.id = "q_" + std::to_string(queue_seq_);
    p.msg = std::move(msg);
    // Between two CLIs the prompt is held for the next one: the exit drops the queue.
    (betweenCLIsLocked() ? held_ : queue_).push_back(std::move(p));
    return false;
  }
  return true;
}

std::optional<agent::UserMessage> AgentRun::dequeue() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  agent::UserMessage m = std::move(queue_.front().msg);
  queue_.erase(queue_.begin());
  return m;
}

std::optional<agent::UserMessage> AgentRun::takeHeldForDrain() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    draining_held_ = false;
    return std::nullopt;
  }
  agent::UserMessage m = std::move(queue_.front().msg);
  queue_.erase(queue_.begin());
  return m;
}

void AgentRun::finishHeldDrain() {
  std::lock_guard lock(mu_);
  draining_held_ = false;
}

AgentRun::Unqueued AgentRun::unqueue(const std::string& id) {
  std::lock_guard lock(mu_);
  auto same_ahead = [](const std::vector<HeldPromptItem>& list, size_t end, const std::string& text) {
    int n = 0;
    for (size_t i = 0; i < end; ++i) {
      if (list[i].msg.text == text && list[i].fail_reason.empty()) ++n;
    }
    return n;
  };
  for (size_t i = 0; i < held_.size(); ++i) {
    if (held_[i].id != id) continue;
    Unqueued u{same_ahead(held_, i, held_[i].msg.text), std::move(held_[i]), true};
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    return u;
  }
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (queue_[i].id != id) continue;
    const std::string& text = queue_[i].msg.text;
    int ahead = same_ahead(held_, held_.size(), text) + same_ahead(queue_, i, text);
    Unqueued u{ahead, std::move(queue_[i]), true};
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    return u;
  }
  return {};
}

void AgentRun::failHeld(const std::string& reason) {
  std::lock_guard lock(mu_);
  reportHeldLocked(reason);
}

void AgentRun::failHeldWithNote(const std::string& note) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < held_.size(); ++i) noteLocked(note);
  held_reported_ += static_cast<int>(held_.size());
  held_.clear();
}

int AgentRun::heldReportedCount() {
  std::lock_guard lock(mu_);
  return held_reported_;
}

std::vector<state::HeldPrompt> AgentRun::heldRecords() {
  std::lock_guard lock(mu_);
  std::vector<state::HeldPrompt> out;
  for (const auto& p : held_) out.push_back(p.record());
  for (const auto& p : queue_) out.push_back(p.record());
  return out;
}

void AgentRun::noteLocked(const std::string& message) { log->Append(SessionNote(message)); }

void AgentRun::reportHeldLocked(const std::string& reason) {
  for (size_t i = 0; i < held_.size(); ++i) {
    noteLocked("the prompt could not be delivered because the CLI did not start: " + reason);
  }
  held_reported_ += static_cast<int>(held_.size());
  held_.clear();
}

void AgentRun::reportQueuedLocked(const std::string& reason) {
  for (size_t i = 0; i < queue_.size(); ++i) noteLocked(kNeverDelivered + reason);
  queue_.clear();
}

void AgentRun::restoreHeld(std::vector<HeldPromptItem> prompts) {
  if (prompts.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& p : prompts) {
    if (auto n = PromptSeq(p.id)) queue_seq_ = std::max(queue_seq_, *n);
  }
  std::set<std::string> seen;
  for (auto& p : prompts) {
    if (!PromptSeq(p.id) || seen.count(p.id)) p.id = "q_" + std::to_string(++queue_seq_);
    seen.insert(p.id);
    held_.push_back(std::move(p));
  }
  restored_ = true;
}

void AgentRun::reportUnrestorable() {
  std::lock_guard lock(mu_);
  std::vector<HeldPromptItem> keep;
  for (auto& p : queue_) {
    if (p.fail_reason.empty()) {
      keep.push_back(std::move(p));
    } else {
      noteLocked(kNeverDelivered + p.fail_reason);
    }
  }
  queue_ = std::move(keep);
  if (queue_.empty()) draining_held_ = false;
}

bool AgentRun::failRestoredIfIdle(const std::function<void()>& load_history) {
  std::lock_guard lock(mu_);
  if (!restored_ || starting_ || liveLocked()) return false;
  restored_ = false;
  if (held_.empty()) return false;
  if (load_history && log->LastSeq() == 0) load_history();
  for (const auto& p : held_) {
    std::string reason = p.fail_reason;
    if (reason.empty()) {
      reason = "the daemon restarted and did not start this session again: " +
               QuotePrompt(p.display.empty() ? p.msg.text : p.display);
    }
    noteLocked(kNeverDelivered + reason);
  }
  held_.clear();
  return true;
}

// ---- Turns and sends -------------------------------------------------------------------

Result<ReservedSend> AgentRun::sessionForSend(bool daemon) {
  std::lock_guard lock(mu_);
  if (archiving_) return Errorf("the prompt was not sent: the session is being archived");
  if (!liveLocked() || betweenCLIsLocked()) return Errorf("no live session");
  if (daemon && stop_requested_) return Errorf("the person stopped the turn");
  ++sending_;
  if (!daemon) stop_requested_ = false;
  return ReservedSend{sess_, gen_, turn_progress_};
}

void AgentRun::setTurnRunningLocked() {
  if (!turn_running_) {
    stop_by_.clear();
    ++steer_arm_;
  }
  turn_running_ = true;
}

bool AgentRun::acknowledgeSend(const ReservedSend& r, const std::function<void()>& action) {
  std::lock_guard lock(mu_);
  if (r.sess != sess_ || r.gen != gen_ || exited_ || closed_ || r.progress != turn_progress_) {
    return false;
  }
  setTurnRunningLocked();
  if (action) action();
  return true;
}

bool AgentRun::withCurrentSend(const std::shared_ptr<agent::Session>& sess, uint64_t gen,
                               const std::function<void()>& action) {
  std::lock_guard lock(mu_);
  if (closed_ || exited_ || gen != gen_ || sess != sess_) return false;
  action();
  return true;
}

void AgentRun::sendDone() {
  std::lock_guard lock(mu_);
  if (sending_ > 0) --sending_;
}

void AgentRun::noteTurnProgress(bool keep_running) {
  std::lock_guard lock(mu_);
  ++turn_progress_;
  if (keep_running) setTurnRunningLocked();
}

void AgentRun::turnStartedByCLI() {
  std::lock_guard lock(mu_);
  ++turn_progress_;
  if (!turn_running_) {
    stop_by_.clear();
    ++steer_arm_;
    if (sending_ == 0) stop_requested_ = false;
  }
  turn_running_ = true;
}

std::string AgentRun::finishTurn(const agent::Event& finished) {
  std::string by;
  {
    std::lock_guard lock(mu_);
    turn_running_ = false;
    by = std::exchange(stop_by_, "");
  }
  // A stop is named only on a turn that really ended because of it.
  if (by.empty() || finished.pool_out) return "";
  const bool errored = finished.is_error.value_or(false);
  if (finished.stop_reason == "interrupted" || (errored && finished.stop_reason != "error")) {
    return by;
  }
  return "";
}

void AgentRun::requestStop() {
  std::lock_guard lock(mu_);
  stop_requested_ = true;
}

void AgentRun::rememberStopBy(const std::string& by) {
  std::lock_guard lock(mu_);
  if (turn_running_ && stop_by_.empty()) stop_by_ = by;
}

void AgentRun::forgetStopBy() {
  std::lock_guard lock(mu_);
  stop_by_.clear();
}

bool AgentRun::turnRunning() {
  std::lock_guard lock(mu_);
  return turn_running_;
}

// ---- Steering --------------------------------------------------------------------------

const Error& errForcedRestartBusy() {
  static const Error e = NewError("a forced restart is already running");
  return e;
}

const Error& errNoLiveAgentSession() {
  static const Error e = NewError("no live session");
  return e;
}

const Error& errTooManySteers() {
  static const Error e = NewError("too many steers pending");
  return e;
}

const Error& errNotSteerable() {
  static const Error e = NewError("no running turn to steer into");
  return e;
}

Result<ReservedSteer> AgentRun::sessionForSteer() {
  std::lock_guard lock(mu_);
  auto* steerer = dynamic_cast<agent::Steerer*>(sess_.get());
  if (archiving_ || !liveLocked() || !turn_running_ || !steerer) return errNotSteerable();
  if (steers_pending_ >= kMaxPendingSteers) return errTooManySteers();
  ++sending_;
  ++steers_pending_;
  stop_requested_ = false;
  return ReservedSteer{sess_, steerer, gen_, "q_" + std::to_string(++queue_seq_)};
}

bool AgentRun::queueRefusedSteerLocked(uint64_t gen, const std::string& admission,
                                       agent::UserMessage msg) {
  if (gen != gen_ || !sess_ || exited_ || closed_ || archiving_) return false;
  msg.steer = true;
  auto n = PromptSeq(admission);
  if (!n) return false;
  auto at = std::find_if(queue_.begin(), queue_.end(), [&](const HeldPromptItem& p) {
    auto m = PromptSeq(p.id);
    return m && *m > *n;
  });
  HeldPromptItem item;
  item.id = admission;
  item.msg = std::move(msg);
  queue_.insert(at, std::move(item));
  if (steers_pending_ > 0) --steers_pending_;
  return true;
}

Result<AgentRun::Requeued> AgentRun::refusedSteer(uint64_t gen, const std::string& admission,
                                                  agent::UserMessage msg) {
  std::lock_guard lock(mu_);
  if (!queueRefusedSteerLocked(gen, admission, std::move(msg))) return agent::ErrSessionClosed;
  Requeued out;
  // With the turn over and nothing else in the way, the queue head goes out now.
  if (!turn_running_ && !draining_held_ && steers_pending_ == 0) {
    draining_held_ = true;
    out.next = std::move(queue_.front().msg);
    queue_.erase(queue_.begin());
  }
  return out;
}

void AgentRun::steerFailed(uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen == gen_ && steers_pending_ > 0) --steers_pending_;
}

bool AgentRun::steerEchoed() {
  std::lock_guard lock(mu_);
  if (steers_pending_ == 0) return false;
  --steers_pending_;
  return steers_pending_ == 0 && !turn_running_;
}

bool AgentRun::steerPending() {
  std::lock_guard lock(mu_);
  return steers_pending_ > 0;
}

AgentRun::SteerArm AgentRun::armSteerBackstop() {
  std::lock_guard lock(mu_);
  return SteerArm{++steer_arm_, gen_, steers_pending_};
}

int AgentRun::expireSteers(const SteerArm& arm) {
  std::lock_guard lock(mu_);
  if (arm.arm != steer_arm_ || arm.gen != gen_ || !liveLocked() || turn_running_ ||
      arm.pending == 0 || steers_pending_ == 0 || arm.pending < steers_pending_) {
    return 0;
  }
  return std::exchange(steers_pending_, 0);
}

int AgentRun::sendingCount() {
  std::lock_guard lock(mu_);
  return sending_;
}

int AgentRun::steersPendingCount() {
  std::lock_guard lock(mu_);
  return steers_pending_;
}

void AgentRun::observeReply(const agent::Event& ev) {
  if (ev.type != "message.assistant" || !agent::MainConversation(ev)) return;
  bool text = std::any_of(ev.blocks.begin(), ev.blocks.end(),
                          [](const agent::Block& b) { return b.kind == "text" && !b.text.empty(); });
  if (!text) return;
  std::lock_guard lock(reply_mu_);
  replied_ = true;
}

bool AgentRun::takeReplied() {
  std::lock_guard lock(reply_mu_);
  return std::exchange(replied_, false);
}

void AgentRun::resetReply() {
  std::lock_guard lock(reply_mu_);
  replied_ = false;
}

std::string AgentRun::notePreview(const agent::Event& ev) {
  std::lock_guard lock(mu_);
  return nextPreviewInPlace(preview_stream_, ev).value_or("");
}

}  // namespace rorara::server
