// panes: terminal panes (creation, names, drivers, stream, history, previews, origin, resume,
// restarts); calls control (frames, host), agents for agent panes, workspaces for ServerOf.
//
// What the Server keeps for terminal panes beside its session maps: the coalescing state
// notifier, the per-pane flusher of held-back previews, the history store, the rename
// locks, the restart budget and the count of restarts in flight. Each guards itself; none
// of their locks is held while a broadcast, a flush or a file write runs, except historyMu,
// which serialises history file writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/history/history.h"
#include "internal/server/control/control_table.h"
#include "internal/server/wait_group.h"
#include "internal/state/pane_spec.h"
#include "internal/term/status.h"

namespace rorara::server {

// A one-shot timer source: runs fn after delay on a timer task; the result stops it.
using AfterFn =
    std::function<std::function<void()>(std::chrono::nanoseconds delay, std::function<void()> fn)>;
// One timer thread for the whole daemon.
std::function<void()> realAfter(std::chrono::nanoseconds delay, std::function<void()> fn);

// Broadcasts caused by terminal output: at most one a second; the first after a quiet
// second runs at once on the timer task.
class StateNotifier {
 public:
  AfterFn after;                    // realAfter when empty
  std::function<SystemTime()> now;  // the system clock when empty
  std::function<void()> fire;       // runs instead of the given function when set

  void notifyWith(std::function<void()> fn);
  void stop();

 private:
  SystemTime clock();
  std::mutex mu_;
  bool pending_ = false;
  SystemTime last_{};
  std::function<void()> stop_t_;
  bool closed_ = false;
};

// One pending flush of a held-back last text per pane.
class LastTextFlusher {
 public:
  AfterFn after;
  std::function<SystemTime()> now;

  void schedule(const std::string& pane_id, SystemTime at, std::function<void()> flush);
  void stop();

 private:
  std::mutex mu_;
  std::map<std::string, std::function<void()>> timers_;
  bool closed_ = false;
};

// The automatic-restart budget: 3 claims in any 10 minutes per pane.
struct RestartPolicy {
  int cap = 3;
  std::chrono::nanoseconds window = std::chrono::seconds(600);
  std::function<SystemTime()> now;

  // The pruned history and, when allowed, the claim appended.
  std::pair<bool, std::vector<SystemTime>> allow(const std::vector<SystemTime>& history) const;
  std::vector<SystemTime> giveBack(const std::vector<SystemTime>& history,
                                   SystemTime claimed) const;
  SystemTime clock() const;
};

// A failed agent CLI start. The payload of a Typed error.
struct SpawnError {
  std::string prefix;
  Error cause;
  bool reported = false;
};
Error MakeSpawnError(std::string prefix, Error cause, bool reported);
// The innermost cause below every SpawnError of the chain.
Error SpawnErrorCause(const Error& err);
// True when this error or a SpawnError below it is marked reported.
bool SpawnErrorReported(const Error& err);
// Whether a failed automatic restart halts further restarts; the SpawnError when it does.
std::pair<const SpawnError*, bool> haltingSpawnFailure(const Error& err);

// What pane.create carries, from the control request or from an internal caller.
struct PaneCreateRequest {
  std::string tab_id;
  std::string kind;
  std::string cwd;
  std::vector<std::string> command;
  std::string raw;  // the whole request frame, for the size and the raw command
  std::string first_message;
  std::string worktree;  // raw JSON of the top-level worktree, or empty
  std::string agent;     // raw JSON of the agent object, or empty
  int protocol = 2;
  ScopeSet scopes = ScopeSet::All();
  std::string opened_by;
  bool keep_on_exit = false;
  // A session started by another: the first message's origin, the wait that links it to
  // its parent and its starting priority.
  std::string first_origin;
  std::optional<state::AwaitLink> await;
  std::string priority;
};

class PaneRuntime {
 public:
  explicit PaneRuntime(const std::string& state_path);

  StateNotifier state_soon;
  LastTextFlusher last_text;
  std::unique_ptr<history::Store> history;  // null without a state file path
  std::mutex history_mu;                    // serialises history writes and deletes
  RestartPolicy restart_policy;
  WaitGroup restarts_in_flight;
  // Exit handlers of terminal sessions past their first check: Close waits for them.
  WaitGroup exits_in_flight;
  // The pause between two resumed panes.
  std::function<void(std::chrono::nanoseconds)> resume_wait;
  std::chrono::nanoseconds history_interval = std::chrono::seconds(30);

  // The history saver's task: stopped by stopHistorySave.
  std::mutex saver_mu;
  std::jthread saver;

  std::shared_ptr<std::mutex> renameLock(const std::string& pane_id, bool exists);
  void dropRenameLock(const std::string& pane_id);

 private:
  std::mutex rename_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> rename_locks_;
};

// Title rules shared by every path that names a pane or a tab.
Result<std::string> sanitiseTitle(std::string_view field, std::string_view text);
Result<std::string> sanitiseTabName(std::string_view name);
// The last path element of the command's first word, the default shell for an empty one.
std::string commandTitle(const std::vector<std::string>& command);
// The program status a terminal pane shows: the most urgent of those reported.
const term::ProgramStatus* paneProgramStatus(const std::vector<term::ProgramStatus>& statuses);

}  // namespace rorara::server
