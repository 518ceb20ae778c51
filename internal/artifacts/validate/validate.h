// The rules that decide whether what an agent, a person or the artifact service hands to the
// artifact store is acceptable: ids, free texts, titles, icons, comment bodies, author names,
// file paths, media types and the limits of a version. Pure functions over constant tables.
//
// Every check reports only the first rule that fails, as one error record; nothing is
// trimmed or repaired for the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace rorara::artifacts::validate {

// The error records. Callers tell them apart with As<...>.
struct PathError {
  std::string path;
  std::string reason;
};
struct LimitError {
  std::string limit;
  int64_t max = 0;
  int64_t got = 0;
};
struct FieldError {
  std::string field;
  std::string reason;
};
// "artifact file %q: %s", "artifact limit %s is %d, the publish would make it %d" and
// "artifact %s: %s".
Error NewPathError(std::string path, std::string reason);
Error NewLimitError(std::string limit, int64_t max, int64_t got);
Error NewFieldError(std::string field, std::string reason);

// Identifiers: prefix and 32 lowercase hex digits from 16 random bytes.
Result<std::string> NewID();  // "art_..."
Result<std::string> NewThreadID();
Result<std::string> NewCommentID();
Result<std::string> newPrefixed(std::string_view prefix);
bool ValidID(std::string_view id);
bool ValidThreadID(std::string_view id);
bool ValidCommentID(std::string_view id);
bool validPrefixed(std::string_view id, std::string_view prefix);

inline constexpr int kMaxTitleRunes = 120;
inline constexpr int kMaxDescriptionRunes = 500;
inline constexpr int kMaxCommentBodyBytes = 8192;
inline constexpr int kMaxAuthorNameRunes = 64;
inline constexpr int kMaxTypedNameRunes = 40;
inline constexpr int kMaxCombiningMarks = 4;
inline constexpr int kMaxThreads = 100;
inline constexpr int kMaxViewerThreads = 50;
inline constexpr int kMaxComments = 500;
inline constexpr int kMaxViewerComments = 100;

// The reason a text fails the text rules, empty when it passes.
std::string CheckText(std::string_view text, bool multi_line);
Error CheckTextRules(std::string_view field, std::string_view text, bool single_line);
// The display-text rule of titles and descriptions.
Error checkText(std::string_view field, std::string_view text, int max_runes);
Error CheckTitle(std::string_view title);
Error CheckDescription(std::string_view description);
Error CheckIcon(std::string_view icon);
// The 24 icon names, in their order.
std::vector<std::string> Icons();
Error CheckCommentBody(std::string_view body);
Error CheckAuthorName(std::string_view kind, std::string_view name, std::string_view account);
bool ValidKind(std::string_view kind);
bool isReservedName(std::string_view name, std::string_view account);
std::string nameSkeleton(std::string_view text);

// ---- paths, media types and limits ----------------------------------------------------

struct File {
  std::string path;
  std::string data;
};

inline constexpr int kMaxPathLen = 256;
inline constexpr int kMaxPathDepth = 8;
inline constexpr int kMaxSegmentLen = 200;

inline constexpr int kMaxVersionFiles = 200;
inline constexpr int64_t kMaxVersionBytes = 4194304;
inline constexpr int kMaxWorkspaceArtifacts = 200;
inline constexpr int64_t kMaxWorkspaceBytes = 67108864;
inline constexpr int64_t kMaxMachineBytes = 536870912;

struct Limits {
  int version_files = kMaxVersionFiles;
  int64_t version_bytes = kMaxVersionBytes;
  int workspace_artifacts = kMaxWorkspaceArtifacts;
  int64_t workspace_bytes = kMaxWorkspaceBytes;
  int64_t machine_bytes = kMaxMachineBytes;

  // The whole version before it is published: counts, bytes, paths, clashes, document.
  Error CheckVersion(const std::vector<File>& files, std::string_view document) const;
};
Limits DefaultLimits();
int64_t VersionBytes(const std::vector<File>& files);

// The media type of a path's extension, when the extension is one of the web types.
std::optional<std::string> MediaType(std::string_view path);
bool IsHTML(std::string_view path);
Error CheckPath(std::string_view path);
std::string pathReason(std::string_view path);
std::string badRune(std::string_view path);
std::string segmentReason(std::string_view segment);
Error checkDocument(const std::vector<File>& files, std::string_view document);

// The viewer's base address; an artifact's public link is it, "/artifact/" and the id.
inline constexpr std::string_view kViewerBase = "https://view.rorara.invalid";
std::string URL(std::string_view id);

}  // namespace rorara::artifacts::validate
