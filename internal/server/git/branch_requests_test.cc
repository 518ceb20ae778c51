// The branch requests and the pane git requests over real /ws/control connections, on a
// clone of a bare repository in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/git/git_testing.h"
#include "internal/server/control/control_testing.h"
#include "internal/server/git/pane_git.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::testing::IsolateGit;
using git::testing::PathFirst;
using git::testing::ReadFile;
using git::testing::Sh;
using git::testing::TempDir;
using git::testing::WriteFile;
using testing::Client;
using testing::Daemon;
using testing::Frame;

// Bare R; W its clone on main tracking origin/main, with node_modules/ and .env ignored; O
// a second clone that pushes to R from elsewhere. Workspace "w1" on W with agent pane "a1",
// terminal pane "p1" and "p2" in a managed worktree of W.
class BranchRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    IsolateGit(dir_.path());
    root_ = fs::canonical(dir_.path()).string();
    auto c =
        git::testing::MakeClones(root_, {{"a", "one\n"}, {".gitignore", "node_modules/\n.env\n"}});
    r_ = c.r, o_ = c.o, w_ = c.w;
    wt_ = w_ + "/.kevro-worktrees/feature";
    ASSERT_EQ(Out(w_, "rev-parse --abbrev-ref main@{upstream}"), "origin/main");
  }
  int In(const std::string& dir, const std::string& cmd) { return git::testing::GitIn(dir, cmd); }
  std::string Out(const std::string& dir, const std::string& args) {
    return git::testing::GitOut(dir, args);
  }
  void Start() {
    std::string state = R"({"version":1,"workspaces":[
      {"id":"w1","name":"w","cwd":")" +
                        w_ + R"(","tabs":[{"id":"t1","name":"main","panes":[
        {"id":"a1","kind":"agent","title":"Fix the\n\tlogin  bug","cwd":")" +
                        w_ + R"(","agent":{"vendor":"claude"}},
        {"id":"a2","kind":"agent","title":" ","agent":{"vendor":"claude"}},
        {"id":"p1","kind":"terminal","title":"one","cwd":")" +
                        w_ + R"("},
        {"id":"p2","kind":"terminal","title":"two","cwd":")" +
                        wt_ + R"("}]}],
       "worktrees":[{"id":"wt_00000001","path":")" +
                        wt_ + R"(","branch":"feature","owner":"p2",
         "created_at":1,"users":[{"pane_id":"p2","since":1}]}]}]})";
    WriteFile(root_ + "/state.json", state);
    auto store = state::Store::LoadWithHome(root_ + "/state.json", root_);
    ASSERT_TRUE(store.ok()) << store.error().text();
    daemon_ = std::make_unique<Daemon>((*store)->SnapshotRev().state, root_ + "/state.json");
    client_ = std::make_unique<Client>(daemon_->port());
    client_->Hello();
  }
  Frame Ask(const std::string& params) {
    int64_t id = next_++;
    return client_->Call(id, R"({"id":)" + std::to_string(id) + "," + params + "}");
  }
  // The result of an ok answer, or the error's code and message.
  std::string Said(const std::string& params) {
    Frame f = Ask(params);
    if (f.Str("type") == "ok") return std::string(f.At("result")->raw());
    return f.Str("error.code") + ": " + f.Str("error.message");
  }
  std::string W(const std::string& type, const std::string& more = "") {
    return Said(R"("type":")" + type + R"(","workspace_id":"w1")" + more);
  }
  std::string Message(const std::string& sentence) {
    return R"({"message":")" + sentence + R"("})";
  }
  void CommitElsewhere(const std::string& name) {
    WriteFile(o_ + "/" + name, name + "\n");
    ASSERT_EQ(In(o_, "add " + name + " && git commit -q -m " + name + " && git push -q"), 0);
  }
  std::string Audit() { return ReadFile(root_ + "/plugins/session/audit.log"); }

  TempDir dir_;
  std::string root_, r_, w_, o_, wt_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Client> client_;
  int64_t next_ = 10;
};

