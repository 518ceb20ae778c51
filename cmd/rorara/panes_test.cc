// Terminal panes against the built daemon: pane.create over /ws/control, the pane stream
// over /ws/panes/<id>, renames through the subcommands, previews, history and resume across
// restarts. Every daemon runs on its own loopback port with its own state folder.
#include <signal.h>
// restarts; and the records that tie agent sessions together as a state file brings them.
// Every daemon runs on its own loopback port with its own state folder.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using daemontest::Child;
using daemontest::ReadFile;
using daemontest::TempDir;

// The binary's command line for args.
std::vector<std::string> Argv(std::vector<std::string> args) {
  args.insert(args.begin(), RORARA_BINARY);
  return args;
}

// A pane record of the state file.
std::string PaneJSON(const std::string& id, const std::vector<std::string>& command, bool running,
                     const std::string& cwd) {
  std::string cmd;
  for (const auto& c : command) cmd += (cmd.empty() ? "" : ",") + Quoted(c);
  return "{\"id\":\"" + id + "\",\"kind\":\"terminal\",\"title\":\"sh\",\"cwd\":" + Quoted(cwd) +
         ",\"cols\":80,\"rows\":24,\"command\":[" + cmd + "]" +
         (running ? ",\"running\":true" : "") + "}";
}

constexpr char kTab[] = "t_000000000001";

// A daemon over a state file with one workspace and one tab holding the given panes.
class Daemon : public daemontest::Daemon {
 public:
  explicit Daemon(const TempDir& dir) : daemontest::Daemon(RORARA_BINARY, dir.path()) {}

  void WriteState(const std::vector<std::string>& panes, const std::string& settings = "{}") {
    std::string list;
    for (const auto& p : panes) list += (list.empty() ? "" : ",") + p;
    std::ofstream(StatePath()) << "{\"version\":1,\"workspaces\":[{\"id\":\"w_000000000001\","
                                  "\"name\":\"work\",\"cwd\":"
                               << Quoted(home()) << ",\"tabs\":[{\"id\":\"" << kTab
                               << "\",\"name\":\"main\",\"panes\":[" << list
                               << "]}]}],\"settings\":" << settings << "}";
  }

  void Start() { ASSERT_TRUE(daemontest::Daemon::Start()) << child().err(); }
};

// Reads stream frames until one satisfies done; false on a timeout or a dropped stream.
template <class F>
bool ReadUntil(Ws& ws, F done) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = ws.Read();
    if (!m) return false;
    if (done(*m)) return true;
  }
  return false;
}

class PanesTest : public ::testing::Test {
 protected:
  void SetUp() override { d_.emplace(dir_); }
  void TearDown() override {
    if (d_) d_.reset();
  }
  // Creates a terminal pane running command and returns its id.
  std::string Create(Control& c, const std::string& command) {
    std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                              R"(","kind":"terminal","command":)" + command + "}");
    std::string id = Field(r, {"result", "pane", "id"});
    EXPECT_FALSE(id.empty()) << r << d_->child().err();
    return id;
  }

  TempDir dir_;
  std::optional<Daemon> d_;
};

TEST_F(PanesTest, CreateRefusesInOrderAndStartsATerminal) {
  d_->WriteState({});
  d_->Start();
  Control c(d_->port());
  std::string tab = std::string(kTab);
  struct Case {
    std::string request;
    std::string message;
  } cases[] = {
      {R"({"type":"pane.create","kind":"terminal","cols":0,"first_message":"x"})",
       "tab_id is required"},
      {R"({"type":"pane.create","tab_id":")" + tab + R"(","kind":"terminal","cols":80})",
       "cols and rows go together: send both or neither"},
      {R"({"type":"pane.create","tab_id":")" + tab + R"(","kind":"terminal","cols":0,"rows":24})",
       "cols and rows must be between 1 and 65535"},
      {R"({"type":"pane.create","tab_id":")" + tab + R"(","kind":"terminal","command":"ls"})",
       "command must be an array of words"},
      {R"({"type":"pane.create","tab_id":")" + tab + R"(","kind":"terminal","command":[""]})",
       "command[0] must name a program, got an empty string"},
      {R"({"type":"pane.create","tab_id":")" + tab + R"(","kind":"terminal","first_message":"hi"})",
       "first_message is only for an agent pane"},
      {R"({"type":"pane.create","tab_id":")" + tab + R"(","kind":"shell"})",
       "unsupported pane kind \"shell\""},
  };
  for (const auto& tc : cases) {
    std::string r = c.Request(tc.request);
    EXPECT_EQ(Field(r, {"error", "code"}), "bad_request") << tc.request << " -> " << r;
    EXPECT_EQ(Field(r, {"error", "message"}), tc.message) << tc.request;
  }

  std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + tab +
                            R"(","kind":"terminal","command":["/bin/sleep","600"]})");
  std::string id = Field(r, {"result", "pane", "id"});
  ASSERT_EQ(id.size(), 14u) << r;
  EXPECT_EQ(id.substr(0, 2), "p_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_EQ(Field(r, {"result", "pane", "kind"}), "terminal");
  EXPECT_EQ(Field(r, {"result", "pane", "title"}), "sleep");
  EXPECT_EQ(Field(r, {"result", "pane", "status"}), "running");
  EXPECT_TRUE(c.WaitEvent(id).has_value()) << "no state.changed names the new pane";
}

