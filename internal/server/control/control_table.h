// Scope words, the scope set of a control connection and the request-type table: which
// scope each request type needs, which types are slow, which a linked peer may send, which
// need protocol 2 and which dispatcher group serves them.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace rorara::state {
class Store;
struct State;
struct Pane;
}  // namespace rorara::state

namespace rorara::server {

struct ControlRequest;

inline constexpr std::string_view kScopeView = "view";
inline constexpr std::string_view kScopeWorkspace = "workspace";
inline constexpr std::string_view kScopeAgent = "agent";
inline constexpr std::string_view kScopeTerminal = "terminal";
inline constexpr std::string_view kScopeMachine = "machine";
inline constexpr std::string_view kScopePeer = "peer";

// The five ordinary scope words in ascending order.
const std::vector<std::string>& AllScopes();

// The stored form of a scope list: ["peer"] when it names "peer", else "view" plus the
// known words (byte-exact), without duplicates, sorted.
std::vector<std::string> NormalizeScopes(const std::vector<std::string>& words);

// What one connection or request holds. Copied by value; never changed after creation.
struct ScopeSet {
  bool native_view = false;
  bool all = false;
  std::set<std::string, std::less<>> set;
  bool peer = false;
  std::string carrier;
  std::string serial;

  static ScopeSet All();
  static ScopeSet Peer();
  static ScopeSet Of(const std::vector<std::string>& words);  // the peer set for "peer"

  bool has(std::string_view scope) const;
  // The words reported in the hello answer.
  std::vector<std::string> list() const;
  // The words stored with what the holder creates: absent for the all set.
  std::optional<std::vector<std::string>> record() const;
};

// A scope resolved per request rather than written in the table.
enum class Marker : uint8_t {
  kNone,
  kFiles,
  kPaneKind,
  kRequestedKind,
  kPluginCommand,
  kPluginPane,
  kRelayTool,
};

// Who answers a request type.
enum class Group : uint8_t {
  kHandshake,  // hello
  kReader,     // answered on the connection's reader
  kPairMint,   // answered from a task of the reader
  kTop,        // the top-level dispatcher itself
  kPane,
  kSettings,
  kServices,
  kWorkspaceProject,
  kFleet,
  kPause,
  kQueue,
  kArtifacts,
};

// One row of the request-type table.
struct RequestType {
  std::string_view type;
  std::string_view scope;  // empty: none, or resolved by the marker
  Marker marker;
  Group group;
  bool slow;  // the longer lane deadline
  bool peer;  // a linked peer may send it
  bool p2;    // refused on protocol 1 with "%s requires protocol 2"
};

std::span<const RequestType> RequestTypes();
const RequestType* FindRequestType(std::string_view type);

// The slow patterns in order; an entry ending in "." matches every type it prefixes.
std::span<const std::string_view> SlowRequestPatterns();
bool IsSlowRequestType(std::string_view type);
// The types a linked peer may send.
bool IsPeerRequestType(std::string_view type);
// Types served only on the loopback listener, before the scope check.
bool IsLoopbackOnlyType(std::string_view type);

// The scope a request needs now (markers resolved against the store), the tool name for a
// relayed tool, and whether the type is in the table at all.
struct ScopeNeed {
  std::string scope;
  std::string tool;
  bool known = false;
};
// plugin_scope: the scope the named plug-in command declares (plugins.run, plugins.options);
// empty where no registry answers, which asks for the machine scope.
ScopeNeed ScopeFor(const ControlRequest& req, const state::Store* store,
                   std::string_view plugin_scope = {});

// Nothing, or the coded "forbidden" refusal of a request the set may not send.
Error CheckScope(const ScopeSet& scopes, const ControlRequest& req, const state::Store* store,
                 std::string_view plugin_scope = {});
Error ForbiddenFor(std::string_view scope, std::string_view tool);

// What a connection holding scopes may see of a snapshot (a redacted copy where needed).
state::State RedactForScopes(const ScopeSet& scopes, state::State snapshot);
void RedactPane(state::Pane& pane, bool without_terminal, bool without_agent, bool without_machine);

}  // namespace rorara::server
