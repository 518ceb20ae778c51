// The grant questions and cards of terminal_open, terminal_read and terminal_send.
#include <gtest/gtest.h>

#include "internal/plugin/terminal/terminal.h"
#include "internal/plugin/terminal/terminal_testing.h"

namespace rorara::plugin::terminal {
namespace {

WorkspaceRef Me() {
  return WorkspaceRef{
      .id = "w_1", .caller_cwd = "/home/me", .caller_pane = "p_me", .caller_vendor = "claude"};
}

class TerminalToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->SetPanes({terminal::Pane{.id = "p_t", .title = "build", .cwd = "/src", .cols = 80}});
  }
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>();
  std::shared_ptr<Plugin> p_ = Plugin::New(host_);
};

TEST_F(TerminalToolsTest, ReadAndSendAskOnlyForAPaneTheCallerDoesNotDrive) {
  const std::string read = R"({"pane_id":"p_t"})";
  const std::string send = R"({"pane_id":"p_t","text":"ls"})";
  struct Row {
    DriverRecord rec;
    const char* read_kind;  // "" handled without a request
    const char* send_kind;  // "" handled without a request, "refused" the person-holds refusal
    const char* line;
  };
  const Row rows[] = {
      {{.state = "agent", .agent_pane = "p_me", .vendor = "claude"}, "", "", ""},
      {{.state = "human", .agent_pane = "p_me", .vendor = "claude"}, "", "refused", ""},
      {{.state = "agent", .agent_pane = "p_other", .vendor = "codex"},
       "transfer",
       "transfer",
       "Claude wants to take build from Codex"},
      {{.state = "human", .agent_pane = "p_other", .vendor = "codex"},
       "reclaim",
       "reclaim",
       "Claude wants to take build back"},
      {{.state = "free"}, "grant", "grant", "Claude wants to drive build"},
  };
  for (const Row& r : rows) {
    host_->SetDriver("p_t", r.rec);
    auto rn = p_->NeedsGrant("terminal_read", read, Me());
    ASSERT_TRUE(rn.ok()) << r.rec.state;
    EXPECT_TRUE(rn->needed);
    EXPECT_EQ(rn->request ? rn->request->kind : "", r.read_kind);
    auto sn = p_->NeedsGrant("terminal_send", send, Me());
    if (std::string(r.send_kind) == "refused") {
      ASSERT_FALSE(sn.ok());
      EXPECT_TRUE(Is(sn.error(), errPersonHolds()));
      continue;
    }
    ASSERT_TRUE(sn.ok());
    EXPECT_EQ(sn->request ? sn->request->kind : "", r.send_kind);
    if (sn->request) {
      EXPECT_EQ(sn->request->pane_id, "p_t");
      EXPECT_EQ(sn->request->preview.command_line, r.line);
      ASSERT_EQ(sn->request->preview.fields.size(), 3u);
      EXPECT_EQ(sn->request->preview.fields[2].value, "shell");
    }
  }
  auto unknown = p_->NeedsGrant("terminal_send", R"({"pane_id":"p_x","text":"ls"})", Me());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "no terminal pane p_x: not found");
  EXPECT_FALSE(p_->NeedsGrant("terminal_send", R"({"pane_id":"p_t","keys":["F13"]})", Me()).ok());
}

TEST_F(TerminalToolsTest, Cards) {
  struct Row {
    const char* tool;
    const char* args;
    const char* line;
    std::vector<std::string> labels;
  };
  const Row rows[] = {
      {"terminal_open",
       R"({"command":"sleep 300","title":"build"})",
       "open sleep 300 in /home/me",
       {"Command", "Directory", "Title"}},
      {"terminal_open", R"({"cwd":"/tmp"})", "open a shell in /tmp", {"Command", "Directory"}},
      {"terminal_read",
       R"({"pane_id":"p_t"})",
       "read build (screen)",
       {"Pane", "Directory", "Command"}},
      {"terminal_read",
       R"({"pane_id":"p_t","what":"lines","lines":7})",
       "read build (last 7 lines)",
       {"Pane", "Directory", "Command"}},
      {"terminal_send",
       R"({"pane_id":"p_t","text":"make\nmake test","keys":["C-c"],"wait_for":"ok"})",
       "type into build: make\\nmake test keys C-c",
       {"Pane", "Directory", "Command", "Text", "Keys", "Wait for"}},
  };
  for (const Row& r : rows) {
    auto card = p_->Preview(r.tool, r.args, Me());
    ASSERT_TRUE(card.ok()) << r.args << ": " << card.error().text();
    EXPECT_EQ(card->command_line, r.line);
    std::vector<std::string> labels;
    for (const Field& f : card->fields) labels.push_back(f.label);
    EXPECT_EQ(labels, r.labels) << r.args;
  }
  // A refused open shows no card.
  EXPECT_FALSE(p_->Preview("terminal_open", R"({"cwd":"src"})", Me()).ok());
  EXPECT_FALSE(p_->NeedsGrant("terminal_open", R"({"cwd":"src"})", Me()).ok());
  auto open = p_->NeedsGrant("terminal_open", R"({"command":"ls"})", Me());
  ASSERT_TRUE(open.ok());
  EXPECT_FALSE(open->needed);
  EXPECT_FALSE(open->request);
}

}  // namespace
}  // namespace rorara::plugin::terminal
