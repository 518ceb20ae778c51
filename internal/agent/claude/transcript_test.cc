// The transcript reader, saved-session listings, rewind plans and the resume-at probe, on
// real files in a temporary projects root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "internal/agent/claude/adapter.h"
#include "internal/agent/claude/transcript.h"
#include "internal/agent/event.h"
#include "internal/agent/support.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace rorara::agent::claude {
namespace {

namespace fs = std::filesystem;

class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rorara_transcript_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    adapter_.projects_root = (root_ / "projects").string();
    ForgetResumeAtProbes();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes lines as the transcript of session id in cwd.
  void Write(const std::string& cwd, const std::string& id, const std::vector<std::string>& lines) {
    fs::path dir = fs::path(adapter_.projects_root) / ProjectDirName(cwd);
    fs::create_directories(dir);
    std::ofstream out(dir / (id + ".jsonl"));
    for (const auto& l : lines) out << l << "\n";
  }

  // Makes the probe answer supported (or not), without a CLI.
  void ProbeSays(bool supported) {
    adapter_.binary = "/bin/sh";
    adapter_.probe_resume_at = [supported, this](const Context&, const std::string&) -> Result<bool> {
      ++probes_;
      return supported;
    };
  }

  fs::path root_;
  Adapter adapter_;
  int probes_ = 0;
};

std::string User(const std::string& uuid, const std::string& parent, const std::string& content,
                 const std::string& extra = "") {
  return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":)" +
         (parent.empty() ? "null" : "\"" + parent + "\"") +
         R"(,"timestamp":"2026-03-01T10:00:00.000Z","cwd":"/w","version":"2.1.328")" + extra +
         R"(,"message":{"role":"user","content":)" + content + "}}";
}
std::string Assistant(const std::string& uuid, const std::string& parent, const std::string& text,
                      const std::string& extra = "") {
  return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":")" + parent +
         R"(","timestamp":"2026-03-01T10:00:01.000Z")" + extra +
         R"(,"message":{"role":"assistant","model":"claude-x","content":[{"type":"text","text":")" +
         text + R"("}]}})";
}

TEST(ProjectDirNameTest, EveryOtherCharacterIsOneDash) {
  EXPECT_EQ(ProjectDirName("/tmp/a b"), "-tmp-a-b");
  EXPECT_EQ(ProjectDirName("/w/caf\xc3\xa9"), "-w-caf-");  // one dash for a two-byte letter
  EXPECT_EQ(ProjectDirName("/A9_x.y"), "-A9-x-y");
}

TEST_F(TranscriptTest, ReplaysTheMainConversationWithItsHead) {
  Write("/w", "S", {
      User("U1", "", R"("Explain the build")"),
      Assistant("A1", "U1", "It uses CMake."),
      R"({"type":"assistant","uuid":"X1","isSidechain":true,"version":"0.0.1","timestamp":"2020-01-01T00:00:00Z","message":{"model":"side","content":[{"type":"text","text":"side chain"}]}})",
      R"({"type":"queue-operation","operation":"enqueue"})",
      User("U2", "A1", R"([{"type":"text","text":"And tests?"},{"type":"text","text":"second"}])"),
      Assistant("A2", "U2", "They use GoogleTest."),
      "not json",
      User("U3", "A2", R"("<command-name>/model</command-name><command-args>opus</command-args>")"),
  });
  auto r = adapter_.ReadHistoryBounded("/w", "S");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& ev = r->events;
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[0].type, "session.started");
  EXPECT_EQ(ev[0].session_id, "S");
  EXPECT_EQ(ev[0].model, "claude-x");
  EXPECT_EQ(ev[0].cli_version, "2.1.328");
  EXPECT_EQ(ev[0].at, 1772359200000);
  EXPECT_EQ(ev[0].capabilities.back(), "fork");  // no probe answer cached
  EXPECT_EQ(ev[1].text, "Explain the build");
  EXPECT_EQ(ev[1].message_id, "U1");
  EXPECT_EQ(ev[2].message_id, "A1");
  EXPECT_EQ(ev[3].message_id, "U2");
  EXPECT_EQ(ev[4].text, "second");
  EXPECT_EQ(ev[4].message_id, "");  // only the line's first user text carries its id
  EXPECT_EQ(ev[5].blocks.at(0).text, "They use GoogleTest.");
  EXPECT_EQ(ev[6].text, "/model opus");
  EXPECT_FALSE(r->truncated);
  for (const auto& e : ev) EXPECT_EQ(e.text.find("side chain"), std::string::npos);
}

