// The bounded reads: every git read whose output can be large runs through readRaw, with
// the safety options readPrefix in front, the action environment, localTimeout and a
// standard output cap of readLimit.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/runner.h"

namespace rorara::git {

// Put before the arguments of every read, in this order: no repository-configured
// monitor program, paths as bytes, no optional locks, literal paths, no replacements.
inline constexpr std::string_view readPrefix[] = {"-c",
                                                  "core.fsmonitor=false",
                                                  "-c",
                                                  "core.quotePath=false",
                                                  "--no-optional-locks",
                                                  "--literal-pathspecs",
                                                  "--no-replace-objects"};

// Appended to every diff (numstat reads included) and diff-tree run of the reads: no
// external or text-conversion drivers the repository names, no colour, paths from the top,
// renames found.
inline constexpr std::string_view diffFlags[] = {"--no-ext-diff", "--no-textconv", "--no-color",
                                                 "--no-relative", "-M"};
void appendDiffFlags(Args& args);

// The fields of s between runs of ASCII white space, as git's outputs separate them.
std::vector<std::string_view> splitFields(std::string_view s);

// One read in the top folder: what runNetLimit answers.
NetResult readRaw(const Context& ctx, const std::string& top, const Args& args);

struct ReadOutput {
  std::string out;
  bool capped = false;
};
// readRaw with a non-zero exit turned into a CommandError of git's reason.
Result<std::string> readGit(const Context& ctx, const std::string& top, const Args& args);
// readGit with the output cap turned into a flag: the first readLimit bytes.
Result<ReadOutput> readGitCapped(const Context& ctx, const std::string& top, const Args& args);

// One record of `diff --numstat -z`.
struct numstatEntry {
  std::string path;  // for a rename, the new path
  std::string oldPath;
  int64_t added = 0;
  int64_t removed = 0;
  bool binary = false;
  bool operator==(const numstatEntry&) const = default;
};
std::vector<numstatEntry> parseNumstat(std::string_view out);

}  // namespace rorara::git
