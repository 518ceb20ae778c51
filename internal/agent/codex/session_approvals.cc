// The app server's approval requests and MCP elicitations, parked until the person, Full
// access, the end of their turn, a time-out or the close answers them, each exactly once:
// every path that answers first takes the record out of the table under approval_mu_.
#include <fmt/format.h>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/approvals.h"
#include "internal/agent/codex/parser.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/event.h"
#include "internal/base/format.h"
#include "internal/base/time.h"

namespace rorara::agent::codex {
namespace {

enum AddOutcome { kParked = 0, kCannotPark = 1, kAllowed = 2 };
enum AnnounceOutcome { kWait = 0, kAllowNow = 1, kRetireNow = 2 };

constexpr std::string_view kFlagged =
    "Codex flags this command as potentially dangerous, so it asks even in Full access. Allow "
    "runs it once.";
constexpr size_t kTurnModesKept = 64;

const std::map<std::string, std::string>& turnSandboxTypes() {
  static const auto* types = new std::map<std::string, std::string>{
      {"read-only", "readOnly"},
      {"workspace-write", "workspaceWrite"},
      {"danger-full-access", "dangerFullAccess"},
  };
  return *types;
}

std::string RFC3339Offset(SystemTime t) {
  // Local zone offset, up to nine fractional digits with trailing zeros dropped.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const time_t secs = static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(ns).count());
  const int64_t frac = ns.count() - static_cast<int64_t>(secs) * 1000000000;
  struct tm local {};
  localtime_r(&secs, &local);
  std::string digits = fmt::format("{:09d}", frac);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  const long off = local.tm_gmtoff;
  std::string zone = off == 0 ? "Z"
                              : fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+',
                                            std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     digits.empty() ? "" : "." + digits, zone);
}

}  // namespace

AnswerStep CodexSession::prepareRequest(std::string_view id, const std::string& method,
                                        std::string_view params) {
  if (method == kQuestionRequest) return registerQuestion(std::string(id), params);
  std::weak_ptr<CodexSession> weak = weak_from_this();
  return [weak, id = std::string(id), method, params = std::string(params)]() -> Answer {
    auto self = weak.lock();
    if (!self) return Answer{{}, RPCError{-32601, "kevro does not implement " + method, {}}};
    return self->approve(id, method, params);
  };
}

Answer CodexSession::approve(const std::string& raw_id, const std::string& method,
                             const std::string& params) {
  const std::string id = requestIDString(raw_id);
  if (method == kQuestionRequest) {
    AnswerStep step = registerQuestion(raw_id, params);
    return step();
  }
  if (method == kElicitation) return Answer{approveElicitation(id, params), std::nullopt, {}};
  std::optional<std::pair<Event, std::shared_ptr<PendingApproval>>> built;
  {
    struct ThreadOnly {
      std::string threadId;
      static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("threadId", &ThreadOnly::threadId));
      }
    } t;
    (void)json::Decode(params.empty() ? std::string_view("null") : params, t);
    std::lock_guard lock(parser_mu_);
    const Parser* speaker = parser_.get();
    std::shared_ptr<Parser> fresh;
    if (auto w = parser_->workers().find(t.threadId); w != parser_->workers().end()) {
      speaker = w->second.parser.get();
    } else if (!parser_->thread_id.empty() && t.threadId != parser_->thread_id) {
      fresh = parser_->childParser(t.threadId);
      speaker = fresh.get();
    }
    built = permissionEvent(*parser_, *speaker, id, method, params);
  }
  if (built) return Answer{park(id, built->second, std::move(built->first)), std::nullopt, {}};
  debug(fmt::format("codex: refusing server request {}", method));
  return Answer{{}, RPCError{-32601, "kevro does not implement " + method, {}}, {}};
}

json::Raw CodexSession::park(const std::string& id, const std::shared_ptr<PendingApproval>& rec,
                             Event ev) {
  const int added = id.empty() ? kCannotPark : addApproval(id, rec);
  if (added == kCannotPark) {
    debug(fmt::format("codex: cancelling {}: the session cannot park it", rec->method));
    return rec->answer("cancel", false);
  }
  if (added == kAllowed) {
    debug(fmt::format("codex: allowing {}: the pane is in Full access", rec->method));
    return rec->answer("allow", false);
  }
  bool flagged;
  {
    std::lock_guard lock(approval_mu_);
    flagged = rec->flagged;
  }
  if (flagged && ev.description.empty()) ev.description = std::string(kFlagged);
  const std::chrono::nanoseconds timeout = approval_timeout_;
  if (timeout > std::chrono::nanoseconds::zero()) {
    const SystemTime now = now_ ? now_() : std::chrono::system_clock::now();
    const std::string until =
        RFC3339Offset(now + std::chrono::duration_cast<SystemTime::duration>(timeout));
    if (!ev.description.empty()) ev.description += "\n\n";
    ev.description += "Approval valid until " + until + ".";
  }
  emit(std::move(ev));
  const int announced = announce(id, rec);
  if (announced == kAllowNow) {
    resolveApproval(id, rec, "allow", false);
  } else if (announced == kRetireNow) {
    rec->reply->TrySend(Reply{rec->answer("cancel", false),
                              resolvedEvent(nowMS(), id, rec->origin, "cancel", false, "client")});
  }
  std::optional<Reply> reply;
  if (timeout > std::chrono::nanoseconds::zero()) {
    reply = rec->reply->RecvFor(timeout);
    if (!reply) {
      if (takeApproval(id, rec.get())) {
        emit(resolvedEvent(nowMS(), id, rec->origin, "cancel", false, "timeout"));
        return rec->answer("cancel", false);
      }
      reply = rec->reply->Recv();  // an answer is on its way
    }
  } else {
    reply = rec->reply->Recv();
  }
  if (!reply) return rec->answer("cancel", false);
  if (reply->resolved) emit(std::move(*reply->resolved));
  return std::move(reply->result);
}

