// The error kinds of the repository reads and the branch actions, fixed values compared by
// identity: the client requests tell them apart to choose the wire code.
#pragma once

#include "internal/base/error.h"

namespace rorara::git {

extern const Error ErrNotRepo;    // "not a git checkout"
extern const Error ErrBadPath;    // "not a path Kevro can diff"
extern const Error ErrNoChange;   // "no change to show"
extern const Error ErrBadRef;     // "not a ref of this repository"
extern const Error ErrNoCommit;   // "no such commit"
extern const Error ErrBadCursor;  // "not a log cursor"

// The branch actions and the WIP push.
extern const Error ErrActionBusy;       // "git action running"
extern const Error ErrNoRemote;         // "no remote"
extern const Error ErrDetached;         // "detached HEAD"
extern const Error ErrNoUpstream;       // "no upstream"
extern const Error ErrDiverged;         // "diverged from upstream"
extern const Error ErrPushDestination;  // "push destination is not the branch itself"
extern const Error ErrNoSuchBranch;     // "no such branch"
extern const Error ErrDirtyTree;        // "uncommitted changes"
extern const Error ErrBranchExists;     // "the branch exists already"
extern const Error ErrBadBranch;        // "invalid branch name"
extern const Error ErrNoOrigin;         // "no origin remote"
extern const Error ErrNothingToPush;    // "nothing uncommitted to push"
extern const Error ErrWIPTooLarge;      // "too much uncommitted work"
extern const Error ErrWIPLFS;           // "git lfs paths"
extern const Error ErrWIPSubmodule;     // "dirty submodule"

}  // namespace rorara::git
