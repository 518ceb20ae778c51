// The short reads that tell what a checkout is: its git facts for the state (ReadRepo), its
// head and branch, and its origin remote in a normalised form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/state/git_info.h"

namespace rorara::git {

using state::GitInfo;

// The facts of the checkout that holds folder; none when folder is not in a work tree or
// git is not installed. An error (a failed read, or one stopped at its time limit) means
// the facts are unknown, not absent.
Result<std::optional<GitInfo>> ReadRepo(const Context& ctx, const std::string& folder);

struct StatusCounts {
  std::string branch;
  int64_t ahead = 0, behind = 0, modified = 0, staged = 0;
  bool operator==(const StatusCounts&) const = default;
};
// Porcelain v2 status with branch headers.
Result<StatusCounts> ParseStatus(std::string_view out);

// The head reads answer none for a definite no (not a repository, no commit, a detached
// head) and an error only when the answer is unknown.
Result<std::optional<std::string>> HeadCommit(const Context& ctx, const std::string& folder);
Result<std::optional<std::string>> CurrentBranch(const Context& ctx, const std::string& folder);
// "owner/name" of the GitHub repository that origin names.
Result<std::optional<std::string>> OriginGitHubRepo(const Context& ctx, const std::string& folder);

// The origin remote's address as git reports it; none when there is none or it cannot be
// read.
std::optional<std::string> RemoteOrigin(const Context& ctx, const std::string& folder);

struct Origin {
  std::string origin;  // host[:port]/path, without ".git"
  std::string url;     // the address written back from its parts, without credentials
  bool operator==(const Origin&) const = default;
};
// The normalised origin; none when there is none or it is not an address Kevro accepts.
// An error only when the read was stopped by its time limit or its context, so a slow
// read is never taken for a removed origin.
Result<std::optional<Origin>> ReadOrigin(const Context& ctx, const std::string& folder);
std::optional<Origin> NormalizeOrigin(std::string_view remote);
// "owner/name" when the address names a repository on GitHub.
std::optional<std::string> ParseGitHubRemote(std::string_view remote);

inline constexpr std::string_view kGitHubHost = "github.com";

}  // namespace rorara::git
