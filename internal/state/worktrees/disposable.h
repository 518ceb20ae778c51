// worktrees: the machine settings that steer worktree clean-up; so far the list of folders
// whose contents may be lost with a worktree. It calls nothing else of the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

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

}  // namespace rorara::state
