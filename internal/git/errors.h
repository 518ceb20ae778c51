// The error kinds of the repository reads, fixed values compared by identity: the client
// requests tell them apart to choose the wire code.
#pragma once

#include "internal/base/error.h"

namespace rorara::git {

extern const Error ErrNotRepo;    // "not a git checkout"
extern const Error ErrBadPath;    // "not a path Kevro can diff"
extern const Error ErrNoChange;   // "no change to show"
extern const Error ErrBadRef;     // "not a ref of this repository"
extern const Error ErrNoCommit;   // "no such commit"
extern const Error ErrBadCursor;  // "not a log cursor"

}  // namespace rorara::git
