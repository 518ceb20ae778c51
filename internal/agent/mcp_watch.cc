#include "internal/agent/mcp_watch.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/agent/support.h"
#include "internal/base/ids.h"
#include "internal/base/text.h"

namespace rorara::agent {
namespace {

constexpr size_t kMaxPendingCalls = 512;
// The CLI names connectors of the vendor's web service with this prefix.
constexpr std::string_view kConnectorPrefix = "claude.ai ";

const RE2& AuthExclusion() {
  static const RE2* const re = new RE2(
      "(?i)rate[- ]?limit|too many requests|\\b429\\b|\\btimed? ?out\\b|\\btimeout\\b|"
      "econnrefused|econnreset|enotfound|etimedout|network error|fetch failed|socket hang up|"
      "\\b403\\b|forbidden|insufficient[_ ]scope|permission denied|has been denied|denied by|"
      "not permitted|\\bpolicy\\b");
  return *re;
}

const RE2& AuthPattern() {
  static const RE2* const re = new RE2(
      "(?i)(\\b401 unauthori[sz]ed\\b|\\bauthentication (?:is )?required\\b|"
      "\\bnot authenticated\\b|\\bunauthenticated\\b|\\bunauthori[sz]ed\\b|"
      "\\binvalid[_ ]token\\b|\\bneeds[- ]auth(?:entication)?\\b|\\bauthentication failed\\b|"
      "\\b(?:status|code)(?: code)?\\W{0,3}401\\b|"
      "\\bHTTP(?:/\\d(?:\\.\\d)?)?[ :]{0,3}(?:\\(401\\)|401\\b)(?: unauthori[sz]ed\\b)?)");
  return *re;
}

const RE2& ConnectionExclusion() {
  static const RE2* const re = new RE2(
      "(?i)\\btimed? ?out\\b|\\btimeout\\b|rate[- ]?limit|too many requests|\\b429\\b|"
      "\\b403\\b|forbidden|permission denied|has been denied|denied by|not permitted|"
      "\\bpolicy\\b");
  return *re;
}

const RE2& ConnectionPattern() {
  static const RE2* const re = new RE2(
      "(?i)^\\s*(?:<tool_use_error>\\s*)?(?:(?:mcp)?error:\\s*)?(?:mcp error -?\\d+:\\s*)?"
      "(?:connection_closed:\\s*)?((?:transport|connection) (?:is |was |has been )?closed)"
      "\\s*[.!]?\\s*(?:</tool_use_error>)?\\s*$");
  return *re;
}

bool IsSignInTool(std::string_view tool) {
  return tool == "authenticate" || tool == "complete_authentication";
}

}  // namespace

std::string MCPServerOfTool(std::string_view tool) {
  if (!tool.starts_with("mcp__")) return "";
  std::string_view rest = tool.substr(5);
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return "";
  std::string_view server = rest.substr(0, sep);
  std::string_view name = rest.substr(sep + 2);
  if (server.empty() || name.empty() || IsSignInTool(name)) return "";
  return std::string(server);
}

std::string MCPToolSegment(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::string_view rest = name;
  while (!rest.empty()) {
    DecodedRune d = DecodeRune(rest);
    rest.remove_prefix(d.size);
    char32_t r = d.rune;
    bool keep = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') ||
                r == '_' || r == '-';
    out.push_back(keep ? static_cast<char>(r) : '_');
  }
  if (name.starts_with(kConnectorPrefix)) {
    size_t at;
    while ((at = out.find("__")) != std::string::npos) out.erase(at, 1);
    size_t b = out.find_first_not_of('_');
    if (b == std::string::npos) return "";
    size_t e = out.find_last_not_of('_');
    out = out.substr(b, e - b + 1);
  }
  return out;
}

std::map<std::string, std::string> MCPSegmentNames(const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    std::string segment = MCPToolSegment(name);
    auto it = out.find(segment);
    if (it != out.end() && it->second != name) {
      it->second.clear();  // ambiguous
    } else if (it == out.end()) {
      out.emplace(segment, name);
    }
  }
  return out;
}

std::pair<std::string, bool> MCPAuthFailure(std::string_view text) {
  std::string_view head = ClipBytes(text, 512);
  if (RE2::PartialMatch(head, AuthExclusion())) return {"", false};
  std::string match;
  if (RE2::PartialMatch(head, AuthPattern(), &match) && !match.empty()) return {match, true};
  return {"", false};
}

std::pair<std::string, bool> MCPConnectionFailure(std::string_view text) {
  if (text.size() > 128) return {"", false};
  if (RE2::PartialMatch(text, ConnectionExclusion())) return {"", false};
  if (MCPAuthFailure(text).second) return {"", false};
  std::string phrase;
  if (RE2::FullMatch(text, ConnectionPattern(), &phrase)) return {phrase, true};
  return {"", false};
}

void MCPStandingWatch::Call(const std::string& call_id, std::string_view tool) {
  std::string segment = MCPServerOfTool(tool);
  if (skip_kevro_ && segment == "kevro") return;
  if (call_id.empty() || segment.empty()) return;
  if (calls_.size() >= kMaxPendingCalls) calls_.clear();  // pending calls are forgotten
  calls_[call_id] = std::move(segment);
}

std::optional<Event> MCPStandingWatch::Result(const std::string& call_id, bool is_error,
                                              std::string_view output, int64_t at) {
  auto it = calls_.find(call_id);
  if (it == calls_.end()) return std::nullopt;
  std::string segment = std::move(it->second);
  calls_.erase(it);
  Event ev;
  ev.type = type_;
  ev.at = at;
  ev.mcp_server = segment;
  if (auto name = names_.find(segment); name != names_.end()) ev.name = name->second;
  if (is_error) {
    auto [detail, failed] = Failure(output);
    if (!failed) return std::nullopt;
    ev.mcp_state = failed_state_;
    ev.detail = std::move(detail);
    standing_[segment] = ev;
    answered_.erase(segment);
    return ev;
  }
  if (answered_[segment]) return std::nullopt;
  answered_[segment] = true;
  standing_.erase(segment);
  ev.mcp_state = "ok";
  return ev;
}

void MCPStandingWatch::SetServers(const std::vector<std::string>& names) {
  names_ = MCPSegmentNames(names);
}

std::vector<Event> MCPStandingWatch::Current() const {
  std::vector<Event> out;
  out.reserve(standing_.size());
  for (const auto& [segment, ev] : standing_) out.push_back(ev);  // the map is by segment
  return out;
}

std::string MCPConfigFingerprint(const json::Value& root, std::string_view name) {
  json::Writer w;
  w.BeginArray();
  std::optional<json::Value> servers = root.Find("mcp_servers");
  std::optional<json::Value> entry;
  if (servers && servers->IsObject()) entry = servers->Find(name);
  if (entry) {
    Result<std::string> e = CanonicalJSON(*entry);
    if (!e.ok()) return "";
    (void)w.RawValue(*e);
  } else {
    w.Null();
  }
  std::map<std::string, json::Value> context;
  for (json::Member m : root.members()) {
    if (m.key != "mcp_servers") context.insert_or_assign(std::string(m.key), m.value);
  }
  w.BeginObject();
  for (const auto& [key, value] : context) {
    w.Key(key);
    Result<std::string> c = CanonicalJSON(value);
    if (!c.ok()) return "";
    (void)w.RawValue(*c);
  }
  w.EndObject();
  w.EndArray();
  return Sha256Hex(w.str());
}

}  // namespace rorara::agent
