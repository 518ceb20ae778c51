// The WIP push and the pane changes read against a bare repository as origin.
#include "internal/git/wip.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/git/branches.h"
#include "internal/git/errors.h"
#include "internal/git/git_testing.h"
#include "internal/git/runner.h"

namespace rorara::git {
namespace {

namespace fs = std::filesystem;
using testing::IsolateGit;
using testing::ReadFile;
using testing::Sh;
using testing::TempDir;
using testing::WriteFile;

class WIPPush : public ::testing::Test {
 protected:
  void SetUp() override {
    IsolateGit(dir_.path());
    root_ = fs::canonical(dir_.path()).string();
    auto c = testing::MakeClones(root_, {{"a", "one\n"}, {".gitignore", "node_modules/\n.env\n"}});
    r_ = c.r, w_ = c.w;
    ASSERT_EQ(Out(w_, "rev-parse --abbrev-ref main@{upstream}"), "origin/main");
  }
  int Git(const std::string& args) { return testing::GitIn(w_, args); }
  std::string Out(const std::string& dir, const std::string& args) {
    return testing::GitOut(dir, args);
  }
  Result<std::string> Push(const std::string& branch, beforeWIPPush before = {}) {
    return PushWIP(ctx_, w_, branch, "WIP from m: t", before);
  }

