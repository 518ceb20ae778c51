// The JSON-RPC transport over two real pipes: the test plays the app server.
#include "internal/agent/codex/transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace rorara::agent::codex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Peer : public ::testing::Test {
 protected:
  void Make(std::shared_ptr<Handler> h = std::make_shared<FuncHandler>()) {
    auto out = procwait::Pipe();  // the app server's standard output
    auto in = procwait::Pipe();   // its standard input
    ASSERT_TRUE(out.ok() && in.ok());
    out_w_ = std::move(out->second);
    in_r_ = std::move(in->first);
    auto reader = procwait::PipeReader::Make(std::move(out->first));
    ASSERT_TRUE(reader.ok());
    tr_ = StdioTransport::New(*reader, std::move(in->second), std::move(h));
  }
  void TearDown() override {
    if (tr_) (void)tr_->Close();
    out_w_.reset();
    if (tr_) tr_->WaitReadDone(seconds(10));
  }

  void Write(const std::string& line) {
    std::string l = line + "\n";
    size_t done = 0;
    while (done < l.size()) {
      ssize_t n = ::write(out_w_.get(), l.data() + done, l.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  // The next line the transport wrote, or empty after the timeout or at its end.
  std::string Read(milliseconds timeout = milliseconds(10000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{in_r_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      ssize_t n = ::read(in_r_.get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  procwait::UniqueFd out_w_;
  procwait::UniqueFd in_r_;
  std::string buf_;
  std::shared_ptr<StdioTransport> tr_;
};

TEST_F(Peer, CallsGetTheResponseWithTheirIdAndOthersAreDropped) {
  Make();
  auto call = std::async(std::launch::async, [&] {
    json::Raw result;
    Error err = tr_->Call(Context::Background(), "thread/start", R"({"cwd":"/w"})", &result);
    return std::make_pair(err, result.text);
  });
  EXPECT_EQ(Read(), R"({"jsonrpc":"2.0","id":1,"method":"thread/start","params":{"cwd":"/w"}})");
  Write("not json at all");
  Write(R"({"id":"1","result":{"wrong":"string id"}})");
  Write(R"({"id":null,"result":{"wrong":"null id"}})");
  Write(R"({"id":77,"result":{"wrong":"nobody waits"}})");
  Write(R"({"id":1,"result":{"thread":{"id":"t"}}})");
  auto [err, result] = call.get();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(result, R"({"thread":{"id":"t"}})");

  // No params at all leaves the member out; an error answer is an RPCError.
  auto refused = std::async(std::launch::async, [&] {
    return tr_->Call(Context::Background(), "x/y", std::nullopt, nullptr);
  });
  EXPECT_EQ(Read(), R"({"jsonrpc":"2.0","id":2,"method":"x/y"})");
  Write(R"({"id":2,"error":{"code":-32603,"message":"nope","data":{"k":1}}})");
  Error e = refused.get();
  EXPECT_EQ(e.text(), "codex: rpc error -32603: nope");
  ASSERT_NE(AsRPCError(e), nullptr);
  EXPECT_EQ(AsRPCError(e)->code, -32603);
  EXPECT_EQ(AsRPCError(e)->data.text, R"({"k":1})");

  // A result that does not fit the caller's record.
  auto typed = std::async(std::launch::async, [&] {
    TurnStartResult r;
    return tr_->CallJSON(Context::Background(), "turn/start", TurnInterruptParams{"th", "tu"}, &r);
  });
  EXPECT_EQ(
      Read(),
      R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":"th","turnId":"tu"}})");
  Write(R"({"id":3,"result":{"turn":"not an object"}})");
  EXPECT_TRUE(typed.get().text().starts_with("codex: turn/start result: json: cannot decode"));

  // A caller that gives up forgets its id; the late answer is dropped.
  Context short_ctx = Context::Background().WithTimeout(milliseconds(100));
  EXPECT_EQ(tr_->Call(short_ctx, "slow", "{}", nullptr), ErrDeadlineExceeded);
  Write(R"({"id":4,"result":{}})");
  EXPECT_EQ(Read(), R"({"jsonrpc":"2.0","id":4,"method":"slow","params":{}})");
}

TEST_F(Peer, ServerRequestsAreAnsweredOnceEchoingTheirIdAsWritten) {
  auto h = std::make_shared<FuncHandler>();
  std::mutex mu;
  std::vector<std::string> seen;  // in the order the reader met them
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  h->on_notification = [&](const std::string& method, std::string_view) {
    std::lock_guard lock(mu);
    seen.push_back("note " + method);
  };
  h->on_prepare_request = [&](std::string_view id, const std::string& method,
                              std::string_view) -> AnswerStep {
    {
      std::lock_guard lock(mu);
      seen.push_back("prepare " + method);
    }
    if (method != "prepared") return nullptr;
    return [] { return Answer{json::Raw{R"({"from":"step"})"}, std::nullopt}; };
  };
  h->on_request = [&](std::string_view id, const std::string& method, std::string_view) {
    if (method == "slow") released.wait();
    if (method == "empty" || method == "slow") return Answer{};
    return Answer{{}, RPCError{-32601, "kevro does not implement " + method, {}}};
  };
  Make(h);
  Write(R"({"id":"s1","method":"slow"})");
  Write(R"({"method":"after/slow","params":{}})");
  Write(R"({"jsonrpc":"2.0","id":"a<b&c\u0041","method":"empty","params":{}})");
  EXPECT_EQ(Read(), R"({"jsonrpc":"2.0","id":"a<b&c\u0041","result":{}})");
  Write(R"({"id":null,"method":"foo/bar"})");
  EXPECT_EQ(
      Read(),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"kevro does not implement foo/bar"}})");
  Write(R"({"id":12,"method":"prepared"})");
  EXPECT_EQ(Read(), R"({"jsonrpc":"2.0","id":12,"result":{"from":"step"}})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"prepare slow", "note after/slow", "prepare empty",
                                              "prepare foo/bar", "prepare prepared"}));
  }
  // The slow answer held up nobody; it is written when it is ready, once.
  release.set_value();
  EXPECT_EQ(Read(), R"({"jsonrpc":"2.0","id":"s1","result":{}})");
  tr_->waitRequests(seconds(10));
  EXPECT_EQ(Read(milliseconds(200)), "");
}

TEST_F(Peer, TheEmptyHandlerRefusesEveryRequest) {
  Make();
  Write(R"({"id":"abc","method":"foo/bar"})");
  EXPECT_EQ(
      Read(),
      R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"kevro does not implement foo/bar"}})");
}

