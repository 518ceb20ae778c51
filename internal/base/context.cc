#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace rorara {

const Error ErrCanceled = Sentinel("context canceled");
const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

using SteadyTime = std::chrono::steady_clock::time_point;
using Callback = std::stop_callback<std::function<void()>>;

struct Context::State {
  std::stop_source source;
  bool background = false;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's error readable for the callback
  // 0: no timer entry. Atomic: the timer thread or a parent's cancel may run Cancel while
  // NewChild is still filing the entry.
  std::atomic<uint64_t> timer_id{0};

  std::mutex mu;  // guards err and canceling
  Error err;
  bool canceling = false;

  // Declared last: they run Cancel, which needs everything above.
  std::optional<Callback> on_parent;
  std::optional<Callback> on_token;

  ~State();
  void Cancel(Error why);
  Error CurrentErr() {
    if (!source.stop_requested()) return {};
    std::lock_guard lock(mu);
    return err;
  }
};

namespace {

// The one thread that fires deadlines. It runs while entries are pending and exits after
// a short idle spell; the object itself lives until the process ends so that contexts
// destroyed during static destruction can still remove their entries.
class DeadlineTimer {
 public:
  uint64_t Add(SteadyTime when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    auto it = entries_.emplace(Key{when, id}, std::move(state)).first;
    if (!running_) {
      // Detached: a thread that has set running_ to false touches nothing after it, and
      // this object outlives every thread.
      running_ = true;
      std::thread([this] { Run(); }).detach();
    } else if (it == entries_.begin()) {
      // The thread sleeps until the earliest deadline: only a new earliest one must wake it.
      cv_.notify_one();
    }
    return id;
  }

  void Remove(SteadyTime when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;
  static constexpr std::chrono::seconds kIdle{2};

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (entries_.empty()) {
        if (!cv_.wait_for(lock, kIdle, [&] { return !entries_.empty(); })) {
          running_ = false;
          return;
        }
        continue;
      }
      SteadyTime first = entries_.begin()->first.first;
      auto now = std::chrono::steady_clock::now();
      if (now < first) {
        cv_.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<Context::State>> due;
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (auto& weak : due) {
        if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded);
      }
      due.clear();  // a last reference may drop here and call Remove
      lock.lock();
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  uint64_t next_id_ = 0;
  bool running_ = false;
};

DeadlineTimer& Timer() {
  static auto* timer = new DeadlineTimer;  // never destroyed, see the class comment
  return *timer;
}

}  // namespace

Context::State::~State() {
  if (uint64_t id = timer_id.load(); id != 0) Timer().Remove(*deadline, id);
}

void Context::State::Cancel(Error why) {
  if (background) return;
  {
    std::lock_guard lock(mu);
    if (canceling) return;
    canceling = true;
    err = std::move(why);
  }
  source.request_stop();  // runs the children's callbacks
  // A context cancelled early keeps no timer entry until its deadline.
  if (uint64_t id = timer_id.load(); id != 0) Timer().Remove(*deadline, id);
}

size_t context_internal::PendingDeadlines() { return Timer().Pending(); }

Context::Context() : Context(Background()) {}

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto state = std::make_shared<State>();
    state->background = true;
    return state;
  }();
  return Context(background);
}

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<SteadyTime> deadline) {
  auto child = std::make_shared<Context::State>();
  child->deadline = parent->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  if (!parent->background) {
    child->parent = parent;
    Context::State* raw = child.get();
    child->on_parent.emplace(parent->source.get_token(),
                             [raw] { raw->Cancel(raw->parent->CurrentErr()); });
  }
  if (deadline && !child->source.stop_requested()) {
    if (*deadline <= std::chrono::steady_clock::now()) {
      child->Cancel(ErrDeadlineExceeded);
    } else {
      // Filed under child->deadline, which equals *deadline here (see WithDeadline).
      child->timer_id = Timer().Add(*deadline, child);
    }
  }
  return child;
}

}  // namespace

Context Context::WithCancel() const { return Context(NewChild(state_, std::nullopt)); }

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  auto now = std::chrono::steady_clock::now();
  if (d > SteadyTime::max() - now) return WithCancel();  // no deadline in range
  return WithDeadline(now + std::chrono::duration_cast<SteadyTime::duration>(d));
}

Context Context::WithDeadline(SteadyTime deadline) const {
  // A parent's earlier deadline already covers the child.
  if (state_->deadline && *state_->deadline <= deadline) return WithCancel();
  return Context(NewChild(state_, deadline));
}

Context Context::WithStopToken(std::stop_token token) const {
  auto child = NewChild(state_, std::nullopt);
  State* raw = child.get();
  child->on_token.emplace(std::move(token), [raw] { raw->Cancel(ErrCanceled); });
  return Context(std::move(child));
}

void Context::Cancel() const { state_->Cancel(ErrCanceled); }

bool Context::Done() const { return state_->source.stop_requested(); }

Error Context::Err() const { return state_->CurrentErr(); }

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::token() const { return state_->source.get_token(); }

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token(), d, [] { return false; });
  return Done();
}

}  // namespace rorara
