// Ids and the text rules of titles, descriptions, icons, comment bodies and author names.
#include "internal/base/text.h"

#include <fmt/format.h>

#include <array>
#include <map>

#include "internal/artifacts/validate/validate.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"

namespace rorara::artifacts::validate {
namespace {

constexpr std::array<std::string_view, 24> kIcons = {
    "chart", "doc",      "code",      "map",     "table", "image",  "slides", "list",
    "form",  "calendar", "dashboard", "diagram", "note",  "report", "game",   "tool",
    "page",  "timeline", "checklist", "gallery", "music", "video",  "chat",   "other"};

constexpr std::array<std::string_view, 4> kReservedNames = {"you", "owner", "agent", "kevro"};

const std::map<char32_t, char32_t>& lookAlikes() {
  static const std::map<char32_t, char32_t> table = {// Cyrillic
                                                     {0x0430, 'a'},
                                                     {0x0441, 'c'},
                                                     {0x0501, 'd'},
                                                     {0x0435, 'e'},
                                                     {0x04BB, 'h'},
                                                     {0x0456, 'i'},
                                                     {0x0458, 'j'},
                                                     {0x043A, 'k'},
                                                     {0x04CF, 'l'},
                                                     {0x043C, 'm'},
                                                     {0x043D, 'h'},
                                                     {0x043E, 'o'},
                                                     {0x0440, 'p'},
                                                     {0x0455, 's'},
                                                     {0x0442, 't'},
                                                     {0x0443, 'y'},
                                                     {0x0445, 'x'},
                                                     {0x051D, 'w'},
                                                     {0x0432, 'b'},
                                                     {0x0433, 'r'},
                                                     {0x043F, 'n'},
                                                     {0x050D, 'g'},
                                                     // Latin script g
                                                     {0x0261, 'g'},
                                                     // Greek
                                                     {0x03B1, 'a'},
                                                     {0x03B5, 'e'},
                                                     {0x03B7, 'n'},
                                                     {0x03B9, 'i'},
                                                     {0x03BA, 'k'},
                                                     {0x03BD, 'v'},
                                                     {0x03BF, 'o'},
                                                     {0x03C1, 'p'},
                                                     {0x03C4, 't'},
                                                     {0x03C5, 'u'},
                                                     {0x03C7, 'x'},
                                                     {0x03F2, 'c'},
                                                     {0x03B3, 'y'},
                                                     // Armenian
                                                     {0x0578, 'n'},
                                                     {0x057D, 'u'},
                                                     {0x0585, 'o'},
                                                     {0x0563, 'q'},
                                                     {0x0570, 'h'}};
  return table;
}

bool refusedInvisible(char32_t r) {
  return r == 0x034F || r == 0x115F || r == 0x1160 || r == 0x17B4 || r == 0x17B5 || r == 0x2800 ||
         r == 0x3164 || (r >= 0xFE00 && r <= 0xFE0D) || r == 0xFFA0 || r == 0xFFFC ||
         (r >= 0xE0100 && r <= 0xE01EF);
}

std::string_view refusedRune(char32_t r, bool multi_line) {
  if (r == 0x09 || r == 0x0A) {
    return multi_line ? std::string_view() : "a tab or line break in single-line text";
  }
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return "a control character";
  if (r == 0x2028 || r == 0x2029) return "a line or paragraph separator";
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return "a noncharacter";
  if (r >= 0xD800 && r <= 0xDFFF) return "a surrogate";
  if (IsCategory(r, "Cf") || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) {
    return "a format character";
  }
  if (refusedInvisible(r)) return "an invisible or blank character";
  if (IsCategory(r, "Co")) return "a private use character";
  if (!(IsCategory(r, "L") || IsCategory(r, "M") || IsCategory(r, "N") || IsCategory(r, "P") ||
        IsCategory(r, "S") || IsCategory(r, "Z") || IsCategory(r, "Cc") || IsCategory(r, "Cf"))) {
    return "an unassigned code point";
  }
  return {};
}

bool isBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// Calls fn for each code point of valid UTF-8 text; stops when fn returns false.
template <class Fn>
void eachRune(std::string_view s, Fn&& fn) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!fn(d.rune)) return;
    s.remove_prefix(d.size);
  }
}

}  // namespace

Error NewPathError(std::string path, std::string reason) {
  std::string text = fmt::format("artifact file {}: {}", Quote(path), reason);
  return Typed(PathError{std::move(path), std::move(reason)}, std::move(text));
}

Error NewLimitError(std::string limit, int64_t max, int64_t got) {
  std::string text =
      fmt::format("artifact limit {} is {}, the publish would make it {}", limit, max, got);
  return Typed(LimitError{std::move(limit), max, got}, std::move(text));
}

Error NewFieldError(std::string field, std::string reason) {
  std::string text = fmt::format("artifact {}: {}", field, reason);
  return Typed(FieldError{std::move(field), std::move(reason)}, std::move(text));
}

Result<std::string> newPrefixed(std::string_view prefix) {
  auto bytes = TryRandomBytes(16);
  if (!bytes.ok()) return Errorf("make {}id: {}", prefix, bytes.error());
  return std::string(prefix) + Hex(*bytes);
}

