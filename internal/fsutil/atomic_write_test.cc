#include "internal/fsutil/atomic_write.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace rorara::fsutil {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fsutil-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Names in a folder, sorted.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

using WriteFunc = Error (*)(const std::string&, std::string_view);
struct Flavour {
  const char* name;
  WriteFunc write;
};
const Flavour kFlavours[] = {{"ordinary", AtomicWriteFile}, {"durable", AtomicWriteFileDurable}};

TEST_F(AtomicWriteTest, CreatesFolderChainOwnerOnlyAndLeavesNoTemporary) {
  for (const Flavour& f : kFlavours) {
    SCOPED_TRACE(f.name);
    const std::string root = Path(f.name);
    const std::string path = root + "/a/b/state.json";
    ASSERT_TRUE(f.write(path, "first").ok());
    EXPECT_EQ(Read(path), "first");
    for (const std::string& d : {root, root + "/a", root + "/a/b"}) {
      EXPECT_EQ(Mode(d), 0700u) << d;
    }
    EXPECT_EQ(Mode(path), 0600u);

    // Replacing keeps owner-only modes even over a file that was readable by others.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(f.write(path, "second, longer than the first").ok());
    EXPECT_EQ(Read(path), "second, longer than the first");
    EXPECT_EQ(Mode(path), 0600u);
    ASSERT_TRUE(f.write(path, "").ok());
    EXPECT_EQ(Read(path), "");
    EXPECT_EQ(List(root + "/a/b"), std::vector<std::string>{"state.json"});
  }
}

TEST_F(AtomicWriteTest, ExistingFolderModesAreLeftAlone) {
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("shared").c_str(), 0755), 0);
  ASSERT_TRUE(AtomicWriteFile(Path("shared/x"), "x").ok());
  EXPECT_EQ(Mode(Path("shared")), 0755u);
}

TEST_F(AtomicWriteTest, BareNameWritesInTheWorkingFolder) {
  const std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  Error err = AtomicWriteFile("plain.json", "{}");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(Read(Path("plain.json")), "{}");
}

