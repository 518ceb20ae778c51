// The notification parser, thread items, message ids, usage and account limits.
#include "internal/agent/codex/parser.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/agent/codex/session.h"
#include "internal/agent/event.h"
#include "internal/agent/support.h"
#include "internal/base/ids.h"
#include "internal/base/time.h"

namespace rorara::agent::codex {
namespace {

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p.thread_id = "th";
    p.now_func = [] { return FromUnixMilli(1000); };
    p.debugf = [this](std::string_view l) { debug.emplace_back(l); };
  }
  std::vector<Event> N(std::string_view method, const std::string& params) {
    return p.parseLocal(method, params);  // the table of one thread; routing has its own tests
  }
  static std::string Item(const std::string& item, const std::string& turn = "tu1",
                          const std::string& thread = "th") {
    return R"({"threadId":")" + thread + R"(","turnId":")" + turn + R"(","item":)" + item + "}";
  }
  static std::string Turn(const std::string& id, const std::string& status,
                          const std::string& extra = "", const std::string& thread = "th") {
    return R"({"threadId":")" + thread + R"(","turn":{"id":")" + id + R"(","status":")" + status +
           "\"" + extra + "}}";
  }
  static std::string Types(const std::vector<Event>& evs) {
    std::string out;
    for (const Event& e : evs) out += (out.empty() ? "" : " ") + e.type;
    return out;
  }
  bool Debugged(const std::string& line) const {
    return std::find(debug.begin(), debug.end(), line) != debug.end();
  }
  // One completed item in an open turn: its events.
  std::vector<Event> Complete(const std::string& item) {
    if (!p.turnActive()) N("turn/started", Turn("tu1", "inProgress"));
    return N("item/completed", Item(item));
  }
  std::vector<Event> StartItem(const std::string& item) {
    if (!p.turnActive()) N("turn/started", Turn("tu1", "inProgress"));
    return N("item/started", Item(item));
  }

  Parser p;
  std::vector<std::string> debug;
};

TEST_F(ParserTest, TurnsOpenOnceAndCloseWithTheirStopReason) {
  std::vector<Event> evs = N("turn/started", Turn("tu1", "inProgress"));
  ASSERT_EQ(Types(evs), "turn.started");
  EXPECT_EQ(evs[0].turn, 1);
  EXPECT_EQ(evs[0].at, 1000);
  EXPECT_TRUE(N("turn/started", Turn("tu1", "inProgress")).empty());
  evs = N("turn/completed", Turn("tu1", "completed"));
  ASSERT_EQ(Types(evs), "turn.finished");
  EXPECT_EQ(evs[0].stop_reason, "end_turn");
  EXPECT_EQ(evs[0].is_error, std::optional<bool>(false));
  EXPECT_FALSE(evs[0].usage);

  // An item of the ended turn opens no turn but still gives its own events.
  evs = N("item/started", Item(R"({"type":"webSearch","id":"w1","query":"q"})"));
  EXPECT_EQ(Types(evs), "tool.call");
  EXPECT_TRUE(Debugged("codex: item of finished turn \"tu1\" does not open a turn"));
  // turn/started always opens a turn, even for an ended id.
  evs = N("turn/started", Turn("tu1", "inProgress"));
  ASSERT_EQ(Types(evs), "turn.started");
  EXPECT_EQ(evs[0].turn, 2);
  evs = N("turn/completed", Turn("tu1", "interrupted"));
  EXPECT_EQ(evs.back().stop_reason, "interrupted");

  // A completion with no turn open only remembers the id; a later item of it opens none.
  EXPECT_TRUE(N("turn/completed", Turn("tu9", "completed")).empty());
  EXPECT_TRUE(Debugged("codex: turn/completed for \"tu9\" with no turn open"));
  EXPECT_EQ(Types(N("item/completed", Item(R"({"type":"plan","id":"p","text":"x"})", "tu9"))),
            "message.assistant");
  EXPECT_FALSE(p.turnActive());

  // Another thread's completion is ignored; an unknown status is the stop reason.
  N("turn/started", Turn("tu3", "inProgress"));
  EXPECT_TRUE(N("turn/completed", Turn("tu3", "completed", "", "other")).empty());
  evs = N("turn/completed", Turn("tu3", "mystery"));
  EXPECT_EQ(evs.back().stop_reason, "mystery");
  EXPECT_EQ(evs.back().is_error, std::optional<bool>(false));
  EXPECT_TRUE(Debugged("codex: turn/completed with status \"mystery\""));
}

