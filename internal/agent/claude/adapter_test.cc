#include "internal/agent/claude/adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/agent/support.h"

namespace rorara::agent::claude {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Tail(const std::vector<std::string>& v, size_t from) {
  return std::vector<std::string>(v.begin() + static_cast<std::ptrdiff_t>(from), v.end());
}

TEST(Args, CommandLineCases) {
  const size_t kFixed = 11;  // argv[0] and the stream-JSON flags
  struct Case {
    const char* name;
    Spec spec;
    std::vector<std::string> want;  // after the fixed part
  };
  std::vector<Case> cases;
  cases.push_back({"empty mode",
                   Spec{},
                   {"--permission-mode", "manual", "--settings", R"({"fastMode":false})"}});
  Spec def;
  def.permission_mode = "default";
  cases.push_back({"default mode",
                   def,
                   {"--permission-mode", "manual", "--settings", R"({"fastMode":false})"}});
  Spec full;
  full.permission_mode = "acceptEdits";
  full.model = "opus";
  full.resume_id = "s1";
  full.fork_session = true;
  full.resume_at = "m9";
  full.effort = "high";
  full.mcp = MCPServer{};
  full.mcp->name = "kevro";
  full.mcp->config_path = "/mcp/p.json";
  full.plugin_dirs = {"/p1", "/p2"};
  full.attachment_dir = "/att";
  full.speed = "fast";
  full.args = {"--debug"};
  cases.push_back({"everything",
                   full,
                   {"--permission-mode",
                    "acceptEdits",
                    "--model",
                    "opus",
                    "--resume",
                    "s1",
                    "--fork-session",
                    "--resume-session-at",
                    "m9",
                    "--effort",
                    "high",
                    "--mcp-config",
                    "/mcp/p.json",
                    "--allowedTools",
                    "mcp__kevro",
                    "--plugin-dir",
                    "/p1",
                    "--plugin-dir",
                    "/p2",
                    "--add-dir",
                    "/att",
                    "--settings",
                    R"({"fastMode":true})",
                    "--debug"}});
  Spec no_fork;
  no_fork.resume_id = "s1";
  no_fork.resume_at = "m9";
  cases.push_back(
      {"resume point needs a fork",
       no_fork,
       {"--permission-mode", "manual", "--resume", "s1", "--settings", R"({"fastMode":false})"}});
  Spec pinned;
  pinned.args = {
      "--permission-prompt-tool", "mcp__other__ask", "--debug", "--model=x", "-pv", "--modelx",
      "--replay-user-messages"};
  cases.push_back({"reserved extra flags never reach the CLI",
                   pinned,
                   {"--permission-mode", "manual", "--settings", R"({"fastMode":false})", "--debug",
                    "--modelx"}});
  for (const Case& c : cases) {
    std::vector<std::string> args = BuildArgs("claude", c.spec);
    ASSERT_GE(args.size(), kFixed) << c.name;
    EXPECT_EQ(args[0], "claude");
    EXPECT_EQ(args[kFixed - 1], "stdio");
    EXPECT_EQ(Tail(args, kFixed), c.want) << c.name;
  }
}

TEST(Args, SettingsJSON) {
  ToolSwitches tools;
  tools.denied_servers = {"zeta", "alpha", "zeta"};
  tools.plugins = {{"fmt", true}, {"lint", false}};
  Permissions perms;
  perms.allow = {"Bash(ls)", "Read", "Bash(ls)"};
  perms.deny = {"Bash(rm <x> & y)"};
  EXPECT_EQ(SpawnSettings(&tools, "fast", &perms),
            R"j({"deniedMcpServers":[{"serverName":"alpha"},{"serverName":"zeta"},)j"
            R"j({"serverName":"zeta"}],"enabledPlugins":{"fmt":true,"lint":false},)j"
            R"j("fastMode":true,"permissions":{"allow":["Bash(ls)","Read"],)j"
            R"j("deny":["Bash(rm <x> & y)"]}})j");
  ToolSwitches plugins_only;
  plugins_only.plugins = {{"x", false}};
  EXPECT_EQ(SpawnSettings(&plugins_only, "normal", nullptr),
            R"({"enabledPlugins":{"x":false},"fastMode":false})");
  Permissions empty;
  EXPECT_EQ(SpawnSettings(nullptr, "", &empty), R"({"fastMode":false})");
}

TEST(Args, LongSettingsGoThroughTheFile) {
  const fs::path dir =
      fs::temp_directory_path() / ("claude-settings-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto spec_with = [&](size_t json_len) {
    Spec spec;
    spec.settings_file = (dir / "mcp" / "p_1.settings.json").string();
    spec.permissions = Permissions{};
    spec.permissions->allow = {"r"};
    const size_t around = SpawnSettings(nullptr, "", &*spec.permissions).size() - 1;
    spec.permissions->allow = {std::string(json_len - around, 'r')};
    return spec;
  };
  Spec inline_spec = spec_with(kMaxInlineSettings);
  WriteSettingsFileFor(inline_spec);
  std::vector<std::string> args = BuildArgs("claude", inline_spec);
  EXPECT_EQ(args.back().size(), kMaxInlineSettings);
  EXPECT_FALSE(fs::exists(inline_spec.settings_file));

  Spec file_spec = spec_with(kMaxInlineSettings + 1);
  WriteSettingsFileFor(file_spec);
  args = BuildArgs("claude", file_spec);
  EXPECT_EQ(args.back(), file_spec.settings_file);
  std::ifstream in(file_spec.settings_file);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str().size(), kMaxInlineSettings + 1);
  EXPECT_EQ(fs::status(file_spec.settings_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A file that cannot be written sends the value inline.
  Spec broken = spec_with(kMaxInlineSettings + 1);
  broken.settings_file = "/proc/no/such/folder/x.json";
  WriteSettingsFileFor(broken);
  EXPECT_EQ(broken.settings_file, "");
  EXPECT_EQ(BuildArgs("claude", broken).back().size(), kMaxInlineSettings + 1);
  fs::remove_all(dir);
}

TEST(Effort, Defaults) {
  struct Case {
    DefaultEffortInput in;
    const char* want;
  } cases[] = {
      {{"opus", "", " MAX ", ""}, "max"},
      {{"claude-opus-4-6", "", "maximum", ""}, "high"},
      {{"default", "Use Opus 4.7 for everything", "", ""}, "xhigh"},
      {{"opus-5.5", "", "", R"({"effortLevel":"low"})"}, "medium"},
      {{"opus-4.6", "", "", R"({"effortLevel":"low"})"}, "low"},
      {{"claude-sonnet-5", "", "", R"({"modelSettings":{"sonnet 5":{"effortLevel":"xhigh"}}})"},
       "xhigh"},
      {{"claude-opus-4-20250101", "", "", ""}, ""},
      {{"gpt", "", "", R"({"effortLevel":"low"})"}, ""},
      {{"haiku-5.5", "", "", "not json"}, "medium"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveDefaultEffort(c.in), c.want) << c.in.model;
  EXPECT_EQ(ModelKey("claude-opus-4-7"), "opus-4.7");
  EXPECT_EQ(ModelKey("Opus 4.7"), "opus-4.7");
  EXPECT_EQ(ModelKey("claude-opus-4-20250101"), "opus-4");
}

TEST(Adapter, CatalogCopiesAndStderrFilter) {
  Adapter a;
  agent::Catalog first = a.Catalog();
  first.models.clear();
  EXPECT_EQ(a.Catalog().models.size(), 5u);
  EXPECT_EQ(a.Catalog().permission_modes[0].rank, 3);
  EXPECT_EQ(a.Vendor(), "claude");
  EXPECT_EQ(a.TelemetryLevel(), "stream");
  const std::string blocked = "MCP server files is blocked by enterprise policy";
  EXPECT_FALSE(KeepStderrLine(blocked, {"files"}));
  EXPECT_TRUE(KeepStderrLine(blocked, {}));
  EXPECT_TRUE(KeepStderrLine("something else", {"files"}));
}

TEST(Adapter, ChildEnvironment) {
  Spec spec;
  spec.pane_id = "p_1";
  spec.fleet_env = {
      "ANTHROPIC_MODEL=x", "CLAUDE_CODE_PROMPT_CACHE_TTL=5m", "TEAM=1", "=bad", "noequals",
      "MY_KEY=leak"};
  spec.profile_key_env_names = {"MY_KEY"};
  std::vector<std::string> base = {"PATH=/bin", "MY_KEY=secret", "ANTHROPIC_MODEL=inherited"};
  std::vector<std::string> env = ChildEnvironment(spec, base);
  auto has = [&](const std::string& e) {
    return std::find(env.begin(), env.end(), e) != env.end();
  };
  EXPECT_TRUE(has("TEAM=1"));
  EXPECT_TRUE(has("CLAUDE_CODE_PROMPT_CACHE_TTL=5m"));  // no profile: passed on
  EXPECT_FALSE(has("ANTHROPIC_MODEL=x"));               // reserved
  EXPECT_TRUE(has("ANTHROPIC_MODEL=inherited"));
  EXPECT_FALSE(has("MY_KEY=secret"));
  EXPECT_FALSE(has("MY_KEY=leak"));
  EXPECT_TRUE(has("KEVRO_ENV=1"));
  EXPECT_TRUE(has("KEVRO_PANE_ID=p_1"));

  spec.profile = ProviderEndpoint{"https://api.example", "PROFILE_KEY", "k-1", "bearer", true};
  env = ChildEnvironment(spec, base);
  EXPECT_FALSE(has("CLAUDE_CODE_PROMPT_CACHE_TTL=5m"));
  EXPECT_FALSE(has("ANTHROPIC_MODEL=inherited"));
  EXPECT_TRUE(has("ANTHROPIC_BASE_URL=https://api.example"));
  EXPECT_TRUE(has("CLAUDE_CODE_PROMPT_CACHE_TTL=1h"));
  EXPECT_TRUE(has("ANTHROPIC_AUTH_TOKEN=k-1"));
  EXPECT_TRUE(has("ANTHROPIC_API_KEY="));
}

}  // namespace
}  // namespace rorara::agent::claude
