// Last-text previews and the broadcasts that terminal output causes: the store applies a
// pane's last line at most once a second, a per-pane timer applies a held-back line when
// its second is over, and one notifier sends at most one state broadcast a second. The
// program status of a terminal pane is chosen here from what its programs report.
#include <condition_variable>
#include <map>
#include <thread>

#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/term/status.h"

namespace rorara::server {

namespace {

SystemTime WallNow() {
  return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::system_clock::now());
}

// The daemon's one timer task.
class TimerQueue {
 public:
  TimerQueue() : thread_([this](std::stop_token st) { Run(st); }) {}

  std::function<void()> After(std::chrono::nanoseconds delay, std::function<void()> fn) {
    auto at = std::chrono::steady_clock::now() + std::max(delay, std::chrono::nanoseconds(0));
    uint64_t id;
    bool earliest;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      auto due = due_.emplace(at, id);
      earliest = at < wake_at_;
      fns_[id] = Pending{std::move(fn), due};
    }
    // Only a deadline before the runner's next wake-up needs a wake-up. Every lane request
    // sets one and cancels it, so this holds even when the cancelled one was the earliest:
    // the runner still wakes at that time, finds the next and waits for it.
    if (earliest) cv_.notify_all();
    return [this, id] {
      std::lock_guard lock(mu_);
      auto it = fns_.find(id);
      if (it == fns_.end()) return;
      due_.erase(it->second.due);
      fns_.erase(it);
    };
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        wake_at_ = std::chrono::steady_clock::time_point::max();
        cv_.wait(lock, st, [&] { return !due_.empty(); });
        continue;
      }
      auto first = due_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        auto at = first->first;
        wake_at_ = at;
        cv_.wait_until(lock, st, at, [&] { return !due_.empty() && due_.begin()->first < at; });
        continue;
      }
      uint64_t id = first->second;
      due_.erase(first);
      auto it = fns_.find(id);
      if (it == fns_.end()) continue;
      auto fn = std::move(it->second.fn);
      fns_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  using Due = std::multimap<std::chrono::steady_clock::time_point, uint64_t>;
  struct Pending {
    std::function<void()> fn;
    Due::iterator due;
  };
  Due due_;
  std::map<uint64_t, Pending> fns_;
  // When the runner wakes next (max while it waits for a first deadline).
  std::chrono::steady_clock::time_point wake_at_ = std::chrono::steady_clock::time_point::max();
  uint64_t next_ = 0;
  std::jthread thread_;
};

int Urgency(const term::ProgramState& s) {
  if (s == "blocked") return 5;
  if (s == "error") return 4;
  if (s == "done") return 3;
  if (s == "working") return 2;
  if (s == "idle") return 1;
  return 0;
}

}  // namespace

std::function<void()> realAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
  static TimerQueue* q = new TimerQueue();  // lives as long as the process
  return q->After(delay, std::move(fn));
}

SystemTime StateNotifier::clock() { return now ? now() : WallNow(); }

void StateNotifier::notifyWith(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_ || pending_) return;
  std::function<void()> run = fire ? fire : std::move(fn);
  if (!run) return;
  std::chrono::nanoseconds delay{0};
  if (last_ != SystemTime{}) {
    auto since = clock() - last_;
    if (since < std::chrono::seconds(1)) delay = std::chrono::seconds(1) - since;
  }
  pending_ = true;
  auto src = after ? after : AfterFn(realAfter);
  stop_t_ = src(delay, [this, run = std::move(run)] {
    {
      std::lock_guard lock(mu_);
      pending_ = false;
      stop_t_ = nullptr;
      if (closed_) return;
      last_ = clock();
    }
    run();
  });
}

void StateNotifier::stop() {
  std::function<void()> stop_t;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stop_t = std::move(stop_t_);
  }
  if (stop_t) stop_t();
}

void LastTextFlusher::schedule(const std::string& pane_id, SystemTime at,
                               std::function<void()> flush) {
  std::lock_guard lock(mu_);
  if (closed_ || timers_.count(pane_id)) return;
  SystemTime n = now ? now() : WallNow();
  auto delay = std::max(std::chrono::nanoseconds(0),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(at - n));
  auto src = after ? after : AfterFn(realAfter);
  // The entry is made before the timer can run, so its removal below always finds it.
  timers_[pane_id] = nullptr;
  auto stop_fn = src(delay, [this, pane_id, flush = std::move(flush)] {
    {
      std::lock_guard lock(mu_);
      timers_.erase(pane_id);
      if (closed_) return;
    }
    flush();
  });
  if (auto it = timers_.find(pane_id); it != timers_.end()) it->second = std::move(stop_fn);
}

void LastTextFlusher::stop() {
  std::map<std::string, std::function<void()>> timers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    timers.swap(timers_);
  }
  for (auto& [id, stop_fn] : timers) {
    if (stop_fn) stop_fn();
  }
}

bool Server::noteLastText(const std::string& pane_id, const std::string& text) {
  auto [changed, flush_at] = store_->SetPaneLastText(pane_id, text, WallNow());
  if (flush_at != SystemTime{}) {
    panes_->last_text.schedule(pane_id, flush_at, [this, pane_id] {
      if (store_->FlushPaneLastText(pane_id, WallNow())) {
        panes_->state_soon.notifyWith([this] { broadcastState(); });
      }
    });
  }
  return changed;
}

void Server::noteTerminalLine(const std::string& pane_id, const std::string& line) {
  if (noteLastText(pane_id, line)) panes_->state_soon.notifyWith([this] { broadcastState(); });
}

// The most urgent status; on equal urgency the earlier one.
const term::ProgramStatus* paneProgramStatus(const std::vector<term::ProgramStatus>& statuses) {
  if (statuses.empty()) return nullptr;
  const term::ProgramStatus* best = &statuses[0];
  for (const auto& s : statuses) {
    if (Urgency(s.state) > Urgency(best->state)) best = &s;
  }
  return best;
}

void Server::noteProgramStatus(const std::string& pane_id,
                               const std::vector<term::ProgramStatus>& statuses) {
  auto leave = native_admission_.enterFlag(false);
  std::optional<state::PaneProgramStatus> status;
  if (const term::ProgramStatus* chosen = paneProgramStatus(statuses)) {
    state::PaneProgramStatus p;
    p.state = chosen->state;
    p.kind = chosen->kind;
    if (chosen->progress >= 0) p.progress = chosen->progress;
    p.app = chosen->app;
    p.title = chosen->title;
    p.msg = chosen->msg;
    status = std::move(p);
  }
  if (store_->SetPaneProgramStatus(pane_id, status)) {
    panes_->state_soon.notifyWith([this] { broadcastState(); });
  }
  if (leave.ok()) (*leave)();
}

}  // namespace rorara::server
