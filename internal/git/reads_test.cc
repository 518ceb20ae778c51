// The repository reads against the real git, on checkouts each test makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "internal/git/changes.h"
#include "internal/git/confined.h"
#include "internal/git/diff.h"
#include "internal/git/errors.h"
#include "internal/git/git_testing.h"
#include "internal/git/log.h"

namespace rorara::git {
namespace {

using namespace testing;
namespace fs = std::filesystem;

template <typename T>
std::string JSON(const T& v) {
  auto s = json::Encode(v);
  return s.ok() ? *s : s.error().text();
}

class Reads : public ::testing::Test {
 protected:
  void SetUp() override {
    IsolateGit(dir_.path());
    w_ = fs::canonical(dir_.path()).string() + "/w";
    ASSERT_EQ(Sh("git init -q -b main " + w_), 0);
  }
  int Git(const std::string& args) { return Sh("git -C " + w_ + " " + args + " >/dev/null 2>&1"); }
  std::string Out(const std::string& args) {
    std::string file = dir_.path() + "/out";
    Sh("git -C " + w_ + " " + args + " >" + file + " 2>/dev/null");
    std::string s = ReadFile(file);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(w_ + "/" + rel).parent_path());
    WriteFile(w_ + "/" + rel, text);
  }
  void Commit(const std::string& msg = "c") {
    ASSERT_EQ(Git("add -A"), 0);
    ASSERT_EQ(Git("commit -q -m '" + msg + "'"), 0);
  }
  Changes MustChanges() {
    auto c = ReadChanges(Context::Background(), w_);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : Changes{};
  }
  // n commits on main through fast-import, one file each, one second apart.
  void History(int n) {
    std::string stream;
    for (int i = 1; i <= n; ++i) {
      std::string content = "v" + std::to_string(i) + "\n";
      stream += "commit refs/heads/main\nmark :" + std::to_string(i) +
                "\ncommitter t <t@example.invalid> " + std::to_string(1700000000 + i) +
                " +0000\ndata " + std::to_string(std::to_string(i).size() + 2) + "\nc" +
                std::to_string(i) + "\n";
      if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
      stream +=
          "M 100644 inline f.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    }
    WriteFile(dir_.path() + "/stream", stream);
    ASSERT_EQ(Sh("git -C " + w_ + " fast-import --quiet <" + dir_.path() + "/stream"), 0);
    ASSERT_EQ(Git("reset -q --hard main"), 0);
  }

  TempDir dir_;
  std::string w_;
};

TEST_F(Reads, CleanCheckoutHasEmptyListsAndZeroTotals) {
  Write("a", "x\n");
  Commit();
  EXPECT_EQ(JSON(MustChanges()),
            R"({"totals":{"added":0,"removed":0,"files":0,"staged":0,"unstaged":0,"untracked":0},)"
            R"("staged":[],"unstaged":[],"untracked":[]})");
  // Any folder inside the checkout reads the same checkout.
  fs::create_directories(w_ + "/sub");
  auto inner = ReadChanges(Context::Background(), w_ + "/sub");
  ASSERT_TRUE(inner.ok());
  auto outside = ReadChanges(Context::Background(), dir_.path());
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(Is(outside.error(), ErrNotRepo)) << outside.error().text();
}

TEST_F(Reads, StagedUnstagedAndUntrackedFilesWithCounts) {
  Write("a", "one\n");
  Write("m", "1\n2\n");
  Write("gone", "g\n");
  Write("with space", "s\n");
  Commit();
  ASSERT_EQ(Git("mv a b"), 0);
  Write("m", "1\n2\n3\n");
  ASSERT_EQ(Git("add m"), 0);
  Write("m", "1\n2\n3\n4\n");
  Write("new", "n\n");
  ASSERT_EQ(Git("add new"), 0);
  fs::remove(w_ + "/new");
  Write("with space", "s2\n");
  Write("l", "l1\nl2\nl3");
  Write("empty", "");
  Write("big", std::string(2 << 20, 'x'));
  fs::create_symlink("l", w_ + "/link");
  Write("bin", std::string("\0\1\2", 3));

  Changes c = MustChanges();
  EXPECT_EQ(JSON(c.Staged),
            R"([{"path":"b","old_path":"a","status":"renamed","added":0,"removed":0},)"
            R"({"path":"m","status":"modified","added":1,"removed":0},)"
            R"({"path":"new","status":"added","added":1,"removed":0}])");
  EXPECT_EQ(JSON(c.Unstaged),
            R"([{"path":"m","status":"modified","added":1,"removed":0},)"
            R"({"path":"new","status":"deleted","added":0,"removed":1},)"
            R"({"path":"with space","status":"modified","added":1,"removed":1}])");
  EXPECT_EQ(JSON(c.Untracked),
            R"([{"path":"big","status":"added"},{"path":"bin","status":"added","binary":true},)"
            R"({"path":"empty","status":"added","added":0,"removed":0},)"
            R"({"path":"l","status":"added","added":3,"removed":0},)"
            R"({"path":"link","status":"added"}])");
  EXPECT_EQ(JSON(c.Totals),
            R"({"added":4,"removed":2,"files":4,"staged":3,"unstaged":3,"untracked":5})");
  EXPECT_FALSE(c.Truncated);
}

TEST_F(Reads, BinaryChangeAndMergeConflict) {
  Write("img", std::string("\0a", 2));
  Write("c", "base\n");
  Commit();
  ASSERT_EQ(Git("checkout -q -b other"), 0);
  Write("c", "other\n");
  Commit();
  ASSERT_EQ(Git("checkout -q main"), 0);
  Write("c", "main\n");
  Commit();
  ASSERT_NE(Git("merge -q other"), 0);
  Write("img", std::string("\0b", 2));
  Changes c = MustChanges();
  // A conflict is only in the unstaged list.
  EXPECT_TRUE(c.Staged.empty()) << JSON(c.Staged);
  ASSERT_EQ(c.Unstaged.size(), 2u);
  EXPECT_EQ(c.Unstaged[0].Path, "c");
  EXPECT_EQ(c.Unstaged[0].Status, "unmerged");
  EXPECT_EQ(JSON(c.Unstaged[1]), R"({"path":"img","status":"modified","binary":true})");
}

TEST_F(Reads, SixHundredUntrackedFilesAreCutToTheFirstFiveHundred) {
  Write("a", "x\n");
  Commit();
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%03d", 599 - i);
    Write(name, "x\n");
  }
  Changes c = MustChanges();
  ASSERT_EQ(c.Untracked.size(), 500u);
  EXPECT_EQ(c.Untracked.front().Path, "u000");
  EXPECT_EQ(c.Untracked.back().Path, "u499");
  EXPECT_EQ(c.Totals.Untracked, 600);
  EXPECT_TRUE(c.Truncated);
  EXPECT_EQ(c.Untracked[7].Added, 1);
}

TEST(StatusParser, RecordsByKindAndTheUnfinishedLastOneDropped) {
  std::string out = std::string("# branch.oid x\0", 15) +
                    "1 .M N... 100644 100644 100644 h1 h2 a b c" + '\0' +
                    "2 R. N... 100644 100644 100644 h1 h2 R100 new name" + '\0' + "old name" +
                    '\0' + "u UU N... 100644 100644 100644 100644 h1 h2 h3 con flict" + '\0' +
                    "? un tracked" + '\0' + "1 short" + '\0' + "? cut-off";
  StatusRecords r = parseStatusV2(out);
  EXPECT_EQ(r.entries, (std::vector<statusEntry>{{".M", "a b c", "", false},
                                                 {"R.", "new name", "old name", false},
                                                 {"UU", "con flict", "", true}}));
  EXPECT_EQ(r.untracked, std::vector<std::string>{"un tracked"});
}

TEST(NumstatParser, CountsBinaryAndRenames) {
  std::string out = std::string("3\t1\ta\0-\t-\tbin\0", 14) + "2\t0\t" + '\0' + "old" + '\0' +
                    "new" + '\0' + "x\ty\tz" + '\0' + "1\t1\t" + '\0' + "only";
  auto e = parseNumstat(out);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0], (numstatEntry{"a", "", 3, 1, false}));
  EXPECT_EQ(e[1], (numstatEntry{"bin", "", 0, 0, true}));
  EXPECT_EQ(e[2], (numstatEntry{"new", "old", 2, 0, false}));
  EXPECT_EQ(e[3], (numstatEntry{"z", "", 0, 0, false}));
}

