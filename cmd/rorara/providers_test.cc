// Where the agent CLIs are and who is signed in, against the built daemon with only the
// fake claude first on PATH: the catalog's command records at start, the missing codex in
// its log and at a codex pane's start, a command override, provider.resolve and its
// refusals, and the sign-in probe's answers, time limit and quiet repeats.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProvidersTest : public AgentPaneFixture {
 protected:
  std::string Catalog(Control& c, const std::string& vendor, const std::string& field) {
    return Field(c.Request(R"({"type":"state.get"})"), {"result", "state", "catalog", vendor, field});
  }
  int AuthRuns() {
    std::ifstream in(fake_ + "/auth_runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

TEST_F(ProvidersTest, CommandsAndSignInAtStart) {
  InstallFake(R"({"auth":{"loggedIn":true,"authMethod":"oauth","email":"alice@example.com"}})");
  Start();
  Control c(d_->port());
  ASSERT_TRUE(WaitFor([&] { return !Catalog(c, "claude", "auth").empty(); }))
      << c.Request(R"({"type":"state.get"})") << d_->child().err();
  EXPECT_EQ(Catalog(c, "claude", "command"),
            R"({"resolved":")" + bin_ + R"(/claude","source":"path"})");
  std::string auth = Catalog(c, "claude", "auth");
  EXPECT_EQ(Field(auth, {"signed_in"}), "true") << auth;
  EXPECT_EQ(Field(auth, {"method"}), "oauth");
  EXPECT_EQ(Field(auth, {"account"}), "al\u2022\u2022\u2022@example.com");
  EXPECT_GT(std::stoll(Field(auth, {"checked_at"})), 1700000000);

  EXPECT_EQ(Catalog(c, "codex", "command"),
            R"({"missing":true,"shell":"sh","install":{"argv":[],"text":"npm install -g @openai/codex"}})");
  EXPECT_TRUE(d_->child().WaitForErr(
      "rorara: codex not found (searched the daemon PATH and the sh interactive shell)"));
  std::string r = c.Request(
      R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
      R"(","kind":"agent","agent":{"vendor":"codex","permission_mode":"default"}})");
  EXPECT_NE(r.find("codex not found. Looked in the daemon PATH and in your interactive shell "
                   "(sh). Set the command under Settings, Providers."),
            std::string::npos)
      << r;

  // provider.resolve: trimmed vendor, unknown vendor, old protocol.
  EXPECT_EQ(Field(c.Request(R"({"type":"provider.resolve","vendor":" codex "})"), {"result"}),
            "{}");
  r = c.Request(R"({"type":"provider.resolve","vendor":"gemini"})");
  EXPECT_EQ(Field(r, {"error", "message"}), "no adapter installed for agent vendor \"gemini\"")
      << r;
  EXPECT_EQ(Field(r, {"error", "code"}), "bad_request") << r;
  {
    Control old(d_->port(), 1);
    r = old.Request(R"({"type":"provider.resolve"})");
    EXPECT_EQ(Field(r, {"error", "message"}), "provider.resolve requires protocol 2") << r;
  }

  // The same sign-in found again stores a new check time and sends no state.changed: the
  // first state.changed after the probe is the rename's.
  const std::string before = Field(Catalog(c, "claude", "auth"), {"checked_at"});
  const int runs = AuthRuns();
  // A check time of its own, so the repeat's answer can be told from the first.
  std::this_thread::sleep_for(1100ms);
  const size_t seen = c.events().size();
  EXPECT_EQ(Field(c.Request(R"({"type":"provider.resolve","vendor":"claude"})"), {"result"}),
            "{}");
  ASSERT_TRUE(WaitFor([&] {
    return AuthRuns() > runs && Field(Catalog(c, "claude", "auth"), {"checked_at"}) != before;
  }));
  c.Request(R"({"type":"tab.rename","tab_id":")" + std::string(kTab) + R"(","name":"renamed"})");
  ASSERT_TRUE(c.WaitEvent("renamed"));
  for (size_t i = seen; i < c.events().size(); ++i) {
    if (c.events()[i].find("state.changed") == std::string::npos) continue;
    EXPECT_NE(c.events()[i].find("renamed"), std::string::npos) << c.events()[i];
    break;
  }
}

TEST_F(ProvidersTest, OverrideAndASlowSignInProbe) {
  // The fake answers after 11 s, past the probe's 10 s limit.
  InstallFake(R"({"auth_sleep":11,"auth":{"loggedIn":true}})");
  fs::create_directories(dir_.path() + "/other");
  const std::string codex = dir_.path() + "/other/my-codex";
  std::ofstream(codex) << "#!/bin/sh\necho 'Not logged in'\nexit 1\n";
  ::chmod(codex.c_str(), 0755);
  Start(R"({"providers":{"codex":{"command":)" + Quoted(codex) + "}}}");
  Control c(d_->port());
  ASSERT_TRUE(WaitFor([&] { return !Catalog(c, "codex", "auth").empty(); }))
      << d_->child().err();
  EXPECT_EQ(Catalog(c, "codex", "command"), R"({"resolved":")" + codex + R"(","source":"override"})");
  EXPECT_EQ(Field(Catalog(c, "codex", "auth"), {"signed_in"}), "false");
  EXPECT_TRUE(d_->child().WaitForErr("rorara: claude auth status: ", 30s)) << d_->child().err();
  EXPECT_EQ(Catalog(c, "claude", "auth"), "");
}

}  // namespace
}  // namespace rorara::cmd
