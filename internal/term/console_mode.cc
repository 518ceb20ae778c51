#include "internal/term/console_mode.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace rorara::term {

const Error ErrModeNoProcess = Sentinel("the pane's process has exited");
const Error ErrConsoleModeOutput = Sentinel("the console mode helper did not answer a mode");

std::string FormatConsoleMode(uint32_t mode, bool ssh) {
  return fmt::format("0x{:x} ssh={}\n", mode, ssh ? 1 : 0);
}

Result<ConsoleModeAnswer> ParseConsoleModeOutput(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  size_t sep = out.find(" ssh=");
  if (sep == std::string_view::npos) return ErrConsoleModeOutput;
  std::string_view hex = out.substr(0, sep);
  std::string_view flag = out.substr(sep + 5);
  if (hex.size() < 3 || hex.substr(0, 2) != "0x") return ErrConsoleModeOutput;
  hex.remove_prefix(2);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return ErrConsoleModeOutput;
  }
  ConsoleModeAnswer answer;
  auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), answer.mode, 16);
  if (ec != std::errc() || ptr != hex.data() + hex.size()) return ErrConsoleModeOutput;
  if (flag != "0" && flag != "1") return ErrConsoleModeOutput;
  answer.ssh = flag == "1";
  return answer;
}

Mode ModeFromAnswer(const ConsoleModeAnswer& answer) {
  Mode m;
  m.echo = (answer.mode & kModeEcho) != 0;
  m.canonical = (answer.mode & kModeLineInput) != 0;
  m.vt_input = (answer.mode & kModeVTInput) != 0;
  if (answer.ssh) m.foreground = "ssh";
  return m;
}

namespace {

bool ProcessIsSSH(pid_t pid) {
  if (pid <= 0) return false;
  char buf[4096];
  std::string link = fmt::format("/proc/{}/exe", pid);
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  std::string_view path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base == "ssh";
}

// Fields of /proc/PID/stat after the command name: index 0 is the state.
Result<std::vector<std::string>> StatFields(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) return Errorf("process {} does not exist", pid);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t close = text.rfind(')');
  if (close == std::string::npos) return Errorf("process {}: unreadable status", pid);
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 6) return Errorf("process {}: unreadable status", pid);
  return fields;
}

// Opens the controlling terminal of pid through one of its own descriptors.
Result<int> OpenTerminalOf(pid_t pid) {
  ASSIGN_OR_RETURN(auto fields, StatFields(pid));
  // fields: state ppid pgrp session tty_nr tpgid
  unsigned long tty = std::stoul(fields[4]);
  if (tty == 0) return Errorf("process {} has no terminal", pid);
  std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return PathErrno("open", dir, errno);
  int found = -1;
  Error last_err = Errorf("process {}: its terminal is not open in it", pid);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != tty) continue;
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      last_err = PathErrno("open", path, errno);
      continue;
    }
    found = fd;
    break;
  }
  closedir(d);
  if (found < 0) return last_err;
  return found;
}

}  // namespace

Result<ConsoleModeAnswer> ReadTerminalMode(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return Errorf("read the terminal mode: {}", Errno(errno));
  ConsoleModeAnswer answer;
  if (t.c_lflag & ECHO) answer.mode |= kModeEcho;
  if (t.c_lflag & ICANON) answer.mode |= kModeLineInput;
  answer.ssh = ProcessIsSSH(tcgetpgrp(fd));
  return answer;
}

namespace {

void WatchdogFired(int) { _exit(3); }

}  // namespace

namespace {
int ConsoleModeAnswerTo(pid_t pid, std::FILE* out, std::FILE* err);
}  // namespace

int RunConsoleModeHelper(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() != 1) {
    std::fputs("rorara: usage: __console-mode <pid>\n", err);
    return 2;
  }
  const std::string& arg = args[0];
  uint32_t pid = 0;
  auto [ptr, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), pid, 10);
  if (arg.empty() || ec != std::errc() || ptr != arg.data() + arg.size() || pid == 0 ||
      pid == 4294967295u || pid > static_cast<uint32_t>(INT32_MAX)) {
    std::fputs("rorara: __console-mode: the pid must name a process\n", err);
    return 2;
  }
  // Watchdog: a helper that hangs exits with 3 after three seconds.
  auto previous = signal(SIGALRM, WatchdogFired);
  alarm(3);
  int code = ConsoleModeAnswerTo(static_cast<pid_t>(pid), out, err);
  alarm(0);
  signal(SIGALRM, previous);
  return code;
}

namespace {

int ConsoleModeAnswerTo(pid_t pid, std::FILE* out, std::FILE* err) {
  auto fd = OpenTerminalOf(pid);
  if (!fd.ok()) {
    std::fprintf(err, "rorara: __console-mode: %s\n", fd.error().text().c_str());
    return 1;
  }
  // The foreground group comes from the process's own record: tcgetpgrp works only on a
  // terminal that is the caller's controlling terminal or a master.
  auto answer = ReadTerminalMode(*fd);
  close(*fd);
  if (!answer.ok()) {
    std::fprintf(err, "rorara: __console-mode: %s\n", answer.error().text().c_str());
    return 1;
  }
  if (auto fields = StatFields(pid); fields.ok()) {
    answer->ssh = ProcessIsSSH(static_cast<pid_t>(std::stol((*fields)[5])));
  }
  std::string line = FormatConsoleMode(answer->mode, answer->ssh);
  if (std::fputs(line.c_str(), out) < 0 || std::fflush(out) != 0) return 1;
  return 0;
}

}  // namespace

}  // namespace rorara::term
