#include "internal/mcpshim/mcpshim.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "gtest/gtest.h"

namespace rorara::mcpshim {
namespace {

using namespace std::chrono_literals;

// A control connection whose daemon is a function of each frame sent.
class FakeTransport : public Transport {
 public:
  using Responder = std::function<std::vector<std::string>(const json::Value& frame)>;
  explicit FakeTransport(Responder r) : respond_(std::move(r)) {}

  Error Send(const std::string& text) override {
    auto doc = json::Document::Parse(text);
    std::vector<std::string> replies = respond_(doc->root());
    std::lock_guard lock(mu_);
    if (closed_) return NewError("closed");
    sent_.push_back(text);
    for (auto& r : replies) in_.push_back(std::move(r));
    cv_.notify_all();
    return {};
  }
  Result<std::string> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (in_.empty()) return NewError("closed");
    std::string m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Push(std::string frame) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(frame));
    cv_.notify_all();
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  Responder respond_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

std::string Ok(const json::Value& frame, const std::string& result) {
  return R"({"id":)" + std::string(frame.Find("id")->raw()) + R"(,"type":"ok","result":)" +
         result + "}";
}

// A daemon that greets with protocol, attaches with one tool and answers calls with
// call_answer (empty: never).
FakeTransport::Responder Daemon(int protocol, std::string call_answer = "") {
  return [=](const json::Value& f) -> std::vector<std::string> {
    std::string type(f.Find("type")->String());
    if (type == "hello") return {Ok(f, R"({"protocol":)" + std::to_string(protocol) + "}")};
    if (type == "plugins.mcp.attach")
      return {Ok(f, R"({"pane_id":"p_1","tools":[{"name":"t","description":"d","input_schema":{"type":"object"}}]})")};
    if (type == "plugins.mcp.tools") return {Ok(f, R"({"tools":[]})")};
    if (type == "plugins.mcp.call" && !call_answer.empty()) return {Ok(f, call_answer)};
    return {};
  };
}

TEST(ConnTest, AttachRefusesAnOldDaemon) {
  auto c = Conn::Attach(std::make_unique<FakeTransport>(Daemon(1)), "tok");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "this daemon speaks protocol 1, and the plugin tools need 2");
}

TEST(ConnTest, ToolsCallsAndChangeNotices) {
  auto t = std::make_unique<FakeTransport>(Daemon(2, R"({"content":"done","is_error":false})"));
  FakeTransport* fake = t.get();
  auto c = Conn::Attach(std::move(t), "tok");
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto tools = (*c)->Tools(Context::Background());
  ASSERT_TRUE(tools.ok());
  ASSERT_EQ(tools->size(), 1u);  // the attach's list, nothing sent
  EXPECT_EQ(fake->sent().size(), 2u);
  ASSERT_TRUE((*c)->Tools(Context::Background()).ok());
  EXPECT_EQ(fake->sent().back(), R"({"id":3,"type":"plugins.mcp.tools"})");

  auto r = (*c)->Call(Context::Background(), "t", "", "");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->content, "done");
  EXPECT_EQ(fake->sent().back(), R"({"id":4,"type":"plugins.mcp.call","name":"t","arguments":{}})");

  for (int i = 0; i < 3; ++i) fake->Push(R"({"type":"event","event":"plugins.changed"})");
  fake->Push(R"({"type":"event","event":"state.changed"})");
  // The answer to this call comes after the events, so the reader has passed them all.
  ASSERT_TRUE((*c)->Tools(Context::Background()).ok());
  ASSERT_TRUE((*c)->Changed().RecvFor(10s));
  EXPECT_FALSE((*c)->Changed().RecvFor(200ms));  // the three merged into one
}

TEST(ConnTest, ConnectionEndFailsWaitingCallsAndLaterOnes) {
  auto t = std::make_unique<FakeTransport>(Daemon(2));
  FakeTransport* fake = t.get();
  auto c = Conn::Attach(std::move(t), "tok");
  ASSERT_TRUE(c.ok());
  std::vector<Error> errs(2);
  std::vector<std::thread> calls;
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&, i] {
      errs[i] = (*c)->Call(Context::Background(), "t", "{}", "rq-1").error();
    });
  }
  while (fake->sent().size() < 4) std::this_thread::sleep_for(5ms);
  fake->Close();
  for (auto& th : calls) th.join();
  for (const Error& e : errs) {
    const DaemonError* de = As<DaemonError>(e);
    ASSERT_NE(de, nullptr) << e.text();
    EXPECT_EQ(de->code, "closed");
  }
  EXPECT_FALSE((*c)->Changed().Recv());  // closed
  Error later = (*c)->Call(Context::Background(), "t", "{}", "").error();
  EXPECT_TRUE(Is(later, errNotSent) && Is(later, errClosed)) << later.text();
  EXPECT_EQ(later.text(), "the call never reached the daemon: the daemon connection ended");
}

