#include "internal/agent/claude/parser.h"

#include <gtest/gtest.h>

#include "internal/base/time.h"

namespace rorara::agent::claude {
namespace {

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.now = [] { return FromUnixMilli(1700000000000); };
    p_.debugf = [this](std::string_view line) { debug_.emplace_back(line); };
    p_.on_control_result = [this](const ControlResult& r) { results_.push_back(r); };
  }
  std::vector<Event> P(std::string_view line) { return p_.Parse(line).events; }
  static std::vector<std::string> Types(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const Event& e : evs) out.push_back(e.type);
    return out;
  }
  bool Debugged(std::string_view part) const {
    for (const std::string& d : debug_) {
      if (d.find(part) != std::string::npos) return true;
    }
    return false;
  }
  Parser p_;
  std::vector<std::string> debug_;
  std::vector<ControlResult> results_;
};

TEST_F(ParserTest, BadLineRuns) {
  EXPECT_TRUE(P("   ").empty());
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(P("junk").empty());
  EXPECT_TRUE(P(R"({"type":"system","subtype":"status"})").empty());  // resets the run
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(P("junk").empty());
  EXPECT_TRUE(P(R"({"_kevro":"x"})").empty());  // leaves the run as it is
  EXPECT_EQ(Types(P("junk")), std::vector<std::string>{"session.error"});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(P("[1]").empty());
  // A line type this adapter does not know is no bad line.
  EXPECT_TRUE(P(R"({"type":"command_lifecycle","state":"queued"})").empty());
  EXPECT_TRUE(Debugged(R"(dropping unknown line type "command_lifecycle")"));
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(P("junk").empty());
  EXPECT_EQ(Types(P("junk")), std::vector<std::string>{"session.error"});
}

TEST_F(ParserTest, InitAndWrongTypes) {
  P(R"({"type":"control_response","response":{"subtype":"success","request_id":"kevro-init-1",
        "response":{"commands":[{"name":"clear","description":"mine"}],
        "models":[{"value":"a"},{"value":"b","displayName":"B","supportsFastMode":true}]}}})");
  std::optional<CatalogUpdate> cat = p_.TakeCatalog();
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->models.size(), 1u);
  EXPECT_FALSE(p_.TakeCatalog());
  EXPECT_TRUE(results_.empty());
  std::vector<Event> evs =
      P(R"({"type":"system","subtype":"init","session_id":5,"model":"m","cwd":"/w",)"
        R"("plugin_errors":[{"path":"/p"},{"path":"/p"}]})");
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"session.started", "session.error"}));
  EXPECT_EQ(evs[0].session_id, "");  // the key of the wrong type stays empty
  EXPECT_EQ(evs[0].model, "m");
  EXPECT_TRUE(Debugged(R"("session_id" is a number here, reading the rest of the line)"));
  EXPECT_EQ(evs[0].capabilities.back(), "fork");
  // The session's own "clear" replaces the built-in one and comes last.
  int clears = 0;
  for (const Command& c : evs[0].commands) clears += c.name == "clear";
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(evs[0].commands.back().description, "mine");
  EXPECT_EQ(evs[1].message, "Claude could not load the plugin at /p");
  EXPECT_TRUE(
      P(R"({"type":"system","subtype":"init","session_id":"s","plugin_errors":[{"path":"/p"}]})")
          .size() == 1);  // reported once
  P(R"({"type":"control_response","response":{"subtype":"error","request_id":"kevro-model-1","error":"no"}})");
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_FALSE(results_[0].ok);
  EXPECT_EQ(results_[0].error, "no");
}

TEST_F(ParserTest, TextDeltasCarryTheirThread) {
  std::vector<Event> evs =
      P(R"({"type":"stream_event","parent_tool_use_id":"toolu_1",)"
        R"("event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"sub"}}})");
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"turn.started", "message.assistant"}));
  EXPECT_EQ(evs[1].parent_tool_use_id, "toolu_1");
  EXPECT_FALSE(MainConversation(evs[1]));
  evs = P(
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"main"}}})");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(MainConversation(evs[0]));
  EXPECT_TRUE(P(R"({"type":"stream_event","event":{"type":"message_stop"}})").empty());
}