std::string CodexSession::approvalKeyThread(const std::string& thread) {
  return thread.empty() ? SessionID() : thread;
}

int CodexSession::addApproval(const std::string& id, const std::shared_ptr<PendingApproval>& rec) {
  const std::string thread = approvalKeyThread(rec->thread_id);
  std::lock_guard lock(approval_mu_);
  if (writes_dead_ || approvals_off_ || approval_ended_.count({thread, rec->turn_id})) {
    return kCannotPark;
  }
  // A second request under an id still waiting could never be told apart from the first.
  if (approvals_.count(id)) return kCannotPark;
  if (allowsForPerson(*rec)) return kAllowed;
  rec->flagged =
      full_access_ && rec->method == kCommandApproval && startedInFullAccess(rec->turn_id);
  approvals_[id] = rec;
  return kParked;
}

int CodexSession::announce(const std::string& id, const std::shared_ptr<PendingApproval>& rec) {
  const std::string thread = approvalKeyThread(rec->thread_id);
  std::lock_guard lock(approval_mu_);
  auto it = approvals_.find(id);
  if (it == approvals_.end() || it->second != rec) return kWait;
  rec->announced = true;
  if (approval_ended_.count({thread, rec->turn_id})) {
    approvals_.erase(it);
    return kRetireNow;
  }
  if (allowsForPerson(*rec)) {
    approvals_.erase(it);
    return kAllowNow;
  }
  return kWait;
}

std::shared_ptr<PendingApproval> CodexSession::takeApproval(const std::string& id,
                                                            const PendingApproval* only) {
  std::lock_guard lock(approval_mu_);
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return nullptr;
  if (only && it->second.get() != only) return nullptr;
  std::shared_ptr<PendingApproval> rec = it->second;
  // A record of an ended turn stays for its own park to retire.
  if (approval_ended_.count({approvalKeyThread(rec->thread_id), rec->turn_id})) return nullptr;
  approvals_.erase(it);
  return rec;
}

void CodexSession::resolveApproval(const std::string& id,
                                   const std::shared_ptr<PendingApproval>& rec,
                                   const std::string& behavior, bool always) {
  auto [sent, sent_always] = rec->narrow(behavior, always);
  if (rec->method == kElicitation && behavior == "cancel") sent = "cancel", sent_always = false;
  if (sent != behavior || sent_always != always) {
    debug(fmt::format(
        "codex: request {} answered {}/always={}, sending {}/always={}: the offer did not "
        "include it",
        id, behavior, always, sent, sent_always));
  }
  rec->reply->TrySend(Reply{rec->answer(behavior, always),
                            resolvedEvent(nowMS(), id, rec->origin, sent, sent_always, "client")});
}

Error CodexSession::RespondPermission(const std::string& request_id, const std::string& behavior,
                                      bool always) {
  if (behavior != "deny" && behavior != "allow" && behavior != "cancel") {
    return Errorf("codex: unknown permission behavior {}", Quote(behavior));
  }
  cancelCapacity();
  if (auto [handled, err] = respondQuestions(request_id, behavior); handled) return err;
  std::shared_ptr<PendingApproval> rec = takeApproval(request_id);
  if (!rec) return Errorf("codex: {} {}", ErrUnknownPermission, Quote(request_id));
  resolveApproval(request_id, rec, behavior, always);
  return {};
}

