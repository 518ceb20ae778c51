#include "internal/agent/contract.h"

#include <algorithm>
#include <set>

namespace rorara::agent {

const Error ErrSessionClosed = Sentinel("agent: session closed");
const Error ErrSteerNotDelivered = Sentinel("agent: steer not delivered");
const Error ErrSteerOutcomeUnknown = Sentinel("agent: steer outcome unknown");
const Error ErrNotSupported = Sentinel("agent: not supported by this vendor");
const Error ErrUnknownPermission = Sentinel("no pending permission request");
const Error ErrProcessOutputNotFound = Sentinel("agent: process output not found");
const Error ErrUnknownReview = Sentinel("agent: unknown review");
const Error ErrReviewRefused = Sentinel("agent: review cannot be approved");
const Error ErrHistoryStale = Sentinel("saved history cursor is stale");
const Error ErrBadAnswers = Sentinel("answers do not fit the questions");
const Error ErrRewindMessageNotFound =
    Sentinel("the message is not a user message of this conversation");
const Error ErrRewindUnsupported = Sentinel("this CLI cannot rewind a conversation");
const Error ErrSavedSessionNotFound =
    Sentinel("agent: saved conversation not found in this workspace");

std::vector<std::string> EnvEntries(const MCPServer* server) {
  if (server == nullptr || (server->env.empty() && server->fleet_env.empty())) return {};
  std::map<std::string, std::string> merged = server->fleet_env;
  for (const auto& [name, value] : server->env) merged[name] = value;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> EnvNames(const MCPServer* server) {
  std::vector<std::string> out;
  if (server == nullptr) return out;
  for (const auto& [name, value] : server->env) out.push_back(name);
  return out;
}

bool IsEmpty(const ToolSwitches* switches) {
  return switches == nullptr || (switches->denied_servers.empty() && switches->plugins.empty());
}

namespace {
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
}  // namespace

std::vector<std::string> WithoutProfileKeys(const std::vector<std::string>& base,
                                            const std::vector<std::string>& names) {
  if (names.empty()) return base;
  std::set<std::string> drop;
  for (const std::string& name : names) drop.insert(Upper(name));
  std::vector<std::string> out;
  out.reserve(base.size());
  for (const std::string& entry : base) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos && drop.count(Upper(std::string_view(entry).substr(0, eq)))) {
      continue;
    }
    out.push_back(entry);
  }
  return out;
}

}  // namespace rorara::agent
