#include "internal/git/errors.h"

namespace rorara::git {

const Error ErrNotRepo = Sentinel("not a git checkout");
const Error ErrBadPath = Sentinel("not a path Kevro can diff");
const Error ErrNoChange = Sentinel("no change to show");
const Error ErrBadRef = Sentinel("not a ref of this repository");
const Error ErrNoCommit = Sentinel("no such commit");
const Error ErrBadCursor = Sentinel("not a log cursor");

}  // namespace rorara::git
