// Pane drivers, and agents driving terminal panes on real pseudo-terminals through the
// terminal plug-in and the server's terminal host.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "internal/plugin/context.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/terminal/terminal.h"
#include "internal/server/panes/pane_drivers.h"
#include "internal/server/plugins/terminal_host.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/term/session.h"

namespace rorara::server {
namespace {

using namespace std::chrono_literals;

state::Pane Term(std::string id) {
  state::Pane p;
  p.id = std::move(id);
  p.kind = std::string(state::kKindTerminal);
  p.status = "running";
  p.cols = 80;
  p.rows = 24;
  return p;
}

// Workspace w_a (folder dir): the agents p_a (claude) and p_b (codex) and the terminal p_t;
// workspace w_b with its own terminal p_o.
state::State Model(const std::string& dir) {
  state::State s;
  state::Workspace a{.id = "w_a", .name = "alpha", .cwd = dir};
  state::Tab t{.id = "t_1", .name = "one"};
  t.panes = {state::testing::AgentPane("p_a", "claude"), state::testing::AgentPane("p_b", "codex"),
             Term("p_t")};
  for (auto& p : t.panes) p.cwd = dir;
  a.tabs = {t};
  state::Workspace b{.id = "w_b", .name = "beta", .cwd = dir};
  state::Tab tb{.id = "t_2", .name = "b"};
  tb.panes = {Term("p_o")};
  b.tabs = {tb};
  s.workspaces = {a, b};
  return s;
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/terminal_drive_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    store_ = state::Store::FromState(Model(dir_), "", dir_);
    srv_ = Server::New(store_.get(), Options{});
  }
  void TearDown() override {
    srv_->Close();
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }
  PaneDrivers& drivers() { return srv_->drivers(); }
  std::optional<state::PaneDriver> stored(const std::string& id) {
    return store_->GetPane(id)->driver;
  }

