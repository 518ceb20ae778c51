// The git facts of the tree, written by vcs_facts.cmake into the build folder whenever they
// change, so that a new commit rebuilds only this library's one source file.
#pragma once

namespace rorara::build {
extern const char kVcsRevision[];  // empty when no git facts were found
extern const bool kVcsModified;
}  // namespace rorara::build
