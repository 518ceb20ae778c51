#include "internal/server/workspaces/git_refresh.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/chan.h"
#include "internal/base/log.h"
#include "internal/git/repo.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

class storeAdapter : public gitStore {
 public:
  explicit storeAdapter(state::Store* store) : store_(store) {}
  state::StateSnapshot SnapshotRev() override { return store_->SnapshotRev(); }
  bool SetWorkspaceFolderMissing(const std::string& id, bool missing) override {
    return store_->SetWorkspaceFolderMissing(id, missing);
  }
  bool SetWorkspaceGit(const std::string& id, const std::optional<state::GitInfo>& git) override {
    return store_->SetWorkspaceGit(id, git);
  }
  bool SetWorkspaceOrigin(const std::string& id, const std::string& origin,
                          const std::string& origin_url) override {
    return store_->SetWorkspaceOrigin(id, origin, origin_url);
  }

 private:
  state::Store* store_;
};

}  // namespace

std::unique_ptr<gitStore> storeGitStore(state::Store* store) {
  return std::make_unique<storeAdapter>(store);
}

gitRefresher::gitRefresher(std::unique_ptr<gitStore> store, LivePanes live_panes, Reader read,
                           std::function<void()> broadcast, std::chrono::nanoseconds timeout)
    : store_(std::move(store)),
      live_panes_(std::move(live_panes)),
      read_(std::move(read)),
      broadcast_(std::move(broadcast)),
      timeout_(timeout),
      ctx_(Context::Background().WithCancel()) {}

gitRefresher::~gitRefresher() { stop(); }

void gitRefresher::start(std::chrono::nanoseconds period) {
  std::lock_guard lock(qmu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this, period] { run(period); });
}

void gitRefresher::stop() {
  std::call_once(stop_once_, [this] {
    ctx_.Cancel();
    std::unique_lock lock(qmu_);
    stop_ = true;
    qcv_.notify_all();
    std::thread t = std::move(thread_);
    stopped_cv_.wait(lock, [&] { return !looping_; });
    lock.unlock();
    if (t.joinable()) t.join();
  });
}

bool gitRefresher::trigger(const std::string& workspace_id) {
  std::lock_guard lock(qmu_);
  if (stop_ || triggers_.size() >= kTriggerQueue) return false;
  triggers_.push_back(workspace_id);
  qcv_.notify_one();
  return true;
}

void gitRefresher::tick() {
  std::lock_guard lock(qmu_);
  tick_ = true;
  qcv_.notify_one();
}

void gitRefresher::run(std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  const bool ticking = period > std::chrono::nanoseconds::zero();
  Clock::time_point next = Clock::now() + (ticking ? period : std::chrono::nanoseconds::zero());
  std::unique_lock lock(qmu_);
  looping_ = true;
  while (!stop_) {
    auto ready = [&] { return stop_ || tick_ || !triggers_.empty(); };
    if (ticking) {
      if (!qcv_.wait_until(lock, next, ready)) tick_ = true;
    } else {
      qcv_.wait(lock, ready);
    }
    if (stop_) break;
    if (ticking && Clock::now() >= next) {
      tick_ = true;
      // One tick stands for all that passed while the loop worked.
      next += period;
      if (next <= Clock::now()) next = Clock::now() + period;
    }
    if (!triggers_.empty()) {
      std::string id = std::move(triggers_.front());
      triggers_.pop_front();
      lock.unlock();
      refreshOne(id);
      lock.lock();
      continue;
    }
    if (tick_) {
      tick_ = false;
      lock.unlock();
      refreshAll();
      lock.lock();
    }
  }
  looping_ = false;
  stopped_cv_.notify_all();
}