Result<std::string> NewID() {
  auto id = newPrefixed("art_");
  if (!id.ok()) return Errorf("make artifact id: {}", Innermost(id.error()));
  return id;
}
Result<std::string> NewThreadID() { return newPrefixed("thr_"); }
Result<std::string> NewCommentID() { return newPrefixed("cmt_"); }

bool validPrefixed(std::string_view id, std::string_view prefix) {
  if (id.size() != prefix.size() + 32 || !id.starts_with(prefix)) return false;
  for (char c : id.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
bool ValidID(std::string_view id) { return validPrefixed(id, "art_"); }
bool ValidThreadID(std::string_view id) { return validPrefixed(id, "thr_"); }
bool ValidCommentID(std::string_view id) { return validPrefixed(id, "cmt_"); }

std::string CheckText(std::string_view text, bool multi_line) {
  if (!ValidUTF8(text)) return "is not valid UTF-8";
  std::string reason;
  int marks = 0;
  eachRune(text, [&](char32_t r) {
    if (std::string_view why = refusedRune(r, multi_line); !why.empty()) {
      reason = fmt::format("contains {} (U+{:04X})", why, static_cast<uint32_t>(r));
      return false;
    }
    marks = IsCategory(r, "Mn") ? marks + 1 : 0;
    if (marks > kMaxCombiningMarks) {
      reason = fmt::format("has more than {} combining marks on one character", kMaxCombiningMarks);
      return false;
    }
    return true;
  });
  return reason;
}

Error CheckTextRules(std::string_view field, std::string_view text, bool single_line) {
  std::string reason = CheckText(text, !single_line);
  if (reason.empty()) return {};
  return NewFieldError(std::string(field), std::move(reason));
}

Error checkText(std::string_view field, std::string_view text, int max_runes) {
  if (!ValidUTF8(text)) return NewFieldError(std::string(field), "is not valid UTF-8");
  size_t n = RuneCount(text);
  if (n > static_cast<size_t>(max_runes)) {
    return NewFieldError(std::string(field),
                         fmt::format("is {} characters, more than {}", n, max_runes));
  }
  bool bad = false;
  eachRune(text, [&](char32_t r) {
    bad = r <= 0x1F || (r >= 0x7F && r <= 0x9F) || isBidiControl(r);
    return !bad;
  });
  if (bad) {
    return NewFieldError(std::string(field),
                         "contains a control character or a text direction override");
  }
  return {};
}

Error CheckTitle(std::string_view title) {
  if (TrimSpace(title).empty()) return NewFieldError("title", "is required");
  return checkText("title", title, kMaxTitleRunes);
}

Error CheckDescription(std::string_view description) {
  return checkText("description", description, kMaxDescriptionRunes);
}

std::vector<std::string> Icons() { return {kIcons.begin(), kIcons.end()}; }

Error CheckIcon(std::string_view icon) {
  for (std::string_view name : kIcons) {
    if (icon == name) return {};
  }
  return NewFieldError("icon", "must be one of " + fmt::format("{}", fmt::join(kIcons, ", ")));
}

Error CheckCommentBody(std::string_view body) {
  if (body.size() > static_cast<size_t>(kMaxCommentBodyBytes)) {
    return NewFieldError(
        "body", fmt::format("is {} bytes, more than {}", body.size(), kMaxCommentBodyBytes));
  }
  if (TrimSpace(body).empty()) {
    return NewFieldError("body", "is required and must not be only white space");
  }
  return CheckTextRules("body", body, false);
}

bool ValidKind(std::string_view kind) {
  return kind == "device" || kind == "owner" || kind == "viewer" || kind == "agent";
}

std::string nameSkeleton(std::string_view text) {
  std::string s = NormalizeNFKC(FoldCaseFull(NormalizeNFKC(text)));
  std::string out;
  const auto& table = lookAlikes();
  eachRune(s, [&](char32_t r) {
    if (IsSpace(r)) return true;
    auto it = table.find(r);
    AppendRune(out, it == table.end() ? r : it->second);
    return true;
  });
  return out;
}

bool isReservedName(std::string_view name, std::string_view account) {
  std::string skeleton = nameSkeleton(name);
  if (skeleton.empty()) return false;
  for (std::string_view candidate : kReservedNames) {
    std::string other = nameSkeleton(candidate);
    if (!other.empty() && other == skeleton) return true;
  }
  std::string other = nameSkeleton(account);
  return !other.empty() && other == skeleton;
}

Error CheckAuthorName(std::string_view kind, std::string_view name, std::string_view account) {
  if (!ValidKind(kind)) {
    return NewFieldError("author.kind", "must be device, owner, viewer or agent");
  }
  const size_t limit = kind == "viewer" ? kMaxTypedNameRunes : kMaxAuthorNameRunes;
  if (TrimSpace(name).empty()) return NewFieldError("author.name", "is required");
  if (TrimSpace(name) != name) {
    return NewFieldError("author.name", "must not start or end with white space");
  }
  if (Error err = CheckTextRules("author.name", name, true)) return err;
  if (size_t n = RuneCount(name); n > limit) {
    return NewFieldError("author.name", fmt::format("is {} characters, more than {}", n, limit));
  }
  if (kind == "viewer" && isReservedName(name, account)) {
    return NewFieldError("author.name", "is a reserved name");
  }
  return {};
}

}  // namespace rorara::artifacts::validate