TEST_F(ParserTest, ResultsCostsAndPoolLimits) {
  P(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})");
  std::vector<Event> evs = P(R"({"type":"result","stop_reason":"tool_use","total_cost_usd":0.5,)"
                             R"("usage":{"input_tokens":1,"output_tokens":2}})");
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"usage", "turn.finished"}));
  EXPECT_EQ(evs[1].cost_usd, std::optional<double>(0.5));
  // The next turn is charged what the session total grew by.
  P(R"({"type":"user","message":{"content":"next"}})");
  evs = P(
      R"({"type":"result","stop_reason":"end_turn","total_cost_usd":0.7,"usage":{"input_tokens":1,"output_tokens":1,"output_tokens_details":{"thinking_tokens":3}}})");
  ASSERT_EQ(evs.back().type, "turn.finished");
  EXPECT_EQ(evs.back().turn, 2);
  EXPECT_NEAR(*evs.back().cost_usd, 0.2, 1e-9);
  EXPECT_EQ(evs.back().usage->thinking_tokens, 3);
  // A session total lower than already charged costs nothing; a rejected limit marks the
  // error result that follows.
  P(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour","resetsAt":99}})");
  P(R"({"type":"user","message":{"content":"again"}})");
  evs = P(R"({"type":"result","is_error":true,"total_cost_usd":0.1})");
  EXPECT_EQ(evs.back().cost_usd, std::optional<double>(0));
  EXPECT_EQ(evs.back().is_error, std::optional<bool>(true));
  EXPECT_FALSE(evs.back().usage.has_value());
  ASSERT_TRUE(evs.back().pool_out.has_value());
  EXPECT_EQ(evs.back().pool_out->window, "five_hour");
  EXPECT_EQ(evs.back().pool_out->resets_at, 99);
  P(R"({"type":"user","message":{"content":"x"}})");
  evs = P(
      R"({"type":"result","is_error":true,"result":"Credit balance is too low","total_cost_usd":1})");
  EXPECT_EQ(evs.back().pool_out->reason, "credit");
}

TEST_F(ParserTest, RateLimitWindows) {
  ParseResult r = p_.Parse(
      R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{)"
      R"("seven_day_overage_included":{"utilization":0.5,"resetsAt":3},)"
      R"("five_hour":{"utilization":0.25,"resetsAt":1},"seven_day":{"utilization":1,"resetsAt":2},)"
      R"("seven_day_sonnet":{"utilization":0,"resetsAt":4}}}})");
  ASSERT_TRUE(r.account);
  std::vector<std::string> labels;
  for (const AccountWindow& w : r.account->windows) labels.push_back(w.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"5h", "Weekly", "Weekly Fable", "Weekly Sonnet"}));
  EXPECT_EQ(r.account->windows[2].duration_mins, 10080);
  EXPECT_EQ(r.account->five_hour->used_pct, 25);
  EXPECT_EQ(r.account->source, "stream");
  EXPECT_FALSE(
      p_.Parse(R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{}}})").account);
}