TEST_F(ParserTest, ErrorsOfATurn) {
  N("turn/started", Turn("tu1", "inProgress"));
  std::vector<Event> evs =
      N("error", R"({"threadId":"th","turnId":"tu1","error":{"message":"rate"},"willRetry":true})");
  ASSERT_EQ(Types(evs), "session.error");
  EXPECT_EQ(evs[0].message, "rate (retrying)");
  EXPECT_EQ(evs[0].fatal, std::optional<bool>(false));
  evs = N("error", R"({"threadId":"th","turnId":"tu1","error":{"message":"boom"}})");
  EXPECT_EQ(evs[0].message, "boom");
  // The turn's error repeats the last one: not reported twice.
  evs = N("turn/completed", Turn("tu1", "failed", R"(,"error":{"message":"boom"})"));
  ASSERT_EQ(Types(evs), "turn.finished");
  EXPECT_EQ(evs[0].stop_reason, "error");
  EXPECT_EQ(evs[0].is_error, std::optional<bool>(true));
  N("turn/started", Turn("tu2", "inProgress"));
  evs = N("turn/completed", Turn("tu2", "failed", R"(,"error":{"message":"other"})"));
  EXPECT_EQ(Types(evs), "session.error turn.finished");

  // The sandbox set-up failure: once per turn, and never for a retry notice.
  const std::string sandbox =
      R"({"threadId":"th","error":{"message":"HELPER_UNKNOWN_ERROR: Setup refresh had errors"}})";
  p.sandbox_machine_name = "box";
  N("turn/started", Turn("tu3", "inProgress"));
  evs = N("error", sandbox);
  ASSERT_EQ(Types(evs), "session.error");
  EXPECT_EQ(evs[0].reason, "codex_sandbox_setup_failed");
  ASSERT_TRUE(evs[0].sandbox_setup);
  EXPECT_EQ(evs[0].sandbox_setup->machine, "box");
  EXPECT_TRUE(evs[0].message.starts_with(
      "Codex Windows sandbox setup failed on box (Codex CLI version not reported). With your"));
  EXPECT_TRUE(N("error", sandbox).empty());
  evs = N(
      "error",
      R"({"error":{"message":"helper_unknown_error setup refresh had errors"},"willRetry":true})");
  EXPECT_EQ(evs[0].message, "helper_unknown_error setup refresh had errors (retrying)");

  evs = N("thread/status/changed", R"({"threadId":"th","status":{"type":"systemError"}})");
  ASSERT_EQ(Types(evs), "session.error");
  EXPECT_EQ(evs[0].message, "the codex app server put the thread into a system error state");
  EXPECT_EQ(evs[0].fatal, std::optional<bool>(true));
  EXPECT_TRUE(N("thread/status/changed", R"({"status":{"type":"active"}})").empty());
}

TEST_F(ParserTest, DeltasAndRepeatedCompletions) {
  const std::string delta = R"({"threadId":"th","turnId":"tu1","itemId":"m1","delta":"Hi"})";
  std::vector<Event> evs = N("item/agentMessage/delta", delta);
  ASSERT_EQ(Types(evs), "turn.started message.assistant");
  EXPECT_EQ(evs[1].streaming, std::optional<bool>(true));
  const std::string done = Item(R"({"type":"agentMessage","id":"m1","text":"Hi"})");
  evs = N("item/completed", done);
  ASSERT_EQ(Types(evs), "message.assistant");
  EXPECT_EQ(evs[0].streaming, std::optional<bool>(false));
  ThreadItem item;
  item.type = "agentMessage";
  item.id = "m1";
  EXPECT_EQ(evs[0].message_id, codexMessageID("th", "tu1", item));
  EXPECT_TRUE(N("item/agentMessage/delta", delta).empty());  // late
  N("turn/completed", Turn("tu1", "completed"));
  EXPECT_TRUE(N("item/completed", done).empty());  // repeated: not even turn.started
  // Reasoning deltas are never dropped.
  const std::string thinking = R"({"threadId":"th","turnId":"tu2","itemId":"m1","delta":"hm"})";
  EXPECT_EQ(Types(N("item/reasoning/summaryTextDelta", thinking)),
            "turn.started message.assistant");
  evs = N("item/reasoning/textDelta", thinking);
  ASSERT_EQ(Types(evs), "message.assistant");
  EXPECT_EQ(evs[0].blocks, (std::vector<Block>{{"thinking", "hm", 0}}));
}

