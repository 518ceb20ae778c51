#include "internal/agent/claude/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "internal/agent/claude/adapter.h"
#include "internal/agent/claude/context.h"
#include "internal/agent/claude/parser.h"
#include "internal/agent/event.h"
#include "internal/agent/procgroup/group.h"
#include "internal/agent/procwait/line_reader.h"
#include "internal/agent/procwait/no_sigpipe.h"
#include "internal/agent/procwait/waiter.h"
#include "internal/agent/support.h"
#include "internal/base/base64.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/procenv/procenv.h"

namespace rorara::agent::claude {
namespace {

constexpr size_t kEventQueue = 256;
constexpr size_t kStderrKeep = 10;
constexpr size_t kStderrLineBytes = 1024;
constexpr std::chrono::seconds kDrain{2};
constexpr std::chrono::seconds kCloseWait{2};
constexpr std::chrono::seconds kDefaultControlTimeout{10};
constexpr std::chrono::seconds kDefaultSilence{30};
constexpr std::chrono::seconds kDefaultWriteTimeout{10};

using procwait::ErrLineTooLong;
using procwait::kLineStart;
using procwait::LineReader;

// Lines written to the CLI.
struct TextBlockSource {
  std::string type;
  std::string media_type;
  std::string data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &TextBlockSource::type),
                           json::Field("media_type", &TextBlockSource::media_type),
                           json::Field("data", &TextBlockSource::data));
  }
};

struct ContentBlock {
  std::string type;
  std::string text;
  std::optional<TextBlockSource> source;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &ContentBlock::type),
                           json::Field("text", &ContentBlock::text, json::kOmitEmpty),
                           json::Field("source", &ContentBlock::source, json::kOmitEmpty));
  }
};

struct UserContent {
  std::string role = "user";
  std::vector<ContentBlock> content;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("role", &UserContent::role),
                           json::Field("content", &UserContent::content));
  }
};

struct UserLine {
  std::string type = "user";
  UserContent message;
  json::Raw parent_tool_use_id;  // always null
  std::string session_id = "default";
  std::string uuid;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &UserLine::type),
                           json::Field("message", &UserLine::message),
                           json::Field("parent_tool_use_id", &UserLine::parent_tool_use_id),
                           json::Field("session_id", &UserLine::session_id),
                           json::Field("uuid", &UserLine::uuid, json::kOmitEmpty));
  }
};

template <class Body>
struct ControlRequestLine {
  std::string type = "control_request";
  std::string request_id;
  Body request;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &ControlRequestLine::type),
                           json::Field("request_id", &ControlRequestLine::request_id),
                           json::Field("request", &ControlRequestLine::request));
  }
};

struct InitializeBody {
  std::string subtype = "initialize";
  json::Raw hooks;  // null
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subtype", &InitializeBody::subtype),
                           json::Field("hooks", &InitializeBody::hooks));
  }
};

struct SubtypeBody {
  std::string subtype;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subtype", &SubtypeBody::subtype));
  }
};

struct ModelBody {
  std::string subtype = "set_model";
  std::string model;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subtype", &ModelBody::subtype),
                           json::Field("model", &ModelBody::model));
  }
};

struct ModeBody {
  std::string subtype = "set_permission_mode";
  std::string mode;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subtype", &ModeBody::subtype),
                           json::Field("mode", &ModeBody::mode));
  }
};

struct EffortSettings {
  std::optional<std::string> effortLevel;  // null clears it
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("effortLevel", &EffortSettings::effortLevel));
  }
};

struct SpeedSettings {
  bool fastMode = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("fastMode", &SpeedSettings::fastMode));
  }
};

template <class Settings>
struct FlagSettingsBody {
  std::string subtype = "apply_flag_settings";
  Settings settings;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subtype", &FlagSettingsBody::subtype),
                           json::Field("settings", &FlagSettingsBody::settings));
  }
};

struct ContextBody {
  std::string subtype = "get_context_usage";
  std::string detail;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subtype", &ContextBody::subtype),
                           json::Field("detail", &ContextBody::detail));
  }
};

struct StopTaskBody {
  std::string subtype = "stop_task";
  std::string task_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subtype", &StopTaskBody::subtype),
                           json::Field("task_id", &StopTaskBody::task_id));
  }
};

