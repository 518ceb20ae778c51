// Sub-agent workers and event origins: whose every notification is (the main thread, a
// known worker, a thread not known yet), one bounded child parser per worker, and the
// notifications of unknown threads held for up to 2 s in case they turn out to be a
// worker's.
#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/codex/parser.h"
#include "internal/base/ids.h"
#include "internal/base/text.h"

namespace rorara::agent::codex {
namespace {

constexpr size_t kMaxWorkers = 128;
constexpr size_t kMaxIDBytes = 512;
constexpr size_t kOriginItemsKept = 256;
constexpr size_t kMaxHeld = 256;
constexpr size_t kMaxHeldBytes = 1048576;
constexpr int64_t kHoldMs = 2000;
constexpr size_t kChildTable = 256;
constexpr size_t kChildOutputBytes = 1048576;
constexpr size_t kChildSummaryBytes = 4096;
constexpr size_t kChildArgumentBytes = 4096;
constexpr size_t kWorkerTextBytes = 65536;
constexpr size_t kUnverifiedThreads = 128;
constexpr size_t kUnverifiedItems = 256;

constexpr std::string_view kHeldMethods[] = {
    "error", "warning", "item/started", "item/completed", "thread/status/changed",
    "item/agentMessage/delta", "item/reasoning/textDelta", "item/reasoning/summaryTextDelta",
    "item/commandExecution/outputDelta", "item/fileChange/outputDelta"};

struct RouteParams {
  std::string threadId;
  std::string turnId;
  ThreadItem item;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("threadId", &RouteParams::threadId),
                           json::Field("turnId", &RouteParams::turnId),
                           json::Field("item", &RouteParams::item));
  }
};

struct ThreadSpawn {
  std::string parent_thread_id;
  int64_t depth = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("parent_thread_id", &ThreadSpawn::parent_thread_id),
                           json::Field("depth", &ThreadSpawn::depth));
  }
};
struct SubAgentSource {
  ThreadSpawn thread_spawn;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("thread_spawn", &SubAgentSource::thread_spawn));
  }
};
struct ThreadSource {
  SubAgentSource subAgent;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("subAgent", &ThreadSource::subAgent));
  }
};
struct StartedThread {
  std::string id;
  ThreadSource source;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &StartedThread::id),
                           json::Field("source", &StartedThread::source));
  }
};
struct ThreadStartedParams {
  StartedThread thread;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("thread", &ThreadStartedParams::thread));
  }
};

template <class T>
bool Read(std::string_view params, T& out) {
  return !json::Decode(params.empty() ? std::string_view("null") : params, out);
}

Event Make(std::string type, int64_t at) {
  Event ev;
  ev.type = std::move(type);
  ev.at = at;
  return ev;
}

// Cuts a map with string keys to its bound, dropping the smallest keys.
template <class M>
void trimWorkerMap(M& m) {
  while (m.size() > kChildTable) m.erase(m.begin());
}

}  // namespace

std::string scopedCallID(std::string_view thread, std::string_view id) {
  std::string key(thread);
  key.push_back('\0');
  key.append(id);
  return "codex-call-" + Sha256Hex(key);
}

void boundWorkerState(Parser& child) {
  trimWorkerMap(child.calls_);
  trimWorkerMap(child.mcp_calls_);
  trimWorkerMap(child.outputs_);
  while (child.message_ids_.size() > kChildTable) child.message_ids_.erase(child.message_ids_.begin());
  size_t left = kChildOutputBytes;
  for (auto& [id, buf] : child.outputs_) {
    if (buf.text.size() > left) {
      buf.text.resize(left);
      buf.truncated = true;
    }
    left -= buf.text.size();
  }
  for (auto& [id, summary] : child.calls_) {
    if (summary.size() > kChildSummaryBytes) summary.resize(kChildSummaryBytes);
  }
  for (auto& [id, call] : child.mcp_calls_) {
    if (call.arguments.size() > kChildArgumentBytes) call.arguments = R"({"truncated":true})";
  }
}

