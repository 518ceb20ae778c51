// The KeePass tools as an agent meets them through `rorara mcp`, with no policy stored: status
// and listing run without a card while the database is unlocked; after a lock the listing
// raises an unlock card that a person answers from a client, a wrong password bringing a
// second card with the plug-in's reason.
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/rorara/mcp_shim_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"
#include "internal/kdbx/kdbx_testing.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::ReadFile;
using daemontest::TempDir;

constexpr char kWorkspace[] = "w_000000000001";
constexpr char kTab[] = "t_000000000001";

class KeePassToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kdbx::testing::HaveCli()) {
      GTEST_SKIP() << "keepassxc-cli is not installed (apt-get install keepassxc)";
    }
    const std::string home = dir_.path();
    ASSERT_FALSE(kdbx::testing::ImportFixture(home + "/fix.kdbx", "pw-fixture-1"));
    std::vector<std::string> env = daemontest::DaemonEnv(home);
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":" + e.substr(5);
    }
    d_.emplace(RORARA_BINARY, home, env);
    fs::create_directories(home + "/work");
    std::ofstream(d_->StatePath())
        << "{\"version\":1,\"workspaces\":[{\"id\":\"" << kWorkspace
        << "\",\"name\":\"work\",\"cwd\":" << Quoted(home + "/work") << ",\"tabs\":[{\"id\":\""
        << kTab << "\",\"name\":\"main\",\"panes\":[]}]}]}";
    InstallFakeClaude(bin_, fake_, home + "/script.json");
    ASSERT_TRUE(d_->Start()) << d_->child().err();
    control_.emplace(d_->port());
    AgentShim agent = StartAgentShim(*control_, kTab, home, fake_, *d_);
    ASSERT_TRUE(agent.shim) << agent.problem;
    agent_ = agent.pane_id;
    shim_ = std::move(agent.shim);
    audit_ = fs::path(d_->StatePath()).parent_path().string() + "/plugins/keepass/audit.log";
  }

  std::string Call(const std::string& tool, const std::string& args) {
    return shim_->Exchange(std::to_string(++next_id_),
                           R"("method":"tools/call","params":{"name":")" + tool +
                               R"(","arguments":)" + args + "}");
  }
  std::future<std::string> CallLater(const std::string& tool, const std::string& args) {
    return std::async(std::launch::async, [this, tool, args] { return Call(tool, args); });
  }
  static std::string Text(const std::string& r) {
    return Field(r, {"result", "content", "0", "text"});
  }
  std::string Action(const std::string& action, const std::string& inputs = "{}") {
    return control_->Request(R"({"type":"plugins.action","plugin":"keepass","action":")" + action +
                             R"(","inputs":)" + inputs + "}");
  }
  std::string Respond(const std::string& id, const std::string& answer) {
    return control_->Request(R"({"type":"plugins.call.respond","pane_id":")" + agent_ +
                             R"(","request_id":")" + id + "\"," + answer + "}");
  }
  // The next stream frame that holds part.
  std::optional<std::string> Frame(const std::string& part) {
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (frames_[i].find(part) != std::string::npos) {
        std::string f = frames_[i];
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<long>(i) + 1);
        return f;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = stream_.Read();
      if (!m) return std::nullopt;
      if (m->second.find(part) != std::string::npos) return m->second;
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::string bin_ = dir_.path() + "/bin";
  std::string fake_ = dir_.path() + "/fake";
  std::optional<daemontest::Daemon> d_;
  std::optional<Control> control_;
  std::unique_ptr<Shim> shim_;
  std::string agent_, audit_;
  Ws stream_;
  std::vector<std::string> frames_;
  int next_id_ = 100;
};

TEST_F(KeePassToolsTest, ReadsRunWithoutACardAndALockedListingAsksToUnlock) {
  std::string r = control_->Request(
      R"({"type":"plugins.settings","plugin":"keepass","values":{"database_path":"~/fix.kdbx"}})");
  ASSERT_EQ(Field(r, {"result"}), "{}") << r;
  r = Action("unlock", R"({"password":"pw-fixture-1"})");
  ASSERT_EQ(Field(r, {"result", "result", "message"}), "KeePass unlocked, 2 entries") << r;

  r = Call("keepass_status", R"({"reason":"is it open"})");
  std::string status = Text(r);
  EXPECT_EQ(Field(status, {"unlocked"}), "true") << r;
  EXPECT_EQ(Field(status, {"database_present"}), "true");
  EXPECT_EQ(Field(status, {"entries"}), "2");
  EXPECT_TRUE(Field(status, {"modified"}).ends_with("Z")) << status;
  r = Call("keepass_ls", R"({"reason":"see the names"})");
  EXPECT_EQ(Text(r), "Root/GitHub\tocto\t[totp]\nRoot/Servers/db1\troot\n") << r;
  EXPECT_EQ(Text(Call("keepass_ls", R"({"reason":"r","filter":"zz"})")), "no entries match");
  EXPECT_NE(ReadFile(audit_).find("listed 0 entries"), std::string::npos) << ReadFile(audit_);

  r = Action("lock");
  ASSERT_EQ(Field(r, {"result", "result", "message"}), "KeePass locked") << r;
  ASSERT_EQ(stream_.Open(d_->port(), "/ws/panes/" + agent_), 101);
  ASSERT_TRUE(Frame(R"("type":"snapshot")"));
  auto listing = CallLater("keepass_ls", R"({"reason":"see the names"})");
  auto card = Frame("plugin.unlock.requested");
  ASSERT_TRUE(card);
  std::string event = Field(*card, {"event"});
  EXPECT_EQ(Field(event, {"plugin"}), "keepass") << event;
  EXPECT_EQ(Field(event, {"tool"}), "keepass_ls");
  EXPECT_EQ(Field(event, {"field"}),
            R"({"key":"password","title":"KeePass master password","secret":true})");
  EXPECT_EQ(Field(event, {"retry_reason"}), "");
  const std::string first = Field(event, {"request_id"});
  std::string state = control_->Request(R"({"type":"state.get"})");
  EXPECT_NE(state.find(R"("pending_plugin_call":{"kind":"unlock","request_id":")" + first),
            std::string::npos)
      << state;

  // A decision is not an answer to an unlock card.
  r = Respond(first, R"("decision":"allow_once")");
  EXPECT_EQ(Field(r, {"error", "message"}),
            "an unlock card takes inputs or the deny decision, not \"allow_once\"")
      << r;
  r = Respond(first, R"("inputs":{"password":"nope"})");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  auto resolved = Frame("plugin.call.resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(Field(*resolved, {"event", "decision"}), "unlocked");
  card = Frame("plugin.unlock.requested");
  ASSERT_TRUE(card);
  event = Field(*card, {"event"});
  EXPECT_EQ(Field(event, {"retry_reason"}), "wrong master password or key file") << event;
  EXPECT_EQ(Field(event, {"field", "key"}), "password");
  r = Respond(Field(event, {"request_id"}), R"("inputs":{"password":"pw-fixture-1"})");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  r = listing.get();
  EXPECT_EQ(Text(r), "Root/GitHub\tocto\t[totp]\nRoot/Servers/db1\troot\n") << r;

  // The rounds' lines name who answered, never what was typed.
  std::string log = ReadFile(audit_);
  EXPECT_EQ(log.find("pw-fixture-1"), std::string::npos);
  EXPECT_EQ(log.find("nope"), std::string::npos);
  EXPECT_NE(log.find(R"x("summary":"Unlock password (answered on local)")x"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace rorara::cmd