struct AllowBody {
  std::string behavior = "allow";
  std::map<std::string, json::Raw> updatedInput;
  std::vector<json::Raw> updatedPermissions;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("behavior", &AllowBody::behavior),
        json::Field("updatedInput", &AllowBody::updatedInput),
        json::Field("updatedPermissions", &AllowBody::updatedPermissions, json::kOmitEmpty));
  }
};

struct DenyBody {
  std::string behavior = "deny";
  std::string message;
  std::vector<json::Raw> updatedPermissions;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("behavior", &DenyBody::behavior), json::Field("message", &DenyBody::message),
        json::Field("updatedPermissions", &DenyBody::updatedPermissions, json::kOmitEmpty));
  }
};

template <class Body>
struct ControlAnswer {
  std::string subtype = "success";
  std::string request_id;
  Body response;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subtype", &ControlAnswer::subtype),
                           json::Field("request_id", &ControlAnswer::request_id),
                           json::Field("response", &ControlAnswer::response));
  }
};

template <class Body>
struct ControlAnswerLine {
  std::string type = "control_response";
  ControlAnswer<Body> response;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &ControlAnswerLine::type),
                           json::Field("response", &ControlAnswerLine::response));
  }
};

std::vector<ContentBlock> UserBlocks(const UserMessage& msg) {
  std::vector<ContentBlock> blocks;
  bool blank = true;
  for (char c : msg.text) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) blank = false;
  }
  if (!blank || msg.images.empty()) blocks.push_back(ContentBlock{"text", msg.text, std::nullopt});
  for (const Image& img : msg.images) {
    blocks.push_back(ContentBlock{
        "image", "",
        TextBlockSource{"base64", img.media_type.empty() ? "image/png" : img.media_type,
                        Base64Encode(img.data)}});
  }
  return blocks;
}

// Secrets a CLI may print on its error output are masked before the tail reaches a pane:
// credentials inside web addresses, authorization values, values of secret-named pairs and
// words that carry a known token prefix.
std::string MaskSecrets(std::string text) {
  static const RE2* const url = new RE2(
      "(?i)\\b([a-z][a-z0-9+.-]*://)([^\\s\"'<>/"
      "?#@]*@)?([^\\s\"'<>?#]*)(\\?[^\\s\"'<>#]*)?(#[^\\s\"'<>]*)?");
  static const RE2* const auth =
      new RE2("(?i)\\b(authorization\\s*[:=]\\s*)(?:(bearer|basic|token)\\s+)?[^\\s,;]+");
  static const RE2* const scheme = new RE2("(?i)\\b(bearer|basic)\\s+[A-Za-z0-9._~+/=-]{8,}");
  static const RE2* const pair = new RE2(
      "(?i)\\b([a-z0-9_.-]*(?:token|secret|passwd|password|api[_-]?key|credential)[a-z0-9_.-]*)"
      "(\\s*[=:]\\s*)(\"[^\"]*\"|'[^']*'|[^\\s,;\"']+)");
  static const RE2* const prefixed = new RE2(
      "\\b(?:sk-ant-[A-Za-z0-9_-]{8,}|sk-[A-Za-z0-9_-]{16,}|gh[pousr]_[A-Za-z0-9]{16,}|"
      "github_pat_[A-Za-z0-9_]{16,}|xox[abprs]-[A-Za-z0-9-]{8,})");
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece m[6];
  size_t last = 0;
  while (url->Match(input, last, input.size(), RE2::UNANCHORED, m, 6)) {
    size_t start = static_cast<size_t>(m[0].data() - input.data());
    out.append(text, last, start - last);
    out.append(m[1].data(), m[1].size());
    out.append(m[3].data(), m[3].size());
    if (m[4].data() != nullptr) out += "?…";
    last = start + m[0].size();
    if (m[0].empty()) {
      if (last < text.size()) out.push_back(text[last]);
      ++last;
    }
  }
  if (last < text.size()) out.append(text, last, std::string::npos);
  RE2::GlobalReplace(&out, *auth, "\\1\\2 •••");
  RE2::GlobalReplace(&out, *scheme, "\\1 •••");
  RE2::GlobalReplace(&out, *pair, "\\1\\2•••");
  RE2::GlobalReplace(&out, *prefixed, "•••");
  return out;
}

}  // namespace

