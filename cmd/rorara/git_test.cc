// Workspace git facts against the built daemon and the real git: the facts, the origin, the
// folder flag, the output cap, the exact argv and environment of each git run, a monitor
// program the checkout names, time limits and a machine without git. A wrapper `git` first
// on the daemon's PATH records or bends what git does where a case needs it.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// ---- A control client of the daemon child.

// A control connection after hello; requests answer their response frame.
class Control {
 public:
  explicit Control(uint16_t port) : ws_(ioc_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{20, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws/control");
    Request(R"({"type":"hello","protocols":[2]})");
  }
  std::string Request(std::string body) {
    int64_t id = ++next_;
    body.insert(1, "\"id\":" + std::to_string(id) + ",");
    ws_.write(asio::buffer(body));
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return "";
      std::string m = boost::beast::buffers_to_string(buf.data());
      auto doc = json::Document::Parse(m);
      if (!doc.ok()) continue;
      auto idv = doc->root().Find("id");
      if (idv && idv->Int() == id) return m;
    }
  }

 private:
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  int64_t next_ = 0;
};

std::string Quoted(const std::string& s) {
  json::Writer w;
  w.String(s);
  return w.Take();
}

// One key of the workspace's object in state.get, as raw JSON; "" when the key or the
// workspace is absent.
std::string WorkspaceKey(Control& c, const std::string& id, const std::string& key) {
  auto doc = json::Document::Parse(c.Request(R"({"type":"state.get"})"));
  if (!doc.ok()) return "";
  auto ws = doc->root().Find("result");
  if (ws) ws = ws->Find("state");
  if (ws) ws = ws->Find("workspaces");
  if (!ws) return "";
  for (json::Value w : ws->items()) {
    auto wid = w.Find("id");
    if (!wid || wid->String() != id) continue;
    auto v = w.Find(key);
    return v ? std::string(v->raw()) : "";
  }
  return "";
}

// Polls state.get until the key reads want; false after limit.
bool WaitKey(Control& c, const std::string& id, const std::string& key, const std::string& want,
             std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (WorkspaceKey(c, id, key) == want) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::string Field(const std::string& frame, std::initializer_list<std::string_view> path) {
  auto doc = json::Document::Parse(frame);
  if (!doc.ok()) return "";
  auto v = std::optional<json::Value>(doc->root());
  for (auto key : path) {
    v = v->Find(key);
    if (!v) return "";
  }
  return v->IsString() ? std::string(v->String()) : std::string(v->raw());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// ---- The cases.

constexpr char kWorkspace[] = "w_000000000001";
constexpr char kTab[] = "t_000000000001";
// The facts of a clean checkout with one commit or none.
constexpr char kCleanFacts[] =
    R"({"branch":"main","ahead":0,"behind":0,"modified":0,"staged":0,"worktrees":1,)"
    R"("lines_added":0,"lines_removed":0,"untracked":0})";
// How the refresher logs a failed status read of folder.
std::string StatusReadFailed(const std::string& folder, const std::string& why) {
  return "kevro: read git state of " + folder +
         ": git -c core.fsmonitor=false --no-optional-locks status --porcelain=v2 --branch in " +
         folder + ": " + why + "\n";
}

class GitFacts : public ::testing::Test {
 protected:
  GitFacts() {
    char tmpl[] = "/tmp/rorara_gitfacts_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    w_ = dir_ + "/W";
    bin_ = dir_ + "/bin";
    fs::create_directory(bin_);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    Sh("git init -q -b main " + w_);
  }
  ~GitFacts() override {
    daemon_.reset();
    fs::remove_all(dir_);
  }

  // The daemon's whole environment.
  std::vector<std::string> Env(const std::string& path = "") const {
    return {"HOME=" + dir_,
            "XDG_STATE_HOME=" + dir_ + "/xdg",
            "PATH=" + (path.empty() ? bin_ + ":/usr/bin:/bin" : path),
            "SHELL=/bin/sh",
            "KEVRO_NO_CLI_CHECK=1",
            "GIT_CONFIG_NOSYSTEM=1",
            "GIT_CONFIG_GLOBAL=/dev/null",
            "CLAUDECODE=1"};
  }
  // Starts the daemon over a state file with no workspace, or with W and one tab.
  void Start(bool with_workspace, const std::string& path = "") {
    std::string ws = with_workspace
                         ? R"({"id":")" + std::string(kWorkspace) + R"(","name":"W","cwd":)" +
                               Quoted(w_) + R"(,"tabs":[{"id":")" + kTab +
                               R"(","name":"main","panes":[]}]})"
                         : "";
    WriteFile(dir_ + "/state.json", R"({"version":1,"workspaces":[)" + ws + "]}");
    daemon_.emplace(RORARA_BINARY, dir_, Env(path));
    daemon_->set_state_path(dir_ + "/state.json");
    EXPECT_TRUE(daemon_->Start({}, 20s)) << daemon_->child().err();
    control_.emplace(daemon_->port());
  }
  // workspace.create for W; its id.
  std::string Create() {
    std::string r =
        control_->Request(R"({"type":"workspace.create","name":"W","cwd":)" + Quoted(w_) + "}");
    std::string id = Field(r, {"result", "workspace", "id"});
    EXPECT_FALSE(id.empty()) << r;
    return id;
  }
  // Sets W's folder again, which reads its git facts at once.
  void Touch(const std::string& id) {
    std::string r = control_->Request(R"({"type":"workspace.update","workspace_id":")" + id +
                                      R"(","cwd":)" + Quoted(w_) + "}");
    EXPECT_EQ(Field(r, {"type"}), "ok") << r;
  }
  void Sh(const std::string& line) {
    std::string full =
        "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@x GIT_COMMITTER_NAME=t "
        "GIT_COMMITTER_EMAIL=t@x " +
        line + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << line;
  }
  void Git(const std::string& args) { Sh("git -C " + w_ + " " + args); }
  // A wrapper git that runs script first, then the real git.
  void Wrapper(const std::string& script) {
    WriteFile(bin_ + "/git", "#!/bin/sh\n" + script + "exec /usr/bin/git \"$@\"\n", true);
  }

  std::string dir_, w_, bin_;
  std::optional<daemontest::Daemon> daemon_;
  std::optional<Control> control_;
};

