// The daemon's masking of credentials in text it shows or keeps: free text (incident
// messages, a failed agent start, a CLI's last lines), and addresses reduced to a form that
// carries no user information, query or token-like path segment. Every function is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rorara::secretmask {

// What takes a credential's place: three U+2022 bullets.
inline constexpr std::string_view kMask = "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2";

// Authorization values, credentials after Bearer or Basic (unless prose), values of
// secret-named pairs and words with a known vendor token prefix become kMask.
std::string maskSecretText(std::string_view text);

// Every address in the text reduced by safeMCPURL (or "…" when it cannot be shown), its
// closing brackets kept, then maskSecretText: the masking of every incident message.
std::string MaskSecretText(std::string_view text);

// An address as it may be shown: scheme, host and path only, token-like path segments as
// kMask, and "?…" when it had a query. None when it does not parse.
std::optional<std::string> safeMCPURL(std::string_view url);

// A matched address without the trailing ")" and "]" that close nothing inside it, and
// those characters.
std::pair<std::string_view, std::string_view> splitURLTail(std::string_view matched);

// Every address in the text replaced by its shown form and its tail.
std::string scrubURLs(std::string_view text);

// Whether the word begins, in lower case, with one of the known vendor token prefixes.
bool tokenPrefix(std::string_view word);
// Whether a name names a credential (plural: "tokens" and "keys" count too).
bool namedCredential(std::string_view name, bool plural);
bool textCredentialName(std::string_view name);
bool credentialShaped(std::string_view word);
bool looksLikeBasicCredential(std::string_view word);
// At least 24 characters of no space, "/", "\", ".", "$", ":", "{" or "}", with a letter and
// a digit.
bool opaque(std::string_view word);

}  // namespace rorara::secretmask
