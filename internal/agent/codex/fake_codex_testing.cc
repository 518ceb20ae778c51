// The helpers of the fake app-server fixture (fake_codex_testing.h).
#include "internal/agent/codex/fake_codex_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/event.h"
#include "internal/agent/procgroup/session.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace rorara::agent::codex::fakecodex {

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string Str(const json::Value& v, std::string_view key) {
  std::optional<json::Value> m = v.Find(key);
  return m && m->IsString() ? std::string(m->String()) : std::string();
}

struct FakeCodex::Members {
  Adapter adapter;
  Spec spec;
};

FakeCodex::FakeCodex()
    : members_(std::make_unique<Members>()), adapter_(members_->adapter), spec_(members_->spec) {}

FakeCodex::~FakeCodex() = default;

void FakeCodex::SetUp() {
  dir_ =
      fs::temp_directory_path() / ("fake-codex-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "work");
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(std::string(RORARA_CODEX_TESTDATA) + "/fake_codex.py", dir_ / "bin/codex");
  fifo_ = dir_ / "commands";
  ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  const char* path = getenv("PATH");
  adapter_.environ = std::vector<std::string>{
      // The system's python3 ahead of any version-manager shim, which starts slowly.
      "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin:" + (path ? path : ""),
      "HOME=" + dir_.string(),
      "FAKE_CODEX_DIR=" + dir_.string(),
      "FAKE_CODEX_SCENARIO=" + (dir_ / "scenario.json").string(),
      "FAKE_CODEX_FIFO=" + fifo_.string(),
      "RUST_LOG=debug",
      "Rust_Log=trace",
      "CLAUDECODE=1",
      "KEVRO_PANE_ID=p_outer"};
  adapter_.codex_home = (dir_ / "codex-home").string();
  adapter_.client_version = "1.2.3";
  adapter_.debugf = [this](std::string_view line) {
    std::lock_guard lock(debug_mu_);
    debug_.emplace_back(line);
  };
  Scenario("{}");
  spec_.cwd = (dir_ / "work").string();
  spec_.pane_id = "p_1";
  spec_.model = "gpt-5-codex";
}

void FakeCodex::TearDown() {
  if (session_) (void)session_->Close();
  Drain();
  if (!getenv("KEEP_FAKE_DIR")) fs::remove_all(dir_);
}

void FakeCodex::Scenario(const std::string& json) { std::ofstream(dir_ / "scenario.json") << json; }

void FakeCodex::Command(const std::string& json) {
  std::ofstream f(fifo_);
  f << json << "\n";
}

void FakeCodex::Start() {
  Result<std::shared_ptr<Session>> s = adapter_.Start(Context::Background(), spec_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  session_ = *s;
  codex_ = dynamic_cast<CodexSession*>(session_.get());
  ASSERT_NE(codex_, nullptr);
}

// Events up to and including the first one pred accepts.
std::vector<Event> FakeCodex::Until(const std::function<bool(const Event&)>& pred) {
  std::vector<Event> got;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<Event> ev = session_->Events().RecvFor(milliseconds(200));
    if (!ev) {
      if (session_->Events().drained()) break;
      continue;
    }
    got.push_back(*ev);
    if (pred(*ev)) return got;
  }
  ADD_FAILURE() << "no such event; got " << Types(got);
  return got;
}

std::vector<Event> FakeCodex::UntilType(const std::string& type) {
  return Until([&](const Event& e) { return e.type == type; });
}

// Every event until the queue closes.
std::vector<Event> FakeCodex::Drain() {
  std::vector<Event> got;
  if (!session_) return got;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<Event> ev = session_->Events().RecvFor(milliseconds(200));
    if (ev) {
      got.push_back(*ev);
    } else if (session_->Events().drained()) {
      break;
    }
  }
  return got;
}

std::vector<IoLine> FakeCodex::Io() {
  std::vector<IoLine> out;
  for (const std::string& l : Lines(dir_ / "io.jsonl")) {
    Result<json::Document> doc = json::Document::Parse(l);
    if (!doc.ok()) continue;
    IoLine io;
    io.pid = static_cast<int>(doc->root().Find("pid")->Int().value_or(0));
    io.dir = Str(doc->root(), "dir");
    io.line = Str(doc->root(), "line");
    out.push_back(std::move(io));
  }
  return out;
}

// The methods of the lines the fake read, in order.
std::vector<std::string> FakeCodex::InMethods() {
  std::vector<std::string> out;
  for (const IoLine& io : Io()) {
    if (io.dir != "in") continue;
    Result<json::Document> doc = json::Document::Parse(io.line);
    if (doc.ok() && doc->root().IsObject()) out.push_back(Str(doc->root(), "method"));
  }
  return out;
}

// The first line the fake read whose method is method, waiting for it.
std::string FakeCodex::InLine(const std::string& method) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const IoLine& io : Io()) {
      if (io.dir == "in" && io.line.find("\"method\":\"" + method + "\"") != std::string::npos) {
        return io.line;
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ADD_FAILURE() << "the fake never read " << method;
  return {};
}

bool FakeCodex::WaitNote(const std::string& note) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const IoLine& io : Io()) {
      if (io.dir == "note" && io.line == note) return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// Writes a line to the daemon as the app server.
void FakeCodex::Tell(const std::string& line) { Command(R"({"send":)" + line + "}"); }

// The text with {TH} replaced by the main thread id.
std::string FakeCodex::Sub(std::string text) {
  const std::string th = session_->SessionID();
  for (size_t at = text.find("{TH}"); at != std::string::npos; at = text.find("{TH}")) {
    text.replace(at, 4, th);
  }
  return text;
}

// The responses the fake read to its request with this raw id, waiting for at least n.
std::vector<std::string> FakeCodex::Responses(const std::string& raw_id, size_t n) {
  const std::string needle = R"({"jsonrpc":"2.0","id":)" + raw_id + ",";
  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    got.clear();
    for (const IoLine& io : Io()) {
      if (io.dir == "in" && (io.line.rfind(needle + R"("result")", 0) == 0 ||
                             io.line.rfind(needle + R"("error")", 0) == 0)) {
        got.push_back(io.line);
      }
    }
    if (got.size() >= n) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the fake read " << got.size() << " responses to " << raw_id;
  return got;
}

std::string FakeCodex::Response(const std::string& raw_id) {
  std::vector<std::string> r = Responses(raw_id);
  return r.empty() ? std::string() : r.front();
}

// Starts a session whose first turn runs until told to end, and waits for its output.
void FakeCodex::StartHeldTurn(const std::string& version) {
  Scenario(R"({"version":")" + version + R"(","turn":{"hold":true}})");
  Start();
  UntilType("session.started");
  ASSERT_FALSE(session_->Send(UserMessage{.text = "go"}));
  UntilType("usage");
}

json::Document FakeCodex::Run() {
  std::vector<std::string> runs = Lines(dir_ / "runs.jsonl");
  EXPECT_FALSE(runs.empty());
  Result<json::Document> doc = json::Document::Parse(runs.empty() ? "{}" : runs.back());
  EXPECT_TRUE(doc.ok());
  return std::move(*doc);
}

std::string FakeCodex::Types(const std::vector<Event>& evs) {
  std::string out;
  for (const Event& e : evs) out += e.type + " ";
  return out;
}

bool FakeCodex::Alive(pid_t pid) {
  Result<procgroup::ProcStat> st = procgroup::ReadProcStat(pid);
  return st.ok() && st->Live();
}

}  // namespace rorara::agent::codex::fakecodex
