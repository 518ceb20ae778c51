// The launch recipe (arguments, environment), the model catalog, the CLI version, the
// fleet secret redactor and the Codex home's files.
#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/app_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/agent/codex/rollout.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/support.h"
#include "internal/base/context.h"

namespace rorara::agent::codex {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Overrides(const std::vector<std::string>& args) {
  return std::vector<std::string>(args.begin() + 2, args.end());
}

TEST(Launch, ArgumentsInTheirOrder) {
  Spec spec;
  EXPECT_EQ(serverArgs("codex", spec), (std::vector<std::string>{"codex", "app-server"}));
  spec.effort = "high";
  spec.mcp = MCPServer{};
  spec.mcp->command = "/opt/kevro/rorara";  // a server without a name adds nothing
  EXPECT_EQ(Overrides(serverArgs("codex", spec)),
            (std::vector<std::string>{"-c", "model_reasoning_effort=high"}));
  spec.mcp->name = "kevro";
  spec.mcp->command = "C:\\Kevro\\rorara.exe";
  spec.args = {"--extra", "x"};
  ProviderEndpoint profile;
  profile.base_url = "https://llm.example/v1";
  profile.key_env = "KEVRO_PROFILE_KEY";
  profile.key_value = "sk-secret";
  spec.profile = profile;
  EXPECT_EQ(Overrides(serverArgs("codex", spec)),
            (std::vector<std::string>{
                "-c",      "model_reasoning_effort=high",
                "-c",      R"(mcp_servers.kevro.command="C:\\Kevro\\rorara.exe")",
                "-c",      "mcp_servers.kevro.args=[]",
                "-c",      "mcp_servers.kevro.env_vars=[]",
                "-c",      R"(mcp_servers.kevro.default_tools_approval_mode="approve")",
                "-c",      "mcp_servers.kevro.tool_timeout_sec=960",
                "--extra", "x",
                "-c",      R"(model_provider="kevro_profile")",
                "-c",      R"(model_providers.kevro_profile.name="Kevro profile")",
                "-c",      R"(model_providers.kevro_profile.base_url="https://llm.example/v1")",
                "-c",      R"(model_providers.kevro_profile.wire_api="responses")",
                "-c",      R"(model_providers.kevro_profile.env_key="KEVRO_PROFILE_KEY")"}));
  spec.mcp->args = {"mcp", "say \"hi\""};
  spec.mcp->env = {{"KEVRO_MCP_TOKEN", "t"}, {"KEVRO_MCP_ADDR", "a"}};
  std::vector<std::string> args = serverArgs("codex", spec);
  EXPECT_EQ(args[7], R"(mcp_servers.kevro.args=["mcp","say \"hi\""])");
  EXPECT_EQ(args[9], R"(mcp_servers.kevro.env_vars=["KEVRO_MCP_ADDR","KEVRO_MCP_TOKEN"])");
  for (const std::string& a : args) EXPECT_EQ(a.find("sk-secret"), std::string::npos) << a;
}

