// The incident store of the running daemon: client reports over /ws/control, the daemon's
// own incidents (a dropped connection, a failed state write and the request it failed, an
// agent that would not start) in owner-only JSON-line files, and the incidents view of
// kevro_diagnostics that an agent pane's MCP connection reads.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Entry(const std::string& id, const std::string& run = "abcd1234",
                  const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","at":"2026-10-26T09:00:00.5Z","severity":"error","category":"control",)"
         R"("code":"request_refused","stage":"request","window":{"label":"main","run":")" +
         run + "\"}" + extra + "}";
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(daemontest::ReadFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

int CountWith(const std::string& path, const std::string& part) {
  auto lines = Lines(path);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// A WebSocket client on a plain socket whose end the test chooses: a close frame with a
// code, a drop of the connection, or a reset.
class RawWs {
 public:
  explicit RawWs(uint16_t port) : fd_(daemontest::Dial(port, 10s)) {
    std::string req =
        "GET /ws/control HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
        "13\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    EXPECT_NE(head.find(" 101 "), std::string::npos) << head;
  }
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Frame(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }
  // The payload of the next text frame the daemon sends.
  std::string ReadText() {
    unsigned char h[2];
    if (!ReadExact(reinterpret_cast<char*>(h), 2)) return "";
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char l[2];
      ReadExact(reinterpret_cast<char*>(l), 2);
      len = (l[0] << 8) | l[1];
    } else if (len == 127) {
      unsigned char l[8];
      ReadExact(reinterpret_cast<char*>(l), 8);
      len = 0;
      for (unsigned char b : l) len = (len << 8) | b;
    }
    std::string body(len, '\0');
    ReadExact(body.data(), len);
    return body;
  }
  void Hello() {
    Frame(1, R"({"id":1,"type":"hello","protocols":[2]})");
    EXPECT_NE(ReadText().find("\"ok\""), std::string::npos);
  }
  void Close(int code) {
    std::string p;
    if (code != 1005) {
      p += static_cast<char>(code >> 8);
      p += static_cast<char>(code & 0xff);
    }
    Frame(8, p);
    daemontest::ReadUntilClose(fd_);  // the daemon's answering close, then its end
  }
  void Drop() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadExact(char* into, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, into + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
};

class IncidentsTest : public AgentPaneFixture {
 protected:
  std::string folder() const { return dir_.path() + "/incidents"; }
  std::string clients() const { return folder() + "/clients.jsonl"; }
  std::string daemon() const { return folder() + "/incidents.jsonl"; }
  std::string Report(Control& c, const std::string& list) {
    return c.Request(R"({"type":"client.incident.report","incidents":)" + list + "}");
  }
  // Waits until every incident offered before now is written: a client record offered
  // after them reaches its file.
  void Settle(Control& c) {
    std::string id = "inc_s" + std::to_string(++settles_) + "000000000";
    id = id.substr(0, 14);
    Report(c, "[" + Entry(id) + "]");
    ASSERT_TRUE(WaitFor([&] { return CountWith(clients(), id) == 1; }, 20s));
  }

  // Greets on ws and answers the hello's result.
  std::string Hello(Ws& ws) {
    EXPECT_EQ(ws.Open(d_->port(), "/ws/control"), 101);
    ws.SendText(R"({"id":1,"type":"hello","protocols":[2]})");
    auto hello = ws.Read();
    return hello ? Field(hello->second, {"result"}) : "";
  }

  int settles_ = 0;
};

TEST_F(IncidentsTest, ClientReportsAreCheckedAndKeptOwnerOnly) {
  Start();
  Ws ws;
  std::string hello = Hello(ws);
  std::string version = Field(hello, {"build", "version"});
  std::string conn = Field(hello, {"connection_id"});
  EXPECT_EQ(conn.size(), 12u);
  EXPECT_EQ(conn.find_first_not_of("0123456789abcdef"), std::string::npos) << conn;

  Control c(d_->port());
  std::string r = Report(
      c, R"([{"id":"inc_0123456789","at":"2026-10-26T09:00:00.5Z","severity":"error",)"
         R"("category":"control","code":"request_refused","stage":"request","window":{"label":)"
         R"("main","run":"abcd1234"},"errorType":"TypeError","versions":{"client":"1.2.3"},)"
         R"("request":"pause.get","reason":"timeout","timings":{"connection":"0a1b2c3d4e5f",)"
         R"("requestId":12,"queuedMs":3},"message":"x","pane_id":"p_1"}])");
  EXPECT_EQ(Field(r, {"result"}), R"({"stored":1,"dropped":0})") << r;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(clients()); }, 20s));
  std::string text = daemontest::ReadFile(clients());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::string line = text.substr(0, text.size() - 1);
  size_t at = line.find(R"("received_at":")");
  ASSERT_NE(at, std::string::npos) << line;
  std::string stamp = line.substr(at + 15, 24);
  EXPECT_EQ(stamp.size(), 24u);
  EXPECT_EQ(stamp[19], '.');
  EXPECT_EQ(stamp.back(), 'Z');
  line.replace(at + 15, 24, "T");
  EXPECT_EQ(line,
            R"({"id":"inc_0123456789","at":"2026-10-26T09:00:00.5Z","source":"client",)"
            R"("severity":"error","category":"control","code":"request_refused","stage":"request",)"
            R"("errorType":"TypeError","window":{"label":"main","run":"abcd1234"},)"
            R"("versions":{"client":"1.2.3","daemon":")" +
                version +
                R"("},"request":"pause.get","reason":"timeout","timings":{"requestId":12,)"
                R"("connection":"0a1b2c3d4e5f","queuedMs":3},"received_at":"T",)"
                R"("via":{"transport":"loopback"},"correlation_id":"req:0a1b2c3d4e5f:12"})");
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(clients().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An unknown error type is kept as unknown; a malformed entry is dropped alone; a
  // repeated id adds no line.
  r = Report(c, "[" + Entry("inc_000000000a", "abcd1234", R"(,"errorType":"Foo")") + "," +
                    Entry("inc_000000000b", "abc1234") + "]");
  EXPECT_EQ(Field(r, {"result"}), R"({"stored":1,"dropped":1})") << r;
  r = Report(c, "[" + Entry("inc_0123456789") + "]");
  EXPECT_EQ(Field(r, {"result"}), R"({"stored":1,"dropped":0})") << r;
  Settle(c);
  EXPECT_EQ(CountWith(clients(), "inc_0123456789"), 1);
  EXPECT_EQ(CountWith(clients(), R"("id":"inc_000000000a")"), 1);
  EXPECT_EQ(
      CountWith(
          clients(),
          R"("id":"inc_000000000a","at":"2026-10-26T09:00:00.5Z","source":"client","severity":"error","category":"control","code":"request_refused","stage":"request","errorType":"unknown")"),
      1);

  std::string big =
      Entry("inc_000000000c", "abcd1234", R"(,"pad":")" + std::string(4000, 'x') + "\"");
  struct Refusal {
    std::string request, code, message;
  } refusals[] = {
      {R"({"type":"client.incident.report"})", "bad_request",
       "client.incident.report requires incidents"},
      {R"({"type":"client.incident.report","incidents":null})", "bad_request",
       "client.incident.report requires incidents"},
      {R"({"type":"client.incident.report","incidents":{}})", "bad_request",
       "incident report out of bounds: incidents must be a list of objects"},
      {R"({"type":"client.incident.report","incidents":[]})", "bad_request",
       "incident report out of bounds: incidents holds 1 to 20 records"},
      {R"({"type":"client.incident.report","incidents":[)" + big + "]}", "bad_request",
       "incident report out of bounds: incident 0 is over 4096 bytes"},
      {R"({"type":"client.incident.report","incidents":[null]})", "bad_request",
       "incident report out of bounds: incident 0 is not an object"},
  };
  for (const Refusal& f : refusals) {
    r = c.Request(f.request);
    EXPECT_EQ(Field(r, {"error", "code"}), f.code) << r;
    EXPECT_EQ(Field(r, {"error", "message"}), f.message) << r;
  }
  Control old(d_->port(), 1);
  r = Report(old, "[" + Entry("inc_000000000d") + "]");
  EXPECT_EQ(Field(r, {"error", "message"}), "client.incident.report requires protocol 2") << r;

  // Sixty records a minute per connection: three reports of 20 pass, a fourth is busy.
  Control budget(d_->port());
  for (int report = 0; report < 4; ++report) {
    std::string list = "[";
    for (int i = 0; i < 20; ++i) {
      list += (i ? "," : "") + Entry("inc_b" + std::to_string(report) + "0000000" +
                                     std::string(1, "0123456789abcdefghij"[i]));
    }
    r = Report(budget, list + "]");
    if (report < 3) {
      EXPECT_EQ(Field(r, {"result"}), R"({"stored":20,"dropped":0})") << r;
    } else {
      EXPECT_EQ(Field(r, {"error", "code"}), "busy") << r;
      EXPECT_EQ(Field(r, {"error", "message"}),
                "client.incident.report is limited to 60 records a minute per connection");
    }
  }
  Settle(c);
  EXPECT_EQ(CountWith(clients(), "\"inc_b3"), 0);
  EXPECT_EQ(CountWith(clients(), "\"inc_b2"), 20);
}

