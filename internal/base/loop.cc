#include "internal/base/loop.h"

#include <algorithm>
#include <condition_variable>
#include <set>

#include "internal/base/format.h"

namespace rorara {

bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  auto now = std::chrono::steady_clock::now();
  if (d > std::chrono::steady_clock::time_point::max() - now) {
    d = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::time_point::max() - now);
  }
  return SleepUntil(std::move(stop),
                    now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

Loop::Loop(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}

Loop::~Loop() { Stop(); }

void Loop::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread(fn_);
}

void Loop::RequestStop() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.request_stop();
}

void Loop::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  thread.join();
}

bool Loop::running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

LoopGroup::~LoopGroup() { Stop(); }

Loop& LoopGroup::Add(std::string name, Loop::Fn fn) {
  loops_.push_back(std::make_unique<Loop>(std::move(name), std::move(fn)));
  return *loops_.back();
}

Error LoopGroup::SetStopOrder(std::vector<std::string> names) {
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!Find(name)) return Errorf("stop order names unknown loop {}", Quote(name));
    if (!seen.insert(name).second) return Errorf("stop order names loop {} twice", Quote(name));
  }
  stop_order_ = std::move(names);
  return {};
}

void LoopGroup::Start() {
  for (auto& loop : loops_) loop->Start();
}

std::vector<std::string> LoopGroup::StopOrder() const {
  std::vector<std::string> order = stop_order_;
  for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) {
    if (std::find(order.begin(), order.end(), (*it)->name()) == order.end()) {
      order.push_back((*it)->name());
    }
  }
  return order;
}

void LoopGroup::Stop() {
  for (const std::string& name : StopOrder()) {
    if (Loop* loop = Find(name)) loop->Stop();
  }
}

Loop* LoopGroup::Find(std::string_view name) {
  for (auto& loop : loops_) {
    if (loop->name() == name) return loop.get();
  }
  return nullptr;
}

}  // namespace rorara
