#include "internal/history/history.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace rorara::history {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "history-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/state/history";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Names in the folder, to see that no temporary file was left behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  std::string dir_;
};

TEST(TailTest, Cuts) {
  struct {
    const char* name;
    std::string data;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"zero limit", "abc\n", 0, ""},
      {"negative limit", "abc\n", -1, ""},
      {"shorter than the limit", "ab\ncd", 10, "ab\ncd"},
      {"exactly the limit", "ab\ncd", 5, "ab\ncd"},
      {"cut starts after its first newline", "0123\n567\n9ab", 9, "567\n9ab"},
      {"cut starting with a newline drops just it", "012\n456", 4, "456"},
      {"only newline is the last byte", "0123456\n", 5, "3456\n"},
      {"no newline in the cut", "0\n23456789", 5, "56789"},
      {"newline just before the cut", "012\n4567", 4, "4567"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tail(c.data, c.limit), c.want) << c.name;
  }
}

TEST(DirForStateFileTest, BesideTheStateFile) {
  EXPECT_EQ(DirForStateFile("/home/u/.local/state/kevro/state.json"),
            "/home/u/.local/state/kevro/history");
  EXPECT_EQ(DirForStateFile("state.json"), "history");
  EXPECT_EQ(DirForStateFile(""), "");
}

TEST_F(HistoryTest, SaveLoadRoundTripWithOwnerOnlyModes) {
  Store store(dir_);
  // Raw bytes: NULs, escapes and invalid UTF-8 come back unchanged.
  const char raw[] = "\x1b[31mred\x1b[0m\r\n\0\xff\xfe tail";
  std::string data(raw, sizeof raw - 1);
  data.resize(100, 'x');
  mode_t old = ::umask(0);  // a permissive umask must not widen the modes
  Error err = store.Save("pane-1_A", data);
  ::umask(old);
  ASSERT_FALSE(err) << err.text();

  std::string path = dir_ + "/pane-1_A.bin";
  EXPECT_EQ(store.PathFor("pane-1_A"), path);
  EXPECT_EQ(Read(path), data);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(root_ + "/state"), 0700u);
  EXPECT_EQ(store.Load("pane-1_A"), data);
  EXPECT_EQ(Entries(), std::vector<std::string>{"pane-1_A.bin"});
}

