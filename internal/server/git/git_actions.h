// git: the git requests of clients, answered off the connection's lanes; calls control for
// the reader route and frames, workspaces for the folders, and the repository reads of
// internal/git.
//
// The git requests of the control protocol (the branch list and actions, git.changes,
// git.diff, git.log, git.commit.files): checked on the connection's reader, run off the
// lanes on a task of their own, and answered by that task. Calls the repository reads and
// branch actions of internal/git, the store for the target folder and the native gate.
//
// Locking: `gitActionRuns::mu_` guards its fields; nothing is called under it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/server/wait_group.h"

namespace rorara::state {
class Store;
struct Worktree;
}  // namespace rorara::state

namespace rorara::server {

class ControlConnection;
class NativeAdmission;
struct ControlRequest;

inline constexpr int kMaxGitAsks = 4;

// "too many long-running requests (git actions, adapt checks) are outstanding on this
// connection", coded conflict.
const Error& errTooManyGitAsks();
// "the daemon is shutting down", coded conflict.
const Error& errGitShuttingDown();
// "This worktree is tied to its branch", coded invalid_state.
const Error& errWorktreeTiedToBranch();

// The parameters of a git request, read again from the frame's own JSON.
struct gitActionParams {
  std::string Branch, Name, Path, List, Commit, Cursor;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("branch", &gitActionParams::Branch),
                           json::Field("name", &gitActionParams::Name),
                           json::Field("path", &gitActionParams::Path),
                           json::Field("list", &gitActionParams::List),
                           json::Field("commit", &gitActionParams::Commit),
                           json::Field("cursor", &gitActionParams::Cursor));
  }
};

// The registry of running off-lane tasks: one context shared by every run, cancelled by
// stop, which then waits until each run has sent its reply and ended.
class gitActionRuns {
 public:
  struct Started {
    Context ctx;
    std::function<void()> done;  // marks the run ended; call once
  };
  // A new run, or errGitShuttingDown once stop has begun.
  Result<Started> start();
  // Refuses new runs, cancels the running ones and waits for them; once.
  void stop();

 private:
  std::mutex mu_;
  std::optional<Context> ctx_;
  bool stopped_ = false;
  std::shared_ptr<WaitGroup> wg_ = std::make_shared<WaitGroup>();
};

// The git types routed to connGitAction.
bool isGitActionType(std::string_view type);
// The read types, which never trigger a git refresh.
bool isGitRead(std::string_view type);

// Answers a git request on the reader; true when the connection must close (queueing an
// early answer failed).
bool connGitAction(ControlConnection& conn, ControlRequest& req);

// Where a request runs.
struct gitTarget {
  std::string workspaceID;
  std::string dir;
  bool worktree = false;
};
Result<gitTarget> gitActionTarget(const state::Store& store, const ControlRequest& req);

// The wire form of a git error.
Error gitActionError(const Error& err);

// Starts work on a task of its own under the connection's bound, or answers at once; true
// when the connection must close. The work gets the runs' shared context, never the
// request's, so a client that goes away does not stop git.
// Posts an early error answer from the reader; true when the connection is closed or its
// outbox is full, so the reader stops.
bool AnswerNow(ControlConnection& conn, int64_t id, const Error& err);

using offLaneWork = std::function<Result<std::string>(const Context&)>;
bool runOffLane(ControlConnection& conn, const ControlRequest& req, offLaneWork work);

// A counted background task at the native gate: fn runs on a task of its own, the gate is
// left when it returns, then after runs (so a waiter on after sees the gate left too).
Error nativeGo(NativeAdmission& gate, std::function<void()> fn, std::function<void()> after);

// The folder of a workspace and whether the workspace exists.
std::pair<std::string, bool> workspaceFolder(const state::Store& store, const std::string& id);
// The path in the form comparisons use: resolved, and spelled under the checkout folder
// when it lies inside it.
std::string worktreeSpelling(const std::string& checkout, const std::string& path);
// The live worktree record of the workspace at folder: by path, then by the folder in the
// checkout's form.
std::optional<state::Worktree> recordAt(const state::Store& store, const std::string& workspace_id,
                                        const std::string& checkout, const std::string& folder);

}  // namespace rorara::server