Result<std::shared_ptr<ClaudeSession>> ClaudeSession::Start(Adapter& adapter, const Context& ctx,
                                                            Spec spec) {
  const std::string path = adapter.Binary();
  const std::string argv0 = adapter.binary_name.empty() ? path : adapter.binary_name;
  WriteSettingsFileFor(spec);
  std::vector<std::string> args = BuildArgs(argv0, spec);
  std::vector<std::string> base = adapter.environ.empty() ? procenv::Environ() : adapter.environ;

  std::shared_ptr<ClaudeSession> s(new ClaudeSession());
  s->debugf_ = adapter.debugf;
  s->group_ = std::make_shared<procgroup::Group>();
  s->events_ = std::make_shared<Chan<Event>>(kEventQueue);
  s->account_ = std::make_shared<Chan<AccountUpdate>>(kEventQueue);
  s->catalog_ = std::make_shared<Chan<CatalogUpdate>>(kEventQueue);
  if (spec.tools) s->tools_denied_ = spec.tools->denied_servers;
  s->ctrl_timeout_ = adapter.control_timeout > std::chrono::nanoseconds(0)
                         ? adapter.control_timeout
                         : std::chrono::nanoseconds(kDefaultControlTimeout);
  s->silence_timeout_ = adapter.silence_timeout > std::chrono::nanoseconds(0)
                            ? adapter.silence_timeout
                            : std::chrono::nanoseconds(kDefaultSilence);
  s->write_timeout_ = adapter.write_timeout > std::chrono::nanoseconds(0)
                          ? adapter.write_timeout
                          : std::chrono::nanoseconds(kDefaultWriteTimeout);
  s->session_id_ = spec.resume_id;

  Result<std::pair<procwait::UniqueFd, procwait::UniqueFd>> in = procwait::Pipe();
  if (!in.ok()) return Errorf("claude: stdin pipe: {}", in.error());
  s->wake_ = procwait::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  s->parser_->now = adapter.now;
  s->parser_->debugf = adapter.debugf;
  s->parser_->rewind = adapter.ResumeAtSupported(ctx);
  std::weak_ptr<ClaudeSession> weak = s;
  s->parser_->on_control_result = [weak](const ControlResult& r) {
    if (auto self = weak.lock()) self->DeliverControl(r);
  };

  procgroup::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = ChildEnvironment(spec, std::move(base));
  cmd.dir = spec.cwd;
  cmd.stdin_fd = in->first.get();
  std::shared_ptr<procgroup::Group> group = s->group_;
  Result<procgroup::Piped> piped = procgroup::StartPipedWith(
      std::move(cmd), kDrain, [group](const procgroup::Command& c) { return group->Start(c); });
  in->first.reset();
  if (!piped.ok()) return Errorf("claude: start {}: {}", path, piped.error());
  s->stdin_ = std::move(in->second);
  ::fcntl(s->stdin_.get(), F_SETFL, ::fcntl(s->stdin_.get(), F_GETFL) | O_NONBLOCK);
  s->waiter_ = piped->waiter;
  if (spec.on_process) spec.on_process(s->pid());
  s->stdout_ = piped->stdout_reader;
  s->stderr_ = piped->stderr_reader;

  std::thread([s] { s->DrainStderr(); }).detach();
  std::thread([s] { s->Pump(); }).detach();
  std::thread([s] { s->SilenceLoop(); }).detach();
  s->on_cancel_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.token(), std::function<void()>([group] { group->Kill(); }));

  ControlRequestLine<InitializeBody> init;
  init.request_id = "kevro-init-1";
  if (Error err = s->WriteJSON(init))
    s->Debug(fmt::format("claude: initialize request failed: {}", err.text()));
  return s;
}

ClaudeSession::ClaudeSession() : parser_(std::make_unique<Parser>()) {}

ClaudeSession::~ClaudeSession() = default;

pid_t ClaudeSession::pid() const { return waiter_ ? waiter_->process()->pid() : -1; }

