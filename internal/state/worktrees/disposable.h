// worktrees: the worktree settings of the store: the effective list of disposable folder
// names, whose ignored contents count as nothing lost; calls only the settings record.
#pragma once

#include <string>
#include <vector>

#include "internal/state/settings.h"

namespace rorara::state {

// The 19 folder names disposable by default, in order.
const std::vector<std::string>& DefaultWorktreeDisposable();

// The setting's list when it is set (an empty list stays empty), else the default list.
std::vector<std::string> WorktreeDisposableList(const Settings& s);

}  // namespace rorara::state
