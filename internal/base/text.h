// UTF-8 and Unicode character tests. Terminal output and agent texts are often invalid
// UTF-8, so every function here takes arbitrary bytes: a bad byte is one rune error
// (U+FFFD) of width one, the way the wire protocol's peers count it. The tables are
// Unicode 15.0.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rorara {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune = kRuneError;
  size_t size = 0;  // bytes consumed: 0 only for empty input, 1 for a bad byte
};

// The first rune of s. An invalid or truncated sequence, an overlong form, a surrogate or
// a value above U+10FFFF gives {kRuneError, 1}; empty input gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);

// A scalar value that UTF-8 can carry (not a surrogate, not above U+10FFFF).
bool ValidRune(char32_t r);
// Appends the UTF-8 form of r; a rune that is not valid is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);

bool ValidUTF8(std::string_view s);
// Every invalid byte becomes U+FFFD, one replacement per byte (what the JSON writer does).
std::string ToValidUTF8(std::string_view s);
// Every run of invalid bytes becomes one copy of replacement.
std::string ToValidUTF8Runs(std::string_view s, std::string_view replacement);

// Runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// The longest prefix of s with at most n runes (invalid bytes count as one rune each).
std::string_view ClipRunes(std::string_view s, size_t n);
// The longest prefix of s of at most n bytes that does not end inside a valid UTF-8
// sequence.
std::string_view ClipBytes(std::string_view s, size_t n);

// General category by its short or long name: a class ("L", "C") or a category ("Cf",
// "Lu", "Format"). An unknown name matches nothing.
bool IsCategory(char32_t r, std::string_view category);
// A binary property by name ("White_Space", "Variation_Selector",
// "Other_Default_Ignorable_Code_Point"). An unknown name matches nothing.
bool HasProperty(char32_t r, std::string_view property);

// Letters, marks, numbers, punctuation, symbols and U+0020 (what quoting shows as is).
bool IsPrint(char32_t r);
// IsPrint plus the other space separators (Zs).
bool IsGraphic(char32_t r);
// White_Space.
bool IsSpace(char32_t r);
// s without the White_Space runes at either end (invalid bytes are kept).
std::string_view TrimSpace(std::string_view s);
// The pieces of s between each sep: one more than there are seps ("" gives {""}).
std::vector<std::string_view> Split(std::string_view s, char sep);
// Equal when ASCII letters are compared regardless of case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Category L.
bool IsLetter(char32_t r);
// C0 and C1 control codes (category Cc).
bool IsControl(char32_t r);

// Simple case folding of one rune (CaseFolding.txt statuses C and S).
char32_t FoldRune(char32_t r);
// Simple lower-case mapping of one rune.
char32_t LowerRune(char32_t r);
// Per-rune simple folding and lower-casing; invalid bytes are kept as they are.
std::string FoldCaseSimple(std::string_view s);
std::string ToLower(std::string_view s);
// Full case folding (statuses C and F: "ß" becomes "ss"); invalid bytes become U+FFFD.
std::string FoldCaseFull(std::string_view s);

// Unicode normalisation form KC; invalid bytes become U+FFFD first.
std::string NormalizeNFKC(std::string_view s);

}  // namespace rorara
