// Installed plug-ins over real /ws/control connections: the echo plug-in of the extproc
// tests, a python3 program, dropped into a temporary state folder.
#include "internal/server/external/external.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/server/control/control_testing.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::Daemon;
using testing::Frame;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text, bool exec = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (exec) chmod(path.c_str(), 0755);
}

class ExternalPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/rorara_external_XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    setenv("OPENAI_API_KEY", "sk-test", 1);
    setenv("KEVRO_PROFILE_KEY", "profile-key", 1);
    setenv("KEVRO_MCP_TOKEN", "mcp-token", 1);
    old_sink_ = SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    });
    const std::string src = std::string(RORARA_SOURCE_DIR) + "/internal/plugin/extproc/testdata/";
    folder_ = dir_ + "/installed-plugins/echo";
    std::string manifest = ReadFile(src + "manifest.json");
    manifest.replace(manifest.find("\"timeout_seconds\": 1"), 20, "\"timeout_seconds\": 5");
    manifest_ = manifest;
    WriteFile(folder_ + "/manifest.json", manifest);
    WriteFile(folder_ + "/plugin.py", ReadFile(src + "echo.py"), true);
    WriteFile(folder_ + "/pane/main/index.html", "<p>echo</p>");
    fs::create_directories(dir_ + "/installed-plugins/Bad_Name");
    fs::create_directories(dir_ + "/installed-plugins/terminal");
  }
  void TearDown() override {
    client_.reset();
    daemon_.reset();
    SetLogSink(old_sink_);
    unsetenv("OPENAI_API_KEY");
    unsetenv("KEVRO_PROFILE_KEY");
    unsetenv("KEVRO_MCP_TOKEN");
    fs::remove_all(dir_);
  }
  void Start() {
    Options opts;
    opts.state_path = dir_ + "/state.json";
    daemon_ = std::make_unique<Daemon>(state::DefaultState("/tmp"), opts);
    tab_ = daemon_->store().SnapshotRev().state.workspaces.at(0).tabs.at(0).id;
    client_ = std::make_unique<Client>(daemon_->port());
    client_->Hello();
  }
  Frame Ask(Client& c, const std::string& params) {
    int64_t id = next_++;
    return c.Call(id, R"({"id":)" + std::to_string(id) + "," + params + "}");
  }
  std::string Ok(Client& c, const std::string& params) {
    Frame f = Ask(c, params);
    EXPECT_EQ(f.Str("type"), "ok") << params << " -> " << f.text;
    auto v = f.At("result");
    return v ? std::string(v->raw()) : "";
  }
  static Frame AsFrame(std::string text) {
    json::Document doc = *json::Document::Parse(text);
    return Frame{std::move(text), std::move(doc)};
  }
  // The echo record of plugins.list.
  Frame Echo() {
    Frame f = Ask(*client_, R"("type":"plugins.list")");
    auto list = f.At("result.plugins");
    if (!list) {
      ADD_FAILURE() << f.text;
      return AsFrame("{}");
    }
    for (json::Value p : list->items()) {
      if (p.Find("id")->String() == "echo") return AsFrame(std::string(p.raw()));
    }
    return AsFrame("{}");
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_, folder_, tab_, manifest_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Client> client_;
  std::mutex log_mu_;
  std::string log_;
  LogSink old_sink_;
  int64_t next_ = 10;
};