TEST_F(Peer, NotificationsArriveOneAtATimeInLineOrder) {
  auto h = std::make_shared<FuncHandler>();
  std::vector<std::string> got;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  h->on_notification = [&](const std::string& method, std::string_view params) {
    if (++inside > 1) overlapped = true;
    got.push_back(std::string(params));
    --inside;
  };
  Make(h);
  for (int i = 0; i < 200; ++i) Write(R"({"method":"n","params":)" + std::to_string(i) + "}");
  out_w_.reset();
  ASSERT_TRUE(tr_->WaitReadDone(seconds(10)));
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(tr_->closedErr().text(), "codex: transport closed: reading the app server: EOF");
}

TEST_F(Peer, GuardsRunJustBeforeTheWrite) {
  Make();
  int released = 0;
  Guard refuse = []() -> Result<std::function<void()>> {
    return NewError("turn ended before interrupt write");
  };
  Error err = tr_->callGuarded(Context::Background(), "turn/interrupt", "{}", nullptr, refuse);
  EXPECT_EQ(err.text(), "turn ended before interrupt write");
  Guard accept = [&]() -> Result<std::function<void()>> {
    return std::function<void()>([&] { ++released; });
  };
  auto call = std::async(std::launch::async, [&] {
    return tr_->callGuarded(Context::Background(), "turn/start", "{}", nullptr, accept);
  });
  // The refused request took id 1 and wrote nothing: ids are never reused.
  EXPECT_EQ(Read(), R"({"jsonrpc":"2.0","id":2,"method":"turn/start","params":{}})");
  Write(R"({"id":2,"result":{}})");
  EXPECT_FALSE(call.get());
  EXPECT_EQ(released, 1);
  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_EQ(tr_->callGuarded(done, "turn/start", "{}", nullptr, accept), ErrCanceled);
  EXPECT_EQ(tr_->issuedIDs(), 2u);
  EXPECT_EQ(released, 1);
}

TEST_F(Peer, ALineOverEightMiBEndsTheTransport) {
  Make();
  auto call = std::async(std::launch::async,
                         [&] { return tr_->Call(Context::Background(), "m", "{}", nullptr); });
  EXPECT_NE(Read(), "");
  std::thread big([&] {
    std::string line(9 * 1024 * 1024, 'x');
    Write(line);
  });
  Error err = call.get();
  big.join();
  EXPECT_EQ(err.text(),
            "codex: transport closed: reading the app server: a line is longer than 8 MiB");
  EXPECT_TRUE(Is(err, ErrTransportClosed));
  EXPECT_TRUE(tr_->readOverflow());
  // Later calls get the same error and write nothing; Close keeps it.
  EXPECT_EQ(tr_->Call(Context::Background(), "again", "{}", nullptr).text(), err.text());
  EXPECT_FALSE(tr_->Close());
  EXPECT_FALSE(tr_->Close());
  EXPECT_EQ(tr_->closedErr().text(), err.text());
  EXPECT_EQ(Read(milliseconds(200)), "");  // the input was closed, nothing more came
}

TEST_F(Peer, CloseFreesAWriterThatTheAppServerNeverReads) {
  Make();
  auto call = std::async(std::launch::async, [&] {
    return tr_->Call(Context::Background(), "turn/start",
                     "\"" + std::string(1024 * 1024, 'y') + "\"", nullptr);
  });
  std::this_thread::sleep_for(milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(tr_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(2));
  Error err = call.get();
  EXPECT_TRUE(Is(err, ErrTransportClosed)) << err.text();
  EXPECT_EQ(tr_->Call(Context::Background(), "x", "{}", nullptr).text(),
            "codex: transport closed: closed by the daemon");
}

TEST_F(Peer, AWriteCutOffByItsDeadlineEndsTheInput) {
  Make();
  Context ctx = Context::Background().WithTimeout(milliseconds(300));
  Error err = tr_->Call(ctx, "turn/start", "\"" + std::string(1024 * 1024, 'y') + "\"", nullptr);
  EXPECT_EQ(err.text(),
            "codex: write to the app server: context deadline exceeded with the line half written");
  // Half a line was all the app server got, then the end of its input.
  std::string got;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(in_r_.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 1024u * 1024u);
  EXPECT_EQ(got.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace rorara::agent::codex
