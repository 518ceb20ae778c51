// Background processes and sub-agents of a Claude session: the task lines, the tool calls
// and results that start processes, and the safe read of a process's output file.
#include <fcntl.h>
#include <linux/openat2.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/agent/claude/parser.h"
#include "internal/agent/claude/raw.h"
#include "internal/agent/contract.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace rorara::agent::claude {
namespace {

constexpr size_t kProcessOutputBytes = 65536;

const RE2& ExitCodePattern() {
  static const RE2* const re = new RE2(R"((?:\(exit code|failed with exit code) (-?[0-9]+)\)?\s*$)");
  return *re;
}

const RE2& TimeLimitPattern() {
  static const RE2* const re =
      new RE2(R"((?i)\bstopped after reaching its (?:background )?time limit\b)");
  return *re;
}

std::string TaskText(const json::Raw* raw) {
  if (raw == nullptr || raw->text.empty()) return "";
  auto doc = json::Document::Parse(raw->text);
  if (!doc.ok() || !doc->root().IsString()) return "";
  return std::string(doc->root().String());
}

// The system's temporary folder: $TMPDIR, else /tmp.
std::string TempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A folder the CLI writes for this user only: owned by the daemon's user and not writable
// by group or others, so nobody else can swap the file under us.
bool PrivateTo(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::pair<std::string, std::optional<int64_t>> ProcessOutcome(std::string_view status,
                                                               std::string_view summary) {
  std::string out = "completed";
  if (status == "failed") out = "failed";
  if (status == "killed" || status == "stopped") out = "killed";
  std::string digits;
  std::optional<int64_t> code;
  if (RE2::PartialMatch(summary, ExitCodePattern(), &digits)) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(digits.c_str(), &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0') {
      code = v;
      if (v != 0) out = "failed";
    }
  }
  return {out, code};
}

std::string ProcessStopReason(std::string_view status, std::string_view summary) {
  if (status == "killed" && RE2::PartialMatch(summary, TimeLimitPattern())) return "time_limit";
  return "";
}

bool InsideDirectory(std::string_view dir, std::string_view path) {
  std::error_code ec;
  std::filesystem::path rel =
      std::filesystem::path(path).lexically_relative(std::filesystem::path(dir));
  if (rel.empty()) return false;
  std::string r = rel.string();
  return r != "." && r != ".." && !r.starts_with("../");
}

bool HasParentSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void Parser::Task(const RawLine& line, std::vector<Event>& out) {
  const std::string& sub = line.subtype;
  const bool bash = line.task_type == "local_bash";
  if (sub == "task_started") {
    if (bash) {
      ProcessStarted(line.task_id, line.tool_use_id, line.description, line.is_backgrounded, out);
      NoteForegroundBash(line.task_id);
    } else {
      TaskStarted(line, out);
    }
  } else if (sub == "task_progress") {
    if (bash || HasProcess(line.task_id)) return;
    TaskProgress(line, out);
  } else if (sub == "task_notification") {
    if (HasProcess(line.task_id) ||
        (!line.output_file.empty() && HasBackgroundCall(line.tool_use_id))) {
      ProcessFinished(line, out);
    } else if (TakeForegroundBash(line.task_id)) {
      return;
    } else {
      TaskNotification(line, out);
    }
  }
}

void Parser::NoteBackgroundCall(const std::string& call_id,
                                const std::map<std::string, json::Raw>* input) {
  if (call_id.empty()) return;
  std::string desc;
  if (input) {
    auto d = input->find("description");
    desc = d == input->end() ? "" : TaskText(&d->second);
    if (desc.empty()) {
      auto c = input->find("command");
      desc = c == input->end() ? "" : TaskText(&c->second);
    }
  }
  std::lock_guard lock(process_mu_);
  background_calls_[call_id] = Cut(desc, 500);
}

void Parser::NoteForegroundBash(const std::string& task_id) {
  std::lock_guard lock(process_mu_);
  if (task_id.empty() || processes_.count(task_id)) return;
  foreground_bash_.insert(task_id);
}

bool Parser::TakeForegroundBash(const std::string& task_id) {
  std::lock_guard lock(process_mu_);
  return foreground_bash_.erase(task_id) > 0;
}

bool Parser::HasProcess(const std::string& task_id) {
  std::lock_guard lock(process_mu_);
  return processes_.count(task_id) > 0;
}

bool Parser::HasBackgroundCall(const std::string& call_id) {
  std::lock_guard lock(process_mu_);
  return background_calls_.count(call_id) > 0;
}

void Parser::ProcessStarted(const std::string& task_id, const std::string& call_id,
                            const std::string& description, bool backgrounded,
                            std::vector<Event>& out) {
  if (task_id.empty()) return;
  Event ev;
  {
    std::lock_guard lock(process_mu_);
    auto noted = background_calls_.find(call_id);
    if (!backgrounded && noted == background_calls_.end()) return;
    if (processes_.count(task_id)) return;
    std::string desc = noted != background_calls_.end() ? noted->second : "";
    if (desc.empty()) desc = description;
    ProcessState p;
    p.call_id = call_id;
    p.description = Cut(desc, 500);
    p.started_at = Now();
    p.session_id = session_id_;
    ev.type = "process.started";
    ev.at = p.started_at;
    ev.task_id = task_id;
    ev.call_id = call_id;
    ev.description = p.description;
    ev.started_at = p.started_at;
    processes_[task_id] = std::move(p);
  }
  out.push_back(std::move(ev));
}

void Parser::ProcessResult(const RawLine& line, const std::string& call_id, std::string_view text,
                           std::vector<Event>& out) {
  std::string_view tur = TrimSpace(line.tool_use_result.text);
  if (!tur.starts_with("{")) return;
  RawToolRes tr;
  if (json::Decode(tur, tr) || tr.backgroundTaskId.empty()) return;
  if (!HasBackgroundCall(call_id) && !HasProcess(tr.backgroundTaskId)) return;
  ProcessStarted(tr.backgroundTaskId, call_id, "", true, out);
  std::string file;
  if (size_t a = text.find("Output is being written to: "); a != std::string_view::npos) {
    a += std::string_view("Output is being written to: ").size();
    if (size_t b = text.find(". You will be notified", a); b != std::string_view::npos) {
      file = std::string(TrimSpace(text.substr(a, b - a)));
    }
  }
  std::lock_guard lock(process_mu_);
  auto it = processes_.find(tr.backgroundTaskId);
  if (it != processes_.end() && !file.empty()) it->second.output_file = file;
}

void Parser::ProcessFinished(const RawLine& line, std::vector<Event>& out) {
  if (line.task_id.empty()) return;
  ProcessStarted(line.task_id, line.tool_use_id, line.description, !line.output_file.empty(), out);
  int64_t started_at = 0;
  {
    std::lock_guard lock(process_mu_);
    auto it = processes_.find(line.task_id);
    if (it == processes_.end() || it->second.ended) return;
    it->second.ended = true;
    if (!line.output_file.empty()) it->second.output_file = line.output_file;
    started_at = it->second.started_at;
  }
  auto [status, code] = ProcessOutcome(line.status, line.summary);
  Event ev;
  ev.type = "process.finished";
  ev.at = Now();
  ev.task_id = line.task_id;
  ev.status = status;
  ev.exit_code = code;
  if (line.usage && line.usage->duration_ms > 0) {
    ev.duration_ms = line.usage->duration_ms;
  } else {
    ev.duration_ms = std::max<int64_t>(0, ev.at - started_at);
  }
  ev.reason = ProcessStopReason(status, line.summary);
  out.push_back(std::move(ev));
}

void Parser::TaskStarted(const RawLine& line, std::vector<Event>& out) {
  subagents_[line.task_id] = SubagentState{line.tool_use_id, {}};
  Event ev;
  ev.type = "subagent.started";
  ev.at = Now();
  ev.task_id = line.task_id;
  ev.call_id = Cut(line.tool_use_id, 64);
  ev.description = Cut(line.description, 200);
  ev.agent_type = Cut(line.subagent_type, 64);
  ev.depth = line.spawn_depth;
  out.push_back(std::move(ev));
}

void Parser::TaskProgress(const RawLine& line, std::vector<Event>& out) {
  auto it = subagents_.find(line.task_id);
  if (it == subagents_.end()) {
    if (debugf) {
      debugf(fmt::format("claude: dropping task_progress for unknown task {}",
                         Quote(Cut(line.task_id, 64))));
    }
    return;
  }
  SubagentState& sub = it->second;
  if (sub.call_id.empty()) sub.call_id = line.tool_use_id;
  SubagentProgress next = sub.sent;
  next.activity = Cut(line.description, 200);
  if (line.usage) {
    if (line.usage->total_tokens > 0) next.tokens = line.usage->total_tokens;
    if (line.usage->tool_uses > 0) next.tool_uses = line.usage->tool_uses;
    if (line.usage->duration_ms > 0) next.duration_ms = line.usage->duration_ms;
  }
  if (!line.last_tool_name.empty()) next.last_tool = Cut(line.last_tool_name, 64);
  EmitProgress(line.task_id, sub, std::move(next), out);
}

void Parser::EmitProgress(const std::string& task_id, SubagentState& sub, SubagentProgress next,
                          std::vector<Event>& out) {
  if (next == sub.sent) return;
  sub.sent = std::move(next);
  Event ev;
  ev.type = "subagent.progress";
  ev.at = Now();
  ev.task_id = Cut(task_id, 64);
  ev.call_id = Cut(sub.call_id, 64);
  ev.activity = sub.sent.activity;
  ev.model = sub.sent.model;
  ev.tokens = sub.sent.tokens;
  ev.tool_uses = sub.sent.tool_uses;
  ev.duration_ms = sub.sent.duration_ms;
  ev.last_tool = sub.sent.last_tool;
  out.push_back(std::move(ev));
}

void Parser::NoteSubagentModel(const std::string& parent, const std::string& model,
                               std::vector<Event>& out) {
  if (parent.empty() || model.empty() || model == "<synthetic>") return;
  // The map is ordered by task id, so the first match is the smallest.
  for (auto& [task_id, sub] : subagents_) {
    if (sub.call_id != parent) continue;
    SubagentProgress next = sub.sent;
    next.model = Cut(model, 64);
    EmitProgress(task_id, sub, std::move(next), out);
    return;
  }
}

void Parser::TaskNotification(const RawLine& line, std::vector<Event>& out) {
  Event ev;
  ev.type = "subagent.finished";
  ev.at = Now();
  ev.task_id = Cut(line.task_id, 64);
  ev.call_id = Cut(line.tool_use_id, 64);
  ev.status = Cut(line.status, 64);
  ev.summary = Cut(line.summary, 200);
  if (line.usage) {
    ev.tokens = std::max<int64_t>(0, line.usage->total_tokens);
    ev.duration_ms = std::max<int64_t>(0, line.usage->duration_ms);
    ev.tool_uses = std::max<int64_t>(0, line.usage->tool_uses);
  }
  if (auto it = subagents_.find(line.task_id); it != subagents_.end()) {
    ev.model = it->second.sent.model;
    subagents_.erase(it);
  }
  out.push_back(std::move(ev));
  MaybeFinishTurn(out);
}

Result<ProcessOutput> Parser::ReadProcessOutput(const std::string& task_id) {
  std::string file, session;
  bool ended = false;
  {
    std::lock_guard lock(process_mu_);
    auto it = processes_.find(task_id);
    if (it == processes_.end()) return ErrProcessOutputNotFound;
    file = it->second.output_file;
    session = it->second.session_id;
    ended = it->second.ended;
  }
  if (file.empty() || session.empty() || HasParentSegment(file)) return ErrProcessOutputNotFound;
  std::filesystem::path clean = std::filesystem::path(file).lexically_normal();
  if (!clean.is_absolute() || clean.filename().string() != task_id + ".output") {
    return ErrProcessOutputNotFound;
  }
  std::filesystem::path tasks = clean.parent_path();
  if (tasks.filename().string() != "tasks" || tasks.parent_path().filename().string() != session) {
    return ErrProcessOutputNotFound;
  }
  struct stat lst {};
  if (lstat(tasks.c_str(), &lst) != 0 || !S_ISDIR(lst.st_mode) || !PrivateTo(lst)) {
    return ErrProcessOutputNotFound;
  }
  std::string resolved = Resolved(tasks.string());
  std::string temp = Resolved(TempFolder());
  if (resolved.empty() || temp.empty() || !InsideDirectory(temp, resolved)) {
    return ErrProcessOutputNotFound;
  }
  Fd root;
  root.fd = open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  struct stat rst {}, dst {};
  if (root.fd < 0 || fstat(root.fd, &rst) != 0 || stat(resolved.c_str(), &dst) != 0 ||
      rst.st_dev != dst.st_dev || rst.st_ino != dst.st_ino || !PrivateTo(rst)) {
    return ErrProcessOutputNotFound;
  }
  const std::string name = clean.filename().string();
  struct stat fst {};
  if (fstatat(root.fd, name.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fst.st_mode)) {
    return ErrProcessOutputNotFound;
  }
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  Fd f;
  f.fd = static_cast<int>(syscall(SYS_openat2, root.fd, name.c_str(), &how, sizeof(how)));
  if (f.fd < 0 && errno == ENOSYS) f.fd = openat(root.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat ost {};
  if (f.fd < 0 || fstat(f.fd, &ost) != 0 || !S_ISREG(ost.st_mode) || ost.st_dev != fst.st_dev ||
      ost.st_ino != fst.st_ino) {
    return ErrProcessOutputNotFound;
  }
  const int64_t size = ost.st_size;
  const int64_t from = size > static_cast<int64_t>(kProcessOutputBytes)
                           ? size - static_cast<int64_t>(kProcessOutputBytes)
                           : 0;
  std::string buf(kProcessOutputBytes, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = pread(f.fd, buf.data() + got, buf.size() - got, from + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrProcessOutputNotFound;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  ProcessOutput po;
  po.text = ToValidUTF8Runs(buf, "");
  po.truncated = from > 0;
  po.size = size;
  po.ended = ended;
  return po;
}

}  // namespace rorara::agent::claude
