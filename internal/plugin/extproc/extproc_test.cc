#include "internal/plugin/extproc/extproc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/plugin/context.h"
#include "internal/plugin/errors.h"

namespace rorara::plugin::extproc {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text, bool exec = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (exec) chmod(path.c_str(), 0755);
}

class ExtprocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("extproc_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    folder_ = (root_ / "echo").string();
    const std::string src = std::string(RORARA_SOURCE_DIR) + "/internal/plugin/extproc/testdata/";
    WriteFile(folder_ + "/manifest.json", ReadAll(src + "manifest.json"));
    WriteFile(folder_ + "/plugin.py", ReadAll(src + "echo.py"), true);
    WriteFile(folder_ + "/pane/main/index.html", "<p>echo</p>");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Rewrites one key of the manifest by text replacement.
  void EditManifest(const std::string& from, const std::string& to) {
    std::string m = ReadAll(folder_ + "/manifest.json");
    size_t at = m.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    m.replace(at, from.size(), to);
    WriteFile(folder_ + "/manifest.json", m);
  }

  Config BaseConfig() {
    Config c;
    c.hide_env = std::vector<std::string>{"KEVRO_PROFILE_KEY"};
    c.log_dir = (root_ / "log").string();
    c.base_env = {"PATH=" + std::string(getenv("PATH")), "OPENAI_API_KEY=sk-1",
                  "openai_api_key=sk-2", "KEVRO_PROFILE_KEY=pk", "KEVRO_MCP_TOKEN=t", "KEEP_ME=1"};
    c.backoffs = {std::chrono::milliseconds(5)};
    return c;
  }

  static bool WaitState(Plugin& p, const std::string& state) {
    for (int i = 0; i < 1000; ++i) {
      if (p.health().state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path root_;
  std::string folder_;
};

TEST_F(ExtprocTest, LoadManifestReadsTheFolderAndRefusesWhatOnlyBuiltInsMayDeclare) {
  rorara::Result<Manifest> m = LoadManifest(folder_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->plugin.id, "echo");
  EXPECT_EQ(m->exec_path, fs::canonical(folder_ + "/plugin.py").string());
  EXPECT_EQ(m->raw_hash.size(), 64u);
  EXPECT_EQ(m->Timeout(), std::chrono::seconds(1));
  EXPECT_EQ(m->PaneScope("main"), "machine");

  struct Case {
    std::string from, to, want;
  };
  const Case cases[] = {
      {"\"exec\": \"plugin.py\"", "\"always_on\": true, \"exec\": \"plugin.py\"",
       "plugin \"echo\": always_on is for built-in plugins; an external plugin can always be "
       "turned off"},
      {"\"name\": \"echo_say\"", "\"name\": \"echo_say\", \"while_locked\": false",
       "plugin \"echo\": tool 0 sets while_locked, which external plugins do not get in v1"},
      {"\"kind\": \"text\"", "\"kind\": \"text\", \"audited\": false",
       "plugin \"echo\": setting 0 sets audited, which external plugins do not get in v1"},
      {"\"plugin.py\"", "\"../plugin.py\"",
       "plugin \"echo\": exec \"../plugin.py\" may not contain .."},
      {"\"plugin.py\"", "\"/bin/sh\"",
       "plugin \"echo\": exec \"/bin/sh\" must be relative to the plugin folder"},
      {"\"timeout_seconds\": 1", "\"timeout_seconds\": 3601",
       "plugin \"echo\": timeout_seconds is 3601, which is not between 1 and 3600"},
      {"\"id\": \"echo\"", "\"id\": \"other\"",
       "plugin \"other\" is in folder \"echo\": the folder must be named after the id"},
      {"\"panes\": [{\"id\": \"main\", \"title\": \"Echo\"}]", "\"panes\": []",
       "plugin \"echo\": command \"page\" has result \"pane_view\", but the manifest declares no "
       "panes"},
  };
  const std::string original = ReadAll(folder_ + "/manifest.json");
  for (const Case& c : cases) {
    WriteFile(folder_ + "/manifest.json", original);
    EditManifest(c.from, c.to);
    rorara::Result<Manifest> bad = LoadManifest(folder_);
    ASSERT_FALSE(bad.ok()) << c.to;
    EXPECT_EQ(bad.error().text(), c.want);
  }
  fs::create_directory_symlink(folder_, root_ / "link");
  EXPECT_EQ(LoadManifest((root_ / "link").string()).error().text(),
            "plugin folder \"link\" is a symlink; install the plugin as a real folder");
}

TEST_F(ExtprocTest, TreeDigestFollowsContentNamesAndRefusesLinks) {
  DigestCache cache;
  rorara::Result<Tree> first = TreeDigest(folder_, &cache);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->digest.size(), 64u);
  EXPECT_EQ(cache.size(), 3u);
  rorara::Result<Manifest> m = LoadManifest(folder_);
  EXPECT_EQ(first->manifest, m->raw_hash);

  // Same size, same second: the racy window forces a fresh read.
  std::string page = ReadAll(folder_ + "/pane/main/index.html");
  WriteFile(folder_ + "/pane/main/index.html", "<p>ECHO</p>");
  rorara::Result<Tree> edited = TreeDigest(folder_, &cache);
  EXPECT_NE(edited->digest, first->digest);
  WriteFile(folder_ + "/pane/main/index.html", page);
  EXPECT_EQ(TreeDigest(folder_, &cache)->digest, first->digest);

  WriteFile(folder_ + "/empty", "");
  EXPECT_NE(TreeDigest(folder_, nullptr)->digest, first->digest);
  fs::remove(folder_ + "/empty");
  chmod((folder_ + "/plugin.py").c_str(), 0644);
  EXPECT_NE(TreeDigest(folder_, nullptr)->digest, first->digest) << "the execute mark counts";
  chmod((folder_ + "/plugin.py").c_str(), 0755);

  fs::create_symlink("plugin.py", folder_ + "/pane/alias");
  rorara::Result<Tree> linked = TreeDigest(folder_, &cache);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text(),
            "pane/alias is not a regular file; a plugin folder may hold only folders and regular "
            "files");
  EXPECT_EQ(cache.size(), 3u) << "a failed walk keeps the last complete one";
}

TEST_F(ExtprocTest, PaneBundlesServeWebFilesOnly) {
  WriteFile(folder_ + "/pane/main/js/app.js", "1");
  WriteFile(folder_ + "/pane/main/IMG.PNG", "png");
  WriteFile(folder_ + "/pane/main/README", "skipped");
  WriteFile(folder_ + "/pane/main/app.js.map", "skipped");
  rorara::Result<std::vector<BundleFile>> files = ReadPaneBundle(folder_, "main");
  ASSERT_TRUE(files.ok()) << files.error().text();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].path, "IMG.PNG");
  EXPECT_EQ((*files)[0].type, "image/png");
  EXPECT_EQ((*files)[1].path, "index.html");
  EXPECT_EQ((*files)[2].path, "js/app.js");
  EXPECT_EQ((*files)[2].type, "text/javascript");

  EXPECT_TRUE(Is(ReadPaneBundle(folder_, "Main").error(), ErrNoPaneBundle));
  rorara::Result<std::vector<BundleFile>> none = ReadPaneBundle(folder_, "side");
  EXPECT_EQ(none.error().text(), "no pane bundle: the plugin has no pane/side folder");
  fs::create_symlink("../../plugin.py", folder_ + "/pane/main/x.js");
  EXPECT_EQ(ReadPaneBundle(folder_, "main").error().text(),
            "x.js is not a regular file; a pane folder may hold only folders and regular files");
}