TEST_F(IncidentsTest, AStoreThatCannotBeWrittenKeepsAnswering) {
  std::ofstream(folder()) << "a file where the folder goes";
  Start();
  Control c(d_->port());
  std::string r = Report(c, "[" + Entry("inc_000000000h") + "]");
  EXPECT_EQ(Field(r, {"result"}), R"({"stored":1,"dropped":0})") << r;
  const std::string down =
      "kevro: incident store " + folder() + " unavailable, incidents are not kept: ";
  ASSERT_TRUE(d_->child().WaitForErr(down)) << d_->child().err();
  Report(c, "[" + Entry("inc_000000000i") + "]");
  fs::remove(folder());
  Report(c, "[" + Entry("inc_000000000j") + "]");
  ASSERT_TRUE(d_->child().WaitForErr("kevro: incident store " + folder() + " writable again"))
      << d_->child().err();
  std::string err = d_->child().err();
  size_t first = err.find(down);
  EXPECT_EQ(err.find(down, first + 1), std::string::npos) << err;  // one line per outage
  // The first write that succeeds may be one of the daemon's own incidents; the report's
  // record follows it from the same queue.
  EXPECT_TRUE(WaitFor([&] { return CountWith(clients(), "inc_000000000j") == 1; }))
      << CountWith(clients(), "inc_000000000j");
}