TEST_F(Reads, RepositoryVariablesOfTheDaemonNeverRedirectARead) {
  Write("a", "x\n");
  Commit();
  Write("a", "y\n");
  std::string other = dir_.path() + "/other";
  ASSERT_EQ(Sh("git init -q " + other), 0);
  ::setenv("GIT_DIR", (other + "/.git").c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (other + "/.git/index").c_str(), 1);
  ::setenv("GIT_WORK_TREE", other.c_str(), 1);
  auto c = ReadChanges(Context::Background(), w_);
  auto top = topLevel(Context::Background(), w_);
  for (const char* v : {"GIT_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE"}) ::unsetenv(v);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(JSON(c->Unstaged), R"([{"path":"a","status":"modified","added":1,"removed":1}])");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, w_);
  Env env = actionEnv();
  for (const std::string& e : env) EXPECT_NE(e.rfind("GIT_DIR=", 0), 0u);
}

// ---- the confined root -------------------------------------------------------------------

class Confined : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { confinedRoot::ForceWalkForTesting(GetParam()); }
  void TearDown() override { confinedRoot::ForceWalkForTesting(false); }
  TempDir dir_;
};

TEST_P(Confined, PipesAndLinksOutOfTheRootAreRefusedWithoutBlocking) {
  std::string top = dir_.path() + "/top";
  fs::create_directories(top + "/d");
  WriteFile(top + "/d/f", "12345");
  WriteFile(dir_.path() + "/secret", "s");
  fs::create_symlink("../secret", top + "/out");
  fs::create_directory_symlink("..", top + "/up");
  fs::create_symlink("d/f", top + "/in");
  ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0600), 0);
  auto root = confinedRoot::Open(top);
  ASSERT_TRUE(root.ok());

  auto whole = readRegular(*root, "d/f", 5);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->content, "12345");
  EXPECT_FALSE(whole->truncated);
  auto cut = readRegular(*root, "d/f", 4);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->content, "1234");
  EXPECT_TRUE(cut->truncated);

  // A pipe: refused at once (a blocking open would wait here for a writer forever).
  auto fifo = readRegular(*root, "fifo", 10);
  ASSERT_FALSE(fifo.ok());
  EXPECT_TRUE(Is(fifo.error(), errNotRegular));
  for (const char* rel : {"out", "up/secret", "../secret", "in"}) {
    EXPECT_FALSE(readRegular(*root, rel, 10).ok()) << rel;
  }
  auto l = root->Lstat("out");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(S_ISLNK(l->st_mode));
  auto target = root->Readlink("out");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, "../secret");
}