void ClaudeSession::Debug(std::string_view line) const {
  if (debugf_) debugf_(line);
}

std::string ClaudeSession::SessionID() {
  std::lock_guard lock(id_mu_);
  return session_id_;
}

void ClaudeSession::Emit(Event ev) {
  std::lock_guard lock(emit_mu_);
  if (chans_off_) return;
  events_->Send(std::move(ev));  // waits for room: events are never dropped
}

void ClaudeSession::EmitAccount(AccountUpdate update) {
  std::lock_guard lock(emit_mu_);
  if (!chans_off_) account_->TrySend(std::move(update));
}

void ClaudeSession::EmitCatalog(CatalogUpdate update) {
  std::lock_guard lock(emit_mu_);
  if (!chans_off_) catalog_->TrySend(std::move(update));
}

void ClaudeSession::Pump() {
  LineReader reader(*stdout_);
  Error read_err;
  std::string_view line;
  while (true) {
    Result<bool> more = reader.Next(line);
    if (!more.ok()) {
      read_err = more.error();
      break;
    }
    if (!*more) break;
    ParseResult r = parser_->Parse(line);
    if (!parser_->TakeDroppedReplay()) OnCLIOutput();
    if (!r.events.empty() || r.account) saw_protocol_ = true;
    for (Event& ev : r.events) {
      if (ev.type == "session.started" && !ev.session_id.empty()) {
        std::lock_guard lock(id_mu_);
        session_id_ = ev.session_id;
      }
      Emit(std::move(ev));
    }
    if (r.account) EmitAccount(std::move(*r.account));
    if (std::optional<CatalogUpdate> cat = parser_->TakeCatalog()) {
      saw_protocol_ = true;
      EmitCatalog(std::move(*cat));
    }
  }
  StopSilence();
  bool reported = false;
  if (read_err) {
    const bool pipes_closed = Is(read_err, procwait::ErrClosed) && waiter_->DrainElapsed();
    if (!stopping_ && !pipes_closed) {
      Event ev;
      ev.type = "session.error";
      ev.at = UnixMilli(parser_->now ? parser_->now() : std::chrono::system_clock::now());
      ev.message = "reading CLI output: " + read_err.text();
      ev.fatal = true;
      Emit(std::move(ev));
      reported = true;
    }
    if (Is(read_err, ErrLineTooLong)) {
      // The session is over: end the CLI, and keep reading so that nothing it still
      // writes can block it on a full pipe before it goes.
      group_->Kill();
      char sink[kLineStart];
      while (true) {
        Result<size_t> n = stdout_->Read(sink, sizeof sink);
        if (!n.ok() || *n == 0) break;
      }
    }
  }
  {
    std::unique_lock lock(stderr_mu_);
    stderr_cv_.wait(lock, [&] { return stderr_done_; });
  }
  (void)waiter_->Wait();
  writes_dead_ = true;
  if (!reported && !saw_protocol_ && !stopping_) {
    Event ev;
    ev.type = "session.error";
    ev.at = UnixMilli(parser_->now ? parser_->now() : std::chrono::system_clock::now());
    ev.message = ExitBeforeStartMessage();
    ev.fatal = true;
    Emit(std::move(ev));
  }
  done_.request_stop();
  {
    std::lock_guard lock(silence_mu_);
    silence_cv_.notify_all();
  }
  std::lock_guard lock(emit_mu_);
  chans_off_ = true;
  events_->Close();
  account_->Close();
  catalog_->Close();
}

void ClaudeSession::DrainStderr() {
  LineReader reader(*stderr_);
  std::string_view line;
  while (true) {
    Result<bool> more = reader.Next(line);
    if (!more.ok() || !*more) break;
    Debug(fmt::format("claude stderr: {}", line));
    std::string kept(ClipBytes(line, kStderrLineBytes));
    bool blank = kept.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    if (blank || !KeepStderrLine(kept, tools_denied_)) continue;
    std::lock_guard lock(stderr_mu_);
    stderr_lines_.push_back(std::move(kept));
    while (stderr_lines_.size() > kStderrKeep) stderr_lines_.pop_front();
  }
  std::lock_guard lock(stderr_mu_);
  stderr_done_ = true;
  stderr_cv_.notify_all();
}

