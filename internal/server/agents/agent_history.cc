// Seeding an agent pane's log from the vendor's saved conversation, and the older pages a
// client asks for over the pane stream. One read of saved history at a time per run: a
// seed cancels what runs and waits for it; a page request never waits ("busy").
#include "internal/server/agents/agent_history.h"

#include <algorithm>
#include <thread>

#include "internal/agent/event.h"
#include "internal/agent/log.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/panes/pane_requests.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr size_t kEarlierEvents = 400;
constexpr int64_t kEarlierBytes = 524288;
constexpr size_t kCurrentEvents = 4936;
constexpr int64_t kCurrentBytes = 4128768;

constexpr char kDividerWhole[] =
    "A new conversation started here from your latest message. The earlier conversation above "
    "is kept for reference and is not sent to the model; Past sessions can resume it.";
constexpr char kDividerShort[] =
    "A new conversation started here from your latest message. The earlier conversation above "
    "is kept for reference and is not sent to the model; Past sessions can resume it. Only its "
    "latest messages are shown.";
constexpr char kDividerUnreadable[] =
    "An earlier conversation of this session could not be read on this machine. A new "
    "conversation started here.";
constexpr char kLoadFailed[] = "Saved conversation history could not be loaded.";

int64_t EncodedSize(const agent::Event& ev) {
  auto enc = agent::EncodeEvent(ev);
  return enc.ok() ? static_cast<int64_t>(enc->size()) : 0;
}

int64_t EntryCost(const agent::Event& ev) { return agent::LogEntryCost(ev); }

std::string TranscriptFolder(const state::Pane& pane) {
  return !pane.agent->transcript_cwd.empty() ? pane.agent->transcript_cwd : pane.cwd;
}

// The spawner's reading of saved conversations, per vendor.
struct Historian {
  AgentSpawner* spawner = nullptr;

  agent::Adapter* adapter(const std::string& vendor) const {
    if (!spawner) return nullptr;
    auto a = spawner->adapterFor(vendor);
    return a.ok() ? *a : nullptr;
  }
  bool pages(const std::string& vendor) const {
    return dynamic_cast<agent::RecentHistoryReader*>(adapter(vendor)) != nullptr;
  }
  Result<agent::HistoryRead> read(const std::string& vendor, const std::string& folder,
                                  const std::string& session) const {
    agent::Adapter* a = adapter(vendor);
    if (!a) return spawner->adapterFor(vendor).error();
    if (auto* b = dynamic_cast<agent::BoundedHistoryReader*>(a)) {
      return b->ReadHistoryBounded(folder, session);
    }
    ASSIGN_OR_RETURN(std::vector<agent::Event> events, a->ReadHistory(folder, session));
    return agent::HistoryRead{std::move(events), false};
  }
  // handled is false when the vendor cannot cut by time.
  Result<agent::HistoryRead> readUntil(const std::string& vendor, const std::string& folder,
                                       const std::string& session, int64_t until,
                                       bool* handled) const {
    *handled = false;
    auto* u = dynamic_cast<agent::UntilHistoryReader*>(adapter(vendor));
    if (!u) return agent::HistoryRead{};
    *handled = true;
    return u->ReadHistoryUntil(folder, session, until);
  }
  Result<agent::HistoryPage> recent(const Context& ctx, const std::string& vendor,
                                    const std::string& folder, const std::string& session) const {
    agent::Adapter* a = adapter(vendor);
    if (!a) return spawner->adapterFor(vendor).error();
    auto* r = dynamic_cast<agent::RecentHistoryReader*>(a);
    if (!r) return errHistoryNotPaged();
    return r->ReadRecentHistory(ctx, folder, session);
  }
};

agent::Event Divider(int64_t at, const char* message) {
  agent::Event ev;
  ev.type = "session.error";
  ev.reason = "new_conversation";
  ev.at = at;
  ev.fatal = false;
  ev.message = message;
  return ev;
}

enum class EarlierStatus { kWhole, kShortened, kUnreadable };

