// The agent pane stream at /ws/panes/<id>: the pane's event log out (a replay after `since`
// or a snapshot, then live events, resets and exits, each fenced by generation), the
// client's requests in (prompts, permission answers, switches, interrupts, history pages).
//
// Writes: one thread per stream follows the log's subscription and queues frames on the
// connection's strand without waiting for each write; it waits only when more than
// kPendingLimit bytes are unwritten, so a slow client slows its own thread, and the log drops
// it once 1,024 notices wait. An entry's frame is encoded once per run and shared by every
// stream that sends it.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>

#include "internal/agent/event.h"
#include "internal/agent/log.h"
#include "internal/agent/support.h"
#include "internal/base/base64.h"
#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/build/build.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/panes/pane_requests.h"
#include "internal/server/control/control_host.h"
#include "internal/server/http.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/panes/pane_stream.h"
#include "internal/server/panes/pane_ws.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/schedules/schedules.h"
#include "internal/server/server.h"
#include "internal/server/upgrade.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_create.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPendingLimit = 1 << 20;
constexpr char kPrivateQuestion[] =
    "The agent asked a private question. Update Kevro to answer it, or Skip.";

bool HasSecretQuestion(const agent::Event& ev) {
  if (ev.type != "permission.requested") return false;
  for (const auto& q : ev.questions) {
    if (q.secret) return true;
  }
  return false;
}

agent::Event Redacted(agent::Event ev) {
  ev.questions.clear();
  ev.summary = kPrivateQuestion;
  std::erase(ev.decisions, "allow");
  return ev;
}

std::string EventFrame(uint64_t seq, std::string_view event_json) {
  std::string out = "{\"type\":\"event\",\"seq\":" + std::to_string(seq) + ",\"event\":";
  out.append(event_json);
  out += "}";
  return out;
}

std::string SimpleFrame(std::initializer_list<std::pair<std::string_view, std::string>> strings,
                        std::initializer_list<std::pair<std::string_view, int64_t>> ints = {}) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : strings) {
    w.Key(k);
    w.String(v);
  }
  for (const auto& [k, v] : ints) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  return w.Take();
}

// The client's frame; keys as the client sends them.
struct ImageFrameRec {
  std::string media_type;
  std::string data;
  std::string name;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("media_type", &ImageFrameRec::media_type),
                           json::Field("data", &ImageFrameRec::data),
                           json::Field("name", &ImageFrameRec::name));
  }
};

struct SkillFrameRec {
  std::string name;
  bool bundled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &SkillFrameRec::name),
                           json::Field("bundled", &SkillFrameRec::bundled));
  }
};

struct ClientFrame {
  std::string type;
  std::string text;
  std::vector<ImageFrameRec> images;
  std::vector<SkillFrameRec> skills;
  std::string ref;
  std::string prompt_id;
  std::string request_id;
  std::string behavior;
  bool always = false;
  std::optional<std::vector<std::vector<std::string>>> answers;
  std::string model;
  std::string level;
  std::string mode;
  std::string speed;
  std::string task_id;
  std::string review_id;
  std::string cursor;
  int64_t t = 0;
  std::vector<std::string> client_features;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("type", &ClientFrame::type), json::Field("text", &ClientFrame::text),
        json::Field("images", &ClientFrame::images), json::Field("skills", &ClientFrame::skills),
        json::Field("ref", &ClientFrame::ref),
        json::Field("prompt_id", &ClientFrame::prompt_id),
        json::Field("request_id", &ClientFrame::request_id),
        json::Field("behavior", &ClientFrame::behavior),
        json::Field("always", &ClientFrame::always), json::Field("answers", &ClientFrame::answers),
        json::Field("model", &ClientFrame::model), json::Field("level", &ClientFrame::level),
        json::Field("mode", &ClientFrame::mode), json::Field("speed", &ClientFrame::speed),
        json::Field("task_id", &ClientFrame::task_id),
        json::Field("review_id", &ClientFrame::review_id),
        json::Field("cursor", &ClientFrame::cursor),
        json::Field("t", &ClientFrame::t),
        json::Field("client_features", &ClientFrame::client_features));
  }
};