void CodexSession::retireTurnApprovals(const std::string& thread, const std::string& turn) {
  std::vector<std::pair<std::string, std::shared_ptr<PendingApproval>>> taken;
  {
    const std::string key_thread = approvalKeyThread(thread);
    std::lock_guard lock(approval_mu_);
    approval_ended_.insert({key_thread, turn});
    for (auto it = approvals_.begin(); it != approvals_.end();) {
      const PendingApproval& rec = *it->second;
      if (rec.announced && approvalKeyThread(rec.thread_id) == key_thread && rec.turn_id == turn) {
        taken.emplace_back(it->first, it->second);
        it = approvals_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // On the reader: the resolved events come before the turn's end.
  for (auto& [id, rec] : taken) {
    emit(resolvedEvent(nowMS(), id, rec->origin, "cancel", false, "client"));
    rec->reply->TrySend(Reply{rec->answer("cancel", false), std::nullopt});
  }
}

void CodexSession::cancelApprovals() {
  retireQuestionsFrom({}, {}, true);
  std::map<std::string, std::shared_ptr<PendingApproval>> taken;
  {
    std::lock_guard lock(approval_mu_);
    taken.swap(approvals_);
    approvals_off_ = true;
  }
  for (auto& [id, rec] : taken) rec->reply->TrySend(Reply{rec->answer("cancel", false), {}});
}

// Full access.

bool CodexSession::allowsForPerson(const PendingApproval& rec) {
  if (!full_access_) return false;
  if (rec.narrow("allow", false).first != "allow") return false;
  return rec.method != kCommandApproval || !startedInFullAccess(rec.turn_id);
}

bool CodexSession::startedInFullAccess(const std::string& turn) {
  std::lock_guard lock(turn_mu_);
  auto it = turn_full_.find(turn);
  return it != turn_full_.end() ? it->second : start_full_;
}

void CodexSession::recordTurnMode(const std::string& turn) {
  std::lock_guard lock(turn_mu_);
  if (turn.empty() || turn == turn_ended_ || turn_full_.count(turn)) return;
  if (turn_full_.size() >= kTurnModesKept) {
    std::map<std::string, bool> kept;
    if (auto it = turn_full_.find(turn_id_); it != turn_full_.end()) kept.insert(*it);
    turn_full_.swap(kept);
  }
  turn_full_[turn] = start_full_;
}

Error CodexSession::SetPermissionMode(const std::string& mode) {
  std::unique_lock control = beginControl();
  auto policy = permissionModes().find(mode);
  auto sandbox = policy == permissionModes().end()
                     ? turnSandboxTypes().end()
                     : turnSandboxTypes().find(policy->second.sandbox);
  if (policy == permissionModes().end() || sandbox == turnSandboxTypes().end()) {
    return Errorf("permission mode {} is not a mode codex offers", Quote(mode));
  }
  const bool on = mode == "full-access";
  std::vector<std::pair<std::string, std::shared_ptr<PendingApproval>>> released;
  {
    std::lock_guard sw(switch_mu_);
    switched_.approval_policy = policy->second.approvalPolicy;
    switched_.sandbox_type = sandbox->second;
    switched_.full_access = on;
    std::lock_guard lock(approval_mu_);
    full_access_ = on;
    if (on && !approvals_off_) {
      for (auto it = approvals_.begin(); it != approvals_.end();) {
        if (it->second->announced && allowsForPerson(*it->second)) {
          released.emplace_back(it->first, it->second);
          it = approvals_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (auto& [id, rec] : released) resolveApproval(id, rec, "allow", false);
  return {};
}

Error CodexSession::SetModel(const std::string& model) {
  std::unique_lock control = beginControl();
  if (model.empty()) {
    return NewError("codex cannot put a running thread back on the CLI default model; restart "
                    "the pane");
  }
  std::lock_guard sw(switch_mu_);
  switched_.model = model;
  return {};
}

Error CodexSession::SetEffort(const std::string& level) {
  std::unique_lock control = beginControl();
  if (level.empty()) {
    return NewError("codex cannot put a running thread back on the CLI default; restart the pane");
  }
  std::lock_guard sw(switch_mu_);
  switched_.effort = level;
  return {};
}

// MCP elicitations.

json::Raw CodexSession::approveElicitation(const std::string& id, std::string_view params) {
  ElicitationCard built;
  std::optional<EventOrigin> origin;
  {
    std::lock_guard lock(parser_mu_);
    std::vector<const Parser*> parsers{parser_.get()};
    for (const auto& [thread, w] : parser_->workers()) parsers.push_back(w.parser.get());
    built = elicitationEvent(parsers, *parser_, id, params);
    struct ThreadOnly {
      std::string threadId;
      static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("threadId", &ThreadOnly::threadId));
      }
    } t;
    (void)json::Decode(params.empty() ? std::string_view("null") : params, t);
    origin = parser_->originOf(t.threadId);
  }
  if (built.record) return park(id, built.record, std::move(built.card));
  debug("codex: cancelling an MCP elicitation Kevro cannot display");
  Event ev;
  ev.type = "session.error";
  ev.at = nowMS();
  ev.message = built.refusal;
  ev.fatal = false;
  ev.reason = "unsupported_request";
  ev.thread_origin = origin;
  emit(std::move(ev));
  return elicitationResult("cancel", false);
}

}  // namespace rorara::agent::codex
