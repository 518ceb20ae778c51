#include "internal/plugin/audit/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/ids.h"

namespace rorara::plugin::audit {
namespace {

namespace fs = std::filesystem;

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "audit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void AppendRaw(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
  FakeClock clock_{*ParseRFC3339("2026-03-14T09:30:00Z")};
};

TEST_F(AuditTest, AppendWritesTheExactLineWithOwnerOnlyModes) {
  std::shared_ptr<Log> log = Open(dir_, "ssh", clock_);
  EXPECT_EQ(log->Path(), dir_ + "/plugins/ssh/audit.log");
  EXPECT_FALSE(fs::exists(dir_ + "/plugins"));  // Open touches nothing

  Line line;
  line.event = "ssh_run";
  line.plugin = "ssh";
  line.run = "0123456789abcdef";
  line.initiator = "agent";
  line.pane = "p_0123456789ab";
  line.summary = "x";
  line.exit = 0;
  ASSERT_FALSE(log->Append(line));
  const std::string first =
      R"({"v":2,"ts":"2026-03-14T09:30:00Z","event":"ssh_run","plugin":"ssh",)"
      R"("run":"0123456789abcdef","initiator":"agent","pane":"p_0123456789ab","summary":"x",)"
      R"("exit":0})"
      "\n";
  EXPECT_EQ(Read(log->Path()), first);
  EXPECT_EQ(Mode(dir_ + "/plugins"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/plugins/ssh"), 0700u);
  EXPECT_EQ(Mode(log->Path()), 0600u);

  // A given time is kept, the version is always 2, no exit means no key, every list and
  // optional text in its place, and a plug-in's summary lands on one line.
  Line second;
  second.v = 7;
  second.ts = "2025-01-02T03:04:05Z";
  second.event = "grant";
  second.plugin = "ssh";
  second.initiator = "daemon";
  second.workspace = "w_1";
  second.provider = "pr";
  second.device = "d_1";
  second.carrier = "m_2";
  second.summary = "two\nlines \u2028 here";
  second.decision = "allow_once";
  second.asked = "password";
  second.reason = "why";
  second.cmd = "uptime";
  second.login_grants = {"lg_1"};
  second.read_only_grants = {"ro_1"};
  second.host_grants = {"hg_1"};
  second.download_grants = {"dg_1"};
  second.terminal_grants = {"tg_1"};
  second.secret_grants = {"sg_1"};
  second.browser_login_grants = {"bl_1"};
  second.session_grants = {"s"};
  ASSERT_FALSE(log->Append(second));
  EXPECT_EQ(Read(log->Path()),
            first + R"({"v":2,"ts":"2025-01-02T03:04:05Z","event":"grant","plugin":"ssh",)"
                    R"("initiator":"daemon","workspace":"w_1","provider":"pr","device":"d_1",)"
                    R"("carrier":"m_2","summary":"two lines here","decision":"allow_once",)"
                    R"("asked":"password","reason":"why","cmd":"uptime","login_grants":["lg_1"],)"
                    R"("read_only_grants":["ro_1"],"host_grants":["hg_1"],)"
                    R"("download_grants":["dg_1"],"terminal_grants":["tg_1"],)"
                    R"("secret_grants":["sg_1"],"browser_login_grants":["bl_1"],)"
                    R"("session_grants":["s"]})"
                    "\n");
}

TEST_F(AuditTest, OnlyARegularFileIsUsed) {
  for (const char* what : {"folder", "link", "dangling link"}) {
    SCOPED_TRACE(what);
    const std::string id = std::string("p") + std::to_string(std::hash<std::string>{}(what) % 1000);
    std::shared_ptr<Log> log = Open(dir_, id, clock_);
    fs::create_directories(dir_ + "/plugins/" + id);
    const std::string target = dir_ + "/target";
    std::ofstream(target) << "";
    if (std::string(what) == "folder") {
      fs::create_directory(log->Path());
    } else if (std::string(what) == "link") {
      fs::create_symlink(target, log->Path());
    } else {
      fs::create_symlink(dir_ + "/nowhere", log->Path());
    }
    Line line;
    line.summary = "x";
    Error err = log->Append(line);
    EXPECT_EQ(err.text(), log->Path() + " is not a regular file");
    rorara::Result<std::vector<Line>> tail = log->Tail(5);
    ASSERT_FALSE(tail.ok());
    EXPECT_EQ(tail.error().text(), log->Path() + " is not a regular file");
    EXPECT_EQ(Read(target), "");
  }
}

TEST_F(AuditTest, TailReturnsGoodLinesNewestFirst) {
  std::shared_ptr<Log> log = Open(dir_, "ssh", clock_);
  rorara::Result<std::vector<Line>> none = log->Tail(10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());  // never written

  const auto line = [](const std::string& summary) {
    Line l;
    l.event = "e";
    l.plugin = "ssh";
    l.initiator = "agent";
    l.summary = summary;
    return l;
  };
  ASSERT_FALSE(log->Append(line("one")));
  ASSERT_FALSE(log->Append(line("two")));
  AppendRaw(log->Path(), "   \t\n");
  AppendRaw(log->Path(), "{\"v\":2,\"summary\":\n");
  ASSERT_FALSE(log->Append(line("three")));
  // One line of exactly 20,000 bytes, newline included, across several 8 KiB blocks.
  const std::string shell = *json::Encode(line(""));
  ASSERT_FALSE(log->Append(line(std::string(20000 - shell.size() - 1, 'L'))));
  AppendRaw(log->Path(), R"({"v":2,"event":"partial","summary":"not yet)");
  EXPECT_EQ(fs::file_size(log->Path()) > 20000, true);

  rorara::Result<std::vector<Line>> tail = log->Tail(10);
  ASSERT_TRUE(tail.ok()) << tail.error().text();
  ASSERT_EQ(tail->size(), 4u);
  EXPECT_EQ((*tail)[0].summary.size(), 20000 - shell.size() - 1);
  EXPECT_EQ((*tail)[1].summary, "three");
  EXPECT_EQ((*tail)[2].summary, "two");
  EXPECT_EQ((*tail)[3].summary, "one");
  EXPECT_EQ((*tail)[3].ts, "2026-03-14T09:30:00Z");
  EXPECT_EQ((*tail)[3].v, 2);

  rorara::Result<std::vector<Line>> two = log->Tail(2);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].summary, "three");
  EXPECT_TRUE(log->Tail(0)->empty());
  EXPECT_TRUE(log->Tail(-3)->empty());

  // Once the partial line gets its newline it is read.
  AppendRaw(log->Path(), "\"}\n");
  EXPECT_EQ((*log->Tail(1))[0].summary, "not yet");
}

TEST_F(AuditTest, ConcurrentAppendsKeepEveryLineWhole) {
  std::shared_ptr<Log> log = Open(dir_, "ssh", clock_);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Line l;
        l.summary = std::string(3000, char('a' + t));
        EXPECT_FALSE(log->Append(l));
        if (i % 10 == 0) {
          EXPECT_TRUE(log->Tail(3).ok());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  rorara::Result<std::vector<Line>> all = log->Tail(1000);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), size_t(kThreads * kEach));
}

