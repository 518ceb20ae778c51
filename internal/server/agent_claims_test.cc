// The claims of an agent pane under contention: sends, steers, interrupts and restarts
// arriving at once on one pane, against an in-process CLI that runs short turns, echoes the
// steers it takes in, refuses the ones that find no turn, and ends its session on every
// second interrupt. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/agent/support.h"
#include "internal/base/log.h"
#include "internal/server/agent_panes.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"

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
    (void)Close();
    worker_.join();
  }

  Error Close() override {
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
  std::optional<int> ExitCode() override { return 0; }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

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
};

TEST(AgentClaims, ConcurrentFramesLeaveOnePaneConsistent) {
  LogCapture logs;
  std::string dir = std::filesystem::temp_directory_path() / ("agent_claims_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/work");
  auto store = state::Store::LoadWithHome(dir + "/state.json", dir);
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto ws = (*store)->CreateWorkspace("w", dir + "/work");
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  auto tab = (*store)->CreateTab(ws->id, "t");
  ASSERT_TRUE(tab.ok()) << tab.error().text();
  auto adapter = std::make_shared<FakeAdapter>();
  Options opts;
  opts.agent_adapters = {adapter};
  auto srv = Server::New(store->get(), opts);
  AgentPanes& ap = srv->agents();
  ap.steer_backstop = 200ms;

  PaneCreateRequest req;
  req.tab_id = tab->id;
  req.kind = "agent";
  req.agent = R"({"vendor":"claude"})";
  req.first_message = "first";
  auto created = srv->createAgentPane(req);
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto pane_id = (*store)->SnapshotRev().state.workspaces.back().tabs.back().panes.back().id;
  std::shared_ptr<AgentRun> run = ap.runFor(pane_id);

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
          if (!r.ok()) EXPECT_TRUE(Is(r.error(), state::ErrInvalidState)) << r.error().text();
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
  srv.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rorara::server
