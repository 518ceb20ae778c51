#include "internal/state/agent/agent_create.h"

#include <gtest/gtest.h>

#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/settings.h"

namespace rorara::state {
namespace {

AgentCreateContext Context() {
  AgentCreateContext c;
  c.vendors["claude"] = VendorOffer{
      {"manual", "plan", "auto"}, AgentEffortWords("claude"), ReservedAgentFlags("claude")};
  c.vendors["codex"] = VendorOffer{{"manual"}, {}, ReservedAgentFlags("codex")};
  c.vendors["bare"] = VendorOffer{};
  c.deleting = [](const std::string& vendor, const std::string& id) {
    return vendor == "claude" && id == "gone";
  };
  c.profiles = {
      ProviderProfile{.id = "api",
                      .vendor = "claude",
                      .base_url = "https://API.anthropic.com/",
                      .model = "claude-x",
                      .credit = ProfileCredit{.monthly_usd = 9},
                      .hide_cost_footer = true},
      ProviderProfile{.id = "proxy", .vendor = "claude", .base_url = "https://proxy.example"},
      ProviderProfile{.id = "cx", .vendor = "codex"},
      ProviderProfile{.id = "badmodel", .vendor = "claude", .model = "-x"},
  };
  return c;
}

AgentRequest Claude() { return AgentRequest{.vendor = "claude"}; }

TEST(AgentCreate, RefusalsInOrder) {
  auto with = [](auto change) {
    AgentRequest r = Claude();
    change(r);
    return std::optional<AgentRequest>(r);
  };
  struct Row {
    const char* name;
    std::optional<AgentRequest> request;
    std::string code;
    std::string message;
  };
  std::vector<Row> rows = {
      {"no agent object", std::nullopt, "bad_request",
       "agent.vendor is required for an agent pane"},
      {"no vendor", AgentRequest{}, "bad_request", "agent.vendor is required for an agent pane"},
      {"unknown vendor", with([](AgentRequest& r) { r.vendor = "gem\"ini"; }), "bad_request",
       "unsupported agent vendor \"gem\\\"ini\""},
      {"conversation being deleted", with([](AgentRequest& r) { r.resume = "gone"; }), "conflict",
       "this saved conversation is being deleted"},
      {"model with a dash", with([](AgentRequest& r) { r.model = "-m"; }), "bad_request",
       "agent.model must not start with a dash, got \"-m\""},
      {"model with a slash", with([](AgentRequest& r) { r.model = "a/b"; }), "bad_request",
       "agent.model contains an illegal character: \"a/b\""},
      {"endpoint model", with([](AgentRequest& r) {
         r.profile_id = "api";
         r.model = "a b";
       }),
       "bad_request", "agent.model must be a plain provider model id"},
      {"mode word", with([](AgentRequest& r) { r.permission_mode = "-p"; }), "bad_request",
       "agent.permission_mode must not start with a dash, got \"-p\""},
      {"mode not offered", with([](AgentRequest& r) { r.permission_mode = "yolo"; }), "bad_request",
       "agent.permission_mode \"yolo\" is not a mode claude offers; it offers manual, plan, auto"},
      {"no catalog", with([](AgentRequest& r) { r.vendor = "bare"; }), "bad_request",
       "agent.permission_mode cannot be validated: bare has no catalog"},
      {"effort level", with([](AgentRequest& r) { r.effort = "ultra"; }), "bad_request",
       "agent.effort \"ultra\" is not a level claude takes; claude takes low, medium, high, "
       "xhigh, max"},
      {"effort not a setting", with([](AgentRequest& r) {
         r.vendor = "codex";
         r.effort = "low";
       }),
       "bad_request", "agent.effort is not a setting codex takes"},
      {"speed word", with([](AgentRequest& r) { r.speed_mode = "ludicrous"; }), "bad_request",
       "agent.speed_mode \"ludicrous\" is not a speed claude takes; claude takes normal, fast"},
      {"speed not a setting", with([](AgentRequest& r) {
         r.vendor = "codex";
         r.speed_mode = "fast";
       }),
       "bad_request", "agent.speed_mode is not a setting codex takes"},
      {"fast on a profile", with([](AgentRequest& r) {
         r.profile_id = "api";
         r.speed_mode = "fast";
       }),
       "bad_request",
       "agent.speed_mode fast is not offered on a provider profile: fast mode runs only on the "
       "vendor's own service"},
      {"resume id", with([](AgentRequest& r) { r.resume = "_s1"; }), "bad_request",
       "agent.resume \"_s1\" is not a session id"},
      {"resume id too long", with([](AgentRequest& r) { r.resume = std::string(129, 'a'); }),
       "bad_request", "agent.resume \"" + std::string(129, 'a') + "\" is not a session id"},
      {"too many flags", with([](AgentRequest& r) { r.args.assign(17, "--x"); }), "bad_request",
       "agent.args takes at most 16 flags, got 17"},
      {"empty flag", with([](AgentRequest& r) {
         r.args = {"--a", ""};
       }),
       "bad_request", "agent.args[1] is empty"},
      {"long flag", with([](AgentRequest& r) { r.args = {"--" + std::string(199, 'x')}; }),
       "bad_request", "agent.args[0] is longer than 200 characters"},
      {"long flag in bytes", with([](AgentRequest& r) {
         std::string a;
         for (int i = 0; i < 67; ++i) a += "\xe2\x82\xac";  // 201 bytes, 67 letters
         r.args = {a};
       }),
       "bad_request", "agent.args[0] is longer than 200 characters"},
      {"whitespace", with([](AgentRequest& r) { r.args = {"--a b"}; }), "bad_request",
       "agent.args[0] contains whitespace, so it is more than one flag: \"--a b\""},
      {"shell character", with([](AgentRequest& r) { r.args = {"--a=$(x)"}; }), "bad_request",
       "agent.args[0] contains a shell character, and no shell runs the CLI: \"--a=$(x)\""},
      {"reserved flag", with([](AgentRequest& r) {
         r.args = {"--modelx", "--model=opus"};
       }),
       "bad_request", "agent.args[1]: --model is set by the daemon and cannot be pinned"},
      {"pinned model", with([](AgentRequest& r) { r.args = {"--model=opus"}; }), "bad_request",
       "agent.args[0]: --model is set by the daemon and cannot be pinned"},
      {"bundled short flag", with([](AgentRequest& r) { r.args = {"-pv"}; }), "bad_request",
       "agent.args[0]: -p is set by the daemon and cannot be pinned"},
      {"codex bundle", with([](AgentRequest& r) {
         r.vendor = "codex";
         r.args = {"-cv"};
       }),
       "bad_request", "agent.args[0]: -c is set by the daemon and cannot be pinned"},
      {"unknown profile", with([](AgentRequest& r) { r.profile_id = "nope"; }), "bad_request",
       "unknown provider profile \"nope\""},
      {"profile of another vendor", with([](AgentRequest& r) { r.profile_id = "cx"; }),
       "bad_request", "provider profile \"cx\" is for codex, not claude"},
      {"profile's own model", with([](AgentRequest& r) { r.profile_id = "badmodel"; }),
       "bad_request", "agent.profile.model must be a plain provider model id"},
      {"prompt cache without a profile", with([](AgentRequest& r) { r.prompt_cache_1h = true; }),
       "bad_request",
       "the 1-hour prompt cache is offered only on an Anthropic API endpoint profile"},
      {"prompt cache on another host", with([](AgentRequest& r) {
         r.profile_id = "proxy";
         r.prompt_cache_1h = true;
       }),
       "bad_request",
       "the 1-hour prompt cache is offered only on an Anthropic API endpoint profile"},
  };
  AgentCreateContext c = Context();
  for (const Row& r : rows) {
    auto got = AgentInfoFrom(r.request, c);
    ASSERT_FALSE(got.ok()) << r.name;
    const CodedError* coded = As<CodedError>(got.error());
    ASSERT_NE(coded, nullptr) << r.name;
    EXPECT_EQ(coded->code, r.code) << r.name;
    EXPECT_EQ(coded->message, r.message) << r.name;
    EXPECT_EQ(Is(got.error(), ErrBadRequest), r.code == "bad_request") << r.name;
  }
}

TEST(AgentCreate, ReservedFlagsAndBundles) {
  EXPECT_EQ(ReservedAgentFlags("claude").size(), 18u);
  EXPECT_EQ(ReservedAgentFlags("codex").size(), 12u);
  struct Row {
    std::string vendor, arg;
    bool ok;
  } rows[] = {
      {"claude", "--modelx", true},   {"claude", "-vp", false},   {"claude", "--p", true},
      {"claude", "-cv", true},        {"codex", "-cv", false},    {"gem", "--dangerously-x", false},
      {"gem", "--yolo", true},        {"codex", "--yolo", false}, {"claude", "--effort=max", false},
  };
  for (const Row& r : rows) {
    Error err = ValidExtraArgs({r.arg}, ReservedAgentFlags(r.vendor));
    EXPECT_EQ(!err, r.ok) << r.vendor << " " << r.arg << ": " << err.text();
  }
  Error dangerous = ValidExtraArgs({"--dangerously-x=1"}, {});
  const CodedError* coded = As<CodedError>(dangerous);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->message, "agent.args[0]: --dangerously-x is set by the daemon and cannot be pinned");
}

TEST(AgentCreate, BuildsTheAgentPart) {
  AgentCreateContext c = Context();
  AgentRequest r{.vendor = "claude",
                 .profile_id = "api",
                 .permission_mode = "default",
                 .effort = "high",
                 .speed_mode = "normal",
                 .resume = "s-1",
                 .args = {"--debug"},
                 .prompt_cache_1h = true};
  auto got = AgentInfoFrom(r, c);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->vendor, "claude");
  EXPECT_EQ(got->model, "claude-x");  // the profile's model when none was asked for
  EXPECT_EQ(got->permission_mode, "manual");
  EXPECT_EQ(got->turn, "idle");
  EXPECT_EQ(got->effort, "high");
  EXPECT_EQ(got->speed_mode, "");  // "normal" is kept as no speed mode
  EXPECT_EQ(got->session_id, "s-1");
  EXPECT_EQ(got->args, std::vector<std::string>{"--debug"});
  ASSERT_TRUE(got->profile.has_value());
  EXPECT_FALSE(got->profile->credit.has_value());
  EXPECT_FALSE(got->profile->hide_cost_footer);
  EXPECT_TRUE(got->profile->prompt_cache_1h);

