// The git facts of a workspace's folder. A record of the model (its field table is in
// model_json.cc), in a header of its own so that the git readers take it without the model.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace rorara::state {

struct GitInfo {
  std::string branch;
  int64_t ahead = 0, behind = 0, modified = 0, staged = 0, worktrees = 0, lines_added = 0,
          lines_removed = 0, untracked = 0;
  RORARA_JSON_RECORD(GitInfo);
  bool operator==(const GitInfo&) const = default;
};

}  // namespace rorara::state