TEST_F(ParserTest, OutputBuffersStopAtSixtyFourKiBOnACharacterBoundary) {
  StartItem(R"({"type":"commandExecution","id":"c1","command":"cat"})");
  std::string e_acute = "\xc3\xa9";
  std::string chunk;
  for (int i = 0; i < 20000; ++i) chunk += e_acute;  // 40,000 bytes
  for (int i = 0; i < 2; ++i) {
    N("item/commandExecution/outputDelta",
      R"({"threadId":"th","turnId":"tu1","itemId":"c1","delta":")" + chunk + R"("})");
  }
  ASSERT_EQ(p.outputs().size(), 1u);
  const OutputBuffer& buf = p.outputs().at("c1");
  EXPECT_TRUE(buf.truncated);
  EXPECT_EQ(buf.text.size(), 65536u);
  N("item/commandExecution/outputDelta", R"({"itemId":"c1","delta":"more"})");
  EXPECT_EQ(p.outputs().at("c1").text.size(), 65536u);
  std::vector<Event> evs = Complete(
      R"({"type":"commandExecution","id":"c1","command":"cat","status":"completed","exitCode":0})");
  ASSERT_EQ(Types(evs), "tool.result");
  EXPECT_TRUE(evs[0].truncated);
  EXPECT_EQ(evs[0].output.size(), 65536u);
  EXPECT_TRUE(p.outputs().empty());
}

TEST_F(ParserTest, SteeringIdsSleepItemsAndRunningMcpCalls) {
  p.steer_prefix = "kevro-steer-ABCDEFGHIJKLMNOPQRSTUVWXYZ-";
  p.steer_issued = 3;
  EXPECT_TRUE(p.ownsSteer(p.steer_prefix + "3"));
  EXPECT_FALSE(p.ownsSteer(p.steer_prefix + "03"));
  EXPECT_FALSE(p.ownsSteer(p.steer_prefix + "4"));
  EXPECT_FALSE(p.ownsSteer(p.steer_prefix + "0"));
  p.steer_issued = 2;
  EXPECT_FALSE(p.ownsSteer(p.steer_prefix + "3"));
  p.steer_issued = 3;
  const std::string echo =
      R"({"type":"userMessage","id":"u","clientId":")" + p.steer_prefix + R"(1","content":[]})";
  EXPECT_TRUE(N("item/started", Item(echo)).empty());
  EXPECT_TRUE(N("item/completed", Item(echo)).empty());

  std::vector<Event> evs = StartItem(R"({"type":"sleep","id":"s1","durationMs":90000})");
  ASSERT_EQ(Types(evs), "tool.call");
  EXPECT_EQ(evs[0].name, "clock.sleep");
  EXPECT_EQ(evs[0].summary, "Wait up to 1m30s");
  EXPECT_EQ(evs[0].input.at("duration_ms").text, "90000");
  EXPECT_EQ(StartItem(R"({"type":"sleep","id":"s2"})")[0].summary, "Wait");
  evs = Complete(R"({"type":"sleep","id":"s1"})");
  EXPECT_EQ(evs[0].output, "Wait ended");
  for (auto [ms, text] :
       std::vector<std::pair<uint64_t, std::string>>{{0, "0s"},
                                                     {500, "500ms"},
                                                     {1500, "1.5s"},
                                                     {3600000, "1h0m0s"},
                                                     {9223372036855ULL, "9223372036855ms"}}) {
    EXPECT_EQ(sleepDurationText(ms), text) << ms;
  }

  N("item/started",
    Item(R"({"type":"mcpToolCall","id":"a","server":"docs","tool":"t","arguments":{}})", "tu1",
         "th"));
  N("item/started",
    Item(R"({"type":"mcpToolCall","id":"b","server":"docs","tool":"t","arguments":{}})", "tu1",
         "w2"));
  EXPECT_FALSE(p.runningMcpCallFor("tu1", "docs", ""));
  ASSERT_TRUE(p.runningMcpCallFor("tu1", "docs", "w2"));
  EXPECT_EQ(p.runningMcpCallFor("tu1", "docs", "w2")->thread_id, "w2");
  N("turn/completed", Turn("tu1", "completed", "", "w2"));
  ASSERT_TRUE(p.runningMcpCallFor("tu1", "docs", ""));
  EXPECT_EQ(p.runningMcpCallFor("tu1", "docs", "")->thread_id, "th");
}

