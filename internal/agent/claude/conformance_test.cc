// The adapter against the real Claude Code CLI, pinned in conformance/package.json. Signed
// out (a fresh home folder) the CLI still answers initialize, prints its init line, replays
// the user line and ends the turn with a synthetic reply and a result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "internal/agent/claude/adapter.h"
#include "internal/agent/event.h"
#include "internal/agent/support.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"

namespace rorara::agent::claude {
namespace {

namespace fs = std::filesystem;

TEST(RealClaude, SignedOutTurnThroughTheAdapter) {
  const fs::path cli = fs::path(RORARA_CONFORMANCE_DIR) / "node_modules" / ".bin" / "claude";
  if (!fs::exists(cli)) {
    GTEST_SKIP() << "the real claude CLI is not installed (" << cli.string()
                 << "); install it with: npm ci --prefix conformance";
  }
  const fs::path home = fs::temp_directory_path() / ("real-claude-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "work");

  Adapter adapter;
  adapter.binary = cli.string();
  adapter.environ = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(),
                     "CLAUDE_CONFIG_DIR=" + (home / ".claude").string()};
  std::vector<std::string> notes;
  std::mutex notes_mu;
  adapter.debugf = [&](std::string_view line) {
    std::lock_guard lock(notes_mu);
    notes.emplace_back(line);
  };
  Spec spec;
  spec.cwd = (home / "work").string();
  spec.pane_id = "p_conformance";
  Result<std::shared_ptr<Session>> started = adapter.Start(Context::Background(), spec);
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::shared_ptr<Session> s = *started;
  auto* ids = dynamic_cast<MessageIDs*>(s.get());
  ASSERT_NE(ids, nullptr);
  UserMessage msg;
  msg.text = "Say hello.";
  msg.id = *ids->NewMessageID();
  ASSERT_FALSE(s->Send(msg));

  std::vector<Event> evs;
  bool finished = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    std::optional<Event> ev = s->Events().RecvFor(std::chrono::milliseconds(200));
    if (!ev) {
      if (s->Events().drained()) break;
      continue;
    }
    evs.push_back(*ev);
    finished = ev->type == "turn.finished";
  }
  (void)s->Close();
  while (s->Events().RecvFor(std::chrono::seconds(5))) {
  }
  fs::remove_all(home);

  std::string seen;
  for (const Event& e : evs)
    seen += e.type + (e.message.empty() ? "" : "(" + e.message + ")") + " ";
  std::cout << "real claude events: " << seen << "\n";
  ASSERT_TRUE(finished) << "events: " << seen;
  const Event* start = nullptr;
  for (const Event& e : evs) {
    if (e.type == "session.started") start = &e;
    EXPECT_FALSE(e.type == "session.error" && e.message.find("unparseable") != std::string::npos)
        << e.message;
  }
  ASSERT_NE(start, nullptr) << "events: " << seen;
  EXPECT_TRUE(ValidSessionID(start->session_id)) << start->session_id;
  EXPECT_EQ(start->session_id.size(), 36u) << start->session_id;
  EXPECT_EQ(start->cli_version, "2.1.328");
  EXPECT_EQ(s->SessionID(), start->session_id);
  std::lock_guard lock(notes_mu);
  for (const std::string& n : notes) {
    std::cout << "real claude debug: " << n.substr(0, 160) << "\n";
    EXPECT_EQ(n.find("unparseable"), std::string::npos) << n;
  }
}

}  // namespace
}  // namespace rorara::agent::claude
