#include "cmd/rorara/statusline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "cmd/rorara/flags.h"
#include "cmd/rorara/rename.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

extern char** environ;

namespace rorara::cmd {
namespace {

constexpr size_t kStatuslineLimit = 65536;
constexpr auto kChainTimeout = std::chrono::seconds(5);

void Complain(const std::string& text) {
  std::string line = "rorara statusline: " + text + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

std::string ReadFileTrimmed(const std::string& path, bool* ok) {
  std::ifstream f(path);
  *ok = static_cast<bool>(f);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return std::string(TrimSpace(ss.str()));
}

bool IsShell(const std::string& comm) {
  static const std::set<std::string> kShells = {"sh", "bash", "zsh", "dash", "fish", "ksh",
                                                "tcsh", "csh", "ash", "busybox"};
  return kShells.count(comm) > 0;
}

std::string SettingsCommand(const std::string& path) {
  std::ifstream f(path);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = json::Document::Parse(ss.str());
  if (!doc.ok() || !doc->root().IsObject()) return "";
  auto line = doc->root().Find("statusLine");
  if (!line || !line->IsObject()) return "";
  auto cmd = line->Find("command");
  if (!cmd || !cmd->IsString()) return "";
  return std::string(cmd->String());
}

// Runs command with /bin/sh -c in its own process group, the payload on its standard input.
void ChainStatusline(const std::string& command, const std::string& payload) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    Complain("chained statusline: " + std::string(strerror(errno)));
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    Complain("chained statusline: " + std::string(strerror(rc)));
    return;
  }
  signal(SIGPIPE, SIG_IGN);
  for (size_t off = 0; off < payload.size();) {
    ssize_t n = write(in[1], payload.data() + off, payload.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(in[1]);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool timed_out = false;
  if (pidfd >= 0) {
    struct pollfd p {pidfd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::milliseconds(kChainTimeout).count());
    int r;
    do {
      r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      timed_out = true;
      kill(-pid, SIGKILL);
    }
    close(pidfd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    Complain("chained statusline timed out");
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Complain(WIFEXITED(status) ? fmt::format("chained statusline: exit status {}", WEXITSTATUS(status))
                               : fmt::format("chained statusline: signal {}", WTERMSIG(status)));
  }
}

}  // namespace

Result<std::string> readStatusline(std::istream& in) {
  std::string data(kStatuslineLimit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return Errorf("read stdin: {}", strerror(errno));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kStatuslineLimit) {
    return Errorf("statusline payload is larger than {} bytes", kStatuslineLimit);
  }
  if (data.empty()) return Errorf("no statusline payload on stdin");
  return data;
}

std::string annotateStatusline(const std::string& body, const std::string& pane_id, int64_t pid) {
  std::string_view trimmed = TrimSpace(body);
  if (trimmed.size() < 2 || trimmed.front() != '{' || trimmed.back() != '}') return body;
  std::string added;
  if (!pane_id.empty()) {
    json::Writer w;
    w.String(pane_id);
    added = "\"kevro_pane_id\":" + w.Take() + ",";
  }
  added += "\"kevro_ppid\":" + std::to_string(pid);
  std::string_view inner = TrimSpace(trimmed.substr(1, trimmed.size() - 2));
  return "{" + added + (inner.empty() ? "" : "," + std::string(inner)) + "}";
}

int64_t cliParentPid(const std::string& root, int64_t start) {
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    std::string comm = ReadFileTrimmed(root + "/" + std::to_string(start) + "/comm", &ok);
    if (!ok || !IsShell(comm)) break;
    std::string stat = ReadFileTrimmed(root + "/" + std::to_string(start) + "/stat", &ok);
    size_t close_paren = stat.rfind(')');
    if (!ok || close_paren == std::string::npos) break;
    std::istringstream rest(stat.substr(close_paren + 1));
    std::string state, ppid_text;
    if (!(rest >> state >> ppid_text)) break;
    char* end = nullptr;
    long long parent = std::strtoll(ppid_text.c_str(), &end, 10);
    if (end == ppid_text.c_str() || *end != '\0') break;
    if (parent <= 1) break;
    start = parent;
  }
  return start;
}

std::string userStatuslineCommand(const std::string& cwd, const std::string& home) {
  std::vector<std::string> files = {cwd + "/.claude/settings.local.json",
                                    cwd + "/.claude/settings.json"};
  if (!home.empty()) files.push_back(home + "/.claude/settings.json");
  for (const std::string& f : files) {
    std::string cmd = SettingsCommand(f);
    if (!cmd.empty() && cmd.find("rorara statusline") == std::string::npos) return cmd;
  }
  return "";
}

int runStatusline(const std::vector<std::string>& args, std::istream& in) {
  FlagSet fs("rorara statusline", FlagSet::Mode::kContinue, [](const std::string& t) { LogLine(t); });
  std::string* addr = fs.String("addr", statuslineAddr(), "local daemon address");
  if (fs.Parse(args)) return 0;
  Result<std::string> payload = readStatusline(in);
  if (!payload.ok()) {
    Complain(payload.error().text());
    return 0;
  }
  if (const char* env = std::getenv("KEVRO_ENV"); env && *env) {
    const char* pane = std::getenv("KEVRO_PANE_ID");
    std::string body = annotateStatusline(*payload, pane ? pane : "",
                                          cliParentPid("/proc", static_cast<int64_t>(getppid())));
    CallOptions opts;
    opts.limit = std::chrono::seconds(2);
    opts.any_success = true;
    if (Error err = callDaemon("POST", *addr, "/telemetry/statusline", body, nullptr, opts)) {
      if (As<Unreachable>(err)) {
        Complain(fmt::format("post to http://{}/telemetry/statusline: {}", *addr,
                             err.causes().empty() ? err.text() : err.causes()[0].text()));
      } else {
        Complain(err.text());
      }
    }
  }
  char cwd_buf[4096];
  std::string cwd = getcwd(cwd_buf, sizeof(cwd_buf)) ? cwd_buf : ".";
  const char* home = std::getenv("HOME");
  std::string command = userStatuslineCommand(cwd, home ? home : "");
  if (!command.empty()) ChainStatusline(command, *payload);
  return 0;
}

}  // namespace rorara::cmd
