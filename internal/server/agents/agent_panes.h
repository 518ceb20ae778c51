// agents: agent runs (spawn, pump, send, steer, restart, stream, cache, claims, account, held
// prompts); calls control, panes (runtime, drivers, stream), mcp sessions, plugins, workspaces.
//
// The server side of agent panes: the run record of each agent pane, the spawner that
// reaches the vendor adapters, the start of a session, the event pump, prompt delivery,
// held prompts across restarts and the pane stream. Only the agent_*.cc files and
// held_prompts.cc include this header; the rest of the server sees AgentPanes through the
// few calls declared in server.h.
//
// The lock order is the one written in server.h; within a run, title_sync and held_sync are
// taken before its mu_, and no session is called while mu_ is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/agents/agent_cache.h"
#include "internal/server/agents/agent_history.h"
#include "internal/server/agents/agent_restart_kinds.h"
#include "internal/server/agents/agent_turn_timing.h"
#include "internal/server/agents/codex_mcp_memory.h"
#include "internal/server/control/control_table.h"
#include "internal/server/upgrade.h"
#include "internal/server/wait_group.h"
#include "internal/state/agent/held_prompt.h"

namespace rorara::agent {
class Log;
struct Entry;  // event.h
}

namespace rorara::loginpath {
class BinaryResolver;
}

namespace rorara::state {
struct Pane;
}

namespace rorara::server {

class Server;
class AgentPanes;
class McpSessions;
struct PaneCreateRequest;
struct Request;
class Upgrade;
class PaneConn;
class PaneWs;

// One prompt held while the pane starts, or queued behind a running turn.
struct HeldPromptItem {
  std::string id;  // "q_<n>"
  agent::UserMessage msg;
  std::optional<state::HeldPrompt> restored_from;
  std::string fail_reason;  // set on a restored prompt that can never be sent
  std::string display;
  bool fresh = false;

  // The stored form: a restored prompt as it was read (with its current id), any other
  // from its message.
  state::HeldPrompt record() const;
};

enum class SendDisposition { kNotHeld, kHeld, kLive, kArchiving };

// A live session reserved for one send.
struct ReservedSend {
  std::shared_ptr<agent::Session> sess;
  uint64_t gen = 0;
  uint64_t progress = 0;
};

// A running turn reserved for one steer; admission is the "q_<n>" id that orders it among
// the queued prompts.
struct ReservedSteer {
  std::shared_ptr<agent::Session> sess;
  agent::Steerer* steerer = nullptr;
  uint64_t gen = 0;
  std::string admission;
};

// The refusals of a steer reservation.
const Error& errTooManySteers();  // "too many steers pending"
const Error& errNotSteerable();   // "no running turn to steer into"
inline constexpr int kMaxPendingSteers = 10;

// One send or steer on its way to a session that takes its input one item at a time (the
// Codex session): the runs's Codex work queue performs them strictly in order.
struct CodexWorkItem {
  std::function<bool()> perform;             // the send or the steer; true when delivered
  std::function<std::function<void()>()> start;  // PrepareSendStart of a send, when offered
  std::function<void()> leave;               // leaves the native gate once finished
  std::shared_ptr<Chan<bool>> result = std::make_shared<Chan<bool>>(1);
  bool steer = false;
  bool cancelled = false;  // a stop of the turn dropped it before its turn
};
struct CodexWork {
  std::shared_ptr<agent::Session> sess;
  uint64_t gen = 0;
  std::deque<std::shared_ptr<CodexWorkItem>> items;
  bool running = false;
  bool drain = false;  // the turn ended while work was pending
};
// "too many messages are on their way to Codex; wait for it to accept them"
const Error& errCodexWorkFull();
inline constexpr size_t kCodexWorkMax = 11;  // waiting items plus the one being performed

// The refusals of a forced kill.
const Error& errForcedRestartBusy();   // "a forced restart is already running"
const Error& errNoLiveAgentSession();  // "no live session"

// A kill the daemon itself started on a pane's session: a forced restart, or a move or a
// park of a running pane (those set move or park and the generation they target). Its exit
// is the daemon's doing, so the event pump never restarts the pane after it.
struct ForcedKill {
  Context done = Context::Background().WithCancel();  // cancelled once, when the mark is removed
  bool move = false;
  bool park = false;
  uint64_t gen = 0;  // 0 for a forced restart
};

// The encoded stream frames of a run's recent log entries, shared by every stream of the
// pane so that an entry is encoded once however many clients read it. Bounded: an evicted
// frame is simply encoded again. Its mutex is a leaf.
class EncodedFrames {
 public:
  std::shared_ptr<const std::string> get(uint64_t gen, const agent::Entry& entry);

