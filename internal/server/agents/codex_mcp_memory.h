// The daemon's memory of the MCP server states running Codex panes reported: every Codex
// spawn carries an observer that stores each report under the pane's folder, its launch
// context and the server's name, the newest report winning, at most 4,096 of them. The MCP
// status request that reads it back is the agent CLI extensions' feature.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agent/contract.h"

namespace rorara::server {

// The canonical folder: the home folder for an empty one, absolute, links resolved, cleaned.
std::string mcpFolder(const std::string& folder);
// The ".codex/config.toml" of the folder and of each folder above it, nearest first.
std::vector<std::string> projectMCPPaths(const std::string& folder);

class CodexMCPMemory {
 public:
  static constexpr size_t kMaxRows = 4096;

  struct Record {
    agent::MCPObservation observation;
    std::vector<std::string> absent;  // project configuration paths that were no source
  };

  // The observer of one Codex spawn: folder is the launch's working folder; profile_json the
  // pane's provider profile record as JSON (empty without one); args its extra arguments.
  std::function<void(const agent::MCPObservation&)> observer(const std::string& folder,
                                                             const std::string& profile_json,
                                                             const std::vector<std::string>& args);
  // The record under a key, for the status request and tests.
  std::optional<Record> find(const std::string& folder, const std::string& context,
                             const std::string& name);
  size_t size();

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // folder, context, name
  void store(Key key, Record rec);

  std::mutex mu_;  // guards rows_; a leaf
  std::map<Key, Record> rows_;
};

}  // namespace rorara::server
