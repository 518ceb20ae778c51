// Saved Codex conversations from real files: the workspace listing, the machine's
// inventory, deletion through the fake app server with its proof on disk, and thread names.
#include "internal/agent/codex/saved_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/fake_codex_testing.h"
#include "internal/agent/codex/rollout.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/codex/wire.h"
#include "internal/agent/contract.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {
namespace {

namespace fs = std::filesystem;

constexpr char kU1[] = "11111111-1111-4111-8111-111111111111";
constexpr char kU2[] = "22222222-2222-4222-8222-222222222222";
constexpr char kU3[] = "33333333-3333-4333-8333-333333333333";

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string Rollout(const std::string& cwd, const std::string& prompt) {
  auto item = [](const std::string& type, const std::string& id, const std::string& text) {
    return R"({"timestamp":"2025-01-02T10:00:01Z","type":"event_msg","payload":{"type":"item_completed","item":{"type":")" +
           type + R"(","id":")" + id + R"(","content":[{"type":"text","text":")" + text +
           R"("}]}}})" + "\n";
  };
  return R"({"timestamp":"2025-01-02T10:00:00Z","type":"session_meta","payload":{"id":"x","cwd":")" +
         cwd + R"(","cli_version":"0.162.0"}})" + "\n" +
         R"({"timestamp":"2025-01-02T10:00:00Z","type":"event_msg","payload":{"type":"task_started","turn_id":"t1"}})" +
         "\n" + item("UserMessage", "u1", prompt) + item("AgentMessage", "a1", "hi there") +
         R"({"timestamp":"2025-01-02T10:00:02Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"t1"}})" +
         "\n";
}

// The fixture home: u1 (named in the index) and u2 (newer day) in the workspace, u3 in
// "/other".
struct Home {
  fs::path home;
  fs::path work;
  explicit Home(const fs::path& root) : home(root / "codex-home"), work(root / "work") {
    fs::create_directories(work);
    Write(u1(), Rollout(work.string(), "hello"));
    Write(home / "sessions/2025/01/03" / (std::string("rollout-2025-01-03T10-00-00-") + kU2 + ".jsonl"),
          Rollout(work.string(), "second try"));
    Write(home / "sessions/2025/01/01" / (std::string("rollout-2025-01-01T10-00-00-") + kU3 + ".jsonl"),
          Rollout("/other", "elsewhere"));
    Write(home / "session_index.jsonl",
          std::string(R"({"id":")") + kU1 +
              R"(","thread_name":"My chat","updated_at":"2025-01-02T10:05:00Z"})" + "\n");
  }
  fs::path u1() const {
    return home / "sessions/2025/01/02" / (std::string("rollout-2025-01-02T10-00-00-") + kU1 + ".jsonl");
  }
};

class SavedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("codex-saved-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    h_ = std::make_unique<Home>(root_);
    adapter_.codex_home = h_->home.string();
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::unique_ptr<Home> h_;
  Adapter adapter_;
};

TEST(SavedNames, IDsKeysAndRolloutNames) {
  EXPECT_TRUE(IsThreadID(kU1));
  EXPECT_TRUE(IsThreadID("ABCDEF01-1111-4111-8111-111111111111"));
  for (std::string_view bad : {"", "11111111-1111-4111-8111", "11111111-1111-4111-8111-11111111111g",
                               "11111111_1111-4111-8111-111111111111"}) {
    EXPECT_FALSE(IsThreadID(bad)) << bad;
  }
  // Cleaned, never lower-cased: "/w/App" is another folder than "/w/app" here.
  EXPECT_EQ(folderKey("/w/app/"), "/w/app");
  EXPECT_EQ(folderKey("/w/./x/../app//"), "/w/app");
  EXPECT_NE(folderKey("/w/App"), folderKey("/w/app"));
  EXPECT_EQ(rolloutIDFromPath(std::string("/s/rollout-2025-01-02T10-00-00-") + kU1 + ".jsonl"), kU1);
  EXPECT_EQ(rolloutIDFromPath(std::string("rollout--") + kU1 + ".jsonl"), "");  // nothing between
  EXPECT_EQ(rolloutIDFromPath(std::string("rollout-x") + kU1 + ".jsonl"), "");   // no "-" before
  EXPECT_EQ(rolloutIDFromPath(std::string("rollout-2025-") + kU1 + ".json"), "");
  EXPECT_EQ(rolloutIDFromPath("notes.txt"), "");
}

