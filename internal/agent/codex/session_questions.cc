// The app server's questions for the person. A question is registered on the transport's
// reader, before any later line is read, so the notification that ends or withdraws it
// always finds it; it is answered exactly once: every path removes and retires the record
// under question_mu_ before it answers.
#include <fmt/format.h>

#include <thread>

#include "internal/agent/codex/approvals.h"
#include "internal/agent/codex/parser.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"

namespace rorara::agent::codex {
namespace {

constexpr std::chrono::seconds kQuestionInterruptBudget{30};

struct QuestionIDs {
  std::string itemId;
  std::string threadId;
  std::string turnId;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("itemId", &QuestionIDs::itemId),
                           json::Field("threadId", &QuestionIDs::threadId),
                           json::Field("turnId", &QuestionIDs::turnId));
  }
};

struct ResolvedParams {
  std::string threadId;
  json::Raw requestId;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("threadId", &ResolvedParams::threadId),
                           json::Field("requestId", &ResolvedParams::requestId));
  }
};

Answer Refusal(int code, std::string message) {
  return Answer{{}, RPCError{code, std::move(message), {}}, {}};
}

AnswerStep Immediate(Answer a) {
  return [a = std::move(a)] { return a; };
}

Event QuestionResolved(int64_t at, const std::string& id, const PendingQuestions& rec,
                       const std::string& behavior, bool secret_answered) {
  Event ev = resolvedEvent(at, id, rec.origin, behavior, false, "client");
  if (secret_answered) ev.summary = "Answered (private)";
  return ev;
}

}  // namespace

std::string CodexSession::questionTurnKey(const std::string& thread, const std::string& turn) {
  if (thread.empty() || thread == SessionID()) return turn;
  return thread + std::string(1, '\0') + turn;
}

bool CodexSession::questionIsOver(const PendingQuestions& rec) {
  if (question_ended_.count(questionTurnKey(rec.thread_id, rec.turn_id))) return true;
  const bool main = rec.thread_id.empty() || rec.thread_id == SessionID();
  return main && turnOver(rec.turn_id);
}

AnswerStep CodexSession::registerQuestion(const std::string& raw_native_id,
                                          std::string_view params) {
  const std::string native = requestIDString(raw_native_id);
  std::optional<PendingQuestions> parsed = parseQuestions(params);
  QuestionIDs ids;
  (void)json::Decode(params.empty() ? std::string_view("null") : params, ids);
  if (!parsed || native.empty()) {
    return Immediate(Refusal(-32602, "kevro cannot represent this question request"));
  }
  auto rec = std::make_shared<PendingQuestions>(std::move(*parsed));
  rec->native_id = native;
  {
    std::lock_guard lock(parser_mu_);
    rec->origin = parser_->originOf(ids.threadId);
    if (auto w = parser_->workers().find(ids.threadId); w != parser_->workers().end()) {
      w->second.parser->markQuestionItem(ids.itemId);
    } else if (ids.threadId.empty() || ids.threadId == parser_->thread_id) {
      parser_->markQuestionItem(ids.itemId);
    } else {
      parser_->markUnverifiedQuestion(ids.threadId, ids.itemId);
    }
  }
  std::string our_id;
  {
    std::lock_guard lock(question_mu_);
    if (question_native_.count(native)) {
      return Immediate(Refusal(-32600, "kevro already has a question request with this id"));
    }
    if (writes_dead_ || questions_off_ || questionIsOver(*rec)) {
      return Immediate(Answer{questionResult({}, {}), std::nullopt, {}});
    }
    if (question_instance_.empty()) {
      Result<std::string> inst = NewInstanceText();
      if (!inst.ok()) return Immediate(Answer{questionResult({}, {}), std::nullopt, {}});
      question_instance_ = *inst;
    }
    our_id = fmt::format("question-{}-{}", question_instance_, ++question_next_);
    questions_[our_id] = rec;
    question_native_[native] = our_id;
  }
  Event ev;
  ev.type = "permission.requested";
  ev.at = nowMS();
  ev.request_id = our_id;
  ev.thread_origin = rec->origin;
  ev.tool = "request_user_input";
  ev.summary = rec->questions.front().question;
  ev.questions = rec->questions;
  ev.decisions = {"allow", "deny", "cancel"};
  std::weak_ptr<CodexSession> weak = weak_from_this();
  return [weak, our_id, rec, ev = std::move(ev)]() mutable -> Answer {
    auto self = weak.lock();
    if (!self) return Answer{questionResult({}, {}), std::nullopt, {}};
    return self->askQuestions(our_id, rec, std::move(ev));
  };
}

