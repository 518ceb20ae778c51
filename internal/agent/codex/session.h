// One running Codex app server seen as an agent session: the handshake that binds it to a
// thread, the three queues the agent pane runtime reads (events wait for room, account and
// catalog updates never do), turns started by Send and stopped by Interrupt, the reading
// of its standard error, and the watcher that ends the session when the app server ends.
//
// Tasks: the transport's reader (every notification, in line order), one task per server
// request, the standard-error reader, the watcher, the machine-state read after the
// handshake, and at most one capacity retry run with its guard timers.
//
// Lock order, outermost first: send_mu_, control_mu_, close_mu_, the transport's write
// lock, cap_->mu (capacity.h; also before emit_mu_ and parser_mu_), switch_mu_, approval_mu_, question_mu_, review_mu_, turn_mu_. Beside them:
// account_mu_ before emit_mu_; emit_mu_ before question_mu_ and review_mu_; parser_mu_ is never held while events are
// emitted nor together with question_mu_; stderr_mu_, thread_mu_, ready_mu_ and
// mcp_state_.mu are leaves.
// approval_mu_ and question_mu_ are never held while emitting or answering.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/agent/codex/answer.h"
#include "internal/agent/codex/capacity.h"
#include "internal/agent/codex/hooks.h"
#include "internal/agent/codex/wire.h"
#include "internal/agent/contract.h"
#include "internal/agent/procgroup/fwd.h"
#include "internal/agent/procwait/fwd.h"

namespace rorara::agent::codex {

class Adapter;
class CatalogState;
class Parser;
class ReviewTable;
class StdioTransport;
struct PendingApproval;
struct PendingQuestions;
struct Review;

inline constexpr size_t kQueueCapacity = 256;
inline constexpr size_t kStderrKeep = 20;
inline constexpr size_t kStderrLineBytes = 1024;

// Replaces every occurrence of the given secrets (and their JSON-escaped forms) by
// "[redacted]", the longest first.
class SecretRedactor {
 public:
  explicit SecretRedactor(const std::vector<std::string>& secrets);
  std::string Redact(std::string_view text) const;

