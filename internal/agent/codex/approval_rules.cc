// Requests of the app server into cards, and a person's answers into JSON results.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/agent/codex/approvals.h"
#include "internal/agent/codex/parser.h"
#include "internal/agent/support.h"
#include "internal/base/text.h"

namespace rorara::agent::codex {
namespace {

using json::Field;
using json::kOmitEmpty;

constexpr std::string_view kApprovalIDKeys[] = {"itemId", "threadId", "turnId", "startedAtMs"};
constexpr int kCardLine = 300;
constexpr size_t kCardInputBytes = 4096;

struct ApprovalIDs {
  std::string itemId;
  std::string threadId;
  std::string turnId;
  int64_t startedAtMs = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("itemId", &ApprovalIDs::itemId),
                           Field("threadId", &ApprovalIDs::threadId),
                           Field("turnId", &ApprovalIDs::turnId),
                           Field("startedAtMs", &ApprovalIDs::startedAtMs));
  }
};

struct CommandApprovalParams {
  std::string itemId;
  std::string threadId;
  std::string turnId;
  std::string command;
  std::string cwd;
  std::string kind;
  std::string reason;
  std::vector<json::Raw> availableDecisions;
  std::vector<std::string> proposedExecpolicyAmendment;
  std::vector<NetworkPolicyAmendment> proposedNetworkPolicyAmendments;
  static constexpr auto JsonFields() {
    using S = CommandApprovalParams;
    return std::make_tuple(
        Field("itemId", &S::itemId), Field("threadId", &S::threadId),
        Field("turnId", &S::turnId), Field("command", &S::command), Field("cwd", &S::cwd),
        Field("kind", &S::kind), Field("reason", &S::reason),
        Field("availableDecisions", &S::availableDecisions),
        Field("proposedExecpolicyAmendment", &S::proposedExecpolicyAmendment),
        Field("proposedNetworkPolicyAmendments", &S::proposedNetworkPolicyAmendments));
  }
};

struct FileChangeApprovalParams {
  std::string itemId;
  std::string reason;
  std::string grantRoot;
  static constexpr auto JsonFields() {
    using S = FileChangeApprovalParams;
    return std::make_tuple(Field("itemId", &S::itemId), Field("reason", &S::reason),
                           Field("grantRoot", &S::grantRoot));
  }
};

struct PermissionsApprovalParams {
  std::string reason;
  json::Raw permissions;
  static constexpr auto JsonFields() {
    using S = PermissionsApprovalParams;
    return std::make_tuple(Field("reason", &S::reason), Field("permissions", &S::permissions));
  }
};

struct FileSystemProfile {
  std::vector<std::string> read;
  std::vector<std::string> write;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("read", &FileSystemProfile::read),
                           Field("write", &FileSystemProfile::write));
  }
};
struct NetworkProfile {
  std::optional<bool> enabled;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("enabled", &NetworkProfile::enabled));
  }
};
struct RequestedProfile {
  std::optional<FileSystemProfile> fileSystem;
  std::optional<NetworkProfile> network;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("fileSystem", &RequestedProfile::fileSystem),
                           Field("network", &RequestedProfile::network));
  }
};

// Results.
struct ApprovalDecision {
  json::Raw decision;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("decision", &ApprovalDecision::decision));
  }
};
struct ExecpolicyAmendment {
  std::vector<std::string> amendment;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("execpolicy_amendment", &ExecpolicyAmendment::amendment));
  }
};
struct AcceptWithExecpolicy {
  ExecpolicyAmendment accept;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("acceptWithExecpolicyAmendment", &AcceptWithExecpolicy::accept));
  }
};
struct NetworkAmendmentBody {
  NetworkPolicyAmendment amendment;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("network_policy_amendment", &NetworkAmendmentBody::amendment));
  }
};
struct ApplyNetworkPolicy {
  NetworkAmendmentBody apply;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("applyNetworkPolicyAmendment", &ApplyNetworkPolicy::apply));
  }
};
struct PermissionsResult {
  json::Raw permissions;
  std::string scope;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("permissions", &PermissionsResult::permissions),
                           Field("scope", &PermissionsResult::scope));
  }
};
struct ElicitationResult {
  std::string action;
  json::Raw content;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("action", &ElicitationResult::action),
                           Field("content", &ElicitationResult::content, kOmitEmpty));
  }
};