TEST_F(PanesTest, PaneLimitRefusesWithItsData) {
  d_->WriteState({}, R"({"max_panes":8})");
  d_->Start();
  Control c(d_->port());
  for (int i = 0; i < 8; ++i) Create(c, R"(["/bin/sleep","600"])");
  std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                            R"(","kind":"terminal","command":["/bin/sleep","600"]})");
  EXPECT_EQ(Field(r, {"error", "code"}), "invalid_state") << r;
  EXPECT_FALSE(Field(r, {"error", "message"}).empty());
  EXPECT_EQ(Field(r, {"error", "data", "reason"}), "pane_limit") << r;
  EXPECT_EQ(Field(r, {"error", "data", "used"}), "8");
  EXPECT_EQ(Field(r, {"error", "data", "max"}), "8");
}

TEST_F(PanesTest, StreamFramesInputPingAndExit) {
  d_->WriteState({});
  d_->Start();
  Control c(d_->port());
  std::string ticker = Create(c, R"(["/bin/sh","-c","while :; do echo tick; sleep 0.1; done"])");
  std::this_thread::sleep_for(500ms);

  // Without since: the snapshot first (no saved history), then live output above it.
  Ws w;
  ASSERT_EQ(w.Open(d_->port(), "/ws/panes/" + ticker), 101);
  auto first = w.Read();
  ASSERT_TRUE(first && !first->first);
  Frame snap = ParseFrame(first->second);
  EXPECT_EQ(snap.kind, 1);
  EXPECT_GT(snap.seq, 0u);
  EXPECT_NE(snap.payload.find("tick"), std::string::npos);
  uint64_t last = snap.seq;
  int live = 0;
  ASSERT_TRUE(ReadUntil(w, [&](const auto& m) {
    if (m.first) return false;
    Frame f = ParseFrame(m.second);
    EXPECT_EQ(f.kind, 2);
    EXPECT_GT(f.seq, last);
    last = f.seq;
    return ++live == 3;
  }));

  // since the newest number: no snapshot; the first binary frame is live output.
  Ws w2;
  ASSERT_EQ(w2.Open(d_->port(), "/ws/panes/" + ticker + "?since=" + std::to_string(last)), 101);
  w2.SendText(R"({"type":"ping","t":7})");
  bool pong = false;
  ASSERT_TRUE(ReadUntil(w2, [&](const auto& m) {
    if (m.first) {
      EXPECT_EQ(m.second, R"({"type":"pong","t":7})");
      pong = true;
      return false;
    }
    Frame f = ParseFrame(m.second);
    EXPECT_EQ(f.kind, 2);
    EXPECT_GT(f.seq, last);
    return pong;
  }));

  // Typing into a shell.
  std::string shell = Create(c, R"(["/bin/sh"])");
  Ws w3;
  ASSERT_EQ(w3.Open(d_->port(), "/ws/panes/" + shell), 101);
  ASSERT_TRUE(w3.Read());  // the snapshot
  w3.SendBinary("echo hi\r");
  std::string out;
  // The echoed command line ends in "hi" too; typed before the first prompt, its output
  // follows the prompt instead of a line break.
  EXPECT_TRUE(ReadUntil(w3, [&](const auto& m) {
    if (!m.first) out += ParseFrame(m.second).payload;
    size_t first = out.find("hi\r\n");
    return first != std::string::npos && out.find("hi\r\n", first + 1) != std::string::npos;
  })) << out;

  // An exit code of 3 reaches the stream once and leaves the pane in place. The pane exits
  // when told, once its stream is open.
  std::string failing = Create(c, R"(["/bin/sh","-c","read line; exit 3"])");
  Ws w4;
  ASSERT_EQ(w4.Open(d_->port(), "/ws/panes/" + failing), 101);
  ASSERT_TRUE(w4.Read());  // the snapshot
  w4.SendBinary("go\r");
  EXPECT_TRUE(ReadUntil(
      w4, [&](const auto& m) { return m.first && m.second == R"({"type":"exit","code":3})"; }));
  EXPECT_TRUE(c.WaitEvent("\"exit_code\":3").has_value());

  Ws unknown;
  EXPECT_EQ(unknown.Open(d_->port(), "/ws/panes/p_000000000000"), 404);
}

