#include "internal/peercheck/peercheck.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "internal/daemontest/daemontest.h"

namespace rorara::peercheck {
namespace {

using namespace std::chrono_literals;

TEST(ParseMode, ExactNames) {
  struct Case {
    std::string text;
    bool ok;
    Mode mode;
  };
  const Case cases[] = {{"auto", true, Mode::kAuto},
                        {"on", true, Mode::kOn},
                        {"off", true, Mode::kOff},
                        {"wsl-host", true, Mode::kWslHost},
                        {"On", false, {}},
                        {"AUTO", false, {}},
                        {"", false, {}}};
  for (const Case& c : cases) {
    auto m = ParseMode(c.text);
    EXPECT_EQ(m.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*m, c.mode);
      EXPECT_EQ(String(*m), c.text);
    } else {
      EXPECT_EQ(m.error().text(),
                "invalid -peer-check \"" + c.text + "\": want auto, on, off or wsl-host");
    }
  }
  EXPECT_EQ(String(static_cast<Mode>(7)), "on");
  EXPECT_EQ(Effective(Mode::kAuto), Mode::kOn);
  EXPECT_EQ(Effective(Mode::kWslHost), Mode::kWslHost);
}

TEST(RefusalResponse, FixedBytes) {
  EXPECT_EQ(RefusalResponse(),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 90\r\nConnection: close\r\n\r\n"
            "rorara: refused: this daemon only accepts local connections from the account that "
            "runs it\n");
}

Endpoint Ep(const char* host, uint16_t port) { return *Endpoint::Parse(host, port); }

TEST(TcpTable, ParsesKernelRowsAndFindsTheOwner) {
  // 127.0.0.1:40000 -> 127.0.0.1:9700 established by uid 1000, its TIME_WAIT ghost by
  // uid 0, and the daemon's listening row.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:25E4 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  "
      "      0 1 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:9C40 0100007F:25E4 01 00000000:00000000 00:00000000 00000000  1000  "
      "      0 2 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:9C41 0100007F:25E4 06 00000000:00000000 03:00000FA0 00000000     0  "
      "      0 0 3 0000000000000000\n";
  // [::ffff:127.0.0.1]:40002 -> [::ffff:127.0.0.1]:9700 by uid 65534, and [::1]:40003.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:25E4 01 "
      "00000000:00000000 00:00000000 00000000 65534        0 5 1 0000000000000000 20 4 30 10 "
      "-1\n"
      "   1: 00000000000000000000000001000000:9C43 00000000000000000000000001000000:25E4 01 "
      "00000000:00000000 00:00000000 00000000  1001        0 6 1 0000000000000000 20 4 30 10 "
      "-1\n";
  auto rows4 = ParseTcpTable(v4, false);
  ASSERT_TRUE(rows4.ok()) << rows4.error().text();
  auto rows6 = ParseTcpTable(v6, true);
  ASSERT_TRUE(rows6.ok()) << rows6.error().text();
  ASSERT_EQ(rows4->size(), 3u);
  EXPECT_EQ((*rows4)[1].local.String(), "127.0.0.1:40000");
  EXPECT_EQ((*rows6)[0].local.String(), "127.0.0.1:40002");  // mapped rows read as IPv4
  EXPECT_EQ((*rows6)[1].local.String(), "[::1]:40003");
  std::vector<TcpRow> all = *rows4;
  all.insert(all.end(), rows6->begin(), rows6->end());

  Endpoint daemon = Ep("127.0.0.1", 9700);
  struct Case {
    Endpoint peer, local;
    std::string owner;  // empty: not found
  };
  const Case cases[] = {
      {Ep("127.0.0.1", 40000), daemon, "1000"},
      {Ep("::ffff:127.0.0.1", 40000), Ep("::ffff:127.0.0.1", 9700), "1000"},
      {Ep("127.0.0.1", 40002), daemon, "65534"},
      {Ep("::1", 40003), Ep("::1", 9700), "1001"},
      {Ep("127.0.0.1", 40001), daemon, ""},  // only a TIME_WAIT row is left
      {Ep("127.0.0.1", 40000), Ep("127.0.0.1", 9701), ""},
  };
  for (const Case& c : cases) {
    auto owner = OwnerFromRows(all, c.peer, c.local);
    if (c.owner.empty()) {
      EXPECT_TRUE(Is(owner.error(), ErrPeerNotFound)) << c.peer.String();
    } else {
      ASSERT_TRUE(owner.ok()) << c.peer.String() << ": " << owner.error().text();
      EXPECT_EQ(*owner, c.owner);
    }
  }

  std::vector<TcpRow> two = all;
  two.push_back((*rows4)[1]);
  two.back().uid = 0;
  EXPECT_EQ(OwnerFromRows(two, Ep("127.0.0.1", 40000), daemon).error().text(),
            "the peer's connection has more than one owner");

  auto bad = ParseTcpTable("header\n   0: 0100007F:25E4 zz 0A\n", false);
  EXPECT_FALSE(bad.ok());
}

TEST(SplitHostPort, GoForms) {
  struct Case {
    std::string addr, host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:9700", "127.0.0.1", "9700", ""},
      {"[::1]:9700", "::1", "9700", ""},
      {":9701", "", "9701", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.addr);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.addr;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

// ---- The guard over a real loopback listener -------------------------------------------------

using daemontest::Dial;

std::string ReadAll(int fd) { return daemontest::ReadUntilClose(fd); }

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFunc Func() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class GuardTest : public ::testing::Test {
 protected:
  void Start(Mode mode, GuardOptions options) {
    auto raw = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(raw.ok()) << raw.error().text();
    port_ = (*raw)->Addr().port;
    auto g = GuardWith(std::move(raw).value(), mode, lines_.Func(), std::move(options));
    ASSERT_TRUE(g.ok());
    guard_ = std::move(g).value();
  }
  void TearDown() override {
    if (guard_) guard_->Close();
  }

  Lines lines_;
  std::unique_ptr<Listener> guard_;
  uint16_t port_ = 0;
};

TEST_F(GuardTest, OwnAccountIsAdmittedThroughTheKernelsOwnerLookup) {
  Start(Mode::kAuto, {});
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  auto conn = guard_->Accept();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ(conn->peer().Host(), "127.0.0.1");
  // The look-up's inode names the client's own socket, so a later trace needs no other.
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(conn->peer_inode(), st.st_ino);
  ::close(fd);
  EXPECT_TRUE(lines_.Get().empty());
}

TEST_F(GuardTest, AnotherAccountGetsTheRawRefusalAndRateLimitedLines) {
  FakeClock clock(SystemTime{});
  GuardOptions options;
  options.clock = &clock;
  options.self = "1000";
  options.lookup = [](const Endpoint&, const Endpoint&) -> Result<std::string> {
    return std::string("4242");
  };
  Start(Mode::kOn, options);
  std::thread acceptor([&] {
    auto r = guard_->Accept();  // nothing is admitted; returns once closed
    EXPECT_FALSE(r.ok());
  });
  auto refuse_one = [&] {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    EXPECT_EQ(ReadAll(fd), RefusalResponse());
    ::close(fd);
  };
  refuse_one();
  refuse_one();
  clock.Advance(2s);
  refuse_one();
  guard_->Close();
  acceptor.join();
  auto lines = lines_.Get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("rorara: refused loopback connection from 127.0.0.1:"));
  EXPECT_TRUE(lines[0].ends_with(
      ": the peer runs as another account (4242); -peer-check off turns the check off"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      "-peer-check off turns the check off (1 more refused since the last line)"))
      << lines[1];
}

TEST_F(GuardTest, LookupFailuresAreRefusalReasons) {
  struct Case {
    LookupFunc lookup;
    std::string reason;
  };
  std::promise<void> unblock;
  std::shared_future<void> blocked = unblock.get_future().share();
  const Case cases[] = {
      {[](const Endpoint&, const Endpoint&) -> Result<std::string> { return ErrPeerNotFound; },
       "no socket on this machine owns the peer's end of the connection (a Windows process "
       "through WSL mirrored networking is admitted only on WSL, with -peer-check auto or "
       "wsl-host)"},
      {[](const Endpoint&, const Endpoint&) -> Result<std::string> {
         return NewError("tcp table: line 3 cannot be read");
       },
       "the peer's account could not be resolved: tcp table: line 3 cannot be read"},
      {[blocked](const Endpoint&, const Endpoint&) -> Result<std::string> {
         blocked.wait();  // until the test ends
         return std::string("0");
       },
       "the peer's account was not resolved in time"},
  };
  for (const Case& c : cases) {
    FakeClock clock(SystemTime{});
    GuardOptions options;
    options.lookup = c.lookup;
    options.timeout = 100ms;
    options.clock = &clock;
    lines_.lines.clear();
    Start(Mode::kOn, options);
    std::thread acceptor([&] { (void)guard_->Accept(); });
    int fd = Dial(port_);
    EXPECT_EQ(ReadAll(fd), RefusalResponse());
    ::close(fd);
    guard_->Close();
    acceptor.join();
    guard_.reset();
    auto lines = lines_.Get();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": " + c.reason + "; -peer-check off"), std::string::npos) << lines[0];
  }
  unblock.set_value();
}