std::string ClaudeSession::ExitBeforeStartMessage() {
  std::string msg = "claude exited before it started";
  if (std::optional<procwait::ExitStatus> st = waiter_->process()->Status()) {
    msg = fmt::format("claude exited with status {} before it started", st->code);
  }
  std::vector<std::string> parts;
  {
    std::lock_guard lock(stderr_mu_);
    for (const std::string& l : stderr_lines_) {
      std::string clean = SanitizeTerminalText(l, static_cast<int>(kStderrLineBytes));
      if (!clean.empty()) parts.push_back(std::move(clean));
    }
  }
  std::string tail;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) tail += "; ";
    tail += parts[i];
  }
  tail = SanitizeTerminalText(MaskSecrets(tail), static_cast<int>(kStderrLineBytes));
  if (!tail.empty()) msg += ": " + tail;
  return msg;
}

void ClaudeSession::SilenceLoop() {
  std::stop_token done = done_.get_token();
  std::unique_lock lock(silence_mu_);
  while (!done.stop_requested()) {
    if (!silence_pending_) {
      silence_cv_.wait(lock, done, [&] { return silence_pending_; });
      continue;
    }
    auto deadline = silence_deadline_;
    uint64_t gen = silence_generation_;
    silence_cv_.wait_until(lock, done, deadline, [&] {
      return !silence_pending_ || silence_generation_ != gen || silence_deadline_ != deadline;
    });
    if (done.stop_requested()) break;
    if (!silence_pending_ || silence_deadline_ != deadline) continue;
    if (std::chrono::steady_clock::now() < deadline) continue;
    if (output_generation_ != silence_generation_ || stopping_ || writes_dead_) {
      silence_pending_ = false;
      continue;
    }
    silence_pending_ = false;
    lock.unlock();
    Event ev;
    ev.type = "session.error";
    ev.at = UnixMilli(parser_->now ? parser_->now() : std::chrono::system_clock::now());
    ev.message =
        "Claude has not answered this prompt. Run claude in a terminal on this machine to finish "
        "its setup and sign in. A hung hook or CLI request can also cause silence.";
    ev.reason = "cli_silent";
    ev.fatal = false;
    Emit(std::move(ev));
    lock.lock();
  }
}

void ClaudeSession::WatchPromptSilence(uint64_t noted) {
  std::lock_guard lock(silence_mu_);
  silence_pending_ = false;
  if (output_generation_ != noted || stopping_ || writes_dead_) {
    silence_cv_.notify_all();
    return;
  }
  silence_pending_ = true;
  silence_generation_ = noted;
  silence_deadline_ =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(silence_timeout_);
  silence_cv_.notify_all();
}

void ClaudeSession::OnCLIOutput() {
  std::lock_guard lock(silence_mu_);
  ++output_generation_;
  if (silence_pending_) {
    silence_pending_ = false;
    silence_cv_.notify_all();
  }
}

void ClaudeSession::StopSilence() {
  std::lock_guard lock(silence_mu_);
  silence_pending_ = false;
  silence_cv_.notify_all();
}

