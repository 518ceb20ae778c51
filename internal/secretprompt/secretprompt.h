// What the prompts look like at which the daemon may type a stored secret into a terminal
// pane. A secret is typed only when the pane's unfinished line is the prompt that asks for
// it, never into a shell: a Prompt carries the forms of the lines that ask for its secret.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace rorara::secretprompt {

// One shape of a prompt line.
struct Form {
  std::string prefix;  // the line begins with it (exact bytes)
  bool exact = false;  // the line is exactly prefix
  // When not exact: what follows prefix before the final colon, compared ignoring letter
  // case; empty means anything.
  std::string rest;
  // A looser form: the line ends in a colon and contains one of these words, ignoring
  // letter case. When set, prefix, exact and rest are not used.
  std::vector<std::string> words;

  // Whether line (white space around it ignored) is this form's prompt.
  bool Matches(std::string_view line) const;
  bool operator==(const Form&) const = default;
};

// One secret that may be typed, with the prompt lines that ask for it.
struct Prompt {
  std::string ref;   // the source's own reference to the secret, opaque here
  std::string kind;  // "password", "passphrase", "sudo", "username", "field"
  std::string host;  // the host or entry name a person sees
  std::vector<Form> forms;
  bool confirm_every_use = false;
  std::string confirm_host;  // the SSH host whose confirmation setting applies
  std::string entry_id;      // the stable identity of a KeePass entry

  // Whether any form matches; a prompt without forms matches nothing.
  bool Matches(std::string_view line) const;
  bool operator==(const Prompt&) const = default;
};

// What a terminal session is armed with to type secrets.
struct Plan {
  std::vector<Prompt> prompts;
  // The secret of a prompt, when one is available.
  std::function<std::optional<std::string>(const Prompt&)> lookup;
  // Writes the audit line of one typing before it happens and gives its reference; a plan
  // without it types nothing.
  std::function<rorara::Result<std::string>(const Prompt&)> record;
  // The outcome of a typing, with the reference from record.
  std::function<void(const Prompt&, const std::string&, const Error&)> done;
};

// The word a card uses for an SSH secret kind: "password", "key passphrase" or "sudo
// password"; none for any other kind.
std::optional<std::string_view> KindWord(std::string_view kind);

// The SSH client's password prompts for user@host (exact "USER@HOST's password:" and the
// keyboard-interactive "(USER@HOST) Password:"); none when either is empty or holds "@".
std::vector<Form> PasswordForms(std::string_view user, std::string_view host);
// The SSH client's passphrase prompt for a key (its path cut to 100 bytes, as the client
// cuts it).
std::vector<Form> PassphraseForms(std::string_view key_path);
// sudo's "[sudo] password for USER:"; none for a user name that is empty or holds ":",
// white space or an unprintable rune.
std::vector<Form> SudoForms(std::string_view user);
// One words form for "password" and "passphrase".
std::vector<Form> AnyPasswordPromptForms();
// One exact form for a prompt text an agent supplied, or a refusal (a plain error whose
// text is the reason). looks_like_shell may be empty.
rorara::Result<std::vector<Form>> AgentPromptForms(
    std::string_view text, const std::function<bool(std::string_view)>& looks_like_shell);

// A control character (U+0000 to U+001F, U+007F to U+009F) or a format character (Cf).
bool Unprintable(char32_t r);

}  // namespace rorara::secretprompt