TEST(Launch, TomlStrings) {
  EXPECT_EQ(tomlString("plain é"), "\"plain é\"");
  EXPECT_EQ(tomlString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(tomlString("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(tomlString(std::string("\x01\x7f", 2)), R"("\u0001\u007F")");
  EXPECT_EQ(tomlString("bad\xff"), "\"bad\xef\xbf\xbd\"");
}

TEST(Launch, TheSessionEnvironment) {
  Spec spec;
  spec.pane_id = "p_1";
  spec.profile_key_env_names = {"Other_Key"};
  ProviderEndpoint profile;
  profile.key_env = "KEVRO_PROFILE_KEY";
  profile.key_value = "sk";
  spec.profile = profile;
  spec.mcp = MCPServer{};
  spec.mcp->env = {{"KEVRO_MCP_TOKEN", "tok"}};
  spec.mcp->fleet_env = {{"KEVRO_FLEET_MCP_TOKEN_0_0", "fleet"}, {"KEVRO_MCP_TOKEN", "lost"}};
  std::vector<std::string> env =
      sessionEnvironment({"PATH=/bin", "RUST_LOG=debug", "rust_log=x", "OTHER_KEY=1", "other_key=2",
                          "KEEP=1", "KEVRO_PANE_ID=p_outer"},
                         spec);
  auto has = [&](const std::string& e) {
    return std::find(env.begin(), env.end(), e) != env.end();
  };
  EXPECT_TRUE(has("PATH=/bin"));
  EXPECT_TRUE(has("KEEP=1"));
  EXPECT_TRUE(has("KEVRO_ENV=1"));
  EXPECT_TRUE(has("KEVRO_PANE_ID=p_1"));
  EXPECT_TRUE(has("KEVRO_PROFILE_KEY=sk"));
  EXPECT_TRUE(has("KEVRO_MCP_TOKEN=tok"));
  EXPECT_TRUE(has("KEVRO_FLEET_MCP_TOKEN_0_0=fleet"));
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("RUST_LOG") || e.starts_with("rust_log")) << e;
    EXPECT_FALSE(e.starts_with("OTHER_KEY") || e.starts_with("other_key")) << e;
    EXPECT_NE(e, "KEVRO_PANE_ID=p_outer");
    EXPECT_NE(e, "KEVRO_MCP_TOKEN=lost");
  }
}

TEST(Launch, TheProgram) {
  Adapter a;
  EXPECT_EQ(a.binaryPath(), "codex");
  a.resolve = [] { return std::string(); };
  EXPECT_EQ(a.binaryPath(), "codex");
  a.resolve = [] { return std::string("/opt/codex/bin/codex"); };
  EXPECT_EQ(a.binaryPath(), "/opt/codex/bin/codex");
  a.binary = "/fixed/codex";
  EXPECT_EQ(a.binaryPath(), "/fixed/codex");
  EXPECT_EQ(a.Vendor(), "codex");
  EXPECT_EQ(a.TelemetryLevel(), "stream");
  EXPECT_EQ(exitCodeOf(procwait::ExitStatus{3, 0}), 3);
  EXPECT_EQ(exitCodeOf(procwait::ExitStatus{-1, 15}), 143);
}

TEST(Launch, TheCLIVersionFromTheUserAgent) {
  EXPECT_EQ(currentCLIVersion("codex_cli_rs/0.162.0 (Mac OS 15; arm64) vscode/1.0"), "0.162.0");
  EXPECT_EQ(currentCLIVersion("kevro/0.169.0 (Debian 12.0.0; x86_64) unknown (kevro; 0.1.0)"),
            "0.169.0");
  EXPECT_EQ(currentCLIVersion("other/0.162.0"), "");
  EXPECT_EQ(currentCLIVersion("codex_cli_rs"), "");
  EXPECT_EQ(currentCLIVersion("codex_cli_rs/"), "");
  EXPECT_EQ(currentCLIVersion(""), "");
}

class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("codex-home-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::unsetenv("CODEX_HOME");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }
  fs::path dir_;
};

TEST_F(Home, TheCatalogFromTheCacheFileOrBuiltIn) {
  Adapter a;
  a.codex_home = dir_.string();
  agent::Catalog c = a.Catalog();
  ASSERT_EQ(c.models.size(), 2u);
  EXPECT_EQ(c.models[0].value, "gpt-5-codex");
  EXPECT_EQ(c.models[1].value, "gpt-5");
  ASSERT_EQ(c.permission_modes.size(), 3u);
  EXPECT_EQ(c.permission_modes[0].value, "manual");
  EXPECT_EQ(c.permission_modes[2].value, "full-access");
  EXPECT_TRUE(c.permission_modes[2].dangerous);
  EXPECT_EQ(a.catalog()->contextWindowFor("nothing", a.home(), nullptr), 0);

  Write("models_cache.json", R"({"models":[
    {"slug":"m1","display_name":"","description":"d","visibility":"list","context_window":1000},
    {"slug":"m2","display_name":"Hidden","visibility":"hide","context_window":5},
    {"slug":"m3","display_name":"Shown","visibility":"HIDE","context_window":0},
    {"slug":"","display_name":"No slug"}]})");
  Adapter b;
  b.codex_home = dir_.string();
  c = b.Catalog();
  ASSERT_EQ(c.models.size(), 2u);
  EXPECT_EQ(c.models[0], (CatalogEntry{"m1", "m1", "d", {}}));
  EXPECT_EQ(c.models[1].value, "m3");
  EXPECT_EQ(b.catalog()->contextWindowFor("m1", b.home(), nullptr), 1000);
  EXPECT_EQ(b.catalog()->contextWindowFor("m3", b.home(), nullptr), 0);

  Write("models_cache.json", "not json");
  Adapter d;
  d.codex_home = dir_.string();
  std::vector<std::string> notes;
  d.debugf = [&](std::string_view l) { notes.emplace_back(l); };
  EXPECT_EQ(d.Catalog().models.size(), 2u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("codex: codex: models_cache.json is not the model cache: "))
      << notes[0];
  EXPECT_TRUE(notes[0].ends_with("; offering the builtin model list"));

  ModelList list = modelsFromList(
      R"({"data":[{"id":"","model":"gpt-x","displayName":"X","contextWindow":-1},{"id":"h","hidden":true}],"nextCursor":"more"})");
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].value, "gpt-x");
  EXPECT_TRUE(list.windows.empty());
  EXPECT_TRUE(modelsFromList("{").entries.empty());
}