bool gitRefresher::begin() {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

void gitRefresher::end() {
  std::lock_guard lock(mu_);
  running_ = false;
}

std::optional<gitRefresher::Leave> gitRefresher::admitted() {
  if (!admit) return Leave([] {});
  auto leave = admit(ctx_);
  if (!leave.ok()) return std::nullopt;
  return std::move(leave).value();
}

bool gitRefresher::refreshAll() {
  if (!begin()) return false;
  if (ctx_.Done()) {
    end();
    return false;
  }
  state::StateSnapshot snap = store_->SnapshotRev();
  std::set<std::string> live = live_panes_ ? live_panes_() : std::set<std::string>{};
  std::vector<target> targets;
  for (const state::Workspace& w : snap.state.workspaces) {
    if (w.cwd.empty()) continue;
    target t{.id = w.id, .cwd = w.cwd};
    for (const state::Tab& tab : w.tabs) {
      for (const state::Pane& p : tab.panes) t.full = t.full || live.count(p.id) > 0;
    }
    targets.push_back(std::move(t));
  }

  std::atomic<bool> changed{false};
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < targets.size(); i = next++) {
      const target& t = targets[i];
      auto [gone, answered] = folderGoneWithin(ctx_, t.cwd, timeout_);
      if (answered && store_->SetWorkspaceFolderMissing(t.id, gone)) changed = true;
      if (t.full && readInto(t.id, t.cwd)) changed = true;
      if (originInto(t.id, t.cwd)) changed = true;
    }
  };
  // At most kSlots targets are worked on at once.
  std::vector<std::thread> workers;
  size_t n = std::min(kSlots, targets.size());
  for (size_t i = 1; i < n; ++i) workers.emplace_back(work);
  if (n > 0) work();
  for (std::thread& t : workers) t.join();
  end();
  if (!changed) return false;
  if (broadcast_) broadcast_();
  return true;
}

bool gitRefresher::refreshOne(const std::string& workspace_id) {
  if (!begin()) return false;
  if (ctx_.Done()) {
    end();
    return false;
  }
  std::string cwd;
  {
    state::StateSnapshot snap = store_->SnapshotRev();
    for (const state::Workspace& w : snap.state.workspaces) {
      if (w.id == workspace_id) cwd = w.cwd;
    }
  }
  bool changed = false;
  if (!cwd.empty()) {
    changed = readInto(workspace_id, cwd);
    changed = originInto(workspace_id, cwd) || changed;
  }
  end();
  if (!changed) return false;
  if (broadcast_) broadcast_();
  return true;
}

bool gitRefresher::readInto(const std::string& id, const std::string& folder) {
  std::optional<Leave> leave = admitted();
  if (!leave) return false;
  bool changed = false;
  if (!ctx_.Done()) {
    Context rctx = ctx_.WithTimeout(timeout_);
    auto facts = read_(rctx, folder);
    rctx.Cancel();
    if (facts.ok()) {
      changed = store_->SetWorkspaceGit(id, *facts);
    } else if (!ctx_.Done()) {
      // The facts stay as they were.
      Logf("kevro: read git state of {}: {}", folder, facts.error());
    }
  }
  (*leave)();
  return changed;
}

bool gitRefresher::originInto(const std::string& id, const std::string& folder) {
  if (!readOrigin || ctx_.Done()) return false;
  std::optional<Leave> leave = admitted();
  if (!leave) return false;
  Context rctx = ctx_.WithTimeout(timeout_);
  auto origin = readOrigin(rctx, folder);
  // A read that ran out of time (or a refresher that is stopping) never clears the origin.
  bool ended = rctx.Done();
  rctx.Cancel();
  bool changed = false;
  if (origin.ok() && !ended) {
    const std::optional<git::Origin>& o = *origin;
    changed = store_->SetWorkspaceOrigin(id, o ? o->origin : "", o ? o->url : "");
  }
  (*leave)();
  return changed;
}

bool folderGoneStat(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return errno == ENOENT || errno == ENOTDIR;
}

std::pair<bool, bool> folderGoneWithin(const Context& ctx, const std::string& folder,
                                       std::chrono::nanoseconds limit) {
  if (ctx.Done()) return {false, false};  // nobody waits for the answer: start no check
  // Room for the one answer, so the check can finish even when nobody waits any more.
  auto answer = std::make_shared<Chan<bool>>(1);
  std::thread([answer, folder] { answer->TrySend(folderGoneStat(folder)); }).detach();
  std::optional<bool> gone = answer->RecvFor(limit, ctx.token());
  if (!gone) return {false, false};
  return {*gone, true};
}

}  // namespace rorara::server