  // false without a profile is accepted; an explicit model beats the profile's.
  auto plain = AgentInfoFrom(
      AgentRequest{
          .vendor = "claude", .model = "opus", .speed_mode = "fast", .prompt_cache_1h = false},
      c);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain->speed_mode, "fast");
  EXPECT_EQ(plain->model, "opus");
  EXPECT_FALSE(plain->profile.has_value());

  // The request as a client sends it.
  AgentRequest decoded;
  ASSERT_FALSE(json::Decode(
      R"({"vendor":"codex","args":["--a"],"prompt_cache_1h":null,"worktree":{"branch":"b"}})",
      decoded));
  EXPECT_EQ(decoded.args, std::vector<std::string>{"--a"});
  EXPECT_FALSE(decoded.prompt_cache_1h.has_value());
  EXPECT_EQ(decoded.worktree.text, R"({"branch":"b"})");
}

TEST(AgentCreate, AnthropicAPIEndpoint) {
  struct Row {
    const char* url;
    bool want;
  };
  for (const Row& r : std::vector<Row>{
           {"https://api.anthropic.com", true},
           {"https://API.Anthropic.com/", true},
           {"HTTPS://api.anthropic.com/", true},
           {"http://api.anthropic.com", false},
           {"https://api.anthropic.com:443", false},
           {"https://api.anthropic.com/v1", false},
           {"https://user@api.anthropic.com", false},
           {"https://api.anthropic.com/?x=1", false},
           {"https://api.anthropic.com#f", false},
           {"https://api.anthropic.com.evil.example", false},
           {"", false},
       }) {
    EXPECT_EQ(AnthropicAPIEndpoint(r.url), r.want) << r.url;
  }
}

}  // namespace
}  // namespace rorara::state