TEST_F(GuardTest, CloseDropsAConnectionWaitingForAccept) {
  Start(Mode::kOn, {});
  // The first Accept starts the loop; the next connection is screened but nobody takes it.
  int first = Dial(port_);
  ASSERT_TRUE(guard_->Accept().ok());
  int second = Dial(port_);
  ASSERT_GE(second, 0);
  std::this_thread::sleep_for(100ms);  // let the screening reach the handover
  guard_->Close();
  EXPECT_EQ(ReadAll(second), "");  // closed without an answer
  auto r = guard_->Accept();
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  ::close(first);
  ::close(second);
}

TEST_F(GuardTest, OffReturnsTheListenerItself) {
  auto raw = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(raw.ok());
  Listener* p = raw->get();
  auto g = Guard(std::move(raw).value(), Mode::kOff, nullptr);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->get(), p);
}

TEST_F(GuardTest, ABurstIsAdmittedWithAtMost32LookupsAtOnce) {
  std::mutex mu;
  int running = 0, most = 0;
  GuardOptions options;
  options.self = "7";
  options.lookup = [&](const Endpoint&, const Endpoint&) -> Result<std::string> {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++running);
    }
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(mu);
    --running;
    return std::string("7");
  };
  Start(Mode::kOn, options);
  constexpr int kConns = 200;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    fds.push_back(Dial(port_));
    ASSERT_GE(fds.back(), 0);
  }
  for (int i = 0; i < kConns; ++i) {
    auto c = guard_->Accept();
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().text();
  }
  EXPECT_LE(most, 32);
  EXPECT_GT(most, 1);  // the checks do run side by side
  EXPECT_TRUE(lines_.Get().empty());
  for (int fd : fds) ::close(fd);
}