TEST_F(ParserTest, UserLines) {
  struct Case {
    const char* name;
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"plain text",
       R"({"type":"user","message":{"content":"hi"}})",
       {"turn.started", "message.user"}},
      {"sub-agent plain text",
       R"({"type":"user","parent_tool_use_id":"t","message":{"content":"hi"}})",
       {}},
      {"sub-agent blocks",
       R"({"type":"user","parent_tool_use_id":"t","message":{"content":[{"type":"text","text":"hi"}]}})",
       {"turn.started", "message.user"}},
      {"empty text", R"({"type":"user","message":{"content":""}})", {"turn.started"}},
      {"local echo",
       R"({"type":"user","message":{"content":"<local-command-stdout>x</local-command-stdout> <local-command-stderr>y</local-command-stderr>"}})",
       {}},
      {"not an echo",
       R"({"type":"user","message":{"content":"<local-command-stdout>x</local-command-stdout>!"}})",
       {"turn.started", "message.user"}},
      {"task notification",
       R"({"type":"user","message":{"content":"<task-notification><task-id>t1</task-id></task-notification>"}})",
       {}},
      {"resize note",
       R"({"type":"user","isSynthetic":true,"message":{"content":"[Image: original 10x20, displayed at 5x10]"}})",
       {}},
      {"skill",
       R"({"type":"user","isSynthetic":true,"message":{"content":[{"type":"text","text":"Base directory for this skill: /s/pdf/\nbody"}]}})",
       {"turn.started", "skill.loaded"}},
      {"result and text",
       R"({"type":"user","message":{"content":[{"type":"text","text":"<task-notification><task-id>t</task-id></task-notification>"},{"type":"tool_result","tool_use_id":"c1","content":"done"}]}})",
       {"turn.started", "tool.result", "message.user"}},
  };
  for (const Case& c : cases) {
    Parser fresh;
    EXPECT_EQ(Types(fresh.Parse(c.line).events), c.want) << c.name;
  }
  Parser p;
  std::vector<Event> evs =
      p.Parse(
           R"({"type":"user","isSynthetic":true,"message":{"content":[{"type":"text","text":"Base directory for this skill: /s/pdf/\nbody"}]}})")
          .events;
  EXPECT_EQ(evs.back().name, "pdf");
}

TEST_F(ParserTest, ToolCallsAndDaemonOutcomes) {
  std::vector<Event> evs = P(
      R"({"type":"assistant","uuid":"u1","message":{"content":[{"type":"text","text":"ok"},)"
      R"({"type":"tool_use","id":"c1","name":"mcp__kevro__send","input":{"prompt":"line one\nline two"}},)"
      R"({"type":"tool_use","id":"c2","name":"mcp__other__send","input":{}}],)"
      R"("usage":{"input_tokens":5,"cache_read_input_tokens":5}}})");
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"turn.started", "message.assistant", "tool.call",
                                                  "tool.call", "usage"}));
  EXPECT_EQ(evs[2].summary, "line one ...");
  EXPECT_EQ(evs[3].summary, "mcp__other__send");
  const char* two_texts =
      R"([{"type":"text","text":"Sent."},{"type":"text","text":"{\"outcome\":{\"status\":\"ok\"}}"}])";
  evs = P(
      std::string(
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":)") +
      two_texts + R"(},{"type":"tool_result","tool_use_id":"c2","content":)" + two_texts + "}]}}");
  // The first success of each server reports it "ok" (the daemon's own server only for its
  // connection).
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"tool.result", "mcp.connection", "tool.result",
                                                  "mcp.auth", "mcp.connection"}));
  EXPECT_EQ(evs[0].output, "Sent.");
  EXPECT_EQ(evs[0].tool_outcome.text, R"({"status":"ok"})");
  EXPECT_EQ(evs[2].output, "Sent.\n{\"outcome\":{\"status\":\"ok\"}}");
  EXPECT_EQ(evs[2].ok, std::optional<bool>(true));
}

TEST_F(ParserTest, QuestionsAndPermissionSummaries) {
  std::vector<Event> evs = P(
      R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool",)"
      R"("tool_name":"AskUserQuestion","input":{"questions":[{"question":"Which branch?","header":"Branch",)"
      R"("options":[{"label":"main"},{"label":"dev","description":"the work"}]}]}}})");
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"turn.started", "permission.requested"}));
  EXPECT_EQ(evs[1].summary, "Which branch?");
  ASSERT_EQ(evs[1].questions.size(), 1u);
  EXPECT_EQ(evs[1].questions[0].options[1].description, "the work");
  std::optional<PermissionRequest> taken = p_.TakePermission("r1");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(p_.TakePermission("r1"));
  // Options that repeat a label make it a plain permission request.
  evs = P(R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool",)"
          R"("tool_name":"AskUserQuestion","input":{"questions":[{"question":"Q?",)"
          R"("options":[{"label":"a"},{"label":"a"}]}]}}})");
  EXPECT_TRUE(evs.back().questions.empty());
  EXPECT_EQ(evs.back().summary, "AskUserQuestion");
  EXPECT_TRUE(
      P(R"({"type":"control_request","request_id":"r3","request":{"subtype":"hook_callback"}})")
          .empty());
}

