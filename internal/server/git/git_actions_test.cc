// The git requests over real /ws/control connections, on checkouts made with the real git.
#include "internal/server/git/git_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/git/errors.h"
#include "internal/git/git_testing.h"
#include "internal/git/runner.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_testing.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::testing::IsolateGit;
using git::testing::PathFirst;
using git::testing::Sh;
using git::testing::TempDir;
using git::testing::WriteFile;
using testing::Client;
using testing::Daemon;
using testing::Frame;

std::string Result(const Frame& f) {
  auto v = f.At("result");
  return v ? std::string(v->raw()) : "no result: " + f.text;
}

// A checkout W with one commit, served by a daemon whose state file the fixture writes:
// workspace "w1" on W, "w2" without folder, "w3" on a plain folder, and terminal panes "p1"
// (in W) and "p2" (in a managed worktree of W, when the test adds one).
class GitRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    IsolateGit(dir_.path());
    root_ = fs::canonical(dir_.path()).string();
    w_ = root_ + "/w";
    plain_ = root_ + "/plain";
    wt_ = w_ + "/.kevro-worktrees/feature";
    fs::create_directories(plain_);
    ASSERT_EQ(Sh("git init -q -b main " + w_), 0);
    WriteFile(w_ + "/a", "one\n");
    ASSERT_EQ(Git("add a"), 0);
    ASSERT_EQ(Git("commit -q -m first"), 0);
  }
  int Git(const std::string& args) { return Sh("git -C " + w_ + " " + args + " >/dev/null 2>&1"); }
  std::string Out(const std::string& args) {
    Sh("git -C " + w_ + " " + args + " >" + root_ + "/out 2>/dev/null");
    std::string s = git::testing::ReadFile(root_ + "/out");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The daemon over a state file; removed_at marks the worktree record removed.
  void Start(int64_t removed_at = 0) {
    std::string state = R"({"version":1,"workspaces":[
      {"id":"w1","name":"w","cwd":")" +
                        w_ + R"(","tabs":[{"id":"t1","name":"main","panes":[
        {"id":"p1","kind":"terminal","title":"one","cwd":")" +
                        w_ + R"("},
        {"id":"p2","kind":"terminal","title":"two","cwd":")" +
                        wt_ + R"("}]}],
       "worktrees":[{"id":"wt_00000001","path":")" +
                        wt_ + R"(","branch":"feature","owner":"p2",
         "created_at":1,"users":[{"pane_id":"p2","since":1}],"removed_at":)" +
                        std::to_string(removed_at) + R"(}]},
      {"id":"w2","name":"none","tabs":[{"id":"t2","name":"x","panes":[
        {"id":"p3","kind":"terminal","title":"three","cwd":"/"}]}]},
      {"id":"w3","name":"plain","cwd":")" +
                        plain_ + R"(","tabs":[]}]})";
    WriteFile(root_ + "/state.json", state);
    auto store = state::Store::LoadWithHome(root_ + "/state.json", root_);
    ASSERT_TRUE(store.ok()) << store.error().text();
    daemon_ = std::make_unique<Daemon>((*store)->SnapshotRev().state);
    client_ = std::make_unique<Client>(daemon_->port());
    client_->Hello();
  }
  Frame Ask(const std::string& params) {
    int64_t id = next_++;
    return client_->Call(id, R"({"id":)" + std::to_string(id) + "," + params + "}");
  }
  std::string Ok(const std::string& params) {
    Frame f = Ask(params);
    EXPECT_EQ(f.Str("type"), "ok") << params << " -> " << f.text;
    return Result(f);
  }
  void ExpectError(const std::string& params, const std::string& code, const std::string& message) {
    Frame f = Ask(params);
    EXPECT_EQ(f.Str("error.code"), code) << params << " -> " << f.text;
    EXPECT_EQ(f.Str("error.message"), message) << params;
  }

  TempDir dir_;
  std::string root_, w_, plain_, wt_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Client> client_;
  int64_t next_ = 10;
};

constexpr const char* kW = R"("workspace_id":"w1")";

