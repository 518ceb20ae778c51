// The claims of an agent pane under contention: sends, steers, interrupts and restarts
// arriving at once on one pane, against an in-process CLI that runs short turns, echoes the
// steers it takes in, refuses the ones that find no turn, and ends its session on every
// second interrupt; and forced restarts, where the test decides when the killed CLI ends.
// Worth running under ThreadSanitizer by hand (-DRORARA_SANITIZE=thread): CI builds only the
// store that way, since the server library takes too long to build with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/agent/log.h"
#include "internal/agent/support.h"
#include "internal/base/chan.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using namespace std::chrono_literals;

// A stand-in CLI session: prompts become turns on its own thread.
class FakeSession : public agent::Session, public agent::Steerer, public agent::ExitCoder {
 public:
  explicit FakeSession(std::function<void(const std::string&)> took)
      : events_(std::make_shared<Chan<agent::Event>>(4096)), took_(std::move(took)) {
    worker_ = std::thread([this] { work(); });
  }
  ~FakeSession() override {
    deaf = false;
    (void)Close();
    worker_.join();
  }

  Error Close() override {
    if (deaf) return {};
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  agent::Receiver<agent::Event> Events() override { return agent::Receiver<agent::Event>(events_); }
  Error Interrupt() override {
    std::lock_guard lock(mu_);
    if (closed_) return agent::ErrSessionClosed;
    interrupt_ = true;
    if (++interrupts_ % 2 == 0) ending_ = true;
    cv_.notify_all();
    return {};
  }
  Error RespondPermission(const std::string&, const std::string&, bool) override { return {}; }
  Error Send(const agent::UserMessage& msg) override {
    std::lock_guard lock(mu_);
    if (closed_ || ending_) return agent::ErrSessionClosed;
    took_(msg.text);
    prompts_.push_back(msg.text);
    cv_.notify_all();
    return {};
  }
  Error Steer(const agent::UserMessage& msg) override {
    std::lock_guard lock(mu_);
    if (closed_ || ending_) return agent::ErrSessionClosed;
    if (!running_) return agent::ErrSteerNotDelivered;
    took_(msg.text);
    agent::Event echo;
    echo.type = "message.user";
    echo.text = msg.text;
    echo.steered = true;
    events_->Send(std::move(echo));
    return {};
  }
  std::string SessionID() override { return ""; }
  std::optional<int> ExitCode() override { return exit_code.load(); }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The CLI ends on its own.
  void end() {
    std::lock_guard lock(mu_);
    ending_ = true;
    cv_.notify_all();
  }

  std::atomic<bool> deaf{false};  // Close is ignored
  std::atomic<int> exit_code{0};

 private:
  void emit(std::string type, std::string stop_reason = "") {
    agent::Event ev;
    ev.type = std::move(type);
    ev.stop_reason = std::move(stop_reason);
    events_->Send(std::move(ev));
  }

  void work() {
    std::unique_lock lock(mu_);
    agent::Event started;
    started.type = "session.started";
    events_->Send(started);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || ending_ || !prompts_.empty(); });
      if (closed_ || ending_) break;
      prompts_.pop_front();
      running_ = true;
      interrupt_ = false;
      emit("turn.started");
      cv_.wait_for(lock, 5ms, [&] { return closed_ || interrupt_; });
      running_ = false;
      emit("turn.finished", interrupt_ ? "interrupted" : "end_turn");
    }
    closed_ = true;
    events_->Close();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Chan<agent::Event>> events_;
  std::function<void(const std::string&)> took_;
  std::deque<std::string> prompts_;
  bool closed_ = false, ending_ = false, running_ = false, interrupt_ = false;
  int interrupts_ = 0;
  std::thread worker_;
};

class FakeAdapter : public agent::Adapter, public agent::CatalogProvider {
 public:
  agent::Catalog Catalog() override {
    agent::Catalog c;
    agent::PermissionModeEntry manual;
    manual.value = "manual";
    c.permission_modes.push_back(manual);
    return c;
  }
  Result<std::vector<agent::Event>> ReadHistory(const std::string&, const std::string&) override {
    return std::vector<agent::Event>{};
  }
  Result<std::shared_ptr<agent::Session>> Start(const Context&, const agent::Spec&) override {
    ++starts;
    if (before_start) before_start();
    if (fail_starts) return Errorf("the CLI refused to start");
    auto s = std::make_shared<FakeSession>([this](const std::string& text) {
      std::lock_guard lock(mu);
      ++took[text];
    });
    std::lock_guard lock(mu);
    sessions.push_back(s);
    return std::shared_ptr<agent::Session>(s);
  }
  std::string TelemetryLevel() override { return ""; }
  std::string Vendor() override { return "claude"; }

  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::map<std::string, int> took;  // prompt text -> times the CLI took it
  std::atomic<int> starts{0};
  std::atomic<bool> fail_starts{false};
  std::function<void()> before_start;  // set before the start it is to hold
};