TEST_F(SavedSessions, TheWorkspaceListingNamesDatesAndCountsItsThreads) {
  SessionListingCoverage cov;
  Result<SessionList> list = adapter_.ListSessionsCovered(Context::Background(), h_->work.string(), 30, &cov);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->sessions.size(), 2u);  // u3 is recorded elsewhere
  EXPECT_EQ(list->sessions[0].session_id, kU2);
  EXPECT_EQ(list->sessions[0].title, "second try");
  EXPECT_EQ(list->sessions[1].session_id, kU1);
  EXPECT_EQ(list->sessions[1].title, "My chat");
  EXPECT_EQ(list->sessions[1].updated_at, 1735812300000);
  EXPECT_EQ(list->sessions[1].turns, 1);
  EXPECT_EQ(list->sessions[1].capabilities, std::vector<std::string>{"delete_saved"});
  EXPECT_FALSE(list->more);
  EXPECT_TRUE(cov.Complete());
  Result<std::string> js = json::Encode(list->sessions[1]);
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(*js, std::string(R"({"session_id":")") + kU1 +
                     R"(","title":"My chat","updated_at":1735812300000,"turns":1,"capabilities":["delete_saved"]})");

  // A limit of 1 keeps the newest and says more; a folder differing in letter case lists none.
  list = adapter_.ListSessions(Context::Background(), h_->work.string(), 1);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->sessions.size(), 1u);
  EXPECT_TRUE(list->more);
  std::string upper = h_->work.string();
  upper.back() = char(std::toupper(upper.back()));
  list = adapter_.ListSessions(Context::Background(), upper, 30);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->sessions.empty());

  // A folder named like a rollout makes the listing incomplete; a stray text file does not.
  Write(h_->home / "sessions/2025/01/02/notes.txt", "x");
  SessionListingCoverage cov2;
  ASSERT_TRUE(adapter_.ListSessionsCovered(Context::Background(), h_->work.string(), 30, &cov2).ok());
  EXPECT_TRUE(cov2.Complete());
  fs::create_directories(h_->home / "sessions/2025/01/02" /
                         "rollout-2025-01-02T11-00-00-44444444-4444-4444-8444-444444444444.jsonl");
  ASSERT_TRUE(adapter_.ListSessionsCovered(Context::Background(), h_->work.string(), 30, &cov2).ok());
  EXPECT_FALSE(cov2.Complete());
}

TEST_F(SavedSessions, AFifoInTheIndexsPlaceFailsAtOnce) {
  fs::remove(h_->home / "session_index.jsonl");
  ASSERT_EQ(::mkfifo((h_->home / "session_index.jsonl").c_str(), 0600), 0);
  Result<SessionList> list = adapter_.ListSessions(Context::Background(), h_->work.string(), 30);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text(), "codex: session index is not a regular file");
  // The inventory goes on without names and says it is incomplete.
  Result<ConversationInventory> inv = adapter_.ListConversations(Context::Background());
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(inv->incomplete);
  EXPECT_EQ(inv->conversations.size(), 3u);
  // A FIFO in a rollout's place is unreadable, not a hang.
  fs::remove(h_->u1());
  ASSERT_EQ(::mkfifo(h_->u1().c_str(), 0600), 0);
  SessionListingCoverage cov;
  fs::remove(h_->home / "session_index.jsonl");
  list = adapter_.ListSessionsCovered(Context::Background(), h_->work.string(), 30, &cov);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->sessions.size(), 1u);
  EXPECT_FALSE(cov.Complete());
}

