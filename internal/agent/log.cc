#include "internal/agent/log.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "internal/base/chan.h"

namespace rorara::agent {
namespace {

constexpr int kDefaultSubscriberBuffer = 256;
constexpr int kUnencodableSize = 64;

int EncodedSize(const Entry& entry) {
  Result<std::string> text = EncodeEntry(entry);
  return text.ok() ? static_cast<int>(text->size()) : kUnencodableSize;
}

bool IsMCPStanding(const Event& ev) {
  return !ev.mcp_server.empty() && (ev.type == "mcp.auth" || ev.type == "mcp.connection");
}

std::string MCPStandingKey(const Event& ev) {
  std::string key = ev.type;
  key.push_back('\0');
  key += ev.mcp_server;
  return key;
}

bool IsSettleNote(const Event& ev) {
  return ev.type == "session.settled" || ev.type == "session.unsettled";
}

}  // namespace

Log::Log(int max_events, int max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

Entry Log::Append(Event ev) {
  std::lock_guard lock(mu_);
  return AppendLocked(std::move(ev));
}

Entry Log::AppendLocked(Event ev) {
  ++last_seq_;
  Entry entry{last_seq_, std::move(ev)};
  const int size = EncodedSize(entry);
  entries_.push_back(entry);
  sizes_.push_back(size);
  bytes_ += size;
  NoteContextLocked(entry);
  const Event& e = entry.event;
  if (e.type == "session.error" && e.reason == "new_conversation") last_end_seq_ = entry.seq;
  if (IsMCPStanding(e)) mcp_auth_[MCPStandingKey(e)] = entry;
  EvictLocked();
  NotifyLocked(Notice{NoticeKind::kEntry, gen_, entry, 0, {}});
  return entry;
}

void Log::NoteContextLocked(const Entry& entry) {
  if (conversation_context_ <= 0 || !MainConversation(entry.event)) return;
  const Event& e = entry.event;
  if (e.type == "message.user") context_user_ = entry.seq;
  const bool final_assistant =
      e.type == "message.assistant" && !(e.streaming.has_value() && *e.streaming);
  if (e.type == "message.user" || final_assistant) {
    context_seqs_.push_back(entry.seq);
    while (context_seqs_.size() > static_cast<size_t>(conversation_context_)) {
      context_seqs_.pop_front();
    }
  }
}

void Log::EvictLocked() {
  while (true) {
    if (entries_.size() < 2) return;
    if (entries_.size() <= static_cast<size_t>(max_events_) && bytes_ <= max_bytes_) return;
    std::set<uint64_t> protect;
    if (conversation_context_ > 0) {
      protect.insert(context_user_);
      protect.insert(context_seqs_.begin(), context_seqs_.end());
    }
    for (const auto& [key, entry] : mcp_auth_) protect.insert(entry.seq);
    size_t victim = 0;
    if (!protect.empty()) {
      const size_t last = entries_.size() - 1;
      victim = last;
      for (size_t i = 0; i < last; ++i) {
        if (!protect.count(entries_[i].seq)) {
          victim = i;
          break;
        }
      }
      if (victim == last) victim = 0;  // all but the newest protected: the oldest goes
    }
    bytes_ -= sizes_[victim];
    truncated_ = true;
    if (entries_[victim].seq > last_end_seq_) {
      truncated_in_ = "current";
    } else if (truncated_in_.empty()) {
      truncated_in_ = "earlier";
    }
    if (victim == 0) {
      entries_.pop_front();
      sizes_.pop_front();
    } else {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(victim));
      sizes_.erase(sizes_.begin() + static_cast<std::ptrdiff_t>(victim));
    }
  }
}

void Log::NotifyLocked(const Notice& notice) {
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->c->TrySend(notice)) {
      ++it;
      continue;
    }
    // A reader that does not keep up loses its subscription instead of slowing us.
    (*it)->c->Close();
    it = subs_.erase(it);
  }
}

bool Log::AppendHistory(uint64_t gen, std::vector<Event> events, bool truncated) {
  std::lock_guard lock(mu_);
  if (gen != gen_) return false;
  if (truncated) {
    truncated_ = true;
    if (truncated_in_ != "current") {
      truncated_in_ = "current";
      NotifyLocked(Notice{NoticeKind::kTruncated, gen_, {}, 0, "current"});
    }
  }
  std::set<std::tuple<std::string, std::string, int64_t>> held;
  for (const Entry& entry : entries_) {
    if (IsSettleNote(entry.event)) {
      held.emplace(entry.event.type, entry.event.reason, entry.event.at);
    }
  }
  for (Event& ev : events) {
    if (IsSettleNote(ev) && held.count({ev.type, ev.reason, ev.at})) continue;
    AppendLocked(std::move(ev));
  }
  return true;
}