// A burst of output to several readers: every reader that reads gets every byte however
// small the frames, and one that stops reading is cut off without holding the others back.
TEST_F(PanesTest, ReadersThatKeepUpGetEveryByteAndAStalledOneIsCutOff) {
  d_->WriteState({});
  d_->Start();
  Control c(d_->port());
  constexpr int64_t kBytes = 32 << 20;
  // No newline in the burst, so the terminal passes exactly kBytes of it.
  std::string id = Create(c, R"(["/bin/sh","-c","read go; head -c )" + std::to_string(kBytes) +
                                 R"( /dev/zero | tr '\\0' x; exit 3"])");
  constexpr int kReaders = 5;
  std::vector<std::unique_ptr<Ws>> readers;
  for (int i = 0; i <= kReaders; ++i) {  // the last one stalls
    readers.push_back(std::make_unique<Ws>());
    ASSERT_EQ(readers.back()->Open(d_->port(), "/ws/panes/" + id), 101);
    ASSERT_TRUE(readers.back()->Read());  // the snapshot
  }
  struct Got {
    int64_t xs = 0;
    bool exit = false;
    uint64_t seq = 0;  // of the last output frame
    int seq_gaps = 0;  // output frames not numbered one after the other: one chunk each
  };
  // Counts the burst's bytes in the output frames until the exit frame or the end.
  auto drain = [](Ws& w, Got& got) {
    while (auto m = w.Read()) {
      if (m->first) {
        got.exit |= m->second == R"({"type":"exit","code":3})";
        if (got.exit) return;
        continue;
      }
      Frame f = ParseFrame(m->second);
      if (f.kind != 2) continue;
      got.xs += std::count(f.payload.begin(), f.payload.end(), 'x');
      if (got.seq != 0 && f.seq != got.seq + 1) ++got.seq_gaps;
      got.seq = f.seq;
    }
  };
  std::vector<Got> got(kReaders + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) threads.emplace_back([&, i] { drain(*readers[i], got[i]); });
  readers[0]->SendBinary("go\r");
  for (auto& t : threads) t.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(got[i].xs, kBytes) << "reader " << i;
    EXPECT_TRUE(got[i].exit) << "reader " << i;
    EXPECT_EQ(got[i].seq_gaps, 0) << "reader " << i;
  }
  // The stalled reader finds what its socket held, then the end, never the exit frame.
  drain(*readers[kReaders], got[kReaders]);
  EXPECT_LT(got[kReaders].xs, kBytes);
  EXPECT_FALSE(got[kReaders].exit);
}

TEST_F(PanesTest, RenameSubcommands) {
  d_->WriteState({});
  d_->Start();
  Control c(d_->port());
  std::string id = Create(c, R"(["/bin/sleep","600"])");
  auto env = d_->Env();
  env.push_back("KEVRO_ADDR=" + d_->Addr());

  Child named(Argv({"pane", "rename", "--pane", id, "Build"}), env);
  EXPECT_EQ(named.Wait(), 0) << named.err();
  Child tab(Argv({"tab", "rename", "--pane", id, "Tests"}), env);
  EXPECT_EQ(tab.Wait(), 0) << tab.err();
  std::string file = ReadFile(d_->StatePath());
  EXPECT_NE(file.find("\"title\": \"Build\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"title_set\": true"), std::string::npos);
  EXPECT_NE(file.find("\"name\": \"Tests\""), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"pane", "rename", "Build"},
       "no pane to rename: run this inside an Kevro pane, or name one with --pane"},
      {{"pane", "rename", "--pane", "p_000000000000", "x"}, "daemon replied 404: no pane"},
      {{"pane", "rename", "--pane", id, "a", "b"}, "one title only: quote it if it has spaces"},
      {{"tab", "rename", "--pane", id}, "a tab name is required"},
  };
  for (const auto& tc : cases) {
    Child ch(Argv(tc.args), env);
    EXPECT_EQ(ch.Wait(), 1) << tc.args.back();
    EXPECT_NE(ch.err().find(tc.message), std::string::npos) << ch.err();
  }
}