 private:
  static constexpr size_t kMax = 4096;
  using Key = std::pair<uint64_t, uint64_t>;
  std::mutex mu_;
  std::map<Key, std::shared_ptr<const std::string>> frames_;
  std::deque<Key> order_;
};

// The runtime record of one agent pane. Every field is guarded by mu_.
class AgentRun {
 public:
  explicit AgentRun(std::string pane_id);

  const std::string pane_id;
  const std::shared_ptr<agent::Log> log;
  std::mutex title_sync;  // before held_sync and mu_
  std::mutex held_sync;   // serialises publishing the prompt lists; before mu_
  std::mutex codex_admission;  // orders Codex sends and steers into the work queue; before mu_
  std::atomic<bool> interrupting{false};
  EncodedFrames frames;
  CacheTrack cache;  // the prompt-cache estimate of claude panes
  // Saved history (agent_history.h): the paging record, reset at every attach and closed
  // with the run; the once-per-run seed of a stream's connect; what a rewind or a fresh
  // restart leaves for the start it causes.
  const std::shared_ptr<HistoryPaging> paging = std::make_shared<HistoryPaging>();
  std::atomic<bool> history_claimed{false};
  RestartIntents intents;
  // Holds a fresh restart's first message as a held prompt marked fresh, unless the run
  // is being archived.
  bool holdFresh(agent::UserMessage msg);
  ReplyTimer reply;  // time to first output, stamped on turn.finished
  TurnClock turns;   // the turn's start as the person saw it

  // Sessions and generations.
  std::pair<uint64_t, bool> attach(std::shared_ptr<agent::Session> sess,
                                   std::function<void()> cancel);
  bool isClosed();
  bool beginStart(bool after_daemon_restart);
  void endStart();
  bool starting();
  std::optional<ReservedSend> sessionWithGen();
  bool applyIfIdle(const std::function<void()>& action);
  bool isGeneration(uint64_t gen);
  bool withGeneration(uint64_t gen, const std::function<void()>& action);
  std::pair<int, bool> exitState();
  void markFatal();
  // The exit code, or not ok for a superseded or already ended generation.
  std::pair<int, bool> markExited(uint64_t gen, std::optional<int> code);
  bool firstSessionStart();
  void markResumed();
  bool wasResumed();
  void markAfterDaemonRestart();
  bool wasAfterDaemonRestart();
  bool claimStartupResume();
  // Closed for good: the session is closed, the prompts reported, the log closed.
  void close();
  // Abandons a start: the queue and the held prompts are reported with reason.
  void invalidate(const std::string& reason);

  // Forced kills. A run holds at most one mark; begin refuses while one is held
  // (errForcedRestartBusy) or when no session is live (errNoLiveAgentSession).
  struct BegunKill {
    std::shared_ptr<ForcedKill> mark;
    std::shared_ptr<agent::Session> sess;
  };
  Result<BegunKill> beginForcedKill();
  // At a session's exit, after it was recorded: removes the mark; true when there was one.
  bool consumeForcedKill();
  // Removes the mark only when it is still this one.
  void clearForcedKill(const std::shared_ptr<ForcedKill>& mark);
  // The stop claim of a folder move, for generation gen: only when that session is live and
  // idle, with nothing queued, held, steering or starting, and no other mark. It claims the
  // start too; the claimed session is returned with the mark.
  std::optional<BegunKill> beginMoveKill(uint64_t gen);
  // A move whose CLI did not stop gives its claim back; the session keeps running. The
  // prompts held meanwhile are returned for delivery, oldest first.
  std::vector<agent::UserMessage> abortMoveKill(const std::shared_ptr<ForcedKill>& mark);

