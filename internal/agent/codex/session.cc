#include "internal/agent/codex/session.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <thread>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/app_server.h"
#include "internal/agent/codex/approvals.h"
#include "internal/agent/codex/parser.h"
#include "internal/agent/codex/review_table.h"
#include "internal/agent/codex/rollout.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/procgroup/group.h"
#include "internal/agent/procwait/line_reader.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/procenv/procenv.h"

namespace rorara::agent::codex {
namespace {

constexpr std::chrono::seconds kHandshakeBudget{60};
constexpr std::chrono::seconds kMachineStateBudget{30};
constexpr std::chrono::seconds kSendBudget{30};
constexpr std::chrono::seconds kInterruptBudget{30};
constexpr std::chrono::seconds kRequestGrace{2};
constexpr std::chrono::seconds kCloseWait{2};
constexpr std::chrono::milliseconds kDiedAtOnce{250};

// Standard-error lines that may carry an answer the person gave: never logged or kept.
constexpr std::string_view kAnswerBearingStderr[] = {"<- response", "ToolRequestUserInputResponse"};

bool answerBearing(std::string_view line) {
  for (std::string_view m : kAnswerBearingStderr) {
    if (line.find(m) != std::string_view::npos) return true;
  }
  return false;
}

bool WaitSource(const std::stop_source& src, std::optional<std::chrono::nanoseconds> within) {
  std::stop_token tok = src.get_token();
  if (tok.stop_requested()) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  if (within) {
    cv.wait_for(lock, tok, *within, [] { return false; });
  } else {
    cv.wait(lock, tok, [] { return false; });
  }
  return tok.stop_requested();
}

std::string Encoded(const auto& record) {
  Result<std::string> s = json::Encode(record, json::EncodeOptions{.escape_html = false});
  return s.ok() ? *s : "{}";
}

// A redacted error: its text with the secrets replaced, still wrapping the original.
Error Redacted(std::string text, Error cause) { return MakeError(std::move(text), {cause}); }

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

UserInput imageInput(const Image& img) {
  UserInput in;
  in.type = "image";
  in.url = "data:" + (img.media_type.empty() ? std::string("image/png") : img.media_type) +
           ";base64," + Base64(img.data);
  return in;
}

CodexSession::CodexSession()
    : cap_(std::make_unique<CapacityState>()),
      reviews_(std::make_unique<ReviewTable>()),
      parser_(std::make_unique<Parser>()) {}

CodexSession::~CodexSession() = default;

pid_t CodexSession::pid() const { return waiter_ ? waiter_->process()->pid() : -1; }

int64_t CodexSession::nowMS() const {
  return UnixMilli(now_ ? now_() : std::chrono::system_clock::now());
}

void CodexSession::debug(std::string_view line) const {
  if (!debugf_) return;
  if (redactor_) {
    debugf_(redactor_->Redact(line));
  } else {
    debugf_(line);
  }
}

Error CodexSession::redact(Error err) const {
  if (!err || !redactor_) return err;
  std::string text = redactor_->Redact(err.text());
  if (text == err.text()) return err;
  return Redacted(std::move(text), err);
}

Result<std::shared_ptr<CodexSession>> CodexSession::Start(const Adapter& adapter,
                                                          const Context& ctx, const Spec& spec) {
  const std::string program = adapter.binaryPath();
  std::vector<std::string> base = adapter.environ ? *adapter.environ : procenv::Environ();
  std::vector<std::string> env = sessionEnvironment(base, spec);
  std::vector<std::string> args =
      serverArgs(adapter.binary_name.empty() ? program : adapter.binary_name, spec);
  ASSIGN_OR_RETURN(AppServer srv,
                   spawnAppServer(ctx, program, std::move(args), spec.cwd, std::move(env)));

  std::shared_ptr<CodexSession> s(new CodexSession());
  s->group_ = srv.group;
  s->waiter_ = srv.waiter;
  if (spec.on_process) spec.on_process(s->pid());
  s->stderr_ = srv.stderr_reader;
  s->on_cancel_ = srv.on_cancel;
  s->client_info_ = adapter.clientInfo();
  s->codex_home_ = adapter.home();
  s->catalog_state_ = adapter.catalog();
  s->now_ = adapter.now;
  s->debugf_ = adapter.debugf;
  s->approval_timeout_ = adapter.approval_timeout;
  s->redactor_ = fleetSecretRedactor(spec.mcp ? &*spec.mcp : nullptr);
  s->events_ = std::make_shared<Chan<Event>>(kQueueCapacity);
  s->account_ = std::make_shared<Chan<AccountUpdate>>(kQueueCapacity);
  s->catalog_ = std::make_shared<Chan<CatalogUpdate>>(kQueueCapacity);
  s->parser_->now_func = adapter.now;
  std::weak_ptr<CodexSession> weak = s;
  s->parser_->debugf = [weak](std::string_view line) {
    if (auto self = weak.lock()) self->debug(line);
  };

  std::thread([s] { s->drainStderr(); }).detach();

  auto h = std::make_shared<FuncHandler>();
  h->on_notification = [weak](const std::string& method, std::string_view params) {
    if (auto self = weak.lock()) self->note(method, params);
  };
  h->on_prepare_request = [weak](std::string_view id, const std::string& method,
                                 std::string_view params) -> AnswerStep {
    auto self = weak.lock();
    if (!self) return nullptr;
    return self->prepareRequest(id, method, params);
  };
  s->tr_ = StdioTransport::New(srv.stdout_reader, std::move(srv.stdin_fd), std::move(h));
  std::thread([s] { s->watch(); }).detach();

  Result<Event> started = s->handshake(ctx, spec);
  if (!started.ok()) {
    Error err = started.error();
    const bool died = s->waitExit(kDiedAtOnce);
    s->stopping_ = true;
    s->handshook_.request_stop();
    (void)s->Close();
    if (died) {
      // Its last words may still be on their way through the standard-error pipe.
      std::unique_lock lock(s->stderr_mu_);
      s->stderr_cv_.wait_for(lock, kDiedAtOnce, [&] { return s->stderr_done_; });
    }
    if (died) err = Errorf("{}: {}", err, s->exitMessage());
    return s->redact(err);
  }
  const std::string model = started->model;
  s->emit(std::move(*started));
  s->machine_started_ = true;  // before handshook: the watcher then waits for the task
  s->handshook_.request_stop();
  {
    std::lock_guard lock(s->parser_mu_);
    s->parser_->context_size =
        s->catalog_state_->contextWindowFor(model, s->codex_home_, s->debugf_);
  }
  AccountUpdate none;
  none.credits = ClearedCredits();
  none.credits_only = true;
  none.source = "stream";
  none.observed_at = s->nowMS();
  s->emitAccount(std::move(none));
  std::thread([s, model] { s->machineState(model); }).detach();
  return s;
}

Result<Event> CodexSession::handshake(const Context& ctx, const Spec& spec) {
  Context hctx = ctx.WithTimeout(kHandshakeBudget);
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel{hctx};

  InitializeParams init;
  init.clientInfo = client_info_;
  InitializeResult init_result;
  if (Error err = tr_->CallJSON(hctx, "initialize", init, &init_result)) {
    return Errorf("codex: initialize: {}", err);
  }
  if (Error err = tr_->Notify("initialized")) return Errorf("codex: initialized: {}", err);
  prepareMCPStatus(hctx, spec);
  const std::string version = currentCLIVersion(init_result.userAgent);
  {
    std::lock_guard lock(parser_mu_);
    parser_->sandbox_machine_name = spec.machine_name;
    parser_->sandbox_cli_version = version;
  }

  // Fleet capabilities add thread configuration and warnings once fleet sharing exists.
  std::map<std::string, json::Raw> config;
  std::vector<std::string> warnings;

  std::string mode = spec.permission_mode.empty() ? "manual" : spec.permission_mode;
  auto policy = permissionModes().find(mode);
  if (policy == permissionModes().end()) {
    debug(fmt::format("codex: unknown permission mode {}; starting on {}, the strictest sandbox",
                      Quote(mode), "read-only"));
    mode = "read-only";
    policy = permissionModes().find(mode);
  }
  full_access_start_ = mode == "full-access";
  {
    std::lock_guard lock(switch_mu_);
    switched_.full_access = full_access_start_;
    switched_.effort = spec.effort;
  }
  {
    std::lock_guard lock(turn_mu_);
    start_full_ = full_access_start_;
  }
  {
    std::lock_guard lock(approval_mu_);
    full_access_ = full_access_start_;
  }

  ThreadStartResult result;
  bool resumed = false;
  if (!spec.resume_id.empty()) {
    const bool known = findRollout(codex_home_, spec.resume_id).ok();
    ThreadResumeParams p;
    p.threadId = spec.resume_id;
    p.cwd = spec.cwd;
    p.model = spec.model;
    p.sandbox = policy->second.sandbox;
    p.approvalPolicy = policy->second.approvalPolicy;
    p.config = config;
    ThreadStartResult r;
    if (Error err = tr_->CallJSON(hctx, "thread/resume", p, &r)) {
      debug(fmt::format("codex: thread/resume {}: {}", spec.resume_id, err.text()));
      warnings.push_back(fmt::format(
          "codex could not resume thread {}, so a new thread was started and its history is not "
          "shown",
          spec.resume_id));
    } else if (r.thread.id.empty()) {
      warnings.push_back(fmt::format(
          "codex resumed thread {} without naming it, so a new thread was started and its "
          "history is not shown",
          spec.resume_id));
    } else {
      if (!known) {
        warnings.push_back(fmt::format(
            "codex thread {} has no rollout on disk, so its history cannot be shown; the thread "
            "may have been ephemeral",
            spec.resume_id));
      }
      result = std::move(r);
      resumed = true;
    }
  }
  if (!resumed) {
    ThreadStartParams p;
    p.cwd = spec.cwd;
    p.model = spec.model;
    p.sandbox = policy->second.sandbox;
    p.approvalPolicy = policy->second.approvalPolicy;
    p.config = config;
    if (Error err = tr_->CallJSON(hctx, "thread/start", p, &result)) {
      return Errorf("codex: thread/start: {}", err);
    }
    if (result.thread.id.empty()) return NewError("codex: thread/start returned no thread id");
  }

  steer_supported_ = version == "0.162.0" || version == "0.165.0";
  capacity_supported_ = version == "0.162.0";
  initCapacity(capacity_supported_);
  {
    std::lock_guard lock(thread_mu_);
    thread_id_ = result.thread.id;
  }
  {
    std::lock_guard lock(parser_mu_);
    parser_->thread_id = result.thread.id;
  }
  flushMCPStatus(result.thread.id);

  Event ev;
  ev.type = "session.started";
  ev.at = nowMS();
  ev.session_id = result.thread.id;
  ev.model = result.model.empty() ? result.thread.model : result.model;
  ev.cwd = result.thread.cwd.empty() ? result.cwd : result.thread.cwd;
  ev.cli_version = result.thread.cliVersion;
  ev.warnings = std::move(warnings);
  ev.capabilities = {"usage", "limits", "resume", "context", "plugin_calls", "restart"};
  if (steer_supported_) ev.capabilities.push_back("steer");
  return ev;
}

void CodexSession::readMachineState(std::string model) {
  Context mctx = Context::Background().WithTimeout(kMachineStateBudget);
  uint64_t epoch;
  {
    std::lock_guard lock(account_mu_);
    epoch = account_epoch_;
  }
  json::Raw limits;
  if (Error err = tr_->Call(mctx, "account/rateLimits/read", "{}", &limits)) {
    debug(fmt::format("codex: {}: {}", "account/rateLimits/read", err.text()));
  } else if (std::optional<AccountUpdate> up = accountUpdate(limits.text, nowMS())) {
    std::lock_guard lock(account_mu_);
    if (account_epoch_ == epoch) emitAccount(std::move(*up));
  }
  json::Raw models;
  if (Error err = tr_->Call(mctx, "model/list", Encoded(ModelListParams{}), &models)) {
    debug(fmt::format("codex: {}: {}", "model/list", err.text()));
    mctx.Cancel();
    return;
  }
  ModelList list = modelsFromList(models.text);
  catalog_state_->noteContextWindows(list.windows, codex_home_, debugf_);
  if (auto it = list.windows.find(model); it != list.windows.end() && it->second > 0) {
    std::lock_guard lock(parser_mu_);
    parser_->context_size = it->second;
  }
  if (!list.entries.empty()) {
    CatalogUpdate up;
    up.models = std::move(list.entries);
    up.observed_at = now_ ? now_() : std::chrono::system_clock::now();
    emitCatalog(std::move(up));
  } else {
    debug(fmt::format("codex: {} named no model this build can offer", "model/list"));
  }
  mctx.Cancel();
}

void CodexSession::machineState(std::string model) {
  readMachineState(std::move(model));
  machine_done_.request_stop();
}

// Queues.

void CodexSession::emit(Event ev) {
  std::lock_guard lock(emit_mu_);
  if (chans_off_) return;
  events_->Send(std::move(ev), emits_stop_.get_token());  // waits for room until Close
}

void CodexSession::armOriginTimerLocked() {
  if (origin_timer_ || !parser_->holdsOrigins() || stopping_ || done_.stop_requested()) return;
  origin_timer_ = true;
  const int64_t wait = std::max<int64_t>(0, parser_->oldestOriginAt() + 2000 - nowMS());
  std::thread([self = shared_from_this(), wait] {
    WaitSource(self->done_, std::chrono::milliseconds(wait));
    std::vector<Event> released;
    {
      std::lock_guard lock(self->parser_mu_);
      self->origin_timer_ = false;
      if (self->stopping_ || self->done_.stop_requested()) return;
      released = self->parser_->flushOrigins(false);
      self->armOriginTimerLocked();
    }
    for (Event& ev : released) self->emitOrigin(std::move(ev));
  }).detach();
}

void CodexSession::emitOrigin(Event ev) {
  std::unique_lock lock(emit_mu_);
  while (!chans_off_ && !stopping_) {
    if (events_->TrySend(ev)) return;
    // Never waits long on a full queue, so that a stopping session cannot be held.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
}

void CodexSession::emitCatalog(CatalogUpdate update) {
  std::lock_guard lock(emit_mu_);
  if (!chans_off_) catalog_->TrySend(std::move(update));  // dropped when full
}

void CodexSession::emitAccount(AccountUpdate update) {
  std::lock_guard lock(emit_mu_);
  if (chans_off_) return;
  if (update.account_reset) {
    while (account_->TryRecv()) {
    }
  }
  if (account_->TrySend(update)) return;
  // Full: keep the last reset and fold everything after it, and the new update, into one.
  std::optional<AccountUpdate> reset;
  std::optional<AccountUpdate> merged;
  while (std::optional<AccountUpdate> w = account_->TryRecv()) {
    if (w->account_reset) {
      reset = std::move(*w);
      merged.reset();
    } else {
      merged = merged ? mergeAccountUpdates(*merged, *w) : std::move(*w);
    }
  }
  merged = merged ? mergeAccountUpdates(*merged, update) : std::move(update);
  if (reset) account_->TrySend(std::move(*reset));
  account_->TrySend(std::move(*merged));
}

// Notification intake.

void CodexSession::note(const std::string& method, std::string_view params) {
  debug(fmt::format("codex notification: {}", method));
  noteMCPStatus(method, params);
  if (!handshook_.get_token().stop_requested()) return;
  if (method == "account/updated") {
    std::lock_guard lock(account_mu_);
    ++account_epoch_;
    AccountUpdate reset;
    reset.account_reset = true;
    reset.credits = ClearedCredits();
    reset.source = "stream";
    reset.observed_at = nowMS();
    emitAccount(std::move(reset));
    return;
  }
  if (method == "account/rateLimits/updated") {
    if (std::optional<AccountUpdate> up = accountUpdate(params, nowMS())) {
      std::lock_guard lock(account_mu_);
      ++account_epoch_;
      emitAccount(std::move(*up));
    }
    return;
  }
  auto [consumed, started] = noteCapacity(method, params);
  if (method == "serverRequest/resolved") {
    questionResolved(params);
    return;
  }
  if (method == "item/autoApprovalReview/started" ||
      method == "item/autoApprovalReview/completed") {
    noteReview(method, params);
    return;
  }
  noteTurn(method, params);
  if (consumed) {
    TurnNotification n;
    if (method == "turn/completed" && !json::Decode(params, n) && !n.turn.id.empty()) {
      std::lock_guard lock(parser_mu_);
      parser_->rememberEnded(n.turn.id);
    }
  } else {
    std::vector<Event> events;
    {
      std::lock_guard lock(parser_mu_);
      events = parser_->Parse(method, params);
      armOriginTimerLocked();
    }
    for (Event& ev : events) emit(std::move(ev));
  }
  if (started) std::thread([self = shared_from_this(), started] { self->runCapacity(started); }).detach();
}

void CodexSession::noteTurn(const std::string& method, std::string_view params) {
  if (method != "turn/started" && method != "turn/completed") return;
  TurnNotification n;
  if (json::Decode(params.empty() ? std::string_view("null") : params, n) || n.turn.id.empty()) {
    return;
  }
  const bool main = n.threadId.empty() || n.threadId == SessionID();
  if (method == "turn/completed") {
    // Whatever still waits on the ended turn is answered before the turn's end is shown.
    retireTurnApprovals(n.threadId, n.turn.id);
    retireQuestionsFrom(main ? std::string() : n.threadId, n.turn.id, false);
  }
  if (!main) return;
  if (method == "turn/started") {
    startedTurn(n.turn.id);
    recordTurnMode(n.turn.id);
  } else {
    endedTurn(n.turn.id);
  }
}

void CodexSession::startedTurn(const std::string& id) {
  std::lock_guard lock(turn_mu_);
  if (id == turn_ended_) return;  // a turn reported as ended is never current again
  turn_id_ = id;
  if (start_ready_) {
    start_ready_->request_stop();
    start_ready_.reset();
  }
}

void CodexSession::endedTurn(const std::string& id) {
  std::lock_guard lock(turn_mu_);
  turn_ended_ = id;
  if (turn_id_ == id) turn_id_.clear();
  turn_full_.erase(id);
}

std::string CodexSession::currentTurn() {
  std::lock_guard lock(turn_mu_);
  return turn_id_;
}

bool CodexSession::turnOver(const std::string& id) {
  std::lock_guard lock(turn_mu_);
  return !id.empty() && id == turn_ended_;
}

std::function<void()> CodexSession::PrepareSendStart() {
  std::shared_ptr<std::stop_source> mine;
  {
    std::lock_guard lock(turn_mu_);
    if (!start_ready_) start_ready_ = std::make_shared<std::stop_source>();
    mine = start_ready_;
  }
  std::weak_ptr<CodexSession> weak = weak_from_this();
  return [weak, mine] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->turn_mu_);
    if (self->start_ready_ == mine) {
      mine->request_stop();
      self->start_ready_.reset();
    }
  };
}

Error CodexSession::Send(const UserMessage& msg) {
  std::lock_guard send_lock(send_mu_);
  std::unique_lock control = beginControl();
  if (writes_dead_) return ErrSessionClosed;
  if (capacityBusy()) {
    return NewError(
        "Codex compaction may still be running; the prompt was not sent. Wait for Codex to "
        "finish before sending it again");
  }
  const std::string thread = SessionID();
  if (thread.empty()) return ErrSessionClosed;

  TurnStartParams p;
  p.threadId = thread;
  p.input.push_back(UserInput{"text", msg.text, "", "", ""});
  for (const Image& img : msg.images) {
    if (img.data.empty()) {
      debug("codex: dropping an attachment with no bytes");
      continue;
    }
    p.input.push_back(imageInput(img));
  }
  for (const SkillRef& skill : msg.skills) {
    UserInput in;
    in.type = "skill";
    in.name = skill.name;
    in.path = skill.path;
    p.input.push_back(std::move(in));
  }
  Context ctx = Context::Background().WithTimeout(kSendBudget);
  const uint64_t n = ++sends_;
  p.clientUserMessageId = ownMessageID(msg.id) ? msg.id : fmt::format("kevro-{}", n);
  bool full;
  {
    std::lock_guard lock(switch_mu_);
    p.effort = switched_.effort;
    p.model = switched_.model;
    p.approvalPolicy = switched_.approval_policy;
    if (!switched_.sandbox_type.empty()) p.sandboxPolicy = TurnSandbox{switched_.sandbox_type};
    full = switched_.full_access;
  }
  bool was_full;
  {
    std::lock_guard lock(turn_mu_);
    was_full = start_full_;
    start_full_ = full;
  }
  std::function<void()> release = PrepareSendStart();
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release_at_return{release};

  Guard guard = [&control]() -> Result<std::function<void()>> {
    return std::function<void()>([&control] {
      if (control.owns_lock()) control.unlock();
    });
  };
  TurnStartResult result;
  Error err = tr_->CallJSON(ctx, "turn/start", p, &result, guard);
  ctx.Cancel();
  if (err) {
    std::lock_guard lock(turn_mu_);
    start_full_ = was_full;
  }
  if (err) {
    if (Is(err, ErrTransportClosed)) return ErrSessionClosed;
    return err;
  }
  if (!result.turn.id.empty()) {
    startedTurn(result.turn.id);
    recordTurnMode(result.turn.id);
  }
  return {};
}

Error CodexSession::Interrupt() { return interrupt(kInterruptBudget); }

Error CodexSession::interrupt(std::chrono::nanoseconds budget) {
  cancelCapacity();
  if (writes_dead_) return ErrSessionClosed;
  Context ctx = Context::Background().WithTimeout(budget);
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel{ctx};
  std::string turn;
  std::shared_ptr<std::stop_source> ready;
  {
    std::lock_guard lock(turn_mu_);
    turn = turn_id_;
    ready = start_ready_;
  }
  if (turn.empty() && ready) {
    std::stop_token started = ready->get_token();
    std::stop_token ended = done_.get_token();
    std::mutex m;
    std::condition_variable_any cv;
    // The wake-ups take m, so none falls between a check and the wait; they are set up
    // before m is held, since one may run at once.
    auto wake = [&] {
      std::lock_guard l(m);
      cv.notify_all();
    };
    std::stop_callback on_started(started, wake);
    std::stop_callback on_ended(ended, wake);
    std::unique_lock lock(m);
    cv.wait(lock, ctx.token(), [&] { return started.stop_requested() || ended.stop_requested(); });
    lock.unlock();  // the wake-ups run under turn_mu_: never take it while holding m
    if (!started.stop_requested()) {
      if (ended.stop_requested()) return ErrSessionClosed;
      return ctx.Err();
    }
    turn = currentTurn();
  }
  if (turn.empty()) return {};
  std::unique_lock control(control_mu_);
  if (currentTurn() != turn) return {};
  if (ctx.Done()) return ctx.Err();
  TurnInterruptParams p{SessionID(), turn};
  Guard guard = [this, &control, &turn]() -> Result<std::function<void()>> {
    if (currentTurn() != turn) return NewError("turn ended before interrupt write");
    return std::function<void()>([&control] {
      if (control.owns_lock()) control.unlock();
    });
  };
  json::Raw ignored;
  Error err = tr_->callGuarded(ctx, "turn/interrupt", Encoded(p), &ignored, guard);
  if (err) {
    if (currentTurn() != turn) return {};
    if (Is(err, ErrTransportClosed)) return ErrSessionClosed;
    return err;
  }
  return {};
}

std::string CodexSession::SessionID() {
  std::lock_guard lock(thread_mu_);
  return thread_id_;
}

Result<std::string> CodexSession::NewMessageID() { return codex::NewMessageID(); }

std::optional<int> CodexSession::ExitCode() {
  if (!done_.get_token().stop_requested()) return std::nullopt;
  std::optional<procwait::ExitStatus> st = waiter_->process()->Status();
  if (!st) return std::nullopt;
  return exitCodeOf(*st);
}

// Standard error.

void CodexSession::drainStderr() {
  procwait::LineReader reader(*stderr_);
  std::string_view line;
  while (true) {
    Result<bool> more = reader.Next(line);
    if (!more.ok()) {
      // A line past the limit ends the reading; the rest still flows away so the app
      // server is never stuck on a full pipe.
      if (Is(more.error(), procwait::ErrLineTooLong)) reader.Discard();
      break;
    }
    if (!*more) break;
    if (answerBearing(line)) continue;
    std::string clean = redactor_ ? redactor_->Redact(line) : std::string(line);
    if (debugf_) debugf_(fmt::format("codex stderr: {}", clean));  // already redacted
    std::lock_guard lock(stderr_mu_);
    stderr_lines_.emplace_back(ClipBytes(clean, kStderrLineBytes));
    while (stderr_lines_.size() > kStderrKeep) stderr_lines_.pop_front();
  }
  std::lock_guard lock(stderr_mu_);
  stderr_done_ = true;
  stderr_cv_.notify_all();
}

std::string CodexSession::stderrTail() {
  std::vector<std::string> parts;
  {
    std::lock_guard lock(stderr_mu_);
    for (const std::string& l : stderr_lines_) {
      std::string clean = SanitizeTerminalText(l, static_cast<int>(kStderrLineBytes));
      if (!clean.empty()) parts.push_back(std::move(clean));
    }
  }
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "; ";
    joined += parts[i];
  }
  return SanitizeTerminalText(joined, static_cast<int>(kStderrLineBytes));
}