struct QuestionAnswer {
  std::vector<std::string> answers;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("answers", &QuestionAnswer::answers));
  }
};
struct QuestionResult {
  std::map<std::string, QuestionAnswer> answers;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("answers", &QuestionResult::answers));
  }
};

struct WireQuestion {
  std::string id;
  std::string header;
  std::string question;
  bool isOther = false;
  bool isSecret = false;
  std::vector<QuestionOption> options;
  static constexpr auto JsonFields() {
    using S = WireQuestion;
    return std::make_tuple(Field("id", &S::id), Field("header", &S::header),
                           Field("question", &S::question), Field("isOther", &S::isOther),
                           Field("isSecret", &S::isSecret), Field("options", &S::options));
  }
};
struct QuestionParams {
  std::string itemId;
  std::string threadId;
  std::string turnId;
  std::optional<bool> isBlocking;
  std::vector<WireQuestion> questions;
  static constexpr auto JsonFields() {
    using S = QuestionParams;
    return std::make_tuple(Field("itemId", &S::itemId), Field("threadId", &S::threadId),
                           Field("turnId", &S::turnId), Field("isBlocking", &S::isBlocking),
                           Field("questions", &S::questions));
  }
};

struct ElicitationMeta {
  std::string kind;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("codex_approval_kind", &ElicitationMeta::kind));
  }
};
struct RequestedSchema {
  std::map<std::string, json::Raw> properties;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("properties", &RequestedSchema::properties));
  }
};
struct ElicitationParams {
  std::string threadId;
  std::string turnId;
  std::string serverName;
  std::string mode;
  ElicitationMeta meta;
  RequestedSchema requestedSchema;
  static constexpr auto JsonFields() {
    using S = ElicitationParams;
    return std::make_tuple(Field("threadId", &S::threadId), Field("turnId", &S::turnId),
                           Field("serverName", &S::serverName), Field("mode", &S::mode),
                           Field("_meta", &S::meta), Field("requestedSchema", &S::requestedSchema));
  }
};

template <class T>
json::Raw EncodeRaw(const T& v) {
  Result<std::string> s = json::Encode(v, json::EncodeOptions{.escape_html = false});
  return json::Raw{s.ok() ? std::move(*s) : std::string("{}")};
}

template <class T>
Error DecodeParams(std::string_view params, T& out) {
  return json::Decode(params.empty() ? std::string_view("null") : params, out);
}

bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string JoinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Every string and key made one display-safe line, at any depth.
json::Raw CardValue(const json::Value& v) {
  if (v.IsString()) return EncodeRaw(DisplayLine(v.String(), kCardLine));
  if (v.IsObject()) {
    std::map<std::string, json::Raw> m;
    for (json::Member mem : v.members()) m[DisplayLine(mem.key, kCardLine)] = CardValue(mem.value);
    return EncodeRaw(m);
  }
  if (v.IsArray()) {
    std::vector<json::Raw> items;
    for (json::Value it : v.items()) items.push_back(CardValue(it));
    return EncodeRaw(items);
  }
  return json::Raw{std::string(v.raw())};
}

}  // namespace

RORARA_JSON_FIELDS(NetworkPolicyAmendment, Field("action", &S::action), Field("host", &S::host));

std::string requestIDString(std::string_view raw) {
  std::string s;
  if (!raw.empty() && raw.front() == '"' && !json::Decode(raw, s)) return s;
  return std::string(TrimSpace(raw));
}

std::string decisionWord(std::string_view raw) {
  std::string s;
  if (!raw.empty() && raw.front() == '"') {
    if (json::Decode(raw, s)) return {};
    if (s == "accept") return "allow";
    if (s == "acceptForSession") return "allow_always";
    if (s == "decline") return "deny";
    if (s == "cancel") return "cancel";
    return {};
  }
  std::map<std::string, json::Raw> obj;
  if (!raw.empty() && raw.front() == '{' && !json::Decode(raw, obj)) {
    if (obj.count("acceptWithExecpolicyAmendment") || obj.count("applyNetworkPolicyAmendment")) {
      return "allow_always";
    }
  }
  return {};
}