namespace rorara::state {
namespace {

TEST(AgentSpeed, StartAndSwitchRules) {
  std::vector<CatalogEntry> models = {{"default", "Default", "", {}},
                                      {"opus", "Opus", "", {"normal", "fast"}}};
  struct Row {
    std::string vendor, model, speed;
    bool profile;
    std::string want;
  } rows[] = {
      {"claude", "opus", "fast", false, "fast"},   {"claude", "opus", "normal", false, ""},
      {"claude", "", "fast", false, ""},           {"claude", "unknown", "fast", false, "fast"},
      {"claude", "opus", "fast", true, ""},        {"codex", "opus", "fast", false, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SpeedForSpawn(r.vendor, r.model, r.speed, r.profile, models), r.want)
        << r.vendor << " " << r.model << " " << r.speed;
  }
  AgentInfo a;
  a.model = "sonnet";
  EXPECT_FALSE(FastModeRefusal(&a, models));  // not in the catalog: allowed
  a.model = "";
  EXPECT_EQ(FastModeRefusal(&a, models).text(), "this model has no fast mode");
  a.model = "opus";
  EXPECT_FALSE(FastModeRefusal(&a, models));
  a.profile = ProviderProfile{.id = "p"};
  EXPECT_EQ(FastModeRefusal(&a, models).text(), "fast mode is not offered on a provider profile");
  EXPECT_EQ(FastModeRefusal(nullptr, models).text(), "the pane has no agent session");
}

}  // namespace
}  // namespace rorara::state
