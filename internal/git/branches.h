// The branch actions a person starts from a client on one checkout (fetch, fast-forward
// pull, push of the current branch, switch, create), the branch list, the per-checkout
// action lock that keeps two actions off one checkout, the refusal that carries a sentence
// for the person, and the small queries the actions and the WIP push share.
//
// Every step runs through runNet (the action environment, LC_ALL=C, no prompts). The lock
// is keyed on the checkout's top folder, so a folder inside the checkout shares it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/git/runner.h"

namespace rorara::git {

// An operation declined before or instead of changing anything: its text is Reason alone
// and it wraps Kind.
struct Refusal {
  std::string Reason;
  Error Kind;
};
Error refuse(const Error& kind, std::string reason);

struct LocalBranch {
  std::string Name;
  bool Current = false;
  std::string Upstream;
  RORARA_JSON_RECORD(LocalBranch);
  bool operator==(const LocalBranch&) const = default;
};
struct RemoteBranch {
  std::string Name;
  RORARA_JSON_RECORD(RemoteBranch);
  bool operator==(const RemoteBranch&) const = default;
};
struct BranchList {
  std::optional<std::string> Current;  // null when HEAD is on no branch
  std::vector<LocalBranch> Branches;
  std::vector<RemoteBranch> RemoteBranches;
  RORARA_JSON_RECORD(BranchList);
};

inline constexpr size_t kMaxListedBranches = 1000;

Result<BranchList> Branches(const Context& ctx, const std::string& dir);
// Each answers the sentence for the person, a Refusal, or an error.
Result<std::string> Fetch(const Context& ctx, const std::string& dir);
Result<std::string> Pull(const Context& ctx, const std::string& dir);
Result<std::string> Push(const Context& ctx, const std::string& dir);
Result<std::string> Switch(const Context& ctx, const std::string& dir, const std::string& branch);
Result<std::string> CreateBranch(const Context& ctx, const std::string& dir,
                                 const std::string& name);

// The managed-worktree rule for branch names: 1 to 200 bytes of ASCII letters, digits, ".",
// "_" and "-" in "/"-separated segments, none empty, none starting with "." or "-", none
// ending with "." or ".lock", and no "..", "@{" or "//".
bool ValidBranchName(std::string_view name);

// --- Shared by the actions and the WIP push ---

struct actionResult {
  std::string stdout_text, stderr_text;
  int code = 0;
};

struct upstream {
  std::string remote, ref, shortName, pushRemote, pushRef;
};

// Takes the checkout's action lock without waiting: the release, or the busy refusal.
Result<std::function<void()>> lockAction(const std::string& top);
// One step; a non-zero exit becomes a CommandError of git's reason.
Result<actionResult> must(const Context& ctx, std::chrono::nanoseconds budget,
                          const std::string& dir, const Args& args);
struct currentHead {
  std::string name;
  bool onBranch = false;
};
Result<currentHead> currentBranch(const Context& ctx, const std::string& dir);
Result<bool> refExists(const Context& ctx, const std::string& dir, const std::string& ref);
Result<upstream> upstreamOf(const Context& ctx, const std::string& dir, const std::string& branch);
Result<std::string> branchConfig(const Context& ctx, const std::string& dir,
                                 const std::string& branch, const std::string& key);
struct aheadBehindCounts {
  int64_t ahead = 0, behind = 0;
};
Result<aheadBehindCounts> aheadBehind(const Context& ctx, const std::string& dir);
// none when clean; the dirty-tree refusal with both counts otherwise.
Error refuseDirty(const Context& ctx, const std::string& dir);
// The ref-update lines of a fetch's report.
int updatedRefs(std::string_view fetch_stderr);

}  // namespace rorara::git
