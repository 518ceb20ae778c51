// Approval cards: the table of raised cards (`pluginCalls`) with its counter, the limits on
// how many may wait, the answer queue of each card, the detach decision when a wait ends,
// the late-answer fields of detached cards and the per-pane list of used approval ids.
//
// Locking: `mu_` (the card table's share of the MCP mutex) guards the table, the counter,
// every card's detached, late, late_done and expiry fields and the used lists. The show
// action sets a pane's pending card in the store and runs under `mu_`: `mu_` comes before
// the store's mutex. A card's actions (on_late, on_cancel, on_end) are always called with
// `mu_` released. Waking a waiting call (cancelling the card's `wake`) only hands the call to
// the worker pool, so it happens under `mu_`: `mu_` comes before the pool's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/plugins/plugin_answer.h"

namespace rorara {
template <typename T>
class Chan;
}

namespace rorara::state {
struct PendingPluginCall;
}

namespace rorara::server {

// A signal closed once.
class OneShot {
 public:
  void Close();
  // Waits until closed or ctx ends; true when closed.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

// One raised card (plugin_card.h); the table holds it only by pointer.
struct pendingPluginCall;
using pendingCall = std::shared_ptr<pendingPluginCall>;

// How a card's wait ended.
enum class WaitEnd { kAnswered, kDetached, kWithdrawn, kStopped };

// Why an approval id can no longer be claimed.
enum class usedOutcome { kUsed, kDenied, kExpired, kInvalidated };
struct usedApproval {
  std::string id;
  usedOutcome outcome = usedOutcome::kUsed;
  std::string reason;
};

class pluginCallTable {
 public:
  static constexpr size_t kMaxMachine = 64;
  static constexpr size_t kMaxPane = 8;
  static constexpr size_t kMaxUsed = 32;

  using ShowFn = std::function<void(const std::string& pane_id,
                                    const std::optional<state::PendingPluginCall>&)>;
  explicit pluginCallTable(ShowFn show) : show_(std::move(show)) {}

  // "pc-" and the next number; the first after a start is pc-1.
  std::string nextID();
  // Raises the counter to at least seq (restored cards).
  void noteSeq(int64_t seq);

  // Enters a raised card and shows it on its pane, or gives the refusal text of a full table.
  std::string add(const pendingCall& card);
  // Enters a card restored after a restart, whatever the limits, and shows its pane's newest.
  void addRestored(const pendingCall& card);

  // The card registered under the id, if any.
  pendingCall find(const std::string& request_id);

  // Under the lock: the card must be registered (as `expected` when given), have no late
  // answer and belong to the pane, else not_found "no plugin call %q is pending on pane %s".
  // Then build makes the answer or refuses. A waiting card leaves the table and gets the
  // answer; a detached card gets it as its late answer and is handed back for late handling.
  struct Answered {
    Error err;
    pendingCall late;  // set for a detached card
    pluginCallAnswer answer;
  };
  Answered respond(const std::string& pane_id, const std::string& request_id,
                   const std::function<Result<pluginCallAnswer>(const pendingPluginCall&)>& build);

  // The wait ended by the timer or the call's context: an answer already queued still wins;
  // else the card detaches when it may, or leaves the table.
  struct Ended {
    WaitEnd end = WaitEnd::kWithdrawn;
    std::optional<pluginCallAnswer> answer;
  };
  Ended endWait(const pendingCall& card, bool closing, bool pane_exists);

  // Ends a card: it leaves the table unless it has a late answer, and its pane shows its
  // newest remaining card.
  void resolve(const pendingCall& card);

  // The stop of a pane's turn: every waiting card of the pane leaves the table and is sent
  // the stopped answer. Detached and late-answered cards stay.
  void withdrawStopped(const std::string& pane_id);

  // The pane is closed: its detached cards leave the table (their expiry stopped), the
  // pane's used list is forgotten; the cards to cancel and every removed id are returned.
  struct Cancelled {
    std::vector<pendingCall> cancel;
    std::vector<std::string> removed;
  };
  Cancelled cancelPane(const std::string& pane_id);

  // A repeat call with the card's approval id claims its late answer, once that has been
  // carried out: the card leaves the table and the id joins the used list (used or denied).
  // None while the person has not answered or the answer is still being carried out.
  std::optional<pluginCallAnswer> claim(const pendingCall& card);

  // The late answer has been carried out; true when the card is still registered, and then
  // expiry becomes the card's expiry, cancelled when the card is claimed or its pane closed.
  bool finishLate(const pendingCall& card, const Context& expiry);
  // An unused late answer expired: true when it was still registered and is now removed;
  // the id joins the pane's used list as denied or expired.
  bool expireAnswer(const pendingCall& card);

  // The used list of a pane.
  void addUsed(const std::string& pane_id, usedApproval used);
  std::optional<usedApproval> used(const std::string& pane_id, const std::string& id);

  size_t size();

 private:
  void showLocked(const std::string& pane_id);
  void addUsedLocked(const std::string& pane_id, usedApproval used);

  const ShowFn show_;
  std::mutex mu_;
  int64_t seq_ = 0;
  std::map<std::string, pendingCall> calls_;
  std::map<std::string, std::vector<usedApproval>> used_;
};

// The number of a card id ("pc-%d"); 0 when it does not parse.
int64_t pluginCallSeqOf(std::string_view id);

}  // namespace rorara::server