  // Held and queued prompts.
  SendDisposition holdWhileStarting(agent::UserMessage msg, bool pane_running);
  // Send now (true: msg is left to the caller), or queued (false: msg was taken); fails
  // while the session is being archived.
  Result<bool> enqueue(agent::UserMessage& msg);
  std::optional<agent::UserMessage> dequeue();
  std::optional<agent::UserMessage> takeHeldForDrain();
  void finishHeldDrain();
  struct Unqueued {
    int ahead = 0;
    HeldPromptItem prompt;
    bool taken = false;
  };
  Unqueued unqueue(const std::string& id);
  void failHeld(const std::string& reason);
  // Reports every held prompt with a note of its own text.
  void failHeldWithNote(const std::string& note);
  int heldReportedCount();
  std::vector<state::HeldPrompt> heldRecords();
  void restoreHeld(std::vector<HeldPromptItem> prompts);
  void reportUnrestorable();
  bool failRestoredIfIdle(const std::function<void()>& load_history);

  // Daemon prompts that end a wait: a resume is placed with held_sync held by the caller.
  enum class AwaitPlacement { kPlaced, kSendNow, kRefused };
  // "q_<n>"; the placement form also counts as a send in progress until sendDone.
  std::string reservePromptID();
  std::string reserveAwaitPlacement();
  AwaitPlacement holdAwaitPrompt(HeldPromptItem p);
  // A prompt sent now that the CLI did not take goes back to the held list; false while
  // the run closes. Takes held_sync, then mu_.
  bool reholdAwaitPrompt(HeldPromptItem p);
  // Ends the send outside the queue; the next queued message when the run may drain now.
  std::optional<agent::UserMessage> releaseAwaitSend();

  // Turns and sends.
  Result<ReservedSend> sessionForSend(bool daemon);
  bool acknowledgeSend(const ReservedSend& r, const std::function<void()>& action);
  bool withCurrentSend(const std::shared_ptr<agent::Session>& sess, uint64_t gen,
                       const std::function<void()>& action);
  void sendDone();
  void noteTurnProgress(bool keep_running);
  void turnStartedByCLI();
  // Ends the turn; the actor that stopped it when the turn really ended because of it.
  std::string finishTurn(const agent::Event& finished);
  void requestStop();
  void rememberStopBy(const std::string& by);
  void forgetStopBy();
  bool turnRunning();

  // Steering.
  Result<ReservedSteer> sessionForSteer();
  struct Requeued {
    std::optional<agent::UserMessage> next;  // the queue head to send now, when any
  };
  // Puts a steer the CLI did not take back into the queue at its admission place.
  Result<Requeued> refusedSteer(uint64_t gen, const std::string& admission, agent::UserMessage msg);
  void steerFailed(uint64_t gen);
  // Settles one pending steer; true when it was the last and its turn had ended.
  bool steerEchoed();
  bool steerPending();
  struct SteerArm {
    uint64_t arm = 0;
    uint64_t gen = 0;
    int pending = 0;
  };
  SteerArm armSteerBackstop();
  // The steers the backstop settles, or 0 when the arming is void.
  int expireSteers(const SteerArm& arm);
  // The Codex work queue, with codex_admission held by the caller: appended (true when a new
  // queue was made, whose task the caller starts), or refused.
  Result<std::shared_ptr<CodexWork>> appendCodexWork(const std::shared_ptr<agent::Session>& sess,
                                                     uint64_t gen,
                                                     std::shared_ptr<CodexWorkItem> item);
  // The queue's task: the next item and whether it is still live (its start step taken).
  struct CodexTurn {
    std::shared_ptr<CodexWorkItem> item;
    bool live = false;
    std::function<void()> release;
  };
  std::optional<CodexTurn> nextCodexWork(const std::shared_ptr<CodexWork>& q);
  // After an item: whether more wait, and whether the turn-end handling must run now.
  std::pair<bool, bool> finishCodexWork(const std::shared_ptr<CodexWork>& q, const CodexTurn& t);
  bool deferCodexDrain();
  void cancelCapturedCodexInput(const std::shared_ptr<agent::Session>& sess, uint64_t gen);
  // Whether a review approval of this session and generation may go ahead now (it then
  // counts as a send in progress), is live but held back, or is not live.
  enum class ReviewAdmission { kAdmitted, kHeld, kNotLive };
  ReviewAdmission admitReviewApproval(const std::shared_ptr<agent::Session>& sess, uint64_t gen);