INSTANTIATE_TEST_SUITE_P(OpenBeneathAndWalk, Confined, ::testing::Values(false, true));

// ---- diffs -------------------------------------------------------------------------------

TEST_F(Reads, UntrackedDiffsFromTheContent) {
  Write("a", "x\n");
  Commit();
  Write("x", "a\nb");
  Write("empty", "");
  fs::create_symlink("some/target", w_ + "/ln");
  ASSERT_EQ(::mkfifo((w_ + "/fifo").c_str(), 0600), 0);
  auto d = Diff(Context::Background(), w_, {"x", "untracked", ""});
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(JSON(*d),
            R"({"path":"x","hunks":[{"header":"@@ -0,0 +1,2 @@","old_start":0,"old_lines":0,)"
            R"("new_start":1,"new_lines":2,"lines":[{"kind":"add","text":"a","new":1},)"
            R"({"kind":"add","text":"b","new":2,"no_newline":true}]}]})");
  auto e = Diff(Context::Background(), w_, {"empty", "untracked", ""});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(JSON(*e), R"({"path":"empty","hunks":[]})");
  auto ln = Diff(Context::Background(), w_, {"ln", "untracked", ""});
  ASSERT_TRUE(ln.ok());
  ASSERT_EQ(ln->Hunks.size(), 1u);
  EXPECT_EQ(JSON(ln->Hunks[0].Lines),
            R"([{"kind":"add","text":"some/target","new":1,"no_newline":true}])");
  // git lists no pipe, so the pipe is read straight from the content side.
  auto fifo = untrackedDiff(w_, "fifo");
  ASSERT_TRUE(fifo.ok());
  EXPECT_EQ(JSON(*fifo), R"({"path":"fifo","binary":true,"hunks":[]})");
  auto gone = untrackedDiff(w_, "nothing");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(Is(gone.error(), ErrNoChange));
  auto tracked = Diff(Context::Background(), w_, {"a", "untracked", ""});
  ASSERT_FALSE(tracked.ok());
  EXPECT_TRUE(Is(tracked.error(), ErrNoChange));
}