TEST_F(GitRequests, ChangesDiffAndCommitFilesOfTheCheckout) {
  Start();
  EXPECT_EQ(Ok(R"("type":"git.changes",)" + std::string(kW)),
            R"({"totals":{"added":0,"removed":0,"files":0,"staged":0,"unstaged":0,"untracked":0},)"
            R"("staged":[],"unstaged":[],"untracked":[]})");
  ASSERT_EQ(Git("mv a b"), 0);
  WriteFile(w_ + "/x", "a\nb");
  WriteFile(w_ + "/l", "l1\nl2\nl3");
  EXPECT_EQ(Ok(R"("type":"git.changes",)" + std::string(kW)),
            R"({"totals":{"added":0,"removed":0,"files":1,"staged":1,"unstaged":0,"untracked":2},)"
            R"("staged":[{"path":"b","old_path":"a","status":"renamed","added":0,"removed":0}],)"
            R"("unstaged":[],"untracked":[{"path":"l","status":"added","added":3,"removed":0},)"
            R"({"path":"x","status":"added","added":2,"removed":0}]})");
  EXPECT_EQ(Ok(R"("type":"git.diff","path":"x","list":"untracked",)" + std::string(kW)),
            R"({"path":"x","hunks":[{"header":"@@ -0,0 +1,2 @@","old_start":0,"old_lines":0,)"
            R"("new_start":1,"new_lines":2,"lines":[{"kind":"add","text":"a","new":1},)"
            R"({"kind":"add","text":"b","new":2,"no_newline":true}]}]})");
  std::string head = Out("rev-parse HEAD");
  EXPECT_EQ(Ok(R"("type":"git.commit.files","commit":")" + head + R"(",)" + kW),
            R"({"commit":")" + head +
                R"(","files":[{"path":"a","status":"added","added":1,"removed":0}]})");
}

TEST_F(GitRequests, LogPagesAndAnEmptyRepository) {
  std::string stream;
  for (int i = 2; i <= 450; ++i) {
    std::string n = std::to_string(i);
    std::string subject = i == 450 ? std::string("top \x1b[1m") : "c" + n;
    stream += "commit refs/heads/main\ncommitter t <t@example.invalid> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(subject.size()) +
              "\n" + subject + "\n" + (i == 2 ? "from main^0\n" : "") + "M 100644 inline a\ndata " +
              std::to_string(n.size() + 1) + "\n" + n + "\n\n";
  }
  WriteFile(root_ + "/stream", stream);
  ASSERT_EQ(Sh("git -C " + w_ + " fast-import --quiet <" + root_ + "/stream"), 0);
  ASSERT_EQ(Git("reset -q --hard main"), 0);
  ASSERT_EQ(Sh("git init -q " + plain_), 0);
  Start();
  Frame first = Ask(R"("type":"git.log",)" + std::string(kW));
  ASSERT_EQ(first.Str("type"), "ok") << first.text;
  auto commits = first.At("result.commits");
  ASSERT_TRUE(commits);
  EXPECT_EQ(commits->size(), 200u);
  EXPECT_EQ(first.Str("result.next_cursor"), "200");
  EXPECT_EQ(first.Str("result.head"), Out("rev-parse HEAD"));
  json::Value top = *commits->items().begin();
  const std::string refs_start =
      R"([{"name":"HEAD","kind":"head"},{"name":"main","kind":"branch"})";
  EXPECT_EQ(std::string(top.Find("refs")->raw()).substr(0, refs_start.size()), refs_start);
  EXPECT_EQ(top.Find("author_time")->Int(), int64_t{1700000450} * 1000);
  EXPECT_EQ(top.Find("subject")->String(), "top [1m");
  Frame last = Ask(R"("type":"git.log","cursor":"400",)" + std::string(kW));
  EXPECT_EQ(last.At("result.commits")->size(), 50u);
  EXPECT_FALSE(last.Has("result.next_cursor"));
  EXPECT_EQ(Ok(R"("type":"git.log","workspace_id":"w3")"), R"({"head":null,"commits":[]})");
}