TEST_F(SavedSessions, TheInventoryListsEveryFolderAndMarksStrayFiles) {
  Result<ConversationInventory> inv = adapter_.ListConversations(Context::Background());
  ASSERT_TRUE(inv.ok()) << inv.error().text();
  ASSERT_EQ(inv->conversations.size(), 3u);
  EXPECT_FALSE(inv->truncated);
  EXPECT_FALSE(inv->incomplete);
  EXPECT_EQ(inv->source, "codex_home_sessions");
  std::map<std::string, SavedCodexConversation> by;
  for (const auto& c : inv->conversations) by[c.session_id] = c;
  EXPECT_EQ(by[kU3].folder, "/other");
  EXPECT_EQ(by[kU1].title, "My chat");
  EXPECT_EQ(by[kU1].folder, h_->work.string());
  Write(h_->home / "sessions/2025/01/02/notes.txt", "x");
  inv = adapter_.ListConversations(Context::Background());
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(inv->incomplete);
  EXPECT_EQ(inv->conversations.size(), 3u);

  // No sessions folder: empty and complete; a link in its place: refused.
  fs::rename(h_->home / "sessions", root_ / "elsewhere");
  inv = adapter_.ListConversations(Context::Background());
  ASSERT_TRUE(inv.ok());
  EXPECT_TRUE(inv->conversations.empty());
  EXPECT_FALSE(inv->incomplete);
  fs::create_directory_symlink(root_ / "elsewhere", h_->home / "sessions");
  inv = adapter_.ListConversations(Context::Background());
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().text(), "Codex history root is unavailable");
}

TEST_F(SavedSessions, DeletionRefusesBeforeStartingAnything) {
  adapter_.binary = "/nonexistent/codex";  // any start would fail loudly
  struct Case {
    std::vector<std::string> folders;
    std::string id;
    std::string want;
    bool not_found;
  };
  std::string upper = h_->work.string();
  upper.back() = char(std::toupper(upper.back()));
  const Case cases[] = {
      {{h_->work.string()}, "not-a-uuid", "codex: invalid saved session identity", false},
      {{}, kU1, "codex: invalid saved session identity", false},
      {{h_->work.string()}, kU3,
       "codex: saved session is not in this workspace: agent: saved conversation not found in this workspace",
       true},
      {{upper}, kU1,
       "codex: saved session is not in this workspace: agent: saved conversation not found in this workspace",
       true},
      {{h_->work.string()}, "44444444-4444-4444-8444-444444444444",
       "codex: saved session is absent: agent: saved conversation not found in this workspace", true},
  };
  for (const Case& c : cases) {
    Error err = adapter_.DeleteSavedSession(Context::Background(), c.folders, c.id);
    EXPECT_EQ(err.text(), c.want) << c.id;
    EXPECT_EQ(Is(err, ErrSavedSessionNotFound), c.not_found) << c.id;
  }
}

TEST(Names, RolloutNotReadyIsRecognisedThroughWrapping) {
  Error ready = Errorf("codex: rename thread: {}: {}", "thread/name/set",
                       RPCErrorValue(RPCError{-32603, "Rollout for thread x is empty", {}}));
  EXPECT_TRUE(IsRolloutNotReady(ready));
  EXPECT_FALSE(IsRolloutNotReady(RPCErrorValue(RPCError{-32602, "Rollout for thread x is empty", {}})));
  EXPECT_FALSE(IsRolloutNotReady(NewError("rollout is empty")));
  EXPECT_FALSE(IsRolloutNotReady(Error()));
}

}  // namespace