Error ClaudeSession::WriteLine(std::string line) {
  if (writes_dead_) return ErrSessionClosed;
  bool partial = false;
  bool timed_out = false;
  Error err;
  {
    std::lock_guard lock(write_mu_);
    if (writes_dead_ || !stdin_.valid()) return ErrSessionClosed;
    procwait::NoSigpipe no_sigpipe;
    const auto deadline = std::chrono::steady_clock::now() + write_timeout_;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(stdin_.get(), line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        err = Errorf("claude: write stdin: {}", Errno(errno));
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = Errorf("claude: write stdin: the CLI has not read its input for {}",
                     FormatDuration(write_timeout_));
        partial = done > 0;
        timed_out = true;
        break;
      }
      pollfd fds[2] = {{stdin_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
      int rc = ::poll(fds, wake_.valid() ? 2 : 1, static_cast<int>(left.count()));
      if (rc > 0 && (fds[1].revents & POLLIN)) return ErrSessionClosed;  // Close is under way
    }
  }
  if (timed_out) {
    // Half a line on the CLI's input would garble everything after it.
    if (partial) writes_dead_ = true;
    Event ev;
    ev.type = "session.error";
    ev.at = UnixMilli(parser_->now ? parser_->now() : std::chrono::system_clock::now());
    ev.message = fmt::format(
        "Claude has not read its input for {}; a message or answer to it was not delivered.",
        FormatDuration(write_timeout_));
    ev.fatal = false;
    Emit(std::move(ev));
  }
  return err;
}

template <class T>
Error ClaudeSession::WriteJSON(const T& record) {
  ASSIGN_OR_RETURN(std::string line, json::Encode(record));
  line.push_back('\n');
  return WriteLine(std::move(line));
}

template <class Body>
Error ClaudeSession::ControlRequest(const std::string& id, const Body& body) {
  ControlRequestLine<Body> line;
  line.request_id = id;
  line.request = body;
  return WriteJSON(line);
}

template <class Body>
Error ClaudeSession::Control(const std::string& prefix, const Body& body) {
  const std::string id = fmt::format("{}-{}", prefix, ++ctrl_seq_);
  auto result = AwaitControl(id);
  auto release = [&] { ForgetControl(id); };
  if (Error err = ControlRequest(id, body)) {
    release();
    return err;
  }
  std::optional<ControlResult> answer = result->RecvFor(ctrl_timeout_, done_.get_token());
  release();
  if (!answer) {
    if (done_.stop_requested()) return ErrSessionClosed;
    return Errorf("claude: no answer to {} within {}", id, FormatDuration(ctrl_timeout_));
  }
  if (answer->ok) return {};
  if (!answer->error.empty()) return Errorf("claude: {}", answer->error);
  return Errorf("claude: the CLI refused {}", id);
}

std::shared_ptr<Chan<ControlResult>> ClaudeSession::AwaitControl(const std::string& id) {
  auto result = std::make_shared<Chan<ControlResult>>(1);
  std::lock_guard lock(ctrl_mu_);
  ctrl_wait_[id] = result;
  return result;
}

void ClaudeSession::ForgetControl(const std::string& id) {
  std::lock_guard lock(ctrl_mu_);
  ctrl_wait_.erase(id);
}

void ClaudeSession::DeliverControl(const ControlResult& result) {
  std::shared_ptr<Chan<ControlResult>> waiter;
  {
    std::lock_guard lock(ctrl_mu_);
    // A full report's answer ends the mark even when its caller is long gone.
    if (result.request_id.starts_with("kevro-context-full-")) full_in_flight_ = false;
    auto it = ctrl_wait_.find(result.request_id);
    if (it != ctrl_wait_.end()) waiter = it->second;
  }
  if (!waiter) {
    Debug(fmt::format("claude: control_response for {} has no waiter", result.request_id));
    return;
  }
  waiter->TrySend(result);  // room for exactly the one answer
}

Error ClaudeSession::Send(const UserMessage& msg) {
  uint64_t noted;
  {
    std::lock_guard lock(silence_mu_);
    noted = output_generation_;
  }
  UserLine line;
  line.message.content = UserBlocks(msg);
  line.uuid = msg.id;
  RETURN_IF_ERROR(WriteJSON(line));
  WatchPromptSilence(noted);
  return {};
}

Error ClaudeSession::Steer(const UserMessage& msg) {
  Result<std::string> id = NewMessageID();
  if (!id.ok()) return Errorf("claude: steer id: {}", id.error());
  PendingSteer steer{msg.text, {}, msg.ref, msg.origin};
  for (const Image& img : msg.images) {
    ImageMeta meta;
    meta.media_type = img.media_type;
    meta.bytes = static_cast<int64_t>(img.data.size());
    steer.images.push_back(std::move(meta));
  }
  parser_->ExpectSteer(*id, std::move(steer));
  UserLine line;
  line.message.content = UserBlocks(msg);
  line.uuid = *id;
  if (Error err = WriteJSON(line)) {
    parser_->ForgetSteer(*id);
    return err;
  }
  return {};
}

Error ClaudeSession::Interrupt() {
  return ControlRequest(fmt::format("kevro-interrupt-{}", ++interrupt_), SubtypeBody{"interrupt"});
}

Error ClaudeSession::SetModel(const std::string& model) {
  return Control("kevro-model", ModelBody{"set_model", model});
}

Error ClaudeSession::SetEffort(const std::string& level) {
  FlagSettingsBody<EffortSettings> body;
  if (!level.empty()) body.settings.effortLevel = level;
  return Control("kevro-effort", body);
}

Error ClaudeSession::SetPermissionMode(const std::string& mode) {
  return Control("kevro-mode", ModeBody{"set_permission_mode", mode});
}

Error ClaudeSession::SetSpeed(const std::string& speed) {
  FlagSettingsBody<SpeedSettings> body;
  body.settings.fastMode = speed == "fast";
  return Control("kevro-speed", body);
}

Result<agent::ContextUsage> ClaudeSession::ContextUsage(const Context& ctx,
                                                        const std::string& detail) {
  const bool full = detail == "full";
  if (full) {
    std::lock_guard lock(ctrl_mu_);
    // One full report at a time: the CLI is still computing the last one.
    if (!done_.stop_requested() && full_in_flight_) return ContextUnavailable("timeout", "");
    if (!done_.stop_requested()) full_in_flight_ = true;
  }
  const std::string id =
      fmt::format("{}-{}", full ? "kevro-context-full" : "kevro-context", ++ctrl_seq_);
  auto result = AwaitControl(id);
  auto release = [&] { ForgetControl(id); };
  if (Error err = ControlRequest(id, ContextBody{"get_context_usage", detail})) {
    release();
    if (full) {
      std::lock_guard lock(ctrl_mu_);
      full_in_flight_ = false;
    }
    if (Is(err, ErrSessionClosed)) return ContextUnavailable("not_running", "");
    return err;
  }
  const auto deadline = std::chrono::steady_clock::now() + ctrl_timeout_;
  std::optional<ControlResult> answer;
  while (!answer && !done_.stop_requested() && !ctx.Done() &&
         std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    answer = result->RecvFor(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)),
                             done_.get_token());
  }
  release();
  if (!answer) {
    if (done_.stop_requested()) return ContextUnavailable("not_running", "");
    if (ctx.Done()) Debug(fmt::format("claude: {} abandoned by its caller", id));
    return ContextUnavailable("timeout", "");
  }
  if (!answer->ok) return ContextUnavailable("unsupported_cli", answer->error);
  return normalizeContextUsage(answer->response.text, detail);
}