TEST_F(GitRequests, RefusalsRunNoGit) {
  WriteFile(w_ + "/a", "two\n");
  ASSERT_EQ(Git("add a"), 0);
  Start();
  const std::string bad_diff =
      "git.diff takes a path inside the checkout and exactly one of list and commit";
  const std::string hash = Out("rev-parse HEAD");
  struct Case {
    std::string params, code, message;
  } cases[] = {
      {R"("type":"git.diff","path":"../x","list":"staged")", "bad_request", bad_diff},
      {R"("type":"git.diff","path":"a\\b","list":"staged")", "bad_request", bad_diff},
      {R"("type":"git.diff","path":"a","list":"staged","commit":")" + hash + R"(")", "bad_request",
       bad_diff},
      {R"("type":"git.diff","path":"a","commit":")" + hash.substr(0, 12) + R"(")", "bad_request",
       bad_diff},
      {R"("type":"git.diff","path":"a","list":"unstaged")", "not_found",
       "That file has no changes to show"},
      {R"("type":"git.log","cursor":"0")", "bad_request", "That is not a git.log cursor"},
      {R"("type":"git.log","cursor":"+5")", "bad_request", "That is not a git.log cursor"},
      {R"("type":"git.log","branch":"nope")", "bad_request",
       "That is not a branch, tag or commit of this repository"},
      {R"("type":"git.commit.files","commit":")" + hash.substr(0, 12) + R"(")", "bad_request",
       "That is not a branch, tag or commit of this repository"},
      {R"("type":"git.commit.files","commit":")" + std::string(40, 'a') + R"(")", "not_found",
       "That commit is not in this repository"},
  };
  for (const Case& c : cases) ExpectError(c.params + "," + kW, c.code, c.message);
  // The staged side of the same file has its diff.
  Frame staged = Ask(R"("type":"git.diff","path":"a","list":"staged",)" + std::string(kW));
  EXPECT_EQ(staged.Str("type"), "ok") << staged.text;
}

TEST_F(GitRequests, TargetsFromWorkspacesAndPanes) {
  ASSERT_EQ(Git("worktree add -q -b feature " + wt_), 0);
  WriteFile(wt_ + "/only-here", "x\n");
  Start();
  ExpectError(R"("type":"git.log")", "bad_request",
              "git.log takes exactly one of workspace_id and pane_id");
  ExpectError(R"("type":"git.log","workspace_id":"w1","pane_id":"p1")", "bad_request",
              "git.log takes exactly one of workspace_id and pane_id");
  ExpectError(R"("type":"git.changes","workspace_id":"w2")", "invalid_state",
              "This workspace has no folder, so it has no git checkout");
  ExpectError(R"("type":"git.changes","pane_id":"p3")", "invalid_state",
              "This workspace has no folder, so it has no git checkout");
  ExpectError(R"("type":"git.changes","workspace_id":"w3")", "invalid_state",
              "This folder is not a git checkout");
  ExpectError(R"("type":"git.changes","workspace_id":"nope")", "not_found", "no workspace nope");
  ExpectError(R"("type":"git.changes","pane_id":"p_x")", "not_found", "no pane p_x");
  ExpectError(R"("type":"git.fetch","workspace_id":"w1")", "invalid_state",
              "This checkout has no remote to fetch from");
  EXPECT_NE(Ok(R"("type":"git.changes","pane_id":"p2")").find("only-here"), std::string::npos);
  EXPECT_EQ(Ok(R"("type":"git.changes","pane_id":"p1")").find("only-here"), std::string::npos);

  Client old(daemon_->port());
  old.Hello(1, "[1]");
  Frame f = old.Call(2, R"({"id":2,"type":"git.changes","workspace_id":"w1"})");
  EXPECT_EQ(f.Str("error.code"), "bad_request");
  EXPECT_EQ(f.Str("error.message"), "git.changes requires protocol 2");
}

TEST_F(GitRequests, RemovedWorktreeRecordServesTheWorkspaceFolder) {
  ASSERT_EQ(Git("worktree add -q -b feature " + wt_), 0);
  WriteFile(wt_ + "/only-here", "x\n");
  Start(/*removed_at=*/5);
  EXPECT_EQ(Ok(R"("type":"git.changes","pane_id":"p2")").find("only-here"), std::string::npos);
}

TEST_F(GitRequests, FourOutstandingPerConnectionWhileOtherRequestsGoOn) {
  std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  WriteFile(bin + "/git",
            "#!/bin/sh\ncase \" $* \" in *\" log \"*) sleep 2;; esac\nexec /usr/bin/git \"$@\"\n",
            true);
  PathFirst path(bin);
  Start();
  for (int id = 100; id < 105; ++id) {
    client_->Send(R"({"id":)" + std::to_string(id) + R"(,"type":"git.log","workspace_id":"w1"})");
  }
  // The fifth is refused before any of the four has its answer.
  Frame fifth = client_->Read();
  EXPECT_EQ(fifth.Int("id"), 104) << fifth.text;
  EXPECT_EQ(fifth.Str("error.code"), "conflict");
  EXPECT_EQ(fifth.Str("error.message"),
            "too many long-running requests (git actions, adapt checks) are outstanding on this "
            "connection");
  // Meanwhile the connection's other requests are answered at once.
  auto before = std::chrono::steady_clock::now();
  client_->Send(R"({"id":200,"type":"state.get"})");
  Frame state = client_->Read();
  EXPECT_EQ(state.Int("id"), 200) << state.text;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  Frame one = client_->Read();
  EXPECT_EQ(one.Str("type"), "ok") << one.text;
  Frame sixth = client_->Call(300, R"({"id":300,"type":"git.log","workspace_id":"w1"})");
  EXPECT_EQ(sixth.Str("type"), "ok") << sixth.text;
}

