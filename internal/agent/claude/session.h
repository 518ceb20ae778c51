// One Claude Code CLI child driven over its standard input and output. The output pump
// feeds each line to the parser and its results to three bounded queues (events wait for
// room, account and catalog updates are dropped when full); a standard-error reader keeps
// the last lines for a start-failure message; the control channel matches requests with
// the CLI's answers.
//
// Lock order: close_mu_, then write_mu_; emit_mu_ is taken alone (an event waits for room
// under it); ctrl_mu_, stderr_mu_ and silence_mu_ are leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/claude/hooks.h"
#include "internal/agent/contract.h"
#include "internal/agent/procgroup/fwd.h"
#include "internal/agent/procwait/fwd.h"
#include "internal/agent/procwait/process.h"

namespace rorara::agent::claude {

class Adapter;
class Parser;
struct ControlResult;

class ClaudeSession : public Session,
                      public Steerer,
                      public Switcher,
                      public SpeedSwitcher,
                      public AccountReporter,
                      public CatalogReporter,
                      public QuestionAnswerer,
                      public ExitCoder,
                      public SubagentStopper,
                      public MessageIDs,
                      public ProcessOutputReader,
                      public ContextReporter,
                      public std::enable_shared_from_this<ClaudeSession> {
 public:
  ~ClaudeSession() override;

  static Result<std::shared_ptr<ClaudeSession>> Start(Adapter& adapter, const Context& ctx,
                                                      Spec spec);

  // Session.
  Error Close() override;
  Receiver<Event> Events() override { return Receiver<Event>(events_); }
  Error Interrupt() override;
  Error RespondPermission(const std::string& request_id, const std::string& behavior,
                          bool always) override;
  Error Send(const UserMessage& msg) override;
  std::string SessionID() override;

  // Capabilities.
  Error Steer(const UserMessage& msg) override;
  Error SetEffort(const std::string& level) override;
  Error SetModel(const std::string& model) override;
  Error SetPermissionMode(const std::string& mode) override;
  Error SetSpeed(const std::string& speed) override;
  Receiver<AccountUpdate> AccountUpdates() override { return Receiver<AccountUpdate>(account_); }
  Receiver<CatalogUpdate> CatalogUpdates() override { return Receiver<CatalogUpdate>(catalog_); }
  Error AnswerQuestions(const std::string& request_id,
                        const std::vector<std::vector<std::string>>& answers) override;
  std::optional<int> ExitCode() override;
  Error StopSubagent(const std::string& task_id) override;
  Result<ProcessOutput> ReadProcessOutput(const std::string& task_id) override;
  Result<agent::ContextUsage> ContextUsage(const Context& ctx, const std::string& detail) override;
  Result<std::string> NewMessageID() override;

  // For tests: the process id of the CLI.
  pid_t pid() const;

 private:
  ClaudeSession();

  void Pump();
  void DrainStderr();
  void SilenceLoop();
  void Emit(Event ev);
  void EmitAccount(AccountUpdate update);
  void EmitCatalog(CatalogUpdate update);
  void Debug(std::string_view line) const;

  // One whole line to the CLI's input, waiting at most write_timeout_ for room.
  Error WriteLine(std::string line);
  template <class T>
  Error WriteJSON(const T& record);
  template <class Body>
  Error ControlRequest(const std::string& id, const Body& body);
  template <class Body>
  Error Control(const std::string& prefix, const Body& body);
  void DeliverControl(const ControlResult& result);
  // A waiter for the answer to the control request id, until ForgetControl.
  std::shared_ptr<Chan<ControlResult>> AwaitControl(const std::string& id);
  void ForgetControl(const std::string& id);

  void WatchPromptSilence(uint64_t noted);
  void OnCLIOutput();
  void StopSilence();
  std::string ExitBeforeStartMessage();

  std::shared_ptr<procgroup::Group> group_;
  std::shared_ptr<procwait::Waiter> waiter_;
  std::shared_ptr<procwait::PipeReader> stdout_;
  std::shared_ptr<procwait::PipeReader> stderr_;
  // Behind a pointer so that this header needs only the parser's name.
  const std::unique_ptr<Parser> parser_;
  DebugFunc debugf_;
  std::vector<std::string> tools_denied_;
  std::chrono::nanoseconds ctrl_timeout_{0};
  std::chrono::nanoseconds silence_timeout_{0};
  std::chrono::nanoseconds write_timeout_{0};

  std::shared_ptr<Chan<Event>> events_;
  std::shared_ptr<Chan<AccountUpdate>> account_;
  std::shared_ptr<Chan<CatalogUpdate>> catalog_;

  std::mutex write_mu_;  // each line whole; guards stdin_
  procwait::UniqueFd stdin_;
  procwait::UniqueFd wake_;  // an eventfd that Close signals to free a waiting writer

  // The done signal: the pump has finished (child reaped, readers ended).
  std::stop_source done_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> writes_dead_{false};
  std::atomic<bool> saw_protocol_{false};

  std::mutex close_mu_;  // guards close_done_
  bool close_done_ = false;

  std::mutex emit_mu_;  // guards chans_off_ and orders sends to the three queues
  bool chans_off_ = false;

  std::mutex stderr_mu_;  // guards stderr_lines_ and stderr_done_
  std::condition_variable stderr_cv_;
  std::deque<std::string> stderr_lines_;
  bool stderr_done_ = false;

  mutable std::mutex id_mu_;  // guards session_id_
  std::string session_id_;

  std::atomic<uint64_t> interrupt_{0};
  std::atomic<uint64_t> ctrl_seq_{0};
  std::mutex ctrl_mu_;  // guards ctrl_wait_ and full_in_flight_
  bool full_in_flight_ = false;  // the CLI is computing a full context report
  std::map<std::string, std::shared_ptr<Chan<ControlResult>>> ctrl_wait_;

  std::mutex silence_mu_;  // guards the silence watch below
  std::condition_variable_any silence_cv_;
  bool silence_pending_ = false;
  uint64_t output_generation_ = 0;
  uint64_t silence_generation_ = 0;
  std::chrono::steady_clock::time_point silence_deadline_;

  // Cancelling the start context kills the group.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_cancel_;
};

}  // namespace rorara::agent::claude