TEST_F(Home, HomeInAndFindingRollouts) {
  EXPECT_EQ(HomeIn("/home/me"), "/home/me/.codex");
  EXPECT_EQ(HomeIn(""), ".codex");
  ::setenv("CODEX_HOME", "", 1);
  EXPECT_EQ(HomeIn("/home/me"), "/home/me/.codex");
  ::setenv("CODEX_HOME", "/srv/codex", 1);
  EXPECT_EQ(HomeIn("/home/me"), "/srv/codex");
  ::unsetenv("CODEX_HOME");

  const std::string id = "0199aaaa-bbbb-4ccc-8ddd-eeeeffff0001";
  for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string(129, 'a'),
                                 std::string(".."), std::string("-x")}) {
    Result<std::string> r = findRollout(dir_.string(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrRolloutNotFound));
    EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
    EXPECT_TRUE(r.error().text().ends_with(" is not a thread id")) << r.error().text();
  }
  Result<std::string> none = findRollout(dir_.string(), id);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "codex: rollout not found: no such file or directory: no rollout for thread " + id +
                " under " + dir_.string());
  Write("sessions/2025/12/31/rollout-2025-12-31T09-00-00-" + id + ".jsonl", "{}\n");
  Write("sessions/2026/01/02/rollout-2026-01-02T10-00-00-" + id + ".jsonl", "{}\n");
  Write("sessions/2026/01/02/rollout-x-other.jsonl", "{}\n");
  Write("sessions/2026/01/deep/more/rollout-z-" + id + ".jsonl", "{}\n");
  Result<std::string> found = findRollout(dir_.string(), id);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found,
            (dir_ / ("sessions/2026/01/02/rollout-2026-01-02T10-00-00-" + id + ".jsonl")).string());
  Adapter a;
  a.codex_home = dir_.string();
  EXPECT_TRUE(a.hasRollout(id));
  EXPECT_FALSE(a.hasRollout("0199aaaa-bbbb-4ccc-8ddd-eeeeffff0002"));
  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_EQ(findRollout(dir_.string(), id, done).error(), ErrCanceled);
}

