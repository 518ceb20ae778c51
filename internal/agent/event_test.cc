#include "internal/agent/event.h"

#include <gtest/gtest.h>

#include "internal/agent/contract.h"

namespace rorara::agent {
namespace {

std::string Enc(const Event& ev) {
  Result<std::string> out = EncodeEvent(ev);
  EXPECT_TRUE(out.ok()) << out.error().text();
  return out.ok() ? *out : "";
}

Event Ev(std::string type) {
  Event ev;
  ev.type = std::move(type);
  ev.at = 1700000000000;
  return ev;
}

// One golden wire form per event type the Claude adapter produces, with the keys in field
// order and "origin" last.
TEST(EventJSON, GoldenPerType) {
  struct Case {
    const char* name;
    Event ev;
    const char* want;
  };
  std::vector<Case> cases;
  {
    Event e = Ev("session.started");
    e.session_id = "s1";
    e.model = "opus";
    e.cwd = "/w";
    e.cli_version = "9.9.9";
    e.commands = {Command{"clear", "Start anew.", "[name]", "builtin", ""}};
    e.capabilities = {"usage", "fork"};
    cases.push_back(
        {"started", e,
         R"({"type":"session.started","at":1700000000000,"session_id":"s1","model":"opus",)"
         R"("cwd":"/w","cli_version":"9.9.9","commands":[{"name":"clear",)"
         R"("description":"Start anew.","argument_hint":"[name]","group":"builtin"}],)"
         R"("capabilities":["usage","fork"]})"});
  }
  {
    Event e = Ev("turn.started");
    e.turn = 1;
    cases.push_back({"turn", e, R"({"type":"turn.started","at":1700000000000,"turn":1})"});
  }
  {
    Event e = Ev("message.assistant");
    e.blocks = {Block{"text", "Hel", 0}};
    e.streaming = true;
    cases.push_back({"delta", e,
                     R"({"type":"message.assistant","at":1700000000000,"blocks":[{"kind":"text",)"
                     R"("text":"Hel"}],"streaming":true})"});
  }
  {
    Event e = Ev("message.assistant");
    e.blocks = {Block{"thinking", "", 12}};
    e.streaming = false;
    e.message_id = "m1";
    e.parent_tool_use_id = "toolu_9";
    cases.push_back({"final", e,
                     R"({"type":"message.assistant","at":1700000000000,"message_id":"m1",)"
                     R"("blocks":[{"kind":"thinking","tokens":12}],"streaming":false,)"
                     R"("parent_tool_use_id":"toolu_9"})"});
  }
  {
    Event e = Ev("message.user");
    e.text = "hi <b>";
    e.ref = "r1";
    e.origin = "user";
    e.steered = false;
    e.images = {ImageMeta{"image/png", 3, "", 0, 0, "stream", "", "raw-bytes"}};
    cases.push_back({"user", e,
                     R"({"type":"message.user","at":1700000000000,"text":"hi \u003cb\u003e",)"
                     R"("images":[{"media_type":"image/png","bytes":3,"source":"stream"}],)"
                     R"("ref":"r1","steered":false,"origin":"user"})"});
  }
  {
    Event e = Ev("tool.call");
    e.call_id = "c1";
    e.name = "Bash";
    e.summary = "ls";
    e.input = {{"command", json::Raw{R"("ls")"}}};
    cases.push_back({"call", e,
                     R"({"type":"tool.call","at":1700000000000,"call_id":"c1","name":"Bash",)"
                     R"("summary":"ls","input":{"command":"ls"}})"});
  }
  {
    Event e = Ev("tool.result");
    e.call_id = "c1";
    e.ok = false;
    e.output = "x";
    e.tool_outcome = json::Raw{R"({"status":"denied"})"};
    cases.push_back({"result", e,
                     R"({"type":"tool.result","at":1700000000000,"call_id":"c1","ok":false,)"
                     R"("output":"x","outcome":{"status":"denied"}})"});
  }
  {
    Event e = Ev("permission.requested");
    e.request_id = "q1";
    e.tool = "Bash";
    e.summary = "ls";
    e.input = {{"command", json::Raw{R"("ls")"}}};
    e.suggestions = {Suggestion{"Always allow: Bash(ls)", "session"}};
    cases.push_back({"perm", e,
                     R"({"type":"permission.requested","at":1700000000000,"summary":"ls",)"
                     R"("input":{"command":"ls"},"request_id":"q1","tool":"Bash",)"
                     R"j("suggestions":[{"label":"Always allow: Bash(ls)","scope":"session"}]})j"});
  }
  {
    Event e = Ev("permission.resolved");
    e.request_id = "q1";
    e.behavior = "deny";
    e.always = false;
    e.by = "client";
    cases.push_back({"resolved", e,
                     R"({"type":"permission.resolved","at":1700000000000,"request_id":"q1",)"
                     R"("behavior":"deny","always":false,"by":"client"})"});
  }
  {
    Event e = Ev("turn.finished");
    e.turn = 2;
    e.stop_reason = "end_turn";
    e.cost_usd = 0.0;
    e.is_error = false;
    TurnUsage u;
    u.input_tokens = 10;
    u.output_tokens = 5;
    e.usage = u;
    e.model_usage = {ModelUsage{"opus", 10, 5, 0, 0, 0.01}};
    e.speed = TurnSpeed{5, 100, 0, 1};
    e.pool_out = PoolOut{"limit", "five_hour", 99};
    e.cache_ttl = std::chrono::minutes(5);
    cases.push_back({"finished", e,
                     R"({"type":"turn.finished","at":1700000000000,"turn":2,"cost_usd":0,)"
                     R"("stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":5},)"
                     R"("model_usage":[{"model":"opus","input_tokens":10,"output_tokens":5,)"
                     R"("cost_usd":0.01}],"is_error":false,"speed":{"output_tokens":5,)"
                     R"("generation_ms":100,"requests":1}})"});
  }
  {
    Event e = Ev("usage");
    e.context_used = 30;
    e.context_size = 200000;
    e.cost_usd = 0.02;
    cases.push_back({"usage", e,
                     R"({"type":"usage","at":1700000000000,"context_used":30,)"
                     R"("context_size":200000,"cost_usd":0.02})"});
  }
  {
    Event e = Ev("session.error");
    e.message = "10 consecutive unparseable CLI lines";
    e.fatal = false;
    e.thread_origin = EventOrigin{"main", ""};
    e.origin = "user";  // the object wins; the text is never written
    cases.push_back({"error", e,
                     R"({"type":"session.error","at":1700000000000,)"
                     R"("message":"10 consecutive unparseable CLI lines","fatal":false,)"
                     R"("origin":{"kind":"main"}})"});
  }
  {
    Event e = Ev("mcp.auth");
    e.mcp_server = "github";
    e.mcp_state = "lost";
    e.name = "GitHub";
    e.detail = "401 Unauthorized";
    cases.push_back({"mcp", e,
                     R"({"type":"mcp.auth","at":1700000000000,"name":"GitHub",)"
                     R"("detail":"401 Unauthorized","server":"github","state":"lost"})"});
  }
  {
    Event e = Ev("skill.loaded");
    e.name = "pdf";
    e.text = "Base directory for this skill: /s/pdf";
    e.truncated = true;
    cases.push_back(
        {"skill", e,
         R"({"type":"skill.loaded","at":1700000000000,)"
         R"("text":"Base directory for this skill: /s/pdf","name":"pdf","truncated":true})"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Enc(c.ev), c.want) << c.name;
    // What is written reads back to the same event, less what never leaves the process.
    Event back;
    ASSERT_FALSE(DecodeEvent(c.want, back)) << c.name;
    Event want = c.ev;
    want.pool_out.reset();
    want.cache_ttl = {};
    for (ImageMeta& img : want.images) img.data.clear();
    if (want.thread_origin) want.origin.clear();
    EXPECT_EQ(back, want) << c.name;
  }
}

TEST(EventJSON, OriginForms) {
  Event ev;
  ASSERT_FALSE(DecodeEvent(R"({"type":"x","at":1,"origin":{"kind":"main","thread_id":"t"}})", ev));
  ASSERT_TRUE(ev.thread_origin.has_value());
  EXPECT_EQ(ev.thread_origin->thread_id, "t");
  EXPECT_EQ(ev.origin, "");
  ASSERT_FALSE(DecodeEvent(R"({"type":"x","at":1,"origin":"user"})", ev));
  EXPECT_FALSE(ev.thread_origin.has_value());
  EXPECT_EQ(ev.origin, "user");
  ASSERT_FALSE(DecodeEvent(R"({"type":"x","at":1,"origin":null})", ev));
  EXPECT_FALSE(ev.thread_origin.has_value());
  EXPECT_EQ(ev.origin, "");
  // Any other kind of value fails and leaves the event cleared.
  EXPECT_TRUE(DecodeEvent(R"({"type":"x","at":1,"origin":7})", ev));
  EXPECT_EQ(ev, Event{});
  // The bare minimum still has type and at.
  EXPECT_EQ(Enc(Event{}), R"({"type":"","at":0})");
}

TEST(EventJSON, EntryPutsSeqFirst) {
  Entry e{42, Ev("turn.started")};
  e.event.turn = 3;
  Result<std::string> text = EncodeEntry(e);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"seq":42,"type":"turn.started","at":1700000000000,"turn":3})");
  Entry back;
  ASSERT_FALSE(json::Decode(*text, back));
  EXPECT_EQ(back, e);
}

TEST(EventJSON, MainConversation) {
  Event ev;
  EXPECT_TRUE(MainConversation(ev));
  ev.parent_tool_use_id = "t";
  EXPECT_FALSE(MainConversation(ev));
  ev.thread_origin = EventOrigin{"main", ""};
  EXPECT_TRUE(MainConversation(ev));
  ev.thread_origin = EventOrigin{"side", "x"};
  ev.parent_tool_use_id.clear();
  EXPECT_FALSE(MainConversation(ev));
}

TEST(Contract, EnvEntriesAndProfileKeys) {
  MCPServer server;
  server.env = {{"B", "env"}, {"A", "1"}};
  server.fleet_env = {{"B", "fleet"}, {"C", "3"}};
  EXPECT_EQ(EnvEntries(&server), (std::vector<std::string>{"A=1", "B=env", "C=3"}));
  EXPECT_EQ(EnvNames(&server), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(EnvEntries(nullptr).empty());

  std::vector<std::string> base = {"FOO=1", "foo=2", "FOOBAR=3", "FOO", "PATH=/bin"};
  EXPECT_EQ(WithoutProfileKeys(base, {"Foo"}),
            (std::vector<std::string>{"FOOBAR=3", "FOO", "PATH=/bin"}));
  EXPECT_EQ(WithoutProfileKeys(base, {}), base);
}

}  // namespace
}  // namespace rorara::agent