  const DriverCaller a_{"p_a", "w_a", "claude"};
  const DriverCaller b_{"p_b", "w_a", "codex"};
  std::string dir_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> srv_;
};

TEST_F(DriveTest, GrantKindsFollowTheRecord) {
  EXPECT_TRUE(Is(drivers().grantDriver("p_t", a_, "transfer"), errDriverChanged()));
  EXPECT_TRUE(Is(drivers().grantDriver("p_t", a_, "reclaim"), plugin::ErrNotReady));
  ASSERT_FALSE(drivers().grantDriver("p_t", a_, "grant"));
  EXPECT_EQ(stored("p_t")->agent_pane, "p_a");
  EXPECT_EQ(stored("p_t")->vendor, "claude");
  // The driver itself always succeeds, whatever the kind.
  EXPECT_FALSE(drivers().grantDriver("p_t", a_, "whatever"));
  EXPECT_TRUE(Is(drivers().grantDriver("p_t", b_, "grant"), errDriverChanged()));
  Error unknown = drivers().grantDriver("p_t", b_, "steal");
  EXPECT_EQ(unknown.text(), "unknown grant kind \"steal\"");
  ASSERT_FALSE(drivers().grantDriver("p_t", b_, "transfer"));
  EXPECT_EQ(drivers().driverOf("p_t")->agent_pane, "p_b");

  // The person takes it over by typing; another agent may then reclaim it.
  EXPECT_FALSE(drivers().grantFreeOf("p_t").person_marked);
  EXPECT_TRUE(drivers().takeOver("p_t"));
  EXPECT_EQ(stored("p_t")->state, "human");
  EXPECT_EQ(stored("p_t")->agent_pane, "p_b");
  EXPECT_TRUE(drivers().grantFreeOf("p_t").person_marked);
  EXPECT_FALSE(drivers().takeOver("p_t"));
  ASSERT_FALSE(drivers().grantDriver("p_t", a_, "reclaim"));
  EXPECT_EQ(stored("p_t")->agent_pane, "p_a");

  EXPECT_EQ(drivers().grantDriver("p_a", a_, "grant").text(),
            "pane p_a is an agent pane; only a terminal pane is driven");
  EXPECT_TRUE(Is(drivers().grantDriver("p_zz", a_, "grant"), state::ErrNotFound));
  EXPECT_EQ(drivers().grantDriver("", a_, "grant").text(), "pane_id is required");
}

TEST_F(DriveTest, TakeoverHandbackReleaseAndHandoff) {
  // A free pane: takeover changes nothing and marks nothing; typing into it marks it.
  EXPECT_FALSE(*drivers().takeOverChecked("p_t"));
  EXPECT_FALSE(drivers().grantFreeOf("p_t").person_marked);
  EXPECT_EQ(drivers().handBack("p_t").text(),
            "pane p_t was not taken over from an agent, so there is nothing to hand back");
  EXPECT_FALSE(*drivers().release("p_t"));
  EXPECT_TRUE(drivers().grantFreeOf("p_t").person_marked);

  ASSERT_FALSE(drivers().grantDriver("p_t", a_, "grant"));
  EXPECT_EQ(drivers().handoffToPerson("p_t", b_, "x").text(),
            "pane p_t is not driven by agent pane p_b");
  std::string note = std::string(250, 'n') + "\xff";
  ASSERT_FALSE(drivers().handoffToPerson("p_t", a_, "pw\xff" + note));
  EXPECT_EQ(stored("p_t")->state, "human");
  EXPECT_EQ(stored("p_t")->note, "pw" + std::string(198, 'n'));
  ASSERT_FALSE(drivers().handBack("p_t"));
  EXPECT_EQ(stored("p_t")->state, "agent");
  EXPECT_EQ(stored("p_t")->note, "");
  EXPECT_TRUE(*drivers().release("p_t"));
  EXPECT_FALSE(stored("p_t"));

  // An agent pane that goes away frees what it drove and what the person took from it.
  ASSERT_FALSE(drivers().grantDriver("p_t", a_, "grant"));
  ASSERT_TRUE(drivers().takeOver("p_t"));
  EXPECT_TRUE(drivers().dropAgentDriver("p_a"));
  EXPECT_FALSE(drivers().driverOf("p_t"));
  EXPECT_FALSE(stored("p_t"));
  EXPECT_FALSE(drivers().dropAgentDriver("p_a"));
}

TEST_F(DriveTest, TypingNeedsTheDriver) {
  int wrote = 0;
  auto write = [&] {
    ++wrote;
    return Error{};
  };
  EXPECT_TRUE(Is(drivers().typeAsDriver("p_t", a_, write), plugin::terminal::ErrNotDriver));
  ASSERT_FALSE(drivers().grantDriver("p_t", a_, "grant"));
  EXPECT_TRUE(Is(drivers().typeAsDriver("p_t", b_, write), plugin::terminal::ErrNotDriver));
  EXPECT_FALSE(drivers().typeAsDriver("p_t", a_, write));
  ASSERT_TRUE(drivers().takeOver("p_t"));
  EXPECT_TRUE(Is(drivers().typeAsDriver("p_t", a_, write), plugin::terminal::ErrPersonHolds));
  EXPECT_TRUE(Is(drivers().typeAsDriver("p_t", b_, write), plugin::terminal::ErrPersonHolds));
  EXPECT_EQ(wrote, 1);
}

// The terminal plug-in over the server's host, called as the agent pane p_a.
class AgentTerminalTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    host_ = std::make_shared<terminalHost>(*srv_);
    plugin_ = plugin::terminal::Plugin::New(host_);
  }
  plugin::WorkspaceRef ws(const std::string& caller = "p_a") {
    return plugin::WorkspaceRef{
        .id = "w_a", .caller_cwd = dir_, .caller_pane = caller, .caller_vendor = "claude"};
  }
  Result<std::string> call(const std::string& tool, const std::string& args,
                           const std::string& caller = "p_a") {
    auto r = plugin_->Call(plugin::CallContext(), tool, args, ws(caller));
    if (!r.ok()) return r.error();
    return r->text;
  }
  // Opens a pane and waits until its login shell answers.
  std::string openShell(const std::string& args) {
    auto opened = call("terminal_open", args);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    auto doc = json::Document::Parse(*opened);
    return std::string(doc->root().Find("pane_id")->String());
  }
  std::string field(const std::string& text, std::string_view key) {
    auto doc = json::Document::Parse(text);
    auto v = doc->root().Find(key);
    if (!v) return "";
    return std::string(v->IsString() ? v->String() : v->raw());
  }
  const plugin::terminal::Caller caller_{"p_a", "w_a", "claude", ""};
  std::shared_ptr<terminalHost> host_;
  std::shared_ptr<plugin::terminal::Plugin> plugin_;
};