namespace fakecodex {
namespace {

class FakeDelete : public FakeCodex {
 protected:
  void SetUp() override {
    FakeCodex::SetUp();
    h_ = std::make_unique<Home>(dir_);
    adapter_.codex_home = h_->home.string();
    adapter_.environ->push_back("CODEX_HOME=" + h_->home.string());
    adapter_.binary = (dir_ / "bin/codex").string();
  }
  std::unique_ptr<Home> h_;
};

TEST_F(FakeDelete, ADeletionIsProvedOnDisk) {
  Error err = adapter_.DeleteSavedSession(Context::Background(), {h_->work.string()}, kU1);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(fs::exists(h_->u1()));
  EXPECT_EQ(InMethods(), (std::vector<std::string>{"initialize", "initialized", "thread/delete"}));
  json::Document run = Run();
  std::vector<std::string> argv;
  for (json::Value v : run.root().Find("argv")->items()) argv.emplace_back(v.String());
  EXPECT_EQ(argv, (std::vector<std::string>{adapter_.binary, "app-server"}));
  std::string init = InLine("initialize");
  EXPECT_NE(init.find(R"("clientInfo":{"name":"kevro","title":"Kevro")"), std::string::npos) << init;
  EXPECT_NE(init.find(R"("capabilities":null)"), std::string::npos) << init;
  EXPECT_NE(InLine("thread/delete").find(std::string(R"("params":{"threadId":")") + kU1 + "\"}"),
            std::string::npos);
  Result<SessionList> list = adapter_.ListSessions(Context::Background(), h_->work.string(), 30);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->sessions.size(), 1u);
  EXPECT_EQ(list->sessions[0].session_id, kU2);
}

TEST_F(FakeDelete, AnAcknowledgedDeletionThatLeavesTheFileIsNotVerified) {
  Scenario(R"({"keepRollout": true})");
  Error err = adapter_.DeleteSavedSession(Context::Background(), {h_->work.string()}, kU1);
  EXPECT_EQ(err.text(),
            "codex: deletion was acknowledged but saved conversation remains; deletion not verified");
  EXPECT_TRUE(fs::exists(h_->u1()));
  Scenario(R"({"keepRollout": true, "methods": {"thread/delete": {"error": {"code": -32600, "message": "busy"}}}})");
  err = adapter_.DeleteSavedSession(Context::Background(), {h_->work.string()}, kU1);
  EXPECT_EQ(err.text(), "codex: deletion failed and saved conversation remains: codex: rpc error -32600: busy");
}

TEST_F(FakeDelete, AStoredThreadIsNamedThroughAShortLivedAppServer) {
  ASSERT_FALSE(adapter_.SetThreadName(Context::Background(), kU1, "Fix login"));
  EXPECT_EQ(InMethods(), (std::vector<std::string>{"initialize", "initialized", "thread/name/set"}));
  EXPECT_NE(InLine("thread/name/set").find(std::string(R"("params":{"threadId":")") + kU1 +
                                           R"(","name":"Fix login"})"),
            std::string::npos);
  Error err = adapter_.SetThreadName(Context::Background(), "", "x");
  EXPECT_EQ(err.text(), "codex: cannot rename a thread without a session id");
  Scenario(R"({"methods": {"thread/name/set": {"error": {"code": -32603, "message": "Rollout for thread x is empty"}}}})");
  err = adapter_.SetThreadName(Context::Background(), kU1, "Fix login");
  EXPECT_TRUE(IsRolloutNotReady(err)) << err.text();
  EXPECT_EQ(err.text().rfind("codex: rename thread: thread/name/set: ", 0), 0u) << err.text();
}

TEST_F(FakeDelete, TheRunningSessionNamesOnlyItsOwnThread) {
  Start();
  ThreadNamer* namer = dynamic_cast<ThreadNamer*>(session_.get());
  ASSERT_NE(namer, nullptr);
  Error err = namer->SetThreadName(Context::Background(), kU3, "x");
  EXPECT_EQ(err.text(), "codex: cannot rename a different or unknown thread");
  ASSERT_FALSE(namer->SetThreadName(Context::Background(), session_->SessionID(), "Fix login"));
  EXPECT_NE(InLine("thread/name/set").find(R"("name":"Fix login")"), std::string::npos);
}

}  // namespace
}  // namespace fakecodex
}  // namespace rorara::agent::codex