TEST_F(Reads, LargeUntrackedFileIsCutAtTheLineLimitAndTheReadLimit) {
  Write("a", "x\n");
  Commit();
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "l\r\n";
  Write("many", lines);
  Write("huge", std::string(5 << 20, 'y'));
  auto many = Diff(Context::Background(), w_, {"many", "untracked", ""});
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->Hunks.size(), 1u);
  EXPECT_EQ(many->Hunks[0].Lines.size(), 2000u);
  EXPECT_EQ(many->Hunks[0].NewLines, 3000);
  EXPECT_EQ(many->Hunks[0].Lines[0].Text, "l");
  EXPECT_TRUE(many->Truncated);
  auto huge = Diff(Context::Background(), w_, {"huge", "untracked", ""});
  ASSERT_TRUE(huge.ok());
  EXPECT_TRUE(huge->Truncated);
  ASSERT_EQ(huge->Hunks.size(), 1u);
  EXPECT_EQ(huge->Hunks[0].Lines.size(), 1u);
  EXPECT_EQ(huge->Hunks[0].Lines[0].Text.size(), 4194304u);
  EXPECT_FALSE(huge->Hunks[0].Lines[0].NoNewline);
}

TEST(DiffRequestCheck, RefusesEveryPathAndChoiceItCannotDiff) {
  const std::string hash(40, 'a');
  struct Case {
    DiffRequest req;
    bool ok;
  } cases[] = {
      {{"x", "staged", ""}, true},
      {{"d/x y", "untracked", ""}, true},
      {{"x", "", hash}, true},
      {{"x", "", std::string(64, '0')}, true},
      {{"../x", "staged", ""}, false},
      {{"a/../b", "staged", ""}, false},
      {{"/etc/hosts", "staged", ""}, false},
      {{"a\\b", "staged", ""}, false},
      {{"a\tb", "staged", ""}, false},
      {{"a\xe2\x80\xae"
        "b",
        "staged", ""},
       false},
      {{"", "staged", ""}, false},
      {{"x", "", ""}, false},
      {{"x", "other", ""}, false},
      {{"x", "staged", hash}, false},
      {{"x", "", std::string(12, 'a')}, false},
      {{"x", "", std::string(40, 'A')}, false},
  };
  for (const Case& c : cases) {
    Error err = checkDiffRequest(c.req);
    EXPECT_EQ(!err, c.ok) << c.req.Path << " " << c.req.Group << " " << c.req.Commit;
    if (err) EXPECT_TRUE(Is(err, ErrBadPath));
  }
}