// The frame "unqueued" answers with.
struct UnqueuedSkill {
  std::string name;
  bool bundled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &UnqueuedSkill::name),
                           json::Field("bundled", &UnqueuedSkill::bundled, json::kOmitEmpty));
  }
};
struct UnqueuedPrompt {
  std::string id;
  std::string text;
  std::vector<ImageFrameRec> images;
  std::vector<UnqueuedSkill> skills;
  std::string origin;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &UnqueuedPrompt::id),
                           json::Field("text", &UnqueuedPrompt::text),
                           json::Field("images", &UnqueuedPrompt::images, json::kOmitEmpty),
                           json::Field("skills", &UnqueuedPrompt::skills, json::kOmitEmpty),
                           json::Field("origin", &UnqueuedPrompt::origin, json::kOmitEmpty));
  }
};
struct UnqueueAnswer {
  std::string type = "unqueued";
  std::string prompt_id;
  bool taken = false;
  std::optional<UnqueuedPrompt> prompt;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &UnqueueAnswer::type),
                           json::Field("prompt_id", &UnqueueAnswer::prompt_id),
                           json::Field("taken", &UnqueueAnswer::taken),
                           json::Field("prompt", &UnqueueAnswer::prompt, json::kOmitEmpty));
  }
};

}  // namespace

std::shared_ptr<const std::string> EncodedFrames::get(uint64_t gen, const agent::Entry& entry) {
  Key k{gen, entry.seq};
  {
    std::lock_guard lock(mu_);
    if (auto it = frames_.find(k); it != frames_.end()) return it->second;
  }
  auto ev = agent::EncodeEvent(entry.event);
  auto frame = std::make_shared<const std::string>(EventFrame(entry.seq, ev.ok() ? *ev : "{}"));
  std::lock_guard lock(mu_);
  auto [it, fresh] = frames_.emplace(k, frame);
  if (fresh) {
    order_.push_back(k);
    while (order_.size() > kMax) {
      frames_.erase(order_.front());
      order_.pop_front();
    }
  }
  return it->second;
}

// One open agent stream. The WebSocket and its write queue live on the connection's strand;
// the fence state is guarded by mu_, which every write takes, so fence decisions and the
// order of queued frames agree.
class AgentStream : public PaneConn, public std::enable_shared_from_this<AgentStream> {
 public:
  AgentStream(PaneWs ws, ScopeSet scopes)
      : ws_(std::move(ws)), timer_(ws_.get_executor()), scopes_(std::move(scopes)) {}

  PaneWs& ws() { return ws_; }

  void closeConn() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

  // Frames through the fence. Each returns false when the stream is closed.
  bool writeEvent(uint64_t gen, uint64_t seq, const agent::Entry& entry, EncodedFrames& cache) {
    std::unique_lock lock(mu_);
    if (gen < generation_ || (gen == generation_ && seq <= floor_)) return !closed_flag_;
    if (!question_secret_ && HasSecretQuestion(entry.event)) {
      auto ev = agent::EncodeEvent(Redacted(entry.event));
      return queueLocked(lock, std::make_shared<const std::string>(EventFrame(seq, ev.ok() ? *ev : "{}")));
    }
    return queueLocked(lock, cache.get(gen, entry));
  }

  bool writeSnapshot(uint64_t gen, bool reset, const agent::LogSnapshot& snap) {
    std::unique_lock lock(mu_);
    if (reset ? gen <= generation_ : gen < generation_) return !closed_flag_;
    return writeSnapshotLocked(lock, gen, snap);
  }

  bool writeExit(uint64_t gen, int code) {
    std::unique_lock lock(mu_);
    if (gen < generation_ || exit_sent_) return !closed_flag_;
    exit_sent_ = true;
    return queueLocked(lock, std::make_shared<const std::string>(
                                 SimpleFrame({{"type", "exit"}}, {{"code", code}})));
  }

  bool writeTruncated(uint64_t gen, const std::string& in) {
    std::unique_lock lock(mu_);
    if (gen < generation_) return !closed_flag_;
    return queueLocked(lock, std::make_shared<const std::string>(
                                 SimpleFrame({{"type", "truncated"}, {"truncated_in", in}})));
  }

  // An older-history answer: dropped when it was made in an older generation than the
  // connection's; its events pass the private-question rewriting like every other frame.
  void writeHistory(const HistoryAnswer& a) {
    std::unique_lock lock(mu_);
    if (a.gen < generation_) return;
    json::Writer w;
    w.BeginObject();
    w.Key("type");
    w.String("history");
    w.Key("cursor");
    w.String(a.cursor);
    if (a.code.empty()) {
      w.Key("events");
      w.BeginArray();
      for (const agent::Event& ev : a.events) {
        const agent::Event shown =
            !question_secret_ && HasSecretQuestion(ev) ? Redacted(ev) : ev;
        if (Error err = json::EncodeInto(w, shown)) w.Null();
      }
      w.EndArray();
      if (!a.older.empty()) {
        w.Key("older");
        w.BeginObject();
        w.Key("cursor");
        w.String(a.older);
        w.EndObject();
      }
      if (!a.warnings.empty()) {
        w.Key("warnings");
        w.BeginArray();
        for (const std::string& warning : a.warnings) w.String(warning);
        w.EndArray();
      }
    } else {
      w.Key("error");
      w.BeginObject();
      w.Key("code");
      w.String(a.code);
      w.Key("message");
      w.String(a.message);
      w.EndObject();
    }
    w.EndObject();
    queueLocked(lock, std::make_shared<const std::string>(w.Take()));
  }

