// Workspace folders against the built daemon and the real git: the folder browser and path
// stat, new projects made with init, and clones run in the background with their events,
// audit lines and clean-up. The clone's transport is a fake `ssh` first on the daemon's PATH
// that serves bare repositories of a test folder through git-upload-pack (or refuses, or
// hangs); a wrapper `git` beside it records each run's argv and environment.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using daemontest::ReadFile;
using daemontest::TempDir;

// A control connection after hello; events are kept as they arrive.
class Client {
 public:
  Client(uint16_t port, int protocol = 2) : ws_(ioc_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws/control");
    std::string hello =
        Request(R"({"type":"hello","protocols":[)" + std::to_string(protocol) + "]}");
    EXPECT_NE(hello.find("\"ok\""), std::string::npos) << hello;
  }
  // Sends the request with a fresh id (unless it has one) and returns its response frame.
  std::string Request(std::string body) {
    int64_t id = ++next_;
    if (body.find("\"id\":") == std::string::npos) {
      body.insert(1, "\"id\":" + std::to_string(id) + ",");
    } else {
      id = json::Document::Parse(body)->root().Find("id")->Int().value_or(0);
    }
    ws_.text(true);
    ws_.write(asio::buffer(body));
    for (;;) {
      auto m = Read(20s);
      if (!m) return "";
      auto doc = json::Document::Parse(*m);
      if (!doc.ok()) continue;
      auto idv = doc->root().Find("id");
      if (idv && idv->Int() == id) return *m;
      events_.push_back(*m);
    }
  }
  // The first event frame (from `from` on) that holds every part, waiting up to limit.
  std::optional<std::string> WaitEvent(const std::vector<std::string>& parts,
                                       std::chrono::seconds limit = 60s) {
    auto holds = [&](const std::string& e) {
      for (const auto& p : parts) {
        if (e.find(p) == std::string::npos) return false;
      }
      return true;
    };
    for (const auto& e : events_) {
      if (holds(e)) return e;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = Read(5s);
      if (!m) {
        if (closed_) return std::nullopt;
        continue;
      }
      events_.push_back(*m);
      if (holds(*m)) return *m;
    }
    return std::nullopt;
  }
  const std::vector<std::string>& events() const { return events_; }

 private:
  std::optional<std::string> Read(std::chrono::seconds limit) {
    if (closed_) return std::nullopt;
    // A read that outlived the last call goes on into the same buffer.
    if (!pending_) {
      buf_.clear();
      pending_ = true;
      ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
        result_ = ec;
        pending_ = false;
      });
    }
    ioc_.restart();
    ioc_.run_for(limit);
    if (pending_) return std::nullopt;  // still waiting: the next call goes on with it
    if (*result_) {
      closed_ = true;
      return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  bool pending_ = false;
  bool closed_ = false;
  std::optional<beast::error_code> result_;
  int64_t next_ = 0;
  std::vector<std::string> events_;
};

// The value at a dotted path ("result.entries.3.name"; numbers index arrays).
std::optional<json::Value> At(json::Value v, std::string_view path) {
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (!key.empty() && std::isdigit(static_cast<unsigned char>(key[0]))) {
      size_t want = std::stoul(std::string(key)), i = 0;
      std::optional<json::Value> found;
      for (auto item : v.items()) {
        if (i++ == want) found = item;
      }
      if (!found) return std::nullopt;
      v = *found;
      continue;
    }
    auto next = v.Find(key);
    if (!next) return std::nullopt;
    v = *next;
  }
  return v;
}

std::string Str(const std::string& frame, std::string_view path) {
  auto doc = json::Document::Parse(frame);
  if (!doc.ok()) return "";
  auto v = At(doc->root(), path);
  if (!v) return "";
  return v->IsString() ? std::string(v->String()) : std::string(v->raw());
}

std::string Quoted(const std::string& s) {
  json::Writer w;
  w.String(s);
  return w.Take();
}