TEST_F(PanesTest, ResumeAtStartAndFrozenAtStop) {
  std::string cwd = dir_.path();
  d_->WriteState(
      {PaneJSON("p_00000000000a", {"/bin/sh", "-c", "echo up-a; exec sleep 600"}, true, cwd),
       PaneJSON("p_00000000000b", {"/bin/sh", "-c", "echo up-b; exec sleep 600"}, true, cwd)});
  d_->Start();
  EXPECT_TRUE(d_->child().WaitForErr("kevro: resume: resumed 2 panes (2 terminals, 0 agents)"))
      << d_->child().err();
  for (const char* id : {"p_00000000000a", "p_00000000000b"}) {
    Ws w;
    ASSERT_EQ(w.Open(d_->port(), std::string("/ws/panes/") + id), 101);
    std::string out;
    EXPECT_TRUE(ReadUntil(w, [&](const auto& m) {
      if (!m.first) out += ParseFrame(m.second).payload;
      return out.find("up-") != std::string::npos;
    })) << id;
  }
  EXPECT_EQ(d_->Stop(), 0);
  std::string file = ReadFile(d_->StatePath());
  size_t a = file.find("\"p_00000000000a\""), b = file.find("\"p_00000000000b\"");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  size_t first_running = file.find("\"running\": true");
  EXPECT_NE(first_running, std::string::npos) << file;
  EXPECT_NE(file.find("\"running\": true", first_running + 1), std::string::npos) << file;
}

TEST_F(PanesTest, ExitZeroRemovesThePaneAndOtherCodesKeepIt) {
  std::string cwd = dir_.path();
  d_->WriteState({PaneJSON("p_0000000000c0", {"/bin/sh", "-c", "sleep 0.3; exit 0"}, true, cwd),
                  PaneJSON("p_0000000000c3", {"/bin/sh", "-c", "sleep 0.3; exit 3"}, true, cwd)});
  d_->Start();
  {
    Control c(d_->port());
    ASSERT_TRUE(d_->child().WaitForErr("resumed 2 panes")) << d_->child().err();
    EXPECT_TRUE(c.WaitEvent("\"exit_code\":3").has_value());
    EXPECT_TRUE(c.WaitEvent("\"exit_code\":0").has_value());
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d_->Stop(), 0);
  std::string file = ReadFile(d_->StatePath());
  EXPECT_EQ(file.find("p_0000000000c0"), std::string::npos) << file;
  ASSERT_NE(file.find("p_0000000000c3"), std::string::npos) << file;
  EXPECT_EQ(file.find("\"running\": true"), std::string::npos) << file;
}

TEST_F(PanesTest, SavedHistoryLeadsTheResumedStream) {
  d_->WriteState({});
  d_->Start();
  std::string id;
  {
    Control c(d_->port());
    id = Create(c, R"(["/bin/sh","-c","echo marker-one; exec sleep 600"])");
    Ws w;
    ASSERT_EQ(w.Open(d_->port(), "/ws/panes/" + id), 101);
    std::string out;
    ASSERT_TRUE(ReadUntil(w, [&](const auto& m) {
      if (!m.first) out += ParseFrame(m.second).payload;
      return out.find("marker-one") != std::string::npos;
    }));
  }
  EXPECT_EQ(d_->Stop(), 0);  // the last history pass runs at shutdown
  EXPECT_TRUE(fs::exists(dir_.path() + "/history/" + id + ".bin"));

  d_->Start();
  ASSERT_TRUE(d_->child().WaitForErr("resumed 1 panes")) << d_->child().err();
  Ws w;
  ASSERT_EQ(w.Open(d_->port(), "/ws/panes/" + id), 101);
  auto first = w.Read();
  ASSERT_TRUE(first && !first->first);
  Frame f = ParseFrame(first->second);
  EXPECT_EQ(f.kind, 3);
  EXPECT_EQ(f.seq, 0u);
  EXPECT_NE(f.payload.find("marker-one"), std::string::npos);
  auto second = w.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(ParseFrame(second->second).kind, 1);
}