TEST_F(GitFacts, ChangedCheckoutWithAWorktreeAndAnUnpushedCommit) {
  WriteFile(w_ + "/a.txt", "one\ntwo\n");
  Git("add a.txt");
  Git("commit -q -m one");
  WriteFile(w_ + "/a.txt", "one\nTWO\n");
  WriteFile(w_ + "/b.txt", "1\n2\n");
  Git("add b.txt");
  WriteFile(w_ + "/c.txt", "new\n");
  Git("worktree add -q ../wt1 -b t1");
  Start(false);
  std::string id = Create();
  EXPECT_TRUE(WaitKey(*control_, id, "git",
                      R"({"branch":"main","ahead":0,"behind":0,"modified":2,"staged":1,)"
                      R"("worktrees":2,"lines_added":3,"lines_removed":1,"untracked":1})"))
      << WorkspaceKey(*control_, id, "git");

  Sh("git init -q --bare " + dir_ + "/up.git");
  Git("remote add up " + dir_ + "/up.git");
  Git("push -q -u up main");
  Git("commit -q -m two");
  Touch(id);
  EXPECT_TRUE(WaitKey(*control_, id, "git",
                      R"({"branch":"main","ahead":1,"behind":0,"modified":2,"staged":0,)"
                      R"("worktrees":2,"lines_added":1,"lines_removed":1,"untracked":1})"))
      << WorkspaceKey(*control_, id, "git");
}

TEST_F(GitFacts, OriginNormalisedWithoutCredentials) {
  Start(false);
  std::string id = Create();
  ASSERT_TRUE(WaitKey(*control_, id, "git", kCleanFacts));
  EXPECT_EQ(WorkspaceKey(*control_, id, "origin"), "");
  struct Case {
    std::string remote, origin, url;
  } cases[] = {
      {"https://User:tok@GitHub.Example:443/Owner/Repo.git", "github.example/Owner/Repo",
       "https://github.example:443/Owner/Repo.git"},
      {"ssh://git@Host.X:2222/o/r.git", "host.x:2222/o/r", "ssh://git@host.x:2222/o/r.git"},
      {"git@h.example:o/r.git", "h.example/o/r", "git@h.example:o/r.git"},
  };
  bool added = false;
  for (const Case& c : cases) {
    Git(std::string(added ? "remote set-url" : "remote add") + " origin " + c.remote);
    added = true;
    Touch(id);
    EXPECT_TRUE(WaitKey(*control_, id, "origin", Quoted(c.origin))) << c.remote;
    EXPECT_EQ(WorkspaceKey(*control_, id, "origin_url"), Quoted(c.url)) << c.remote;
  }
  Git("remote remove origin");
  Touch(id);
  EXPECT_TRUE(WaitKey(*control_, id, "origin", ""));
  EXPECT_EQ(WorkspaceKey(*control_, id, "origin_url"), "");
  EXPECT_EQ(ReadFile(dir_ + "/state.json").find("tok"), std::string::npos);
  EXPECT_EQ(daemon_->child().err().find("tok"), std::string::npos);
}

