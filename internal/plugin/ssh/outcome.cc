// The outcome of a run: the bounded output tails, the time-outs, and the execution record
// that tells the agent whether the remote command ran, which reads ssh's own stderr lines to
// tell a failing command from a failing ssh.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/plugin/ssh/ssh.h"
#include "re2/re2.h"

namespace rorara::plugin::ssh {

namespace {

constexpr char kStillRunning[] =
    "the command may still be running on the host or may have finished: check what it would "
    "have changed with a read-only ssh_run (ps, the file or service it touches) before running "
    "it again; run work longer than the time limit with in_pane=true, which keeps it running in "
    "a pane you follow with terminal_read";
constexpr char kConnectFailure[] =
    "stderr shows ssh failing to connect to or log in to this host, so the command most likely "
    "never ran; ssh cannot prove that, so before running a change again check that it did not "
    "happen, then fix what stderr names";

const Error ErrCancelledRun = Sentinel("stopped because the call was cancelled");

using Patterns = std::vector<std::unique_ptr<RE2>>;

Patterns Compile(std::initializer_list<const char*> list) {
  Patterns out;
  for (const char* p : list) out.push_back(std::make_unique<RE2>(p));
  return out;
}

const Patterns& ConnectLines() {
  static const Patterns* p = new Patterns(Compile({
      R"((?m)^ssh: connect to host (\S+) port \d+: )",
      R"((?m)^ssh: Could not resolve hostname (\S+?):)",
      R"((?m)^(?:\S+@)?(\S+?): Permission denied \([a-z,-]+\)\.)",
  }));
  return *p;
}

const Patterns& DisconnectLines() {
  static const Patterns* p = new Patterns(Compile({
      R"((?m)^Connection to (\S+) closed by remote host\.)",
      R"((?m)^Timeout, server (\S+) not responding\.)",
      R"((?m)^client_loop: send disconnect: .*$())",
      R"((?m)^packet_write_wait: Connection to (\S+) port \d+: )",
  }));
  return *p;
}

const RE2& ClientLine() {
  static const RE2 re(
      R"(^(ssh: |kex_exchange_identification: |Connection (timed out|closed|reset)|Warning: Permanently added |channel \d+: open failed|stdio forwarding failed|(\S+@)?\S+: Permission denied \())");
  return re;
}

std::vector<std::string> AddressNames(const Profile& p) {
  std::vector<std::string> out = {asciiLower(p.host)};
  for (const Profile& j : p.jumps) out.push_back(asciiLower(j.host));
  return out;
}

bool SSHLineFor(std::string_view text, const Patterns& patterns,
                const std::vector<std::string>& names) {
  for (const auto& re : patterns) {
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece group;
    while (RE2::FindAndConsume(&input, *re, &group)) {
      if (group.empty()) return true;
      std::string_view g(group.data(), group.size());
      while (!g.empty() && (g.front() == '[' || g.front() == ']')) g.remove_prefix(1);
      while (!g.empty() && (g.back() == '[' || g.back() == ']')) g.remove_suffix(1);
      std::string lower = asciiLower(g);
      if (std::find(names.begin(), names.end(), lower) != names.end()) return true;
      // A match that consumed nothing would loop forever.
      if (input.empty()) break;
    }
  }
  return false;
}

}  // namespace

void TailWriter::Write(std::string_view bytes) {
  buf_.append(bytes);
  if (buf_.size() > max_) {
    buf_.erase(0, buf_.size() - max_);
    trimmed_ = true;
  }
}

std::string TailWriter::text() const {
  if (!trimmed_) return buf_;
  size_t i = 0;
  while (i < buf_.size() && (static_cast<unsigned char>(buf_[i]) & 0xC0) == 0x80) ++i;
  return (note_.empty() ? "[trimmed to the last 64 KiB]\n" : note_) + buf_.substr(i);
}

Error timedOutError(std::chrono::nanoseconds limit, std::string_view out, std::string_view err) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  std::string msg = fmt::format("timed out after {}s\n{}{}", secs, out, err);
  return Typed(TimedOut{msg}, msg);
}

Error timedOutRun(std::chrono::nanoseconds limit, std::string_view out, std::string_view err) {
  return WithExecution(timedOutError(limit, out, err),
                       Execution{.phase = "timed_out",
                                 .started = out.empty() ? "unknown" : "yes",
                                 .ended = "unknown",
                                 .next = kStillRunning});
}

Error cancelledRun() { return MakeError(ErrCancelledRun.text(), {ErrCancelledRun, ErrCanceled}); }

bool onlySSHClientLines(std::string_view text) {
  for (std::string_view line : Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), ClientLine())) {
      return false;
    }
  }
  return true;
}

bool cdFailed(std::string_view text, std::string_view folder) {
  for (std::string_view line : Split(text, '\n')) {
    if (line.find("cd") == std::string_view::npos) continue;
    if (line.find(folder) == std::string_view::npos) continue;
    for (const char* why : {"No such file", "no such file", "can't cd", "Not a directory",
                            "not a directory", "Permission denied"}) {
      if (line.find(why) != std::string_view::npos) return true;
    }
  }
  return false;
}

std::optional<Execution> exitExecution(const Host& host, const RunResult& r) {
  if (r.exit_missing) {
    return Execution{.phase = "disconnected", .started = "yes", .ended = "unknown",
                     .next = kStillRunning};
  }
  if (r.exit_code == 0) return std::nullopt;
  std::string started = "yes";
  std::string next = fmt::format(
      "the command ran and exited with code {}; read its stderr above. The exit code stands "
      "even if the output looks like a pass",
      r.exit_code);
  const Profile& p = host.profile;
  if (r.exit_code == 255) {
    std::vector<std::string> names = AddressNames(p);
    if (SSHLineFor(r.stderr_text, DisconnectLines(), names)) {
      return Execution{.phase = "disconnected",
                       .started = r.stdout_text.empty() ? "unknown" : "yes",
                       .ended = "unknown",
                       .next = kStillRunning};
    }
    if (r.stdout_text.empty() && SSHLineFor(r.stderr_text, ConnectLines(), names) &&
        onlySSHClientLines(r.stderr_text)) {
      started = "unknown";
      next = kConnectFailure;
    }
  }
  if (!p.dir.empty() && cdFailed(r.stderr_text, p.dir)) {
    next = fmt::format(
        "stderr shows changing into the host's working directory {} failing, so the command "
        "itself most likely did not run; check the host's working directory setting or use a "
        "path that exists",
        shQuote(p.dir));
  }
  return Execution{.phase = "exited", .started = started, .ended = "yes",
                   .exit_code = r.exit_code, .next = next};
}

}  // namespace rorara::plugin::ssh