TEST_F(Reads, WorkingTreeDiffsOfEachListAndARename) {
  Write("a", "1\n2\n3\n");
  Write("s", "s1\ns2\ns3\ns4\ns5\n");
  Commit();
  Write("s", "s1\ns2\nS3\ns4\ns5\n");
  ASSERT_EQ(Git("add s"), 0);
  Write("a", "1\nTWO\n3");
  ASSERT_EQ(Git("mv s t"), 0);
  auto un = Diff(Context::Background(), w_, {"a", "unstaged", ""});
  ASSERT_TRUE(un.ok()) << un.error().text();
  EXPECT_EQ(JSON(un->Hunks),
            R"([{"header":"@@ -1,3 +1,3 @@","old_start":1,"old_lines":3,"new_start":1,)"
            R"("new_lines":3,"lines":[{"kind":"context","text":"1","old":1,"new":1},)"
            R"({"kind":"remove","text":"2","old":2},{"kind":"remove","text":"3","old":3},)"
            R"({"kind":"add","text":"TWO","new":2},{"kind":"add","text":"3","new":3,)"
            R"("no_newline":true}]}])");
  auto staged_only = Diff(Context::Background(), w_, {"t", "unstaged", ""});
  ASSERT_FALSE(staged_only.ok());
  EXPECT_TRUE(Is(staged_only.error(), ErrNoChange));
  auto rename = Diff(Context::Background(), w_, {"t", "staged", ""});
  ASSERT_TRUE(rename.ok()) << rename.error().text();
  EXPECT_EQ(rename->Path, "t");
  EXPECT_EQ(rename->OldPath, "s");
  ASSERT_EQ(rename->Hunks.size(), 1u);
  ASSERT_EQ(rename->Hunks[0].Lines.size(), 6u);
  EXPECT_EQ(JSON(rename->Hunks[0].Lines[2]), R"({"kind":"remove","text":"s3","old":3})");
}

TEST(UnifiedDiffParser, LimitsBinaryAndCombinedHeaders) {
  std::string big = "diff --git a/x b/x\n@@ -1,1500 +1,1500 @@ fn\n";
  for (int i = 0; i < 1500; ++i) big += "-o\n";
  for (int i = 0; i < 1500; ++i) big += "+n\n";
  FileDiff d = parseUnifiedDiff(big, 2000);
  ASSERT_EQ(d.Hunks.size(), 1u);
  EXPECT_EQ(d.Hunks[0].Lines.size(), 2000u);
  EXPECT_EQ(d.Hunks[0].Header, "@@ -1,1500 +1,1500 @@ fn");
  EXPECT_EQ(d.Hunks[0].OldLines, 1500);
  EXPECT_TRUE(d.Truncated);

  EXPECT_TRUE(parseUnifiedDiff("Binary files a/x and b/x differ\n", 2000).Binary);
  EXPECT_TRUE(parseUnifiedDiff("GIT binary patch\n", 2000).Binary);
  FileDiff combined = parseUnifiedDiff("@@@ -1,1 -1,1 +1,1 @@@\n- a\n", 2000);
  EXPECT_TRUE(combined.Hunks.empty());

  FileDiff two = parseUnifiedDiff(
      "@@ -1 +1 @@\r\n-a\r\n+b\r\n\\ No newline at end of file\r\n@@ -9,0 +10 @@\n+c\n", 2000);
  ASSERT_EQ(two.Hunks.size(), 2u);
  EXPECT_EQ(JSON(two.Hunks[0].Lines),
            R"([{"kind":"remove","text":"a","old":1},{"kind":"add","text":"b","new":1,)"
            R"("no_newline":true}])");
  EXPECT_EQ(two.Hunks[1].NewStart, 10);
  EXPECT_EQ(two.Hunks[1].NewLines, 1);
  EXPECT_EQ(two.Hunks[1].OldLines, 0);
  Hunk h;
  for (const char* bad : {"@@ -a +1 @@", "@@ -1 +1", "@@ 1 +1 @@", "@@ -1 +1,x @@"}) {
    EXPECT_FALSE(parseHunkHeader(bad, h)) << bad;
  }
}