std::pair<std::vector<agent::Event>, EarlierStatus> ReadEarlier(
    const Historian& h, const state::Pane& pane, const state::EarlierConversation& e) {
  const std::string folder = !e.transcript_cwd.empty() ? e.transcript_cwd : pane.cwd;
  Result<agent::HistoryRead> read = agent::HistoryRead{};
  bool handled = false;
  if (e.at > 0) read = h.readUntil(pane.agent->vendor, folder, e.session_id, e.at, &handled);
  if (!handled) read = h.read(pane.agent->vendor, folder, e.session_id);
  if (!read.ok()) {
    Logf("kevro: agent pane {} earlier conversation {}: {}", pane.id, e.session_id, read.error());
    return {{}, EarlierStatus::kUnreadable};
  }
  std::vector<agent::Event> kept;
  for (agent::Event& ev : read->events) {
    if (ev.at == 0 || ev.at <= e.at) kept.push_back(std::move(ev));
  }
  auto [tail, trimmed] = TailWithin(kept, kEarlierEvents, kEarlierBytes, EncodedSize, false);
  return {std::move(tail),
          read->truncated || trimmed ? EarlierStatus::kShortened : EarlierStatus::kWhole};
}

struct Earlier {
  std::vector<agent::Event> seed;  // every segment with its divider
  std::vector<agent::Event> last;  // the last segment alone
};

Earlier EarlierSegments(const Historian& h, const state::Pane& pane,
                        const std::vector<state::EarlierConversation>& entries) {
  Earlier out;
  for (const state::EarlierConversation& e : entries) {
    auto [events, status] = ReadEarlier(h, pane, e);
    out.last = events;
    for (agent::Event& ev : events) out.seed.push_back(std::move(ev));
    out.seed.push_back(Divider(e.at, status == EarlierStatus::kWhole       ? kDividerWhole
                                     : status == EarlierStatus::kShortened ? kDividerShort
                                                                           : kDividerUnreadable));
  }
  return out;
}

std::vector<agent::Event> CurrentSegment(std::vector<agent::Event> events, const std::string& cut) {
  if (cut.empty()) return events;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].type == "message.user" && events[i].message_id == cut) {
      events.resize(i);
      return events;
    }
  }
  return {};
}

std::pair<std::vector<agent::Event>, bool> ReserveForEarlier(std::vector<agent::Event> current,
                                                             const std::vector<agent::Event>& earlier,
                                                             bool truncated, bool paged) {
  if (earlier.empty() || paged) return {std::move(current), truncated};
  int64_t bytes = kCurrentBytes;
  int64_t count = static_cast<int64_t>(kCurrentEvents);
  for (const agent::Event& ev : earlier) bytes -= EntryCost(ev);
  count -= static_cast<int64_t>(earlier.size());
  size_t lead = 0;
  while (lead < current.size() && current[lead].type == "session.started") {
    bytes -= EntryCost(current[lead]);
    --count;
    ++lead;
  }
  std::vector<agent::Event> rest(current.begin() + static_cast<std::ptrdiff_t>(lead), current.end());
  auto [tail, trimmed] = TailWithin(rest, static_cast<size_t>(std::max<int64_t>(count, 1)),
                                    std::max<int64_t>(bytes, 1), EntryCost, true);
  if (!trimmed) return {std::move(current), truncated};
  std::vector<agent::Event> out(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(lead));
  for (agent::Event& ev : tail) out.push_back(std::move(ev));
  return {std::move(out), true};
}

// The latest main-thread assistant prose becomes the pane's last text.
void NoteSeededHistory(AgentPanes& ap, const std::string& pane_id,
                       const std::vector<agent::Event>& events) {
  std::string preview;
  for (const agent::Event& ev : events) {
    if (!agent::MainConversation(ev)) continue;
    if (ev.type == "turn.started") preview.clear();
    if (ev.type != "message.assistant") continue;
    std::string text;
    for (const auto& b : ev.blocks) {
      if (b.kind == "text") text += b.text;
    }
    if (!text.empty()) preview = std::move(text);
  }
  if (!preview.empty() && ap.srv.noteLastText(pane_id, preview)) ap.srv.broadcastState();
}

void ReportSeedError(HistoryPaging& paging, const std::shared_ptr<HistoryRead>& read,
                     const state::Pane& pane, AgentRun& run, uint64_t gen, const Error& err) {
  if (!paging.mayReport(read, gen, run.log->Gen())) return;
  Logf("kevro: agent pane {} history: {}", pane.id, err);
  // Only Codex panes show the failure; a missing rollout is only logged, which its
  // adapter's saved-session reader decides (seam until that reader exists).
  if (pane.agent->vendor == "codex") {
    agent::Event ev;
    ev.type = "session.error";
    ev.at = NowMS();
    ev.message = kLoadFailed;
    ev.fatal = false;
    run.log->AppendHistory(gen, {std::move(ev)}, false);
  }
}

}  // namespace