TEST_F(ParserTest, SteerEchoes) {
  p_.ExpectSteer("s1", PendingSteer{"mid", {}, "r", "user"});
  p_.ExpectSteer("s2", PendingSteer{"late", {}, "r2", "user"});
  P(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})");
  std::vector<Event> evs =
      P(R"({"type":"user","isReplay":true,"uuid":"s1","message":{"content":"mid"}})");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].steered, std::optional<bool>(true));
  EXPECT_EQ(evs[0].message_id, "");
  P(R"({"type":"result","total_cost_usd":0})");
  evs = P(R"({"type":"user","isReplay":true,"uuid":"s2","message":{"content":"late"}})");
  ASSERT_EQ(Types(evs), (std::vector<std::string>{"turn.started", "message.user"}));
  EXPECT_EQ(evs[1].steered, std::optional<bool>(false));
  EXPECT_EQ(evs[1].message_id, "s2");
  EXPECT_TRUE(
      P(R"({"type":"user","isReplay":true,"uuid":"plain","message":{"content":"x"}})").empty());
  EXPECT_TRUE(p_.TakeDroppedReplay());
  EXPECT_FALSE(p_.TakeDroppedReplay());
}

TEST(ParserTexts, Summaries) {
  std::map<std::string, json::Raw> input = {{"file_path", json::Raw{R"("/a/b.txt")"}},
                                            {"other", json::Raw{"1"}}};
  EXPECT_EQ(ToolSummary("Read", &input), "/a/b.txt");
  std::map<std::string, json::Raw> only_other = {{"x", json::Raw{R"("y")"}}};
  EXPECT_EQ(ToolSummary("Thing", &only_other), "Thing");
  std::map<std::string, json::Raw> long_cmd = {
      {"command", json::Raw{"\"" + std::string(130, 'c') + "\""}}};
  EXPECT_EQ(ToolSummary("Bash", &long_cmd), std::string(117, 'c') + "...");
  std::vector<json::Raw> raw = {
      json::Raw{
          R"({"type":"addRules","behavior":"deny","rules":[{"toolName":"Bash","ruleContent":"rm"}],"destination":"session"})"},
      json::Raw{R"({"type":"addDirectories","directories":["/a","/b"],"destination":"session"})"},
      json::Raw{R"({"type":"unknown"})"}};
  std::vector<Suggestion> s = ReduceSuggestions(raw);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].label, "Always deny: Bash(rm)");
  EXPECT_EQ(s[1].label, "Add directory: /a, /b");
  EXPECT_FALSE(AddRulesFor(raw, "allow"));
  EXPECT_TRUE(AddRulesFor(raw, "deny"));
}

}  // namespace
}  // namespace rorara::agent::claude