  Context ctx_ = Context::Background();
  TempDir dir_;
  std::string root_, r_, w_;
};

TEST_F(WIPPush, CommitsEverythingUncommittedAndLeavesTheCheckoutAlone) {
  WriteFile(w_ + "/a", "two\n");
  WriteFile(w_ + "/new", "new\n");
  WriteFile(w_ + "/.env", "SECRET=1\n");
  // A hook in the folder a Windows-only hooksPath would name on this system.
  fs::create_directories(w_ + "/NUL");
  WriteFile(w_ + "/NUL/reference-transaction", "#!/bin/sh\ntouch " + root_ + "/hook-ran\n", true);
  WriteFile(w_ + "/.git/hooks/pre-push", "#!/bin/sh\ntouch " + root_ + "/hook-ran\n", true);
  const std::string index = ReadFile(w_ + "/.git/index");
  const std::string refs = Out(w_, "show-ref");
  const std::string head = Out(w_, "rev-parse HEAD");
  std::string seen;
  auto r = Push("wip/t1", [&](const std::string& c) {
    seen = c;
    return Error();
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->size(), 40u);
  EXPECT_EQ(seen, *r);
  EXPECT_EQ(Out(r_, "rev-parse wip/t1"), *r);
  EXPECT_EQ(Out(r_, "rev-parse wip/t1^"), head);
  EXPECT_EQ(Out(r_, "log -1 --format=%B wip/t1"), "WIP from m: t");
  EXPECT_EQ(Out(r_, "show wip/t1:a"), "two");
  EXPECT_EQ(Out(r_, "show wip/t1:new"), "new");
  EXPECT_EQ(Out(r_, "ls-tree --name-only wip/t1"), ".gitignore\nNUL\na\nnew");  // no .env
  EXPECT_EQ(ReadFile(w_ + "/.git/index"), index);
  EXPECT_EQ(Out(w_, "show-ref"), refs);  // no remote-tracking ref either
  EXPECT_EQ(Out(w_, "rev-parse HEAD"), head);
  EXPECT_FALSE(fs::exists(root_ + "/hook-ran"));

  // The earlier WIP commit is not an ancestor of the next one: the remote refuses.
  WriteFile(w_ + "/new", "newer\n");
  auto again = Push("wip/t1");
  ASSERT_FALSE(again.ok());
  const CommandError* ce = As<CommandError>(again.error());
  ASSERT_NE(ce, nullptr) << again.error().text();
  EXPECT_FALSE(ce->TimedOut);
  EXPECT_EQ(Out(r_, "rev-parse wip/t1"), *r);
  EXPECT_EQ(ReadFile(w_ + "/.git/index"), index);
}

TEST_F(WIPPush, RefusalsPushNothing) {
  auto refused = [&](const std::string& branch, const Error& kind) {
    bool called = false;
    auto r = Push(branch, [&](const std::string&) {
      called = true;
      return Error();
    });
    EXPECT_FALSE(called) << branch;
    return !r.ok() && Is(r.error(), kind);
  };
  EXPECT_TRUE(refused("wip/t", ErrNothingToPush));  // clean
  WriteFile(w_ + "/.env", "x\n");
  fs::create_directories(w_ + "/node_modules/m");
  WriteFile(w_ + "/node_modules/m/i.js", "x\n");
  EXPECT_TRUE(refused("wip/t", ErrNothingToPush));  // only ignored files
  WriteFile(w_ + "/b", "b\n");
  EXPECT_TRUE(refused("main", ErrBadBranch));
  EXPECT_TRUE(refused("wip/", ErrBadBranch));
  WriteFile(w_ + "/.gitattributes", "*.bin filter=lfs\n");
  WriteFile(w_ + "/x.bin", "x");
  EXPECT_TRUE(refused("wip/t", ErrWIPLFS));
  fs::remove(w_ + "/x.bin");
  fs::remove(w_ + "/.gitattributes");
  auto held = lockAction(w_);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(refused("wip/t", ErrActionBusy));
  (*held)();
  ASSERT_EQ(Git("remote remove origin"), 0);
  EXPECT_TRUE(refused("wip/t", ErrNoOrigin));
  EXPECT_TRUE(Is(PushWIP(ctx_, root_, "wip/t", "m", {}).error(), ErrNotRepo));
  EXPECT_EQ(Out(r_, "for-each-ref refs/heads/wip"), "");
}

TEST_F(WIPPush, TooManyFilesAndACallbackThatFails) {
  fs::create_directories(w_ + "/many");
  for (int i = 0; i < 2001; ++i) WriteFile(w_ + "/many/" + std::to_string(i), "x");
  auto r = Push("wip/big");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrWIPTooLarge));
  EXPECT_EQ(r.error().text(),
            "too much uncommitted work to push as a WIP branch (2001 files, 1 MB); commit or push "
            "it yourself");
  fs::remove_all(w_ + "/many");
  // One byte over 200 MiB (a sparse file: only its size counts), and 201 MB said.
  WriteFile(w_ + "/big", "");
  fs::resize_file(w_ + "/big", maxWIPBytes);
  WriteFile(w_ + "/one", "1");
  r = Push("wip/big2");
  EXPECT_EQ(r.error().text(),
            "too much uncommitted work to push as a WIP branch (2 files, 201 MB); commit or push "
            "it yourself");
  fs::remove(w_ + "/big");
  auto stopped = Push("wip/big3", [](const std::string&) { return NewError("no audit"); });
  EXPECT_EQ(stopped.error().text(), "no audit");
  EXPECT_EQ(Out(r_, "for-each-ref refs/heads/wip"), "");
}

TEST_F(WIPPush, DirtySubmodulesAreRefusedANewRecordedCommitIsNot) {
  const std::string sub = w_ + "/sub";
  ASSERT_EQ(Sh("git init -q -b main " + sub + " && cd " + sub +
               " && echo s > s && git add s && git commit -q -m s"),
            0);
  ASSERT_EQ(Git("add sub && git commit -q -m sub"), 0);
  WriteFile(sub + "/s", "changed\n");
  WriteFile(w_ + "/b", "b\n");
  auto r = Push("wip/s");
  EXPECT_TRUE(Is(r.error(), ErrWIPSubmodule)) << r.error().text();
  ASSERT_EQ(testing::GitIn(sub, "commit -q -am more"), 0);
  r = Push("wip/s");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Out(r_, "rev-parse wip/s:sub"), Out(sub, "rev-parse HEAD"));
}