std::vector<std::string> commandDecisions(const std::vector<json::Raw>& offers) {
  std::vector<std::string> words;
  for (const json::Raw& o : offers) {
    std::string w = decisionWord(o.text);
    if (!w.empty() && !Has(words, w)) words.push_back(std::move(w));
  }
  if (words.empty()) return {"allow", "allow_always", "deny", "cancel"};
  if (!Has(words, "deny")) {
    auto cancel = std::find(words.begin(), words.end(), "cancel");
    words.insert(cancel, "deny");  // a person can always refuse
  }
  return words;
}

std::string profileSummary(std::string_view raw) {
  RequestedProfile p;
  if (!raw.empty() && DecodeParams(raw, p)) return "additional permissions";
  std::vector<std::string> parts;
  if (p.fileSystem && !p.fileSystem->read.empty()) {
    parts.push_back("read " + JoinWith(p.fileSystem->read, ", "));
  }
  if (p.fileSystem && !p.fileSystem->write.empty()) {
    parts.push_back("write " + JoinWith(p.fileSystem->write, ", "));
  }
  if (p.network && p.network->enabled.value_or(true)) parts.push_back("network access");
  if (parts.empty()) return "additional permissions";
  return JoinWith(parts, "; ");
}

std::map<std::string, json::Raw> approvalInput(const Parser& p, std::string_view params,
                                               const std::string& item_id) {
  std::map<std::string, json::Raw> obj;
  if (params.empty() || DecodeParams(params, obj)) return {};
  for (std::string_view k : kApprovalIDKeys) obj.erase(std::string(k));
  if (p.calls().count(item_id)) obj["call_id"] = EncodeRaw(item_id);
  return obj;
}

std::optional<std::pair<Event, std::shared_ptr<PendingApproval>>> permissionEvent(
    const Parser& main, const Parser& p, const std::string& request_id, std::string_view method,
    std::string_view params) {
  ApprovalIDs ids;
  const bool ids_ok = !DecodeParams(params, ids);
  Event ev;
  ev.type = "permission.requested";
  ev.at = p.nowMS();
  ev.request_id = request_id;
  auto rec = std::make_shared<PendingApproval>();
  rec->method = std::string(method);
  auto refused = [&](const Error& err) {
    p.debugLine(fmt::format("codex: {} params not understood: {}", method, err.text()));
    return std::nullopt;
  };
  if (method == kFileChangeApproval) {
    FileChangeApprovalParams f;
    if (Error err = DecodeParams(params, f)) return refused(err);
    ev.tool = "Edit";
    auto call = p.calls().find(f.itemId);
    if (call != p.calls().end() && !call->second.empty()) {
      ev.summary = call->second;
    } else {
      ev.summary = f.grantRoot.empty() ? "file change" : f.grantRoot;
    }
    ev.description = f.reason;
    ev.decisions = {"allow", "allow_always", "deny", "cancel"};
  } else if (method == kPermissionsApproval) {
    PermissionsApprovalParams f;
    if (Error err = DecodeParams(params, f)) return refused(err);
    ev.tool = "Permissions";
    ev.summary = profileSummary(f.permissions.text);
    ev.description = f.reason;
    ev.decisions = {"allow", "deny"};
    ev.scope_options = {"turn", "session"};
    rec->profile = f.permissions;
  } else if (method == kCommandApproval) {
    CommandApprovalParams f;
    if (Error err = DecodeParams(params, f)) return refused(err);
    ev.tool = "Bash";
    ev.summary = f.kind == "writeStdin" ? "stdin: " + f.command : f.command;
    ev.description = f.reason;
    ev.decisions = commandDecisions(f.availableDecisions);
    for (const std::string& rule : f.proposedExecpolicyAmendment) {
      if (!rule.empty()) ev.suggestions.push_back(Suggestion{rule, "session"});
    }
    for (const NetworkPolicyAmendment& n : f.proposedNetworkPolicyAmendments) {
      if (!n.host.empty()) ev.suggestions.push_back(Suggestion{n.action + " network " + n.host, "session"});
    }
    rec->exec_amendment = f.proposedExecpolicyAmendment;
    if (!f.proposedNetworkPolicyAmendments.empty()) {
      rec->network = f.proposedNetworkPolicyAmendments.front();
    }
  } else {
    return std::nullopt;
  }
  ev.input = approvalInput(p, params, ids.itemId);
  rec->decisions = ev.decisions;
  rec->scope_options = ev.scope_options;
  if (ids_ok) {
    rec->thread_id = ids.threadId;
    rec->turn_id = ids.turnId;
  }
  ev.thread_origin = main.originOf(ids.threadId);
  rec->origin = ev.thread_origin;
  return std::make_pair(std::move(ev), std::move(rec));
}

