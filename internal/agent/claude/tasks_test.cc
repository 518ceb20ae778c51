// Background processes and sub-agents through the parser: task lines, the Bash calls and
// results that start processes, the turn held open by a sub-agent, and the guarded read of
// a process's output file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/agent/claude/parser.h"
#include "internal/agent/contract.h"
#include "internal/base/time.h"

namespace rorara::agent::claude {
namespace {

namespace fs = std::filesystem;

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.now = [this] { return FromUnixMilli(now_); };
    p_.debugf = [this](std::string_view line) { debug_.emplace_back(line); };
    P(R"({"type":"system","subtype":"init","session_id":"sess1","model":"m"})");
  }
  std::vector<Event> P(std::string_view line) { return p_.Parse(line).events; }
  static std::vector<std::string> Types(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const Event& e : evs) out.push_back(e.type);
    return out;
  }
  static const Event* Find(const std::vector<Event>& evs, std::string_view type) {
    for (const Event& e : evs) {
      if (e.type == type) return &e;
    }
    return nullptr;
  }
  // A Bash call asked to run in the background, with task bg1 started for it.
  void StartBackground() {
    P(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_bg","name":"Bash",)"
      R"("input":{"command":"seq 1 1000000","description":"count to many","run_in_background":true}}]}})");
    auto evs = P(R"({"type":"system","subtype":"task_started","task_id":"bg1","task_type":"local_bash",)"
                 R"("tool_use_id":"toolu_bg","description":"seq 1 1000000"})");
    ASSERT_EQ(Types(evs), std::vector<std::string>{"process.started"});
    EXPECT_EQ(evs[0].task_id, "bg1");
    EXPECT_EQ(evs[0].call_id, "toolu_bg");
    EXPECT_EQ(evs[0].description, "count to many");
    EXPECT_EQ(evs[0].started_at, now_);
  }
  std::string ResultLine(const std::string& file) {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_bg",)"
           R"("content":"Command running in background with ID: bg1. Output is being written to: )" +
           file + R"(. You will be notified when it completes."}]},)"
                  R"("tool_use_result":{"backgroundTaskId":"bg1"}})";
  }
  int64_t now_ = 1700000000000;
  Parser p_;
  std::vector<std::string> debug_;
};

TEST_F(TasksTest, BackgroundShellFromCallToFinish) {
  StartBackground();
  auto evs = P(ResultLine("/tmp/x/sess1/tasks/bg1.output"));
  EXPECT_EQ(Types(evs), std::vector<std::string>{"tool.result"});  // no second start
  now_ += 5000;
  evs = P(R"({"type":"system","subtype":"task_notification","task_id":"bg1","tool_use_id":"toolu_bg",)"
          R"x("status":"completed","summary":"Background command \"count\" completed (exit code 2)",)x"
          R"("usage":{"duration_ms":1234}})");
  ASSERT_EQ(Types(evs), std::vector<std::string>{"process.finished"});
  EXPECT_EQ(evs[0].status, "failed");
  EXPECT_EQ(evs[0].exit_code, 2);
  EXPECT_EQ(evs[0].duration_ms, 1234);
  // A second notice of an ended process gives nothing.
  EXPECT_TRUE(P(R"({"type":"system","subtype":"task_notification","task_id":"bg1","status":"completed"})").empty());
  // Progress of a process is not a sub-agent's.
  EXPECT_TRUE(P(R"({"type":"system","subtype":"task_progress","task_id":"bg1","description":"x"})").empty());
}