TEST_F(AgentTerminalTest, OpenSendReadOnARealShell) {
  ::setenv("SHELL", "/bin/sh", 1);
  std::string id = openShell(R"({"command":"sleep 300","title":"build"})");
  auto pane = store_->GetPane(id);
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->opened_by, "p_a");
  EXPECT_EQ(pane->title, "build");
  EXPECT_EQ(pane->command, (std::vector<std::string>{"/bin/sh", "-c",
                                                     "sleep 300; exec \"${SHELL:-/bin/sh}\" -l"}));
  EXPECT_EQ(store_->TabIDForPane(id).first, "t_1");
  auto listed = call("terminal_list", "");
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->find(R"("pane_id":")" + id + R"(","title":"build","cwd":")" + dir_ +
                         R"(","command":"sleep 300","running":true,"driver":"you"})"),
            std::string::npos)
      << *listed;

  // A plain shell in the caller's own folder for the typing.
  id = openShell("{}");
  EXPECT_EQ(store_->GetPane(id)->cwd, dir_);
  EXPECT_TRUE(store_->GetPane(id)->command.empty());
  auto sent = call("terminal_send",
                   R"({"pane_id":")" + id + R"x(","text":"echo $((6*7))","wait_for":"42"})x");
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(field(*sent, "matched"), "true") << *sent;
  EXPECT_EQ(field(*sent, "timed_out"), "false");
  EXPECT_NE(sent->find("echo $((6*7))"), std::string::npos) << *sent;

  auto read = call("terminal_read", R"({"pane_id":")" + id + R"(","what":"lines","lines":5})");
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_NE(field(*read, "text").find("42"), std::string::npos) << *read;
  EXPECT_EQ(field(*read, "cols"), "80");
  EXPECT_EQ(field(*read, "rows"), "24");
  EXPECT_EQ(field(*read, "alt_screen"), "false");
  EXPECT_EQ(field(*read, "exit_code"), "null");

  // A wait that never matches ends at its limit.
  auto start = std::chrono::steady_clock::now();
  sent = call("terminal_send", R"({"pane_id":")" + id +
                                   R"(","text":"true","wait_for":"never-shown","timeout_s":1})");
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(field(*sent, "timed_out"), "true");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Another agent may neither type nor read; the person's typing takes the pane over.
  EXPECT_EQ(
      call("terminal_send", R"({"pane_id":")" + id + R"(","text":"ls"})", "p_b").error().text(),
      "you do not drive this terminal; call terminal_takeover: not ready");
  EXPECT_TRUE(Is(call("terminal_read", R"({"pane_id":")" + id + R"("})", "p_b").error(),
                 plugin::terminal::errPaneChangedHands()));
  ASSERT_TRUE(srv_->drivers().takeOver(id));
  EXPECT_EQ(call("terminal_send", R"({"pane_id":")" + id + R"(","text":"ls"})").error().text(),
            "the person has taken over this terminal; do not reclaim it unless they ask you to, "
            "then call terminal_takeover: not ready");
  EXPECT_TRUE(call("terminal_read", R"({"pane_id":")" + id + R"("})").ok());
  ASSERT_FALSE(srv_->drivers().handBack(id));

  // The shell exits nonzero: the pane stays, reads show it, sends are refused.
  sent = call("terminal_send", R"({"pane_id":")" + id + R"(","text":"exit 3"})");
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  for (int i = 0; i < 500 && store_->GetPane(id)->status != "exited"; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(store_->GetPane(id)->status, "exited");
  read = call("terminal_read", R"({"pane_id":")" + id + R"("})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(field(*read, "exited"), "true");
  EXPECT_EQ(field(*read, "exit_code"), "3");
  EXPECT_EQ(call("terminal_send", R"({"pane_id":")" + id + R"(","text":"ls"})").error().text(),
            "the process has exited: not ready");
  auto watch = host_->Watch(Context::Background(), caller_, id);
  ASSERT_TRUE(watch.ok());
  EXPECT_FALSE((*watch)->Recv());
}

TEST_F(AgentTerminalTest, ACommandEndingInACommentSwallowsTheWrapper) {
  std::string id = openShell(R"({"command":"false # note"})");
  // The comment hides the exec of the login shell, so the pane's process ends with the
  // command, and its failure keeps the pane.
  for (int i = 0; i < 1500 && store_->GetPane(id)->status == "running"; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(store_->GetPane(id)->status, "exited");
  EXPECT_EQ(store_->GetPane(id)->exit_code, 1);
}

TEST_F(AgentTerminalTest, ReachStopsAtTheWorkspace) {
  for (const char* tool : {"terminal_read", "terminal_send"}) {
    auto r = call(tool, R"({"pane_id":"p_o","text":"ls"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "no terminal pane p_o: not found");
  }
  EXPECT_TRUE(Is(host_->Snapshot(caller_, "p_o").error(), plugin::ErrNotFound));
  EXPECT_TRUE(Is(host_->Send(caller_, "p_o", "x"), plugin::ErrNotFound));
  EXPECT_TRUE(Is(host_->Grant(caller_, "p_o", "grant"), plugin::ErrNotFound));
  // A pane of the workspace without a live session: its stored state, and a closed watch.
  ASSERT_FALSE(host_->Grant(caller_, "p_t", "grant"));
  auto snap = host_->Snapshot(caller_, "p_t");
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->data, "");
  EXPECT_EQ(snap->cols, 80);
  EXPECT_TRUE(Is(host_->Send(caller_, "p_t", "x"), plugin::terminal::ErrExited));
  EXPECT_FALSE((*host_->Watch(Context::Background(), caller_, "p_t"))->Recv());
  EXPECT_TRUE(Is(host_->Handoff({.pane_id = "p_b", .workspace_id = "w_a"}, "p_t", "n"),
                 plugin::terminal::ErrNotDriver));
  ASSERT_FALSE(host_->Handoff(caller_, "p_t", "type the password"));
  EXPECT_EQ(stored("p_t")->note, "type the password");

  auto [gone, known] = host_->FolderGone(dir_ + "/missing");
  EXPECT_TRUE(gone);
  EXPECT_TRUE(known);
  auto refused = call("terminal_open", R"({"cwd":")" + dir_ + R"(/missing"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "terminal_open: cwd is not a folder on this machine: bad request");
}

}  // namespace
}  // namespace rorara::server
