// The workspace git refresher: keeps every workspace's folder flag, git facts and origin
// current in the state, on a fixed tick for all workspaces and on a trigger for one. Only
// workspaces with a live pane get the full git read each tick; every workspace gets the
// folder check and the origin read. A refresh that changed nothing broadcasts nothing.
//
// Locking: `qmu_` guards the trigger queue, the pending tick and the stop flag; `mu_`
// guards `running_`. Neither is held while reading git or calling the store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace rorara::git {
struct Origin;
}

namespace rorara::state {
class Store;
struct GitInfo;
struct StateSnapshot;
}  // namespace rorara::state

namespace rorara::server {

// The store operations the refresher uses; each answers whether anything changed.
class gitStore {
 public:
  virtual ~gitStore() = default;
  virtual state::StateSnapshot SnapshotRev() = 0;
  virtual bool SetWorkspaceFolderMissing(const std::string& id, bool missing) = 0;
  virtual bool SetWorkspaceGit(const std::string& id, const std::optional<state::GitInfo>& git) = 0;
  virtual bool SetWorkspaceOrigin(const std::string& id, const std::string& origin,
                                  const std::string& origin_url) = 0;
};
// The store itself behind that interface.
std::unique_ptr<gitStore> storeGitStore(state::Store* store);

class gitRefresher {
 public:
  using Leave = std::function<void()>;
  using Admit = std::function<Result<Leave>(const Context&)>;
  using LivePanes = std::function<std::set<std::string>()>;
  // The git facts of a folder: none when it is not a repository, an error when unknown.
  using Reader =
      std::function<Result<std::optional<state::GitInfo>>(const Context&, const std::string&)>;
  // The origin of a folder: none when it has none; an error when the read was stopped.
  using OriginReader =
      std::function<Result<std::optional<git::Origin>>(const Context&, const std::string&)>;

  static constexpr size_t kTriggerQueue = 16;
  static constexpr size_t kSlots = 4;
  static constexpr std::chrono::seconds kTick{8};
  static constexpr std::chrono::seconds kTimeout{5};

  gitRefresher(std::unique_ptr<gitStore> store, LivePanes live_panes, Reader read,
               std::function<void()> broadcast, std::chrono::nanoseconds timeout);
  ~gitRefresher();  // stop()
  gitRefresher(const gitRefresher&) = delete;
  gitRefresher& operator=(const gitRefresher&) = delete;

  // Set before start; none turns the gate or the origin reads off.
  Admit admit;
  OriginReader readOrigin;

  // Runs the loop on the caller's task until stop: a trigger refreshes one workspace, a
  // tick every workspace. With a period above zero the loop ticks by itself, the first
  // tick one period after the start; ticks that pile up while it works are merged.
  void run(std::chrono::nanoseconds period);
  // run on a task of the refresher's own.
  void start(std::chrono::nanoseconds period);
  // Cancels every read, ends the loop and waits until it has ended. Later calls do nothing.
  void stop();

  // Queues a refresh of one workspace without waiting; false when the queue was full and
  // the request was dropped.
  bool trigger(const std::string& workspace_id);
  // A tick from outside the loop's own clock.
  void tick();

  // One refresh of every workspace, or of one; each answers whether it broadcast.
  bool refreshAll();
  bool refreshOne(const std::string& workspace_id);

 private:
  struct target {
    std::string id;
    std::string cwd;
    bool full = false;
  };

  bool begin();
  void end();
  bool readInto(const std::string& id, const std::string& folder);
  bool originInto(const std::string& id, const std::string& folder);
  std::optional<Leave> admitted();

  std::unique_ptr<gitStore> store_;
  LivePanes live_panes_;
  Reader read_;
  std::function<void()> broadcast_;
  const std::chrono::nanoseconds timeout_;
  Context ctx_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::string> triggers_;
  bool tick_ = false;
  bool stop_ = false;
  bool looping_ = false;  // run is in its loop
  std::condition_variable stopped_cv_;

  std::mutex mu_;
  bool running_ = false;

  std::once_flag stop_once_;
  std::thread thread_;
};

// Whether folder is gone, checked on a task of its own so that a drive that stopped
// answering cannot hang the caller: {gone, answered}; not answered after limit or once
// ctx is done.
std::pair<bool, bool> folderGoneWithin(const Context& ctx, const std::string& folder,
                                       std::chrono::nanoseconds limit);
// The check itself: a folder is there; anything else that exists, or nothing at that
// path, is gone; a failure to look (access, device) is not gone.
bool folderGoneStat(const std::string& folder);

}  // namespace rorara::server
