#include "internal/server/workspaces/project_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/git/runner.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/workspaces/workspace_create.h"

namespace rorara::server {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/rorara_pf_XXXXXX";
    path_ = fs::canonical(::mkdtemp(tmpl)).string();
  }
  ~TempFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ProjectFoldersTest, PathsOverlapByElementAndCase) {
  struct Case {
    const char* a;
    const char* b;
    const char* platform;
    bool overlap;
  } cases[] = {
      {"/p/a", "/p/a", "linux", true},     {"/p/a", "/p/a/sub", "linux", true},
      {"/p/a/sub", "/p/a", "linux", true}, {"/p", "/p/a", "linux", true},
      {"/p/a", "/p/ab", "linux", false},   {"/p/a", "/P/A", "linux", false},
      {"/p/a", "/P/A", "windows", true},   {"C:\\p\\a", "c:\\P\\a\\sub", "windows", true},
      {"/p/a/", "/p/a/x", "linux", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathsOverlap(c.a, c.b, c.platform), c.overlap) << c.a << " " << c.b;
  }
  EXPECT_TRUE(strictlyInside("/s/k", "/s", "linux"));
  EXPECT_FALSE(strictlyInside("/s", "/s", "linux"));
}

TEST(ProjectFoldersTest, CloneKeyResolvesTheExistingPart) {
  TempFolder t;
  fs::create_directories(t.path() + "/real");
  fs::create_directory_symlink(t.path() + "/real", t.path() + "/link");
  EXPECT_EQ(cloneKey(t.path() + "/link/new/deeper"), t.path() + "/real/new/deeper");
  EXPECT_EQ(cloneKey(t.path() + "/link"), t.path() + "/real");
}

TEST(ProjectFoldersTest, ScopeRuleKeepsWorkspaceDevicesInTheProjectsFolder) {
  TempFolder t;
  std::string root = t.path() + "/projects";
  fs::create_directories(root);
  fs::create_directory_symlink(root, t.path() + "/via");
  ScopeSet workspace = ScopeSet::Of({"view", "workspace"});
  ScopeSet terminal = ScopeSet::Of({"view", "terminal"});
  const std::string refusal =
      "a clone outside the projects folder needs the terminal scope: without it, use a folder "
      "directly inside " +
      root + " whose name does not start with a dot";
  struct Case {
    const ScopeSet* scopes;
    std::string root, folder;
    bool allowed;
  } cases[] = {
      {&workspace, root, root + "/app", true},
      {&workspace, t.path() + "/via", root + "/app", true},  // compared by key
      {&workspace, root, root + "/.app", false},
      {&workspace, root, root + "/a/b", false},
      {&workspace, "", root + "/app", false},
      {&terminal, root, "/elsewhere/app", true},
      {&workspace, root, "/elsewhere/app", false},
  };
  for (const Case& c : cases) {
    Error err = checkProjectFolderScope(*c.scopes, c.root, c.folder, "a clone");
    EXPECT_EQ(!err, c.allowed) << c.folder;
    if (err && c.root == root) {
      EXPECT_EQ(WireErrorOf(err).code, "forbidden");
      EXPECT_EQ(err.text(), refusal);
    }
  }
}

TEST(ProjectFoldersTest, StateFolderOverlap) {
  TempFolder t;
  std::string state = t.path() + "/home/state/state.json";
  fs::create_directories(t.path() + "/home/state");
  EXPECT_TRUE(overlapsStateFolder(state, "cwd", t.path() + "/home", true));
  EXPECT_FALSE(overlapsStateFolder(state, "projects_root", t.path() + "/home", false));
  EXPECT_TRUE(overlapsStateFolder(state, "projects_root", t.path() + "/home/state/x", false));
  EXPECT_FALSE(overlapsStateFolder(state, "cwd", t.path() + "/home/projects/r", true));
}