// ---- history -----------------------------------------------------------------------------

TEST_F(Reads, LogPagesOfTwoHundredWithCursors) {
  History(450);
  auto first = ReadLog(Context::Background(), w_, "", "");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->Commits.size(), 200u);
  EXPECT_EQ(first->NextCursor, "200");
  EXPECT_EQ(first->Head, Out("rev-parse HEAD"));
  const git::Commit& top = first->Commits[0];
  EXPECT_EQ(top.Hash, *first->Head);
  EXPECT_EQ(top.AuthorTime, int64_t{1700000450} * 1000);
  EXPECT_EQ(top.Subject, "c450");
  EXPECT_EQ(JSON(top.Refs), R"([{"name":"HEAD","kind":"head"},{"name":"main","kind":"branch"}])");
  EXPECT_EQ(top.Parents, std::vector<std::string>{first->Commits[1].Hash});
  auto second = ReadLog(Context::Background(), w_, "", "200");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Commits.size(), 200u);
  EXPECT_EQ(second->NextCursor, "400");
  auto last = ReadLog(Context::Background(), w_, "main", "400");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->Commits.size(), 50u);
  EXPECT_EQ(last->NextCursor, "");
  EXPECT_TRUE(last->Commits.back().Parents.empty());
  auto five = ReadLog(Context::Background(), w_, "", "0005");
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->Commits[0].Subject, "c445");
}

TEST(LogCursor, DigitsFromOneToTenMillion) {
  for (const char* bad : {"0", "-5", "+5", " 5", "abc", "10000001", "00", "5 "}) {
    auto c = parseCursor(bad);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_TRUE(Is(c.error(), ErrBadCursor));
  }
  for (auto [text, v] : std::initializer_list<std::pair<const char*, int64_t>>{
           {"", 0}, {"1", 1}, {"0005", 5}, {"10000000", 10000000}, {"00010000000", 10000000}}) {
    auto c = parseCursor(text);
    ASSERT_TRUE(c.ok()) << text;
    EXPECT_EQ(*c, v);
  }
}

TEST_F(Reads, EmptyRepositoryHasNoHeadAndNoCommits) {
  auto log = ReadLog(Context::Background(), w_, "", "");
  ASSERT_TRUE(log.ok()) << log.error().text();
  EXPECT_EQ(JSON(*log), R"({"head":null,"commits":[]})");
  auto bad = ReadLog(Context::Background(), w_, "nope", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrBadRef));
}

TEST_F(Reads, RefsDecorateTheirCommitsAndBranchesWinOverTags) {
  Write("a", "1\n");
  Commit("first");
  std::string first = Out("rev-parse HEAD");
  ASSERT_EQ(Git("tag -a -m note v1"), 0);
  ASSERT_EQ(Git("tag main"), 0);  // a tag named like the branch, on the first commit
  Write("a", "2\n");
  Commit("second \x1b[31mred\xe2\x80\xae");
  std::string second = Out("rev-parse HEAD");
  ASSERT_EQ(Git("update-ref refs/remotes/origin/main " + first), 0);
  ASSERT_EQ(Git("symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main"), 0);
  auto log = ReadLog(Context::Background(), w_, "", "");
  ASSERT_TRUE(log.ok()) << log.error().text();
  ASSERT_EQ(log->Commits.size(), 2u);
  EXPECT_EQ(log->Commits[0].Subject, "second [31mred");
  EXPECT_EQ(JSON(log->Commits[1].Refs),
            R"([{"name":"origin/main","kind":"remote"},{"name":"main","kind":"tag"},)"
            R"({"name":"v1","kind":"tag"}])");
  auto main_only = ReadLog(Context::Background(), w_, "main", "");
  ASSERT_TRUE(main_only.ok());
  EXPECT_EQ(main_only->Commits.size(), 2u);  // the branch, not the tag
  auto tag = ReadLog(Context::Background(), w_, "v1", "");
  ASSERT_TRUE(tag.ok());
  ASSERT_EQ(tag->Commits.size(), 1u);
  EXPECT_EQ(tag->Commits[0].Hash, first);
  (void)second;
}