TEST_F(HistoryTest, ReplacingAFileMakesItOwnerOnly) {
  ASSERT_EQ(::mkdir((root_ + "/state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  std::string path = dir_ + "/p.bin";
  Write(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Store store(dir_);
  ASSERT_FALSE(store.Save("p", "new"));
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(HistoryTest, OversizeInputStartsAfterALineFeed) {
  std::string data;
  for (int i = 0; data.size() <= 300000; ++i) data += "output line " + std::to_string(i) + "\r\n";
  Store store(dir_);
  ASSERT_FALSE(store.Save("p", data));
  std::string saved = Read(dir_ + "/p.bin");
  ASSERT_LE(saved.size(), static_cast<size_t>(kMaxBytes));
  ASSERT_GT(saved.size(), static_cast<size_t>(kMaxBytes) - 40);
  // The saved bytes are the end of the input, and the byte before them was a line feed.
  size_t start = data.size() - saved.size();
  EXPECT_EQ(data.substr(start), saved);
  EXPECT_EQ(data[start - 1], '\n');
  EXPECT_THAT(saved, StartsWith("output line "));
  // Nothing past the first line feed of the last kMaxBytes bytes was dropped.
  std::string last = data.substr(data.size() - kMaxBytes);
  EXPECT_EQ(saved, last.substr(last.find('\n') + 1));
}

TEST_F(HistoryTest, OversizeCutWhoseOnlyLineFeedIsLastIsSavedWhole) {
  std::string data = "first\n" + std::string(kMaxBytes - 1, 'x') + "\n";
  Store store(dir_);
  ASSERT_FALSE(store.Save("p", data));
  EXPECT_EQ(Read(dir_ + "/p.bin"), data.substr(6));
}

TEST_F(HistoryTest, BadPaneIdsAreRefusedAndWriteNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", R"(history: not a pane id: "a/b")"},
      {"..", R"(history: not a pane id: "..")"},
      {"a.b", R"(history: not a pane id: "a.b")"},
      {"a b", R"(history: not a pane id: "a b")"},
      {"caf\xC3\xA9", R"(history: not a pane id: "café")"},
      {"", R"(history: not a pane id: "")"},
      {"a\nb", R"(history: not a pane id: "a\nb")"},
      {std::string(129, 'a'), "history: not a pane id: \"" + std::string(129, 'a') + "\""},
  };
  Store store(dir_);
  for (const auto& [id, want] : cases) {
    Error err = store.Save(id, "data\n");
    EXPECT_EQ(err.text(), want);
    EXPECT_FALSE(store.Load(id).has_value());
    store.Delete(id);  // ignored
  }
  EXPECT_FALSE(fs::exists(dir_)) << "a refused save created the folder";
  // The longest valid id is accepted.
  EXPECT_FALSE(store.Save(std::string(128, 'Z'), "x"));
}

TEST_F(HistoryTest, MissingStoreDoesNothing) {
  Store store("");
  EXPECT_EQ(store.Save("p", "x").text(), R"(history: not a pane id: "p")");
  EXPECT_FALSE(store.Load("p").has_value());
  store.Delete("p");
  store.DeleteAll();
  EXPECT_EQ(store.PathFor("p"), "");
}

TEST_F(HistoryTest, LoadFindsNothingOrAtMostTheLimit) {
  ASSERT_EQ(::mkdir((root_ + "/state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  Write(dir_ + "/empty.bin", "");
  Write(dir_ + "/long.bin", std::string(16, 'a') + std::string(24, 'b'));
  Store store(dir_, 16);
  EXPECT_FALSE(store.Load("missing").has_value());
  EXPECT_FALSE(store.Load("empty").has_value());
  EXPECT_EQ(store.Load("long"), std::string(16, 'a'));
  // A folder in the file's place cannot be read.
  ASSERT_EQ(::mkdir((dir_ + "/dir.bin").c_str(), 0700), 0);
  EXPECT_FALSE(store.Load("dir").has_value());
}

TEST_F(HistoryTest, DeleteAndDeleteAll) {
  Store store(dir_);
  ASSERT_FALSE(store.Save("a", "one\n"));
  ASSERT_FALSE(store.Save("b", "two\n"));
  store.Delete("a");
  store.Delete("a");  // already gone: ignored
  EXPECT_FALSE(store.Load("a").has_value());
  EXPECT_EQ(store.Load("b"), "two\n");

  store.DeleteAll();
  EXPECT_FALSE(fs::exists(dir_));
  store.DeleteAll();  // already gone: ignored
  ASSERT_FALSE(store.Save("b", "again\n"));
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(store.Load("b"), "again\n");
}

TEST_F(HistoryTest, FolderThatCannotBeMadeIsReported) {
  Write(root_ + "/state", "a file where the folder should be");
  Store store(dir_);
  Error err = store.Save("p", "x");
  EXPECT_EQ(err.text(), "history: create " + dir_ + ": mkdir " + root_ + "/state: not a directory");
}

TEST_F(HistoryTest, FailedRenameKeepsThePreviousFileAndNoTemporary) {
  Store store(dir_);
  ASSERT_FALSE(store.Save("p", "kept\n"));
  // A non-empty folder in place of another pane's file makes the rename fail.
  ASSERT_EQ(::mkdir((dir_ + "/q.bin").c_str(), 0700), 0);
  Write(dir_ + "/q.bin/x", "x");
  Error err = store.Save("q", "lost\n");
  EXPECT_THAT(err.text(), StartsWith("history: rename into " + dir_ + "/q.bin: "));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"p.bin", "q.bin"}));
  EXPECT_EQ(store.Load("p"), "kept\n");
}

// Runs a save in a forked child after prepare(), returning the error text, or nullopt
// when the save succeeded. The child's limits and identity stay in the child.
template <typename Prepare>
std::optional<std::string> SaveInChild(Store& store, const std::string& id, const std::string& data,
                                       Prepare prepare) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    if (!prepare()) ::_exit(2);
    Error e = store.Save(id, data);
    std::string text = e.text();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(e ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died";
  if (WEXITSTATUS(status) == 2) return "child could not prepare";
  if (WEXITSTATUS(status) == 1) return std::nullopt;
  return text;
}

TEST_F(HistoryTest, FailedWriteKeepsThePreviousFileAndNoTemporary) {
  Store store(dir_);
  ASSERT_FALSE(store.Save("p", "previous\n"));
  // A file-size limit makes the write fail part way through the temporary file.
  std::optional<std::string> text = SaveInChild(store, "p", std::string(100, 'n'), [] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {10, 10};
    return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  });
  ASSERT_TRUE(text.has_value()) << "save did not fail";
  EXPECT_THAT(*text, StartsWith("history: write " + dir_ + "/.p.bin-"));
  EXPECT_THAT(*text, HasSubstr(".tmp: file too large"));
  EXPECT_EQ(Entries(), std::vector<std::string>{"p.bin"});
  EXPECT_EQ(store.Load("p"), "previous\n");
}

TEST_F(HistoryTest, UnwritableFolderKeepsThePreviousFile) {
  Store store(dir_);
  ASSERT_FALSE(store.Save("p", "previous\n"));
  // Others may pass through the folders above, but not write in the history folder.
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((root_ + "/state").c_str(), 0711), 0);
  if (::geteuid() != 0) {
    // Not root: the folder's modes can be taken away from ourselves.
    ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  }
  std::optional<std::string> text = SaveInChild(store, "p", "new\n", [] {
    if (::geteuid() != 0) return true;
    // Root ignores modes: drop to nobody, who may not write in a 0700 folder of root's.
    return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
  });
  ::chmod(dir_.c_str(), 0700);
  if (text == "child could not prepare") GTEST_SKIP() << "cannot drop to nobody here";
  ASSERT_TRUE(text.has_value()) << "save did not fail";
  EXPECT_THAT(*text,
              StartsWith("history: create temp file in " + dir_ + ": open " + dir_ + "/.p.bin-"));
  EXPECT_THAT(*text, HasSubstr(".tmp: permission denied"));
  EXPECT_EQ(Entries(), std::vector<std::string>{"p.bin"});
  EXPECT_EQ(store.Load("p"), "previous\n");
}

}  // namespace
}  // namespace rorara::history