  // Counts for tests and the consistency checks.
  int sendingCount();
  int steersPendingCount();

  // The streaming assistant text of the pane's preview.
  std::string notePreview(const agent::Event& ev);

  // The reply mark: whether the main conversation answered with text during this turn.
  // Guarded by its own mutex, not mu_.
  void observeReply(const agent::Event& ev);
  bool takeReplied();
  void resetReply();

 private:
  bool liveLocked() const { return sess_ && !exited_; }
  // A move or park holds the session between two CLIs: prompts wait for the next one.
  bool betweenCLIsLocked() const { return forced_ && (forced_->move || forced_->park); }
  bool busyLocked() const;
  void setTurnRunningLocked();
  void noteLocked(const std::string& message);
  void reportHeldLocked(const std::string& reason);
  void reportQueuedLocked(const std::string& reason);
  HeldPromptItem newPromptLocked(agent::UserMessage msg);
  bool queueRefusedSteerLocked(uint64_t gen, const std::string& admission,
                               agent::UserMessage msg);

  std::mutex mu_;
  std::shared_ptr<agent::Session> sess_;
  std::function<void()> cancel_;
  uint64_t gen_ = 0;
  bool starting_ = false;
  bool startup_resume_ = false;
  bool session_known_ = false;
  bool resumed_ = false;
  bool after_daemon_restart_ = false;
  bool exited_ = false;
  bool fatal_ = false;
  int exit_code_ = 0;
  bool closed_ = false;
  bool archiving_ = false;  // set by the archive feature; refuses prompts meanwhile
  std::shared_ptr<ForcedKill> forced_;

  bool turn_running_ = false;
  uint64_t turn_progress_ = 0;
  int sending_ = 0;
  bool stop_requested_ = false;
  std::string stop_by_;
  uint64_t steer_arm_ = 0;  // raised by every turn start and every backstop arming
  int steers_pending_ = 0;

  std::shared_ptr<CodexWork> codex_work_;
  std::vector<HeldPromptItem> held_;
  std::vector<HeldPromptItem> queue_;
  int queue_seq_ = 0;
  int held_reported_ = 0;
  bool draining_held_ = false;
  bool await_sending_ = false;  // a daemon prompt is being sent outside the queue
  bool restored_ = false;
  std::string preview_stream_;

  std::mutex reply_mu_;
  bool replied_ = false;  // guarded by reply_mu_
};

// How a prompt is delivered.
struct AgentSendOpts {
  std::string sent_id;
  std::function<void()> held;
  bool daemon = false;
  bool hold_for_move = false;
  bool async = false;
};

class AgentStream;

// What a vendor's start needs beyond the adapter: the server, and a resolver check first.
class AgentSpawner {
 public:
  AgentSpawner(std::vector<std::shared_ptr<agent::Adapter>> adapters,
               std::shared_ptr<loginpath::BinaryResolver> resolver);
  bool Has(const std::string& vendor) const;
  std::vector<std::string> Vendors() const;
  Result<agent::Adapter*> adapterFor(const std::string& vendor) const;
  // The vendor's program, or the missing-program error.
  Error resolve(const std::string& vendor) const;
  std::map<std::string, agent::Catalog> Catalogs() const;

 private:
  std::map<std::string, std::shared_ptr<agent::Adapter>> adapters_;
  std::vector<std::string> order_;
  std::shared_ptr<loginpath::BinaryResolver> resolver_;
};

class AgentPanes {
 public:
  explicit AgentPanes(Server& srv);

  // pane.create of an agent pane.
  Result<std::string> createPane(const PaneCreateRequest& req);
  Error startAgent(const state::Pane& pane);
  Error startAgentSession(agent::Adapter& adapter, const state::Pane& given);

  std::shared_ptr<AgentRun> runFor(const std::string& pane_id);
  std::shared_ptr<AgentRun> runIfAny(const std::string& pane_id);
  bool isRegisteredRun(const std::shared_ptr<AgentRun>& run);
  void closeAgent(const std::string& pane_id);
  void discardRun(const std::string& pane_id, const std::shared_ptr<AgentRun>& run);
  void publishQueued(const std::shared_ptr<AgentRun>& run);
  // Stops every run and waits for the event pumps.
  void closeAll();