TEST_F(Reads, CommitFilesOnlyForReachableFullHashes) {
  Write("a", "1\n2\n");
  Write("bin", std::string("\0", 1));
  Commit("root");
  std::string root = Out("rev-parse HEAD");
  ASSERT_EQ(Git("mv a b"), 0);
  Write("c", "x\n");
  Commit("second");
  std::string head = Out("rev-parse HEAD");
  Write("c", "stashed\n");
  ASSERT_EQ(Git("stash -q"), 0);
  std::string stash = Out("rev-parse stash@{0}");
  std::string tree = Out("rev-parse HEAD^{tree}");

  auto files = CommitFiles(Context::Background(), w_, head);
  ASSERT_TRUE(files.ok()) << files.error().text();
  EXPECT_EQ(JSON(*files), R"({"commit":")" + head +
                              R"(","files":[{"path":"b","old_path":"a","status":"renamed",)"
                              R"("added":0,"removed":0},{"path":"c","status":"added","added":1,)"
                              R"("removed":0}]})");
  auto first = CommitFiles(Context::Background(), w_, root);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(JSON(first->Files), R"([{"path":"a","status":"added","added":2,"removed":0},)"
                                R"({"path":"bin","status":"added","binary":true}])");
  auto abbreviated = CommitFiles(Context::Background(), w_, head.substr(0, 12));
  ASSERT_FALSE(abbreviated.ok());
  EXPECT_TRUE(Is(abbreviated.error(), ErrBadRef));
  for (const std::string& h : {std::string(40, 'a'), tree, stash}) {
    auto r = CommitFiles(Context::Background(), w_, h);
    ASSERT_FALSE(r.ok()) << h;
    EXPECT_TRUE(Is(r.error(), ErrNoCommit)) << r.error().text();
  }
  auto in_commit = Diff(Context::Background(), w_, {"b", "", head});
  ASSERT_TRUE(in_commit.ok()) << in_commit.error().text();
  EXPECT_EQ(in_commit->OldPath, "a");
  auto root_diff = Diff(Context::Background(), w_, {"a", "", root});
  ASSERT_TRUE(root_diff.ok());
  ASSERT_EQ(root_diff->Hunks.size(), 1u);
  EXPECT_EQ(root_diff->Hunks[0].Header, "@@ -0,0 +1,2 @@");
  auto not_in = Diff(Context::Background(), w_, {"zzz", "", head});
  ASSERT_FALSE(not_in.ok());
  EXPECT_TRUE(Is(not_in.error(), ErrNoChange));
}

TEST_F(Reads, CommitOfSevenHundredFilesListsTheFirstFiveHundred) {
  for (int i = 0; i < 700; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    Write(name, "x\n");
  }
  Commit();
  auto files = CommitFiles(Context::Background(), w_, Out("rev-parse HEAD"));
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->Files.size(), 500u);
  EXPECT_EQ(files->Files.back().Path, "f499");
  EXPECT_TRUE(files->Truncated);
}

TEST(NameStatusParser, StatusesAndRenames) {
  std::string out = std::string("M\0a\0", 4) + "R100" + '\0' + "old" + '\0' + "new" + '\0' + '\0' +
                    "T" + '\0' + "t" + '\0' + "C50" + '\0' + "only";
  EXPECT_EQ(JSON(parseNameStatus(out)),
            R"([{"path":"a","status":"modified"},{"path":"new","old_path":"old",)"
            R"("status":"renamed"},{"path":"t","status":"type_changed"},)"
            R"({"path":"only","status":"copied"}])");
}

}  // namespace
}  // namespace rorara::git
