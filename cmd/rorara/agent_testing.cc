// The bodies of the agent-pane test fixture (agent_testing.h).
#include "cmd/rorara/agent_testing.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/json.h"

namespace rorara::cmd {

namespace fs = std::filesystem;

int Stream::Open(uint16_t port, const std::string& pane_id, const std::string& since) {
  return ws_.Open(port, "/ws/panes/" + pane_id + (since.empty() ? "" : "?since=" + since));
}

std::optional<Ev> Stream::Until(const std::function<bool(const Ev&)>& pred,
                                std::chrono::seconds limit) {
  for (const auto& e : events) {
    if (pred(e) && !used_.count(e.seq)) {
      used_.insert(e.seq);
      return e;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = ws_.Read();
    if (!m) return std::nullopt;
    frames.push_back(m->second);
    auto doc = json::Document::Parse(m->second);
    if (!doc.ok()) continue;
    std::string type = Field(m->second, {"type"});
    std::vector<Ev> fresh;
    if (type == "snapshot") {
      for (auto e : doc->root().Find("events")->items()) {
        Ev ev;
        ev.seq = static_cast<uint64_t>(*e.Find("seq")->Int());
        ev.type = std::string(e.Find("type")->String());
        ev.json = std::string(e.raw());
        fresh.push_back(ev);
      }
    } else if (type == "event") {
      Ev ev;
      ev.seq = static_cast<uint64_t>(*doc->root().Find("seq")->Int());
      ev.type = Field(m->second, {"event", "type"});
      ev.json = std::string(doc->root().Find("event")->raw());
      fresh.push_back(ev);
    }
    // Every event of the frame is kept, also those after the one asked for.
    events.insert(events.end(), fresh.begin(), fresh.end());
    for (auto& ev : fresh) {
      if (pred(ev) && !used_.count(ev.seq)) {
        used_.insert(ev.seq);
        return ev;
      }
    }
  }
  return std::nullopt;
}

std::optional<Ev> Stream::Type(const std::string& type, std::chrono::seconds limit) {
  return Until([&](const Ev& e) { return e.type == type; }, limit);
}

std::optional<std::string> Stream::Frame(const std::string& part, std::chrono::seconds limit) {
  for (const auto& f : frames) {
    if (f.find(part) != std::string::npos) return f;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = ws_.Read();
    if (!m) return std::nullopt;
    frames.push_back(m->second);
    if (m->second.find(part) != std::string::npos) return m->second;
  }
  return std::nullopt;
}

void Stream::Forget() {
  events.clear();
  frames.clear();
  used_.clear();
}

std::string PaneIn(const std::string& frame, const std::string& pane_id) {
  auto doc = json::Document::Parse(frame);
  if (!doc.ok()) return "";
  auto st = doc->root().Find("state");
  if (!st || !st->IsObject()) return "";
  for (auto w : st->Find("workspaces")->items()) {
    for (auto t : w.Find("tabs")->items()) {
      for (auto p : t.Find("panes")->items()) {
        if (p.Find("id")->String() == pane_id) return std::string(p.raw());
      }
    }
  }
  return "";
}

std::string FirstQueued(const std::string& pane) {
  auto doc = json::Document::Parse(pane);
  if (!doc.ok()) return "";
  auto agent = doc->root().Find("agent");
  if (!agent) return "";
  auto queued = agent->Find("queued");
  if (!queued) return "";
  for (auto q : queued->items()) return std::string(q.Find("id")->String());
  return "";
}

std::string TokenOf(const std::string& config) {
  EXPECT_TRUE(WaitFor([&] { return fs::exists(config); })) << config;
  std::string file = daemontest::ReadFile(config);
  size_t at = file.find("\"KEVRO_MCP_TOKEN\":\"");
  if (at == std::string::npos) return "";
  return file.substr(at + 19, 64);
}

void AgentPaneFixture::SetUp() {
  bin_ = dir_.path() + "/bin";
  fake_ = dir_.path() + "/fake";
  fs::create_directories(bin_);
  fs::create_directories(fake_);
}

void AgentPaneFixture::InstallFake(const std::string& script) {
  std::ofstream(dir_.path() + "/script.json") << script;
  std::string wrapper = bin_ + "/claude";
  std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CLAUDE_DIR=" << fake_
                         << " FAKE_CLAUDE_SCRIPT=" << dir_.path() << "/script.json"
                         << " exec python3 " << RORARA_SOURCE_DIR
                         << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
}

void AgentPaneFixture::Start(const std::string& settings, const std::string& panes,
                             const std::string& workspaces) {
  if (!d_) {
    std::vector<std::string> env = daemontest::DaemonEnv(dir_.path());
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":" + e.substr(5);
    }
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    d_.emplace(RORARA_BINARY, dir_.path(), env);
    fs::create_directories(dir_.path() + "/work");
    std::ofstream(d_->StatePath())
        << "{\"version\":1,\"workspaces\":[{\"id\":\"w_000000000001\",\"name\":\"work\","
           "\"cwd\":"
        << Quoted(dir_.path() + "/work") << ",\"tabs\":[{\"id\":\"" << kTab
        << "\",\"name\":\"main\",\"panes\":[" << panes << "]}]}" << workspaces
        << "],\"settings\":" << settings << "}";
  }
  ASSERT_TRUE(d_->Start()) << d_->child().err();
}

std::string AgentPaneFixture::Create(Control& c, const std::string& first, std::string* reply) {
  std::string r = c.Request(
      R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
      R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"},"first_message":)" +
      Quoted(first) + "}");
  if (reply) *reply = r;
  std::string id = Field(r, {"result", "pane", "id"});
  EXPECT_FALSE(id.empty()) << r << d_->child().err();
  return id;
}

bool AgentPaneFixture::FakeRead(const std::string& part, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (daemontest::ReadFile(fake_ + "/stdin.jsonl").find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool AgentPaneFixture::WaitPane(Control& c, const std::string& pane_id,
                                const std::function<bool(const std::string&)>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = c.ws().Read();
    if (!m) return false;
    if (Field(m->second, {"event"}) != "state.changed") continue;
    std::string pane = PaneIn(m->second, pane_id);
    if (!pane.empty() && pred(pane)) return true;
  }
  return false;
}

}  // namespace rorara::cmd