void WriteFile(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A daemon whose PATH starts with a folder holding the fake ssh and the recording git. The
// state file lives in its own folder, so the projects folder lies outside it.
class WorkspaceFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    bin_ = home_ + "/bin";
    srv_ = home_ + "/gitsrv";
    fs::create_directories(home_ + "/state");
    fs::create_directories(srv_);
    SetSSH("serve");
    // argv and environment of every git run, one JSON line each; a "fail-init" mode file
    // makes `git init` fail the way a broken installation would.
    WriteFile(bin_ + "/git",
              "#!/usr/bin/python3\n"
              "import json, os, sys\n"
              "with open(" +
                  Quoted(home_ + "/git.log") +
                  ", 'a') as f:\n"
                  "    f.write(json.dumps({'argv': sys.argv[1:], 'env': dict(os.environ)}, "
                  "separators=(',', ':')) + '\\n')\n"
                  "if os.path.exists(" +
                  Quoted(home_ + "/fail-init") +
                  ") and 'init' in sys.argv:\n"
                  "    sys.stderr.write('fatal: boom\\n')\n"
                  "    sys.exit(128)\n"
                  "os.execv('/usr/bin/git', ['git'] + sys.argv[1:])\n",
              fs::perms(0755));
    // The transport: the last argument is the remote command, run in the server folder.
    WriteFile(bin_ + "/ssh",
              "#!/bin/sh\n"
              "mode=$(cat " +
                  srv_ +
                  "/mode)\n"
                  "case $mode in\n"
                  "deny) echo 'Permission denied (publickey).' >&2;\n"
                  "      echo 'tried https://u:p@h/x' >&2; exit 255;;\n"
                  "hang) exec sleep 300;;\n"
                  "esac\n"
                  "for last; do :; done\n"
                  "cd " +
                  srv_ + " && exec sh -c \"$last\"\n",
              fs::perms(0755));
    std::vector<std::string> env = daemontest::DaemonEnv(home_);
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":/usr/bin:/bin";
    }
    // A variable outside the allow-list that must not reach git.
    env.push_back("SECRET_TOKEN=hunter2");
    d_.emplace(RORARA_BINARY, home_, env);
    d_->set_state_path(home_ + "/state/state.json");
  }

  void Start() { ASSERT_TRUE(d_->Start()) << d_->child().err(); }
  void SetSSH(const std::string& mode) { WriteFile(srv_ + "/mode", mode); }

  // A bare repository srv/<name>.git on branch main with one commit, made by the real git.
  void MakeRemote(const std::string& name, const std::string& extra_setup = "") {
    std::string work = home_ + "/src-" + name;
    Shell("git init -q -b main " + work + " && cd " + work +
          " && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m one" + extra_setup);
    Shell("git clone -q --bare " + work + " " + srv_ + "/srv/" + name + ".git");
  }

  // The git runs whose argv holds word.
  std::vector<std::string> GitRuns(const std::string& word) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(home_ + "/git.log"));
    for (std::string line; std::getline(in, line);) {
      auto doc = json::Document::Parse(line);
      if (!doc.ok()) continue;
      for (auto a : doc->root().Find("argv")->items()) {
        if (a.String() == word) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }

  std::vector<std::string> AuditLines() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(home_ + "/state/plugins/session/audit.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_{"rorara_wsf"};
  std::string home_, bin_, srv_;
  std::optional<daemontest::Daemon> d_;
};

// ---- fs.list and fs.stat ------------------------------------------------------------------

TEST_F(WorkspaceFoldersTest, ListOrdersFoldersMarksCheckoutsAndWorkspaces) {
  std::string b = home_ + "/browse";
  for (const char* sub : {"b", "A", "a", ".d"}) fs::create_directories(b + "/" + sub);
  WriteFile(b + "/x.png", "png");
  Shell("git init -q -b main " + b + "/a");
  Start();
  Client c(d_->port());
  ASSERT_NE(
      Str(c.Request(R"({"type":"workspace.create","name":"w","cwd":)" + Quoted(b + "/b") + "}"),
          "type"),
      "error");

  std::string r = c.Request(R"({"type":"fs.list","path":)" + Quoted(b) + "}");
  EXPECT_EQ(Str(r, "result"), R"({"path":)" + Quoted(b) + R"(,"entries":[{"name":"A","path":)" +
                                  Quoted(b + "/A") + R"(},{"name":"a","path":)" + Quoted(b + "/a") +
                                  R"(,"git_branch":"main"},{"name":"b","path":)" +
                                  Quoted(b + "/b") + R"(,"already_added":true}],"parent":)" +
                                  Quoted(home_) + "}")
      << r;

  r = c.Request(R"({"type":"fs.list","path":)" + Quoted(b + "/") + R"(,"hidden":true})");
  EXPECT_EQ(Str(r, "result.entries.0.name"), ".d") << r;
  EXPECT_EQ(Str(r, "result.hidden"), "true") << r;

  r = c.Request(R"({"type":"fs.list","path":)" + Quoted(b) + R"(,"files":[".PNG",".png"]})");
  EXPECT_EQ(Str(r, "result.files"), R"([".png"])") << r;
  EXPECT_EQ(Str(r, "result.entries.3"),
            R"({"name":"x.png","path":)" + Quoted(b + "/x.png") + R"(,"file":true})")
      << r;

  // No path lists the home folder; the root has no parent.
  EXPECT_EQ(Str(c.Request(R"({"type":"fs.list"})"), "result.path"), home_);
  r = c.Request(R"({"type":"fs.list","path":"/"})");
  EXPECT_EQ(Str(r, "result.path"), "/") << r;
  EXPECT_EQ(Str(r, "result.parent"), "") << r;
}

TEST_F(WorkspaceFoldersTest, ListCapsAtFiveHundredAndNeverWaitsOnAFifo) {
  std::string many = home_ + "/many";
  for (int i = 0; i < 600; ++i) fs::create_directories(many + "/d" + std::to_string(i));
  // A FIFO beside the folders, and a checkout whose .git and HEAD are FIFOs: any open
  // that waited for a writer would hang the listing.
  std::string odd = home_ + "/odd";
  fs::create_directories(odd + "/repo/.git");
  fs::create_directories(odd + "/linked");
  ASSERT_EQ(::mkfifo((odd + "/pipe.png").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((odd + "/repo/.git/HEAD").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((odd + "/linked/.git").c_str(), 0644), 0);
  Start();
  Client c(d_->port());

  std::string r = c.Request(R"({"type":"fs.list","path":)" + Quoted(many) + "}");
  auto doc = json::Document::Parse(r);
  ASSERT_TRUE(doc.ok()) << r;
  EXPECT_EQ(At(doc->root(), "result.entries")->size(), 500u);
  EXPECT_EQ(Str(r, "result.truncated"), "true");

  auto start = std::chrono::steady_clock::now();
  r = c.Request(R"({"type":"fs.list","path":)" + Quoted(odd) + R"(,"files":[".png"]})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Str(r, "result.entries"), R"([{"name":"linked","path":)" + Quoted(odd + "/linked") +
                                          R"(},{"name":"repo","path":)" + Quoted(odd + "/repo") +
                                          "}]")
      << r;
}

// A .git entry names the folder whose HEAD gives the branch; only a folder git itself would
// open as a repository is read, so a .git file cannot make the listing quote another file.
TEST_F(WorkspaceFoldersTest, ListReadsHeadOnlyInRealGitFolders) {
  std::string g = home_ + "/gits", loot = home_ + "/loot";
  WriteFile(loot + "/secret.txt", "root:x:0:0:hunter2\n");
  auto git_file = [&](const std::string& name, const std::string& target) {
    WriteFile(g + "/" + name + "/.git", "gitdir: " + target + "\n");
  };
  // HEAD files that are not git's, in folders that are not repositories or whose HEAD is.
  WriteFile(loot + "/ref/HEAD", "ref: refs/heads/hunter2-password\n");
  git_file("names-a-ref", loot + "/ref");
  WriteFile(loot + "/line/HEAD", "s3cr3t-token\n");
  git_file("names-a-line", loot + "/line");
  fs::create_directories(loot + "/passwd");
  fs::create_symlink("/etc/passwd", loot + "/passwd/HEAD");
  git_file("names-passwd", loot + "/passwd");
  git_file("names-etc", "/etc");
  git_file("names-a-file", loot + "/secret.txt");
  for (const std::string& shaped : {loot + "/shaped", g + "/shaped-dir/.git"}) {
    fs::create_directories(shaped + "/objects");
    fs::create_directories(shaped + "/refs");
    fs::create_symlink(loot + "/secret.txt", shaped + "/HEAD");
  }
  git_file("shaped-file", loot + "/shaped");
  fs::create_directories(loot + "/fake-worktree");
  WriteFile(loot + "/fake-worktree/HEAD", "ref: refs/heads/stolen\n");
  WriteFile(loot + "/fake-worktree/commondir", loot + "/line\n");
  git_file("fake-worktree", loot + "/fake-worktree");
  // Repositories git made: the branch is shown, and only HEAD's first line.
  Shell("git init -q -b main " + g + "/plain && cd " + g +
        "/plain && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m one");
  Shell("cd " + g + "/plain && git worktree add -q -b feature " + g + "/worktree");
  Shell("git init -q -b trunk --separate-git-dir " + loot + "/sep.git " + g + "/separate");
  Shell("git clone -q " + g + "/plain " + g + "/detached && cd " + g +
        "/detached && git checkout -q --detach");
  Shell("git init -q -b main " + g + "/two-lines && printf 'ref: refs/heads/main\\nhunter2\\n' > " +
        g + "/two-lines/.git/HEAD");
  std::string commit = ReadFile(g + "/detached/.git/HEAD").substr(0, 7);
  Start();
  Client c(d_->port());

  std::string r = c.Request(R"({"type":"fs.list","path":)" + Quoted(g) + "}");
  auto doc = json::Document::Parse(r);
  ASSERT_TRUE(doc.ok()) << r;
  std::map<std::string, std::string> branches;
  for (auto e : At(doc->root(), "result.entries")->items()) {
    auto b = e.Find("git_branch");
    branches[std::string(e.Find("name")->String())] = b ? std::string(b->String()) : "(none)";
  }
  const std::pair<std::string, std::string> want[] = {
      {"names-a-ref", "(none)"}, {"names-a-line", "(none)"},  {"names-passwd", "(none)"},
      {"names-etc", "(none)"},   {"names-a-file", "(none)"},  {"shaped-dir", "(none)"},
      {"shaped-file", "(none)"}, {"fake-worktree", "(none)"}, {"plain", "main"},
      {"worktree", "feature"},   {"separate", "trunk"},       {"detached", commit},
      {"two-lines", "main"},
  };
  for (const auto& [name, branch] : want) EXPECT_EQ(branches[name], branch) << name;
  EXPECT_EQ(r.find("hunter2"), std::string::npos) << r;
  EXPECT_EQ(r.find("root:x"), std::string::npos) << r;
  EXPECT_EQ(r.find("s3cr3t"), std::string::npos) << r;
}

TEST_F(WorkspaceFoldersTest, ListAndStatRefusals) {
  Start();
  Client c(d_->port());
  Client v1(d_->port(), 1);
  std::string nine = R"([".a",".b",".c",".d",".e",".f",".g",".h",".i"])";
  std::string paths51;
  for (int i = 0; i < 51; ++i) paths51 += (i ? ",\"/p" : "\"/p") + std::to_string(i) + "\"";
  struct Case {
    Client* client;
    std::string request, code, message;
  } cases[] = {
      {&c, R"({"type":"fs.list","files":)" + nine + "}", "bad_request",
       "files takes at most 8 extensions, got 9"},
      {&c, R"({"type":"fs.list","files":["png"]})", "bad_request",
       "files entries must be a dot and 1 to 16 letters or digits, got \"png\""},
      {&c, R"({"type":"fs.list","path":"x"})", "bad_request",
       "path must be an absolute path, got \"x\""},
      {&c, R"({"type":"fs.list","path":"/nonexist"})", "not_found",
       "no directory /nonexist: not found"},
      {&c, R"({"type":"fs.list","path":)" + Quoted(home_ + "/state/state.json") + "}", "not_found",
       "no directory " + home_ + "/state/state.json: not found"},
      // The part before a NUL is a real folder: it must not be listed in its place.
      {&c, R"({"type":"fs.list","path":)" + Quoted(home_ + std::string("\0/elsewhere", 11)) + "}",
       "bad_request", "a path must not contain a NUL byte"},
      {&c, R"({"type":"fs.list","path":"/\u0000"})", "bad_request",
       "a path must not contain a NUL byte"},
      {&v1, R"({"type":"fs.list"})", "bad_request", "fs.list requires protocol 2"},
      {&c, R"({"type":"fs.stat","paths":[]})", "bad_request", "paths must name at least one path"},
      {&c, R"({"type":"fs.stat","paths":[)" + paths51 + "]}", "bad_request",
       "paths holds 51 entries, at most 50"},
      {&c, R"({"type":"fs.stat","paths":["/a"],"base":"/x\u0000"})", "bad_request",
       "base must not contain a NUL byte"},
      {&c, R"({"type":"fs.stat","paths":[""]})", "bad_request", "a path must not be empty"},
      {&c, R"({"type":"fs.stat","paths":[")" + std::string(4097, 'a') + R"("]})", "bad_request",
       "a path is longer than 4096 bytes"},
      {&c, R"({"type":"fs.stat","paths":["/a\u0000"]})", "bad_request",
       "a path must not contain a NUL byte"},
      {&c, R"({"type":"fs.stat","paths":["a"]})", "bad_request",
       "relative path \"a\" needs an absolute base"},
      {&c, R"({"type":"fs.stat","paths":["a"],"base":"rel"})", "bad_request",
       "relative path \"a\" needs an absolute base"},
      {&v1, R"({"type":"fs.stat","paths":["/"]})", "bad_request", "fs.stat requires protocol 2"},
  };
  for (auto& tc : cases) {
    std::string r = tc.client->Request(tc.request);
    EXPECT_EQ(Str(r, "error.code"), tc.code) << tc.request << " -> " << r;
    EXPECT_EQ(Str(r, "error.message"), tc.message) << tc.request.substr(0, 80);
  }
}

TEST_F(WorkspaceFoldersTest, StatGivesOneRowPerPath) {
  std::string base = home_ + "/base";
  fs::create_directories(base + "/a");
  fs::create_symlink(base + "/a", base + "/link");
  Start();
  Client c(d_->port());
  std::string r = c.Request(R"({"type":"fs.stat","paths":["a","/nonexist","link","./a/../link/"],)"
                            R"("base":)" +
                            Quoted(base) + "}");
  EXPECT_EQ(Str(r, "result"),
            R"({"results":[{"path":"a","resolved":)" + Quoted(base + "/a") +
                R"(,"exists":true,"kind":"dir"},{"path":"/nonexist","resolved":"/nonexist",)"
                R"("exists":false},{"path":"link","resolved":)" +
                Quoted(base + "/link") +
                R"(,"exists":true,"kind":"symlink"},{"path":"./a/../link/","resolved":)" +
                Quoted(base + "/link") + R"(,"exists":true,"kind":"symlink"}]})")
      << r;
}

// ---- init --------------------------------------------------------------------------------

TEST_F(WorkspaceFoldersTest, InitMakesTheFolderAndTheWorkspace) {
  Start();
  Client c(d_->port());
  Client watcher(d_->port());
  std::string dir = home_ + "/projects/n1";
  std::string r = c.Request(R"({"type":"workspace.create","name":"n","cwd":)" + Quoted(dir) +
                            R"(,"init":{"git":true}})");
  EXPECT_EQ(Str(r, "result.workspace.name"), "n") << r;
  EXPECT_EQ(Str(r, "result.workspace.cwd"), dir) << r;
  EXPECT_TRUE(fs::is_directory(dir + "/.git"));
  auto runs = GitRuns("init");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(Str(runs[0], "argv"), R"(["-C",)" + Quoted(dir) + R"(,"init","--quiet"])");
  EXPECT_TRUE(watcher.WaitEvent({"\"state.changed\"", Quoted(dir)}, 20s)) << "no state broadcast";

  // Without git the folder is made and added without a repository.
  std::string plain = home_ + "/projects/plain";
  r = c.Request(R"({"type":"workspace.create","name":"p","cwd":)" + Quoted(plain) +
                R"(,"init":{}})");
  EXPECT_EQ(Str(r, "result.workspace.cwd"), plain) << r;
  EXPECT_TRUE(fs::is_directory(plain));
  EXPECT_FALSE(fs::exists(plain + "/.git"));
}

TEST_F(WorkspaceFoldersTest, InitRefusals) {
  fs::create_directories(home_ + "/projects/taken");
  Start();
  Client c(d_->port());
  Client v1(d_->port(), 1);
  std::string p = home_ + "/projects";
  auto req = [](const std::string& cwd_json, const std::string& extra = "") {
    return R"({"type":"workspace.create","name":"n","init":{"git":true})" + extra +
           (cwd_json.empty() ? "" : ",\"cwd\":" + cwd_json) + "}";
  };
  struct Case {
    Client* client;
    std::string request, code, message;
  } cases[] = {
      {&c, R"({"type":"workspace.create","init":{}})", "bad_request", "name is required"},
      {&v1, req(Quoted(p + "/x")), "bad_request", "workspace.create with init requires protocol 2"},
      {&c, req(Quoted(p + "/x"), R"(,"clone":{"url":"git@h:r.git"})"), "bad_request",
       "init cannot be combined with clone, project or system"},
      {&c, req(Quoted(p + "/x"), R"(,"system":true)"), "bad_request",
       "init cannot be combined with clone, project or system"},
      {&c, req(""), "bad_request", "cwd is required for a new project"},
      {&c, req(Quoted(p + "/con.txt")), "bad_request",
       "con.txt is a name Windows keeps for itself"},
      {&c, req(Quoted(p + "/Com1")), "bad_request", "Com1 is a name Windows keeps for itself"},
      {&c, req(Quoted(p + "/lpt9.log/")), "bad_request",
       "lpt9.log is a name Windows keeps for itself"},
      {&c, req(Quoted(p + "/x ")), "bad_request",
       "the project name must not start or end with spaces"},
      {&c, req(Quoted(p + "/" + std::string(101, 'x'))), "bad_request",
       "the project name is longer than 100 characters"},
      {&c, req(Quoted(p + "/.x")), "bad_request", "the project name must not start with a dot"},
      {&c, req(Quoted(p + "/x.")), "bad_request", "the project name must not end with a dot"},
      {&c, req(Quoted(p + "/x?")), "bad_request",
       "the project name must not contain any of < > : \" / \\ | ? *"},
      {&c, req(Quoted("rel/x")), "bad_request", "cwd must be an absolute path"},
      {&c, req(Quoted(home_ + "/state/x")), "bad_request",
       "cwd " + home_ + "/state/x overlaps the daemon's state folder " + home_ +
           "/state; pick a folder outside it"},
      {&c, req(Quoted(p + "/taken")), "invalid_state",
       p + "/taken already exists; pick a name that is not taken in " + p},
  };
  for (auto& tc : cases) {
    std::string r = tc.client->Request(tc.request);
    EXPECT_EQ(Str(r, "error.code"), tc.code) << tc.request << " -> " << r;
    EXPECT_EQ(Str(r, "error.message"), tc.message) << tc.request.substr(0, 120);
  }
  // COM0 and CONSOLE are ordinary names; a 100-character name is accepted.
  for (std::string name : {std::string("COM0"), std::string("CONSOLE"), std::string(100, 'y')}) {
    std::string r = c.Request(req(Quoted(p + "/" + name)));
    EXPECT_EQ(Str(r, "type"), "ok") << name << ": " << r;
  }
}

TEST_F(WorkspaceFoldersTest, InitFailureRemovesTheNewFolder) {
  WriteFile(home_ + "/fail-init", "");
  Start();
  Client c(d_->port());
  std::string dir = home_ + "/projects/n1";
  std::string r = c.Request(R"({"type":"workspace.create","name":"n","cwd":)" + Quoted(dir) +
                            R"(,"init":{"git":true}})");
  EXPECT_EQ(Str(r, "error.code"), "invalid_state") << r;
  EXPECT_EQ(Str(r, "error.message"), "git init in " + dir + " failed: boom");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_directory(home_ + "/projects"));  // the parent made for it stays
}

// ---- clone -------------------------------------------------------------------------------

TEST_F(WorkspaceFoldersTest, CloneRunsInTheBackgroundWithHardenedGit) {
  // Hooks in both places a checkout could name them: neither may run.
  std::string marker_a = home_ + "/marker-nul", marker_b = home_ + "/marker-githooks";
  std::string hook_a = "#!/bin/sh\ntouch " + marker_a + "\n";
  std::string hook_b = "#!/bin/sh\ntouch " + marker_b + "\n";
  std::string src = home_ + "/src-r";
  fs::create_directories(src);
  WriteFile(src + "/NUL/post-checkout", hook_a, fs::perms(0755));
  WriteFile(src + "/.githooks/post-checkout", hook_b, fs::perms(0755));
  MakeRemote("r",
             " && git add -A && git -c user.email=t@t -c user.name=t commit -q -m hooks"
             " && git config core.hooksPath .githooks");
  Start();
  Client c(d_->port());
  std::string dir = home_ + "/projects/r";
  std::string r = c.Request(R"({"id":7,"type":"workspace.create","name":"r","cwd":)" + Quoted(dir) +
                            R"(,"clone":{"url":"git@gitsrv:srv/r.git"}})");
  std::string id = Str(r, "result.clone_id");
  ASSERT_EQ(id.size(), 22u) << r;
  EXPECT_EQ(r, R"({"id":7,"type":"ok","result":{"clone_id":")" + id + R"("}})");
  EXPECT_EQ(id.substr(0, 6), "clone-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;

  auto done = c.WaitEvent({"\"workspace.clone\"", id, "\"done\""});
  ASSERT_TRUE(done) << d_->child().err();
  std::string ws_id = Str(*done, "workspace_id");
  EXPECT_FALSE(ws_id.empty());
  // running comes first, then the state with the workspace, then done.
  const auto& ev = c.events();
  auto at = [&](const std::vector<std::string>& parts) {
    for (size_t i = 0; i < ev.size(); ++i) {
      bool all = true;
      for (const auto& p : parts) all = all && ev[i].find(p) != std::string::npos;
      if (all) return static_cast<int>(i);
    }
    return -1;
  };
  int running = at({"\"workspace.clone\"", "\"running\""});
  int state = at({"\"state.changed\"", ws_id});
  int finished = at({"\"workspace.clone\"", "\"done\""});
  EXPECT_GE(running, 0);
  EXPECT_GT(state, running);
  EXPECT_GT(finished, state);

  EXPECT_TRUE(fs::exists(dir + "/.git"));
  EXPECT_FALSE(fs::exists(marker_a)) << "NUL/post-checkout ran";
  EXPECT_FALSE(fs::exists(marker_b)) << ".githooks/post-checkout ran";

  auto audit = AuditLines();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(Str(audit[0], "event"), "workspace_clone");
  EXPECT_EQ(Str(audit[0], "plugin"), "session");
  EXPECT_EQ(Str(audit[0], "initiator"), "human");
  EXPECT_EQ(Str(audit[0], "run"), id);
  EXPECT_EQ(Str(audit[0], "summary"), "clone git@gitsrv:srv/r.git into " + dir);
  EXPECT_EQ(Str(audit[0], "exit"), "");
  EXPECT_EQ(Str(audit[1], "summary"), "cloned git@gitsrv:srv/r.git into " + dir);
  EXPECT_EQ(Str(audit[1], "exit"), "0");

  auto runs = GitRuns("clone");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(
      Str(runs[0], "argv"),
      R"(["-C",)" + Quoted(home_ + "/projects") +
          R"(,"-c","core.hooksPath=/dev/null","-c","core.fsmonitor=false",)"
          R"("-c","core.sshCommand=ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new",)"
          R"("-c","protocol.allow=never","-c","protocol.https.allow=always",)"
          R"("-c","protocol.ssh.allow=always","-c","protocol.file.allow=never",)"
          R"("-c","protocol.ext.allow=never","-c","protocol.fd.allow=never",)"
          R"("-c","protocol.git.allow=never","-c","protocol.http.allow=never",)"
          R"("-c","http.followRedirects=false","-c","transfer.bundleURI=false",)"
          R"("-c","credential.interactive=never","-c","fetch.fsckObjects=true",)"
          R"("-c","transfer.fsckObjects=true","clone","--no-local","--",)"
          R"("git@gitsrv:srv/r.git",)" +
          Quoted(dir) + "]");
  EXPECT_EQ(Str(runs[0], "env"),
            R"({"HOME":)" + Quoted(home_) + R"(,"PATH":)" + Quoted(bin_ + ":/usr/bin:/bin") +
                R"(,"LC_ALL":"C","GIT_TERMINAL_PROMPT":"0","GIT_ASKPASS":"","SSH_ASKPASS":"",)"
                R"("SSH_ASKPASS_REQUIRE":"never","GCM_INTERACTIVE":"never"})");

  // The folder is a workspace now, and not empty: a second clone into it is refused.
  r = c.Request(R"({"type":"workspace.create","name":"r2","cwd":)" + Quoted(dir) +
                R"(,"clone":{"url":"git@gitsrv:srv/r.git"}})");
  EXPECT_EQ(Str(r, "error.message"),
            dir + " already exists and is not empty; pick a new or empty folder to clone into");
}

TEST_F(WorkspaceFoldersTest, CloneFailureRemovesTheFolderAndHidesCredentials) {
  SetSSH("deny");
  Start();
  Client c(d_->port());
  // An existing empty folder is kept as git left it; a new one is removed.
  std::string kept = home_ + "/projects/kept", made = home_ + "/projects/made";
  fs::create_directories(kept);
  for (const std::string& dir : {made, kept}) {
    std::string r = c.Request(R"({"type":"workspace.create","name":"r","cwd":)" + Quoted(dir) +
                              R"(,"clone":{"url":"git@gitsrv:srv/r.git"}})");
    std::string id = Str(r, "result.clone_id");
    ASSERT_FALSE(id.empty()) << r;
    auto failed = c.WaitEvent({id, "\"failed\""});
    ASSERT_TRUE(failed) << d_->child().err();
    std::string sentence = Str(*failed, "error");
    EXPECT_NE(sentence.find("Permission denied (publickey)."), std::string::npos) << sentence;
    EXPECT_NE(sentence.find("https://h/x"), std::string::npos) << sentence;
    EXPECT_EQ(sentence.find("u:p@"), std::string::npos) << sentence;
    EXPECT_EQ(sentence.find('\n'), std::string::npos) << sentence;
    auto audit = AuditLines();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(Str(audit.back(), "summary"),
              "clone of git@gitsrv:srv/r.git into " + dir + " failed: " + sentence);
    EXPECT_EQ(Str(audit.back(), "exit"), "1");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_directory(kept));
}

// A clone into a folder whose parents are missing makes them; when git fails, every folder
// the clone made goes again and every folder that stood before stays. The remote is a port
// on this machine where nothing listens, so the real git fails at once.
TEST_F(WorkspaceFoldersTest, FailedCloneRemovesTheParentsItMade) {
  Start();
  Client c(d_->port());
  const std::string base = home_ + "/deep";
  fs::create_directories(base + "/stood/empty");
  WriteFile(base + "/busy/keep.txt", "x");
  struct Case {
    std::string cwd;
    std::vector<std::string> gone, kept;
  } cases[] = {
      {base + "/new1/new2/new3/repo", {base + "/new1"}, {base}},
      {base + "/stood/new/repo", {base + "/stood/new"}, {base + "/stood", base + "/stood/empty"}},
      {base + "/stood/empty/repo", {base + "/stood/empty/repo"}, {base + "/stood/empty"}},
      {base + "/busy/repo", {base + "/busy/repo"}, {base + "/busy/keep.txt"}},
  };
  for (const Case& tc : cases) {
    std::string r = c.Request(R"({"type":"workspace.create","name":"r","cwd":)" + Quoted(tc.cwd) +
                              R"(,"clone":{"url":"https://127.0.0.1:1/r.git"}})");
    std::string id = Str(r, "result.clone_id");
    ASSERT_FALSE(id.empty()) << r;
    auto failed = c.WaitEvent({id, "\"failed\""});
    ASSERT_TRUE(failed) << d_->child().err();
    EXPECT_NE(Str(*failed, "error").find("127.0.0.1"), std::string::npos) << *failed;
    for (const std::string& p : tc.gone) EXPECT_FALSE(fs::exists(p)) << tc.cwd << ": " << p;
    for (const std::string& p : tc.kept) EXPECT_TRUE(fs::exists(p)) << tc.cwd << ": " << p;
  }
  // Nothing else is left under the folder: exactly what stood before.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(base)) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{base + "/busy", base + "/busy/keep.txt",
                                            base + "/stood", base + "/stood/empty"}));
  EXPECT_EQ(d_->child().err().find("cannot be removed"), std::string::npos) << d_->child().err();
}

TEST_F(WorkspaceFoldersTest, AFailedSaveLeavesNoHalfMadeWorkspace) {
  MakeRemote("r");
  Start();
  Client c(d_->port());
  // From now on every save of the state file fails: a folder stands where it is written.
  // The daemon's own start-up saves may put the file back between the removal and the
  // folder, so both are tried until the folder stands.
  std::string state = home_ + "/state/state.json";
  for (int i = 0; i < 100 && !fs::is_directory(state); ++i) {
    std::error_code ec;
    fs::remove(state, ec);
    fs::create_directory(state, ec);
  }
  ASSERT_TRUE(fs::is_directory(state));
  WriteFile(state + "/keep", "x");

  // The store keeps a record whose save failed, so init keeps its folder too.
  std::string dir = home_ + "/projects/n1";
  std::string r = c.Request(R"({"type":"workspace.create","name":"n","cwd":)" + Quoted(dir) +
                            R"(,"init":{"git":true}})");
  EXPECT_EQ(Str(r, "type"), "error") << r;
  EXPECT_TRUE(fs::is_directory(dir + "/.git"));
  std::string listed =
      c.Request(R"({"type":"fs.list","path":)" + Quoted(home_ + "/projects") + "}");
  EXPECT_EQ(Str(listed, "result.entries.0.already_added"), "true") << listed;

  // A clone whose workspace stands reports done.
  std::string cloned = home_ + "/projects/r";
  r = c.Request(R"({"type":"workspace.create","name":"r","cwd":)" + Quoted(cloned) +
                R"(,"clone":{"url":"git@gitsrv:srv/r.git"}})");
  std::string id = Str(r, "result.clone_id");
  ASSERT_FALSE(id.empty()) << r;
  auto done = c.WaitEvent({id, "\"done\""}, 60s);
  EXPECT_TRUE(done) << (c.events().empty() ? "" : c.events().back());
  EXPECT_TRUE(fs::is_directory(cloned + "/.git"));
}

TEST_F(WorkspaceFoldersTest, CloneRefusals) {
  std::string p = home_ + "/projects";
  fs::create_directories(p + "/full");
  WriteFile(p + "/full/f", "x");
  WriteFile(p + "/afile", "x");
  SetSSH("hang");
  Start();
  Client c(d_->port());
  Client v1(d_->port(), 1);
  auto req = [](const std::string& url, const std::string& cwd) {
    return R"({"type":"workspace.create","name":"c","clone":{"url":)" + Quoted(url) + "}" +
           (cwd.empty() ? "" : ",\"cwd\":" + Quoted(cwd)) + "}";
  };
  const std::string ok_url = "git@gitsrv:srv/r.git";
  struct Case {
    Client* client;
    std::string request, code, message;
  } cases[] = {
      {&v1, req(ok_url, p + "/x"), "bad_request",
       "workspace.create with clone requires protocol 2"},
      {&c, req("https://tok@github.com/o/r.git", p + "/x"), "bad_request",
       "clone.url: put the token in your git credential helper, not in the URL"},
      {&c, req("file:///srv/r.git", p + "/x"), "bad_request",
       "clone.url: only https:// and ssh:// remotes are supported (file:// and local paths are "
       "not)"},
      {&c, req("/srv/r.git", p + "/x"), "bad_request",
       "clone.url: use https://host/path, ssh://user@host/path or user@host:path"},
      {&c, req("ext::sh", p + "/x"), "bad_request",
       "clone.url: transport prefixes such as ext:: are not allowed in a remote"},
      {&c, req("ssh://gitsrv/srv/r.git", p + "/x"), "bad_request",
       "clone.url: an ssh:// remote needs a user, as in ssh://git@host/path"},
      {&c, req("git@gitsrv:srv/../r.git", p + "/x"), "bad_request",
       "clone.url: the remote path must not contain .."},
      {&c, req("git@gitsrv:srv/r%.git", p + "/x"), "bad_request",
       "clone.url: the remote must not contain % ? # or \\"},
      {&c, req("git@gitsrv:srv/r?.git", p + "/x"), "bad_request",
       "clone.url: the remote must not contain % ? # or \\"},
      {&c, req("https://gitsrv/srv/r#.git", p + "/x"), "bad_request",
       "clone.url: the remote must not contain % ? # or \\"},
      {&c, req("git@gitsrv:srv\\r.git", p + "/x"), "bad_request",
       "clone.url: the remote must not contain % ? # or \\"},
      {&c, R"({"type":"workspace.create","name":"c","cwd":"/x","clone":{"url":5}})", "bad_request",
       "field \"url\" has the wrong type"},
      {&c, req(ok_url, ""), "bad_request", "cwd is required when cloning"},
      {&c, req(ok_url, "rel"), "bad_request", "cwd must be an absolute path"},
      {&c, req(ok_url, "/"), "bad_request", "cwd must be a folder below the root of the drive"},
      {&c, req(ok_url, p + "/full"), "bad_request",
       p + "/full already exists and is not empty; pick a new or empty folder to clone into"},
      {&c, req(ok_url, p + "/afile"), "bad_request",
       "cwd " + p + "/afile exists and is not a folder"},
      {&c, req(ok_url, home_ + "/state"), "bad_request",
       "cwd " + home_ + "/state overlaps the daemon's state folder " + home_ +
           "/state; pick a folder outside it"},
      {&c, req(ok_url, home_), "bad_request",
       "cwd " + home_ + " overlaps the daemon's state folder " + home_ +
           "/state; pick a folder outside it"},
  };
  auto check = [](const Case& tc) {
    std::string r = tc.client->Request(tc.request);
    EXPECT_EQ(Str(r, "error.code"), tc.code) << tc.request << " -> " << r;
    EXPECT_EQ(Str(r, "error.message"), tc.message) << tc.request;
  };
  for (auto& tc : cases) check(tc);

  // Four clones that hang in the transport fill the registry; the overlap rule comes before
  // the folder checks and the count.
  for (int i = 1; i <= 4; ++i) {
    std::string r = c.Request(req(ok_url, p + "/h" + std::to_string(i)));
    ASSERT_FALSE(Str(r, "result.clone_id").empty()) << r;
  }
  std::string h1 = fs::canonical(p + "/h1").string();
  const Case running[] = {
      {&c, req(ok_url, p + "/h1/sub"), "conflict", "a clone into " + h1 + " is already running"},
      {&c, req(ok_url, p), "conflict", "a clone into " + h1 + " is already running"},
      {&c, req(ok_url, p + "/h5"), "conflict", "too many clones running (at most 4 at once)"},
  };
  for (auto& tc : running) check(tc);
  // A clone into h1's neighbour h10 does not overlap it (and is the fifth).
  EXPECT_EQ(Str(c.Request(req(ok_url, p + "/h10")), "error.message"),
            "too many clones running (at most 4 at once)");
  EXPECT_FALSE(fs::exists(p + "/x"));
  EXPECT_FALSE(fs::exists(p + "/h5"));

  // Stopping the daemon ends every clone with the stop sentence and removes its folder.
  d_->child().Signal(SIGTERM);
  EXPECT_EQ(d_->child().WaitFor(60s).value_or(-1), 0) << d_->child().err();
  int stopped = 0;
  for (const auto& line : AuditLines()) {
    if (line.find("failed: the daemon stopped before the clone finished") != std::string::npos &&
        Str(line, "exit") == "1") {
      ++stopped;
    }
  }
  EXPECT_EQ(stopped, 4);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(fs::exists(p + "/h" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace rorara::cmd