 private:
  std::vector<std::string> needles_;  // longest first
};
// A redactor for the fleet secrets of an MCP server record, or null when it has none.
std::shared_ptr<SecretRedactor> fleetSecretRedactor(const MCPServer* server);

// An update of the account's limits from a rate-limit snapshot; none when it carries
// neither windows nor credits, or is refused.
std::optional<AccountUpdate> accountUpdate(std::string_view raw, int64_t now_ms);
// Merges a later update into an earlier one, for a full account queue.
AccountUpdate mergeAccountUpdates(const AccountUpdate& a, const AccountUpdate& b);
std::string windowLabel(std::string_view id, int64_t minutes, std::string_view limit_name);
bool plausibleBalance(std::string_view balance);
// The turn input of an image with bytes: a data URL.
UserInput imageInput(const Image& img);

// One "mcpServer/startupStatus/updated" notice.
struct MCPStartupNotice {
  std::string name;
  std::string status;
  std::string error;
  std::string failure_reason;
  std::string thread_id;
};

// The start-up states of the MCP servers that come from configuration files the session
// can name, for the observer of the start record.
struct MCPObservationState {
  static constexpr size_t kMaxPending = 500;
  std::mutex mu;  // guards everything below; never held while the observer runs
  std::function<void(const MCPObservation&)> observer;
  std::map<std::string, std::vector<MCPConfigSource>> sources;
  std::vector<MCPStartupNotice> pending;  // received before the thread was known
  std::string thread_id;
};

class CodexSession : public Session,
                     public AccountReporter,
                     public CatalogReporter,
                     public ExitCoder,
                     public MessageIDs,
                     public StartInFlight,
                     public BlockingInput,
                     public SlowInterrupter,
                     public Switcher,
                     public PermissionCanceller,
                     public QuestionAnswerer,
                     public Steerer,
                     public ReviewApprover,
                     public ReviewRefuser,
                     public CapacityContinuer,
                     public ControlConfirmation,
                     public ThreadNamer,
                     public std::enable_shared_from_this<CodexSession> {
 public:
  ~CodexSession() override;

  // Spawns the app server and runs the handshake on the caller's task. A failed handshake
  // leaves no process behind.
  static Result<std::shared_ptr<CodexSession>> Start(const Adapter& adapter, const Context& ctx,
                                                     const Spec& spec);

  // Session.
  Error Close() override;
  Receiver<Event> Events() override { return Receiver<Event>(events_); }
  Error Interrupt() override;
  Error RespondPermission(const std::string& request_id, const std::string& behavior,
                          bool always) override;
  Error Send(const UserMessage& msg) override;
  // Adds a message to the running turn: ErrSteerNotDelivered when the app server surely did
  // not take it, ErrSteerOutcomeUnknown when nobody can tell.
  Error Steer(const UserMessage& msg) override;
  std::string SessionID() override;

  // Capabilities.
  Receiver<AccountUpdate> AccountUpdates() override { return Receiver<AccountUpdate>(account_); }
  Receiver<CatalogUpdate> CatalogUpdates() override { return Receiver<CatalogUpdate>(catalog_); }
  std::optional<int> ExitCode() override;
  Result<std::string> NewMessageID() override;
  std::function<void()> PrepareSendStart() override;
  void InputWaits() override {}
  void InterruptWaits() override {}
  Error SetEffort(const std::string& level) override;
  Error SetModel(const std::string& model) override;
  Error SetPermissionMode(const std::string& mode) override;
  // A person's "cancel" goes to the app server as such; a cancelled question stops its
  // own turn.
  void CancelsPermission() override {}
  Error AnswerQuestions(const std::string& request_id,
                        const std::vector<std::vector<std::string>>& answers) override;
  // A person overrules a denial of the app server's reviewer once; true when the agent
  // must be asked to retry, since no turn runs to retry on its own.
  Result<bool> ApproveReview(const std::string& review_id) override;
  Error DismissReview(const std::string& review_id) override;
  Error RefuseReview(const std::string& review_id) override;
  // Claims the continuation of an exhausted capacity recovery: a CapacityRefusal names why
  // not; success leaves the new turn to the caller.
  Error ClaimCapacityContinue(const std::string& recovery_id) override;
  // Holds capacity reports back until the release, so they follow a switch's confirmation.
  std::function<void()> HoldControlReports() override;
  // Names the session's own thread over its app server (session_names.cc).
  Error SetThreadName(const Context& ctx, const std::string& session_id,
                      const std::string& name) override;

  // The running turn of the main thread, empty when none is known.
  std::string currentTurn();
  bool turnOver(const std::string& id);
  Error interrupt(std::chrono::nanoseconds budget);
  bool steerSupported() const { return steer_supported_; }
  bool capacitySupported() const { return capacity_supported_; }
  // For tests: the app server's process id.
  pid_t pid() const;
  // For tests: the capacity recovery record, and replacements of the wait between retries
  // and of the transport calls of the retry run.
  std::optional<CapacityRecovery> capacityRecovery();
  // For benchmarks: a session without an app server whose intake takes notifications of
  // thread as the transport's reader would give them; its events go to Events().
  static std::shared_ptr<CodexSession> intakeOnly(const std::string& thread,
                                                  bool capacity_supported);
  void intake(const std::string& method, std::string_view params) { note(method, params); }
  void closeEventsForBench();
  // The live state of the session's thread, read as the retry run reads it.
  Result<CapacityReadResult> readLiveState(const Context& ctx);
  void setCapacityHooks(CapacityWait wait, CapacityRPC rpc);

 private:
  CodexSession();

  Result<Event> handshake(const Context& ctx, const Spec& spec);
  void readMachineState(std::string model);
  void machineState(std::string model);
  void watch();
  void drainStderr();
  Error closeTransport();

  // MCP server start-up states: sources found by the handshake, notices held until the
  // thread is known.
  void prepareMCPStatus(const Context& ctx, const Spec& spec);
  void noteMCPStatus(const std::string& method, std::string_view params);
  void flushMCPStatus(const std::string& thread);
  void publishMCPStatus(const MCPStartupNotice& notice);

  // Notification intake, on the transport's reader.
  void note(const std::string& method, std::string_view params);
  void noteTurn(const std::string& method, std::string_view params);
  void startedTurn(const std::string& id);
  void endedTurn(const std::string& id);

  // Server requests: prepared on the reader, answered on their own tasks.
  AnswerStep prepareRequest(std::string_view id, const std::string& method,
                            std::string_view params);
  Answer approve(const std::string& id, const std::string& method, const std::string& params);

  // Approvals.
  json::Raw park(const std::string& id, const std::shared_ptr<PendingApproval>& rec, Event ev);
  int addApproval(const std::string& id, const std::shared_ptr<PendingApproval>& rec);
  int announce(const std::string& id, const std::shared_ptr<PendingApproval>& rec);
  std::shared_ptr<PendingApproval> takeApproval(const std::string& id,
                                                const PendingApproval* only = nullptr);
  // Answers a record taken out of the table. The resolved event rides with the answer,
  // so that the request's task emits it (never the caller, who may be the event reader).
  void resolveApproval(const std::string& id, const std::shared_ptr<PendingApproval>& rec,
                       const std::string& behavior, bool always);
  void retireTurnApprovals(const std::string& thread, const std::string& turn);
  void cancelApprovals();
  bool allowsForPerson(const PendingApproval& rec);
  bool startedInFullAccess(const std::string& turn);
  void recordTurnMode(const std::string& turn);
  std::string approvalKeyThread(const std::string& thread);
  json::Raw approveElicitation(const std::string& id, std::string_view params);

  // Questions.
  AnswerStep registerQuestion(const std::string& native_id, std::string_view params);
  Answer askQuestions(const std::string& our_id, const std::shared_ptr<PendingQuestions>& rec,
                      Event ev);
  std::pair<bool, Error> respondQuestions(const std::string& id, const std::string& behavior);
  void retireQuestionsFrom(const std::string& thread, const std::string& turn, bool close_all);
  void questionResolved(std::string_view params);
  void emitQuestion(const PendingQuestions* announcing, const std::string& id, Event ev);
  bool questionIsOver(const PendingQuestions& rec);
  std::string questionTurnKey(const std::string& thread, const std::string& turn);
  Error interruptQuestionFrom(const std::string& thread, const std::string& turn);

  // Reviews: every change is one step under emit_mu_ and review_mu_, whose changed records
  // are emitted in order.
  void noteReview(const std::string& method, std::string_view params);
  void emitReviews(const std::function<std::vector<Review>(ReviewTable&)>& step);
  void retireReviews();

  Error steer(std::chrono::nanoseconds budget, const UserMessage& msg);

  // Capacity recovery (capacity.cc): every control action runs inside beginControl.
  void initCapacity(bool supported);
  std::pair<bool, std::shared_ptr<CapacitySequence>> noteCapacity(const std::string& method,
                                                                  std::string_view params);
  void noteUnsupportedCapacity(const std::string& method, std::string_view params);
  std::unique_lock<std::mutex> beginControl();
  bool capacityBusy();
  void cancelCapacity();
  void shutdownCapacity();
  void capacityProgressLocked();
  std::shared_ptr<CapacitySequence> userTurnEndLocked(const std::string& thread);
  void retryTurnEndLocked();
  CapacityTurn* watchedTurnLocked();
  void armCapacityGuardLocked(CapacityTurn& t);
  bool capacityGuardLocked(const std::string& turn);
  void reportRecoveryLocked();
  void cancelRecoveryLocked();
  void endRecoveryLocked(const std::shared_ptr<CapacitySequence>& seq);
  void capacityReportLocked(const std::string& message, bool fatal,
                            const std::string& recovery_id = "");
  void capacityReportEventLocked(Event ev);
  void runCapacity(std::shared_ptr<CapacitySequence> seq);
  Error claimCapacity(const std::shared_ptr<CapacitySequence>& seq);
  bool waitCapacityOutcome(const std::shared_ptr<CapacitySequence>& seq);
  enum class Reconciled { kNotCurrent, kEnded, kStillRunning };
  Reconciled reconcileCapacity(const std::shared_ptr<CapacitySequence>& seq);
  bool confirmEligible(const std::shared_ptr<CapacitySequence>& seq);
  Error capacityCall(const Context& ctx, const std::string& method, const std::string& params,
                     json::Raw* result);
  Result<CapacityReadResult> readCapacityState(const Context& ctx, const std::string& thread);
  // An event from the caller's task, which may be the event reader: never waits for room.
  void emitFromCaller(Event ev);

  // The origin timer: releases notifications of unknown threads once they are 2 s old.
  void armOriginTimerLocked();
  void emitOrigin(Event ev);

  void emit(Event ev);
  void emitCatalog(CatalogUpdate update);
  void emitAccount(AccountUpdate update);
  void debug(std::string_view line) const;
  int64_t nowMS() const;
  bool waitExit(std::chrono::nanoseconds grace);
  std::string exitMessage();
  std::string stderrTail();
  Error redact(Error err) const;

  // Process.
  std::shared_ptr<procgroup::Group> group_;
  std::shared_ptr<procwait::Waiter> waiter_;
  std::shared_ptr<procwait::PipeReader> stderr_;
  std::shared_ptr<std::stop_callback<std::function<void()>>> on_cancel_;
  std::shared_ptr<StdioTransport> tr_;

  // Adapter facts the session keeps.
  ClientInfo client_info_;
  std::string codex_home_;
  std::shared_ptr<CatalogState> catalog_state_;
  ClockFunc now_;
  DebugFunc debugf_;
  std::shared_ptr<SecretRedactor> redactor_;

  // Queues.
  std::shared_ptr<Chan<Event>> events_;
  std::shared_ptr<Chan<AccountUpdate>> account_;
  std::shared_ptr<Chan<CatalogUpdate>> catalog_;
  std::mutex emit_mu_;  // guards chans_off_ and orders sends to the three queues
  bool chans_off_ = false;

  std::mutex account_mu_;  // guards account_epoch_
  uint64_t account_epoch_ = 0;

  // Life.
  std::stop_source done_;
  std::stop_source handshook_;
  std::atomic<bool> machine_started_{false};
  std::stop_source machine_done_;
  std::atomic<bool> stopping_{false};
  // Requested by Close: an event that finds the queue full is dropped rather than waited
  // for, since the one who reads the queue may be the one closing.
  std::stop_source emits_stop_;
  std::atomic<bool> writes_dead_{false};
  std::mutex close_mu_;  // guards close_done_
  bool close_done_ = false;

  bool steer_supported_ = false;     // written once by the handshake
  bool capacity_supported_ = false;  // written once by the handshake
  bool full_access_start_ = false;   // the session starts in "full-access"

  std::atomic<uint64_t> sends_{0};

  mutable std::mutex thread_mu_;  // guards thread_id_
  std::string thread_id_;

  std::mutex send_mu_;     // held for the whole of a Send
  std::mutex control_mu_;  // serialises control operations
  std::mutex turn_mu_;     // guards the turn record
  std::string turn_id_;
  std::string turn_ended_;
  std::shared_ptr<std::stop_source> start_ready_;  // a turn start is in flight

  // Switches and Full access.
  struct TurnOverrides {
    std::string effort;
    std::string model;
    std::string approval_policy;
    std::string sandbox_type;
    bool full_access = false;
  };
  std::mutex switch_mu_;  // guards switched_
  TurnOverrides switched_;
  bool start_full_ = false;          // guarded by turn_mu_
  std::map<std::string, bool> turn_full_;  // guarded by turn_mu_

  // Approvals.
  std::mutex approval_mu_;  // guards the approval table, its records' flags and full_access_
  std::map<std::string, std::shared_ptr<PendingApproval>> approvals_;
  std::set<std::pair<std::string, std::string>> approval_ended_;
  bool approvals_off_ = false;
  bool full_access_ = false;
  std::chrono::nanoseconds approval_timeout_{0};

  // Questions.
  std::mutex question_mu_;  // guards everything below and each record's flags
  std::map<std::string, std::shared_ptr<PendingQuestions>> questions_;
  std::map<std::string, std::string> question_native_;
  bool questions_off_ = false;
  std::string question_instance_;
  uint64_t question_next_ = 0;
  std::set<std::string> question_ended_;

  MCPObservationState mcp_state_;

  const std::unique_ptr<CapacityState> cap_;

  // The review table and the parser are behind pointers so that this header needs only
  // their names.
  std::mutex review_mu_;  // guards reviews_
  const std::unique_ptr<ReviewTable> reviews_;

  std::mutex parser_mu_;  // guards parser_ and origin_timer_
  const std::unique_ptr<Parser> parser_;
  bool origin_timer_ = false;

  std::mutex stderr_mu_;  // guards stderr_lines_ and stderr_done_
  std::condition_variable stderr_cv_;
  std::deque<std::string> stderr_lines_;
  bool stderr_done_ = false;
};

}  // namespace rorara::agent::codex