TEST_F(GitFacts, FolderFlagAndFactsFollowTheFolderAtTheTick) {
  Start(true);
  std::string r = control_->Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                                    R"(","kind":"terminal","command":["/bin/sleep","600"]})");
  ASSERT_FALSE(Field(r, {"result", "pane", "id"}).empty()) << r;
  // Live panes make the tick read the facts; the first tick comes 8 s after the start.
  EXPECT_TRUE(WaitKey(*control_, kWorkspace, "git", kCleanFacts));
  fs::remove_all(w_ + "/.git");
  EXPECT_TRUE(WaitKey(*control_, kWorkspace, "git", ""));
  EXPECT_EQ(WorkspaceKey(*control_, kWorkspace, "folder_missing"), "");
  fs::remove_all(w_);
  EXPECT_TRUE(WaitKey(*control_, kWorkspace, "folder_missing", "true"));
  fs::create_directory(w_);
  EXPECT_TRUE(WaitKey(*control_, kWorkspace, "folder_missing", ""));
  EXPECT_EQ(WorkspaceKey(*control_, kWorkspace, "git"), "");
}

TEST_F(GitFacts, StatusOutputCapIsExactAndKeepsTheFacts) {
  std::string mode = dir_ + "/mode";
  Wrapper(
      "case \"$*\" in *' status --porcelain=v2 --branch')\n"
      "  case $(/bin/cat " +
      mode +
      " 2>/dev/null) in\n"
      "    over) /usr/bin/head -c 4194305 /dev/zero | /usr/bin/tr '\\0' '#'; exit 0;;\n"
      "    exact) printf '# branch.head capped\\n'\n"
      "      /usr/bin/head -c 4194283 /dev/zero | /usr/bin/tr '\\0' '#'; exit 0;;\n"
      "  esac;;\n"
      "esac\n");
  Start(false);
  std::string id = Create();
  const std::string facts = kCleanFacts;
  ASSERT_TRUE(WaitKey(*control_, id, "git", facts));

  WriteFile(mode, "over");
  Touch(id);
  EXPECT_TRUE(
      daemon_->child().WaitForErr(StatusReadFailed(w_, "output exceeded 4194304 bytes"), 20s))
      << daemon_->child().err();
  EXPECT_EQ(WorkspaceKey(*control_, id, "git"), facts);

  WriteFile(mode, "exact");
  Touch(id);
  EXPECT_TRUE(WaitKey(*control_, id, "git",
                      R"({"branch":"capped","ahead":0,"behind":0,)"
                      R"("modified":0,"staged":0,"worktrees":1,)"
                      R"("lines_added":0,"lines_removed":0,)"
                      R"("untracked":0})"));
}

