// A bounded channel with close, in place of Go's buffered channels. Every blocking call
// has a form that takes a stop_token (a loop's or a Context's token()), which wakes it at
// once when the token stops.
//
// The capacity is at least 1: there is no unbuffered form, so a Send does not wait for a
// receiver, only for room. A channel of capacity 1 serves as a "wake up" signal when the
// sender uses TrySend.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace rorara {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. False when the channel is closed (before or while waiting) or the
  // token stopped; the value is then dropped.
  bool Send(T value) { return Send(std::move(value), std::stop_token{}); }
  bool Send(T value, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  // False when full or closed; never blocks.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until an item arrives. std::nullopt once closed and drained, or when the token
  // stopped.
  std::optional<T> Recv() { return Recv(std::stop_token{}); }
  std::optional<T> Recv(std::stop_token stop) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }
  // Also std::nullopt when timeout passed first.
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, stop, timeout, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }
  // Never blocks.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Refuses later sends and wakes every waiter; items already queued can still be
  // received. False when it was closed already.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    return true;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed with nothing left to receive.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace rorara