const Error& errHistoryNotPaged() {
  static const Error e = Errorf("vendor has no saved history paging");
  return e;
}

std::pair<std::vector<agent::Event>, bool> TailWithin(
    const std::vector<agent::Event>& events, size_t max_events, int64_t max_bytes,
    const std::function<int64_t(const agent::Event&)>& cost, bool keep_window) {
  std::vector<const agent::Event*> kept;
  int64_t sum = 0;
  bool skipped = false;
  size_t i = events.size();
  while (i > 0 && kept.size() < max_events) {
    const agent::Event& ev = events[i - 1];
    int64_t c = cost(ev);
    if (sum + c <= max_bytes) {
      sum += c;
      kept.push_back(&ev);
      --i;
      continue;
    }
    if (keep_window && ev.type != "message.user" && ev.type != "message.assistant") {
      skipped = true;
      --i;
      continue;
    }
    break;
  }
  if (i == 0 && !skipped) return {events, false};
  std::reverse(kept.begin(), kept.end());
  size_t first_user = kept.size();
  for (size_t k = 0; k < kept.size(); ++k) {
    if (kept[k]->type == "message.user") {
      first_user = k;
      break;
    }
  }
  size_t from = first_user;
  if (keep_window && first_user * 2 > kept.size()) from = 0;
  std::vector<agent::Event> out;
  for (size_t k = from; k < kept.size(); ++k) out.push_back(*kept[k]);
  return {std::move(out), true};
}

// ---- The paging record ----------------------------------------------------------------

Result<std::shared_ptr<HistoryRead>> HistoryPaging::beginSeed(const Context& ctx, uint64_t gen) {
  auto read = std::make_shared<HistoryRead>();
  read->ctx = ctx.WithCancel();
  std::unique_lock lock(mu_);
  if (closed_ || gen < gen_) {
    read->ctx.Cancel();
    return ErrCanceled;
  }
  if (pending_seed_) pending_seed_->ctx.Cancel();
  pending_seed_ = read;
  for (;;) {
    if (closed_ || gen_ > gen || pending_seed_ != read) return ErrCanceled;
    if (read->ctx.Done()) return read->ctx.Err();
    if (!active_) {
      clearLocked();
      active_ = read;
      gen_ = gen;
      return read;
    }
    active_->ctx.Cancel();
    std::shared_ptr<HistoryRead> waiting = active_;
    cv_.wait(lock, read->ctx.token(), [&] { return active_ != waiting || closed_; });
  }
}

bool HistoryPaging::publishSeed(const std::shared_ptr<HistoryRead>& read, uint64_t gen,
                                agent::Log& log, std::vector<agent::Event> events, bool truncated,
                                std::shared_ptr<agent::HistoryCursor> cursor) {
  std::lock_guard lock(mu_);
  if (read->ctx.Done() || closed_ || active_ != read || pending_seed_ != read || gen_ != gen) {
    return false;
  }
  if (!log.AppendHistory(gen, std::move(events), truncated)) return false;
  clearLocked();
  first_ = addLocked(std::move(cursor));
  return true;
}

void HistoryPaging::finishRead(const std::shared_ptr<HistoryRead>& read) {
  read->ctx.Cancel();
  {
    std::lock_guard lock(mu_);
    if (active_ == read) active_.reset();
    if (pending_seed_ == read) pending_seed_.reset();
  }
  read->done.Cancel();
  cv_.notify_all();
}

bool HistoryPaging::mayReport(const std::shared_ptr<HistoryRead>& read, uint64_t gen,
                              uint64_t log_gen) {
  std::lock_guard lock(mu_);
  return !closed_ && pending_seed_ == read && log_gen == gen;
}

std::string HistoryPaging::addLocked(std::shared_ptr<agent::HistoryCursor> cursor) {
  if (!cursor) return "";
  auto raw = TryRandomBytes(24);
  if (!raw.ok()) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char c : *raw) {
    key.push_back(kHex[c >> 4]);
    key.push_back(kHex[c & 15]);
  }
  cursors_[key] = std::move(cursor);
  order_.push_back(key);
  if (order_.size() > kMaxHistoryCursors) {
    auto drop = order_.begin();
    if (*drop == first_) ++drop;
    cursors_.erase(*drop);
    order_.erase(drop);
  }
  return key;
}

void HistoryPaging::clearLocked() {
  cursors_.clear();
  order_.clear();
  first_.clear();
}