// Each git run the wrapper saw: its parent, its arguments and its environment.
struct GitRun {
  pid_t parent = 0;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// The runs the log holds whole (a run still being written is left out).
std::vector<GitRun> ReadRuns(const std::string& log) {
  std::vector<GitRun> runs;
  std::istringstream in(log);
  std::string line;
  GitRun run;
  bool env = false;
  while (std::getline(in, line)) {
    if (line.rfind("--run ", 0) == 0) {
      run = GitRun{.parent = std::atoi(line.c_str() + 6)};
      env = false;
    } else if (line == "--env") {
      env = true;
    } else if (line == "--end") {
      runs.push_back(std::move(run));
    } else {
      (env ? run.env : run.args).push_back(line);
    }
  }
  return runs;
}

TEST_F(GitFacts, ArgvAndEnvironmentOfEachRun) {
  std::string log = dir_ + "/runs";
  Wrapper(
      "{ echo \"--run $PPID\"; for a; do echo \"$a\"; done; echo --env\n"
      "  /usr/bin/tr '\\0' '\\n' < /proc/$$/environ; echo --end; } >> " +
      log + "\n");
  Start(false);
  std::string id = Create();
  ASSERT_TRUE(WaitKey(*control_, id, "git", kCleanFacts));
  // The origin read follows the facts.
  std::vector<GitRun> runs = ReadRuns(ReadFile(log));
  for (auto until = std::chrono::steady_clock::now() + 20s;
       runs.size() < 6 && std::chrono::steady_clock::now() < until;
       runs = ReadRuns(ReadFile(log))) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(runs.size(), 6u) << ReadFile(log);

  const std::vector<std::string> daemon_env = Env();
  std::vector<std::string> read_env;
  for (const std::string& e : daemon_env) {
    if (e != "CLAUDECODE=1") read_env.push_back(e);
  }
  for (const char* e : {"KEVRO_ENV=1", "GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never",
                        "SSH_ASKPASS_REQUIRE=never", "GIT_ASKPASS=", "SSH_ASKPASS=", "LC_ALL=C"}) {
    read_env.push_back(e);
  }
  using Args = std::vector<std::string>;
  const Args diff = {"-C",
                     w_,
                     "-c",
                     "core.fsmonitor=false",
                     "-c",
                     "core.quotePath=false",
                     "--no-optional-locks",
                     "--literal-pathspecs",
                     "--no-replace-objects",
                     "diff",
                     "--numstat",
                     "-z",
                     "--no-ext-diff",
                     "--no-textconv",
                     "--no-color",
                     "--no-relative",
                     "--no-renames"};
  Args cached = diff;
  cached.push_back("--cached");
  struct Want {
    Args args;
    const std::vector<std::string>* env;
  } want[] = {
      {{"-C", w_, "rev-parse", "--is-inside-work-tree"}, &daemon_env},
      {{"-C", w_, "-c", "core.fsmonitor=false", "--no-optional-locks", "status", "--porcelain=v2",
        "--branch"},
       &daemon_env},
      {{"-C", w_, "worktree", "list", "--porcelain"}, &daemon_env},
      {cached, &read_env},
      {diff, &read_env},
      {{"-C", w_, "remote", "get-url", "origin"}, &daemon_env},
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(runs[i].args, want[i].args) << i;
    EXPECT_EQ(runs[i].env, *want[i].env) << i;
    EXPECT_EQ(runs[i].parent, daemon_->child().pid()) << "a process between the daemon and git";
  }
}

TEST_F(GitFacts, AMonitorProgramTheCheckoutNamesNeverRuns) {
  std::string marker = dir_ + "/marker", count = dir_ + "/statuses";
  WriteFile(dir_ + "/monitor", "#!/bin/sh\n: > " + marker + "\nexit 1\n", true);
  WriteFile(w_ + "/a.txt", "a\n");
  Git("add a.txt");
  Git("commit -q -m a");
  WriteFile(w_ + "/a.txt", "b\n");
  Git("config core.fsmonitor " + dir_ + "/monitor");
  Wrapper("case \"$*\" in *' status '*) echo >> " + count + ";; esac\n");
  Start(true);
  std::string r = control_->Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                                    R"(","kind":"terminal","command":["/bin/sleep","600"]})");
  ASSERT_FALSE(Field(r, {"result", "pane", "id"}).empty()) << r;
  // As many refreshes as a minute of ticks gives, through triggers, and a tick among them.
  auto statuses = [&] {
    std::string s = ReadFile(count);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  };
  for (int i = 0; i < 8; ++i) {
    int before = statuses();
    Touch(kWorkspace);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (statuses() == before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(statuses(), before);
  }
  ASSERT_TRUE(WaitKey(*control_, kWorkspace, "git",
                      R"({"branch":"main","ahead":0,"behind":0,"modified":1,"staged":0,)"
                      R"("worktrees":1,"lines_added":1,"lines_removed":1,"untracked":0})"));
  int seen = statuses();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (statuses() == seen && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(statuses(), seen) << "no tick read the facts";
  EXPECT_FALSE(fs::exists(marker));
  // The same status without the guard runs it: the check above means something.
  Sh("git -C " + w_ + " status");
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GitFacts, HungReadTimesOutAndNoGitDropsTheFactsSilently) {
  std::string mode = dir_ + "/mode", sleeper = dir_ + "/sleep.pid";
  Wrapper(
      "case \"$*\" in *' status --porcelain=v2 --branch')\n"
      "  if [ -e " +
      mode + " ]; then /bin/sleep 300 & echo $! > " + sleeper +
      "; wait; fi;;\n"
      "esac\n");
  Start(false, bin_);  // the wrapper is the only git on PATH
  std::string id = Create();
  const std::string facts = kCleanFacts;
  ASSERT_TRUE(WaitKey(*control_, id, "git", facts));

  WriteFile(mode, "hang");
  Touch(id);
  ASSERT_TRUE(daemon_->child().WaitForErr(
      StatusReadFailed(w_, "stopped: context deadline exceeded"), 20s))
      << daemon_->child().err();
  pid_t pid = std::atoi(ReadFile(sleeper).c_str());
  ASSERT_GT(pid, 0);
  auto until = std::chrono::steady_clock::now() + 1s;
  while (Alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Alive(pid)) << "the sleep outlived the time limit by more than a second";
  EXPECT_EQ(WorkspaceKey(*control_, id, "git"), facts);

  fs::remove(bin_ + "/git");
  Touch(id);
  EXPECT_TRUE(WaitKey(*control_, id, "git", ""));
  std::string log = daemon_->child().err();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("read git state", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

}  // namespace
}  // namespace rorara::cmd
