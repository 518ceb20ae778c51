// Saved-session listings, the machine's inventory of saved conversations and their
// deletion, read from the rollout files of rollout.h (saved_sessions.cc).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/support.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace rorara::agent::codex {

// A UUID in either letter case: the form of the thread ids the Codex CLI issues.
bool IsThreadID(std::string_view id);
// The path cleaned lexically (".", ".." and repeated or trailing separators resolved).
// Folders compare by this key, case-sensitively: on this system "/srv/App" is another
// folder than "/srv/app".
std::string folderKey(std::string_view path);
// The thread id of a rollout file's name ("rollout-…-<uuid>.jsonl"); empty when none.
std::string rolloutIDFromPath(std::string_view path);

struct RolloutHead {
  std::string first_prompt;
  int64_t prompts = 0;
  std::string folder;  // the requested folder the thread's folder matched
};
enum class HeadResult { kMatched = 0, kElsewhere = 1, kUnreadable = 2 };
// Takes the thread's recorded folder; answers the requested folder it belongs to, or
// nothing when it belongs to none.
using FolderMatch = std::function<std::optional<std::string>(const std::string&)>;
// Reads at most max_read bytes of a rollout's head for its folder and its user prompts.
std::pair<RolloutHead, HeadResult> readHeadIn(const std::string& path, int64_t max_read,
                                              const FolderMatch& match);

struct Listing {
  std::string home;
  int max_files = 200;
  int64_t max_read = 262144;
};
// The workspace listing: per folder as given, its newest threads (at most limit, 1 to 30,
// else 30); more when some were left out.
Result<std::pair<std::map<std::string, std::vector<SessionSummary>>, bool>> listSessionsIn(
    const Listing& l, const Context& ctx, const std::vector<std::string>& folders, int limit,
    SessionListingCoverage* coverage);
// Every saved conversation of the Codex home, bounded in entries, files and bytes.
Result<ConversationInventory> listConversations(const Listing& l, const Context& ctx);
// Whether the rollout's head names one of the folders.
bool recordedInOneOf(const std::string& path, const std::vector<std::string>& folders);

// True for the app server's refusal to name a thread whose rollout is still empty.
bool IsRolloutNotReady(const Error& err);

}  // namespace rorara::agent::codex