bool PendingApproval::offers(std::string_view d) const { return Has(decisions, d); }

bool PendingApproval::offersAlways() const {
  if (method == kPermissionsApproval) return Has(scope_options, "session");
  return offers("allow_always");
}

std::pair<std::string, bool> PendingApproval::narrow(const std::string& behavior,
                                                     bool always) const {
  if (behavior == "allow" && !offers("allow")) return {"deny", false};
  if (behavior == "allow" && always && !offersAlways()) return {"allow", false};
  if (behavior == "cancel" && !offers("cancel")) return {"deny", false};
  return {behavior, always};
}

json::Raw elicitationResult(std::string_view action, bool with_content) {
  ElicitationResult r;
  r.action = std::string(action);
  if (with_content) r.content = json::Raw{"{}"};
  return EncodeRaw(r);
}

json::Raw PendingApproval::answer(const std::string& given, bool given_always) const {
  if (method == kElicitation) {
    if (given == "cancel") return elicitationResult("cancel", false);
    auto [behavior, always] = narrow(given, given_always);
    if (behavior == "allow") return elicitationResult("accept", true);
    return elicitationResult("decline", false);
  }
  auto [behavior, always] = narrow(given, given_always);
  if (method == kPermissionsApproval) {
    PermissionsResult r;
    const json::Raw asked = profile.text.empty() ? json::Raw{"{}"} : profile;
    r.permissions = behavior == "allow" ? asked : json::Raw{"{}"};
    r.scope = behavior == "allow" && always ? "session" : "turn";
    return EncodeRaw(r);
  }
  ApprovalDecision d;
  if (behavior == "allow" && always && !exec_amendment.empty()) {
    d.decision = EncodeRaw(AcceptWithExecpolicy{ExecpolicyAmendment{exec_amendment}});
  } else if (behavior == "allow" && always && network) {
    d.decision = EncodeRaw(ApplyNetworkPolicy{NetworkAmendmentBody{*network}});
  } else if (behavior == "allow" && always) {
    d.decision = EncodeRaw(std::string("acceptForSession"));
  } else if (behavior == "allow") {
    d.decision = EncodeRaw(std::string("accept"));
  } else if (behavior == "cancel") {
    d.decision = EncodeRaw(std::string("cancel"));
  } else {
    d.decision = EncodeRaw(std::string("decline"));
  }
  return EncodeRaw(d);
}

Event resolvedEvent(int64_t at, const std::string& request_id,
                    const std::optional<EventOrigin>& origin, const std::string& behavior,
                    bool always, const std::string& by) {
  Event ev;
  ev.type = "permission.resolved";
  ev.at = at;
  ev.request_id = request_id;
  ev.thread_origin = origin;
  ev.behavior = behavior;
  ev.always = always;
  ev.by = by;
  return ev;
}

// Questions.

std::optional<PendingQuestions> parseQuestions(std::string_view params) {
  QuestionParams q;
  if (DecodeParams(params, q)) return std::nullopt;
  if (q.threadId.empty() || q.turnId.empty() || q.itemId.empty() || !q.isBlocking) {
    return std::nullopt;
  }
  if (q.questions.empty() || q.questions.size() > 4) return std::nullopt;
  PendingQuestions rec;
  rec.thread_id = q.threadId;
  rec.turn_id = q.turnId;
  std::set<std::string> ids, texts;
  for (const WireQuestion& w : q.questions) {
    std::string id(TrimSpace(w.id));
    std::string text(TrimSpace(w.question));
    if (id.empty() || !ids.insert(id).second) return std::nullopt;
    if (text.empty() || !texts.insert(text).second) return std::nullopt;
    if (w.options.size() == 1 || w.options.size() > 4) return std::nullopt;
    std::set<std::string> labels;
    for (const QuestionOption& o : w.options) {
      std::string label(TrimSpace(o.label));
      if (label.empty() || !labels.insert(label).second) return std::nullopt;
    }
    Question out;
    out.question = w.question;
    out.header = w.header;
    out.options = w.options;
    out.secret = w.isSecret;
    if (!w.options.empty() && !w.isOther) out.other = false;
    rec.ids.push_back(w.id);
    rec.questions.push_back(std::move(out));
  }
  return rec;
}

