// What a caller gives Store::CreatePane to create a pane. Apart from store.h so that the
// store's declarations need no complete agent record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/state/agent/agent.h"
#include "internal/state/pane_records.h"

namespace rorara::state {

// Links a new pane as an awaited child of a parent agent pane.
struct AwaitLink {
  std::string parent;
  std::string title;
  std::string assignment;
  int64_t revision = 0;
  std::string scope;
};

// What a caller gives to create a pane.
struct PaneSpec {
  std::string kind;
  std::string title;
  std::string cwd;
  int64_t cols = 0;
  int64_t rows = 0;
  std::vector<std::string> command;
  std::optional<AgentInfo> agent;
  std::optional<PanePlugin> plugin;
  std::optional<PaneArtifact> artifact;
  std::optional<std::vector<std::string>> creator_scopes;  // absent and empty differ
  std::string creator_serial;
  std::string opened_by;
  bool helper = false;
  std::optional<AwaitLink> await;
  std::string priority;
};

}  // namespace rorara::state