namespace rorara::agent::claude {
namespace {

// The figures of a finished turn: model totals grow into per-turn gains, and the stream's
// request events time the generation.
TEST(ParserTurnFigures, ModelUsageAndSpeed) {
  Parser p;
  int64_t now_ms = 1700000000000;
  p.now = [&] { return FromUnixMilli(now_ms); };
  auto stream = [&](std::string_view event) {
    p.Parse(std::string(R"({"type":"stream_event","event":)") + std::string(event) + "}");
  };
  auto with_ttft = [&](int ttft) {
    p.Parse(R"({"type":"stream_event","ttft_ms":)" + std::to_string(ttft) +
            R"(,"event":{"type":"message_start"}})");
  };
  const std::string delta =
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})";
  for (int ttft : {100, 101, 101}) {
    with_ttft(ttft);
    stream(delta);
    now_ms += 400;
    stream(R"({"type":"message_delta","usage":{"output_tokens":20}})");
  }
  // A sub-agent's delta does not start the clock.
  p.Parse(R"({"type":"stream_event","parent_tool_use_id":"t1","event":)" + delta + "}");
  now_ms += 999;
  stream(R"({"type":"message_delta","usage":{"output_tokens":50}})");
  std::vector<Event> evs = p.Parse(
      R"({"type":"result","stop_reason":"end_turn","total_cost_usd":0.25,"modelUsage":{)"
      R"("claude-opus-4-7":{"inputTokens":10,"outputTokens":60,"cacheReadInputTokens":3,)"
      R"("cacheCreationInputTokens":4,"costUSD":0.25,"contextWindow":200000},)"
      R"("claude-haiku":{"inputTokens":1,"outputTokens":1}}})")
                              .events;
  ASSERT_FALSE(evs.empty());
  const Event& fin = evs.back();
  ASSERT_EQ(fin.type, "turn.finished");
  ASSERT_TRUE(fin.speed.has_value());
  EXPECT_EQ(fin.speed->output_tokens, 60);
  EXPECT_EQ(fin.speed->generation_ms, 1200);
  EXPECT_EQ(fin.speed->requests, 3);
  EXPECT_EQ(fin.speed->ttft_ms, std::optional<int64_t>(101));
  ASSERT_EQ(fin.model_usage.size(), 2u);  // byte order of the names
  EXPECT_EQ(fin.model_usage[0].model, "claude-haiku");
  EXPECT_FALSE(fin.model_usage[0].cost_usd.has_value());  // unpriced
  EXPECT_EQ(fin.model_usage[1].model, "claude-opus-4-7");
  EXPECT_EQ(fin.model_usage[1].cache_read_input_tokens, 3);
  EXPECT_EQ(fin.model_usage[1].cache_creation_input_tokens, 4);
  EXPECT_EQ(fin.model_usage[1].cost_usd, std::optional<double>(0.25));

  // The next turn: only what grew is charged, an unchanged model is left out, and a turn
  // without stream events has no speed.
  p.Parse(R"({"type":"user","message":{"content":"next"}})");
  evs = p.Parse(R"({"type":"result","total_cost_usd":0.75,"modelUsage":{)"
                R"("claude-opus-4-7":{"inputTokens":15,"outputTokens":60,"costUSD":0.75},)"
                R"("claude-haiku":{"inputTokens":1,"outputTokens":1}}})")
            .events;
  const Event& next = evs.back();
  EXPECT_NEAR(next.cost_usd.value_or(-1), 0.5, 1e-9);
  ASSERT_EQ(next.model_usage.size(), 1u);
  EXPECT_EQ(next.model_usage[0].input_tokens, 5);
  EXPECT_EQ(next.model_usage[0].cache_read_input_tokens, 0);  // shrunk totals gain nothing
  EXPECT_NEAR(next.model_usage[0].cost_usd.value_or(-1), 0.5, 1e-9);
  EXPECT_FALSE(next.speed.has_value());
}

TEST(ParserTurnFigures, RateLimitLineOfTheAccount) {
  Parser p;
  p.now = [] { return FromUnixMilli(1767200000123); };
  ParseResult r = p.Parse(
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{)"
      R"("seven_day_overage_included":{"utilization":0.3,"resetsAt":1767830400},)"
      R"("five_hour":{"utilization":0.125,"resetsAt":1767225600},)"
      R"("seven_day":{"utilization":0.1,"resetsAt":1767830400}}}})");
  ASSERT_TRUE(r.account);
  EXPECT_EQ(r.account->observed_at, 1767200000123);
  ASSERT_TRUE(r.account->five_hour);
  EXPECT_DOUBLE_EQ(r.account->five_hour->used_pct, 12.5);
  EXPECT_EQ(r.account->five_hour->resets_at, 1767225600);
  std::vector<std::string> ids, labels;
  std::vector<int64_t> mins;
  for (const AccountWindow& w : r.account->windows) {
    ids.push_back(w.id);
    labels.push_back(w.label);
    mins.push_back(w.duration_mins);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"five_hour", "seven_day", "seven_day_overage_included"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"5h", "Weekly", "Weekly Fable"}));
  EXPECT_EQ(mins, (std::vector<int64_t>{300, 10080, 10080}));
  EXPECT_TRUE(r.events.empty());
}

}  // namespace
}  // namespace rorara::agent::claude
