// Fenced reports and daemon notices: the prompts in which the daemon hands one agent session
// what other sessions wrote (resume, update and release prompts), the headers and notices of
// awaited sessions, and their short display texts. Text from another session only ever sits
// inside fences whose tags carry a nonce it does not contain, below a "[Kevro: " header that
// calls it data. Everything here is pure apart from drawing the nonce; nothing touches the
// store or a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/state/coordination/coordination.h"

namespace rorara::server {

// The fenced result texts of one prompt together keep at most this many bytes.
inline constexpr size_t kResultBudget = 65536;

// A source of nonces; the daemon's is newResumeNonce.
using NonceSource = std::function<std::string()>;

// 32 lowercase hex digits of 16 random bytes.
std::string newResumeNonce();

// A title that can neither close an attribute, open or close a tag, nor end a header: one
// line, without quotes, angle or square brackets, at most 80 characters ("…" past them).
std::string awaitTitle(std::string_view title);

// Whether any result text contains the nonce (titles are not searched).
bool resultsContain(const std::vector<state::AwaitResult>& results, std::string_view nonce);

// The resume prompt of a parent whose awaited sessions finished, or whose wait the person
// stopped; the nonce is the first one from next that no result contains.
std::string resumeTextFrom(const std::vector<state::AwaitResult>& results, bool stopped,
                           const NonceSource& next);
std::string resumeTextWith(const std::vector<state::AwaitResult>& results, bool stopped,
                           std::string_view nonce);

// The header, then one fence per result, joined by blank lines; results within kResultBudget.
std::string fencedText(std::string_view header, const std::vector<state::AwaitResult>& results,
                       std::string_view nonce);

// The result texts in input order, the longest cut so all fit within budget bytes: short
// texts stay whole and the rest of the budget is shared evenly among the long ones.
std::vector<std::string> capResults(const std::vector<state::AwaitResult>& results,
                                    size_t budget);

// "Results of N session(s) you waited for (SIZE)".
std::string resumeDisplay(size_t children, uint64_t size);
// "N bytes" below 1024, else "N.N KiB".
std::string byteSize(uint64_t n);

// The message a parent gets when a child reports again after the parent was resumed.
std::string updateTextFrom(const state::AwaitUpdate& update, const NonceSource& next);

// The release prompt of a session whose blockers all settled; with none, the fixed text that
// says they were removed. Titles and summaries are searched for the nonce; summaries are not
// cut.
std::string blockReleaseText(const std::vector<state::BlockResult>& results);
std::string blockReleaseTextFrom(const std::vector<state::BlockResult>& results,
                                 const NonceSource& next);
bool blockResultsContain(const std::vector<state::BlockResult>& results, std::string_view nonce);
std::string blockReleaseTextWith(const std::vector<state::BlockResult>& results,
                                 std::string_view nonce);
std::string blockReleaseDisplay(size_t n);

// The header put before the first prompt of a child spawned with a wait.
std::string awaitedHeader(std::string_view parent_id, std::string_view title);

// The notice to a session that another session (by_agent) or the person starts waiting for.
std::string attachNotice(std::string_view parent_id, std::string_view workspace_name,
                         bool by_agent);

}  // namespace rorara::server
