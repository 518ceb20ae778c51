// The memory of Codex panes' MCP server states: what an observation must hold to be kept,
// the newest observation winning, the bound of 4,096 rows and the launch context of the key.
#include "internal/server/agents/codex_mcp_memory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace rorara::server {
namespace {

namespace fs = std::filesystem;

agent::MCPObservation Ob(std::string name, std::string state, int64_t at,
                         std::string path = "/h/.codex/config.toml") {
  agent::MCPObservation ob;
  ob.name = std::move(name);
  ob.state = std::move(state);
  ob.observed_at = at;
  ob.detail = "line one\nline two";
  ob.sources.push_back({std::move(path), "", std::string(64, 'a')});
  return ob;
}

TEST(CodexMCPMemory, KeepsWhatItMayAndTheNewestWins) {
  const fs::path dir = fs::temp_directory_path() / "codex-mcp-memory";
  fs::create_directories(dir / "proj");
  CodexMCPMemory mem;
  auto observe = mem.observer((dir / "proj").string(), "", {});
  const agent::MCPObservation refused[] = {
      Ob("", "connected", 5), Ob("bad\nname", "connected", 5), Ob("s", "starting", 5),
      Ob("s", "connected", 0)};
  for (const agent::MCPObservation& ob : refused) observe(ob);
  agent::MCPObservation none = Ob("s", "connected", 5);
  none.sources.clear();
  observe(none);
  EXPECT_EQ(mem.size(), 0u);

  observe(Ob("s", "failed", 10, (dir / "proj/.codex/config.toml").string()));
  observe(Ob("s", "connected", 9));  // older: ignored
  auto rec = mem.find((dir / "proj").string(), "", "s");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->observation.state, "failed");
  EXPECT_EQ(rec->observation.detail, "line one line two");
  // The project files above the folder that were no source are remembered as absent.
  ASSERT_FALSE(rec->absent.empty());
  EXPECT_EQ(rec->absent.front(), (dir / ".codex/config.toml").string());
  EXPECT_EQ(rec->absent.back(), "/.codex/config.toml");
  observe(Ob("s", "needs_auth", 11));
  EXPECT_EQ(mem.find((dir / "proj").string(), "", "s")->observation.state, "needs_auth");

  // A pane with extra arguments keeps its own rows.
  mem.observer((dir / "proj").string(), "", {"--flag"})(Ob("s", "connected", 12));
  EXPECT_EQ(mem.find((dir / "proj").string(), "", "s")->observation.state, "needs_auth");
  EXPECT_EQ(mem.size(), 2u);
  fs::remove_all(dir);
}

TEST(CodexMCPMemory, AtMostFourThousandNinetySixRowsTheOldestGoes) {
  CodexMCPMemory mem;
  auto observe = mem.observer("/", "", {});
  for (size_t i = 0; i < CodexMCPMemory::kMaxRows; ++i) {
    observe(Ob("s" + std::to_string(i), "connected", static_cast<int64_t>(100 + i)));
  }
  EXPECT_EQ(mem.size(), CodexMCPMemory::kMaxRows);
  observe(Ob("new", "connected", 50));
  EXPECT_EQ(mem.size(), CodexMCPMemory::kMaxRows);
  EXPECT_FALSE(mem.find("/", "", "s0"));
  EXPECT_TRUE(mem.find("/", "", "new"));
  EXPECT_TRUE(mem.find("/", "", "s1"));
}

}  // namespace
}  // namespace rorara::server