void HistoryPaging::retireLocked() {
  if (pending_seed_) pending_seed_->ctx.Cancel();
  pending_seed_.reset();
  if (active_) active_->ctx.Cancel();
  clearLocked();
}

void HistoryPaging::reset(uint64_t gen, const std::function<void()>& step) {
  {
    std::lock_guard lock(mu_);
    retireLocked();
    gen_ = gen;
    if (step) step();
  }
  cv_.notify_all();
}

void HistoryPaging::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    retireLocked();
  }
  cv_.notify_all();
}

std::string HistoryPaging::olderFor(const std::vector<agent::Entry>& entries, uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen != gen_ || first_.empty()) return "";
  const bool whole = entries.empty() || (entries.front().seq == 1 &&
                                         entries.size() == entries.back().seq);
  return whole ? first_ : "";
}

void HistoryPaging::ask(const Context& conn_ctx,
                        const std::shared_ptr<std::atomic<bool>>& responding,
                        std::shared_ptr<agent::Log> log, const std::string& key,
                        std::function<void(const HistoryAnswer&)> answer) {
  if (key.empty() || key.size() > kMaxHistoryKey) return;
  HistoryAnswer a;
  a.cursor = key;
  auto refuse = [&](const char* code, const char* message) {
    a.code = code;
    a.message = message;
    answer(a);
  };
  std::unique_lock lock(mu_);
  a.gen = gen_;
  bool expected = false;
  if (!responding->compare_exchange_strong(expected, true)) {
    lock.unlock();
    return refuse("busy", "Older history is already loading.");
  }
  if (active_) {
    lock.unlock();
    refuse("busy", "Older history is already loading.");
    responding->store(false);
    return;
  }
  auto it = cursors_.find(key);
  if (closed_ || it == cursors_.end() || log->Gen() != gen_) {
    lock.unlock();
    refuse("stale", "Older history changed; reconnect to load it again.");
    responding->store(false);
    return;
  }
  auto read = std::make_shared<HistoryRead>();
  read->ctx = conn_ctx.WithCancel();
  active_ = read;
  std::shared_ptr<agent::HistoryCursor> cursor = it->second;
  const uint64_t gen = gen_;
  lock.unlock();
  std::thread([this, self = shared_from_this(), read, cursor, log, gen, a, responding,
               answer = std::move(answer)]() mutable {
    Result<agent::HistoryPage> page = cursor->Previous(read->ctx);
    bool send = false;
    {
      std::lock_guard lock(mu_);
      if (!read->ctx.Done() && !closed_ && gen_ == gen && log->Gen() == gen) {
        send = true;
        if (!page.ok()) {
          a.code = Is(page.error(), agent::ErrHistoryStale) ? "stale" : "failed";
          a.message = a.code == "stale" ? "Older history changed; reconnect to load it again."
                                        : "Older history could not be loaded. Try again.";
        } else {
          a.events = std::move(page->events);
          a.warnings = std::move(page->warnings);
          a.older = addLocked(std::move(page->older));
        }
      }
    }
    finishRead(read);
    if (send) answer(a);
    responding->store(false);
  }).detach();
}

// ---- Restart intents -------------------------------------------------------------------

void RestartIntents::setRewind(std::optional<PendingRewind> r) {
  std::lock_guard lock(mu_);
  rewind_ = std::move(r);
}

std::optional<PendingRewind> RestartIntents::takeRewind() {
  std::lock_guard lock(mu_);
  return std::exchange(rewind_, std::nullopt);
}

void RestartIntents::setFresh(std::optional<PendingFresh> f) {
  std::lock_guard lock(mu_);
  fresh_ = std::move(f);
}

std::optional<PendingFresh> RestartIntents::takeFresh() {
  std::lock_guard lock(mu_);
  return std::exchange(fresh_, std::nullopt);
}

bool RestartIntents::claimFreshFrom(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (fresh_from_ == session_id) return false;
  fresh_from_ = session_id;
  return true;
}

void RestartIntents::releaseFreshFrom(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (fresh_from_ == session_id) fresh_from_.clear();
}

// ---- Seeds -----------------------------------------------------------------------------

void LoadAgentHistory(AgentPanes& ap, const state::Pane& pane, const std::shared_ptr<AgentRun>& run) {
  if (!pane.agent || pane.agent->session_id.empty() || run->log->LastSeq() != 0) return;
  if (run->history_claimed.exchange(true)) return;
  SeedHistoryBefore(ap, pane, run, "");
}

