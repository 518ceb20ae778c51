// The bounded, numbered record of one agent pane's events. Appends number each event and
// evict old entries by count and by encoded size, keeping the entries a reader needs to
// make sense of the conversation (the newest conversation messages when asked, and the
// standing MCP state of each server). Readers take a snapshot and then follow new entries
// through a subscription whose queue never makes the appender wait: a full queue drops the
// subscriber. The log outlives sessions; each new session of the pane is a new generation.
//
// One mutex guards everything; every operation, fan-out included, runs under it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/event.h"

namespace rorara {
template <typename T>
class Chan;
}  // namespace rorara

namespace rorara::agent {

enum class NoticeKind {
  kEntry = 0,      // an entry was appended: gen, entry
  kExit = 1,       // the session of the current generation exited: gen, exit_code
  kReset = 2,      // the log was reset to a new generation: gen (the new one)
  kTruncated = 3,  // seeded history is incomplete in the current conversation: gen, in
};

struct Notice {
  NoticeKind kind = NoticeKind::kEntry;
  uint64_t gen = 0;
  Entry entry;
  int exit_code = 0;
  std::string in;
};

// One subscriber: its bounded queue of notices. A closed queue means the subscription was
// dropped (or the log closed): take a new snapshot.
struct LogSub {
  std::shared_ptr<Chan<Notice>> c;
};

struct LogSnapshot {
  std::vector<Entry> entries;
  uint64_t last_seq = 0;
  bool truncated = false;
  uint64_t gen = 0;
  std::string truncated_in;  // "current", "earlier" or empty
};

inline constexpr int kLogMaxEvents = 5000;
inline constexpr int kLogMaxBytes = 4194304;

class Log {
 public:
  Log(int max_events, int max_bytes);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  Entry Append(Event ev);
  // Events read from a saved conversation; false (nothing added) for another generation.
  bool AppendHistory(uint64_t gen, std::vector<Event> events, bool truncated);
  void Exit(uint64_t gen, int exit_code);
  void Reset(uint64_t gen);
  void RetainConversationContext(int count);

  LogSnapshot SnapshotIn() const;
  std::vector<Entry> Snapshot() const;
  // The entries after seq; nullopt when some of them are gone (take a new snapshot).
  std::optional<std::vector<Entry>> Since(uint64_t seq) const;
  // The newest held event that pred accepts; pred runs under the lock.
  std::optional<Event> Newest(const std::function<bool(const Event&)>& pred) const;

  uint64_t Gen() const;
  uint64_t LastSeq() const;
  int Len() const;
  int Bytes() const;
  bool Truncated() const;

  // A queue of buffer notices, 256 when buffer is not positive; closed at once on a
  // closed log.
  std::shared_ptr<LogSub> Subscribe(int buffer);
  void Unsubscribe(const std::shared_ptr<LogSub>& sub);
  void Close();

 private:
  Entry AppendLocked(Event ev);
  void NoteContextLocked(const Entry& entry);
  void EvictLocked();
  void NotifyLocked(const Notice& notice);

  const int max_events_;
  const int max_bytes_;
  mutable std::mutex mu_;  // guards every field below
  std::deque<Entry> entries_;
  std::deque<int> sizes_;
  int bytes_ = 0;
  uint64_t last_seq_ = 0;
  uint64_t gen_ = 0;
  bool truncated_ = false;
  std::string truncated_in_;
  uint64_t last_end_seq_ = 0;
  bool closed_ = false;
  std::set<std::shared_ptr<LogSub>> subs_;
  int conversation_context_ = 0;
  std::deque<uint64_t> context_seqs_;
  uint64_t context_user_ = 0;
  // The newest mcp.auth or mcp.connection entry per type and server ("TYPE\0SERVER").
  std::map<std::string, Entry> mcp_auth_;
};

// The encoded size of ev as an entry with a 13-digit sequence number; 64 when it cannot be
// encoded.
int LogEntryCost(const Event& ev);

}  // namespace rorara::agent