TEST_F(ParserTest, UnknownAndUnreadableNotifications) {
  EXPECT_TRUE(N("thread/flavour/changed", "{}").empty());
  EXPECT_TRUE(Debugged("codex: dropping notification thread/flavour/changed"));
  EXPECT_TRUE(N("turn/diff/updated", "{}").empty());
  EXPECT_FALSE(Debugged("codex: dropping notification turn/diff/updated"));
  EXPECT_TRUE(N("item/completed", R"({"item":"not an item"})").empty());
  ASSERT_FALSE(debug.empty());
  EXPECT_TRUE(debug.back().starts_with("codex: item/completed params not understood: json:"));
}

struct ItemCase {
  std::string name;
  std::string item;
  std::string types;
  std::function<void(const std::vector<Event>&)> check;
};

TEST_F(ParserTest, ItemsBecomeToolCallsMessagesAndSubagents) {
  const std::vector<ItemCase> cases = {
      {"empty agent message", R"({"type":"agentMessage","id":"m","text":""})", "message.assistant",
       [](auto& e) {
         EXPECT_EQ(e[0].blocks, (std::vector<Block>{{"text", "", 0}}));
       }},
      {"blank reasoning", R"({"type":"reasoning","id":"r","summary":["  "]})", "", nullptr},
      {"reasoning summary", R"({"type":"reasoning","id":"r","summary":["a","b"]})",
       "message.assistant",
       [](auto& e) {
         EXPECT_EQ(e[0].blocks, (std::vector<Block>{{"thinking", "a\nb", 0}}));
       }},
      {"reasoning content", R"({"type":"reasoning","id":"r","content":["x","y"]})",
       "message.assistant", [](auto& e) { EXPECT_EQ(e[0].blocks[0].text, "x\ny"); }},
      {"blank plan", R"({"type":"plan","id":"p","text":"\n"})", "", nullptr},
      {"user text and image",
       R"({"type":"userMessage","id":"u1","content":[{"type":"image","url":"x"},{"type":"text","text":"hey"}]})",
       "message.user",
       [](auto& e) {
         EXPECT_EQ(e[0].text, "hey");
         EXPECT_TRUE(std::regex_match(e[0].message_id, std::regex("codex-[0-9a-f]{64}")));
       }},
      {"user image only",
       R"({"type":"userMessage","id":"u2","content":[{"type":"image","url":"x"}]})", "", nullptr},
      {"user with a client id",
       R"({"type":"userMessage","id":"u3","clientId":"kevro-7","content":[{"type":"text","text":"x"}]})",
       "", nullptr},
      {"command without exit code", R"({"type":"commandExecution","id":"c1","status":"completed"})",
       "tool.result", [](auto& e) { EXPECT_EQ(e[0].ok, std::optional<bool>(false)); }},
      {"command interrupted",
       R"({"type":"commandExecution","id":"c2","status":"interrupted","aggregatedOutput":""})",
       "tool.result",
       [](auto& e) {
         EXPECT_TRUE(e[0].interrupted);
         EXPECT_EQ(e[0].ok, std::optional<bool>(false));
       }},
      {"file change",
       R"({"type":"fileChange","id":"f1","status":"completed","changes":[{"path":"a.go","kind":{"type":"update"},"diff":"@@ -1 +1 @@"},{"path":"b.go","kind":{"type":"add","move_path":"c.go"},"diff":""}]})",
       "tool.result",
       [](auto& e) {
         EXPECT_EQ(e[0].output, "@@ -1 +1 @@");
         EXPECT_EQ(e[0].ok, std::optional<bool>(true));
       }},
      {"mcp error",
       R"({"type":"mcpToolCall","id":"m1","server":"docs","tool":"search","status":"completed","error":{"message":"down"}})",
       "tool.result",
       [](auto& e) {
         EXPECT_EQ(e[0].output, "down");
         EXPECT_EQ(e[0].ok, std::optional<bool>(false));
       }},
      {"mcp structured",
       R"({"type":"mcpToolCall","id":"m2","server":"docs","tool":"s","status":"completed","result":{"content":[],"structuredContent":{"b": 1}}})",
       "tool.result", [](auto& e) { EXPECT_EQ(e[0].output, R"({"b": 1})"); }},
      {"mcp content parts",
       R"({"type":"mcpToolCall","id":"m3","server":"docs","tool":"s","status":"completed","result":{"content":[{"type":"text","text":"x"},{"type":"image","data":"AA=="}]}})",
       "tool.result",
       [](auto& e) { EXPECT_EQ(e[0].output, "x\n{\"type\":\"image\",\"data\":\"AA==\"}"); }},
      {"kevro outcome",
       R"({"type":"mcpToolCall","id":"m4","server":"kevro","tool":"t","status":"completed","result":{"content":[{"type":"text","text":"done"},{"type":"text","text":"{\"outcome\":{\"status\":\"ok\"}}"}]}})",
       "tool.result",
       [](auto& e) {
         EXPECT_EQ(e[0].output, "done");
         EXPECT_EQ(e[0].tool_outcome.text, R"({"status":"ok"})");
       }},
      {"question tool",
       R"({"type":"dynamicToolCall","id":"q1","tool":"request_user_input","result":"anything","success":false})",
       "tool.result",
       [](auto& e) {
         EXPECT_EQ(e[0].output, "Question answered");
         EXPECT_EQ(e[0].ok, std::optional<bool>(true));
       }},
      {"dynamic tool",
       R"({"type":"dynamicToolCall","id":"d1","tool":"t","status":"failed","result":[{"text":"r"}]})",
       "tool.result",
       [](auto& e) {
         EXPECT_EQ(e[0].output, "r");
         EXPECT_EQ(e[0].ok, std::optional<bool>(false));
       }},
      {"web search", R"({"type":"webSearch","id":"w","query":"q","results":null})", "tool.result",
       [](auto& e) {
         EXPECT_EQ(e[0].output, "");
         EXPECT_EQ(e[0].ok, std::optional<bool>(true));
       }},
      {"image view", R"({"type":"imageView","id":"i"})", "", nullptr},
      {"subagent interrupted",
       R"({"type":"subAgentActivity","id":"s","kind":"interrupted","agentThreadId":"w1"})",
       "subagent.finished",
       [](auto& e) {
         EXPECT_EQ(e[0].status, "interrupted");
         EXPECT_EQ(e[0].task_id, "w1");
       }},
      {"subagent started",
       R"({"type":"subAgentActivity","id":"s","kind":"started","agentThreadId":"w1","agentPath":"root/w1"})",
       "subagent.started", [](auto& e) { EXPECT_EQ(e[0].description, "root/w1"); }},
      {"subagent paused", R"({"type":"subAgentActivity","id":"s","kind":"paused"})", "", nullptr},
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> evs = Complete(c.item);
    EXPECT_EQ(Types(evs), c.types);
    if (c.check && !evs.empty()) c.check(evs);
  }
  EXPECT_FALSE(Debugged("codex: dropping unknown item type \"imageView\""));
  EXPECT_TRUE(Debugged("codex: dropping subagent activity kind \"paused\""));
  EXPECT_TRUE(Complete(R"({"type":"weird","id":"x"})").empty());
  EXPECT_TRUE(Debugged("codex: dropping unknown item type \"weird\""));
}