TEST_F(Home, RolloutFilesOpenOnlyAsRegularFiles) {
  Write("real.jsonl", "{}\n");
  Result<procwait::UniqueFd> fd = openRolloutFile((dir_ / "real.jsonl").string());
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  fs::create_symlink(dir_ / "real.jsonl", dir_ / "link.jsonl");
  Result<procwait::UniqueFd> link = openRolloutFile((dir_ / "link.jsonl").string());
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().text(), "codex: rollout is not a regular file");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(openRolloutFile((dir_ / "fifo.jsonl").string()).error().text(),
            "codex: rollout is not a regular file");
  fs::create_directories(dir_ / "folder.jsonl");
  EXPECT_EQ(openRolloutFile((dir_ / "folder.jsonl").string()).error().text(),
            "codex: rollout is not a regular file");
  EXPECT_EQ(ErrnoOf(openRolloutFile((dir_ / "missing").string()).error()), ENOENT);
}

TEST_F(Home, TheSessionIndex) {
  SessionIndexRead r;
  ASSERT_FALSE(readSessionIndexBounded(dir_.string(), 0, r));
  EXPECT_TRUE(r.entries.empty());
  EXPECT_FALSE(r.truncated || r.incomplete);

  Write(
      "session_index.jsonl",
      "{\"id\":\"a\",\"thread_name\":\"old\",\"updated_at\":\"2025-01-01T00:00:00Z\"}\r\n"
      "\n"
      "{\"id\":\"b\",\"thread_name\":\"undated\"}\n"
      "not json\n"
      "{\"id\":\"\",\"thread_name\":\"empty id\"}\n"
      "  {\"id\":\"c\",\"thread_name\":\"new\",\"updated_at\":\"2026-01-01T00:00:00.5Z\"}  \n"
      "{\"id\":\"a\",\"thread_name\":\"renamed\",\"updated_at\":\"2025-06-01T00:00:00+02:00\"}\n");
  ASSERT_FALSE(readSessionIndexBounded(dir_.string(), 0, r));
  std::vector<std::string> order;
  for (const SessionIndexEntry& e : r.entries) order.push_back(e.id + ":" + e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"c:new", "a:renamed", "a:old", "b:undated"}));
  EXPECT_TRUE(r.incomplete);
  EXPECT_FALSE(r.truncated);

  std::string big;
  int lines = 0;
  while (big.size() < 3 * 1024 * 1024) {
    big += "{\"id\":\"t" + std::to_string(lines++) + "\",\"thread_name\":\"" +
           std::string(100, 'n') + "\"}\n";
  }
  Write("session_index.jsonl", big);
  ASSERT_FALSE(readSessionIndexBounded(dir_.string(), 1024 * 1024, r));
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(r.incomplete);
  const std::string head = big.substr(0, 1024 * 1024);
  EXPECT_EQ(r.entries.size(), static_cast<size_t>(std::count(head.begin(), head.end(), '\n')));

  fs::remove(dir_ / "session_index.jsonl");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "session_index.jsonl");
  Write("elsewhere", "{\"id\":\"x\"}\n");
  Error err = readSessionIndexBounded(dir_.string(), 1024, r);
  EXPECT_EQ(err.text(), "codex: session index is not a regular file");
  EXPECT_TRUE(r.incomplete);
}

TEST(Redactor, FleetSecretsAndTheirJSONForms) {
  EXPECT_EQ(fleetSecretRedactor(nullptr), nullptr);
  MCPServer server;
  EXPECT_EQ(fleetSecretRedactor(&server), nullptr);
  server.fleet_env = {{"A", "tok\"en"}, {"B", "tok"}, {"C", ""}};
  std::shared_ptr<SecretRedactor> r = fleetSecretRedactor(&server);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Redact("x tok\"en y tok\\\"en z tok w"), "x [redacted] y [redacted] z [redacted] w");
  EXPECT_EQ(r->Redact("nothing here"), "nothing here");
}

}  // namespace
}  // namespace rorara::agent::codex
