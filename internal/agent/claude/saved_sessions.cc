// Saved sessions of a folder, rewind plans, and the once-per-executable probe of whether the
// installed CLI takes --resume-session-at (without it a rewind forks the whole conversation).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "internal/agent/claude/adapter.h"
#include "internal/agent/claude/parser.h"
#include "internal/agent/claude/raw.h"
#include "internal/agent/claude/transcript.h"
#include "internal/agent/procgroup/group.h"
#include "internal/agent/support.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/time.h"
#include "internal/procenv/procenv.h"

namespace rorara::agent::claude {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCandidates = 200;
constexpr size_t kHeadBytes = 262144;
constexpr auto kProbeRetry = std::chrono::seconds(300);

struct HeadMessage {
  std::string role;
  json::Raw content;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("role", &HeadMessage::role),
                           json::Field("content", &HeadMessage::content));
  }
};

struct SessionLine {
  std::string cwd, type, timestamp;
  bool isSidechain = false, isMeta = false;
  std::optional<HeadMessage> message;
  static constexpr auto JsonFields() {
    using S = SessionLine;
    return std::make_tuple(json::Field("cwd", &S::cwd), json::Field("type", &S::type),
                           json::Field("isSidechain", &S::isSidechain),
                           json::Field("isMeta", &S::isMeta),
                           json::Field("timestamp", &S::timestamp),
                           json::Field("message", &S::message));
  }
};

struct RewindNode {
  std::string type, uuid, parentUuid;
  bool isSidechain = false;
  static constexpr auto JsonFields() {
    using S = RewindNode;
    return std::make_tuple(json::Field("type", &S::type), json::Field("uuid", &S::uuid),
                           json::Field("parentUuid", &S::parentUuid),
                           json::Field("isSidechain", &S::isSidechain));
  }
};