TEST_F(ParserTest, ToolCallsAtTheirStart) {
  std::vector<Event> evs = StartItem(
      R"({"type":"commandExecution","id":"c1","command":"ls -la","cwd":"/w","commandActions":[{"type":"listFiles","path":"."},{"type":"search","query":"foo","path":"x"},{"type":"unknown"}]})");
  ASSERT_EQ(Types(evs), "tool.call");
  EXPECT_EQ(evs[0].name, "Bash");
  EXPECT_EQ(evs[0].summary, "ls -la");
  EXPECT_EQ(evs[0].call_id, "c1");
  EXPECT_EQ(evs[0].input.at("command").text, R"("ls -la")");
  EXPECT_EQ(evs[0].input.at("cwd").text, R"("/w")");
  EXPECT_EQ(evs[0].input.at("actions").text, R"(["listFiles .","search foo","unknown"])");
  EXPECT_EQ(p.calls().at("c1"), "ls -la");

  evs = StartItem(
      R"({"type":"fileChange","id":"f","changes":[{"path":"a","kind":{"type":"update"}},{"path":"b","kind":{"type":"rename","move_path":"c"}}]})");
  EXPECT_EQ(evs[0].name, "Edit");
  EXPECT_EQ(evs[0].summary, "a, b");
  EXPECT_EQ(evs[0].input.at("changes").text,
            R"([{"path":"a","kind":"update"},{"path":"b","kind":"rename","move_path":"c"}])");

  evs = StartItem(
      R"({"type":"mcpToolCall","id":"m","server":"docs","tool":"search","arguments":{"q":1}})");
  EXPECT_EQ(evs[0].name, "docs/search");
  EXPECT_EQ(evs[0].summary, "search");
  EXPECT_EQ(evs[0].input.at("q").text, "1");
  evs = StartItem(R"({"type":"dynamicToolCall","id":"d","tool":"t","arguments":[1,2]})");
  EXPECT_EQ(evs[0].input.at("arguments").text, "[1,2]");
  evs = StartItem(R"({"type":"dynamicToolCall","id":"d2","tool":"t","arguments":null})");
  EXPECT_EQ(evs[0].input.at("arguments").text, "null");
  evs = StartItem(R"({"type":"dynamicToolCall","id":"q","tool":"request_user_input"})");
  EXPECT_EQ(evs[0].name, "request_user_input");
  EXPECT_EQ(evs[0].summary, "Question");
  EXPECT_TRUE(evs[0].input.empty());
  EXPECT_TRUE(StartItem(R"({"type":"agentMessage","id":"x"})").empty());

  // A function call output answers a call this thread opened, once.
  evs = Complete(R"({"type":"functionCallOutput","id":"d","name":"t","output":"fine"})");
  ASSERT_EQ(Types(evs), "tool.result");
  EXPECT_EQ(evs[0].output, "fine");
  EXPECT_TRUE(Complete(R"({"type":"functionCallOutput","id":"nope","name":"t"})").empty());
  EXPECT_TRUE(
      Debugged("codex: functionCallOutput nope for \"t\" answers no call this thread opened"));
}

