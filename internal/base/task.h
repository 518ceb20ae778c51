// Coroutines for work that waits without holding a thread. A Task<T> starts when it is
// awaited (or handed to Start) and gives its result to whoever awaits it; a wait inside it
// (AwaitDone) suspends the whole chain of awaiting tasks, and the chain resumes on a worker
// thread when the wait ends. Between waits a task runs like any function, so it may block
// where the work it does blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/workers.h"

namespace rorara {

template <typename T>
class Task;

namespace task_internal {

struct PromiseBase {
  std::coroutine_handle<> continuation;

  std::suspend_always initial_suspend() noexcept { return {}; }
  // Hands over to the awaiting coroutine: every task is awaited (Start awaits it too).
  struct Final {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  // Errors are values here; an exception escaping a task is a bug.
  void unhandled_exception() noexcept { std::terminate(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() { return std::move(*value); }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() {}
  void take() {}
};

// An eager coroutine that frees itself at its end: the frame Start runs a task in.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace task_internal

template <typename T>
class [[nodiscard]] Task {
 public:
  struct promise_type : task_internal::Promise<T> {
    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace task_internal {
template <typename T, typename F>
Detached Run(Task<T> task, F done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    done();
  } else {
    done(co_await std::move(task));
  }
}
}  // namespace task_internal

// Runs task on this thread up to its first wait and calls done (with the result, if any)
// where it ends, on whichever thread that is.
template <typename T, typename F>
void Start(Task<T> task, F done) {
  task_internal::Run(std::move(task), std::move(done));
}

// Runs task and blocks this thread until it ended; for tests and threads of their own.
template <typename T>
T RunBlocking(Task<T> task) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  auto finish = [&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  };
  if constexpr (std::is_void_v<T>) {
    Start(std::move(task), finish);
  } else {
    Start(std::move(task), [&](T v) {
      out.emplace(std::move(v));
      finish();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ended; });
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// `co_await AwaitDone(ctx, workers)` suspends until ctx is done (cancelled or past its
// deadline) and resumes on a thread of workers; meanwhile no thread waits. A context that is
// done already does not suspend.
class AwaitDone {
 public:
  AwaitDone(Context ctx, Workers& workers) : ctx_(std::move(ctx)), workers_(workers) {}
  AwaitDone(const AwaitDone&) = delete;
  AwaitDone& operator=(const AwaitDone&) = delete;

  bool await_ready() const { return ctx_.Done(); }
  bool await_suspend(std::coroutine_handle<> h) {
    h_ = h;
    // The callback may run at once, here, or on the thread that ends ctx; until this
    // function has armed it, a firing only marks itself and this thread carries on.
    cb_.emplace(ctx_.token(), Fire{this});
    int arming = kArming;
    return phase_.compare_exchange_strong(arming, kArmed);
  }
  void await_resume() const noexcept {}

 private:
  static constexpr int kArming = 0, kArmed = 1, kFiredEarly = 2;
  struct Fire {
    AwaitDone* self;
    void operator()() const noexcept {
      int arming = kArming;
      if (self->phase_.compare_exchange_strong(arming, kFiredEarly)) return;
      std::coroutine_handle<> h = self->h_;
      self->workers_.Submit([h] { h.resume(); });
    }
  };

  Context ctx_;
  Workers& workers_;
  std::coroutine_handle<> h_;
  std::atomic<int> phase_{kArming};
  // Last, so it goes first: its destructor waits for a callback still running elsewhere.
  std::optional<std::stop_callback<Fire>> cb_;
};

}  // namespace rorara

// The forms of RETURN_IF_ERROR and ASSIGN_OR_RETURN for the body of a Task.
#define CO_RETURN_IF_ERROR(expr)                       \
  do {                                                 \
    if (::rorara::Error _err = (expr)) co_return _err; \
  } while (0)
#define CO_ASSIGN_OR_RETURN(lhs, expr) \
  CO_ASSIGN_OR_RETURN_IMPL(RORARA_CONCAT(_result_, __LINE__), lhs, expr)
#define CO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) co_return tmp.error();          \
  lhs = std::move(tmp).value()
