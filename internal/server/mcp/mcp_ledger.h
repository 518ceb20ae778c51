// The MCP call ledger: a short, in-memory record of each agent pane's recent tool calls, so
// that a call sent again with the same request id is answered from the record instead of
// running twice, and a request id reused for another call is refused. Also the approval id
// of a call's arguments, the call digest and the answers that run nothing.
//
// Locking: the ledger's `mu_` guards `panes_` and is held for the whole body of each
// operation (including the change `update` applies); it takes no other lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace rorara::server {

struct PluginCallOutcome;

// One call of a pane.
struct mcpCallRecord {
  std::string request_id;
  std::string tool;
  std::string digest;  // SHA-256 hex of the tool, a zero byte and the arguments
  bool read = false;   // one of the read tools
  bool lane = false;   // admitted on the read lane
  std::string phase;   // "queued", "running" or "done"
  std::string status;  // empty while in progress, then the outcome's status word
  std::string approval_id;
  std::string running_in;  // the pane where a command it started still ran when it answered
  SystemTime started{};
  SystemTime finished{};
  bool operator==(const mcpCallRecord&) const = default;
};

class mcpLedger {
 public:
  // How long a finished record is kept, and how many finished records of each group.
  static constexpr std::chrono::seconds kKeep{1800};
  static constexpr size_t kReadCap = 16;
  static constexpr size_t kOtherCap = 64;

  enum class Verdict { kRun = 0, kRepeat = 1, kConflict = 2 };
  struct Begun {
    Verdict verdict = Verdict::kRun;
    std::optional<mcpCallRecord> prior;
  };
  // Records the call unless its id is already taken (see the verdicts).
  Begun begin(const std::string& pane, SystemTime now, mcpCallRecord record);
  // Applies change to the newest record of the pane with that id.
  void update(const std::string& pane, const std::string& id,
              const std::function<void(mcpCallRecord&)>& change);
  void finish(const std::string& pane, const std::string& id, const std::string& status,
              const std::string& approval_id, SystemTime now);
  // The pane's records that are not past their keep time, in ledger order.
  std::vector<mcpCallRecord> recent(const std::string& pane, SystemTime now);

 private:
  void pruneLocked(const std::string& pane, SystemTime now);
  void capLocked(std::vector<mcpCallRecord>& list);
  mcpCallRecord* newestLocked(const std::string& pane, const std::string& id);

  std::mutex mu_;
  std::map<std::string, std::vector<mcpCallRecord>> panes_;  // guarded by mu_
};

// The arguments without approval_id, its value (empty when it is not a string) and whether
// the member was there.
struct SplitApproval {
  std::string args;
  std::string id;
  bool present = false;
};
SplitApproval splitApprovalID(std::string_view args);

// The digest of a call: an approval id and the order and spacing of members do not count.
std::string mcpCallDigest(std::string_view tool, std::string_view args);

// The answer to a repeat of a recorded call, and to a request id used for another call.
PluginCallOutcome mcpRepeatOutcome(const mcpCallRecord& prior);
PluginCallOutcome mcpConflictOutcome(const mcpCallRecord& prior);

}  // namespace rorara::server