TEST_F(ParserTest, CommandOutputCapAndTheSandboxCheck) {
  std::string big(70000, 'a');
  big[65535] = '\xe2';  // a three-byte character across the cut
  big[65536] = '\x82';
  big[65537] = '\xac';
  std::vector<Event> evs = Complete(
      R"({"type":"commandExecution","id":"c","status":"completed","exitCode":0,"aggregatedOutput":")" +
      big + R"("})");
  EXPECT_EQ(evs[0].output.size(), 65535u);
  EXPECT_TRUE(evs[0].truncated);
  EXPECT_EQ(evs[0].ok, std::optional<bool>(true));

  StartItem(R"({"type":"commandExecution","id":"c2"})");
  std::string chunk(70000, 'b');
  N("item/commandExecution/outputDelta", R"({"itemId":"c2","delta":")" + chunk + R"("})");
  evs = Complete(
      R"({"type":"commandExecution","id":"c2","status":"completed","exitCode":1,"aggregatedOutput":"short"})");
  EXPECT_EQ(evs[0].output, "short");
  EXPECT_TRUE(evs[0].truncated);

  const std::string failed =
      R"({"type":"commandExecution","id":"c3","status":"failed","aggregatedOutput":"helper_unknown_error: setup refresh had errors"})";
  EXPECT_EQ(Types(Complete(failed)), "tool.result session.error");
  EXPECT_EQ(Types(Complete(failed)), "tool.result");
}