  // Ends when the connection closes.
  const Context& context() const { return ctx_; }
  // The connection's one older-history answer in flight.
  const std::shared_ptr<std::atomic<bool>> history_responding =
      std::make_shared<std::atomic<bool>>(false);
  // The "older" key of snapshots (the run's paging record); empty when none.
  std::function<std::string(const std::vector<agent::Entry>&, uint64_t)> older_for;

  // Frames outside the fence (pongs, answers, errors).
  void writePlain(std::string frame) {
    std::unique_lock lock(mu_);
    queueLocked(lock, std::make_shared<const std::string>(std::move(frame)));
  }

  void adoptGeneration(uint64_t gen) {
    std::lock_guard lock(mu_);
    if (gen > generation_) {
      generation_ = gen;
      exit_sent_ = false;
    }
  }

  void clearExit() {
    std::lock_guard lock(mu_);
    exit_sent_ = false;
  }

  // Declares the private-question feature; true when it was new.
  bool declareQuestionSecret() {
    std::lock_guard lock(mu_);
    return !std::exchange(question_secret_, true);
  }

  // A fresh connect snapshot, written as one step with the fence change.
  bool resnapshot(agent::Log& log) {
    std::unique_lock lock(mu_);
    agent::LogSnapshot snap = log.SnapshotIn();
    return writeSnapshotLocked(lock, snap.gen, snap);
  }

  bool allow(const std::string& scope) {
    if (scope.empty() || scopes_.all || scopes_.set.count(scope)) return true;
    {
      std::lock_guard lock(refused_mu_);
      if (!refused_.insert(scope).second) return false;
    }
    writePlain(SimpleFrame({{"type", "error"},
                            {"code", "forbidden"},
                            {"scope", scope},
                            {"message", scope + " scope required"}}));
    return false;
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_flag_;
  }

 private:
  bool writeSnapshotLocked(std::unique_lock<std::mutex>& lock, uint64_t gen,
                           const agent::LogSnapshot& snap) {
    if (gen > generation_) exit_sent_ = false;
    generation_ = gen;
    floor_ = snap.last_seq;
    std::string out = "{\"type\":\"snapshot\",\"seq\":" + std::to_string(snap.last_seq) +
                      ",\"truncated\":" + (snap.truncated ? "true" : "false");
    if (!snap.truncated_in.empty()) {
      json::Writer w;
      w.String(snap.truncated_in);
      out += ",\"truncated_in\":" + w.Take();
    }
    out += ",\"events\":[";
    bool first = true;
    for (const auto& e : snap.entries) {
      agent::Entry shown = e;
      if (!question_secret_ && HasSecretQuestion(e.event)) shown.event = Redacted(e.event);
      auto enc = agent::EncodeEntry(shown);
      if (!enc.ok()) continue;
      if (!first) out += ",";
      first = false;
      out += *enc;
    }
    out += "]";
    if (older_for) {
      if (std::string key = older_for(snap.entries, snap.gen); !key.empty()) {
        json::Writer k;
        k.String(key);
        out += ",\"older\":{\"cursor\":" + k.Take() + "}";
      }
    }
    out += "}";
    return queueLocked(lock, std::make_shared<const std::string>(std::move(out)));
  }

  // Queues one frame; waits (outside the strand) while too many bytes are unwritten.
  bool queueLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<const std::string> frame) {
    if (closed_flag_) return false;
    pending_ += frame->size();
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame]() mutable {
      if (self->closed_) {
        self->written(frame->size());
        return;
      }
      self->queue_.push_back(std::move(frame));
      if (!self->writing_) self->writeNext();
    });
    // The strand never takes mu_ while it waits, so this wait cannot block a write.
    if (std::this_thread::get_id() == writer_thread_) {
      cv_.wait(lock, [&] { return pending_ <= kPendingLimit || closed_flag_; });
    }
    return !closed_flag_;
  }

  void written(size_t n) {
    std::lock_guard lock(mu_);
    pending_ -= std::min(pending_, n);
    cv_.notify_all();
  }

  void writeNext() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    timer_.expires_after(kControlWriteTimeout);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->closeNow();
    });
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->timer_.cancel();
                      size_t n = self->queue_.front()->size();
                      self->queue_.pop_front();
                      self->written(n);
                      if (ec) self->closeNow();
                      if (self->closed_) {
                        self->dropQueued();
                        self->writing_ = false;
                        return;
                      }
                      self->writeNext();
                    });
  }

  void dropQueued() {
    size_t n = 0;
    for (const auto& f : queue_) n += f->size();
    queue_.clear();
    written(n);
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    ctx_.Cancel();
    {
      std::lock_guard lock(mu_);
      closed_flag_ = true;
      cv_.notify_all();
    }
    ws_.closeSocket();
    if (!writing_) dropQueued();
  }

  PaneWs ws_;
  asio::steady_timer timer_;
  // Strand only.
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool closed_ = false;

  std::mutex mu_;  // guards the fence and the pending count
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  uint64_t floor_ = 0;
  bool exit_sent_ = false;
  bool question_secret_ = false;
  Context ctx_ = Context::Background().WithCancel();
  bool closed_flag_ = false;
  size_t pending_ = 0;

  ScopeSet scopes_;
  std::mutex refused_mu_;
  std::set<std::string> refused_;

 public:
  std::atomic<std::thread::id> writer_thread_;
};