TEST_F(ExternalPluginsTest, InstallApproveRunAndTripOff) {
  Start();
  Frame off = Echo();
  ASSERT_NE(off.text, "{}");
  EXPECT_EQ(off.text.find("\"enabled\":false") != std::string::npos, true) << off.text;
  EXPECT_EQ(off.Str("source"), "external");
  EXPECT_EQ(off.Str("folder"), folder_);
  const std::string digest = off.Str("digest");
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(off.Str("status.state"), "disabled");
  EXPECT_EQ(off.Str("summary"), "Turned off");
  EXPECT_FALSE(fs::exists(dir_ + "/plugins/echo/stderr.log")) << "no process runs";
  std::string log = Log();
  EXPECT_NE(log.find("kevro: installed-plugins/Bad_Name is not a plugin id (lower case letters, "
                     "digits and -), it is skipped"),
            std::string::npos);
  EXPECT_NE(log.find("kevro: installed-plugins/terminal has the id of a built-in plugin; rename "
                     "the plugin, it is skipped"),
            std::string::npos);
  Echo();
  EXPECT_EQ(Log().find("Bad_Name", log.find("Bad_Name") + 1), std::string::npos) << "logged once";

  Frame stale = Ask(*client_, R"("type":"plugins.settings","plugin":"echo","enabled":true,"digest":")" +
                                  std::string(64, '0') + "\"");
  EXPECT_EQ(stale.Str("error.code"), "conflict");
  EXPECT_EQ(stale.Str("error.message"), "changed since you looked, review it again");
  EXPECT_EQ(Ok(*client_, R"("type":"plugins.settings","plugin":"echo","enabled":true,"digest":")" +
                             digest + "\""),
            "{}");
  const std::string stderr_log = dir_ + "/plugins/echo/stderr.log";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(stderr_log).find("configure") != std::string::npos; }));
  std::string err = ReadFile(stderr_log);
  EXPECT_NE(err.find("initialize {\"daemon_version\": "), std::string::npos) << err;
  EXPECT_NE(err.find("configure {\"values\": {\"greeting\": \"hi\"}}"), std::string::npos) << err;
  for (const char* hidden : {"OPENAI_API_KEY", "KEVRO_PROFILE_KEY", "KEVRO_MCP_TOKEN"}) {
    EXPECT_EQ(err.find(hidden), std::string::npos) << hidden;
  }
  ASSERT_TRUE(WaitFor([&] { return Echo().Str("summary") == "Echoing hi"; }));
  EXPECT_NE(Echo().text.find("\"enabled\":true"), std::string::npos);

  Frame options = Ask(*client_, R"("type":"plugins.options","plugin":"echo","command":"say")");
  EXPECT_EQ(options.At("result.options")->size(), 50u) << options.text;
  Frame said = Ask(*client_, R"("type":"plugins.run","plugin":"echo","command":"say","option_id":"w3")");
  EXPECT_EQ(said.Str("result.result.kind"), "text") << said.text;
  EXPECT_EQ(said.Str("result.result.message"), "hi: word 3");
  std::string audit = ReadFile(dir_ + "/plugins/echo/audit.log");
  EXPECT_NE(audit.find("\"event\":\"say\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"summary\":\"Say: word 3\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"exit\":0"), std::string::npos) << audit;

  Frame no_tab = Ask(*client_, R"("type":"plugins.run","plugin":"echo","command":"shell")");
  EXPECT_EQ(no_tab.Str("error.message"), "command \"shell\" opens a pane and needs tab_id");
  Frame shell = Ask(*client_, R"("type":"plugins.run","plugin":"echo","command":"shell","tab_id":")" + tab_ + "\"");
  EXPECT_EQ(shell.Str("result.result.kind"), "pane") << shell.text;
  EXPECT_FALSE(shell.Str("result.result.pane_id").empty());
  Frame no_panes = Ask(*client_, R"("type":"plugins.run","plugin":"echo","command":"page","tab_id":")" + tab_ + "\"");
  EXPECT_EQ(no_panes.Str("error.message"),
            "command \"page\" opens a plugin pane, and this client did not declare "
            "\"plugin_panes\" in hello");

  Client panes(daemon_->port());
  panes.Call(1, R"({"id":1,"type":"hello","protocols":[2],"features":["plugin_panes"]})");
  Frame page = Ask(panes, R"("type":"plugins.run","plugin":"echo","command":"page","tab_id":")" + tab_ + "\"");
  const std::string pane = page.Str("result.result.pane_id");
  ASSERT_FALSE(pane.empty()) << page.text;
  EXPECT_EQ(daemon_->store().GetPane(pane)->kind, "plugin");
  Frame bundle = Ask(panes, R"("type":"plugins.pane.bundle","pane_id":")" + pane + "\"");
  EXPECT_EQ(std::string(bundle.At("result")->raw()),
            R"({"files":[{"path":"index.html","type":"text/html","data":"PHA+ZWNobzwvcD4="}]})");
  Frame called = Ask(panes, R"("type":"plugins.pane.call","pane_id":")" + pane +
                                R"(","method":"ping","params":{"a":1})");
  EXPECT_EQ(called.Str("result.result.method"), "ping") << called.text;
  EXPECT_NE(ReadFile(dir_ + "/plugins/echo/audit.log").find("\"event\":\"pane_call\""), std::string::npos);
  Frame bad = Ask(panes, R"("type":"plugins.pane.call","pane_id":")" + pane + R"(","method":"Bad!")");
  EXPECT_EQ(bad.Str("error.message"), "method must be 1 to 64 characters of a-z, 0-9, _, . and -");
  Frame hidden = Ask(*client_, R"("type":"plugins.pane.bundle","pane_id":")" + pane + "\"");
  EXPECT_EQ(hidden.Str("error.code"), "not_found");
  EXPECT_EQ(hidden.Str("error.message"), "no pane " + pane + ": not found");

  Frame ping = Ask(*client_, R"("type":"plugins.action","plugin":"echo","action":"ping")");
  EXPECT_EQ(ping.Str("result.result.message"), "pong") << ping.text;

  WriteFile(folder_ + "/extra.txt", "new");
  Frame changed = Echo();
  EXPECT_NE(changed.text.find("\"enabled\":false"), std::string::npos) << changed.text;
  EXPECT_EQ(changed.Str("status.state"), "changed");
  EXPECT_EQ(changed.Str("summary"), "Changed on disk, turn it on again to approve it");
  EXPECT_NE(Log().find("kevro: plugin echo: its files changed since it was turned on, it is turned "
                       "off until it is turned on again"),
            std::string::npos);
  Frame refused = Ask(panes, R"("type":"plugins.pane.bundle","pane_id":")" + pane + "\"");
  EXPECT_EQ(refused.Str("error.message"), "echo is turned off");
}