TEST_F(TranscriptTest, BoundsKeepTheNewestEvents) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20001; ++i) lines.push_back(User("u" + std::to_string(i), "", R"("p")"));
  Write("/w", "S", lines);
  auto r = adapter_.ReadHistoryBounded("/w", "S");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->truncated);
  ASSERT_EQ(r->events.size(), 20001u);  // the head and 20000 events
  EXPECT_EQ(r->events[1].message_id, "u1");

  // One line of 7 MiB with two events: each is charged the whole line, so only one stays.
  std::string big(7 << 20, 'x');
  Write("/w", "T", {User("b", "", R"([{"type":"text","text":"one"},{"type":"text","text":")" +
                                       big + R"("}])")});
  auto t = adapter_.ReadHistoryBounded("/w", "T");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->truncated);
  ASSERT_EQ(t->events.size(), 2u);
  EXPECT_EQ(t->events[1].text.size(), big.size());
}

TEST_F(TranscriptTest, UntilSkipsLaterStampedLinesOnly) {
  Write("/w", "S", {User("U1", "", R"("early")"),
                    R"({"type":"user","uuid":"U2","timestamp":"2026-03-02T00:00:00Z","message":{"content":"late"}})",
                    R"({"type":"user","uuid":"U3","message":{"content":"unstamped"}})"});
  auto r = adapter_.ReadHistoryUntil("/w", "S", 1772359300000);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->events.size(), 3u);
  EXPECT_EQ(r->events[1].text, "early");
  EXPECT_EQ(r->events[2].text, "unstamped");
}

TEST_F(TranscriptTest, ToolResultsAreCutAtACharacterBoundary) {
  std::string out(65535, 'a');
  out += "\xc3\xa9\xc3\xa9";  // the cut falls inside the first two-byte letter
  Write("/w", "S", {
      R"({"type":"assistant","uuid":"A","message":{"content":[{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls"}}]}})",
      R"({"type":"user","uuid":"R","message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":")" +
          out + R"("}]}})",
  });
  auto r = adapter_.ReadHistoryBounded("/w", "S");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->events.size(), 3u);
  EXPECT_EQ(r->events[1].type, "tool.call");
  EXPECT_EQ(r->events[2].type, "tool.result");
  EXPECT_TRUE(r->events[2].truncated);
  EXPECT_EQ(r->events[2].output.size(), 65535u);
}

TEST_F(TranscriptTest, RefusalsWrapTranscriptNotFound) {
  for (auto [cwd, id] : std::vector<std::pair<std::string, std::string>>{
           {"relative", "S"}, {"/w", "../x"}, {"/w", ".."}, {"/w", "missing"}, {"", "S"}}) {
    auto r = adapter_.ReadHistory(cwd, id);
    ASSERT_FALSE(r.ok()) << cwd << " " << id;
    EXPECT_TRUE(Is(r.error(), ErrTranscriptNotFound)) << r.error().text();
  }
  Write("/w", "empty", {});
  auto r = adapter_.ReadHistory("/w", "empty");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].at, 0);
}

TEST_F(TranscriptTest, RewindPoints) {
  Write("/w", "S", {
      User("U1", "", R"("first")"),
      Assistant("A1", "U1", "one"),
      R"({"type":"attachment","uuid":"T1","parentUuid":"A1"})",
      R"({"type":"assistant","uuid":"X1","parentUuid":"T1","isSidechain":true})",
      User("U2", "X1", R"("second")"),
      Assistant("A2", "U2", "two"),
      R"({"type":"attachment","uuid":"L1","parentUuid":"L2"})",
      R"({"type":"attachment","uuid":"L2","parentUuid":"L1"})",
      User("LU", "L1", R"("loop")"),
      User("G", "gone", R"("orphan")"),
  });
  ProbeSays(true);
  auto fresh = adapter_.RewindPoint("/w", "S", "U1");
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_TRUE(fresh->fresh);
  auto at = adapter_.RewindPoint("/w", "S", "U2");
  ASSERT_TRUE(at.ok()) << at.error().text();
  EXPECT_EQ(at->resume_at, "A1");  // past the attachment and the side chain
  for (const char* bad : {"A1", "X1", "nope", "-abc"}) {
    auto r = adapter_.RewindPoint("/w", "S", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrRewindMessageNotFound)) << r.error().text();
  }
  auto loop = adapter_.RewindPoint("/w", "S", "LU");
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().text().find("the transcript's entries loop"), std::string::npos);
  auto gone = adapter_.RewindPoint("/w", "S", "G");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().text().find("missing from the transcript"), std::string::npos);
  EXPECT_EQ(probes_, 1);  // one probe per executable for the whole process

  ForgetResumeAtProbes();
  ProbeSays(false);
  auto whole = adapter_.RewindPoint("/w", "S", "U2");
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->whole);
  // A replay after the probe advertises what it found.
  EXPECT_EQ(adapter_.ReadHistory("/w", "S")->front().capabilities.back(), "fork");
  ForgetResumeAtProbes();
  ProbeSays(true);
  (void)adapter_.ResumeAtSupported(Context::Background());
  EXPECT_EQ(adapter_.ReadHistory("/w", "S")->front().capabilities.back(), "rewind");
}