// Threads of this process right now.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(GuardTest, AdmittedConnectionsWaitingForAcceptHoldNoThread) {
  std::atomic<int> looked{0};
  GuardOptions options;
  options.self = "7";
  options.lookup = [&](const Endpoint&, const Endpoint&) -> Result<std::string> {
    ++looked;
    return std::string("7");
  };
  Start(Mode::kOn, options);
  int first = Dial(port_);
  ASSERT_TRUE(guard_->Accept().ok());  // starts the accept loop
  constexpr int kWaiting = 120;
  std::vector<int> fds;
  for (int i = 0; i < kWaiting; ++i) fds.push_back(Dial(port_));
  for (int i = 0; i < 500 && looked < kWaiting + 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(looked, kWaiting + 1);
  std::this_thread::sleep_for(50ms);  // the last screenings hand their connections over
  // Nobody has taken them yet: they wait in the guard, not each on a thread of its own.
  EXPECT_LT(ThreadCount(), size_t{kWaiting});
  for (int i = 0; i < kWaiting; ++i) ASSERT_TRUE(guard_->Accept().ok()) << i;
  ::close(first);
  for (int fd : fds) ::close(fd);
}

TEST_F(GuardTest, ConnectionFromNobodyIsRefused) {
  auto nobody = daemontest::Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and a nobody account";
  Start(Mode::kOn, {});
  std::thread acceptor([&] { (void)guard_->Accept(); });
  int code = daemontest::RunAs(*nobody, [&] {
    int fd = Dial(port_);
    std::string got = fd >= 0 ? ReadAll(fd) : "";
    return got == RefusalResponse() ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  guard_->Close();
  acceptor.join();
  auto lines = lines_.Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the peer runs as another account (" + std::to_string(nobody->uid) + ")"),
            std::string::npos)
      << lines[0];
}

TEST(LookupPeerOwner, DiagnosticsAndTablesAgreeOnARealConnection) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int fd = Dial((*l)->Addr().port);
  ASSERT_GE(fd, 0);
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn.ok());
  std::string me = std::to_string(::geteuid());
  auto a = LookupPeerOwner(conn->peer(), conn->local());
  auto b = LookupPeerOwnerInTables(conn->peer(), conn->local());
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(*a, me);
  EXPECT_EQ(*b, me);
  // A port no socket holds.
  Endpoint gone = conn->peer();
  gone.port = static_cast<uint16_t>(gone.port == 65535 ? 1 : gone.port + 1);
  EXPECT_TRUE(Is(LookupPeerOwner(gone, conn->local()).error(), ErrPeerNotFound));
  ::close(fd);
}

}  // namespace
}  // namespace rorara::peercheck