TEST_F(ExternalPluginsTest, LoaderRefusalsAndCrashesReachTheList) {
  std::string m = manifest_;
  m.replace(m.find("\"exec\""), 6, "\"always_on\": true, \"exec\"");
  WriteFile(folder_ + "/manifest.json", m);
  Start();
  Frame bad = Echo();
  EXPECT_EQ(bad.Str("summary"), "Could not be loaded") << bad.text;
  EXPECT_EQ(bad.Str("status.detail"),
            "plugin \"echo\": always_on is for built-in plugins; an external plugin can always be "
            "turned off");
  Frame refused = Ask(*client_, R"("type":"plugins.settings","plugin":"echo","enabled":true,"digest":"x")");
  EXPECT_EQ(refused.Str("error.message"),
            "echo cannot be turned on: plugin \"echo\": always_on is for built-in plugins; an "
            "external plugin can always be turned off");

  // A program that exits at once five times is halted and shows its stderr.
  WriteFile(folder_ + "/manifest.json", manifest_);
  WriteFile(folder_ + "/plugin.py", "#!/bin/sh\necho crashing now >&2\nexit 3\n", true);
  const std::string digest = Echo().Str("digest");
  ASSERT_EQ(digest.size(), 64u);
  Ok(*client_, R"("type":"plugins.settings","plugin":"echo","enabled":true,"digest":")" + digest + "\"");
  Frame halted = Echo();
  for (int i = 0; i < 60 && halted.Str("status.state") != "halted"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    halted = Echo();
  }
  EXPECT_EQ(halted.Str("summary"), "Stopped after repeated crashes") << halted.text;
  EXPECT_NE(halted.text.find(R"("stderr_tail":["crashing now",)"), std::string::npos) << halted.text;
}

}  // namespace
}  // namespace rorara::server