TEST_F(TranscriptTest, ListsTheFoldersSessionsNewestFirst) {
  Write("/w", "old", {User("a", "", R"("First prompt of old")")});
  Write("/w", "new", {R"({"type":"user","cwd":"/w","timestamp":"2026-05-01T00:00:00Z","message":{"content":"<command-name>/x</command-name>"}})",
                      R"({"type":"user","cwd":"/w","timestamp":"2026-05-01T00:00:01Z","message":{"content":[{"type":"tool_result","tool_use_id":"c","content":"r"}]}})",
                      R"({"type":"user","cwd":"/w","timestamp":"2026-05-02T00:00:00Z","message":{"content":")" +
                          std::string(130, 'z') + R"("}})"});
  Write("/w", "side", {R"({"type":"user","isSidechain":true,"cwd":"/w","message":{"content":"x"}})"});
  Write("/w", "other", {R"({"type":"user","cwd":"/W","message":{"content":"elsewhere"}})"});
  SessionListingCoverage coverage;
  auto list = adapter_.ListSessionsCovered(Context::Background(), "/w", 30, &coverage);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->sessions.size(), 2u);
  EXPECT_EQ(list->sessions[0].session_id, "new");
  EXPECT_EQ(list->sessions[0].turns, 1);
  EXPECT_EQ(list->sessions[0].title.size(), 120u);
  EXPECT_EQ(list->sessions[0].updated_at, 1777680000000);
  EXPECT_EQ(list->sessions[1].session_id, "old");
  EXPECT_EQ(list->sessions[1].title, "First prompt of old");
  EXPECT_FALSE(list->more);
  EXPECT_FALSE(coverage.Complete());  // the side chain and the other folder's session
  auto one = adapter_.ListSessions(Context::Background(), "/w", 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->sessions.size(), 1u);
  EXPECT_TRUE(one->more);
  auto none = adapter_.ListSessions(Context::Background(), "/nowhere", 30);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->sessions.empty());
}

TEST(ResumeAtProbeTest, AnswersAreJudged) {
  Error e;
  EXPECT_TRUE(ResumeAtAccepted("Error: --resume-session-at requires --resume", &e));
  EXPECT_FALSE(e);
  EXPECT_FALSE(ResumeAtAccepted("error: unknown option '--resume-session-at'", &e));
  EXPECT_FALSE(e);
  EXPECT_FALSE(ResumeAtAccepted("hello", &e));
  EXPECT_NE(e.text().find("unrecognised answer"), std::string::npos);
}

// The probe runs a real child: in its own owner-only kevro-probe- folder, stdin on
// /dev/null, an environment without any key, and it is killed at its limit.
TEST(ResumeAtProbeTest, RunsTheCliInItsOwnFolderWithoutKeys) {
  fs::path dir = fs::temp_directory_path() / ("rorara_probe_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string script = (dir / "cli").string();
  const std::string seen = (dir / "seen").string();
  std::ofstream(script) << "#!/bin/sh\n{ pwd; stat -c %a .; env; [ -t 0 ] && echo tty; "
                           "cat; echo stdin-end; } > "
                        << seen << "\necho \"Error: $2 requires --resume\" >&2\n";
  ::chmod(script.c_str(), 0755);
  std::vector<std::string> env = ProbeEnvironment(
      {"PATH=/usr/bin:/bin", "ANTHROPIC_API_KEY=k1", "GW_KEY=k2", "ANTHROPIC_MODEL=m",
       "KEVRO_PROFILE_KEY=k3"},
      {"GW_KEY", "KEVRO_PROFILE_KEY"});
  auto ok = ProbeResumeSessionAt(Context::Background(), script, env);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(*ok);
  std::ifstream in(seen);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("/kevro-probe-"), std::string::npos) << all;
  EXPECT_NE(all.find("\n700\n"), std::string::npos) << all;
  EXPECT_NE(all.find("KEVRO_ENV=1"), std::string::npos) << all;
  for (const char* absent : {"ANTHROPIC_API_KEY", "GW_KEY", "ANTHROPIC_MODEL", "KEVRO_PROFILE_KEY", "tty"}) {
    EXPECT_EQ(all.find(absent), std::string::npos) << absent << "\n" << all;
  }
  EXPECT_NE(all.find("stdin-end"), std::string::npos);
  // The folder is gone afterwards.
  std::string first = all.substr(0, all.find('\n'));
  EXPECT_FALSE(fs::exists(first)) << first;

  std::ofstream(script) << "#!/bin/sh\nsleep 30\n";
  auto slow = ProbeResumeSessionAt(Context::Background().WithTimeout(std::chrono::milliseconds(300)),
                                   script, env);
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().text().find("--resume-session-at probe"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rorara::agent::claude
