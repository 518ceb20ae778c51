#include "internal/secretprompt/secretprompt.h"

#include "internal/base/text.h"

namespace rorara::secretprompt {
namespace {

constexpr size_t kMaxAgentPromptRunes = 200;
constexpr size_t kMinAgentPromptRunes = 2;
constexpr size_t kKeyPathBytes = 100;

bool SpaceAt(std::string_view s, size_t at, size_t* size) {
  const DecodedRune d = DecodeRune(s.substr(at));
  *size = d.size;
  return !(d.rune == kRuneError && d.size == 1) && IsSpace(d.rune);
}

// s without any mix of colons and white space at its end.
std::string_view TrimColonsAndSpace(std::string_view s) {
  size_t keep = 0;
  for (size_t at = 0, size = 0; at < s.size(); at += size) {
    if (!SpaceAt(s, at, &size) && s[at] != ':') keep = at + size;
  }
  return s.substr(0, keep);
}

bool HasRune(std::string_view s, bool (*test)(char32_t)) {
  for (size_t at = 0; at < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(at));
    if (test(d.rune)) return true;
    at += d.size;
  }
  return false;
}

}  // namespace

bool Form::Matches(std::string_view raw) const {
  const std::string_view line = TrimSpace(raw);
  if (!words.empty()) {
    if (!line.ends_with(':')) return false;
    const std::string lower = ToLower(line);
    for (const std::string& word : words) {
      if (lower.find(ToLower(word)) != std::string::npos) return true;
    }
    return false;
  }
  if (prefix.empty() || !line.starts_with(prefix)) return false;
  if (exact) return line == prefix;
  if (!line.ends_with(':')) return false;
  if (rest.empty()) return true;
  std::string_view after = line.substr(prefix.size());
  after.remove_suffix(1);
  return FoldCaseSimple(TrimSpace(after)) == FoldCaseSimple(rest);
}

bool Prompt::Matches(std::string_view line) const {
  for (const Form& form : forms) {
    if (form.Matches(line)) return true;
  }
  return false;
}

std::optional<std::string_view> KindWord(std::string_view kind) {
  if (kind == "password") return "password";
  if (kind == "passphrase") return "key passphrase";
  if (kind == "sudo") return "sudo password";
  return std::nullopt;
}

std::vector<Form> PasswordForms(std::string_view user, std::string_view host) {
  if (user.empty() || host.empty() || user.find('@') != std::string_view::npos ||
      host.find('@') != std::string_view::npos) {
    return {};
  }
  const std::string target = std::string(user) + "@" + std::string(host);
  return {Form{.prefix = target + "'s password:", .exact = true},
          Form{.prefix = "(" + target + ") ", .rest = "password"}};
}

std::vector<Form> PassphraseForms(std::string_view key_path) {
  return {Form{.prefix = "Enter passphrase for key '" +
                         std::string(key_path.substr(0, kKeyPathBytes)) + "'"}};
}

std::vector<Form> SudoForms(std::string_view user) {
  if (user.empty() || user.find(':') != std::string_view::npos || HasRune(user, IsSpace) ||
      HasRune(user, Unprintable)) {
    return {};
  }
  return {Form{.prefix = "[sudo] password for " + std::string(user) + ":", .exact = true}};
}

std::vector<Form> AnyPasswordPromptForms() { return {Form{.words = {"password", "passphrase"}}}; }

rorara::Result<std::vector<Form>> AgentPromptForms(
    std::string_view text, const std::function<bool(std::string_view)>& looks_like_shell) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return NewError("the prompt is empty");
  if (!ValidUTF8(trimmed)) return NewError("the prompt must be valid UTF-8 text");
  if (RuneCount(trimmed) > kMaxAgentPromptRunes) {
    return NewError("the prompt must be at most " + std::to_string(kMaxAgentPromptRunes) +
                    " characters");
  }
  if (HasRune(trimmed, Unprintable)) {
    return NewError("the prompt must not hold control or invisible formatting characters");
  }
  const std::string_view before_colon = TrimColonsAndSpace(trimmed);
  if (looks_like_shell && (looks_like_shell(trimmed) || looks_like_shell(before_colon))) {
    return NewError("the prompt looks like a shell prompt");
  }
  if (!trimmed.ends_with(':')) return NewError("the prompt must end in a colon");
  if (RuneCount(before_colon) < kMinAgentPromptRunes) {
    return NewError("the prompt must have at least " + std::to_string(kMinAgentPromptRunes) +
                    " characters before its colon");
  }
  return std::vector<Form>{Form{.prefix = std::string(trimmed), .exact = true}};
}

bool Unprintable(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || IsCategory(r, "Cf");
}

}  // namespace rorara::secretprompt