TEST_F(IncidentsTest, DroppedConnectionsAreFiledOnceAMinute) {
  Start();
  Control c(d_->port());
  // A reset reads as a read error.
  {
    RawWs ws(d_->port());
    ws.Hello();
    ws.Reset();
  }
  ASSERT_TRUE(
      WaitFor([&] { return CountWith(daemon(), "\"category\":\"connection\"") == 1; }, 20s));
  EXPECT_EQ(CountWith(daemon(), "control connection (loopback) dropped: read error"), 1)
      << daemontest::ReadFile(daemon());
  ASSERT_EQ(d_->Stop(), 0);

  // A fresh daemon has a fresh minute: ordinary closes file nothing, a drop without a close
  // frame files one warning, and a second drop in the minute nothing.
  Start();
  Control c2(d_->port());
  for (int code : {1000, 1001, 1005}) {
    RawWs ws(d_->port());
    ws.Hello();
    ws.Close(code);
  }
  {
    RawWs never_greeted(d_->port());
    never_greeted.Drop();
  }
  Settle(c2);
  EXPECT_EQ(CountWith(daemon(), "\"category\":\"connection\""), 1);
  {
    RawWs ws(d_->port());
    ws.Hello();
    ws.Drop();
  }
  ASSERT_TRUE(
      WaitFor([&] { return CountWith(daemon(), "\"category\":\"connection\"") == 2; }, 20s));
  auto lines = Lines(daemon());
  std::string last = lines.back();
  EXPECT_NE(last.find(R"("severity":"warning","category":"connection","code":"dropped",)"
                      R"("stage":"connection")"),
            std::string::npos)
      << last;
  EXPECT_NE(last.find(R"("message":"control connection (loopback) dropped: close code 1006")"),
            std::string::npos)
      << last;
  {
    RawWs ws(d_->port());
    ws.Hello();
    ws.Drop();
  }
  Settle(c2);
  EXPECT_EQ(CountWith(daemon(), "\"category\":\"connection\""), 2);
}