// The person's prompt of a user line's content, or none (a tool result, no text).
std::optional<std::string> PromptText(const json::Raw& content) {
  auto doc = json::Document::Parse(content.text.empty() ? std::string_view("null")
                                                        : std::string_view(content.text));
  if (!doc.ok()) return std::nullopt;
  if (doc->root().IsString()) return std::string(doc->root().String());
  if (!doc->root().IsArray()) return std::nullopt;
  std::string out;
  bool any = false;
  for (json::Value item : doc->root().items()) {
    RawBlock b;
    (void)json::DecodeValue(item, b);
    if (b.type == "tool_result") return std::nullopt;
    if (b.type == "text") {
      if (any) out.push_back('\n');
      out += b.text;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

bool IsRealPrompt(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || IsLocalCommandEcho(t)) return false;
  for (std::string_view w : {"<command-name>", "<command-message>", "<local-command-stdout>",
                             "<local-command-stderr>", "<system-reminder>", "Caveat:"}) {
    if (t.starts_with(w)) return false;
  }
  return true;
}

int64_t MillisOf(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

struct Candidate {
  std::string id;
  std::string path;
  fs::file_time_type mtime;
};

std::optional<SessionSummary> ReadSummary(const Candidate& c, const std::string& cwd) {
  std::ifstream in(c.path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  int parsed = 0;
  bool non_sidechain = false;
  std::string head_cwd, title;
  int64_t turns = 0, newest = 0;
  size_t pos = 0;
  for (size_t nl; (nl = head.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string_view line = TrimSpace(std::string_view(head).substr(pos, nl - pos));
    if (line.empty()) continue;
    SessionLine l;
    if (json::Decode(line, l)) continue;
    ++parsed;
    if (head_cwd.empty()) head_cwd = l.cwd;
    if (!l.isSidechain) non_sidechain = true;
    if (auto t = ParseRFC3339(l.timestamp); t.ok()) {
      int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
      newest = std::max(newest, ms);
    }
    if (l.type != "user" || l.isMeta || l.isSidechain || !l.message) continue;
    if (auto text = PromptText(l.message->content); text && IsRealPrompt(*text)) {
      ++turns;
      if (title.empty()) title = DisplayLine(*text, 120);
    }
  }
  if (parsed == 0 || !non_sidechain) return std::nullopt;
  // Project folder names can collide; the head's own folder tells them apart.
  if (!head_cwd.empty() &&
      fs::path(head_cwd).lexically_normal() != fs::path(cwd).lexically_normal()) {
    return std::nullopt;
  }
  SessionSummary s;
  s.session_id = c.id;
  s.title = title;
  s.turns = turns;
  s.updated_at = newest ? newest : MillisOf(c.mtime);
  return s;
}

// The probe cache, one for the process, by executable key.
struct ProbeCall {
  bool done = false;
  bool supported = false;
  bool failed = false;
};
struct ProbeCache {
  std::mutex mu;  // guards every field
  std::condition_variable_any cv;
  std::map<std::string, bool> known;
  std::map<std::string, std::chrono::steady_clock::time_point> failed_at;
  std::map<std::string, std::shared_ptr<ProbeCall>> inflight;
};
ProbeCache& Probes() {
  static ProbeCache* const cache = new ProbeCache;
  return *cache;
}

}  // namespace

std::string ExecutableKey(const std::string& binary, const std::vector<std::string>* env) {
  auto path = procgroup::LookPath(binary, env);
  if (!path.ok()) return "";
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return "";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}|{}|{}", *path, static_cast<int64_t>(st.st_size), ns);
}

void ForgetResumeAtProbes() {
  ProbeCache& c = Probes();
  std::lock_guard lock(c.mu);
  c.known.clear();
  c.failed_at.clear();
}

bool Adapter::ResumeAtSupported(const Context& ctx) {
  if (!probe_resume_at) return false;
  const std::string binary = Binary();
  std::vector<std::string> env = environ.empty() ? procenv::Environ() : environ;
  const std::string key = ExecutableKey(binary, &env);
  if (key.empty()) return false;
  ProbeCache& c = Probes();
  std::shared_ptr<ProbeCall> call;
  {
    std::unique_lock lock(c.mu);
    if (auto it = c.known.find(key); it != c.known.end()) return it->second;
    if (auto it = c.failed_at.find(key); it != c.failed_at.end()) {
      if (std::chrono::steady_clock::now() - it->second < kProbeRetry) return false;
      c.failed_at.erase(it);
    }
    if (auto it = c.inflight.find(key); it != c.inflight.end()) {
      call = it->second;
      c.cv.wait(lock, ctx.token(), [&] { return call->done; });
      return call->done && !call->failed && call->supported;
    }
    call = std::make_shared<ProbeCall>();
    c.inflight[key] = call;
  }
  Result<bool> ok = probe_resume_at(ctx, binary);
  if (!ok.ok() && debugf) debugf(fmt::format("claude: {}", ok.error().text()));
  {
    std::lock_guard lock(c.mu);
    c.inflight.erase(key);
    call->done = true;
    call->failed = !ok.ok();
    call->supported = ok.ok() && *ok;
    if (ok.ok()) {
      c.known[key] = *ok;
    } else {
      c.failed_at[key] = std::chrono::steady_clock::now();
    }
  }
  c.cv.notify_all();
  return call->supported;
}

bool Adapter::CachedResumeAt() {
  if (!probe_resume_at) return false;
  std::vector<std::string> env = environ.empty() ? procenv::Environ() : environ;
  const std::string key = ExecutableKey(Binary(), &env);
  ProbeCache& c = Probes();
  std::lock_guard lock(c.mu);
  auto it = c.known.find(key);
  return it != c.known.end() && it->second;
}

bool ResumeAtAccepted(std::string_view output, Error* unrecognised) {
  if (output.find("unknown option") != std::string_view::npos) return false;
  if (output.find("--resume-session-at") != std::string_view::npos) return true;
  *unrecognised = Errorf("claude: unrecognised answer to the {} probe", "--resume-session-at");
  return false;
}

Result<bool> ProbeResumeSessionAt(const Context& parent, const std::string& executable,
                                  const std::vector<std::string>& env) {
  constexpr std::string_view kOption = "--resume-session-at";
  Context ctx = parent.WithTimeout(kResumeAtProbeTimeout);
  auto fail = [&](const Error& e) { return Errorf("claude: {} probe: {}", kOption, e); };
  std::string suffix = NewHexId32().substr(0, 16);
  fs::path dir = fs::temp_directory_path() / ("kevro-probe-" + suffix);
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(Errorf("{}", std::strerror(errno)));
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{dir};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Errorf("{}", std::strerror(errno)));
  procwait::UniqueFd read_end(fds[0]), write_end(fds[1]);
  procgroup::Command cmd;
  cmd.path = executable;
  cmd.args = {executable, "-p", std::string(kOption), "kevro-probe"};
  cmd.env = env;
  cmd.dir = dir.string();
  cmd.stdout_fd = write_end.get();
  cmd.stderr_fd = write_end.get();
  procgroup::Group group(std::chrono::milliseconds(200));
  auto proc = group.Start(cmd);
  write_end.reset();
  if (!proc.ok()) return fail(proc.error());
  std::string output;
  char buf[4096];
  std::optional<std::chrono::steady_clock::time_point> grace_end;
  for (;;) {
    if (ctx.Done() && !grace_end) {
      group.Kill();
      grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    int wait_ms = 50;
    if (grace_end && std::chrono::steady_clock::now() >= *grace_end) break;
    pollfd p{read_end.get(), POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // every writer closed: the CLI and what it started are done
    if (output.size() < (1 << 20)) output.append(buf, static_cast<size_t>(got));
  }
  group.Kill();
  (void)(*proc)->Wait(Context::Background().WithTimeout(std::chrono::seconds(2)));
  if (ctx.Done()) return fail(ctx.Err());
  Error unrecognised;
  bool ok = ResumeAtAccepted(output, &unrecognised);
  if (unrecognised) return unrecognised;
  return ok;
}

std::vector<std::string> ProbeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& hidden) {
  std::vector<std::string> names = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                    "ANTHROPIC_BASE_URL"};
  names.insert(names.end(), hidden.begin(), hidden.end());
  return WithoutAnthropicRouting(WithoutProfileKeys(procenv::Build(base, {}), names));
}

Result<SessionList> Adapter::ListSessions(const Context& ctx, const std::string& cwd, int limit) {
  return ListSessionsCovered(ctx, cwd, limit, nullptr);
}

Result<SessionList> Adapter::ListSessionsCovered(const Context& ctx, const std::string& cwd,
                                                 int limit, SessionListingCoverage* coverage) {
  SessionList out;
  if (cwd.empty()) return out;
  auto cancelled = [&] { return Errorf("claude: list sessions: {}", ctx.Err()); };
  if (ctx.Done()) return cancelled();
  const fs::path folder = fs::path(ProjectsRoot()) / ProjectDirName(cwd);
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) IncompleteSessionListing(coverage);
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      IncompleteSessionListing(coverage);
      break;
    }
    if (ctx.Done()) return cancelled();
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".jsonl")) continue;
    const std::string id = name.substr(0, name.size() - 6);
    if (!ValidSessionID(id)) continue;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) {
      IncompleteSessionListing(coverage);
      continue;
    }
    auto mtime = it->last_write_time(sec);
    if (sec) {
      IncompleteSessionListing(coverage);
      continue;
    }
    candidates.push_back({id, it->path().string(), mtime});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  bool cut = candidates.size() > kCandidates;
  if (cut) candidates.resize(kCandidates);
  for (const Candidate& c : candidates) {
    if (ctx.Done()) return cancelled();
    auto s = ReadSummary(c, cwd);
    if (!s) {
      IncompleteSessionListing(coverage);
      continue;
    }
    if (s->turns == 0 && s->title.empty()) IncompleteSessionListing(coverage);
    out.sessions.push_back(std::move(*s));
  }
  std::stable_sort(out.sessions.begin(), out.sessions.end(),
                   [](const SessionSummary& a, const SessionSummary& b) {
                     return a.updated_at > b.updated_at;
                   });
  const size_t keep = limit >= 1 && limit <= 30 ? static_cast<size_t>(limit) : 30;
  out.more = cut || out.sessions.size() > keep;
  if (out.sessions.size() > keep) out.sessions.resize(keep);
  return out;
}