TEST_F(PanesTest, LastLineIsThePreviewAtMostOncePerSecond) {
  d_->WriteState({});
  d_->Start();
  Control c(d_->port());
  std::string id = Create(
      c,
      R"(["/bin/sh","-c","i=0; while [ $i -lt 40 ]; do echo line$i; i=$((i+1)); sleep 0.05; done; exec sleep 600"])");
  // Every change of this pane's last text, with the time it arrived.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> changes;
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < deadline && seen != "line39") {
    auto m = c.ws().Read();
    if (!m) break;
    auto doc = json::Document::Parse(m->second);
    if (!doc.ok() || Field(m->second, {"event"}) != "state.changed") continue;
    std::string text;
    auto st = doc->root().Find("state");
    for (auto w : st->Find("workspaces")->items()) {
      for (auto t : w.Find("tabs")->items()) {
        for (auto p : t.Find("panes")->items()) {
          if (p.Find("id")->String() != id) continue;
          if (auto lt = p.Find("last_text")) text = std::string(lt->String());
        }
      }
    }
    if (!text.empty() && text != seen) {
      changes.emplace_back(std::chrono::steady_clock::now(), text);
      seen = text;
    }
  }
  EXPECT_EQ(seen, "line39");
  ASSERT_GE(changes.size(), 2u);
  for (size_t i = 1; i < changes.size(); ++i) {
    EXPECT_GE(changes[i].first - changes[i - 1].first, 900ms) << changes[i].second;
  }
}

TEST_F(PanesTest, OversizedHeadersLeaveTheDaemonAndItsPanesRunning) {
  const std::string cwd = dir_.path(), pid_file = cwd + "/pane.pid";
  const std::string id = "p_0000000000d1";
  d_->WriteState(
      {PaneJSON(id, {"/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 600"}, true, cwd)});
  d_->Start();
  ASSERT_TRUE(d_->child().WaitForErr("resumed 1 panes")) << d_->child().err();
  pid_t pane = 0;
  for (int i = 0; i < 200 && pane == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    pane = static_cast<pid_t>(std::atoi(ReadFile(pid_file).c_str()));
  }
  ASSERT_GT(pane, 0);
  const std::string head = "HTTP/1.1\r\nHost: " + d_->Addr() + "\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string what, request;
  } cases[] = {
      {"a header value of 65,534 bytes",
       "GET /devices " + head + "X-Big: " + std::string(65534, 'b') + "\r\n\r\n"},
      {"a header name of 64 KiB", "GET /devices " + head + std::string(65536, 'X') + ": v\r\n\r\n"},
      {"a 1 MiB header on the control upgrade",
       "GET /ws/control " + head + upgrade + "X-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
      {"a header value of 65,534 bytes on the pane stream upgrade",
       "GET /ws/panes/" + id + " " + head + upgrade + "X-Big: " + std::string(65534, 'b') +
           "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string resp = daemontest::Exchange(d_->port(), c.request);
    std::string status = resp.substr(0, resp.find("\r\n"));
    EXPECT_TRUE(status == "HTTP/1.1 431 Request Header Fields Too Large" || resp.empty())
        << c.what << ": " << status;
    ASSERT_FALSE(d_->child().WaitFor(0ms).has_value()) << c.what << "\n" << d_->child().err();
    EXPECT_EQ(::kill(pane, 0), 0) << c.what << ": the pane's process is gone";
  }
  // The pane's stream still serves.
  Ws w;
  ASSERT_EQ(w.Open(d_->port(), "/ws/panes/" + id), 101);
  EXPECT_TRUE(w.Read().has_value());
}

TEST_F(PanesTest, AStopDuringTheResumeKeepsEveryPaneForTheNextStart) {
  const std::string cwd = dir_.path();
  std::vector<std::string> panes;
  for (int i = 0; i < 50; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "p_%012x", 0x100 + i);
    panes.push_back(PaneJSON(id, {"/bin/sleep", "600"}, true, cwd));
  }
  d_->WriteState(panes);
  d_->Start();
  std::this_thread::sleep_for(3s);  // a few panes are back, most are still waiting
  EXPECT_EQ(d_->Stop(), 0);
  // The walk stopped before the shutdown ended, and no pane lost its running mark.
  const std::string err = d_->child().err();
  size_t summary = err.find("kevro: resume: resumed "),
         done = err.find("rorara: shutdown complete");
  ASSERT_NE(summary, std::string::npos) << err;
  ASSERT_NE(done, std::string::npos) << err;
  EXPECT_LT(summary, done) << err;
  EXPECT_EQ(err.find("kevro: resume: resumed 50 panes"), std::string::npos)
      << "the walk was not cut short, so nothing was shown:\n"
      << err;
  const std::string file = ReadFile(d_->StatePath());
  size_t marks = 0;
  for (size_t p = 0; (p = file.find("\"running\": true", p)) != std::string::npos; ++p) ++marks;
  EXPECT_EQ(marks, 50u);

  d_->Start();
  EXPECT_TRUE(
      d_->child().WaitForErr("kevro: resume: resumed 50 panes (50 terminals, 0 agents)", 90s))
      << d_->child().err();
}