std::shared_ptr<Parser> Parser::childParser(const std::string& thread) const {
  auto child = std::make_shared<Parser>();
  child->now_func = now_func;
  child->debugf = debugf;
  child->context_size = context_size;
  child->sandbox_machine_name = sandbox_machine_name;
  child->sandbox_cli_version = sandbox_cli_version;
  child->thread_id = thread;
  child->boundedWorker = true;
  if (auto it = unverified_questions_.find(thread); it != unverified_questions_.end()) {
    for (const std::string& id : it->second) child->markQuestionItem(id);
  }
  if (unverified_question_overflow_) child->questionOverflow = true;
  return child;
}

void Parser::markUnverifiedQuestion(const std::string& thread, const std::string& item_id) {
  if (item_id.empty()) return;
  auto it = unverified_questions_.find(thread);
  if (it == unverified_questions_.end()) {
    if (unverified_questions_.size() >= kUnverifiedThreads) {
      unverified_question_overflow_ = true;
      return;
    }
    it = unverified_questions_.emplace(thread, std::set<std::string>{}).first;
  }
  if (it->second.count(item_id)) return;
  if (it->second.size() >= kUnverifiedItems) {
    unverified_question_overflow_ = true;
    return;
  }
  it->second.insert(item_id);
}

void Parser::keepUnverifiedQuestions(const std::string& thread, const Parser& child) {
  for (const std::string& id : child.questionItems()) markUnverifiedQuestion(thread, id);
  if (child.questionOverflow) unverified_question_overflow_ = true;
}

void Parser::registerWorker(const std::string& thread, const std::string& call_id, bool ended) {
  if (thread.empty() || thread == thread_id || thread.size() > kMaxIDBytes) return;
  auto it = workers_.find(thread);
  if (it == workers_.end()) {
    if (workers_.size() >= kMaxWorkers) {
      auto oldest = workers_.end();
      for (auto w = workers_.begin(); w != workers_.end(); ++w) {
        if (!w->second.ended) continue;
        if (oldest == workers_.end() || w->second.touched < oldest->second.touched) oldest = w;
      }
      if (oldest == workers_.end()) return;  // all running: not registered
      keepUnverifiedQuestions(oldest->first, *oldest->second.parser);
      workers_.erase(oldest);
    }
    it = workers_.emplace(thread, WorkerParser{childParser(thread), {}, false, 0, {}}).first;
    unverified_questions_.erase(thread);
  }
  WorkerParser& w = it->second;
  if (!call_id.empty() && call_id.size() <= kMaxIDBytes) w.call_id = call_id;
  w.ended = ended;
  w.touched = now();
  if (!ended) w.last_failure.clear();
}

bool Parser::rememberOriginItem(const ThreadItem& item, const std::string& sender,
                                const std::string& turn) {
  if (item.id.empty() || item.id.size() > kMaxIDBytes || turn.size() > kMaxIDBytes) return true;
  std::string key = sender;
  for (const std::string* part : {&turn, &item.type, &item.id, &item.kind}) {
    key.push_back('\0');
    key += *part;
  }
  if (!seen_origins_.insert(key).second) return false;
  origin_order_.push_back(key);
  if (origin_order_.size() > kOriginItemsKept) {
    seen_origins_.erase(origin_order_.front());
    origin_order_.pop_front();
  }
  return true;
}

std::vector<Event> Parser::startedWorker(std::string_view params) {
  ThreadStartedParams p;
  if (!Read(params, p)) return {};
  const std::string& parent = p.thread.source.subAgent.thread_spawn.parent_thread_id;
  if (parent.empty() || (parent != thread_id && !isWorker(parent))) return {};
  const std::string& thread = p.thread.id;
  if (!isWorker(thread)) registerWorker(thread, {}, false);
  if (!isWorker(thread)) return {};
  Event ev = Make("subagent.started", now());
  ev.task_id = thread;
  ev.depth = p.thread.source.subAgent.thread_spawn.depth;
  ev.description = "Codex worker";
  ev.call_id = workers_.at(thread).call_id;
  std::vector<Event> out{std::move(ev)};
  for (Event& e : flushOrigins(false)) out.push_back(std::move(e));
  return out;
}

