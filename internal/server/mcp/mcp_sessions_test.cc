#include "internal/server/mcp/mcp_sessions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace rorara::server {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<McpSession> Minted(McpSessions& sessions, const std::string& pane) {
  // Codex reads no configuration file, so none is written.
  auto entry = sessions.Register(pane, "codex");
  EXPECT_TRUE(entry.ok()) << entry.error().text();
  return entry.ok() ? sessions.ByToken(entry->env.at("KEVRO_MCP_TOKEN")) : nullptr;
}

TEST(McpSessionsTest, AProcessRunsInThePaneWhoseCLIItIsOrDescendsFrom) {
  McpSessions sessions("", "127.0.0.1:9700");
  auto a = Minted(sessions, "p_a");
  Minted(sessions, "p_b");
  ASSERT_TRUE(a);
  pid_t cli = ::fork();  // stands in for pane a's CLI; this process for pane b's
  if (cli == 0) {
    for (;;) ::pause();
  }
  sessions.SetRoot("p_a", cli);
  sessions.SetRoot("p_b", ::getpid());

  EXPECT_EQ(sessions.PaneOfProcess({cli}, a, 0ms), "p_a");
  EXPECT_EQ(sessions.PaneOfProcess({::getpid()}, a, 0ms), "p_b");  // another pane's token
  EXPECT_EQ(sessions.PaneOfProcess({1}, a, 0ms), "");              // below no pane
  // A process, its parent, then the CLI: the nearest CLI names the pane.
  EXPECT_EQ(sessions.PaneOfProcess({1, cli, ::getpid()}, a, 0ms), "p_a");

  // Once the CLI is gone its pid names no pane, whatever process gets it next.
  ::kill(cli, SIGKILL);
  ::waitpid(cli, nullptr, 0);
  EXPECT_EQ(sessions.PaneOfProcess({cli}, a, 0ms), "");
  // A revoked session's CLI names no pane either.
  sessions.Revoke("p_b");
  EXPECT_EQ(sessions.PaneOfProcess({::getpid()}, a, 0ms), "");
}

TEST(McpSessionsTest, AnAttachAheadOfTheCLIsStartWaitsForIt) {
  McpSessions sessions("", "127.0.0.1:9700");
  auto a = Minted(sessions, "p_a");
  ASSERT_TRUE(a);
  std::thread told([&] {
    std::this_thread::sleep_for(200ms);
    sessions.SetRoot("p_a", ::getpid());
  });
  EXPECT_EQ(sessions.PaneOfProcess({::getpid()}, a, 60s), "p_a");
  told.join();

  // A session that ends while waited for ends the wait at once.
  auto c = Minted(sessions, "p_c");
  ASSERT_TRUE(c);
  std::thread revoked([&] {
    std::this_thread::sleep_for(200ms);
    sessions.Revoke("p_c");
  });
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(sessions.PaneOfProcess({1}, c, 60s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  revoked.join();
  // Once its CLI is known, a process below no pane is answered at once.
  EXPECT_EQ(sessions.PaneOfProcess({1}, a, 60s), "");
}

}  // namespace
}  // namespace rorara::server