// A hand-written state file with an exited agent pane: the daemon shows the repaired agent
// part with its conversation's note, and writes the stored form back at shutdown.
TEST_F(PanesTest, AgentPaneReadsBackRepaired) {
  std::ofstream(d_->StatePath())
      << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"work","cwd":)"
      << Quoted(dir_.path()) << R"(,"tabs":[{"id":")" << kTab
      << R"(","name":"main","panes":[{"id":"p_00000000000a","kind":"agent","title":"",)"
      << R"("cwd":)" << Quoted(dir_.path())
      << R"(,"cols":0,"rows":0,"agent":{"vendor":"claude","session_id":"s1",)"
      << R"("permission_mode":"","incoming_seq":-2,"tokens":10}}]}]}],)"
      << R"("notes":{"claude:s1":{"text":"n","at":5}}})";
  d_->Start();
  Control c(d_->port());
  std::string state = c.Request(R"({"type":"state.get"})");
  size_t at = state.find(R"("id":"p_00000000000a")");
  ASSERT_NE(at, std::string::npos) << state;
  std::string pane = state.substr(at);
  // The note keys come before the pane's id.
  EXPECT_NE(state.find(R"("note":"n","note_at":5)"), std::string::npos) << state;
  EXPECT_NE(pane.find(R"("agent":{"vendor":"claude","permission_mode":"manual","session_id":"s1",)"
                      R"("turn":"idle","tokens":10})"),
            std::string::npos)
      << pane;
  EXPECT_EQ(d_->Stop(), 0);
  std::string file = ReadFile(d_->StatePath());
  size_t agent = file.find("\"agent\": {");
  ASSERT_NE(agent, std::string::npos) << file;
  size_t vendor = file.find("\"vendor\": \"claude\"", agent);
  EXPECT_EQ(file.find_first_not_of(" \n", agent + 10), vendor) << file;
  EXPECT_EQ(file.find("\"turn\""), std::string::npos) << file;
  EXPECT_EQ(file.find("incoming_seq"), std::string::npos) << file;
}

// An agent pane of the state file, not running, with extra stored keys.
std::string AgentJSON(const std::string& id, const std::string& extra) {
  return "{\"id\":\"" + id +
         "\",\"kind\":\"agent\",\"title\":\"a\",\"cwd\":\"/\",\"cols\":80,\"rows\":24,"
         "\"agent\":{\"vendor\":\"claude\"}" +
         (extra.empty() ? "" : "," + extra) + "}";
}