void Log::Exit(uint64_t gen, int exit_code) {
  std::lock_guard lock(mu_);
  if (gen != gen_) return;
  NotifyLocked(Notice{NoticeKind::kExit, gen_, {}, exit_code, {}});
}

void Log::Reset(uint64_t gen) {
  std::lock_guard lock(mu_);
  std::vector<Event> lost;
  for (const auto& [key, entry] : mcp_auth_) {
    const Event& e = entry.event;
    if ((e.type == "mcp.auth" && e.mcp_state == "lost") ||
        (e.type == "mcp.connection" && e.mcp_state == "closed")) {
      lost.push_back(e);
    }
  }
  std::stable_sort(lost.begin(), lost.end(), [](const Event& a, const Event& b) {
    if (a.mcp_server != b.mcp_server) return a.mcp_server < b.mcp_server;
    return a.type < b.type;
  });
  mcp_auth_.clear();
  entries_.clear();
  sizes_.clear();
  bytes_ = 0;
  last_seq_ = 0;
  truncated_ = false;
  truncated_in_.clear();
  last_end_seq_ = 0;
  context_seqs_.clear();
  context_user_ = 0;
  gen_ = gen;
  NotifyLocked(Notice{NoticeKind::kReset, gen_, {}, 0, {}});
  for (Event& ev : lost) AppendLocked(std::move(ev));
}

void Log::RetainConversationContext(int count) {
  std::lock_guard lock(mu_);
  if (count == conversation_context_) return;
  conversation_context_ = count;
  context_seqs_.clear();
  context_user_ = 0;
  for (const Entry& entry : entries_) NoteContextLocked(entry);
}

LogSnapshot Log::SnapshotIn() const {
  std::lock_guard lock(mu_);
  return LogSnapshot{std::vector<Entry>(entries_.begin(), entries_.end()), last_seq_, truncated_,
                     gen_, truncated_in_};
}

std::vector<Entry> Log::Snapshot() const {
  std::lock_guard lock(mu_);
  return std::vector<Entry>(entries_.begin(), entries_.end());
}

std::optional<std::vector<Entry>> Log::Since(uint64_t seq) const {
  std::lock_guard lock(mu_);
  if (seq > last_seq_) return std::nullopt;
  if (entries_.empty()) {
    if (seq == last_seq_) return std::vector<Entry>{};
    return std::nullopt;
  }
  if (entries_.front().seq > seq + 1) return std::nullopt;
  std::vector<Entry> out;
  uint64_t want = seq + 1;
  for (const Entry& entry : entries_) {
    if (entry.seq <= seq) continue;
    if (entry.seq != want) return std::nullopt;  // an evicted entry among them
    out.push_back(entry);
    ++want;
  }
  return out;
}

std::optional<Event> Log::Newest(const std::function<bool(const Event&)>& pred) const {
  std::lock_guard lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (pred(it->event)) return it->event;
  }
  return std::nullopt;
}

uint64_t Log::Gen() const {
  std::lock_guard lock(mu_);
  return gen_;
}
uint64_t Log::LastSeq() const {
  std::lock_guard lock(mu_);
  return last_seq_;
}
int Log::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(entries_.size());
}
int Log::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}
bool Log::Truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

std::shared_ptr<LogSub> Log::Subscribe(int buffer) {
  auto sub = std::make_shared<LogSub>();
  sub->c = std::make_shared<Chan<Notice>>(
      static_cast<size_t>(buffer > 0 ? buffer : kDefaultSubscriberBuffer));
  std::lock_guard lock(mu_);
  if (closed_) {
    sub->c->Close();
    return sub;
  }
  subs_.insert(sub);
  return sub;
}

void Log::Unsubscribe(const std::shared_ptr<LogSub>& sub) {
  std::lock_guard lock(mu_);
  if (subs_.erase(sub)) sub->c->Close();
}

void Log::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& sub : subs_) sub->c->Close();
  subs_.clear();
}

int LogEntryCost(const Event& ev) { return EncodedSize(Entry{uint64_t{1} << 40, ev}); }

}  // namespace rorara::agent