TEST(RunIDTest, HexFromRandomOrTime) {
  const std::string id = NewRunID();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(NewRunID(), id);

  RandomSource old = SetRandomSource([](unsigned char*, size_t) { return NewError("no"); });
  const std::string fallback = NewRunID();
  SetRandomSource(old);
  EXPECT_GE(fallback.size(), 15u);  // nanoseconds since 1970 in hex
  EXPECT_EQ(fallback.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ForCommandTest, SummaryTable) {
  struct Case {
    std::string title, option, summary;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Connect", "  web-1 ", "Connect: web-1"},
           {"Connect", " \t ", "Connect"},
           {"Connect", "", "Connect"},
           {"", " db ", "db"},
       }) {
    CommandRun run{.plugin = "ssh",
                   .command = "connect",
                   .title = c.title,
                   .option = c.option,
                   .initiator = "human",
                   .pane = "p_1",
                   .workspace = "w_1",
                   .provider = "pr",
                   .cmd = "ssh web-1",
                   .inputs = {{"password", "hunter2"}}};
    Line line = ForCommand(run);
    EXPECT_EQ(line.summary, c.summary);
    EXPECT_EQ(line.event, "connect");
    EXPECT_EQ(line.cmd, "ssh web-1");
    EXPECT_EQ(line.v, 0);
    EXPECT_EQ(line.ts, "");
    EXPECT_EQ(json::Encode(line)->find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace rorara::plugin::audit