TEST_F(WIPPush, EmptyRepositoryWithoutIndex) {
  std::string e = root_ + "/e";
  ASSERT_EQ(Sh("git init -q -b main " + e + " && git -C " + e + " remote add origin " + r_), 0);
  EXPECT_TRUE(Is(PushWIP(ctx_, e, "wip/e", "m", {}).error(), ErrNothingToPush));
  WriteFile(e + "/f", "f\n");
  auto r = PushWIP(ctx_, e, "wip/e", "m", {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Out(r_, "rev-list --parents -1 wip/e"), *r);  // no parent
  EXPECT_FALSE(fs::exists(e + "/.git/index"));
}

TEST_F(WIPPush, PaneChangesListWhatStaysBehind) {
  WriteFile(w_ + "/.env", "x\n");
  fs::create_directories(w_ + "/node_modules/m");
  WriteFile(w_ + "/node_modules/m/i.js", "x\n");
  auto pc = ReadPaneChanges(ctx_, w_ + "/", {"node_modules"});
  ASSERT_TRUE(pc.ok()) << pc.error().text();
  EXPECT_EQ(pc->Stays, std::vector<std::string>{".env"});
  EXPECT_TRUE(pc->Changed.empty());
  EXPECT_EQ(pc->Branch, "main");
  EXPECT_EQ(pc->Upstream, "origin/main");
  EXPECT_EQ(ReadPaneChanges(ctx_, w_, {})->Stays,
            (std::vector<std::string>{".env", "node_modules/"}));

  ASSERT_EQ(Git("mv a moved"), 0);
  for (int i = 0; i < 250; ++i) WriteFile(w_ + "/u" + std::to_string(1000 + i), "x");
  pc = ReadPaneChanges(ctx_, w_, {"node_modules"});
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(pc->Changed, std::vector<std::string>{"moved"});
  EXPECT_EQ(pc->Totals.Untracked, 250);
  EXPECT_EQ(pc->Untracked.size(), 200u);
  EXPECT_EQ(pc->Untracked.back(), "u1199");
  EXPECT_TRUE(pc->Truncated);

  ASSERT_EQ(Git("checkout -q --detach"), 0);
  pc = ReadPaneChanges(ctx_, w_, {});
  EXPECT_EQ(pc->Branch, "");
  EXPECT_EQ(pc->Upstream, "");
  pc = ReadPaneChanges(ctx_, root_, {});
  ASSERT_TRUE(pc.ok());
  EXPECT_TRUE(pc->Changed.empty() && pc->Untracked.empty() && pc->Stays.empty());
}

TEST(WIPNames, BranchNamesAndDisposableCoverage) {
  for (std::string ok :
       std::vector<std::string>{"wip/t1", "wip/caf\xc3\xa9", "wip/" + std::string(196, 'a')}) {
    EXPECT_FALSE(CheckBranchName(ok, true)) << ok;
  }
  for (std::string bad : std::vector<std::string>{
           "wip/", "feature/x", "wip/" + std::string(197, 'a'), "wip/a..b", "wip/x.lock", "wip/.x",
           "wip/x/", "wip//x", "wip/a b", "wip/a:b", "wip/x.", "-wip/x", "HEAD", "@"}) {
    Error err = CheckBranchName(bad, true);
    EXPECT_TRUE(Is(err, ErrBadBranch)) << bad;
  }
  EXPECT_FALSE(CheckBranchName("feature/x", false));
  EXPECT_EQ(CheckBranchName("main", true).text(),
            "\"main\" is not under wip/: invalid branch name");

  struct Case {
    const char* path;
    const char* entry;
    bool covered;
  } cases[] = {
      {"node_modules/", "node_modules", true},
      {"web/node_modules/", "node_modules", true},
      {"a/b/cache/x.bin", "b/cache", true},
      {"build.log", "build", false},
      {"Build/", "build", false},
      {"a/b/", "/a/b/", true},
      {"x/node_modules", "node_modules", false},
      {"a/b/", "/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coveredByAny(c.path, {c.entry}), c.covered) << c.path << " " << c.entry;
  }
}

}  // namespace
}  // namespace rorara::git
