// The uncommitted work of a checkout: PushWIP turns it into one commit on top of HEAD and
// pushes that to a branch under wip/ of origin without touching the person's index, work
// tree, HEAD or branches (the commit is built in a private copy of the index and exists
// locally only as an object); ReadPaneChanges lists it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace rorara::git {

struct PaneChangeTotals {
  int64_t Changed = 0, Untracked = 0;
};

struct PaneChanges {
  std::string Branch;    // empty on a detached HEAD or outside a checkout
  std::string Upstream;  // short name, such as origin/main
  std::vector<std::string> Changed, Untracked, Stays;  // sorted, at most 200 each
  bool Truncated = false;
  PaneChangeTotals Totals;  // before the cut
};

inline constexpr size_t maxWIPFiles = 2000;
inline constexpr int64_t maxWIPBytes = 209715200;
inline constexpr size_t kPaneListCap = 200;

// Called with the new commit id before anything is pushed; its error stops the push.
using beforeWIPPush = std::function<Error(const std::string& commit)>;

// The pushed commit's id. dir is any folder of the checkout, branch the name on the remote.
Result<std::string> PushWIP(const Context& ctx, const std::string& dir, const std::string& branch,
                            const std::string& message, const beforeWIPPush& before);

// disposable: folder patterns whose ignored contents are left out of Stays.
Result<PaneChanges> ReadPaneChanges(const Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& disposable);

// none, or an error wrapping ErrBadBranch; requireWIP asks for a name under wip/.
Error CheckBranchName(std::string_view name, bool requireWIP);
bool validRefName(std::string_view name);

// Whether one entry of disposable names a run of the folders of an ignored path (a path
// ending in "/" is a folder itself).
bool coveredByAny(std::string_view path, const std::vector<std::string>& disposable);

}  // namespace rorara::git