TEST_F(IncidentsTest, AFailedStateWriteAndItsRequestAreFiled) {
  Start();
  Ws ws;
  std::string conn = Field(Hello(ws), {"connection_id"});
  fs::remove(d_->StatePath());
  fs::create_directories(d_->StatePath() + "/blocker");
  ws.SendText(R"({"id":7,"type":"workspace.rename","workspace_id":"w_000000000001","name":"n"})");
  std::string answer;
  ASSERT_TRUE(WaitFor([&] {
    auto m = ws.Read();
    if (m && Field(m->second, {"id"}) == "7") answer = m->second;
    return !answer.empty();
  }));
  EXPECT_EQ(Field(answer, {"error", "code"}), "internal") << answer;
  ASSERT_TRUE(
      WaitFor([&] { return CountWith(daemon(), "\"code\":\"request_failed\"") == 1; }, 20s));
  std::string persist, request;
  for (const std::string& l : Lines(daemon())) {
    if (l.find("\"persist_failed\"") != std::string::npos) persist = l;
    if (l.find("\"request_failed\"") != std::string::npos) request = l;
  }
  ASSERT_FALSE(persist.empty()) << daemontest::ReadFile(daemon());
  EXPECT_NE(persist.find("~/state.json"), std::string::npos) << persist;
  EXPECT_EQ(persist.find(dir_.path()), std::string::npos) << persist;
  EXPECT_NE(request.find(R"("message":"workspace.rename internal on the daemon")"),
            std::string::npos)
      << request;
  EXPECT_NE(request.find(R"("correlation_id":"req:)" + conn + R"(:7")"), std::string::npos)
      << request;
  fs::remove_all(d_->StatePath());
}

TEST_F(IncidentsTest, AnAgentThatCannotStartIsFiledWithItsPane) {
  Start();  // no claude on PATH
  Control c(d_->port());
  std::string r =
      c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default"}})");
  ASSERT_TRUE(WaitFor([&] { return CountWith(daemon(), "\"spawn_failed\"") == 1; }, 20s))
      << r << d_->child().err();
  std::string line;
  for (const std::string& l : Lines(daemon())) {
    if (l.find("\"spawn_failed\"") != std::string::npos) line = l;
  }
  EXPECT_NE(line.find(R"("pane_id":")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("workspace_id":"w_000000000001")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("message":"claude spawn failed: )"), std::string::npos) << line;
}

std::string CallTool(Control& c, const std::string& args) {
  return c.Request(R"({"type":"plugins.mcp.call","name":"kevro_diagnostics","arguments":)" + args +
                   "}");
}

