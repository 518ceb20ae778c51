// Approvals that outlive the daemon: every card that can detach has a record in
// `pending-approvals.json` beside the state file, rewritten whole on each change, so a card
// raised before a restart is shown and answered after it. The canonical bytes of a card's
// print and of the arguments' fingerprint live here too, so a changed scheme fails visibly.
// Calls the secret masker; called by the card flow and the start-up restore.
//
// Locking: `mu_` (approvalMu) guards the table and the file. It may be taken while the card
// table's lock is held, never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/event.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::server {

struct membershipRef;

// The late answer of a call card, kept until a repeat call claims it.
struct approvalRecordAnswer {
  std::string decision;
  bool include_sudo = false;
  bool include_replace = false;
  int64_t resolved_at = 0;
  RORARA_JSON_RECORD(approvalRecordAnswer);
  bool operator==(const approvalRecordAnswer&) const = default;
};

struct approvalRecord {
  std::string approval_id;
  std::string kind;
  std::string pane_id;
  std::string workspace_id;
  std::string tab_id;
  std::string plugin;
  std::string tool;
  std::string provider;
  std::string args_sha256;
  std::string card_print;
  std::string policy;
  std::string reason;
  std::string run_id;
  agent::Event card;
  std::string also_needs_scope;
  std::string workspace_switch;
  bool links_uncovered = false;
  int64_t created_at = 0;
  int64_t valid_until = 0;
  std::string phase;  // "awaiting" or "started"
  std::optional<approvalRecordAnswer> answer;
  RORARA_JSON_RECORD(approvalRecord);
};

// The 64 lowercase hex digits of the SHA-256 of the argument bytes the plug-in receives.
std::string argsFingerprint(std::string_view args);

// What a card print covers beside the card event.
struct cardPrintParts {
  std::string kind;  // of the grant the call asks first
  std::string secret_key;
  std::string also_needs_scope;
  std::string remember_key;
  std::string entry_id;
};
// The bytes a print hashes: the card event without its id, time, workspace name and provider,
// the parts, and the origin spelled as one text.
std::string cardPrintText(agent::Event ev, const cardPrintParts& parts, const std::string& ws,
                          const std::string& tab, uint64_t generation);
std::string cardPrintWith(const agent::Event& ev, const cardPrintParts& parts,
                          const std::string& ws, const std::string& tab, uint64_t generation);
// The print kept across a restart: the reason left out and generation 0.
std::string restorePrint(agent::Event ev, const cardPrintParts& parts, const std::string& ws,
                         const std::string& tab);

// The stored form of a card: no arguments; command line, reason and field values masked.
agent::Event persistedCard(agent::Event ev);

class pendingApprovals {
 public:
  // path empty: nothing is stored or read.
  explicit pendingApprovals(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Applies one change to the records and rewrites the file; a failed write is logged and
  // returned, and the change reaches the file with the next write.
  Error update(const std::function<void(std::map<std::string, approvalRecord>&)>& change);

  Error add(approvalRecord rec);
  Error markStarted(const std::string& id);
  Error markAnswered(const std::string& id, approvalRecordAnswer answer);
  Error drop(const std::vector<std::string>& ids);
  Error replaceAll(std::vector<approvalRecord> keep);
  std::optional<approvalRecord> find(const std::string& id);

  // The file's records, oldest first; missing, unreadable or unparsable gives none (logged).
  std::vector<approvalRecord> read();
  static Error write(const std::string& path, std::vector<approvalRecord> records);

 private:
  const std::string path_;
  std::mutex mu_;
  std::map<std::string, approvalRecord> records_;  // guarded by mu_
};

// The path beside the state file, or empty when it has no folder.
std::string pendingApprovalsPath(const std::string& state_path);

}  // namespace rorara::server