json::Raw questionResult(const std::vector<std::string>& ids,
                         const std::vector<std::vector<std::string>>& answers) {
  QuestionResult r;
  for (size_t i = 0; i < ids.size() && i < answers.size(); ++i) {
    r.answers[ids[i]] = QuestionAnswer{answers[i]};
  }
  return EncodeRaw(r);
}

// Elicitations.

std::map<std::string, json::Raw> cardInput(std::string_view raw) {
  if (raw.size() > kCardInputBytes) return {{"truncated", json::Raw{"true"}}};
  std::optional<std::map<std::string, json::Raw>> obj = argumentsObject(raw);
  if (!obj) return {};
  std::map<std::string, json::Raw> out;
  for (auto& [k, v] : *obj) {
    Result<json::Document> doc = json::Document::Parse(v.text);
    out[DisplayLine(k, kCardLine)] = doc.ok() ? CardValue(doc->root()) : v;
  }
  return out;
}

ElicitationCard elicitationEvent(const std::vector<const Parser*>& parsers, const Parser& main,
                                 const std::string& request_id, std::string_view params) {
  constexpr std::string_view kEnding = ", so it cancelled the request without asking you.";
  ElicitationCard out;
  ElicitationParams e;
  if (DecodeParams(params, e)) {
    out.refusal = fmt::format("Kevro cannot display this MCP request{}", kEnding);
    return out;
  }
  if (e.mode == "form" && e.meta.kind == "mcp_tool_call") {
    const std::string thread = main.thread_id.empty() ? std::string() : e.threadId;
    std::vector<McpCall> found;
    for (const Parser* p : parsers) {
      for (const auto& [id, call] : p->mcpCalls()) {
        if (e.turnId.empty() || e.serverName.empty()) continue;
        if (call.turn_id != e.turnId || call.server != e.serverName) continue;
        if (!thread.empty() && call.thread_id != thread) continue;
        found.push_back(call);
      }
    }
    if (found.size() == 1 && e.requestedSchema.properties.empty()) {
      const McpCall& call = found.front();
      Event& ev = out.card;
      ev.type = "permission.requested";
      ev.at = main.nowMS();
      ev.request_id = request_id;
      ev.tool = DisplayLine("mcp__" + call.server + "__" + call.tool, kCardLine);
      ev.summary = DisplayLine(call.tool + " from the " + call.server + " MCP server", kCardLine);
      ev.input = cardInput(call.arguments);
      ev.decisions = {"allow", "deny"};
      ev.thread_origin = main.originOf(call.thread_id);
      auto rec = std::make_shared<PendingApproval>();
      rec->method = std::string(kElicitation);
      rec->decisions = ev.decisions;
      rec->thread_id = call.thread_id;
      rec->turn_id = call.turn_id;
      rec->origin = ev.thread_origin;
      out.record = std::move(rec);
      return out;
    }
    const std::string name = DisplayLine(e.serverName, kCardLine);
    if (!name.empty()) {
      out.refusal = fmt::format(
          "Kevro could not match this confirmation from the MCP server \"{}\" to a tool call, so "
          "it cancelled it without asking you.",
          name);
    } else {
      out.refusal =
          "Kevro could not match this MCP confirmation to a tool call, so it cancelled it "
          "without asking you.";
    }
    return out;
  }
  if (e.mode == "url") {
    out.refusal = fmt::format("Kevro cannot open this MCP sign-in or browser request{}", kEnding);
  } else if (e.mode == "form") {
    out.refusal = fmt::format("Kevro cannot display this MCP input form{}", kEnding);
  } else {
    out.refusal = fmt::format("Kevro cannot display this MCP request{}", kEnding);
  }
  return out;
}

}  // namespace rorara::agent::codex