std::vector<Event> Parser::observeWorker(const ThreadItem& item, const std::string& sender,
                                         const std::string& turn) {
  if (item.type != "collabAgentToolCall" && item.type != "subAgentActivity") return {};
  if (item.type == "collabAgentToolCall" && item.senderThreadId != sender) return {};
  if (!rememberOriginItem(item, sender, turn)) return {};
  std::vector<Event> out;
  if (item.type == "subAgentActivity") {
    if (item.kind == "started" || item.kind == "completed" || item.kind == "interrupted") {
      registerWorker(item.agentThreadId, {}, item.kind != "started");
    }
    return out;
  }
  if (item.tool == "spawnAgent" || item.tool == "resumeAgent" || item.tool == "followupTask" ||
      item.tool == "sendInput") {
    for (const std::string& t : item.receiverThreadIds) {
      auto known = workers_.find(t);
      const bool was_known = known != workers_.end();
      if (item.tool == "sendInput" && !was_known) continue;
      const bool was_ended = was_known && known->second.ended;
      std::string call;
      if (item.tool == "spawnAgent") call = sender == thread_id ? item.id : scopedCallID(sender, item.id);
      registerWorker(t, call, false);
      auto now_known = workers_.find(t);
      if (now_known != workers_.end() && (!was_known || was_ended)) {
        Event ev = Make("subagent.started", now());
        ev.task_id = t;
        ev.call_id = call;
        ev.description = "Codex worker";
        out.push_back(std::move(ev));
      }
    }
  }
  for (const auto& [t, st] : item.agentsStates) {
    auto w = workers_.find(t);
    if (w == workers_.end()) continue;
    const std::string& s = st.status;
    if (s != "completed" && s != "errored" && s != "shutdown" && s != "interrupted" &&
        s != "notFound") {
      continue;
    }
    const std::string summary(ClipBytes(st.message.value_or(""), kWorkerTextBytes));
    std::string status = s;
    if (s == "errored" || s == "notFound") {
      const std::string failure =
          summary.empty() ? "The Codex worker could not complete its work." : summary;
      const std::string digest = Sha256(failure);
      if (digest != w->second.last_failure) {
        Event err = Make("session.error", now());
        err.message = failure;
        err.fatal = false;
        err.thread_origin = EventOrigin{"worker", t};
        out.push_back(std::move(err));
        w->second.last_failure = digest;
      }
      status = "failed";
    }
    Event fin = Make("subagent.finished", now());
    fin.task_id = t;
    fin.status = status;
    fin.summary = summary;
    out.push_back(std::move(fin));
    w->second.ended = true;
  }
  return out;
}

std::vector<Event> Parser::workerEvents(WorkerParser& w, std::string_view method,
                                        std::string_view params, const std::string& thread) {
  w.touched = now();
  if (w.parser->message_ids_.size() > kChildTable) w.parser->message_ids_.clear();
  std::vector<Event> evs = w.parser->parseLocal(method, params);
  boundWorkerState(*w.parser);
  return withOrigin(std::move(evs), "worker", thread, w.call_id);
}