TEST(MessageIDs, OwnFormsAndDerivedIds) {
  const std::string hex32(32, 'a');
  const std::string steer = "kevro-steer-ABCDEFGHIJKLMNOPQRSTUVWXYZ-";
  struct Case {
    std::string id;
    bool own;
  };
  for (const Case& c : std::vector<Case>{
           {"kevro-codex-message-" + hex32, true},
           {"kevro-codex-message-" + std::string(32, 'F'), true},
           {"kevro-codex-message-" + std::string(31, 'a'), false},
           {"kevro-codex-message-" + std::string(33, 'a'), false},
           {"kevro-codex-message-" + std::string(31, 'a') + "g", false},
           {steer + "1", true},
           {steer + "18446744073709551615", true},
           {steer + "18446744073709551616", false},
           {"kevro-steer-abcdefghijklmnopqrstuvwxyz-1", false},
           {"kevro-steer-ABCDEFGHIJKLMNOPQRSTUVWXY-1", false},
           {steer + "0", false},
           {steer + "01", false},
           {steer + "+1", false},
           {steer, false},
           {"kevro-1", false},
       }) {
    EXPECT_EQ(ownMessageID(c.id), c.own) << c.id;
  }
  Result<std::string> issued = NewMessageID();
  ASSERT_TRUE(issued.ok());
  EXPECT_TRUE(ownMessageID(*issued));
  EXPECT_TRUE(std::regex_match(*issued, std::regex("kevro-codex-message-[0-9a-f]{32}")));

  ThreadItem user;
  user.type = "userMessage";
  user.id = "u1";
  user.clientId = "kevro-codex-message-" + hex32;
  EXPECT_EQ(codexMessageID("any", "turn", user), user.clientId);
  user.clientId = "kevro-codex-message-xyz";
  EXPECT_EQ(codexMessageID("th", "tu", user).substr(0, 6), "codex-");
  user.id = "";
  EXPECT_EQ(codexMessageID("th", "tu", user), "");
  ThreadItem a;
  a.type = "agentMessage";
  a.id = "m";
  const std::string base = codexMessageID("th", "tu", a);
  EXPECT_EQ(base, "codex-" + Sha256Hex(std::string("th\0tu\0agentMessage\0m", 20)));
  EXPECT_NE(base, codexMessageID("th2", "tu", a));
  EXPECT_NE(base, codexMessageID("th", "tu2", a));
  a.id = "m2";
  EXPECT_NE(base, codexMessageID("th", "tu", a));
  a.type = "reasoning";
  EXPECT_EQ(codexMessageID("th", "tu", a), "");

  std::map<std::string, json::Raw> saved{{"id", {"\"x\""}}, {"clientId", {"\"" + steer + "2\""}}};
  normalizeSavedMessageID(saved);
  EXPECT_EQ(saved["id"].text, "\"" + steer + "2\"");
  std::map<std::string, json::Raw> other{{"id", {"\"x\""}}, {"clientId", {"\"kevro-3\""}}};
  normalizeSavedMessageID(other);
  EXPECT_EQ(other["id"].text, "\"x\"");
}

TEST_F(ParserTest, UsageReportsAndTurnUsage) {
  N("turn/started", Turn("tu1", "inProgress"));
  auto usage = [&](const std::string& last, const std::string& turn = "tu1",
                   const std::string& window = "") {
    return N(
        "thread/tokenUsage/updated",
        R"({"threadId":"th","turnId":")" + turn + R"(","tokenUsage":{"last":)" + last +
            R"(,"total":{"inputTokens":0,"cachedInputTokens":0,"outputTokens":0,"reasoningOutputTokens":40,"totalTokens":0})" +
            window + "}}");
  };
  const std::string last =
      R"({"inputTokens":1000,"cachedInputTokens":250,"outputTokens":50,"reasoningOutputTokens":10,"totalTokens":1050})";
  p.context_size = 200000;
  std::vector<Event> evs = usage(last);
  ASSERT_EQ(Types(evs), "usage");
  EXPECT_EQ(evs[0].context_used, 1040);
  EXPECT_EQ(evs[0].context_size, 200000);
  EXPECT_EQ(evs[0].reasoning_tokens, 40);
  EXPECT_DOUBLE_EQ(*evs[0].cache_hit_ratio, 0.25);
  EXPECT_TRUE(usage(last).empty());  // the same figures again
  evs = usage(
      R"({"inputTokens":1000,"cachedInputTokens":500,"outputTokens":50,"reasoningOutputTokens":10,"totalTokens":1050})");
  ASSERT_EQ(Types(evs), "usage");  // only the ratio changed
  evs = usage(
      R"({"inputTokens":10,"cachedInputTokens":0,"outputTokens":5,"reasoningOutputTokens":3,"totalTokens":0})",
      "tu1", R"(,"modelContextWindow":5000)");
  EXPECT_EQ(evs[0].context_used, 12);
  EXPECT_EQ(evs[0].context_size, 5000);
  evs = N("turn/completed", Turn("tu1", "completed"));
  ASSERT_TRUE(evs.back().usage);
  EXPECT_EQ(*evs.back().usage, (TurnUsage{10, 5, 0, 0, 3}));

  // Counts for another turn give none; cached and written counts are clamped to the input.
  N("turn/started", Turn("tu2", "inProgress"));
  usage(
      R"({"inputTokens":100,"cachedInputTokens":500,"cacheWriteInputTokens":60,"outputTokens":-4,"reasoningOutputTokens":0,"totalTokens":1})",
      "tu2");
  Parser copy = p;
  evs = copy.Parse("turn/completed", Turn("tu3", "completed"));
  EXPECT_FALSE(evs.back().usage);
  evs = N("turn/completed", Turn("tu2", "completed"));
  EXPECT_EQ(*evs.back().usage, (TurnUsage{0, 0, 60, 40, 0}));

  Parser empty;
  EXPECT_TRUE(
      empty
          .Parse(
              "thread/tokenUsage/updated",
              R"({"tokenUsage":{"last":{"inputTokens":0,"cachedInputTokens":0,"outputTokens":0,"reasoningOutputTokens":0,"totalTokens":0},"total":{"inputTokens":0,"cachedInputTokens":0,"outputTokens":0,"reasoningOutputTokens":0,"totalTokens":0}}})")
          .empty());
}

