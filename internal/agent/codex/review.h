// Automatic reviews of the app server: how a reviewed action is shown to a person and what
// travels back when the person approves a denial.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rorara::agent::codex {

inline constexpr int kReviewSummaryMax = 300;
inline constexpr int kReviewDetailMax = 4096;

// A reviewed action rendered for a person.
struct ReviewedAction {
  // The action in the form the approval request carries; absent when it cannot be
  // approved.
  std::optional<std::string> core;
  std::string summary;  // one line, at most kReviewSummaryMax characters
  std::string detail;   // lines joined by line feeds, at most kReviewDetailMax characters
  bool whole = true;    // the detail holds the whole action
  bool ok = false;      // the action could be read at all
};

ReviewedAction reviewAction(std::string_view raw);
// One display-safe line of at most kReviewSummaryMax characters, cut with an ellipsis.
std::string summaryLine(std::string_view text);
std::string patchSummary(const std::vector<std::string>& files);
// "commandLine" -> "command_line"; every upper-case letter becomes "_" and its lower case.
std::string snakeCase(std::string_view text);
// A compact JSON array of strings without HTML escaping; "null" for no list.
std::string jsonList(const std::optional<std::vector<std::string>>& list);

}  // namespace rorara::agent::codex