// Failures that root cannot talk its way past: a file where a folder should be, and a
// folder where the file should be.
TEST_F(AtomicWriteTest, FailuresAreWrappedCountedAndCleanedUp) {
  ASSERT_TRUE(AtomicWriteFile(Path("blocker"), "a file").ok());
  ASSERT_EQ(::mkdir(Path("taken").c_str(), 0700), 0);
  ASSERT_TRUE(AtomicWriteFile(Path("taken/inside"), "keeps the folder non-empty").ok());

  struct Case {
    const char* name;
    WriteFunc write;
    std::string path;
    std::string want;  // a regular expression for the whole text
    const char* innermost;
    const char* base;
  };
  const std::string d = dir_;
  const Case cases[] = {
      {"ordinary mkdir", AtomicWriteFile, d + "/blocker/sub/x.json",
       "create directory " + d + "/blocker/sub: mkdir " + d + "/blocker: not a directory",
       "not a directory", "x.json"},
      {"durable mkdir", AtomicWriteFileDurable, d + "/blocker/sub/x.json",
       "create checkpoint directory: mkdir " + d + "/blocker: not a directory", "not a directory",
       "x.json"},
      {"ordinary rename", AtomicWriteFile, d + "/taken",
       "rename temp file into " + d + "/taken: rename " + d + "/\\.taken-[0-9]+\\.tmp " + d +
           "/taken: is a directory",
       "is a directory", "taken"},
      {"durable rename", AtomicWriteFileDurable, d + "/taken",
       "durable checkpoint replacement: rename " + d + "/\\.taken-checkpoint-[0-9]+\\.tmp " + d +
           "/taken: is a directory",
       "is a directory", "taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PersistFailureStats before = PersistFailures();
    const auto start = std::chrono::system_clock::now();
    Error err = c.write(c.path, "new content");
    const auto end = std::chrono::system_clock::now();
    ASSERT_TRUE(err) << "write succeeded";
    EXPECT_TRUE(std::regex_match(err.text(), std::regex(c.want))) << err.text();
    EXPECT_EQ(Innermost(err).text(), c.innermost);

    const PersistFailureStats after = PersistFailures();
    EXPECT_EQ(after.count, before.count + 1);
    EXPECT_EQ(after.last_file, c.base);
    EXPECT_EQ(after.last_error, c.innermost);
    EXPECT_GE(after.last_time, start);
    EXPECT_LE(after.last_time, end);
  }
  EXPECT_EQ(Read(Path("blocker")), "a file");
  EXPECT_EQ(List(dir_), (std::vector<std::string>{"blocker", "taken"}));
  EXPECT_EQ(List(Path("taken")), std::vector<std::string>{"inside"});
}

// Runs fn in a forked child and returns the text it produced. The child exits without
// running the parent's destructors or test machinery.
std::string RunInChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = fn();
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Drops to nobody when running as root, so file modes refuse as they would for the daemon's
// own user. Returns an empty text or why it could not.
std::string DropRoot() {
  if (::geteuid() != 0) return "";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return "no user nobody";
  if (::setgroups(0, nullptr) != 0 || ::setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
      ::setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0) {
    return std::string("cannot become nobody: ") + std::strerror(errno);
  }
  return "";
}

// What a child reports: the error text, then the change of the failure record.
std::string Report(const Error& err, const PersistFailureStats& before) {
  const PersistFailureStats after = PersistFailures();
  return err.text() + "\n" + std::to_string(after.count - before.count) + "\n" + after.last_file +
         "\n" + after.last_error;
}

TEST_F(AtomicWriteTest, RefusedWriteKeepsTheOldFile) {
  const std::string folder = Path("keep");
  const std::string path = folder + "/state.json";
  ASSERT_TRUE(AtomicWriteFile(path, "old content").ok());
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  const std::string out = RunInChild([&] {
    if (std::string why = DropRoot(); !why.empty()) return "SKIP " + why;
    const PersistFailureStats before = PersistFailures();
    return Report(AtomicWriteFile(path, "new content"), before);
  });
  if (out.rfind("SKIP ", 0) == 0) GTEST_SKIP() << out.substr(5);
  const std::regex want("create temp file for " + path + ": open " + folder +
                        "/\\.state\\.json-[0-9]+\\.tmp: permission denied\n1\nstate\\.json\n"
                        "permission denied");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
  EXPECT_EQ(Read(path), "old content");
  EXPECT_EQ(List(folder), std::vector<std::string>{"state.json"});
}

// A write that fails half-way (the file size limit stops it) removes its temporary file
// and leaves the old target whole.
TEST_F(AtomicWriteTest, FailedWriteRemovesTemporaryAndKeepsTheOldFile) {
  for (const Flavour& f : kFlavours) {
    SCOPED_TRACE(f.name);
    const std::string folder = Path(std::string("limit-") + f.name);
    const std::string path = folder + "/ledger.json";
    ASSERT_TRUE(f.write(path, "old content").ok());
    const std::string out = RunInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{1024, 1024};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
      const PersistFailureStats before = PersistFailures();
      return Report(f.write(path, std::string(4096, 'x')), before);
    });
    const std::string tmp_name = std::string("\\.ledger\\.json-") +
                                 (f.write == AtomicWriteFileDurable ? "checkpoint-" : "") +
                                 "[0-9]+\\.tmp";
    const std::string context = f.write == AtomicWriteFileDurable
                                    ? std::string("write checkpoint temp file")
                                    : "write temp file for " + path;
    const std::regex want(context + ": write " + folder + "/" + tmp_name +
                          ": file too large\n1\nledger\\.json\nfile too large");
    EXPECT_TRUE(std::regex_match(out, want)) << out;
    EXPECT_EQ(Read(path), "old content");
    EXPECT_EQ(List(folder), std::vector<std::string>{"ledger.json"});
  }
}