// A daemon with the stand-in CLI as its claude adapter and one agent pane.
class AgentClaims : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("agent_claims_" + std::to_string(::getpid()) + "_" + std::to_string(++serial_));
    std::filesystem::create_directories(dir_ + "/work");
    auto loaded = state::Store::LoadWithHome(dir_ + "/state.json", dir_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    store_ = std::move(loaded).value();
    auto ws = store_->CreateWorkspace("w", dir_ + "/work");
    ASSERT_TRUE(ws.ok()) << ws.error().text();
    auto tab = store_->CreateTab(ws->id, "t");
    ASSERT_TRUE(tab.ok()) << tab.error().text();
    adapter_ = std::make_shared<FakeAdapter>();
    Options opts;
    opts.agent_adapters = {adapter_};
    srv_ = Server::New(store_.get(), opts);
    srv_->agents().steer_backstop = 200ms;
    PaneCreateRequest req;
    req.tab_id = tab->id;
    req.kind = "agent";
    req.agent = R"({"vendor":"claude"})";
    req.first_message = "first";
    auto created = srv_->createAgentPane(req);
    ASSERT_TRUE(created.ok()) << created.error().text();
    pane_id_ = store_->SnapshotRev().state.workspaces.back().tabs.back().panes.back().id;
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<FakeSession> Session(size_t i) {
    std::lock_guard lock(adapter_->mu);
    return i < adapter_->sessions.size() ? adapter_->sessions[i] : nullptr;
  }
  static bool WaitUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return pred();
  }

  static inline int serial_ = 0;
  std::string dir_;
  std::unique_ptr<state::Store> store_;
  std::shared_ptr<FakeAdapter> adapter_;
  std::unique_ptr<Server> srv_;
  std::string pane_id_;
};

TEST_F(AgentClaims, RestartsAreRefusedOrClaimedOnce) {
  AgentPanes& ap = srv_->agents();
  std::shared_ptr<AgentRun> run = ap.runFor(pane_id_);
  auto running = ap.restartAgentPaneWith(pane_id_, false);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().text(), "pane " + pane_id_ + " is still running: invalid state");

  // The session ends; a start already claimed refuses the restart and changes nothing.
  ap.interruptTurnBy(run, "user");
  ap.interruptTurnBy(run, "user");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (run->sessionWithGen() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(run->sessionWithGen());
  while (store_->GetPane(pane_id_)->status == "running" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(run->beginStart(false));
  auto claimed = ap.restartAgentPaneWith(pane_id_, false);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().text(), "pane " + pane_id_ + " is already starting: invalid state");
  EXPECT_TRUE(Is(claimed.error(), state::ErrInvalidState));
  EXPECT_TRUE(run->starting()) << "the refused restart released a claim it did not hold";

  // A pane closed between the claim and the start: the claim is still released.
  ASSERT_FALSE(store_->DeletePane(pane_id_));
  auto gone = ap.restartClaimed(run, pane_id_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "pane " + pane_id_ + " was closed: not found");
  EXPECT_FALSE(run->starting());
  EXPECT_EQ(ap.runIfAny(pane_id_), nullptr) << "the run of a closed pane is discarded";
  std::lock_guard lock(adapter_->mu);
  EXPECT_EQ(adapter_->sessions.size(), 1u);
}

