// Who drives each terminal pane: at most one agent pane at a time, or the person who took
// the pane over or was handed it. Beside the records the registry keeps each pane's input
// lock, which serialises every write by a driver with the person's take-overs, and the mark
// that the person has had the pane. Every change is mirrored into the store's pane record,
// where clients see it; the records themselves live only in memory.
//
// Lock order: a pane's input lock, then mu_, then the store's mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/base/error.h"
#include "internal/state/pane_records.h"

namespace rorara::state {
class Store;
}

namespace rorara::server {

// "the pane changed hands; call again: not ready", wrapping the plug-in framework's
// not-ready sentinel.
const Error& errDriverChanged();

inline constexpr std::string_view kDriverAgent = "agent";
inline constexpr std::string_view kDriverHuman = "human";

// The calling agent pane as the driver registry needs it.
struct DriverCaller {
  std::string pane_id;
  std::string workspace_id;
  std::string vendor;
};

class PaneDrivers {
 public:
  explicit PaneDrivers(state::Store* store);

  // Unix milliseconds of a change; the system clock when empty.
  std::function<int64_t()> now;
  // Forgets the secret-typing approvals of a pane; called on every change of its driver.
  std::function<void(const std::string& pane_id)> drop_secret_grants;

  std::optional<state::PaneDriver> driverOf(const std::string& pane_id) const;
  struct FreeView {
    std::optional<state::PaneDriver> record;
    bool person_marked = false;
  };
  FreeView grantFreeOf(const std::string& pane_id) const;
  // The pane's input lock; a pane the store does not know gets a fresh lock that is not kept.
  std::shared_ptr<std::mutex> paneLock(const std::string& pane_id);

  // Makes the caller the driver: kind "grant" for a free pane, "transfer" from another agent,
  // "reclaim" from the person. The current driver always succeeds, whatever the kind.
  Error grantDriver(const std::string& pane_id, const DriverCaller& caller,
                    const std::string& kind);
  // Hands a pane the caller drives to the person, with a note of at most 200 characters.
  Error handoffToPerson(const std::string& pane_id, const DriverCaller& caller,
                        const std::string& note);
  // Runs write under the pane's input lock when the caller drives the pane.
  Error typeAsDriver(const std::string& pane_id, const DriverCaller& caller,
                     const std::function<Error()>& write);

  // The person typed into the pane: true when it was taken from an agent.
  bool takeOver(const std::string& pane_id);
  // pane.takeover, pane.handback and pane.release: whether a record changed.
  Result<bool> takeOverChecked(const std::string& pane_id);
  Error handBack(const std::string& pane_id);
  Result<bool> release(const std::string& pane_id);

  // An agent pane went away: every pane it drove, or the person took from it, becomes free.
  // True when any record was removed (the caller broadcasts).
  bool dropAgentDriver(const std::string& agent_pane_id);
  // A terminal pane closed: its record, lock and mark go. No broadcast.
  void dropPaneDriver(const std::string& pane_id);

  // What may be read while fn runs under mu_ (retirement and the checked close, which must
  // not let a grant, take-over or hand-off come between their check and the deletion).
  class Locked {
   public:
    std::optional<state::PaneDriver> driverOf(const std::string& pane_id) const;
    bool personMarked(const std::string& pane_id) const;

   private:
    friend class PaneDrivers;
    explicit Locked(const PaneDrivers& d) : d_(d) {}
    const PaneDrivers& d_;
  };
  template <class Fn>
  auto underLock(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(Locked(*this));
  }

 private:
  Error drivableLocked(const std::string& pane_id) const;
  Error setDriverLocked(const std::string& pane_id, const std::optional<state::PaneDriver>& rec);
  bool takeOverLocked(const std::string& pane_id);
  int64_t clock() const;

  state::Store* store_;
  mutable std::mutex mu_;
  std::map<std::string, state::PaneDriver> m_;
  std::map<std::string, std::shared_ptr<std::mutex>> input_;
  std::set<std::string> person_;
};

// The note cut to valid UTF-8 and its first 200 characters.
std::string cutDriverNote(std::string_view note);

}  // namespace rorara::server