// A writer killed at any moment leaves the whole old or the whole new content; the only
// leftovers are temporary files of the killed writer.
TEST_F(AtomicWriteTest, KilledWriterNeverLeavesATornFile) {
  const std::string path = Path("data");
  const std::string a = std::string(256 * 1024, 'a') + "end of a";
  const std::string b = std::string(300 * 1024, 'b') + "end of b";
  ASSERT_TRUE(AtomicWriteFile(path, a).ok());

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 8000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int rounds = 0;
  int changed = 0;  // rounds in which the writer finished at least one write
  std::string current = a;
  for (; rounds < 200 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Starts with the other content, so every finished write changes the file.
      const bool b_first = current == a;
      for (int i = 0;; ++i) {
        if (AtomicWriteFile(path, (i % 2 == 0) == b_first ? b : a)) ::_exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed instead of being killed";

    const std::string got = Read(path);
    ASSERT_TRUE(got == a || got == b)
        << "round " << rounds << ": torn file of " << got.size() << " bytes";
    if (got != current) ++changed;
    current = got;
  }
  const std::regex leftover("\\.data-[0-9]+\\.tmp");
  int leftovers = 0;
  for (const std::string& name : List(dir_)) {
    if (name == "data") continue;
    EXPECT_TRUE(std::regex_match(name, leftover)) << name;
    ++leftovers;
  }
  EXPECT_LE(leftovers, rounds);
  RecordProperty("rounds", rounds);
  RecordProperty("rounds_with_a_finished_write", changed);
  RecordProperty("leftover_temporaries", leftovers);
}

TEST_F(AtomicWriteTest, ConcurrentWritersEachUseTheirOwnTemporary) {
  const std::string path = Path("shared.json");
  std::vector<std::string> contents;
  for (int t = 0; t < 4; ++t) contents.push_back(std::string(8192 + t, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (AtomicWriteFile(path, contents[t])) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string got = Read(path);
  EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end());
  EXPECT_EQ(List(dir_), std::vector<std::string>{"shared.json"});
}

TEST(RenameRetryTest, RetriesOnlyRetryableErrorsWithDoublingWaits) {
  const Error busy = Errorf("rename a b: {}", Errno(EBUSY));
  const Error missing = Errorf("rename a b: {}", Errno(ENOENT));
  using ms = milliseconds;
  struct Case {
    const char* name;
    std::vector<Error> results;  // per attempt; past the end, the last one repeats
    std::chrono::nanoseconds budget;
    int want_attempts;
    std::vector<ms> want_waits;
    bool want_ok;
  };
  const Case cases[] = {
      {"held throughout",
       {busy},
       std::chrono::seconds(3),
       10,
       {ms(20), ms(40), ms(80), ms(160), ms(320), ms(500), ms(500), ms(500), ms(500)},
       false},
      {"released after two refusals",
       {busy, busy, Error()},
       std::chrono::seconds(3),
       3,
       {ms(20), ms(40)},
       true},
      {"not found is final", {missing}, std::chrono::seconds(3), 1, {}, false},
      {"busy then not found", {busy, missing}, std::chrono::seconds(3), 2, {ms(20)}, false},
      {"budget ends the loop", {busy}, ms(100), 3, {ms(20), ms(40)}, false},
      {"first try succeeds", {Error()}, std::chrono::seconds(3), 1, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renameRetry policy = defaultRenameRetry();
    policy.budget = c.budget;
    std::vector<ms> waits;
    policy.sleep = [&](std::chrono::nanoseconds d) {
      waits.push_back(std::chrono::duration_cast<ms>(d));
    };
    int attempts = 0;
    Error err = RenameWithRetry(policy, "a", "b", [&](const std::string&, const std::string&) {
      const size_t i = std::min<size_t>(attempts++, c.results.size() - 1);
      return c.results[i];
    });
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(waits, c.want_waits);
    EXPECT_EQ(err.ok(), c.want_ok) << err.text();
  }
}

TEST(RenameRetryTest, RetryableErrors) {
  EXPECT_TRUE(isRetryableRename(Errno(EBUSY)));
  EXPECT_TRUE(isRetryableRename(Errno(ETXTBSY)));
  EXPECT_TRUE(isRetryableRename(Errorf("rename a b: {}", Errno(EBUSY))));
  for (int errnum : {ENOENT, EACCES, EPERM, EXDEV, EISDIR}) {
    EXPECT_FALSE(isRetryableRename(Errno(errnum))) << errnum;
  }
  EXPECT_FALSE(isRetryableRename(NewError("device or resource busy")));  // text alone
}

TEST_F(AtomicWriteTest, RenameReadsLikeTheSystemCall) {
  Error err = Rename(Path("missing/a"), Path("b"));
  EXPECT_EQ(err.text(),
            "rename " + Path("missing/a") + " " + Path("b") + ": no such file or directory");
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  EXPECT_FALSE(isRetryableRename(err));
}

}  // namespace
}  // namespace rorara::fsutil

namespace rorara::fsutil {
namespace {

TEST(WriteTemporaryName, OnlyTheExactForm) {
  struct Case {
    const char* name;
    bool temp;
  };
  const Case cases[] = {
      {".state.json-123.tmp", true},
      {".state.json-4294967295.tmp", true},
      {".state.json-checkpoint-7.tmp", true},
      {".x-0.tmp", true},
      {"state.json-123.tmp", false},       // no leading dot
      {".state.json-.tmp", false},         // no number
      {".state.json-12a.tmp", false},      // not a number
      {".state.json-12345678901.tmp", false},  // longer than any 32-bit number
      {".state.json123.tmp", false},       // no dash before the number
      {".state.json-123.tmp~", false},
      {".state.json-123.TMP", false},
      {".-123.tmp", false},                // no target name
      {".-checkpoint-1.tmp", false},
      {"state.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWriteTemporaryName(c.name), c.temp) << c.name;
}

TEST_F(AtomicWriteTest, LeftoverTemporariesOfOwnFormAloneAreRemoved) {
  const std::vector<std::string> temps = {".state.json-1.tmp", ".state.json-checkpoint-22.tmp",
                                          ".history.json-333.tmp"};
  for (const auto& n : temps) std::ofstream(Path(n)) << "partial";
  std::vector<std::string> kept = {"state.json", ".state.json-x.tmp", "notes-1.tmp"};
  for (const auto& n : kept) std::ofstream(Path(n)) << "keep";
  // Not regular files: a link (whose target must survive too) and a folder.
  ASSERT_EQ(::symlink(Path("state.json").c_str(), Path(".link-5.tmp").c_str()), 0);
  ASSERT_EQ(::mkdir(Path(".folder-6.tmp").c_str(), 0700), 0);
  kept.push_back(".link-5.tmp");
  kept.push_back(".folder-6.tmp");
  // Inside a subfolder: out of reach.
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0700), 0);
  std::ofstream(Path("sub/.state.json-9.tmp")) << "deeper";
  kept.push_back("sub");
  // Another user's file of the right form, when this process can make one.
  if (::geteuid() == 0) {
    std::ofstream(Path(".theirs-8.tmp")) << "theirs";
    ASSERT_EQ(::chown(Path(".theirs-8.tmp").c_str(), 65534, 65534), 0);
    kept.push_back(".theirs-8.tmp");
  }

  Result<int> removed = RemoveLeftoverTemporaries(dir_);
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_EQ(*removed, static_cast<int>(temps.size()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(List(dir_), kept);
  EXPECT_EQ(Read(Path("state.json")), "keep");
  EXPECT_TRUE(fs::exists(Path("sub/.state.json-9.tmp")));

  EXPECT_FALSE(RemoveLeftoverTemporaries(Path("missing")).ok());
}

}  // namespace
}  // namespace rorara::fsutil