TEST_F(BranchRequests, ListFetchPullPushSwitchAndCreate) {
  ASSERT_EQ(In(w_, "branch x"), 0);
  Start();
  EXPECT_EQ(
      W("git.branches"),
      R"({"current":"main","branches":[{"name":"main","current":true,"upstream":"origin/main"},)"
      R"({"name":"x"}],"remote_branches":[{"name":"origin/main"}]})");
  EXPECT_EQ(W("git.fetch"), Message("Fetched: nothing new on the remote"));
  CommitElsewhere("b");
  EXPECT_EQ(W("git.fetch"), Message("Fetched 1 new or updated branch or tag"));
  CommitElsewhere("c");
  EXPECT_EQ(W("git.pull"), Message("Pulled 2 commits from origin/main into main"));
  EXPECT_EQ(W("git.pull"), Message("main is up to date with origin/main"));
  WriteFile(w_ + "/d", "d\n");
  ASSERT_EQ(In(w_, "add d && git commit -q -m d"), 0);
  CommitElsewhere("e");
  std::string head = Out(w_, "rev-parse HEAD");
  EXPECT_EQ(W("git.pull"),
            "invalid_state: main has diverged from origin/main: 1 commit ahead and 1 behind. Pull "
            "only fast-forwards, so nothing was changed");
  EXPECT_EQ(Out(w_, "rev-parse HEAD"), head);

  EXPECT_EQ(W("git.switch", R"(,"branch":"x")"), Message("Switched to x"));
  EXPECT_EQ(W("git.push"), Message("Pushed x to origin/x and set it as the upstream"));
  EXPECT_EQ(W("git.push"), Message("x is already up to date on origin/x"));
  WriteFile(w_ + "/a", "changed\n");
  EXPECT_EQ(W("git.switch", R"(,"branch":"main")"),
            "invalid_state: This checkout has uncommitted changes (1 changed or untracked, 0 "
            "staged). Commit or stash them before switching branch");
  EXPECT_EQ(W("git.switch", R"(,"branch":"nope")"), "invalid_state: There is no branch named nope");
  EXPECT_EQ(W("git.switch", R"(,"branch":"-x")"),
            "bad_request: That is not a branch name Kevro can use");
  EXPECT_EQ(W("git.switch", R"(,"branch":"x")"), Message("Already on x"));
  EXPECT_EQ(W("git.branch.create", R"(,"name":"y")"),
            Message("Created y from HEAD and switched to it"));
  EXPECT_EQ(W("git.branch.create", R"(,"name":"y")"),
            "invalid_state: A branch named y exists already");
  EXPECT_EQ(W("git.branch.create", R"(,"name":"a b")"),
            "bad_request: That is not a branch name Kevro can use");
}

TEST_F(BranchRequests, WorktreePanesKeepTheirBranch) {
  ASSERT_EQ(In(w_, "worktree add -q -b feature " + wt_), 0);
  Start();
  for (const char* type : {"git.switch", "git.branch.create"}) {
    EXPECT_EQ(
        Said(R"("type":")" + std::string(type) + R"(","pane_id":"p2","branch":"main","name":"z")"),
        "invalid_state: This worktree is tied to its branch");
  }
  EXPECT_EQ(Said(R"("type":"git.branches","pane_id":"p2")").substr(0, 21),
            R"({"current":"feature",)");
}

TEST_F(BranchRequests, ASecondActionOnTheCheckoutIsRefusedWhileOneRuns) {
  std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  const std::string started = root_ + "/fetch-started";
  WriteFile(bin + "/git",
            "#!/bin/sh\ncase \" $* \" in *\" fetch \"*) touch " + started +
                "; sleep 4;; esac\nexec /usr/bin/git \"$@\"\n",
            true);
  PathFirst path(bin);
  Start();
  client_->Send(R"({"id":500,"type":"git.pull","workspace_id":"w1"})");
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(started));
  Client other(daemon_->port());
  other.Hello();
  for (const char* type : {"git.fetch", "git.push", "pane.wip.push"}) {
    std::string params =
        std::string(R"({"id":7,"type":")") + type + R"(",)" +
        (std::string(type) == "pane.wip.push" ? R"("pane_id":"a1","branch":"wip/x"})"
                                              : R"("workspace_id":"w1"})");
    WriteFile(w_ + "/dirty", "x\n");
    Frame f = other.Call(7, params);
    EXPECT_EQ(f.Str("error.code"), "invalid_state") << type << " " << f.text;
    EXPECT_EQ(f.Str("error.message"), "Another git action is still running in this checkout");
  }
  // The read runs beside it.
  Frame list = other.Call(8, R"({"id":8,"type":"git.branches","workspace_id":"w1"})");
  EXPECT_EQ(list.Str("type"), "ok") << list.text;
  Frame pulled = client_->Read();
  EXPECT_EQ(pulled.Int("id"), 500);
  EXPECT_EQ(pulled.Str("result.message"), "main is up to date with origin/main") << pulled.text;
}

TEST_F(BranchRequests, PaneChangesOfAnAgentPane) {
  WriteFile(w_ + "/.env", "SECRET=1\n");
  fs::create_directories(w_ + "/node_modules/m");
  WriteFile(w_ + "/node_modules/m/i.js", "x\n");
  Start();
  EXPECT_EQ(Said(R"("type":"pane.changes","pane_id":"a1")"),
            R"({"changed":[],"untracked":[],"stays":[".env"],"total":{"changed":0,"untracked":0},)"
            R"("branch":"main","upstream":"origin/main"})");
  EXPECT_EQ(Said(R"("type":"pane.changes","pane_id":"a2")"),
            R"({"changed":[],"untracked":[],"stays":[],"total":{"changed":0,"untracked":0}})");
  EXPECT_EQ(Said(R"("type":"pane.changes","pane_id":"p1")"),
            "bad_request: pane p1 is not an agent pane");
  EXPECT_EQ(Said(R"("type":"pane.changes","pane_id":"p_x")"), "not_found: no pane p_x");
  EXPECT_EQ(Said(R"("type":"pane.changes")"), "bad_request: pane_id is required");
  Client old(daemon_->port());
  old.Hello(1, "[1]");
  Frame f = old.Call(2, R"({"id":2,"type":"pane.changes","pane_id":"a1"})");
  EXPECT_EQ(f.Str("error.message"), "pane.changes requires protocol 2");
}