TEST_F(IncidentsTest, AgentsReadTheIncidentsOfTheirWorkspace) {
  InstallFake();
  Start();
  Control c(d_->port());
  std::string pane = Create(c);
  ASSERT_FALSE(pane.empty());
  std::string token = TokenOf(dir_.path() + "/mcp/" + pane + ".json");
  Control shim(d_->port());
  ASSERT_NE(
      shim.Request(R"({"type":"plugins.mcp.attach","token":")" + token + "\"}").find("\"ok\""),
      std::string::npos);

  std::string r = CallTool(shim, R"({"view":"incidents","limit":1})");
  std::string content = Field(r, {"result", "content"});
  EXPECT_EQ(Field(r, {"result", "is_error"}), "false") << r;
  EXPECT_NE(content.back(), '\n');
  EXPECT_EQ(content.substr(0, 17), "{\n  \"machine\": {\n") << content;
  EXPECT_EQ(Field(content, {"scope"}),
            "This machine's incident store only. Records that name a session are shown only "
            "for sessions in this pane's workspace; the rest are counted in coverage.withheld.");
  EXPECT_EQ(Field(content, {"records"}), "[]") << content;
  auto compact = json::Compact(Field(content, {"coverage"}));
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact,
            R"({"store":"ok","truncated":false,"missing_sources":["other machines: each )"
            R"(machine's daemon keeps its own store, so ask on that machine","apps that never )"
            R"(reported: an older app, or one that could not reach this daemon, keeps its )"
            R"-(errors to itself (Settings > About > Copy diagnostics)"]})-");
  std::vector<std::string> keys;
  auto doc = json::Document::Parse(content);
  ASSERT_TRUE(doc.ok());
  for (const auto& m : doc->root().members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"machine", "scope", "note", "records", "coverage"}));

  // An MCP shim's connection reports nothing.
  r = Report(shim, "[" + Entry("inc_000000000e") + "]");
  EXPECT_EQ(Field(r, {"error", "code"}), "forbidden") << r;
  EXPECT_EQ(Field(r, {"error", "message"}), "client.incident.report is not served to an MCP shim");

  // Two client records, and a pane record of the other workspace.
  Report(c, "[" + Entry("inc_000000000f") + "," + Entry("inc_000000000g") + "]");
  Settle(c);
  ASSERT_EQ(d_->Stop(), 0);
  std::ofstream(daemon(), std::ios::app)
      << R"({"id":"inc_00000000zz","at":"2026-10-26T09:00:00.000Z","source":"daemon",)"
         R"("severity":"error","category":"pane","code":"spawn_failed","stage":"runtime",)"
         R"("pane_id":"p_x","workspace_id":"w_000000000002","message":"codex spawn failed: <x> & y"})"
      << "\n";
  Start();
  Control c3(d_->port());
  token = TokenOf(dir_.path() + "/mcp/" + pane + ".json");
  Control shim2(d_->port());
  shim2.Request(R"({"type":"plugins.mcp.attach","token":")" + token + "\"}");
  std::vector<std::string> ids;
  std::string cursor;
  for (int page = 0; page < 10; ++page) {
    std::string args =
        R"({"limit":1)" + (cursor.empty() ? "" : R"(,"cursor":")" + cursor + "\"") + "}";
    content = Field(CallTool(shim2, args), {"result", "content"});
    ids.push_back(Field(content, {"records", "0", "id"}));
    EXPECT_EQ(Field(content, {"coverage", "withheld"}), "1") << content;
    EXPECT_EQ(Field(content, {"coverage", "withheld_note"}),
              "1 records withheld by scope: they name sessions outside this pane's workspace");
    cursor = Field(content, {"next_cursor"});
    if (cursor.empty()) break;
  }
  // Newest first: the settling record, then the two reported, one a page.
  EXPECT_EQ(ids, (std::vector<std::string>{"inc_s100000000", "inc_000000000g", "inc_000000000f"}));

  struct Refusal {
    std::string args, message;
  } refusals[] = {
      {R"({"limit":0})", "incidents query invalid: limit is a whole number from 1 to 100"},
      {R"({"limit":"5"})", "incidents query invalid: the arguments must be an object"},
      {R"({"view":"x"})", "incidents query invalid: view is facts or incidents"},
      {R"({"severity":""})", "incidents query invalid: severity is fatal, error or warning"},
  };
  for (const Refusal& f : refusals) {
    r = CallTool(shim2, f.args);
    EXPECT_EQ(Field(r, {"result", "is_error"}), "true") << r;
    EXPECT_EQ(Field(r, {"result", "content"}), f.message) << r;
  }
  content = Field(CallTool(shim2, "{}"), {"result", "content"});
  EXPECT_EQ(Field(content, {"incidents", "store"}), "ok") << content;
  EXPECT_NE(Field(content, {"incidents", "count_24h"}), "") << content;
}

}  // namespace
}  // namespace rorara::cmd