Result<ProcessOutput> ClaudeSession::ReadProcessOutput(const std::string& task_id) {
  return parser_->ReadProcessOutput(task_id);
}

Error ClaudeSession::StopSubagent(const std::string& task_id) {
  return Control("kevro-stoptask", StopTaskBody{"stop_task", task_id});
}

Error ClaudeSession::RespondPermission(const std::string& request_id, const std::string& behavior,
                                       bool always) {
  std::optional<PermissionRequest> req = parser_->TakePermission(request_id);
  if (!req) return Errorf("claude: no pending permission request {}", Quote(request_id));
  const bool asks = !req->questions.empty();
  std::vector<json::Raw> updates;
  const bool allow = behavior == "allow";
  if (!allow && behavior != "deny" && behavior != "cancel") {
    return Errorf("claude: unknown permission behavior {}", Quote(behavior));
  }
  if (always && !asks) {
    if (std::optional<json::Raw> s = AddRulesFor(req->suggestions, behavior)) {
      std::map<std::string, json::Raw> obj;
      if (Error err = json::Decode(s->text, obj)) {
        return Errorf("claude: permission suggestion: {}", err);
      }
      obj["destination"] = json::Raw{"\"localSettings\""};
      // The rule must mean what the person answered: a deny never forwards an "allow".
      obj["behavior"] = json::Raw{allow ? "\"allow\"" : "\"deny\""};
      ASSIGN_OR_RETURN(std::string encoded, json::Encode(obj));
      ASSIGN_OR_RETURN(json::Document doc, json::Document::Parse(encoded));
      ASSIGN_OR_RETURN(std::string sorted, CanonicalJSON(doc.root()));
      updates.push_back(json::Raw{std::move(sorted)});
    }
  }
  Error err;
  if (allow) {
    ControlAnswerLine<AllowBody> line;
    line.response.request_id = request_id;
    line.response.response.updatedInput = req->input;
    line.response.response.updatedPermissions = std::move(updates);
    err = WriteJSON(line);
  } else {
    ControlAnswerLine<DenyBody> line;
    line.response.request_id = request_id;
    line.response.response.message =
        asks ? "The user declined to answer these questions." : "The user declined this tool call.";
    line.response.response.updatedPermissions = std::move(updates);
    err = WriteJSON(line);
  }
  if (err) return err;
  Event ev;
  ev.type = "permission.resolved";
  ev.at = UnixMilli(parser_->now ? parser_->now() : std::chrono::system_clock::now());
  ev.request_id = request_id;
  ev.behavior = behavior;
  ev.always = always && !asks;
  ev.by = "client";
  Emit(std::move(ev));
  return {};
}