Result<RewindPlan> Adapter::RewindPoint(const std::string& cwd, const std::string& session_id,
                                        const std::string& message_id) {
  if (!ValidSessionID(message_id)) return ErrRewindMessageNotFound;
  if (cwd.empty() || !fs::path(cwd).is_absolute() || !ValidSessionID(session_id)) {
    return ErrTranscriptNotFound;
  }
  auto path = transcriptPathOf(cwd, session_id);
  if (!path.ok()) return ErrTranscriptNotFound;
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(*path, ec)) return Errorf("{}: {}", ErrTranscriptNotFound, *path);
    return Errorf("claude: open transcript: {}", std::strerror(errno));
  }
  std::map<std::string, RewindNode> nodes;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() + 1 > kTranscriptMaxLine) {
      return Errorf("claude: read transcript: a line is longer than {} bytes", kTranscriptMaxLine);
    }
    RewindNode n;
    if (json::Decode(TrimSpace(line), n) || n.uuid.empty()) continue;
    nodes[n.uuid] = std::move(n);
  }
  if (in.bad()) return Errorf("claude: read transcript: {}", "read error");
  auto msg = nodes.find(message_id);
  if (msg == nodes.end() || msg->second.type != "user" || msg->second.isSidechain) {
    return ErrRewindMessageNotFound;
  }
  RewindPlan plan;
  if (!ResumeAtSupported(Context::Background())) {
    plan.whole = true;
    return plan;
  }
  std::string parent = msg->second.parentUuid;
  for (size_t steps = 0; steps <= nodes.size(); ++steps) {
    if (parent.empty()) {
      plan.fresh = true;
      return plan;
    }
    auto p = nodes.find(parent);
    if (p == nodes.end()) {
      return Errorf("{}: the entry before it is missing from the transcript",
                    ErrRewindMessageNotFound);
    }
    if ((p->second.type == "user" || p->second.type == "assistant") && !p->second.isSidechain) {
      if (!ValidSessionID(p->second.uuid)) {
        return Errorf("{}: the entry before it has a malformed id", ErrRewindMessageNotFound);
      }
      plan.resume_at = p->second.uuid;
      return plan;
    }
    parent = p->second.parentUuid;
  }
  return Errorf("{}: the transcript's entries loop", ErrRewindMessageNotFound);
}

}  // namespace rorara::agent::claude