  // The event pump and what it applies.
  void pump(std::shared_ptr<AgentRun> run, std::shared_ptr<agent::Session> sess, uint64_t gen);
  void applyEvent(const std::shared_ptr<AgentRun>& run, agent::Event ev);
  void onTurnFinished(const std::shared_ptr<AgentRun>& run);

  // Delivery.
  bool deliver(const std::shared_ptr<AgentRun>& run, agent::UserMessage msg,
               const AgentSendOpts& opts, Error* err = nullptr);
  // A person's prompt from the stream: held, queued, sent or restarting the session.
  void deliverPrompt(AgentStream* stream, const std::shared_ptr<AgentRun>& run,
                     agent::UserMessage msg);
  // Stops the running turn; by ("user", "parent") is named on the turn when it ends stopped.
  void interruptTurnBy(const std::shared_ptr<AgentRun>& run, const std::string& by);

  // Steering: false when there is no running turn to steer into (the caller then sends the
  // message as a prompt).
  bool steerIntoTurn(const std::shared_ptr<AgentRun>& run, const agent::UserMessage& msg);
  void finishSteer(const std::shared_ptr<AgentRun>& run, const agent::UserMessage& msg,
                   uint64_t gen, const std::string& admission, const Error& err);
  void afterRefusedSteer(const std::shared_ptr<AgentRun>& run,
                         std::optional<agent::UserMessage> next);
  void armSteerBackstop(const std::shared_ptr<AgentRun>& run);
  // The Codex work queue: a reserved send or steer is queued (codex_admission held by the
  // caller and released here); one task per queue performs the items in order.
  bool queueCodexSend(const std::shared_ptr<AgentRun>& run, std::unique_lock<std::mutex> admission,
                      const ReservedSend& r, agent::UserMessage msg, const AgentSendOpts& opts);
  void queueCodexSteer(const std::shared_ptr<AgentRun>& run, std::unique_lock<std::mutex> admission,
                       const ReservedSteer& r, agent::UserMessage msg);
  void runCodexWork(std::shared_ptr<AgentRun> run, std::shared_ptr<CodexWork> q);
  // Appends a reserved item and starts its queue's task when it made a new queue; false,
  // with the reservation given back and a note, when the queue refused it.
  bool enterCodexWork(const std::shared_ptr<AgentRun>& run, std::unique_lock<std::mutex> admission,
                      const std::shared_ptr<agent::Session>& sess, uint64_t gen,
                      const std::shared_ptr<CodexWorkItem>& item);

  // agent.capacity.continue: claims an exhausted Codex capacity recovery and sends
  // "Continue" on the daemon's behalf.
  Error capacityContinue(const std::string& pane_id, const std::string& recovery_id);
  // The frames "review_approve" and "review_dismiss" of the pane stream.
  void reviewApprove(const std::shared_ptr<AgentRun>& run, const std::string& review_id);
  void reviewDismiss(const std::shared_ptr<AgentRun>& run, const std::string& review_id);
  void staleReview(const std::shared_ptr<AgentRun>& run, const std::string& review_id,
                   bool dismissed);
  std::chrono::nanoseconds steer_backstop{std::chrono::seconds(30)};

  // Restarts: every path that brings a stopped agent pane back (a request, a send, an
  // automatic restart, the resume at start) is refused or claims the start here.
  Error restartRefusal(const state::Pane& pane);
  Result<state::Pane> restartAgentPaneWith(const std::string& pane_id, bool after_daemon_restart);
  // With the start claim held by the caller; it is released on every way out.
  // place runs after the un-park and before the start (a profile switch writes the new
  // profile there).
  Result<state::Pane> restartClaimed(const std::shared_ptr<AgentRun>& run,
                                     const std::string& pane_id,
                                     const std::function<Error()>& place = nullptr);
  Error restartPane(const std::string& pane_id, bool after_daemon_restart);
  void autoRestart(const std::string& pane_id, int code);
  // A failed automatic restart gives its claim back and may halt the pane.
  void restartFailed(const std::string& pane_id, std::chrono::system_clock::time_point claimed,
                     const Error& err);

