// What reading the state file gives (LoadState, DecodeStateFile in statefile.h): the model,
// the workspaces of an old file that may still carry the retired status-line entry, and how
// the file was found. Apart from statefile.h, whose declarations need no complete model.
#pragma once

#include <vector>

#include "internal/state/model.h"
#include "internal/state/statefile.h"

namespace rorara::state {

struct LoadedState {
  State state;  // the default state for every outcome but kRead
  std::vector<LegacyStatusline> legacy;
  LoadOutcome outcome = LoadOutcome::kRead;
};

}  // namespace rorara::state