TEST_F(GitRequests, UntrackedPipeAndRepositoryVariablesOfTheDaemon) {
  // git lists no pipe; a pipe swapped in for a listed file is what the wrapper stands for.
  std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  WriteFile(bin + "/git",
            "#!/bin/sh\n/usr/bin/git \"$@\"; rc=$?\ncase \" $* \" in *\" status \"*) printf "
            "'? f\\000';; esac\nexit $rc\n",
            true);
  PathFirst path(bin);
  ASSERT_EQ(::mkfifo((w_ + "/f").c_str(), 0600), 0);
  WriteFile(w_ + "/a", "changed\n");
  std::string other = root_ + "/other";
  ASSERT_EQ(Sh("git init -q " + other), 0);
  ::setenv("GIT_DIR", (other + "/.git").c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (other + "/.git/index").c_str(), 1);
  Start();
  std::string changes = Ok(R"("type":"git.changes",)" + std::string(kW));
  std::string diff = Ok(R"("type":"git.diff","path":"f","list":"untracked",)" + std::string(kW));
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_INDEX_FILE");
  EXPECT_EQ(changes,
            R"({"totals":{"added":1,"removed":1,"files":1,"staged":0,"unstaged":1,"untracked":1},)"
            R"("staged":[],"unstaged":[{"path":"a","status":"modified","added":1,"removed":1}],)"
            R"("untracked":[{"path":"f","status":"added"}]})");
  EXPECT_EQ(diff, R"({"path":"f","binary":true,"hunks":[]})");
}

TEST_F(GitRequests, CloseCancelsRunsAndStillQueuesTheirReplies) {
  std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  WriteFile(bin + "/git",
            "#!/bin/sh\ncase \" $* \" in *\" log \"*) sleep 30;; esac\nexec /usr/bin/git \"$@\"\n",
            true);
  PathFirst path(bin);
  Start();
  client_->Send(R"({"id":400,"type":"git.log","workspace_id":"w1"})");
  std::this_thread::sleep_for(300ms);
  auto before = std::chrono::steady_clock::now();
  std::thread closer([&] { daemon_->server().Close(); });
  Frame f = client_->Read();
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  EXPECT_EQ(f.Int("id"), 400) << f.text;
  EXPECT_EQ(f.Str("type"), "error") << f.text;
  auto after = daemon_->server().gitActions().start();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "the daemon is shutting down");
}

TEST(GitActionErrors, WireCodesOfGitErrors) {
  Error timeout = git::NewCommandError("git did not finish in time", true);
  Error failed = git::NewCommandError("bad object", false);
  auto code = [](const Error& e) { return WireErrorOf(gitActionError(e)); };
  EXPECT_EQ(code(Errorf("top: {}", git::ErrNotRepo)).message, "This folder is not a git checkout");
  EXPECT_EQ(code(timeout).code, "conflict");
  EXPECT_EQ(code(timeout).data_json, R"({"reason":"git_timeout"})");
  EXPECT_EQ(code(failed).message, "bad object");
  EXPECT_EQ(code(failed).data_json, R"({"reason":"git_failed"})");
  EXPECT_EQ(code(NewError("boom")).code, "internal");
}

TEST(WorktreeSpelling, LinksResolvedAndSpelledUnderTheCheckout) {
  TempDir t;
  std::string root = fs::canonical(t.path()).string();
  fs::create_directories(root + "/real/wt");
  fs::create_directory_symlink(root + "/real", root + "/link");
  EXPECT_EQ(worktreeSpelling(root + "/link", root + "/real/wt"), root + "/link/wt");
  EXPECT_EQ(worktreeSpelling(root + "/link", root + "/real"), root + "/link");
  EXPECT_EQ(worktreeSpelling(root + "/link", root + "/link/wt/"), root + "/link/wt");
  EXPECT_EQ(worktreeSpelling(root + "/link/wt", root + "/real"), root + "/real");
  EXPECT_EQ(worktreeSpelling("", root + "/link/wt"), root + "/real/wt");
  EXPECT_EQ(worktreeSpelling(root + "/real", root + "/realx"), root + "/realx");
}

}  // namespace
}  // namespace rorara::server