namespace {

// The initial frames; the base the live entries of gen must exceed.
std::pair<uint64_t, uint64_t> SendInitial(AgentStream& conn, agent::Log& log,
                                          const std::string& since, EncodedFrames& cache) {
  uint64_t gen = log.Gen();
  if (auto n = ParseSeq(since)) {
    if (auto entries = log.Since(*n)) {
      conn.adoptGeneration(gen);
      uint64_t base = *n;
      for (const auto& e : *entries) {
        if (!conn.writeEvent(gen, e.seq, e, cache)) break;
        base = e.seq;
      }
      return {base, gen};
    }
  }
  agent::LogSnapshot snap = log.SnapshotIn();
  conn.writeSnapshot(snap.gen, false, snap);
  return {snap.last_seq, snap.gen};
}

void WriterMain(std::shared_ptr<AgentStream> conn, std::shared_ptr<AgentRun> run,
                std::shared_ptr<agent::LogSub> sub, uint64_t base, uint64_t gen) {
  for (;;) {
    auto n = sub->c->Recv();
    if (!n) break;  // the log closed, or dropped this subscriber for falling behind
    if (n->gen < gen) continue;
    bool ok = true;
    switch (n->kind) {
      case agent::NoticeKind::kEntry:
        if (n->gen == gen && n->entry.seq <= base) continue;
        ok = conn->writeEvent(n->gen, n->entry.seq, n->entry, run->frames);
        break;
      case agent::NoticeKind::kExit:
        (void)conn->writeExit(n->gen, n->exit_code);
        break;
      case agent::NoticeKind::kReset:
        if (n->gen == gen) continue;
        base = 0;
        gen = n->gen;
        ok = conn->writeSnapshot(gen, true, agent::LogSnapshot{{}, 0, false, gen, ""});
        break;
      case agent::NoticeKind::kTruncated:
        ok = conn->writeTruncated(n->gen, n->in);
        break;
    }
    if (!ok) break;
  }
  conn->closeConn();
}

}  // namespace

// ---- Client requests -------------------------------------------------------------------

void AgentPanes::interruptTurnBy(const std::shared_ptr<AgentRun>& run, const std::string& by) {
  AgentPanes& ap = *this;
  run->requestStop();
  withdrawStoppedCards(ap.srv, run->pane_id);
  // The schedule whose run was in flight pauses; usage-limit continuations, archives, snoozes
  // and handoffs are stopped here by their features.
  if (ap.srv.schedule_) ap.srv.schedule_->pauseOnStop(run->pane_id);
  auto live = run->sessionWithGen();
  if (!live) return;
  run->rememberStopBy(by);
  if (dynamic_cast<agent::BlockingInput*>(live->sess.get())) {
    run->cancelCapturedCodexInput(live->sess, live->gen);
  }
  if (dynamic_cast<agent::SlowInterrupter*>(live->sess.get())) {
    if (run->interrupting.exchange(true)) {
      Logf("kevro: agent pane {}: interrupt already on its way, dropping a second one",
           run->pane_id);
      return;
    }
    ap.pumps.Add();
    std::thread([&ap, run, live = *live] {
      Error err = live.sess->Interrupt();
      if (err && !Is(err, agent::ErrSessionClosed)) {
        run->forgetStopBy();
        if (run->isGeneration(live.gen)) ap.refuse(run, "could not stop the turn: " + err.text());
      }
      run->interrupting = false;
      ap.pumps.Done();
    }).detach();
    return;
  }
  Error err = live->sess->Interrupt();
  if (err && !Is(err, agent::ErrSessionClosed)) {
    run->forgetStopBy();
    if (run->isGeneration(live->gen)) {
      ap.refuse(run, "could not stop the turn: " + err.text());
    } else {
      Logf("kevro: agent pane {}: dropping a late interrupt failure, the session restarted: {}",
           run->pane_id, err);
    }
  }
}