TEST_F(BranchRequests, WIPPushOfAnAgentPane) {
  Start();
  const std::string push = R"("type":"pane.wip.push","pane_id":"a1")";
  EXPECT_EQ(Said(push), "bad_request: branch is required");
  EXPECT_EQ(Said(push + R"(,"branch":"main")"),
            "bad_request: That is not a branch name Kevro can use");
  EXPECT_EQ(Said(push + R"(,"branch":"wip/t1")"), "bad_request: nothing uncommitted to push");
  WriteFile(w_ + "/.gitattributes", "*.bin filter=lfs\n");
  WriteFile(w_ + "/x.bin", "x");
  EXPECT_EQ(Said(push + R"(,"branch":"wip/t1")"),
            "invalid_state: this repository uses Git LFS; push the work from a terminal");
  fs::remove(w_ + "/.gitattributes");
  fs::remove(w_ + "/x.bin");
  EXPECT_EQ(Audit(), "");  // refusals write no line

  WriteFile(w_ + "/a", "two\n");
  WriteFile(w_ + "/new", "new\n");
  const std::string index = ReadFile(w_ + "/.git/index");
  const std::string refs = Out(w_, "show-ref");
  Frame f = Ask(push + R"(,"branch":"wip/t1")");
  ASSERT_EQ(f.Str("type"), "ok") << f.text;
  EXPECT_EQ(f.Str("result.branch"), "wip/t1");
  const std::string commit = f.Str("result.commit");
  ASSERT_EQ(commit.size(), 40u);
  EXPECT_EQ(Out(r_, "rev-parse wip/t1"), commit);
  EXPECT_EQ(Out(r_, "rev-parse wip/t1^"), Out(w_, "rev-parse HEAD"));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(Out(r_, "log -1 --format=%B wip/t1"),
            "WIP from " + std::string(host) + ": Fix the login bug");
  EXPECT_EQ(Out(r_, "ls-tree --name-only wip/t1"), ".gitignore\na\nnew");
  EXPECT_EQ(Out(r_, "show wip/t1:a"), "two");
  EXPECT_EQ(ReadFile(w_ + "/.git/index"), index);
  EXPECT_EQ(Out(w_, "show-ref"), refs);

  std::string log = Audit();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(log.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  const size_t run_at = lines[0].find(R"("run":"wip-)");
  ASSERT_NE(run_at, std::string::npos) << lines[0];
  const std::string run = lines[0].substr(run_at, 11 + 16 + 1);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(R"("event":"wip_push","plugin":"session",)" + run +
                        R"(,"initiator":"human","pane":"a1","workspace":"w1")"),
              std::string::npos)
        << line;
  }
  EXPECT_NE(lines[0].find(R"("summary":"push WIP commit )" + commit + R"( to origin/wip/t1")"),
            std::string::npos);
  EXPECT_EQ(lines[0].find(R"("exit")"), std::string::npos);
  EXPECT_NE(
      lines[1].find(R"("summary":"pushed WIP commit )" + commit + R"( to origin/wip/t1","exit":0)"),
      std::string::npos)
      << lines[1];

  // Again with more work: the earlier WIP commit is not below the new one, so the remote
  // refuses it.
  WriteFile(w_ + "/new", "newer\n");
  Frame again = Ask(push + R"(,"branch":"wip/t1")");
  EXPECT_EQ(again.Str("error.code"), "conflict") << again.text;
  EXPECT_EQ(std::string(again.At("error.data")->raw()), R"({"reason":"git_failed"})");
  log = Audit();
  EXPECT_NE(log.find(R"(,"exit":1)"), std::string::npos) << log;
  EXPECT_NE(log.find("failed: "), std::string::npos);
  EXPECT_EQ(Out(r_, "rev-parse wip/t1"), commit);
}

TEST(WIPLine, OneLineWithinItsLimit) {
  EXPECT_EQ(wipLine("Fix\tthe\n\nbug\u2028now ", "x", 100), "Fix the bug now");
  EXPECT_EQ(wipLine(" \t\n", "session a1", 100), "session a1");
  EXPECT_EQ(wipLine("\xff"
                    "a",
                    "x", 100),
            "\xef\xbf\xbd"
            "a");
  EXPECT_EQ(wipLine(std::string(150, 'm'), "x", 100), std::string(100, 'm'));
  EXPECT_EQ(wipLine("\xc3\xa9\xc3\xa9\xc3\xa9", "x", 2), "\xc3\xa9\xc3\xa9");
}

}  // namespace
}  // namespace rorara::server
