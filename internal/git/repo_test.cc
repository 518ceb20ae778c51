#include "internal/git/repo.h"

#include <gtest/gtest.h>

#include "internal/git/git_testing.h"
#include "internal/git/read.h"
#include "internal/git/runner.h"

namespace rorara::git {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(ParseStatus, HeadersAndEntries) {
  std::string out =
      "# branch.oid 0123\n"
      "# branch.head main\n"
      "# branch.upstream origin/main\n"
      "# branch.ab +3 -1\n"
      "1 MM N... 100644 100644 100644 a a a.txt\n"
      "1 .M N... 100644 100644 100644 a a b.txt\n"
      "1 A. N... 000000 100644 100644 0 a c.txt\n"
      "2 R. N... 100644 100644 100644 a a R100 new\told\n"
      "u UU N... 100644 100644 100644 100644 a b c d.txt\n"
      "? e.txt\n"
      "! ignored\n"
      "1 M\n";
  auto c = ParseStatus(out);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(*c,
            (StatusCounts{.branch = "main", .ahead = 3, .behind = 1, .modified = 4, .staged = 3}));

  auto none = ParseStatus("? x\n");
  EXPECT_EQ(*none, (StatusCounts{.modified = 1}));

  auto bad = ParseStatus("# branch.ab +x -0\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "parse branch.ab \"+x -0\": parsing \"x\": invalid syntax");
}

TEST(ParseNumstat, CountsBinariesAndRenames) {
  std::string out = std::string("3\t1\ta.txt\0-\t-\tbin\0", 18) +
                    std::string("2\t0\t\0old\0new\0", 13) + std::string("x\t4\todd\0", 8) +
                    "1\t1\t";
  auto got = parseNumstat(out);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (numstatEntry{.path = "a.txt", .added = 3, .removed = 1}));
  EXPECT_EQ(got[1], (numstatEntry{.path = "bin", .binary = true}));
  EXPECT_EQ(got[2], (numstatEntry{.path = "new", .oldPath = "old", .added = 2}));
  EXPECT_EQ(got[3], (numstatEntry{.path = "odd", .added = 0, .removed = 4}));
}

TEST(NormalizeOrigin, HostPortAndPathWithoutCredentials) {
  struct Case {
    std::string remote;
    std::optional<Origin> want;
  } cases[] = {
      {"https://User:tok@GitHub.Example:443/Owner/Repo.git",
       Origin{"github.example/Owner/Repo", "https://github.example:443/Owner/Repo.git"}},
      {"ssh://git@Host.X:2222/o/r.git", Origin{"host.x:2222/o/r", "ssh://git@host.x:2222/o/r.git"}},
      {"ssh://git:pw@h.x:22/o/r", Origin{"h.x/o/r", "ssh://git@h.x:22/o/r"}},
      {"git@h.example:o/r.git", Origin{"h.example/o/r", "git@h.example:o/r.git"}},
      {"https://h.example//o/r.git//", Origin{"h.example/o/r", "https://h.example//o/r.git//"}},
      {"https://h.example:8443/o/r", Origin{"h.example:8443/o/r", "https://h.example:8443/o/r"}},
      {"https://h.example/.git", std::nullopt},
      {"https://h.example/o//r", std::nullopt},
      {"https://h.example/", std::nullopt},
      {"file:///srv/r.git", std::nullopt},
      {"/srv/r.git", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeOrigin(c.remote), c.want) << c.remote;
}

TEST(ParseGitHubRemote, OneRepositoryInEveryForm) {
  for (const char* r :
       {"git@github.com:Owner/my.repo.git", "https://GitHub.com/Owner/my.repo",
        "ssh://git@github.com:22/Owner/my.repo.git", "git://github.com/Owner/my.repo/",
        "https://u:p@github.com/Owner/my.repo.git?x#y"}) {
    EXPECT_EQ(ParseGitHubRemote(r), "Owner/my.repo") << r;
  }
  for (const char* r : {"https://github.com/a/b/c", "https://gitlab.com/a/b",
                        "ftp://github.com/a/b", "git@github.com", "https://github.com/a/..",
                        "https://github.com/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/b",
                        "https://github.com:x/a/b"}) {
    EXPECT_EQ(ParseGitHubRemote(r), std::nullopt) << r;
  }
}

class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    IsolateGit(dir_.path());
    w_ = dir_.path() + "/w";
    ASSERT_EQ(Sh("git init -q -b main " + w_), 0);
  }
  int Git(const std::string& args) { return Sh("git -C " + w_ + " " + args + " >/dev/null 2>&1"); }
  TempDir dir_;
  std::string w_;
};

