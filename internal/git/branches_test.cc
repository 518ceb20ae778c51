// The branch actions against a bare repository in a temporary folder as the remote.
#include "internal/git/branches.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/json.h"
#include "internal/git/errors.h"
#include "internal/git/git_testing.h"
#include "internal/git/runner.h"

namespace rorara::git {
namespace {

namespace fs = std::filesystem;
using testing::IsolateGit;
using testing::PathFirst;
using testing::Sh;
using testing::TempDir;
using testing::WriteFile;

// Bare R, its clone W on main tracking origin/main, and a second clone O that pushes to R
// from elsewhere.
class BranchActions : public ::testing::Test {
 protected:
  void SetUp() override {
    IsolateGit(dir_.path());
    root_ = fs::canonical(dir_.path()).string();
    auto c = testing::MakeClones(root_, {{"a", "one\n"}});
    r_ = c.r, o_ = c.o, w_ = c.w;
    ASSERT_EQ(Out(r_, "rev-parse main").size(), 40u);
  }
  int In(const std::string& dir, const std::string& cmd) { return testing::GitIn(dir, cmd); }
  std::string Out(const std::string& dir, const std::string& args) {
    return testing::GitOut(dir, args);
  }
  // A new commit on R's main, made in O.
  void CommitElsewhere(const std::string& name) {
    WriteFile(o_ + "/" + name, name + "\n");
    ASSERT_EQ(In(o_, "add " + name + " && git commit -q -m " + name + " && git push -q"), 0);
  }
  void CommitHere(const std::string& name) {
    WriteFile(w_ + "/" + name, name + "\n");
    ASSERT_EQ(In(w_, "add " + name + " && git commit -q -m " + name), 0);
  }
  static std::string Said(const Result<std::string>& r) { return r.ok() ? *r : r.error().text(); }

  Context ctx_ = Context::Background();
  TempDir dir_;
  std::string root_, r_, w_, o_;
};

TEST_F(BranchActions, BranchListSkipsSymbolicRefsAndDetachedHeads) {
  ASSERT_EQ(In(w_, "branch x"), 0);
  auto list = Branches(ctx_, w_);
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(
      *json::Encode(*list),
      R"({"current":"main","branches":[{"name":"main","current":true,"upstream":"origin/main"},)"
      R"({"name":"x"}],"remote_branches":[{"name":"origin/main"}]})");
  ASSERT_EQ(In(w_, "checkout -q --detach"), 0);
  list = Branches(ctx_, w_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*json::Encode(*list),
            R"({"current":null,"branches":[{"name":"main","upstream":"origin/main"},)"
            R"({"name":"x"}],"remote_branches":[{"name":"origin/main"}]})");
  std::string empty = root_ + "/empty";
  ASSERT_EQ(Sh("git init -q -b trunk " + empty), 0);
  list = Branches(ctx_, empty);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*json::Encode(*list), R"({"current":"trunk","branches":[],"remote_branches":[]})");
  EXPECT_TRUE(Is(Branches(ctx_, root_).error(), ErrNotRepo));
}

TEST_F(BranchActions, FetchCountsUpdatedRefs) {
  EXPECT_EQ(Said(Fetch(ctx_, w_)), "Fetched: nothing new on the remote");
  CommitElsewhere("b");
  EXPECT_EQ(Said(Fetch(ctx_, w_)), "Fetched 1 new or updated branch or tag");
  ASSERT_EQ(In(o_, "tag v1 && git push -q origin v1 HEAD:refs/heads/y"), 0);
  EXPECT_EQ(Said(Fetch(ctx_, w_)), "Fetched 2 new or updated branches or tags");
  std::string lone = root_ + "/lone";
  ASSERT_EQ(Sh("git init -q " + lone), 0);
  auto r = Fetch(ctx_, lone);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoRemote));
  ASSERT_NE(As<Refusal>(r.error()), nullptr);
  EXPECT_EQ(r.error().text(), "This checkout has no remote to fetch from");
}

TEST_F(BranchActions, PullOnlyFastForwards) {
  CommitElsewhere("b");
  EXPECT_EQ(Said(Pull(ctx_, w_)), "Pulled 1 commit from origin/main into main");
  EXPECT_EQ(Said(Pull(ctx_, w_)), "main is up to date with origin/main");
  CommitHere("c");
  CommitHere("d");
  EXPECT_EQ(Said(Pull(ctx_, w_)), "Nothing to pull: main is 2 commits ahead of origin/main");
  CommitElsewhere("e");
  std::string head = Out(w_, "rev-parse HEAD");
  auto r = Pull(ctx_, w_);
  EXPECT_TRUE(Is(r.error(), ErrDiverged));
  EXPECT_EQ(Said(r),
            "main has diverged from origin/main: 2 commits ahead and 1 behind. Pull only "
            "fast-forwards, so nothing was changed");
  EXPECT_EQ(Out(w_, "rev-parse HEAD"), head);
  // An upstream that is a local branch runs no fetch.
  ASSERT_EQ(In(w_, "checkout -q -b local --track main"), 0);
  EXPECT_EQ(Said(Pull(ctx_, w_)), "local is up to date with main");
  ASSERT_EQ(In(w_, "checkout -q --detach"), 0);
  EXPECT_EQ(Said(Pull(ctx_, w_)), "HEAD is not on a branch, so there is nothing to pull into");
  ASSERT_EQ(In(w_, "checkout -q -b free"), 0);
  EXPECT_EQ(Said(Pull(ctx_, w_)), "The branch free has no upstream to pull from");
}

