// The folder browser and path stat of the control protocol: `fs.list` lists one folder (its
// subfolders, which are checkouts and on which branch, which are workspaces already, and
// files of chosen kinds), `fs.stat` says what each of a few paths is. Both read the disk
// directly, start no process and change nothing.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/control/control_host.h"

namespace rorara::server {

struct ControlRequest;

inline constexpr int kBrowseScanCeiling = 5000;
inline constexpr int kBrowseMaxEntries = 500;
inline constexpr int kBrowseMaxExtensions = 8;
inline constexpr std::chrono::seconds kBrowseBudget{2};
inline constexpr int kStatMaxPaths = 50;
inline constexpr size_t kStatMaxPathBytes = 4096;

// The request handlers; each answers the result object.
HandlerResult FsListHandler(ControlHost& host, ControlRequest& req);
HandlerResult FsStatHandler(ControlHost& host, ControlRequest& req);

// The extension filter lowercased, repeats dropped; more than 8 entries or one that is not a
// dot and 1 to 16 letters or digits is refused.
Result<std::vector<std::string>> cleanFileExts(const std::vector<std::string>& list);
bool hasFileExt(std::string_view name, const std::vector<std::string>& exts);

// The branch a checkout's HEAD names (or the first 7 characters of a detached HEAD), read
// from `.git` and HEAD without running git; HEAD is read only in a folder that git would
// open as a repository.
std::pair<std::string, bool> gitHeadBranch(const std::string& folder);

// The cleaned folders of all workspaces, from one snapshot.
std::set<std::string> workspaceCwds(ControlHost& host);

}  // namespace rorara::server