TEST_F(Repo, FactsOfAChangedCheckoutWithAWorktree) {
  WriteFile(w_ + "/a.txt", "one\ntwo\n");
  ASSERT_EQ(Git("add a.txt"), 0);
  ASSERT_EQ(Git("commit -q -m one"), 0);
  WriteFile(w_ + "/a.txt", "one\nTWO\n");
  WriteFile(w_ + "/b.txt", "1\n2\n");
  ASSERT_EQ(Git("add b.txt"), 0);
  WriteFile(w_ + "/c.txt", "new\n");
  ASSERT_EQ(Git("worktree add -q ../wt1 -b t1"), 0);

  auto facts = ReadRepo(Context::Background(), w_);
  ASSERT_TRUE(facts.ok()) << facts.error().text();
  ASSERT_TRUE(facts->has_value());
  EXPECT_EQ(**facts, (GitInfo{.branch = "main",
                              .modified = 2,
                              .staged = 1,
                              .worktrees = 2,
                              .lines_added = 3,
                              .lines_removed = 1,
                              .untracked = 1}));
  // From a subfolder the same checkout answers.
  std::filesystem::create_directory(w_ + "/sub");
  EXPECT_EQ(**ReadRepo(Context::Background(), w_ + "/sub"), **facts);

  auto head = HeadCommit(Context::Background(), w_);
  ASSERT_TRUE(head.ok() && head->has_value());
  EXPECT_EQ((*head)->size(), 40u);
  EXPECT_EQ(*CurrentBranch(Context::Background(), w_), "main");
  ASSERT_EQ(Git("checkout -q --detach"), 0);
  EXPECT_EQ(*CurrentBranch(Context::Background(), w_), std::nullopt);
  EXPECT_EQ(ReadRepo(Context::Background(), w_)->value().branch, "(detached)");
}

TEST_F(Repo, NotARepositoryIsNoFactsAndNoError) {
  std::string plain = dir_.path() + "/plain";
  std::filesystem::create_directory(plain);
  for (const std::string& folder : {plain, w_ + "/.git", dir_.path() + "/missing"}) {
    auto facts = ReadRepo(Context::Background(), folder);
    ASSERT_TRUE(facts.ok()) << folder << ": " << facts.error().text();
    EXPECT_FALSE(facts->has_value()) << folder;
    auto head = HeadCommit(Context::Background(), folder);
    ASSERT_TRUE(head.ok());
    EXPECT_FALSE(head->has_value());
  }
  // A new repository has no commit, and no origin.
  EXPECT_EQ(*HeadCommit(Context::Background(), w_), std::nullopt);
  EXPECT_EQ(*ReadOrigin(Context::Background(), w_), std::nullopt);
  EXPECT_EQ(*OriginGitHubRepo(Context::Background(), w_), std::nullopt);
}

TEST_F(Repo, LineTotalsOverTheCapAreZeroWhileTheRestIsRead) {
  WriteFile(w_ + "/a.txt", "x\n");
  ASSERT_EQ(Git("add a.txt"), 0);
  std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directory(bin);
  // The unstaged numstat read prints one byte more than a read may hold.
  WriteFile(bin + "/git",
            "#!/bin/sh\nfor a; do last=$a; done\n"
            "case \"$*\" in *' diff '*) if [ \"$last\" != --cached ]; then\n"
            "  head -c 4194305 /dev/zero | tr '\\0' 'x'; exit 0; fi;; esac\n"
            "exec /usr/bin/git \"$@\"\n",
            true);
  PathFirst path(bin);
  auto facts = ReadRepo(Context::Background(), w_);
  ASSERT_TRUE(facts.ok()) << facts.error().text();
  EXPECT_EQ(**facts, (GitInfo{.branch = "main", .staged = 1, .worktrees = 1}));
}

TEST_F(Repo, OriginFromTheRemote) {
  ASSERT_EQ(Git("remote add origin https://User:tok@GitHub.Example:443/Owner/Repo.git"), 0);
  auto o = ReadOrigin(Context::Background(), w_);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, (Origin{"github.example/Owner/Repo", "https://github.example:443/Owner/Repo.git"}));
  EXPECT_EQ(RemoteOrigin(Context::Background(), w_),
            "https://User:tok@GitHub.Example:443/Owner/Repo.git");
  ASSERT_EQ(Git("remote set-url origin git@github.com:o/r.git"), 0);
  EXPECT_EQ(*OriginGitHubRepo(Context::Background(), w_), "o/r");
}

// A read stopped at its time limit is not "not a repository" and not "no origin".
TEST_F(Repo, TimedOutReadsAreUnknownNotAbsent) {
  std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directory(bin);
  WriteFile(bin + "/git", "#!/bin/sh\nexec sleep 300\n", true);
  PathFirst path(bin);
  auto soon = [] { return Context::Background().WithTimeout(300ms); };
  auto facts = ReadRepo(soon(), w_);
  ASSERT_FALSE(facts.ok());
  EXPECT_TRUE(stoppedByContext(facts.error())) << facts.error().text();
  auto origin = ReadOrigin(soon(), w_);
  EXPECT_FALSE(origin.ok());
  EXPECT_FALSE(HeadCommit(soon(), w_).ok());
  EXPECT_EQ(RemoteOrigin(soon(), w_), std::nullopt);
}

}  // namespace
}  // namespace rorara::git