Error ClaudeSession::AnswerQuestions(const std::string& request_id,
                                     const std::vector<std::vector<std::string>>& answers) {
  Parser::TakeIfResult taken =
      parser_->TakePermissionIf(request_id, [&](const PermissionRequest& req) -> Error {
        if (req.questions.empty()) return Errorf("asked no question: {}", ErrBadAnswers);
        return ValidateAnswers(req.questions, answers);
      });
  if (!taken.found) return Errorf("claude: no pending permission request {}", Quote(request_id));
  if (taken.err) {
    return Errorf("claude: permission request {}: {}", Quote(request_id), taken.err);
  }
  std::map<std::string, std::string> chosen;
  for (size_t i = 0; i < taken.request->questions.size(); ++i) {
    std::string joined;
    for (size_t j = 0; j < answers[i].size(); ++j) {
      if (j) joined += ", ";
      joined += answers[i][j];
    }
    chosen[taken.request->questions[i].question] = std::move(joined);
  }
  ControlAnswerLine<AllowBody> line;
  line.response.request_id = request_id;
  line.response.response.updatedInput = taken.request->input;
  ASSIGN_OR_RETURN(std::string encoded, json::Encode(chosen));
  line.response.response.updatedInput["answers"] = json::Raw{std::move(encoded)};
  RETURN_IF_ERROR(WriteJSON(line));
  Event ev;
  ev.type = "permission.resolved";
  ev.at = UnixMilli(parser_->now ? parser_->now() : std::chrono::system_clock::now());
  ev.request_id = request_id;
  ev.behavior = "allow";
  ev.always = false;
  ev.by = "client";
  Emit(std::move(ev));
  return {};
}

std::optional<int> ClaudeSession::ExitCode() {
  if (!done_.stop_requested()) return std::nullopt;
  std::optional<procwait::ExitStatus> st = waiter_->process()->Status();
  if (!st) return std::nullopt;
  return st->code;
}

Result<std::string> ClaudeSession::NewMessageID() {
  ASSIGN_OR_RETURN(std::string b, TryRandomBytes(16));
  b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3F) | 0x80);
  std::string hex = Hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

Error ClaudeSession::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (close_done_) return {};
    close_done_ = true;
  }
  stopping_ = true;
  writes_dead_ = true;
  StopSilence();
  // Processes that left the group must be held before the CLI can exit and orphan them.
  group_->AdoptDescendants();
  if (wake_.valid()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  Error err;
  {
    std::lock_guard lock(write_mu_);
    if (stdin_.valid() && ::close(stdin_.release()) != 0 && errno != EBADF) {
      err = Errorf("claude: close stdin: {}", Errno(errno));
    }
  }
  std::stop_token done = done_.get_token();
  std::mutex m;
  std::condition_variable_any cv;
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, done, kCloseWait, [] { return false; });
  }
  if (!done.stop_requested()) {
    group_->Kill();
    std::unique_lock lock(m);
    cv.wait(lock, done, [] { return false; });
  }
  group_->Kill();  // also ends what the CLI left behind
  return err;
}

Result<std::shared_ptr<Session>> Adapter::Start(const Context& ctx, const Spec& spec) {
  ASSIGN_OR_RETURN(std::shared_ptr<ClaudeSession> s, ClaudeSession::Start(*this, ctx, spec));
  return std::shared_ptr<Session>(std::move(s));
}

}  // namespace rorara::agent::claude