TEST_F(ExtprocTest, ARunningPluginAnswersItsOperationsAndHidesKeys) {
  rorara::Result<Manifest> m = LoadManifest(folder_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  Config cfg = BaseConfig();
  cfg.daemon_version = "9.9.9";
  rorara::Result<std::shared_ptr<Plugin>> started = Plugin::Start(*m, cfg);
  ASSERT_TRUE(started.ok()) << started.error().text();
  Plugin& p = **started;
  // Before the first start the values are only kept; the run receives them before use.
  EXPECT_FALSE(p.Configure({{"greeting", std::string("hi")}}));
  ASSERT_TRUE(WaitState(p, "running")) << p.health().reason;
  CallContext ctx;
  EXPECT_EQ(p.Status(ctx).summary, "Echoing hi");

  rorara::Result<std::vector<Option>> options = p.Options(ctx, "words", "", {});
  ASSERT_TRUE(options.ok()) << options.error().text();
  EXPECT_EQ(options->size(), 80u);
  rorara::Result<plugin::Result> said = p.Run(ctx, "say", (*options)[3], {}, {});
  ASSERT_TRUE(said.ok()) << said.error().text();
  EXPECT_EQ(said->message, "hi: word 3");
  EXPECT_EQ(p.Run(ctx, "extra", std::nullopt, {}, {}).error().text().rfind(
                "the plugin's answer is not the expected shape: ", 0),
            0u);
  EXPECT_TRUE(Is(p.Run(ctx, "nope", std::nullopt, {}, {}).error(), plugin::ErrNotFound));
  rorara::Result<plugin::Result> pong = p.Action(ctx, "ping", {});
  EXPECT_EQ(pong->message, "pong");
  rorara::Result<std::string> pane = p.PaneCall(Context::Background(), "main", "ping", "{\"a\":1}");
  EXPECT_EQ(*pane, "{\"method\": \"ping\", \"params\": {\"a\": 1}, \"odd\": true}");
  EXPECT_TRUE(Is(p.PaneCall(Context::Background(), "side", "ping", "").error(), plugin::ErrNotFound));

  std::string log = ReadAll(cfg.log_dir + "/stderr.log");
  EXPECT_NE(log.find("initialize {\"daemon_version\": \"9.9.9\", \"protocol\": 1}"), std::string::npos);
  EXPECT_NE(log.find("configure {\"values\": {\"greeting\": \"hi\"}}"), std::string::npos);
  EXPECT_NE(log.find("KEEP_ME"), std::string::npos);
  for (const char* hidden : {"OPENAI_API_KEY", "openai_api_key", "KEVRO_PROFILE_KEY", "KEVRO_MCP_TOKEN"}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
  }

  // Three time-outs in a row end the client; the supervisor starts the program again.
  int first_pid = p.health().pid;
  std::vector<std::future<rorara::Result<plugin::Result>>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return p.Run(ctx, "sleep", std::nullopt, {}, {}); }));
  }
  for (auto& f : slow) EXPECT_TRUE(Is(f.get().error(), ErrTimedOut));
  for (int i = 0; i < 1000 && (p.health().pid == first_pid || p.health().state != "running"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(p.health().pid, first_pid);
  EXPECT_EQ(p.health().reason, "plugin exited: 3 calls in a row timed out");
  EXPECT_EQ(p.Status(ctx).summary, "Echoing hi") << "the settings survive the restart";
  p.Stop();
  EXPECT_EQ(p.health().state, "stopped");
  EXPECT_TRUE(Is(p.Run(ctx, "say", std::nullopt, {}, {}).error(), plugin::ErrNotReady));
}

TEST_F(ExtprocTest, RepeatedCrashesAndAFailedCheckHalt) {
  rorara::Result<Manifest> m = LoadManifest(folder_);
  ASSERT_TRUE(m.ok());
  Config cfg = BaseConfig();
  cfg.base_env.push_back("ECHO_MODE=crash");
  auto p = *Plugin::Start(*m, cfg);
  ASSERT_TRUE(WaitState(*p, "halted"));
  Health h = p->health();
  EXPECT_EQ(h.crashes, 5);
  EXPECT_EQ(h.exit_code, 3);
  plugin::Status st = p->Status(CallContext());
  EXPECT_EQ(st.summary, "the plugin stopped after 5 crashes in 10 minutes, the last with code 3");
  EXPECT_NE(st.detail.find("\n\nLast lines of stderr:\n"), std::string::npos);
  EXPECT_NE(st.detail.find("crashing now"), std::string::npos);

  Config checked = BaseConfig();
  checked.log_dir = (root_ / "log2").string();
  checked.verify = [](const Tree&) { return Errorf("the plugin's files changed since it was turned on"); };
  auto q = *Plugin::Start(*m, checked);
  ASSERT_TRUE(WaitState(*q, "halted"));
  EXPECT_EQ(q->health().reason,
            "the plugin's executable changed and was not started: the plugin's files changed "
            "since it was turned on");
  EXPECT_FALSE(fs::exists(checked.log_dir + "/stderr.log")) << "nothing was started";
}

TEST(ExtprocResult, AnswersAreCheckedAgainstTheDeclaredKinds) {
  struct Case {
    std::string raw;
    std::vector<std::string> allowed;
    std::string want;  // empty: accepted
  };
  const std::string argv65 = [] {
    std::string s = "[";
    for (int i = 0; i < 65; ++i) s += std::string(i ? "," : "") + "\"a\"";
    return s + "]";
  }();
  const Case cases[] = {
      {R"({"kind":"clipboard","value":"v"})", {"text"},
       "the plugin answered a clipboard result where only text was declared"},
      {R"({"kind":"pane","argv":["sh"]})", {"text", "clipboard"},
       "the plugin answered a pane result where only text or clipboard was declared"},
      {R"({"kind":"needs_input","field":{"key":"k","title":"K","secret":false}})", {"text"}, ""},
      {R"({"kind":"needs_input"})", {"text"}, "the plugin asked for input without a field to ask with"},
      {R"({"kind":"pane","argv":)" + argv65 + "}", {"pane"},
       "the plugin answered an argv of 65 entries, at most 64"},
      {R"({"kind":"text","clear_after_seconds":3601})", {"text"},
       "the plugin answered clear_after_seconds 3601, which is not between 0 and 3600"},
      {R"({"kind":"busy"})", {"text"},
       "the plugin answered a result of kind \"busy\", which is not pane, clipboard, text, "
       "pane_view or needs_input"},
  };
  for (const Case& c : cases) {
    rorara::Result<plugin::Result> r = decodeResult(c.raw, c.allowed);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.raw;
    } else {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  EXPECT_EQ(capMessage(std::string(2000, 'a')).size(), 1027u);
  EXPECT_EQ(capMessage("a\x07" "b\nc"), "ab\nc");
}

}  // namespace
}  // namespace rorara::plugin::extproc
