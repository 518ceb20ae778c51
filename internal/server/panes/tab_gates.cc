#include "internal/server/panes/tab_gates.h"

namespace rorara::server {

void TabGate::lockShared() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void TabGate::unlockShared() {
  std::lock_guard lock(mu_);
  if (--readers_ == 0) cv_.notify_all();
}

void TabGate::lock() {
  std::unique_lock lock(mu_);
  ++writers_waiting_;
  cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void TabGate::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

int TabGate::sharedHolders() {
  std::lock_guard lock(mu_);
  return readers_;
}

int TabGate::writersWaiting() {
  std::lock_guard lock(mu_);
  return writers_waiting_;
}

std::shared_ptr<TabGate> TabGates::gate(const std::string& tab_id) {
  std::lock_guard lock(mu_);
  auto& g = gates_[tab_id];
  if (!g) g = std::make_shared<TabGate>();
  return g;
}

TabGates::Leased TabGates::leaseMembership(const MembershipLease* carried,
                                           const std::string& tab_id, bool exclusive) {
  if (carried && carried->gates == this && carried->tab_id == tab_id &&
      (!exclusive || carried->exclusive)) {
    return Leased{*carried, [] {}};
  }
  std::shared_ptr<TabGate> g = gate(tab_id);
  if (exclusive) {
    g->lock();
    return Leased{MembershipLease{this, tab_id, true}, [g] { g->unlock(); }};
  }
  g->lockShared();
  return Leased{MembershipLease{this, tab_id, false}, [g] { g->unlockShared(); }};
}

}  // namespace rorara::server