TEST(ProjectFoldersTest, CloneRunsAdmitAtMostFourApartAndStop) {
  cloneRuns runs;
  std::vector<cloneRuns::Release> releases;
  int admitted_with = -1;
  for (int i = 0; i < 4; ++i) {
    auto s = runs.start("/p/" + std::to_string(i), [&](int n) {
      admitted_with = n;
      return Error();
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
    releases.push_back(s->release);
  }
  EXPECT_EQ(admitted_with, 3);
  EXPECT_EQ(runs.start("/p/0/sub", nullptr).error().text(), "a clone into /p/0 is already running");
  EXPECT_EQ(runs.start("/p/9", nullptr).error().text(),
            "too many clones running (at most 4 at once)");
  EXPECT_EQ(runs.overlapping("/p"), std::optional<std::string>("/p/0"));
  releases[0]();
  releases[0]();  // a second call changes nothing
  auto refused = runs.start("/p/9", [](int) { return Coded("invalid_state", "full"); });
  EXPECT_EQ(refused.error().text(), "full");
  auto fifth = runs.start("/p/9", nullptr);
  ASSERT_TRUE(fifth.ok());
  Context ctx = fifth->ctx;
  std::thread ender([&] {
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (size_t i = 1; i < releases.size(); ++i) releases[i]();
    fifth->release();
  });
  runs.stop();  // cancels the shared context and waits for every release
  ender.join();
  EXPECT_EQ(runs.start("/q", nullptr).error().text(), "the daemon is shutting down");
}

TEST(ProjectFoldersTest, ProjectFolderNames) {
  struct Case {
    std::string name, sentence;
  } cases[] = {
      {"", "the project needs a name"},
      {" x", "the project name must not start or end with spaces"},
      {std::string(101, 'x'), "the project name is longer than 100 characters"},
      {".x", "the project name must not start with a dot"},
      {"x.", "the project name must not end with a dot"},
      {"a|b", "the project name must not contain any of < > : \" / \\ | ? *"},
      {"con.txt", "con.txt is a name Windows keeps for itself"},
      {"NUL", "NUL is a name Windows keeps for itself"},
      {"COM0", ""},
      {"CONSOLE", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(projectFolderNameError(c.name), c.sentence) << c.name;
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "é";
  EXPECT_EQ(projectFolderNameError(hundred), "");
  EXPECT_NE(projectFolderNameError(hundred + "é"), "");
  EXPECT_EQ(lastPathElement("/p/app\\"), "app");
  EXPECT_EQ(lastPathElement("/p/app//"), "app");
  EXPECT_EQ(lastPathElement("app"), "app");
}

TEST(ProjectFoldersTest, FolderRules) {
  EXPECT_EQ(normalizeAbsFolder("cwd", "/a//b/../c/").value(), "/a/c");
  EXPECT_EQ(normalizeAbsFolder("cwd", "/a\tb").error().text(),
            "cwd must not contain control characters");
  EXPECT_EQ(normalizeAbsFolder("cwd", "/a\u200db").error().text(),
            "cwd must not contain control characters");
  EXPECT_EQ(normalizeAbsFolder("cwd", "/a ").error().text(),
            "cwd must not start or end with spaces");
  EXPECT_EQ(normalizeAbsFolder("cwd", "a").error().text(), "cwd must be an absolute path");
  EXPECT_EQ(normalizeAbsFolder("cwd", "/" + std::string(1024, 'a')).error().text(),
            "cwd is too long");
}

TEST(CloneErrorTextTest, OneSafeLine) {
  Context live = Context::Background();
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  std::string long_text(1000, 'x');
  long_text.replace(700, 5, "TAIL!");
  std::string cut = cloneErrorText(live, git::NewCommandError(long_text));
  EXPECT_EQ(cut, "…" + long_text.substr(1000 - 299));
  struct Case {
    Context ctx;
    Error err;
    std::string text;
  } cases[] = {
      {live, git::NewCommandError("fatal:\tno\nway\x1b[31m\u202e here  "),
       "fatal: no way[31m here"},
      {live, git::NewCommandError("see https://u:p@h/x and ssh://a:b@c/d"),
       "see https://h/x and ssh://c/d"},
      {live, git::NewCommandError("keep https://user@h/x"), "keep https://user@h/x"},
      {ended, Errorf("{}", ErrCanceled), "the daemon stopped before the clone finished"},
      {live, Errorf("plain"), "plain"},
      {live, git::NewCommandError("\x01\x02"), "git failed without saying why"},
  };
  for (const Case& c : cases) EXPECT_EQ(cloneErrorText(c.ctx, c.err), c.text);
}

}  // namespace
}  // namespace rorara::server
