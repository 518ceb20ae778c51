// Standing MCP server states read from an agent's tool calls: a server whose calls fail
// for want of sign-in is "lost" (mcp.auth), one whose connection closed is "closed"
// (mcp.connection), and a later success on the same server reports "ok" once. The watches
// have no lock: one stream reader drives them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/event.h"
#include "internal/base/json.h"

namespace rorara::agent {

// The server segment of an MCP tool name ("mcp__SEGMENT__TOOL"); empty for other tools and
// for the sign-in tools.
std::string MCPServerOfTool(std::string_view tool);
// How the agent CLI spells a server name inside tool names.
std::string MCPToolSegment(std::string_view name);
// Segment -> configured name; empty when two names share a segment.
std::map<std::string, std::string> MCPSegmentNames(const std::vector<std::string>& names);

// Whether a tool error reads as a failed sign-in: the matched text.
std::pair<std::string, bool> MCPAuthFailure(std::string_view text);
// Whether a tool error reads as a closed connection: the phrase.
std::pair<std::string, bool> MCPConnectionFailure(std::string_view text);

class MCPStandingWatch {
 public:
  void Call(const std::string& call_id, std::string_view tool);
  // The event to emit for a result, if any.
  std::optional<Event> Result(const std::string& call_id, bool is_error, std::string_view output,
                              int64_t at);
  void SetServers(const std::vector<std::string>& names);
  // The standing failure events, by server segment.
  std::vector<Event> Current() const;

 protected:
  MCPStandingWatch(std::string type, std::string failed_state, bool skip_kevro)
      : type_(std::move(type)), failed_state_(std::move(failed_state)), skip_kevro_(skip_kevro) {}
  virtual ~MCPStandingWatch() = default;
  virtual std::pair<std::string, bool> Failure(std::string_view output) const = 0;

 private:
  const std::string type_;
  const std::string failed_state_;
  const bool skip_kevro_;
  std::map<std::string, std::string> calls_;  // call id -> server segment
  std::map<std::string, bool> answered_;
  std::map<std::string, Event> standing_;
  std::map<std::string, std::string> names_;
};

class MCPAuthWatch : public MCPStandingWatch {
 public:
  MCPAuthWatch() : MCPStandingWatch("mcp.auth", "lost", true) {}
  std::vector<Event> Lost() const { return Current(); }

 private:
  std::pair<std::string, bool> Failure(std::string_view output) const override {
    return MCPAuthFailure(output);
  }
};

class MCPConnectionWatch : public MCPStandingWatch {
 public:
  MCPConnectionWatch() : MCPStandingWatch("mcp.connection", "closed", false) {}
  std::vector<Event> Closed() const { return Current(); }

 private:
  std::pair<std::string, bool> Failure(std::string_view output) const override {
    return MCPConnectionFailure(output);
  }
};

// The fingerprint of one server's configuration together with the rest of the root: 64
// hex digits of SHA-256 over [entry, context] with sorted keys; empty when it cannot be
// encoded.
std::string MCPConfigFingerprint(const json::Value& root, std::string_view name);

}  // namespace rorara::agent