void SeedHistoryBefore(AgentPanes& ap, const state::Pane& pane, const std::shared_ptr<AgentRun>& run,
                       const std::string& cut) {
  Historian h{ap.spawner.get()};
  Context ctx = Context::Background();
  if (cut.empty() && pane.agent && h.pages(pane.agent->vendor)) {
    ctx = ctx.WithTimeout(kSeedHistoryDeadline);
  }
  SeedConversations(ap, ctx, pane, run, cut, std::nullopt);
  ctx.Cancel();
}

void SeedConversations(AgentPanes& ap, const Context& ctx, const state::Pane& pane,
                       const std::shared_ptr<AgentRun>& run, const std::string& cut,
                       const std::optional<state::EarlierConversation>& leaving) {
  const uint64_t gen = run->log->Gen();
  if (!pane.agent || pane.agent->session_id.empty()) return;
  if (pane.agent->vendor == "codex") run->log->RetainConversationContext(3);
  if (!ap.spawner) return;
  Historian h{ap.spawner.get()};
  HistoryPaging& paging = *run->paging;
  auto begun = paging.beginSeed(ctx, gen);
  if (!begun.ok()) {
    if (Is(begun.error(), ErrDeadlineExceeded)) {
      Logf("kevro: agent pane {} history: {}", pane.id, begun.error());
    }
    return;
  }
  std::shared_ptr<HistoryRead> read = *begun;
  struct Finish {
    HistoryPaging& p;
    std::shared_ptr<HistoryRead> r;
    ~Finish() { p.finishRead(r); }
  } finish{paging, read};

  std::vector<state::EarlierConversation> entries;
  for (const state::EarlierConversation& e : pane.agent->earlier) {
    if (e.session_id != pane.agent->session_id) entries.push_back(e);
  }
  if (leaving) entries.push_back(*leaving);
  if (entries.size() > 3) entries.erase(entries.begin(), entries.end() - 3);
  Earlier earlier = EarlierSegments(h, pane, entries);

  std::vector<agent::Event> current;
  bool truncated = false;
  std::shared_ptr<agent::HistoryCursor> older;
  if (!leaving) {
    const std::string folder = TranscriptFolder(pane);
    Error failed;
    bool read_whole = true;
    if (cut.empty() && h.pages(pane.agent->vendor)) {
      auto page = h.recent(read->ctx, pane.agent->vendor, folder, pane.agent->session_id);
      if (page.ok()) {
        current = std::move(page->events);
        truncated = page->older != nullptr || page->truncated;
        older = std::move(page->older);
        read_whole = false;
      } else if (!Is(page.error(), errHistoryNotPaged())) {
        failed = page.error();
        read_whole = false;
      }
    }
    if (read_whole) {
      auto r = h.read(pane.agent->vendor, folder, pane.agent->session_id);
      if (r.ok()) {
        current = std::move(r->events);
        truncated = r->truncated;
      } else {
        failed = r.error();
      }
    }
    if (read->ctx.Done()) {
      if (Is(read->ctx.Err(), ErrDeadlineExceeded)) {
        ReportSeedError(paging, read, pane, *run, gen, read->ctx.Err());
      }
      return;
    }
    if (failed) {
      ReportSeedError(paging, read, pane, *run, gen, failed);
      if (earlier.seed.empty()) return;
      current.clear();
      truncated = false;
      older.reset();
    }
    current = CurrentSegment(std::move(current), cut);
    std::tie(current, truncated) =
        ReserveForEarlier(std::move(current), earlier.seed, truncated, older != nullptr);
  }
  std::vector<agent::Event> publish;
  if (!older) publish = earlier.seed;
  publish.insert(publish.end(), current.begin(), current.end());
  // Pins whose text the state file did not keep take it from the seed once it is published.
  std::vector<agent::Event> for_pins;
  if (std::any_of(pane.pins.begin(), pane.pins.end(),
                  [](const state::Pin& p) { return p.preview.empty(); })) {
    for_pins = publish;
  }
  const bool deadline = read->ctx.Done() && Is(read->ctx.Err(), ErrDeadlineExceeded);
  if (paging.publishSeed(read, gen, *run->log, std::move(publish), leaving ? false : truncated,
                         std::move(older))) {
    NoteSeededHistory(ap, pane.id, leaving ? earlier.last : current);
    if (!for_pins.empty()) backfillPinTexts(ap.srv, pane.id, for_pins);
  } else if (deadline) {
    Logf("kevro: agent pane {} history: {}", pane.id, ErrDeadlineExceeded);
  }
}

}  // namespace rorara::server
