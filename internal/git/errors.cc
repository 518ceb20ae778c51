#include "internal/git/errors.h"

namespace rorara::git {

const Error ErrNotRepo = Sentinel("not a git checkout");
const Error ErrBadPath = Sentinel("not a path Kevro can diff");
const Error ErrNoChange = Sentinel("no change to show");
const Error ErrBadRef = Sentinel("not a ref of this repository");
const Error ErrNoCommit = Sentinel("no such commit");
const Error ErrBadCursor = Sentinel("not a log cursor");

const Error ErrActionBusy = Sentinel("git action running");
const Error ErrNoRemote = Sentinel("no remote");
const Error ErrDetached = Sentinel("detached HEAD");
const Error ErrNoUpstream = Sentinel("no upstream");
const Error ErrDiverged = Sentinel("diverged from upstream");
const Error ErrPushDestination = Sentinel("push destination is not the branch itself");
const Error ErrNoSuchBranch = Sentinel("no such branch");
const Error ErrDirtyTree = Sentinel("uncommitted changes");
const Error ErrBranchExists = Sentinel("the branch exists already");
const Error ErrBadBranch = Sentinel("invalid branch name");
const Error ErrNoOrigin = Sentinel("no origin remote");
const Error ErrNothingToPush = Sentinel("nothing uncommitted to push");
const Error ErrWIPTooLarge = Sentinel("too much uncommitted work");
const Error ErrWIPLFS = Sentinel("git lfs paths");
const Error ErrWIPSubmodule = Sentinel("dirty submodule");

}  // namespace rorara::git
