// Saved history of agent panes: the seed that fills a pane's event log from what the
// vendor's CLI saved (the current conversation and up to three earlier ones above dividers),
// the per-run paging record that serialises every saved-history read and owns the cursors
// to older pages, and the pane stream's "history" answers. Calls the spawner's adapters
// and the store; used by the session start, the pane stream and the restart kinds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace rorara::agent {
struct Event;
struct Entry;
struct HistoryPage;
class Log;
}  // namespace rorara::agent

namespace rorara::state {
struct Pane;
struct EarlierConversation;
}  // namespace rorara::state

namespace rorara::server {

class AgentPanes;
class AgentRun;
class AgentSpawner;

inline constexpr std::chrono::seconds kSeedHistoryDeadline{5};
inline constexpr size_t kMaxHistoryCursors = 64;
inline constexpr size_t kMaxHistoryKey = 512;

// "vendor has no saved history paging"
const Error& errHistoryNotPaged();

// One read of saved history: its context is cancelled to stop it; done is cancelled once
// it has finished.
struct HistoryRead {
  Context ctx;
  Context done = Context::Background().WithCancel();
};

// The answer to one "history" request, made in generation gen.
struct HistoryAnswer {
  std::string cursor;
  std::vector<agent::Event> events;
  std::string older;  // key of the next older page, empty at the conversation's start
  std::vector<std::string> warnings;
  std::string code;  // "busy", "stale", "failed"; empty on success
  std::string message;
  uint64_t gen = 0;
};

// The saved-history reads of one run: at most one at a time (a seed or a page), and the
// cursors handed to clients. Its mutex is taken after the run's and never held across a
// read.
class HistoryPaging : public std::enable_shared_from_this<HistoryPaging> {
 public:
  // A seed of generation gen: waits for an active read after cancelling it. Errors:
  // "context canceled" when superseded or closed, or the context's own error.
  Result<std::shared_ptr<HistoryRead>> beginSeed(const Context& ctx, uint64_t gen);
  // Appends the seed to the log at gen and registers its cursor; false when it lost.
  bool publishSeed(const std::shared_ptr<HistoryRead>& read, uint64_t gen, agent::Log& log,
                   std::vector<agent::Event> events, bool truncated,
                   std::shared_ptr<agent::HistoryCursor> cursor);
  void finishRead(const std::shared_ptr<HistoryRead>& read);
  // A new session generation: every read cancelled, every cursor dropped, then step.
  void reset(uint64_t gen, const std::function<void()>& step);
  void close();
  // The "older" key of snapshot frames, or empty.
  std::string olderFor(const std::vector<agent::Entry>& entries, uint64_t gen);
  // Whether the seed may still report its failure (the same pending read, generation).
  bool mayReport(const std::shared_ptr<HistoryRead>& read, uint64_t gen, uint64_t log_gen);

  // One request of a connection; answer is called once (on another task for a page read)
  // unless the request is ignored or the read outlived its generation.
  void ask(const Context& conn_ctx, const std::shared_ptr<std::atomic<bool>>& responding,
           std::shared_ptr<agent::Log> log, const std::string& key,
           std::function<void(const HistoryAnswer&)> answer);

 private:
  std::string addLocked(std::shared_ptr<agent::HistoryCursor> cursor);
  void clearLocked();
  void retireLocked();

  std::mutex mu_;  // guards every field below
  std::condition_variable_any cv_;
  std::shared_ptr<HistoryRead> active_;
  std::shared_ptr<HistoryRead> pending_seed_;
  bool closed_ = false;
  uint64_t gen_ = 0;
  std::string first_;
  std::map<std::string, std::shared_ptr<agent::HistoryCursor>> cursors_;
  std::deque<std::string> order_;
};

// A rewind waiting for the next session start of a pane.
struct PendingRewind {
  std::string message_id;
  agent::RewindPlan plan;
};

// A fresh start waiting for the next session start of a pane: its first message (none
// when it was restored from a held prompt marked fresh) and when the old conversation was
// left.
struct PendingFresh {
  std::optional<agent::UserMessage> msg;
  bool restored = false;
  int64_t at = 0;
};

// What a restart leaves for the session start it causes. Guarded by its own mutex, a leaf.
class RestartIntents {
 public:
  void setRewind(std::optional<PendingRewind> r);
  std::optional<PendingRewind> takeRewind();
  void setFresh(std::optional<PendingFresh> f);
  std::optional<PendingFresh> takeFresh();
  // False while a fresh start from this conversation is under way.
  bool claimFreshFrom(const std::string& session_id);
  void releaseFreshFrom(const std::string& session_id);

 private:
  std::mutex mu_;
  std::optional<PendingRewind> rewind_;
  std::optional<PendingFresh> fresh_;
  std::string fresh_from_;
};

// The seed of a pane whose run has no live session, once per run (a client opened its
// stream).
void LoadAgentHistory(AgentPanes& ap, const state::Pane& pane, const std::shared_ptr<AgentRun>& run);
// The current and earlier conversations before the user message cut (empty: all).
void SeedHistoryBefore(AgentPanes& ap, const state::Pane& pane, const std::shared_ptr<AgentRun>& run,
                       const std::string& cut);
// Only the earlier conversations, with leaving the one being left now.
void SeedConversations(AgentPanes& ap, const Context& ctx, const state::Pane& pane,
                       const std::shared_ptr<AgentRun>& run, const std::string& cut,
                       const std::optional<state::EarlierConversation>& leaving);

// The newest events within both budgets (see the seed's rules); trimmed when cut.
std::pair<std::vector<agent::Event>, bool> TailWithin(
    const std::vector<agent::Event>& events, size_t max_events, int64_t max_bytes,
    const std::function<int64_t(const agent::Event&)>& cost, bool keep_window);

}  // namespace rorara::server