std::string CodexSession::exitMessage() {
  std::string msg = "the codex app server exited";
  if (std::optional<procwait::ExitStatus> st = waiter_->process()->Status()) {
    msg = fmt::format("the codex app server exited with status {}", exitCodeOf(*st));
  }
  std::string tail = stderrTail();
  if (!tail.empty()) msg += ": " + tail;
  return msg;
}

bool CodexSession::waitExit(std::chrono::nanoseconds grace) {
  return waiter_->Wait(Context::Background().WithTimeout(grace)).ok();
}

// The end.

void CodexSession::watch() {
  std::stop_token tr_done = tr_->done();
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, tr_done, [] { return false; });
  }
  shutdownCapacity();
  // No server-request task keeps waiting for a person once the app server is gone.
  cancelApprovals();
  retireReviews();
  while (!tr_->WaitReadDone(std::chrono::hours(1))) {
  }
  if (tr_->readOverflow()) {
    // The reader gave up on an over-long line and closed the app server's input: it has a
    // short while to leave on its own.
    if (!waitExit(kCloseWait)) group_->Kill();
  }
  std::vector<Event> last;
  {
    std::lock_guard lock(parser_mu_);
    last = parser_->flushOrigins(true);
    for (Event& ev : parser_->EndRetry()) last.push_back(std::move(ev));
  }
  for (Event& ev : last) emit(std::move(ev));
  tr_->waitRequests(std::chrono::hours(24 * 365));
  {
    std::unique_lock lock(stderr_mu_);
    stderr_cv_.wait(lock, [&] { return stderr_done_; });
  }
  (void)waiter_->Wait();
  WaitSource(handshook_, std::nullopt);
  // The machine-state read fails fast once the transport has; nothing of the session is
  // used after the queues close.
  if (machine_started_) WaitSource(machine_done_, std::nullopt);
  group_->Kill();
  writes_dead_ = true;
  if (!stopping_) {
    Event ev;
    ev.type = "session.error";
    ev.at = nowMS();
    ev.message = exitMessage();
    ev.fatal = true;
    emit(std::move(ev));
  }
  done_.request_stop();
  std::lock_guard lock(emit_mu_);
  chans_off_ = true;
  events_->Close();
  account_->Close();
  catalog_->Close();
}

Error CodexSession::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (close_done_) return {};
    close_done_ = true;
    stopping_ = true;
    writes_dead_ = true;
  }
  emits_stop_.request_stop();
  shutdownCapacity();
  return closeTransport();
}

Error CodexSession::closeTransport() {
  cancelApprovals();
  retireReviews();
  tr_->waitRequests(kRequestGrace);
  // Processes that left the group must be held before the app server can exit and
  // orphan them.
  group_->AdoptDescendants();
  Error err = tr_->Close();
  if (!WaitSource(done_, kCloseWait)) {
    group_->Kill();
    WaitSource(done_, std::nullopt);
  }
  group_->Kill();  // also ends what the app server left behind
  return err;
}

}  // namespace rorara::agent::codex
