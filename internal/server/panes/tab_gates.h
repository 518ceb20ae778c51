// tab gates: per-tab membership gates that make plug-in calls (shared) and pane or tab moves
// (exclusive) of one tab exclusive of each other; called by pane moves and the call pipeline.
//
// A gate is held across waits and may be given back by another thread than the one that
// took it, so it is a counting gate of our own rather than a mutex: waiting exclusive holders
// keep new shared holders out. The table's mutex is held only to find or make a gate; each
// gate's mutex only while its counts change.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace rorara::server {

// A writer-preferring gate that any thread may release.
class TabGate {
 public:
  void lockShared();
  void unlockShared();
  void lock();
  void unlock();
  // For tests: leases held and exclusive holders waiting.
  int sharedHolders();
  int writersWaiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  bool writer_ = false;
  int writers_waiting_ = 0;
};

// A lease on one tab's gate; it travels with the leased operation so that nested code of the
// same operation asks for nothing it already holds.
struct MembershipLease {
  const void* gates = nullptr;  // the table that granted it
  std::string tab_id;
  bool exclusive = false;
};

class TabGates {
 public:
  std::shared_ptr<TabGate> gate(const std::string& tab_id);

  struct Leased {
    MembershipLease lease;           // what the operation now carries
    std::function<void()> release;   // gives back what was taken; nothing for a reused lease
  };
  // Waits for the gate of tab_id (the write side when exclusive). A carried lease of this
  // table for the same tab that covers the ask is reused.
  Leased leaseMembership(const MembershipLease* carried, const std::string& tab_id,
                         bool exclusive);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TabGate>> gates_;  // kept for the daemon's life
};

}  // namespace rorara::server