TEST_F(BranchActions, PushGoesToTheSameNameOnly) {
  ASSERT_EQ(In(w_, "checkout -q -b x"), 0);
  EXPECT_EQ(Said(Push(ctx_, w_)), "Pushed x to origin/x and set it as the upstream");
  EXPECT_EQ(Said(Push(ctx_, w_)), "x is already up to date on origin/x");
  CommitHere("c");
  EXPECT_EQ(Said(Push(ctx_, w_)), "Pushed x to origin/x");
  EXPECT_EQ(Out(r_, "rev-parse x"), Out(w_, "rev-parse HEAD"));
  ASSERT_EQ(In(w_, "checkout -q -b other --track origin/main"), 0);
  auto r = Push(ctx_, w_);
  EXPECT_TRUE(Is(r.error(), ErrPushDestination));
  EXPECT_EQ(Said(r),
            "The branch other follows origin/main, a branch of another name, so Kevro will not "
            "push it; push it from a terminal");
  ASSERT_EQ(In(w_, "checkout -q -b loc --track main"), 0);
  EXPECT_EQ(Said(Push(ctx_, w_)),
            "The branch loc follows a local branch, so there is no remote to push to");
  ASSERT_EQ(In(w_, "remote remove origin && git checkout -q -b bare"), 0);
  EXPECT_EQ(Said(Push(ctx_, w_)),
            "The branch bare has no upstream and this checkout has no origin remote to push to");
}

TEST_F(BranchActions, SwitchAndCreate) {
  ASSERT_EQ(In(o_, "push -q origin HEAD:refs/heads/feature"), 0);
  ASSERT_EQ(In(w_, "fetch -q && git branch x"), 0);
  WriteFile(w_ + "/a", "changed\n");
  EXPECT_EQ(Said(Switch(ctx_, w_, "x")),
            "This checkout has uncommitted changes (1 changed or untracked, 0 staged). Commit or "
            "stash them before switching branch");
  EXPECT_EQ(Said(Switch(ctx_, w_, "main")), "Already on main");
  EXPECT_EQ(Said(Switch(ctx_, w_, "nope")), "There is no branch named nope");
  for (std::string bad : std::vector<std::string>{"-x", "", std::string(256, 'a'), "a\tb"}) {
    EXPECT_TRUE(Is(Switch(ctx_, w_, bad).error(), ErrBadBranch)) << bad;
  }
  ASSERT_EQ(In(w_, "checkout -q -- a"), 0);
  EXPECT_EQ(Said(Switch(ctx_, w_, "x")), "Switched to x");
  EXPECT_EQ(Said(Switch(ctx_, w_, "origin/feature")), "Switched to feature");
  EXPECT_EQ(Out(w_, "rev-parse --abbrev-ref feature@{upstream}"), "origin/feature");

  EXPECT_EQ(Said(CreateBranch(ctx_, w_, "y")), "Created y from HEAD and switched to it");
  EXPECT_EQ(Out(w_, "symbolic-ref --short HEAD"), "y");
  EXPECT_EQ(Said(CreateBranch(ctx_, w_, "y")), "A branch named y exists already");
  EXPECT_TRUE(Is(CreateBranch(ctx_, w_, "a..b").error(), ErrBadBranch));
}

TEST_F(BranchActions, CreateBranchDeletesTheBranchWhenTheSwitchFails) {
  std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  WriteFile(bin + "/git",
            "#!/bin/sh\ncase \" $* \" in *\" switch \"*) echo 'fatal: no switch today' >&2; exit "
            "1;; esac\nexec /usr/bin/git \"$@\"\n",
            true);
  PathFirst path(bin);
  EXPECT_EQ(Said(CreateBranch(ctx_, w_, "z")), "no switch today");
  EXPECT_EQ(Out(w_, "branch --list z"), "");
}

TEST_F(BranchActions, OneActionPerCheckoutKeyedOnItsTopFolder) {
  fs::create_directories(w_ + "/sub");
  auto held = lockAction(w_);
  ASSERT_TRUE(held.ok());
  for (const std::string& dir : {w_, w_ + "/sub", w_ + "//."}) {
    auto r = Pull(ctx_, dir);
    EXPECT_TRUE(Is(r.error(), ErrActionBusy)) << dir;
    EXPECT_EQ(Said(r), "Another git action is still running in this checkout");
  }
  EXPECT_EQ(Said(Fetch(ctx_, o_)), "Fetched: nothing new on the remote");  // another checkout
  (*held)();
  EXPECT_EQ(Said(Pull(ctx_, w_ + "/sub")), "main is up to date with origin/main");
}

TEST(BranchNames, ManagedWorktreeRule) {
  for (const char* ok : {"feature/login", "fix-1.2", "x"}) EXPECT_TRUE(ValidBranchName(ok)) << ok;
  EXPECT_TRUE(ValidBranchName(std::string(200, 'a')));
  EXPECT_FALSE(ValidBranchName(std::string(201, 'a')));
  for (const char* bad : {"", "-x", "a..b", "x@{1}", "a//b", "/a", "a/", ".hidden", "a/.b", "a.",
                          "a/-b", "topic.lock", "a/b.lock", "a b", "caf\xc3\xa9"}) {
    EXPECT_FALSE(ValidBranchName(bad)) << bad;
  }
}

TEST(GitText, URLUserPartsAreHidden) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"fatal: unable to access 'https://ghp_secret@github.com/o/r.git/': 403",
       "fatal: unable to access 'https://github.com/o/r.git/': 403"},
      {"https://user:pw@host:8443/x and ssh://git@h/r",
       "https://host:8443/x and ssh://h/r"},
      {"no address here", "no address here"},
      {"https://host/path@x", "https://host/path@x"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactURLUsers(c.in), c.out);
  EXPECT_EQ(gitMessage("fatal: could not read from https://tok@h/r\n"),
            "could not read from https://h/r");
}

}  // namespace
}  // namespace rorara::git