TEST(Account, SnapshotsBecomeUpdates) {
  std::optional<AccountUpdate> u = accountUpdate(
      R"({"rateLimits":{"limitId":"","limitName":null,"planType":"pro","credits":{"hasCredits":true,"unlimited":false,"balance":"12.50"},
          "primary":{"usedPercent":12.5,"resetsAt":100,"windowDurationMins":300},
          "secondary":{"usedPercent":1,"resetsAt":null,"windowDurationMins":10080}}})",
      7);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->credit_bucket, "codex");
  EXPECT_EQ(u->plan, "pro");
  EXPECT_EQ(u->source, "stream");
  EXPECT_FALSE(u->credits_only);
  ASSERT_TRUE(u->credits && *u->credits);
  EXPECT_EQ((*u->credits)->balance, std::optional<std::string>("12.50"));
  ASSERT_EQ(u->windows.size(), 2u);
  EXPECT_EQ(u->windows[0], (AccountWindow{"primary", "5 hours", 12.5, 100, 300}));
  EXPECT_EQ(u->windows[1], (AccountWindow{"secondary", "7 days", 1, 0, 10080}));

  u = accountUpdate(R"({"rateLimits":{"limitId":"x","credits":null}})", 7);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->credits_only);
  EXPECT_EQ(u->credits, ClearedCredits());
  EXPECT_FALSE(accountUpdate(R"({"rateLimits":{"limitId":"x"}})", 7));
  for (const std::string& credits :
       {std::string(R"({"hasCredits":true,"balance":"1"})"),
        std::string(R"({"hasCredits":true,"unlimited":null,"balance":"1"})"),
        std::string(R"({"hasCredits":true,"unlimited":false})"),
        std::string(R"({"hasCredits":true,"unlimited":false,"balance":5})"),
        R"({"hasCredits":true,"unlimited":false,"balance":")" + std::string(65, '1') + "\"}",
        std::string(R"({"hasCredits":true,"unlimited":false,"balance":"1\t2"})")}) {
    EXPECT_FALSE(accountUpdate(
        R"({"rateLimits":{"credits":)" + credits + R"(,"primary":{"usedPercent":1}}})", 7))
        << credits;
  }
  EXPECT_EQ(windowLabel("primary", 1440, ""), "1 day");
  EXPECT_EQ(windowLabel("primary", 90, ""), "90 minutes");
  EXPECT_EQ(windowLabel("primary", 60, ""), "1 hour");
  EXPECT_EQ(windowLabel("primary", 0, ""), "Primary");
  EXPECT_EQ(windowLabel("secondary", -5, ""), "Secondary");
  EXPECT_EQ(windowLabel("secondary", 0, "weekly"), "weekly");
}

TEST(Account, MergingKeepsTheMeaningOfAFullQueue) {
  AccountUpdate windows;
  windows.credit_bucket = "codex";
  windows.windows = {AccountWindow{"primary", "5 hours", 10, 0, 300}};
  windows.credits = std::optional<AccountCredits>(AccountCredits{true, false, "3", 1});
  AccountUpdate credits;
  credits.credits_only = true;
  credits.credit_bucket = "codex";
  credits.credits = std::optional<AccountCredits>(AccountCredits{true, false, "9", 2});
  AccountUpdate m = mergeAccountUpdates(windows, credits);
  EXPECT_EQ(m.windows, windows.windows);
  EXPECT_EQ((*m.credits)->balance, std::optional<std::string>("9"));
  // A full update without credits keeps the earlier credits of its bucket, else clears them.
  AccountUpdate later;
  later.credit_bucket = "codex";
  later.windows = {AccountWindow{"primary", "5 hours", 20, 0, 300}};
  EXPECT_EQ(mergeAccountUpdates(windows, later).credits, windows.credits);
  later.credit_bucket = "other";
  EXPECT_EQ(mergeAccountUpdates(windows, later).credits, ClearedCredits());
}

}  // namespace
}  // namespace rorara::agent::codex