TEST_F(AgentClaims, ConcurrentFramesLeaveOnePaneConsistent) {
  LogCapture logs;
  AgentPanes& ap = srv_->agents();
  std::shared_ptr<AgentRun> run = ap.runFor(pane_id_);
  auto& adapter = adapter_;
  auto& srv = srv_;
  const std::string& pane_id = pane_id_;

  // Everything the pane's log ever held, across its generations.
  auto sub = run->log->Subscribe(1 << 16);
  std::vector<agent::Event> seen;
  std::thread collect([&] {
    while (auto n = sub->c->Recv()) {
      if (n->kind == agent::NoticeKind::kEntry) seen.push_back(n->entry.event);
    }
  });

  std::vector<std::string> texts;
  std::atomic<bool> go{false};
  std::vector<std::thread> frames;
  for (int i = 0; i < 20; ++i) {
    std::string text = "frame " + std::to_string(i);
    if (i % 4 < 2) texts.push_back(text);
    frames.emplace_back([&, i, text] {
      while (!go) std::this_thread::yield();
      agent::UserMessage msg;
      msg.text = text;
      msg.origin = "person";
      switch (i % 4) {
        case 0:
          ap.deliverPrompt(nullptr, run, msg);
          break;
        case 1:
          msg.steer = true;
          if (!ap.steerIntoTurn(run, msg)) ap.deliverPrompt(nullptr, run, msg);
          break;
        case 2:
          ap.interruptTurnBy(run, "user");
          break;
        case 3: {
          auto r = ap.restartAgentPaneWith(pane_id, false);
          if (!r.ok()) {
            EXPECT_TRUE(Is(r.error(), state::ErrInvalidState)) << r.error().text();
          }
          break;
        }
      }
    });
  }
  go = true;
  for (auto& t : frames) t.join();

  // Settled: no start, send, steer or exit in flight, nothing queued, no turn running.
  auto settled = [&] {
    // A session that ended on its own is live to the run until its exit is applied.
    auto live = run->sessionWithGen();
    if (live && static_cast<FakeSession*>(live->sess.get())->closed()) return false;
    return !run->starting() && run->sendingCount() == 0 && run->steersPendingCount() == 0 &&
           run->heldRecords().empty() && !run->turnRunning();
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(settled());

  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::map<std::string, int> took;
  {
    std::lock_guard lock(adapter->mu);
    sessions = adapter->sessions;
    took = adapter->took;
  }
  // One running generation at most, and it is the run's session; no other left running.
  int open = 0;
  for (const auto& s : sessions) open += s->closed() ? 0 : 1;
  EXPECT_LE(open, 1);
  if (auto live = run->sessionWithGen()) {
    EXPECT_FALSE(static_cast<FakeSession*>(live->sess.get())->closed());
    EXPECT_EQ(live->gen, sessions.size());
  }
  // Close waits for the deliveries still on their way; what they could not send is reported.
  srv->Close();
  collect.join();
  {
    std::lock_guard lock(adapter->mu);
    took = adapter->took;
  }
  // No prompt reached the CLI twice; every one is delivered, or reported in the pane or
  // the daemon's log.
  for (const auto& [text, n] : took) EXPECT_EQ(n, 1) << text;
  int undelivered = 0;
  for (const auto& t : texts) undelivered += took.count(t) ? 0 : 1;
  int reports = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("dropping prompt, no live session") != std::string::npos ||
        line.find("restart for send") != std::string::npos) {
      ++reports;
    }
  }
  for (const auto& e : seen) {
    if (e.type == "session.error" && e.fatal == std::optional<bool>(false)) ++reports;
  }
  EXPECT_LE(undelivered, reports) << [&] {
    std::string lost;
    for (const auto& t : texts) lost += took.count(t) ? "" : " \"" + t + "\"";
    return "lost:" + lost;
  }();
  {
    std::lock_guard lock(adapter->mu);
    sessions = adapter->sessions;
  }
  for (const auto& s : sessions) EXPECT_TRUE(s->closed()) << "a CLI outlived the daemon";
}

TEST_F(AgentClaims, AForcedRestartGivesUpOnACLIThatDoesNotEnd) {
  AgentPanes& ap = srv_->agents();
  ap.force_restart_wait = 200ms;
  std::shared_ptr<FakeSession> first = Session(0);
  first->deaf = true;
  first->exit_code = 1;
  auto r = ap.forceRestartAgentPane(*store_->GetPane(pane_id_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pane " + pane_id_ + " did not stop within 200ms: invalid state");
  EXPECT_TRUE(Is(r.error(), state::ErrInvalidState));
  EXPECT_EQ(store_->GetPane(pane_id_)->status, "running");
  // The mark went with the wait: the late failed exit is the CLI's own and restarts the pane.
  first->end();
  EXPECT_TRUE(WaitUntil([&] { return Session(1) != nullptr; })) << adapter_->starts;
}

TEST_F(AgentClaims, AForcedKillsExitNeverRestartsThePaneOnItsOwn) {
  AgentPanes& ap = srv_->agents();
  Session(0)->exit_code = 1;
  // The new CLI cannot start, so an automatic restart would try again.
  adapter_->fail_starts = true;
  auto r = ap.forceRestartAgentPane(*store_->GetPane(pane_id_));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("the CLI refused to start"), std::string::npos)
      << r.error().text();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(adapter_->starts, 2);
}

TEST_F(AgentClaims, AForcedRestartOfAPaneStillStartingIsRefused) {
  AgentPanes& ap = srv_->agents();
  Session(0)->end();
  ASSERT_TRUE(WaitUntil([&] { return store_->GetPane(pane_id_)->status == "exited"; }));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  adapter_->before_start = [released] { released.wait(); };
  std::thread starting([&] { (void)ap.restartAgentPaneWith(pane_id_, false); });
  ASSERT_TRUE(WaitUntil([&] { return adapter_->starts == 2; }));
  auto r = ap.forceRestartAgentPane(*store_->GetPane(pane_id_));
  release.set_value();
  starting.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pane " + pane_id_ + " is starting: invalid state");
}

}  // namespace
}  // namespace rorara::server