namespace {

void Permission(AgentPanes& ap, const std::shared_ptr<AgentRun>& run, const ClientFrame& f) {
  const std::string& id = run->pane_id;
  if (f.request_id.empty()) {
    Logf("kevro: agent pane {}: permission frame without a request id", id);
    return;
  }
  if (f.behavior != "allow" && f.behavior != "deny" && f.behavior != "cancel") {
    Logf("kevro: agent pane {}: unknown permission behavior {}", id, Quote(f.behavior));
    return;
  }
  auto live = run->sessionWithGen();
  if (!live) {
    Logf("kevro: agent pane {}: permission answer with no live session", id);
    return;
  }
  if (f.answers) {
    if (f.behavior != "allow") {
      Logf("kevro: agent pane {}: bad permission frame: answers with behavior {}", id,
           Quote(f.behavior));
      return;
    }
    auto* qa = dynamic_cast<agent::QuestionAnswerer*>(live->sess.get());
    if (!qa) {
      Logf("kevro: agent pane {}: bad permission frame: answers for a session that asks no "
           "questions",
           id);
      return;
    }
    if (Error err = qa->AnswerQuestions(f.request_id, *f.answers)) {
      Logf("kevro: agent pane {}: permission answer: {}", id, err);
    }
    return;
  }
  if (f.behavior == "cancel" && !dynamic_cast<agent::PermissionCanceller*>(live->sess.get())) {
    Error err = live->sess->RespondPermission(f.request_id, "cancel", false);
    if (err) {
      Logf("kevro: agent pane {}: permission answer: {}", id, err);
    } else {
      ap.interruptTurnBy(run, "user");
    }
    return;
  }
  if (Error err = live->sess->RespondPermission(f.request_id, f.behavior, f.always)) {
    Logf("kevro: agent pane {}: permission answer: {}", id, err);
  }
}

// One switchable setting of a session.
struct Switch {
  std::string what;
  std::function<Error(const std::string& vendor)> validate;
  std::function<Error(agent::Session&)> ask;  // null: the session must be a Switcher
  std::function<void(state::Store&)> apply;
  std::function<agent::Event()> event;
};

void RunSwitch(AgentPanes& ap, const std::shared_ptr<AgentRun>& run, Switch sw) {
  state::Store& store = *ap.srv.store();
  auto pane = store.GetPane(run->pane_id);
  if (!pane || !pane->agent) return;
  const std::string vendor = pane->agent->vendor;
  auto live = run->sessionWithGen();
  bool stopped = false;
  if (live) {
    if (!dynamic_cast<agent::Switcher*>(live->sess.get()) && !sw.ask) {
      ap.refuse(run, vendor + " cannot change the " + sw.what + " of a running session");
      return;
    }
  } else if (pane->status == "exited" && ap.spawner && ap.spawner->Has(vendor)) {
    stopped = true;
  } else {
    ap.refuse(run, "cannot change the " + sw.what + " of a session that is not running");
    return;
  }
  if (Error err = sw.validate(vendor)) {
    ap.refuse(run, err.text());
    return;
  }
  if (stopped) {
    bool done = run->applyIfIdle([&] {
      sw.apply(store);
      run->log->Append(sw.event());
    });
    if (!done) {
      ap.refuse(run, "the session is restarting, change the " + sw.what + " once it is running");
      return;
    }
    ap.srv.broadcastState();
    return;
  }
  ap.pumps.Add();
  std::thread([&ap, run, sw = std::move(sw), live = *live, vendor] {
    struct Done {
      WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{ap.pumps};
    // Reports the switch causes (a cancelled capacity recovery) follow its confirmation.
    struct Hold {
      std::function<void()> release;
      ~Hold() {
        if (release) release();
      }
    } hold;
    if (auto* cc = dynamic_cast<agent::ControlConfirmation*>(live.sess.get())) {
      hold.release = cc->HoldControlReports();
    }
    Error err = sw.ask(*live.sess);
    if (err) {
      if (Is(err, agent::ErrNotSupported)) {
        ap.refuse(run, vendor + " cannot change the " + sw.what + " of a running session");
      } else {
        ap.refuse(run, "changing the " + sw.what + " failed: " + err.text());
      }
      return;
    }
    agent::Event ev = sw.event();
    bool current = run->withGeneration(live.gen, [&] {
      sw.apply(*ap.srv.store());
      ap.srv.store()->NoteAgentActivity(run->pane_id, ev.at / 1000);
      run->log->Append(ev);
    });
    if (current) {
      ap.srv.broadcastState();
    } else {
      Logf("kevro: agent pane {}: dropping a late {} switch, the session restarted", run->pane_id,
           sw.what);
    }
  }).detach();
}

agent::Event ChangeEvent(std::string type) {
  agent::Event ev;
  ev.type = std::move(type);
  ev.at = NowMS();
  return ev;
}

// The user message of a send or steer frame (word names it in the log), or nothing for a
// frame that is dropped.
std::optional<agent::UserMessage> FrameMessage(const std::string& id, const ClientFrame& f,
                                               std::string_view word, bool codex) {
  std::vector<AgentImageFrame> frames;
  for (const auto& i : f.images) frames.push_back({i.media_type, i.data, i.name});
  auto images = DecodeImages(frames);
  if (!images.ok()) {
    Logf("kevro: agent pane {}: bad {} frame: {}", id, word, images.error());
    return std::nullopt;
  }
  // Skills reach Codex only; other vendors never receive them, and a steer never carries them.
  std::vector<agent::SkillRef> skills;
  if (codex && word == "send") {
    std::vector<SkillRequest> asked;
    for (const auto& s : f.skills) asked.push_back({s.name, s.bundled});
    auto resolved = resolveSkills(asked);
    if (!resolved.ok()) {
      Logf("kevro: agent pane {}: bad {} frame: {}", id, word, resolved.error());
      return std::nullopt;
    }
    skills = std::move(resolved).value();
  }
  if (RuneCount(f.ref) > 64) {
    Logf("kevro: agent pane {}: bad {} frame: ref longer than {} characters", id, word, 64);
    return std::nullopt;
  }
  if (f.text.empty() && images->empty() && skills.empty()) {
    Logf("kevro: agent pane {}: ignoring an empty {} frame", id, word);
    return std::nullopt;
  }
  agent::UserMessage msg;
  msg.text = f.text;
  msg.images = std::move(*images);
  msg.skills = std::move(skills);
  msg.ref = f.ref;
  msg.origin = "person";
  return msg;
}

void Send(AgentPanes& ap, AgentStream& conn, const std::shared_ptr<AgentRun>& run,
          const ClientFrame& f) {
  const std::string& id = run->pane_id;
  const bool steer = f.type == "steer";
  auto pane = ap.srv.store()->GetPane(id);
  const bool codex = pane && pane->agent && pane->agent->vendor == "codex";
  auto msg = FrameMessage(id, f, steer ? "steer" : "send", codex);
  if (!msg) return;
  msg->steer = steer;
  if (ap.srv.store()->ClearQuestionOnUserMessage(id)) ap.srv.broadcastState();
  // A steer joins the running turn; with none to join it goes out as a prompt.
  if (steer && ap.steerIntoTurn(run, *msg)) return;
  bool was_live = run->sessionWithGen().has_value();
  ap.deliverPrompt(&conn, run, std::move(*msg));
  if (!was_live && run->sessionWithGen()) conn.clearExit();
}

void Unqueue(AgentPanes& ap, AgentStream& conn, const std::shared_ptr<AgentRun>& run,
             const ClientFrame& f) {
  UnqueueAnswer answer;
  answer.prompt_id = f.prompt_id;
  if (f.prompt_id.empty()) {
    Logf("kevro: agent pane {}: unqueue frame without a prompt id", run->pane_id);
  } else if (auto u = run->unqueue(f.prompt_id); u.taken) {
    // Taking back a prompt another session sent refuses its origin record (coordination
    // host, seam).
    ap.publishQueued(run);
    answer.taken = true;
    UnqueuedPrompt p;
    p.id = u.prompt.id;
    p.text = u.prompt.display.empty() ? u.prompt.msg.text : u.prompt.display;
    p.origin = u.prompt.msg.origin;
    for (const auto& img : u.prompt.msg.images) {
      p.images.push_back({img.media_type, Base64Encode(img.data), img.name});
    }
    for (const auto& s : u.prompt.record().skills) p.skills.push_back({s.name, s.bundled});
    answer.prompt = std::move(p);
  }
  auto text = json::Encode(answer);
  if (text.ok()) conn.writePlain(*text);
}

void Dispatch(AgentPanes& ap, AgentStream& conn, const std::shared_ptr<AgentRun>& run,
              const ClientFrame& f) {
  const std::string& id = run->pane_id;
  if (f.type == "send" || f.type == "steer") {
    Send(ap, conn, run, f);
  } else if (f.type == "unqueue") {
    Unqueue(ap, conn, run, f);
  } else if (f.type == "interrupt") {
    ap.interruptTurnBy(run, "user");
  } else if (f.type == "permission") {
    Permission(ap, run, f);
  } else if (f.type == "set_model") {
    std::string model = f.model;
    RunSwitch(ap, run,
              {"model",
               [model](const std::string&) -> Error {
                 if (model.empty()) return Errorf("model is required");
                 return state::ValidCLIWord("model", model);
               },
               [model](agent::Session& s) { return dynamic_cast<agent::Switcher&>(s).SetModel(model); },
               [id, model](state::Store& st) {
                 auto pane = st.GetPane(id);
                 bool differs = pane && pane->agent && pane->agent->model != model;
                 st.SetAgentModel(id, model);
                 if (differs) st.ClearAgentCache(id);
               },
               [model] {
                 agent::Event ev = ChangeEvent("model.changed");
                 ev.model = model;
                 return ev;
               }});
  } else if (f.type == "set_effort") {
    std::string level = f.level;
    RunSwitch(ap, run,
              {"effort",
               [level](const std::string& vendor) -> Error {
                 if (level.empty()) return {};
                 return state::ValidEffort(vendor, level, state::AgentEffortWords(vendor));
               },
               [level](agent::Session& s) {
                 return dynamic_cast<agent::Switcher&>(s).SetEffort(level);
               },
               [id, level](state::Store& st) { st.SetAgentEffort(id, level); },
               [level] {
                 agent::Event ev = ChangeEvent("effort.changed");
                 ev.level = level;
                 return ev;
               }});
  } else if (f.type == "set_permission_mode") {
    std::string mode = f.mode;
    RunSwitch(ap, run,
              {"permission mode",
               [&ap, mode](const std::string& vendor) -> Error {
                 RETURN_IF_ERROR(state::ValidCLIWord("mode", mode));
                 std::vector<std::string> modes;
                 if (ap.spawner) {
                   auto cats = ap.spawner->Catalogs();
                   if (auto it = cats.find(vendor); it != cats.end()) {
                     for (const auto& m : it->second.permission_modes) modes.push_back(m.value);
                   }
                 }
                 return state::ValidPermissionMode(vendor, mode, modes);
               },
               [mode](agent::Session& s) {
                 return dynamic_cast<agent::Switcher&>(s).SetPermissionMode(mode);
               },
               [id, mode](state::Store& st) { st.SetAgentPermissionMode(id, mode); },
               [mode] {
                 agent::Event ev = ChangeEvent("mode.changed");
                 ev.mode = mode;
                 return ev;
               }});
  } else if (f.type == "set_speed") {
    std::string speed = f.speed == "fast" ? "fast" : "";
    RunSwitch(ap, run,
              {"speed",
               [&ap, id, speed](const std::string& vendor) -> Error {
                 RETURN_IF_ERROR(state::ValidSpeed(vendor, speed));
                 if (speed != "fast") return {};
                 auto pane = ap.srv.store()->GetPane(id);
                 const state::AgentInfo* agent = pane && pane->agent ? &*pane->agent : nullptr;
                 state::StateSnapshot snap = ap.srv.store()->SnapshotRev();
                 auto cat = snap.state.catalog.find(vendor);
                 return state::FastModeRefusal(
                     agent, cat != snap.state.catalog.end() ? cat->second.models
                                                            : std::vector<state::CatalogEntry>{});
               },
               [speed](agent::Session& s) -> Error {
                 auto* sp = dynamic_cast<agent::SpeedSwitcher*>(&s);
                 if (!sp) return agent::ErrNotSupported;
                 return sp->SetSpeed(speed);
               },
               [id, speed](state::Store& st) { st.SetAgentSpeed(id, speed); },
               [speed] {
                 agent::Event ev = ChangeEvent("speed.changed");
                 ev.level = speed;
                 return ev;
               }});
  } else if (f.type == "stop_subagent") {
    if (f.task_id.empty()) {
      Logf("kevro: agent pane {}: stop_subagent frame without a task id", id);
      return;
    }
    auto live = run->sessionWithGen();
    if (!live) {
      ap.refuse(run, "cannot stop a subagent of a session that is not running");
      return;
    }
    auto* stopper = dynamic_cast<agent::SubagentStopper*>(live->sess.get());
    if (!stopper) {
      ap.refuse(run, "this agent cannot stop one subagent on its own");
      return;
    }
    ap.pumps.Add();
    std::thread([&ap, run, sess = live->sess, stopper, task = f.task_id] {
      if (Error err = stopper->StopSubagent(task)) {
        ap.refuse(run, "could not stop that subagent: " + err.text());
      }
      ap.pumps.Done();
    }).detach();
  } else if (f.type == "review_approve") {
    ap.reviewApprove(run, f.review_id);
  } else if (f.type == "review_dismiss") {
    ap.reviewDismiss(run, f.review_id);
  } else {
    Logf("kevro: agent pane {}: ignoring frame type {}", id, Quote(f.type));
  }
}

}  // namespace

std::shared_ptr<PaneConn> AgentPanes::serveStream(PaneWs&& ws,
                                                  std::shared_ptr<const UpgradeHead> head,
                                                  const state::Pane& pane,
                                                  const std::string& query, ScopeSet scopes) {
  std::string id = pane.id;
  std::string since = SinceParam(query);
  auto conn = std::make_shared<AgentStream>(std::move(ws), scopes);
  auto ex = conn->ws().get_executor();
  asio::co_spawn(
      ex,
      [this, head = std::move(head), id, since, conn]() mutable -> asio::awaitable<void> {
        PaneWs& ws = conn->ws();
        ws.prepare();
        auto aec = co_await ws.accept(*head);
        head.reset();
        if (aec) co_return;

        std::shared_ptr<AgentRun> run;
        {
          auto leave = srv.nativeEnterMode(false);
          auto p = srv.store()->GetPane(id);
          if (leave.ok() && p && p->kind == state::kKindAgent) run = runFor(id);
          if (leave.ok()) (*leave)();
        }
        if (!run) {
          conn->closeConn();
          co_return;
        }
        conn->older_for = [paging = run->paging](const std::vector<agent::Entry>& entries,
                                                 uint64_t gen) {
          return paging->olderFor(entries, gen);
        };
        auto sub = run->log->Subscribe(kPaneStreamQueue);
        struct Leave {
          std::function<void()> fn;
          ~Leave() { fn(); }
        } leave_on_end{[run, sub, conn] {
          run->log->Unsubscribe(sub);
          conn->closeConn();
        }};
        // Initial frames on a thread of their own, then the live ones: a slow client must
        // not hold up the connection's strand.
        {
          // The reader starts once the initial frames are queued, so a pong never precedes
          // them; the gate opens on the strand, where the flag is read too.
          struct Gate {
            explicit Gate(asio::any_io_executor ex) : timer(ex) {}
            asio::steady_timer timer;
            bool open = false;
          };
          auto gate = std::make_shared<Gate>(co_await asio::this_coro::executor);
          gate->timer.expires_at(asio::steady_timer::time_point::max());
          auto strand = ws.get_executor();
          std::thread([this, id, conn, run, sub, since, gate, strand] {
            conn->writer_thread_ = std::this_thread::get_id();
            // A pane whose CLI is not running shows its saved conversation.
            if (!run->sessionWithGen()) {
              if (auto p = srv.store()->GetPane(id)) LoadAgentHistory(*this, *p, run);
            }
            auto [base, gen] = SendInitial(*conn, *run->log, since, run->frames);
            if (auto [code, exited] = run->exitState(); exited) conn->writeExit(gen, code);
            asio::post(strand, [gate] {
              gate->open = true;
              gate->timer.cancel();
            });
            WriterMain(conn, run, sub, base, gen);
          }).detach();
          while (!gate->open) co_await gate->timer.async_wait(kAwait);
        }

        beast::flat_buffer buffer;
        for (;;) {
          auto [ec, n] = co_await ws.read(buffer);
          if (ec) break;
          bool text = ws.got_text();
          std::string data = beast::buffers_to_string(buffer.data());
          buffer.consume(buffer.size());
          if (!text) {
            Logf("kevro: agent pane {}: ignoring a binary frame", id);
            continue;
          }
          ClientFrame f;
          if (Error err = json::Decode(data, f)) {
            Logf("kevro: agent pane {}: malformed frame: {}", id, err);
            continue;
          }
          if (f.type == "hello") {
            bool wants = std::find(f.client_features.begin(), f.client_features.end(),
                                   "question_secret") != f.client_features.end();
            if (wants && conn->declareQuestionSecret() &&
                run->log->Newest([](const agent::Event& e) { return HasSecretQuestion(e); })) {
              if (!conn->resnapshot(*run->log)) break;
            }
            continue;
          }
          if (f.type == "ping") {
            conn->writePlain(SimpleFrame({{"type", "pong"}}, {{"t", f.t}}));
            continue;
          }
          if (!conn->allow("agent")) continue;
          if (f.type == "history") {
            // A page's events give pins their missing texts once the page is written. The
            // page is read on a thread of its own, which the pumps count until its answer
            // (or the refusal) is gone, so the stop waits for it.
            pumps.Add();
            std::shared_ptr<void> counted(nullptr, [this](void*) { pumps.Done(); });
            run->paging->ask(conn->context(), conn->history_responding, run->log, f.cursor,
                             [this, conn, id, counted](const HistoryAnswer& a) {
                               conn->writeHistory(a);
                               if (a.code.empty() && !a.events.empty()) {
                                 backfillPinTexts(srv, id, a.events);
                               }
                             });
            continue;
          }
          auto leave = srv.nativeEnterMode(true);
          if (!leave.ok()) {
            refuse(run, leave.error().text());
            continue;
          }
          Dispatch(*this, *conn, run, f);
          (*leave)();
        }
      },
      [id](std::exception_ptr e) { LogConnectionEnd("agent pane " + id + " stream", e); });
  return conn;
}

}  // namespace rorara::server