Answer CodexSession::askQuestions(const std::string& our_id,
                                  const std::shared_ptr<PendingQuestions>& rec, Event ev) {
  emitQuestion(rec.get(), our_id, std::move(ev));
  std::optional<Reply> reply = rec->reply->Recv();
  if (!reply) return Answer{questionResult({}, {}), std::nullopt, {}};
  Answer out{std::move(reply->result), std::nullopt, {}};
  if (reply->resolved) {
    const bool cancelled = reply->resolved->behavior == "cancel";
    emitQuestion(nullptr, our_id, std::move(*reply->resolved));
    if (cancelled) {
      // The person cancelled: the turn stops once the app server holds the empty answers.
      std::weak_ptr<CodexSession> weak = weak_from_this();
      out.after = [weak, thread = rec->thread_id, turn = rec->turn_id] {
        auto self = weak.lock();
        if (!self) return;
        if (Error err = self->interruptQuestionFrom(thread, turn)) {
          self->debug(fmt::format("codex: could not stop question's turn: {}", err.text()));
        }
      };
    }
  }
  return out;
}

void CodexSession::emitQuestion(const PendingQuestions* announcing, const std::string& id,
                                Event ev) {
  std::lock_guard emit_lock(emit_mu_);
  while (true) {
    {
      std::lock_guard lock(question_mu_);
      if (chans_off_ || questions_off_) return;
      if (announcing) {
        auto it = questions_.find(id);
        if (it == questions_.end() || it->second.get() != announcing) return;
      }
      if (events_->TrySend(ev)) {
        if (announcing) const_cast<PendingQuestions*>(announcing)->announced = true;
        return;
      }
    }
    // A question withdrawn while the queue is full is never shown.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Error CodexSession::AnswerQuestions(const std::string& request_id,
                                    const std::vector<std::vector<std::string>>& answers) {
  cancelCapacity();
  std::shared_ptr<PendingQuestions> rec;
  {
    std::lock_guard lock(question_mu_);
    auto it = questions_.find(request_id);
    if (it == questions_.end() || it->second->retired || questionIsOver(*it->second)) {
      return Errorf("codex: {} {}", ErrUnknownPermission, Quote(request_id));
    }
    if (Error err = ValidateAnswers(it->second->questions, answers)) return err;
    rec = it->second;
    questions_.erase(it);
    question_native_.erase(rec->native_id);
    rec->retired = true;
  }
  bool secret = false;
  for (const Question& q : rec->questions) secret = secret || q.secret;
  rec->reply->TrySend(Reply{questionResult(rec->ids, answers),
                            QuestionResolved(nowMS(), request_id, *rec, "allow", secret)});
  return {};
}

std::pair<bool, Error> CodexSession::respondQuestions(const std::string& id,
                                                      const std::string& behavior) {
  std::shared_ptr<PendingQuestions> rec;
  {
    std::lock_guard lock(question_mu_);
    auto it = questions_.find(id);
    if (it == questions_.end()) {
      if (id.rfind("question-", 0) == 0) {
        return {true, Errorf("codex: {} {}", ErrUnknownPermission, Quote(id))};
      }
      return {false, {}};
    }
    if (it->second->retired || questionIsOver(*it->second)) {
      return {true, Errorf("codex: {} {}", ErrUnknownPermission, Quote(id))};
    }
    if (behavior == "allow") {
      for (const Question& q : it->second->questions) {
        if (q.secret) {
          return {true, Errorf("codex: a secret question is answered with its answers: {}",
                               ErrBadAnswers)};
        }
      }
    }
    rec = it->second;
    questions_.erase(it);
    question_native_.erase(rec->native_id);
    rec->retired = true;
  }
  const std::string sent = behavior == "allow" ? "deny" : behavior;
  rec->reply->TrySend(
      Reply{questionResult({}, {}), QuestionResolved(nowMS(), id, *rec, sent, false)});
  return {true, {}};
}

void CodexSession::retireQuestionsFrom(const std::string& thread, const std::string& turn,
                                       bool close_all) {
  std::vector<std::pair<std::string, std::shared_ptr<PendingQuestions>>> taken;
  {
    std::lock_guard lock(question_mu_);
    if (close_all) {
      questions_off_ = true;
    } else {
      question_ended_.insert(questionTurnKey(thread, turn));
    }
    const std::string main = SessionID();
    auto same_thread = [&](const std::string& t) {
      return t == thread || ((t.empty() || t == main) && (thread.empty() || thread == main));
    };
    for (auto it = questions_.begin(); it != questions_.end();) {
      PendingQuestions& rec = *it->second;
      if (close_all || (rec.turn_id == turn && same_thread(rec.thread_id))) {
        rec.retired = true;
        question_native_.erase(rec.native_id);
        taken.emplace_back(it->first, it->second);
        it = questions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, rec] : taken) {
    bool announced;
    {
      std::lock_guard lock(question_mu_);
      announced = rec->announced;
    }
    if (!close_all && announced) {
      emitQuestion(nullptr, id, QuestionResolved(nowMS(), id, *rec, "cancel", false));
    }
    rec->reply->TrySend(Reply{questionResult({}, {}), std::nullopt});
  }
}

void CodexSession::questionResolved(std::string_view params) {
  ResolvedParams p;
  if (json::Decode(params.empty() ? std::string_view("null") : params, p)) return;
  if (p.threadId.empty() || p.threadId != SessionID()) return;
  const std::string native = requestIDString(p.requestId.text);
  std::shared_ptr<PendingQuestions> rec;
  std::string id;
  bool announced = false;
  {
    std::lock_guard lock(question_mu_);
    auto n = question_native_.find(native);
    if (n == question_native_.end()) return;
    id = n->second;
    auto it = questions_.find(id);
    if (it == questions_.end()) return;
    rec = it->second;
    questions_.erase(it);
    question_native_.erase(n);
    rec->retired = true;
    announced = rec->announced;
  }
  if (announced) emitQuestion(nullptr, id, QuestionResolved(nowMS(), id, *rec, "cancel", false));
  rec->reply->TrySend(Reply{questionResult({}, {}), std::nullopt});
}

Error CodexSession::interruptQuestionFrom(const std::string& thread, const std::string& turn) {
  Context ctx = Context::Background().WithTimeout(kQuestionInterruptBudget);
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel{ctx};
  const std::string main = SessionID();
  if (!thread.empty() && thread != main) {
    json::Raw ignored;
    return tr_->CallJSON(ctx, "turn/interrupt", TurnInterruptParams{thread, turn}, &ignored);
  }
  std::unique_lock control = beginControl();
  if (currentTurn() != turn) return {};
  Guard guard = [this, &control, &turn]() -> Result<std::function<void()>> {
    if (currentTurn() != turn) return ErrUnknownPermission;
    return std::function<void()>([&control] {
      if (control.owns_lock()) control.unlock();
    });
  };
  json::Raw ignored;
  return tr_->CallJSON(ctx, "turn/interrupt", TurnInterruptParams{main, turn}, &ignored, guard);
}

}  // namespace rorara::agent::codex