TEST_F(TasksTest, ForegroundShellAndLateFirstSight) {
  EXPECT_TRUE(P(R"({"type":"system","subtype":"task_started","task_id":"fg1","task_type":"local_bash"})").empty());
  EXPECT_TRUE(P(R"({"type":"system","subtype":"task_notification","task_id":"fg1","status":"completed"})").empty());
  // The note is gone: a second notice is a sub-agent's finish.
  EXPECT_EQ(Types(P(R"({"type":"system","subtype":"task_notification","task_id":"fg1"})")),
            std::vector<std::string>{"subagent.finished"});

  // A process first seen in its notification still starts first, with its own duration.
  P(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_2","name":"Bash",)"
    R"("input":{"command":"sleep 9","run_in_background":true}}]}})");
  auto evs = P(R"({"type":"system","subtype":"task_notification","task_id":"bg2","tool_use_id":"toolu_2",)"
               R"("output_file":"/tmp/o","status":"stopped",)"
               R"("summary":"Command stopped after reaching its background time limit"})");
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"process.started", "process.finished"}));
  EXPECT_EQ(evs[0].description, "sleep 9");
  EXPECT_EQ(evs[1].status, "killed");
  EXPECT_EQ(evs[1].reason, "time_limit");
  EXPECT_EQ(evs[1].duration_ms, 0);
}

TEST_F(TasksTest, ProcessOutcomes) {
  struct Case {
    std::string status, summary, want;
    std::optional<int64_t> code;
  } cases[] = {
      {"completed", "done (exit code 2)", "failed", 2},
      {"completed", "done (exit code 0)", "completed", 0},
      {"failed", "Command failed with exit code -1", "failed", -1},
      {"killed", "killed by you", "killed", std::nullopt},
      {"other", "fine", "completed", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [status, code] = ProcessOutcome(c.status, c.summary);
    EXPECT_EQ(status, c.want) << c.summary;
    EXPECT_EQ(code, c.code) << c.summary;
  }
  EXPECT_EQ(ProcessStopReason("killed", "stopped after reaching its time limit"), "time_limit");
  EXPECT_EQ(ProcessStopReason("failed", "stopped after reaching its time limit"), "");
}

TEST_F(TasksTest, SubagentKeepsTheTurnOpen) {
  P(R"({"type":"assistant","message":{"content":[{"type":"text","text":"go"}]}})");
  auto evs = P(R"({"type":"system","subtype":"task_started","task_id":"a2","tool_use_id":"toolu_t",)"
               R"("description":"look around","subagent_type":"Explore","spawn_depth":1})");
  P(R"({"type":"system","subtype":"task_started","task_id":"a1","tool_use_id":"toolu_t","subagent_type":"Explore"})");
  ASSERT_EQ(Types(evs), std::vector<std::string>{"subagent.started"});
  EXPECT_EQ(evs[0].agent_type, "Explore");
  EXPECT_EQ(evs[0].depth, 1);
  const std::string progress =
      R"({"type":"system","subtype":"task_progress","task_id":"a2","description":"reading",)"
      R"("usage":{"total_tokens":500,"tool_uses":2,"duration_ms":10},"last_tool_name":"Read"})";
  evs = P(progress);
  ASSERT_EQ(Types(evs), std::vector<std::string>{"subagent.progress"});
  EXPECT_EQ(evs[0].tokens, 500);
  EXPECT_EQ(evs[0].last_tool, "Read");
  EXPECT_TRUE(P(progress).empty());
  // The model of the shared call goes to the smaller task id.
  evs = P(R"({"type":"assistant","parent_tool_use_id":"toolu_t","message":{"model":"haiku","content":[]}})");
  ASSERT_EQ(Types(evs), std::vector<std::string>{"subagent.progress"});
  EXPECT_EQ(evs[0].task_id, "a1");
  EXPECT_TRUE(P(R"({"type":"system","subtype":"task_progress","task_id":"zz"})").empty());

  evs = P(R"({"type":"result","stop_reason":"end_turn","total_cost_usd":0.1})");
  EXPECT_EQ(Types(evs), std::vector<std::string>{"usage"});
  EXPECT_EQ(Types(P(R"({"type":"system","subtype":"task_notification","task_id":"a1","status":"completed"})")),
            std::vector<std::string>{"subagent.finished"});
  evs = P(R"({"type":"system","subtype":"task_notification","task_id":"a2","tool_use_id":"toolu_t",)"
          R"("status":"completed","summary":"found it","usage":{"total_tokens":900}})");
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"subagent.finished", "turn.finished"}));
  EXPECT_EQ(evs[0].tokens, 900);
  EXPECT_EQ(evs[0].summary, "found it");
}