  // Forced restarts: the running CLI is stopped, even mid-turn, and once its session has
  // really ended a new one starts on the same conversation.
  Result<state::Pane> forceRestartAgentPane(const state::Pane& pane);
  Result<state::Pane> restartWithNothingToKill(const std::string& pane_id);
  // Marks the pane's run and stops its session, waiting for the end.
  Error killAgentPaneForRestart(const state::Pane& pane);
  Error closeAndAwaitExit(const std::shared_ptr<AgentRun>& run,
                          const std::shared_ptr<ForcedKill>& mark,
                          const std::shared_ptr<agent::Session>& sess);
  Error awaitForcedExit(const std::shared_ptr<AgentRun>& run,
                        const std::shared_ptr<ForcedKill>& mark);
  // How long a killed session is waited for; zero or less means 10 s.
  std::chrono::nanoseconds force_restart_wait{std::chrono::seconds(10)};

  // Held prompts across a daemon restart.
  void restoreHeldPrompts();
  void failUnresumedHeld();
  bool resumePane(const state::Pane& pane);

  // The stream at /ws/panes/<id> of an agent pane.
  std::shared_ptr<PaneConn> serveStream(PaneWs&& ws, std::shared_ptr<const UpgradeHead> head,
                                        const state::Pane& pane, const std::string& query,
                                        ScopeSet scopes);

  // A note for the person in the pane's log.
  void refuse(const std::shared_ptr<AgentRun>& run, const std::string& message);

  // Key variables of provider profiles that were dropped or renamed: later launches still keep
  // them out of every child, as they do the saved profiles' own.
  void retireProfileKeyEnvs(const std::vector<std::string>& names);
  std::vector<std::string> retiredProfileKeyEnvs();

  Server& srv;
  // The panes' MCP sessions and configuration files; swept of an earlier run's files at start.
  std::shared_ptr<McpSessions> mcp;
  // What Codex panes reported of their MCP servers; every Codex spawn carries its observer.
  std::shared_ptr<CodexMCPMemory> codex_mcp = std::make_shared<CodexMCPMemory>();
  std::shared_ptr<AgentSpawner> spawner;
  // The event pumps and every background task of a pane's requests; Close waits for them.
  WaitGroup pumps;
  std::chrono::nanoseconds restart_wait{std::chrono::milliseconds(20)};

 private:
  // Un-parks a parked pane for a start when there is room under the pane limit; whether it
  // was parked.
  Result<bool> unparkForStart(const std::shared_ptr<AgentRun>& run, const state::Pane& pane);
  std::mutex retired_mu_;
  std::vector<std::string> retired_key_envs_;  // guarded by retired_mu_
  // Wakes the backstop timers at shutdown.
  std::mutex timers_mu_;
  std::condition_variable timers_cv_;
  bool timers_stopped_ = false;

  void exitSequence(const std::shared_ptr<AgentRun>& run, const std::shared_ptr<agent::Session>& sess,
                    uint64_t gen);
  bool performSend(const std::shared_ptr<AgentRun>& run, const ReservedSend& r,
                   agent::UserMessage msg, const AgentSendOpts& opts);
};

// Shared rules.
std::string QuotePrompt(std::string_view text);
// The number of a canonical prompt id "q_<n>" with 1 <= n <= 2147483647.
std::optional<int> PromptSeq(std::string_view id);
// Decoded images of a client frame, each checked.
struct AgentImageFrame {
  std::string media_type;
  std::string data;  // base64
  std::string name;
};
Result<std::vector<agent::Image>> DecodeImages(const std::vector<AgentImageFrame>& frames);
int64_t NowMS();
// A skill a send frame asks for; bundled ones ship with the Codex CLI itself.
struct SkillRequest {
  std::string name;
  bool bundled = false;
};
// At most 16 skills, each resolved to its SKILL.md under the Codex home.
Result<std::vector<agent::SkillRef>> resolveSkills(const std::vector<SkillRequest>& requests);
bool plainSkillName(std::string_view name);
agent::Event SessionNote(std::string message);
// The note of a prompt refused because the machine is at its pane limit, when err is that
// refusal; else empty.
std::string PaneLimitNote(const Error& err);

}  // namespace rorara::server
