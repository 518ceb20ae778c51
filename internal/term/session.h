// One terminal pane's shell: a command on a pseudo-terminal whose output is kept in a
// ring, read by the scanners and handed to subscribers. The session outlives its process:
// it restarts in place as a new generation and ends only at Close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/term/echo_filter.h"
#include "internal/term/pty.h"
#include "internal/term/ring.h"
#include "internal/term/status.h"

namespace rorara::term {

extern const Error ErrClosed;       // "session is closed"
extern const Error ErrRunning;      // "session is running"
extern const Error ErrBusyUnknown;  // "the pane's processes cannot be inspected"

enum class EventKind : int { kOutput = 0, kExit = 1 };

struct Event {
  EventKind kind = EventKind::kOutput;
  Chunk chunk;        // empty for an exit
  int exit_code = 0;  // 0 for output
};

// One subscription: a bounded queue that the session closes when it drops the subscriber.
struct Sub {
  std::shared_ptr<Chan<Event>> C;
};

class Session;

// Each hook may be empty; none is called while the session's state lock is held.
struct Hooks {
  std::function<void(uint64_t seq)> on_output;
  std::function<void(int code)> on_exit;
  std::function<void(int code, uint64_t gen, Session* s)> on_exit_generation;
  std::function<void(int status, int64_t start_ms, int64_t end_ms)> on_command_end;
  std::function<void(const std::string& line)> on_last_line;
  std::function<void(const std::vector<ProgramStatus>& statuses)> on_program_status;
};

struct Config {
  std::vector<std::string> command;  // empty: the default shell, resolved at every start
  std::string cwd;
  uint16_t cols = 0;  // 0: 80 columns and 24 rows at start
  uint16_t rows = 0;
  int64_t ring_bytes = 0;  // 0 or less: kDefaultRingBytes
  std::string pane_id;
  std::string shim_bin_dir;
  std::string shell_integration_dir;
  std::shared_ptr<const std::string> history;
  Hooks hooks;
  Spawner spawner;  // empty: StartPty
  // Clocks, injectable for tests: steady time for budgets and cool-downs, and wall time in
  // Unix milliseconds for command marks.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<int64_t()> unix_ms;
};

class Session {
 public:
  static constexpr auto kRepaintCooldown = std::chrono::seconds(1);
  static constexpr auto kRepaintNudgeDelay = std::chrono::milliseconds(80);
  static constexpr auto kDrainWait = std::chrono::milliseconds(500);
  static constexpr size_t kReadBytes = 32768;
  static constexpr int kDefaultQueue = 1024;

  static Result<std::unique_ptr<Session>> Spawn(Config cfg);
  // Closes the session and waits for its tasks. Must not run on one of the session's own
  // tasks (a hook).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Sub Subscribe(int capacity = 0);
  // A subscriber that paces the session: when its queue is full the output waits for room
  // instead of dropping the subscriber, so the pseudo-terminal is read no faster than the
  // subscriber takes the output. Unsubscribing (or closing the session) releases the wait.
  Sub SubscribePaced(int capacity);
  void Unsubscribe(const Sub& sub);
  Result<size_t> Write(std::string_view data);
  // Typing on the daemon's behalf (injected lines, stored secrets): one write under the
  // input lock; a secret is accounted for by the echo filter without its text.
  Result<size_t> TypeInput(std::string_view data, bool secret);
  Error Resize(uint16_t cols, uint16_t rows);
  bool Repaint();
  Error Restart();
  Error Close();
  Result<bool> Busy();
  Result<Mode> ConsoleMode();

  std::shared_ptr<const std::string> History();
  void SetHistory(std::shared_ptr<const std::string> history);
  int Pid();
  std::vector<std::string> Argv();
  bool Running();
  // The last exit code and whether the process has exited.
  std::pair<int, bool> ExitCode();
  uint64_t Generation();
  std::vector<ProgramStatus> ProgramStatuses();

  Ring& ring() { return ring_; }
  const std::string& pane_id() const { return cfg_.pane_id; }

 private:
  struct Runner;
  class Replier;
  explicit Session(Config cfg);

  Error Start();
  void Run(std::shared_ptr<PtyProcess> pty, uint64_t gen, std::shared_ptr<EchoFilter> echo);
  // reads counts the reads, so that the end of a process waits for a pump still busy.
  void Pump(const std::shared_ptr<PtyProcess>& pty, uint64_t gen,
            const std::shared_ptr<EchoFilter>& echo, std::atomic<uint64_t>* reads);
  void Emit(EventKind kind, const Chunk& chunk, int exit_code, uint64_t gen);
  void DetachAllLocked();
  void PublishStatus();
  void RepaintLoop(std::stop_token stop);
  Result<size_t> WriteInput(std::string_view data, bool secret, bool person);
  std::chrono::steady_clock::time_point SteadyNow();
  int64_t UnixMs();

  Config cfg_;  // cols and rows are guarded by mu_; the rest is set once
  Ring ring_;

  // Lock order: lifecycle_mu_, size_mu_, input_mu_ and publish_mu_ are taken before mu_.
  std::mutex lifecycle_mu_;  // serialises Restart and Close
  std::mutex input_mu_;      // serialises every write into the process
  std::mutex size_mu_;       // serialises Resize, Repaint and the end of a repaint
  std::mutex publish_mu_;    // keeps status publications in order, never overlapping

  // mu_ guards the fields below; held only for field reads and writes and queue sends
  // that never wait.
  std::mutex mu_;
  std::shared_ptr<const std::string> history_;
  std::shared_ptr<PtyProcess> pty_;
  std::shared_ptr<EchoFilter> echo_;
  int pid_ = 0;
  std::vector<std::string> argv_;
  uint64_t gen_ = 0;
  bool exited_ = false;
  int exit_code_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Chan<Event>>> subs_;
  std::vector<std::shared_ptr<Chan<Event>>> paced_;
  std::chrono::steady_clock::time_point started_at_;
  StatusRecords status_;
  bool repainting_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_repaint_;
  std::optional<std::chrono::steady_clock::time_point> repaint_due_;
  std::condition_variable_any repaint_cv_;

  // runners_mu_ guards runners_: one task per generation, joined at destruction.
  std::mutex runners_mu_;
  std::vector<std::unique_ptr<Runner>> runners_;
  std::jthread repaint_thread_;
};

}  // namespace rorara::term
