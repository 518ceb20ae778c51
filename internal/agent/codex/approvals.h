// What the app server asks the person: the records of pending approvals and questions and
// the pure rules that turn a request into a card and a person's answer into the JSON
// result the app server expects. The session keeps the tables (session.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/event.h"
#include "internal/base/chan.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {

class Parser;

inline constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";
inline constexpr std::string_view kFileChangeApproval = "item/fileChange/requestApproval";
inline constexpr std::string_view kPermissionsApproval = "item/permissions/requestApproval";
inline constexpr std::string_view kElicitation = "mcpServer/elicitation/request";
inline constexpr std::string_view kQuestionRequest = "item/tool/requestUserInput";

struct NetworkPolicyAmendment {
  std::string action;
  std::string host;
  RORARA_JSON_RECORD(NetworkPolicyAmendment);
};

// The one answer of a server request. resolved, when set, is the "permission.resolved"
// event the request's own task emits before it answers: an answer given from the event
// consumer's task never waits for room on the event queue.
struct Reply {
  json::Raw result;
  std::optional<Event> resolved;
};
using ReplyQueue = Chan<Reply>;

struct PendingApproval {
  std::string method;
  std::vector<std::string> exec_amendment;
  std::optional<NetworkPolicyAmendment> network;
  json::Raw profile;
  std::vector<std::string> decisions;
  std::vector<std::string> scope_options;
  std::shared_ptr<ReplyQueue> reply = std::make_shared<ReplyQueue>(1);
  bool announced = false;  // guarded by the session's approval lock
  std::string thread_id;
  std::optional<EventOrigin> origin;
  std::string turn_id;
  bool flagged = false;  // guarded by the session's approval lock

  // What may actually be sent for a person's answer.
  std::pair<std::string, bool> narrow(const std::string& behavior, bool always) const;
  bool offersAlways() const;
  bool offers(std::string_view decision) const;
  // The JSON result for the app server.
  json::Raw answer(const std::string& behavior, bool always) const;
};

struct PendingQuestions {
  std::string thread_id;
  std::optional<EventOrigin> origin;
  std::vector<std::string> ids;
  std::vector<Question> questions;
  std::string turn_id;
  std::shared_ptr<ReplyQueue> reply = std::make_shared<ReplyQueue>(1);
  bool announced = false;  // guarded by the session's question lock
  bool retired = false;    // guarded by the session's question lock
  std::string native_id;
};

// The request id as text: a JSON string's value, else the raw text trimmed.
std::string requestIDString(std::string_view raw);
// The decisions a command request offers, as the person's words.
std::vector<std::string> commandDecisions(const std::vector<json::Raw>& offers);
std::string decisionWord(std::string_view raw_offer);
std::string profileSummary(std::string_view raw_profile);
// The card and record of one of the three approval methods; none when the method is
// another or its params do not decode.
// main labels the origin; speaker, the parser of the asking thread, gives the clock and
// the running calls.
std::optional<std::pair<Event, std::shared_ptr<PendingApproval>>> permissionEvent(
    const Parser& main, const Parser& p, const std::string& request_id, std::string_view method,
    std::string_view params);
// The card's input: the params without the identifying keys.
std::map<std::string, json::Raw> approvalInput(const Parser& p, std::string_view params,
                                               const std::string& item_id);

// A question request's questions; none when it cannot be shown.
std::optional<PendingQuestions> parseQuestions(std::string_view params);
// {"answers":{ID:{"answers":[...]},...}}; no answers give {"answers":{}}.
json::Raw questionResult(const std::vector<std::string>& ids,
                         const std::vector<std::vector<std::string>>& answers);

// An MCP elicitation: its card and record, or the refusal text shown instead.
struct ElicitationCard {
  Event card;
  std::shared_ptr<PendingApproval> record;
  std::string refusal;
};
ElicitationCard elicitationEvent(const std::vector<const Parser*>& parsers, const Parser& main,
                                 const std::string& request_id, std::string_view params);
std::map<std::string, json::Raw> cardInput(std::string_view raw_arguments);
json::Raw elicitationResult(std::string_view action, bool with_content);

// "permission.resolved" for a request.
Event resolvedEvent(int64_t at, const std::string& request_id,
                    const std::optional<EventOrigin>& origin, const std::string& behavior,
                    bool always, const std::string& by);

}  // namespace rorara::agent::codex