TEST(ConnTest, ErrorFrameWithoutErrorObject) {
  auto c = Conn::Attach(std::make_unique<FakeTransport>([](const json::Value& f) {
                          std::vector<std::string> out = Daemon(2)(f);
                          if (f.Find("type")->String() == "plugins.mcp.call")
                            out.push_back(R"({"id":)" + std::string(f.Find("id")->raw()) +
                                          R"(,"type":"error"})");
                          return out;
                        }),
                        "tok");
  ASSERT_TRUE(c.ok());
  Error err = (*c)->Call(Context::Background(), "t", "{}", "").error();
  const DaemonError* de = As<DaemonError>(err);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->code, "internal");
  EXPECT_EQ(de->message, "the daemon refused without saying why");
}

// A daemon for the stdio server: calls wait until released or cancelled.
class FakeDaemon : public Daemon {
 public:
  Result<CallResult> Call(const Context& ctx, const std::string& name, std::string_view args,
                          const std::string& request_id) override {
    {
      std::lock_guard lock(mu_);
      request_ids_.push_back(request_id);
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.token(), [&] { return ended_; });
    if (ctx.Done()) return ctx.Err();
    return errClosed;
  }
  Chan<Notice>& Changed() override { return changed_; }
  void Close() override {}
  Result<std::vector<Tool>> Tools(const Context&) override { return std::vector<Tool>{}; }

  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    changed_.Close();
  }
  std::vector<std::string> WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return request_ids_.size() >= n; });
    return request_ids_;
  }

  Chan<Notice> changed_{1};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> request_ids_;
  bool ended_ = false;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    server_ = std::thread([this] {
      result_ = Serve(Context::Background(), fds_[0], [this](std::string_view l) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(l);
        cv_.notify_all();
      }, d_);
    });
  }
  void TearDown() override {
    if (fds_[1] >= 0) ::close(fds_[1]);
    if (server_.joinable()) server_.join();
    ::close(fds_[0]);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(fds_[1], l.data(), l.size()), ssize_t(l.size()));
  }
  // The first output line holding part.
  std::string Line(const std::string& part) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, 10s, [&] {
      for (const auto& l : lines_)
        if (l.find(part) != std::string::npos) return found = l, true;
      return false;
    });
    return found;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  FakeDaemon d_;
  int fds_[2] = {-1, -1};
  std::thread server_;
  Error result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(ServeTest, ChangeNoticeAndTheDaemonEndingWhileACallWaits) {
  for (int i = 0; i < 3; ++i) d_.changed_.TrySend(Notice{});
  EXPECT_EQ(Line("list_changed"), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"terminal_send","arguments":{"request_id":"mine-1"}}})");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"terminal_send","arguments":{"request_id":7}}})");
  std::vector<std::string> ids = d_.WaitCalls(2);
  ASSERT_EQ(ids.size(), 2u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids[0], "mine-1");
  EXPECT_TRUE(ids[1].starts_with("rq-") && ids[1].size() == 27) << ids[1];
  d_.End();
  server_.join();
  EXPECT_EQ(result_.text(), "the daemon connection ended");
  std::string r = Line(R"("id":1)");
  EXPECT_NE(r.find(R"("isError":true)"), std::string::npos) << r;
  EXPECT_NE(r.find(R"(\"status\":\"unknown\",\"request_id\":\"mine-1\")"), std::string::npos) << r;
  EXPECT_NE(r.find(R"(\"retry_safe\":false)"), std::string::npos) << r;
}

TEST_F(ServeTest, CancelledCallIsNeverAnswered) {
  Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"terminal_send","arguments":{}}})");
  d_.WaitCalls(1);
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId": 7 ,"reason":"user"}})");
  Send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
  EXPECT_FALSE(Line(R"("id":8)").empty());
  ::close(fds_[1]);
  fds_[1] = -1;
  server_.join();
  for (const auto& l : lines()) EXPECT_EQ(l.find(R"("id":7)"), std::string::npos) << l;
}

}  // namespace
}  // namespace rorara::mcpshim