std::vector<Event> Parser::withOrigin(std::vector<Event> events, const std::string& kind,
                                      const std::string& thread,
                                      const std::string& call_id) const {
  std::vector<Event> out;
  for (Event& e : events) {
    if (e.type == "subagent.started" || e.type == "subagent.finished") {
      if (auto w = workers_.find(e.task_id); w != workers_.end()) e.call_id = w->second.call_id;
    }
    if (kind != "main") {
      if (e.type == "session.error") e.fatal = false;
      if (e.type == "usage" || e.type == "message.user" || e.type == "turn.started" ||
          e.type == "turn.finished") {
        continue;
      }
      if ((e.type == "tool.call" || e.type == "tool.result") && !e.call_id.empty()) {
        e.call_id = scopedCallID(thread, e.call_id);
      }
    }
    if (e.type == "tool.call" || e.type == "tool.result" || e.type == "session.error" ||
        e.type == "message.assistant" || e.type == "permission.requested" ||
        e.type == "permission.resolved") {
      if (!e.thread_origin) e.thread_origin = EventOrigin{kind, thread};
      if (kind == "worker") e.parent_tool_use_id = call_id;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Event> Parser::holdOrigin(std::string_view method, const std::string& thread,
                                      std::string_view params) {
  if (params.size() > kMaxHeldBytes) {
    Event ev = Make("session.error", now());
    ev.message = "Codex output has no verified source; an oversized event could not be retained.";
    ev.fatal = false;
    ev.thread_origin = EventOrigin{"unknown", ""};
    return {std::move(ev)};
  }
  std::vector<Event> out;
  if (pending_origins_.size() >= kMaxHeld ||
      pending_origin_bytes_ + params.size() > kMaxHeldBytes) {
    out = flushOrigins(true);
  }
  pending_origins_.push_back(
      PendingOrigin{std::string(method), thread, std::string(params), now()});
  pending_origin_bytes_ += params.size();
  return out;
}

std::vector<Event> Parser::flushOrigins(bool force) {
  std::vector<Event> out;
  if (pending_origins_.empty()) return out;
  const int64_t t = now();
  std::map<std::string, std::shared_ptr<Parser>> temporary;
  std::deque<PendingOrigin> kept;
  for (PendingOrigin& h : pending_origins_) {
    std::vector<Event> evs;
    if (auto w = workers_.find(h.thread); w != workers_.end()) {
      evs = workerEvents(w->second, h.method, h.params, h.thread);
    } else if (force || t - h.at >= kHoldMs) {
      std::shared_ptr<Parser>& tmp = temporary[h.thread];
      if (!tmp) tmp = childParser(h.thread);
      evs = withOrigin(tmp->parseLocal(h.method, h.params), "unknown", h.thread, {});
    } else {
      kept.push_back(std::move(h));
      continue;
    }
    pending_origin_bytes_ -= h.params.size();
    for (Event& e : evs) out.push_back(std::move(e));
  }
  pending_origins_.swap(kept);
  for (auto& [thread, tmp] : temporary) keepUnverifiedQuestions(thread, *tmp);
  return out;
}

std::vector<Event> Parser::route(std::string_view method, std::string_view params) {
  if (thread_id.empty()) return parseLocal(method, params);
  if (method == "thread/started") return startedWorker(params);
  RouteParams r;
  if (!Read(params, r)) return {};
  if (method == "turn/completed") {
    for (auto it = mcp_calls_.begin(); it != mcp_calls_.end();) {
      if (r.threadId.empty() || it->second.thread_id == r.threadId) {
        it = mcp_calls_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<Event> out;
  const bool trusted = r.threadId == thread_id || isWorker(r.threadId);
  if (trusted && method == "item/completed") out = observeWorker(r.item, r.threadId, r.turnId);
  std::vector<Event> evs;
  if (r.threadId == thread_id) {
    evs = withOrigin(parseLocal(method, params), "main", r.threadId, {});
  } else if (auto w = workers_.find(r.threadId); w != workers_.end()) {
    evs = workerEvents(w->second, method, params, r.threadId);
  } else if (std::find(std::begin(kHeldMethods), std::end(kHeldMethods), method) !=
             std::end(kHeldMethods)) {
    evs = holdOrigin(method, r.threadId, params);
  }
  for (Event& e : evs) out.push_back(std::move(e));
  for (Event& e : flushOrigins(false)) out.push_back(std::move(e));
  return out;
}

}  // namespace rorara::agent::codex
