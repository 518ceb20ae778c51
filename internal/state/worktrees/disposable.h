// worktrees: the worktree settings of the store: the folders whose ignored contents may be
// lost with a worktree, their checks and their effective list; calls only the settings record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/state/settings.h"

namespace rorara::state {

inline constexpr size_t kMaxDisposableEntries = 100;

// A folder name or a short relative path below a worktree: at most 100 bytes and 4
// segments of letters, digits, "-", "_" and ".", none of them ".", ".." or ".git".
bool ValidDisposableEntry(std::string_view entry);
// The list checked, sorted and without duplicates; refusals wrap ErrBadRequest.
Result<std::vector<std::string>> CleanDisposable(const std::vector<std::string>& list);

// A request's worktree_disposable: absent (not given), null (given, no list: the default
// applies again) or an array of entries.
struct DisposableRequest {
  bool given = false;
  std::optional<std::vector<std::string>> list;
};
Result<DisposableRequest> ParseWorktreeDisposable(const json::Raw& raw);

// The 19 folder names disposable by default, in order.
const std::vector<std::string>& DefaultWorktreeDisposable();

// The setting's list when it is set (an empty list stays empty), else the default list.
std::vector<std::string> WorktreeDisposableList(const Settings& s);

}  // namespace rorara::state