TEST_F(PanesTest, CoordinationRecordsAreRepairedAtLoadAndShown) {
  d_->WriteState(
      {AgentJSON(
           "p_0000000000a1",
           R"("awaiting":{"state":"pending","children":[{"pane_id":"p_0000000000a2","title":"c","status":"running"},{"pane_id":"p_0000000000ff","title":"gone","status":"running"}]})"),
       AgentJSON(
           "p_0000000000a2",
           R"("awaited_by":"p_0000000000a1","connected":{"parent":"p_0000000000a1","by":"bot","at":3})"),
       AgentJSON(
           "p_0000000000a3",
           R"("block_hold":"pending","blocked_by":[{"pane_id":"p_0000000000a4","title":"b","by":"agent","at":1,"state":"pending","satisfied":true}])"),
       AgentJSON("p_0000000000a4", "")});
  d_->Start();
  Control c(d_->port());
  std::string s = c.Request(R"({"type":"state.get"})");
  auto doc = json::Document::Parse(s);
  ASSERT_TRUE(doc.ok()) << s;
  std::map<std::string, std::string> panes;  // id to the pane object as sent
  for (auto w : doc->root().Find("result")->Find("state")->Find("workspaces")->items()) {
    for (auto t : w.Find("tabs")->items()) {
      for (auto p : t.Find("panes")->items()) {
        panes[std::string(p.Find("id")->String())] = std::string(p.raw());
      }
    }
  }
  ASSERT_EQ(panes.size(), 4u) << s;
  std::string parent = panes["p_0000000000a1"];
  EXPECT_EQ(Field(parent, {"awaiting", "state"}), "holding");
  EXPECT_NE(parent.find(R"("pane_id":"p_0000000000ff","title":"gone","status":"closed")"),
            std::string::npos)
      << parent;
  EXPECT_EQ(Field(parent, {"links", "children"}), R"([{"pane_id":"p_0000000000a2","by":"user"}])");
  EXPECT_EQ(Field(panes["p_0000000000a2"], {"links", "parent", "by"}), "user");
  EXPECT_EQ(Field(panes["p_0000000000a3"], {"block_hold"}),
            R"({"reason":"blockers","state":"holding","remaining":1})");
  EXPECT_EQ(Field(panes["p_0000000000a4"], {"blocks"}), R"(["p_0000000000a3"])");
  EXPECT_EQ(d_->Stop(), 0);
  std::string file = ReadFile(d_->StatePath());
  EXPECT_NE(file.find("\"block_hold\": \"holding\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"by\": \"user\""), std::string::npos) << file;
  EXPECT_EQ(file.find("satisfied"), std::string::npos) << file;
  EXPECT_EQ(file.find("\"links\""), std::string::npos) << file;
}

// The temporary of a save that a kill cut short, in the state folder of dir.
std::vector<std::string> SaveTemporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".state.json-") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

TEST_F(PanesTest, TemporariesOfAKilledSaveAreRemovedAtTheNextStart) {
  d_->WriteState({});
  // Kills the daemon the moment a save's temporary is seen, until one is left behind.
  std::vector<std::string> left;
  for (int trial = 0; trial < 200 && left.empty(); ++trial) {
    d_->Start();
    // The saver connects before anything is killed; a connection the kill cuts is the end of
    // its work, not a failure.
    auto c = std::make_unique<Control>(d_->port());
    std::thread saver([c = std::move(c)] {
      try {
        for (int i = 0;; ++i) {
          std::string r = c->Request(R"({"type":"tab.rename","tab_id":")" + std::string(kTab) +
                                     R"(","name":"n)" + std::to_string(i % 2) + "\"}");
          if (r.empty()) return;  // the daemon is gone
        }
      } catch (const std::exception&) {
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (SaveTemporaries(dir_.path()).empty() && std::chrono::steady_clock::now() < deadline) {
    }
    d_->Stop(SIGKILL);
    saver.join();
    left = SaveTemporaries(dir_.path());
  }
  ASSERT_FALSE(left.empty()) << "no kill left a temporary behind";
  // Names near the form and a file of the form that is not a regular file stay.
  const std::vector<std::string> others = {".state.json-x.tmp", "state.json-1.tmp", "notes.txt"};
  for (const auto& n : others) std::ofstream(dir_.path() + "/" + n) << "mine";
  ASSERT_EQ(::mkdir((dir_.path() + "/.state.json-5.tmp").c_str(), 0700), 0);

  d_->Start();
  for (const auto& n : left) EXPECT_FALSE(fs::exists(dir_.path() + "/" + n)) << n;
  for (const auto& n : others) EXPECT_EQ(ReadFile(dir_.path() + "/" + n), "mine") << n;
  EXPECT_TRUE(fs::is_directory(dir_.path() + "/.state.json-5.tmp"));
  std::string log = d_->child().err();
  std::string line = "rorara: removed " + std::to_string(left.size()) + " leftover temporary file" +
                     (left.size() == 1 ? "" : "s") + " from " + dir_.path() + "\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("leftover"), log.rfind("leftover")) << log;
}

}  // namespace
}  // namespace rorara::cmd