class ProcessOutputTest : public TasksTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rorara_tasks_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = fs::canonical(tmpl).string();
    if (const char* t = std::getenv("TMPDIR")) old_tmp_ = t;
    setenv("TMPDIR", tmp_.c_str(), 1);
    TasksTest::SetUp();
  }
  void TearDown() override {
    if (old_tmp_) {
      setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(tmp_);
  }
  std::string WriteOutput(const std::string& dir, size_t bytes) {
    fs::create_directories(dir);
    chmod(dir.c_str(), 0700);
    std::string path = dir + "/bg1.output";
    std::ofstream f(path);
    for (size_t i = 0; i < bytes; ++i) f.put(static_cast<char>('a' + i % 26));
    return path;
  }
  std::string tmp_;
  std::optional<std::string> old_tmp_;
};

TEST_F(ProcessOutputTest, ReadsTheTailOfTheCLIsOwnFile) {
  StartBackground();
  std::string path = WriteOutput(tmp_ + "/proj/sess1/tasks", 100000);
  P(ResultLine(path));
  auto out = p_.ReadProcessOutput("bg1");
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->text.size(), 65536u);
  EXPECT_EQ(out->text[0], static_cast<char>('a' + (100000 - 65536) % 26));
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->size, 100000);
  EXPECT_FALSE(out->ended);
  P(R"({"type":"system","subtype":"task_notification","task_id":"bg1","status":"completed"})");
  EXPECT_TRUE(p_.ReadProcessOutput("bg1")->ended);

  WriteOutput(tmp_ + "/proj/sess1/tasks", 10);
  out = p_.ReadProcessOutput("bg1");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->text, "abcdefghij");
  EXPECT_FALSE(out->truncated);
  EXPECT_TRUE(Is(p_.ReadProcessOutput("nope").error(), ErrProcessOutputNotFound));
}

TEST_F(ProcessOutputTest, RefusesEveryPathOutsideTheTaskFolder) {
  WriteOutput(tmp_ + "/proj/sess1/real", 10);
  fs::create_directories(tmp_ + "/link/sess1");
  fs::create_directory_symlink(tmp_ + "/proj/sess1/real", tmp_ + "/link/sess1/tasks");
  char other[] = "/var/tmp/rorara_tasks_XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  WriteOutput(std::string(other) + "/sess1/tasks", 10);
  WriteOutput(tmp_ + "/open/sess1/tasks", 10);
  chmod((tmp_ + "/open/sess1/tasks").c_str(), 0777);
  WriteOutput(tmp_ + "/other/sess2/tasks", 10);
  const std::string paths[] = {
      tmp_ + "/proj/sess1/tasks/../real/bg1.output",
      tmp_ + "/link/sess1/tasks/bg1.output",
      std::string(other) + "/sess1/tasks/bg1.output",
      tmp_ + "/open/sess1/tasks/bg1.output",
      tmp_ + "/other/sess2/tasks/bg1.output",
      tmp_ + "/proj/sess1/tasks/bg2.output",
      "sess1/tasks/bg1.output",
  };
  StartBackground();
  for (const std::string& path : paths) {
    P(ResultLine(path));
    auto out = p_.ReadProcessOutput("bg1");
    EXPECT_FALSE(out.ok()) << path;
    if (!out.ok()) {
      EXPECT_TRUE(Is(out.error(), ErrProcessOutputNotFound)) << path;
    }
  }
  fs::remove_all(other);
  EXPECT_TRUE(HasParentSegment("a\\..\\b"));
  EXPECT_FALSE(HasParentSegment("a/..b/c"));
  EXPECT_TRUE(InsideDirectory("/tmp", "/tmp/a"));
  EXPECT_FALSE(InsideDirectory("/tmp", "/tmp"));
  EXPECT_FALSE(InsideDirectory("/tmp", "/tmpx/a"));
}

}  // namespace
}  // namespace rorara::agent::claude
