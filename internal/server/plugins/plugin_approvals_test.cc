#include "internal/server/plugins/plugin_approvals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>
#include <sstream>

namespace rorara::server {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "approvals_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

constexpr char kGoldenText[] =
    R"({"Event":{"type":"plugin.call.requested","at":0,"tool":"terminal_list",)"
    R"("decisions":["allow_once","deny"],"plugin":"terminal",)"
    R"("command_line":"list the terminal panes in this workspace","reason":"see the panes",)"
    R"("workspace_id":"w_1"},"Kind":"grant","SecretKey":"","AlsoNeedsScope":"",)"
    R"("RememberKey":"","Origin":"w_1\nt_1\n7","EntryID":""})";
constexpr char kGoldenPrint[] = "b6f25225599c9e1573aee32f7a4c5040f9194558b71962932f7ecd953c332207";

agent::Event Card() {
  agent::Event ev;
  ev.type = "plugin.call.requested";
  ev.at = 1700000000000;
  ev.request_id = "pc-4";
  ev.plugin = "terminal";
  ev.tool = "terminal_list";
  ev.command_line = "list the terminal panes in this workspace";
  ev.decisions = {"allow_once", "deny"};
  ev.reason = "see the panes";
  ev.workspace_id = "w_1";
  ev.workspace_name = "work";
  ev.provider = "claude";
  return ev;
}

// The bytes hashed are fixed: a change of the scheme shows here before it silently stops old
// answers from matching.
TEST(CardPrint, TheHashedBytesAreFixed) {
  EXPECT_EQ(argsFingerprint("{}"),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  cardPrintParts parts{.kind = "grant"};
  EXPECT_EQ(cardPrintText(Card(), parts, "w_1", "t_1", 7), kGoldenText);
  EXPECT_EQ(cardPrintWith(Card(), parts, "w_1", "t_1", 7), kGoldenPrint);
  // Id, time, workspace name and provider never count; the restore print leaves out the
  // reason and the generation; the origin counts.
  agent::Event other = Card();
  other.request_id = "pc-9";
  other.at = 1;
  other.workspace_name = "renamed";
  other.provider = "codex";
  EXPECT_EQ(cardPrintWith(other, parts, "w_1", "t_1", 7), kGoldenPrint);
  other.reason = "another reason";
  EXPECT_NE(cardPrintWith(other, parts, "w_1", "t_1", 7), kGoldenPrint);
  EXPECT_EQ(restorePrint(other, parts, "w_1", "t_1"), restorePrint(Card(), parts, "w_1", "t_1"));
  EXPECT_NE(cardPrintWith(Card(), parts, "w_1", "t_1", 8), kGoldenPrint);
  EXPECT_NE(cardPrintWith(Card(), parts, "w_1", "t_2", 7), kGoldenPrint);
  EXPECT_NE(cardPrintWith(Card(), {.kind = "reclaim"}, "w_1", "t_1", 7), kGoldenPrint);
}

TEST(PendingApprovals, TheFileMirrorsTheRecordsOwnerOnlyOldestFirst) {
  TempFolder dir;
  const std::string path = pendingApprovalsPath(dir.path + "/state.json");
  EXPECT_EQ(path, dir.path + "/pending-approvals.json");
  EXPECT_EQ(pendingApprovalsPath("state.json"), "");
  pendingApprovals a(path);
  agent::Event card = Card();
  card.arguments["reason"] = json::Raw{R"("token=abc123def456")"};
  card.reason = "password=hunter22";
  card.fields = {{"Command", "curl -H 'Authorization: Bearer abcdefghijklmnop1234'"}};
  approvalRecord newer{.approval_id = "pc-2", .kind = "call", .card = persistedCard(card),
                       .created_at = 20, .phase = "awaiting"};
  approvalRecord older{.approval_id = "pc-10", .kind = "call", .created_at = 10,
                       .phase = "awaiting"};
  ASSERT_FALSE(a.add(newer));
  ASSERT_FALSE(a.add(older));
  std::string text = ReadAll(path);
  EXPECT_LT(text.find("\"pc-10\""), text.find("\"pc-2\"")) << text;
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"approval_id\": \"pc-10\"")) << text;
  EXPECT_EQ(text.find("\"arguments\""), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
  EXPECT_EQ(text.find("abcdefghijklmnop1234"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(a.markAnswered("pc-2", {.decision = "allow_once", .resolved_at = 30}));
  EXPECT_EQ(a.find("pc-2")->answer->resolved_at, 30);
  ASSERT_FALSE(a.markStarted("pc-2"));
  EXPECT_EQ(a.find("pc-2")->phase, "started");
  EXPECT_FALSE(a.find("pc-2")->answer);
  std::vector<approvalRecord> back = pendingApprovals(path).read();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].approval_id, "pc-10");
  EXPECT_EQ(back[1].phase, "started");

  ASSERT_FALSE(a.drop({"pc-2", "pc-10"}));
  EXPECT_FALSE(fs::exists(path));
  for (const std::string& junk : {std::string("{}"), std::string("not json")}) {
    std::ofstream(path) << junk;
    EXPECT_TRUE(pendingApprovals(path).read().empty()) << junk;
  }
  // No folder: nothing is stored.
  pendingApprovals none("");
  EXPECT_FALSE(none.add(older));
  EXPECT_FALSE(none.find("pc-10"));
}

}  // namespace
}  // namespace rorara::server
