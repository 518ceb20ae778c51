// Guards for text that agents supply and a person sees (cards, audit and log lines,
// refusals), the decoder of tool arguments, and the reason argument every plug-in tool
// requires. Everything here is a pure function of its arguments and safe on any thread.
//
// These are the plug-in rules only: terminal and git texts have rules (and character sets)
// of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::plugin::callguard {

// "bad request". Package plugin calls the same error ErrBadInput; it lives here because the
// guards sit below the rest of the plug-in framework.
extern const Error ErrBadInput;

// An echoed value keeps at most this many runes; an agent reason at most kMaxReasonRunes.
inline constexpr size_t kMaxEchoRunes = 64;
inline constexpr size_t kMaxReasonRunes = 300;

// True for a rune that must not be shown: controls (negative values included), the line and
// paragraph separators, bidirectional embeddings, overrides and isolates, format characters
// (general category Cf) and the blank glyphs (fillers, variation selectors, Braille blank).
bool UnsafeRune(int32_t r);

// The text with every unsafe rune removed; a byte that does not begin a valid UTF-8
// sequence becomes U+FFFD, so the result is always valid UTF-8.
std::string DisplaySafe(std::string_view text);

// The text on one line: white space (line feeds, U+0085 and U+2028 included) becomes a
// space, the other unsafe runes are dropped, runs of spaces become one and the ends are
// trimmed.
std::string OneLine(std::string_view text);

// The text when it has at most max runes, else its first max-1 runes and "…". Invalid bytes
// count as one rune each and come back as U+FFFD.
std::string ClipRunes(std::string_view text, size_t max);

// The display-safe text cut to its first 64 runes, without an ellipsis: for repeating a
// value from an agent or a peer inside a refusal or on a card.
std::string Echo(std::string_view text);

// "m_" followed by 32 lowercase hex digits, nothing around it.
bool IsMachineID(std::string_view text);

// "%s needs the %s scope, which %s does not hold" (tool, scope, holder).
std::string ScopeRefusalText(std::string_view tool, std::string_view scope,
                             std::string_view holder);
// The sentence, ": " and "bad request", wrapping ErrBadInput.
Error ScopeRefusalFor(std::string_view tool, std::string_view scope, std::string_view holder);
// ScopeRefusalFor with the holder "the device that opened this pane".
Error ScopeRefusal(std::string_view tool, std::string_view scope);

namespace detail {
Error ArgsError(const Error& decode_error);
}  // namespace detail

// Decodes a tool call's arguments into out by the ordinary JSON rules (keys exact first,
// then regardless of letter case; unknown keys ignored). Empty input and "null" leave out
// as it was. Any fault gives "arguments are not valid: FAULT: bad request", wrapping
// ErrBadInput; out may then be partly filled.
template <class T>
Error DecodeArgs(std::string_view raw, T& out) {
  if (raw.empty() || raw == "null") return {};
  if (Error err = json::Decode(raw, out)) return detail::ArgsError(err);
  return {};
}

// ---- The agent reason ----------------------------------------------------------------

// The compact JSON Schema property of the reason argument.
const std::string& agentReasonProperty();

// Whether the schema declares a property "reason" (exact spelling), and whether its "type"
// is the string "string". A schema that does not decode gives {false, false}.
std::pair<bool, bool> reasonProperty(std::string_view schema);

// The schema with "reason" declared (unless the tool declares it already) and listed in
// "required"; compact, object keys in byte order. A tool that declares "reason" as
// something other than a string, or a schema that cannot be read, comes back unchanged.
std::string withReasonArgument(std::string_view schema);

// Whether a call may go on as far as its reason goes: a reason key (any letter case) whose
// value is a string that is not empty on one line and has at most 300 runes there. Always
// true for a tool that declares "reason" as something other than a string.
bool checkAgentReason(std::string_view schema, std::string_view args);

struct SplitReason {
  std::string args;    // what the plug-in receives
  std::string reason;  // one line, at most 300 runes; empty when there is none
};
// Takes the reason out of the arguments when the reason argument was added for the tool;
// a tool that declares "reason" itself keeps it.
SplitReason splitAgentReason(std::string_view schema, std::string_view args);

// The keys that spell "reason" in any letter case: "reason" first, the others in byte order.
std::vector<std::string> reasonKeys(const std::map<std::string, json::Raw>& args);

// The reason on one line, clipped to 300 runes.
std::string cleanAgentReason(std::string_view reason);

// One compact JSON object, keys in byte order, "<", ">" and "&" written as themselves.
rorara::Result<std::string> marshalArgs(const std::map<std::string, json::Raw>& args);

}  // namespace rorara::plugin::callguard
