#include "internal/plugin/errors.h"

#include <fmt/format.h>

namespace rorara::plugin {

constexpr auto O = json::kOmitEmpty;

const Error ErrNotFound = Sentinel("not found");
const Error ErrNotReady = Sentinel("not ready");
const Error ErrCallChanged = Sentinel(
    "the call changed while it waited for approval (a host or its settings changed); call "
    "again");
const Error ErrLoginGrantChanged =
    MakeError("the call changed while it waited for approval; call again", {ErrCallChanged});

RORARA_JSON_FIELDS(Execution, json::Field("phase", &S::phase), json::Field("started", &S::started),
                   json::Field("ended", &S::ended), json::Field("exit_code", &S::exit_code, O),
                   json::Field("handle", &S::handle, O), json::Field("next", &S::next, O));

Error NeedsCard(std::string detail) {
  std::string text = "a person has to say yes to " + detail +
                     " before this call runs; call again and it asks on a card naming it";
  return Typed(NeedsCardError{std::move(detail)}, std::move(text));
}

Error EntryRef(std::string kind, std::string detail) {
  std::string text;
  if (kind == "keepass_locked") {
    text = "KeePass locked: unlock KeePass and try again";
  } else if (kind == "entry_gone") {
    text =
        "entry gone: the KeePass entry was deleted or moved to the recycle bin; pick another "
        "entry";
  } else if (kind == "field_empty") {
    text = "field empty: the KeePass entry has no value in that field";
  } else if (kind == "database_not_here") {
    text = "database not on this machine: this machine's KeePass does not hold that database";
  } else if (kind == "field_invalid") {
    text = "field invalid: the KeePass value cannot be used here";
  } else {
    text = kind;
  }
  if (!detail.empty()) text += " (" + detail + ")";
  const Error& cause = kind == "keepass_locked" ? ErrNotReady : ErrBadInput;
  return Typed(EntryRefError{std::move(kind), std::move(detail)}, std::move(text), {cause});
}

Error WithExecution(Error err, Execution execution) {
  std::string text = err.text();
  return Typed(ExecutionError{std::move(execution)}, std::move(text), {std::move(err)});
}

Error Refused(Error err, std::string next) {
  return WithExecution(
      std::move(err),
      Execution{.phase = "refused", .started = "no", .ended = "no", .next = std::move(next)});
}

Error LaunchFailed(Error err, std::string next) {
  return WithExecution(
      std::move(err),
      Execution{.phase = "launch_failed", .started = "no", .ended = "no", .next = std::move(next)});
}

std::optional<Execution> ExecutionOf(const Error& err) {
  if (const ExecutionError* e = As<ExecutionError>(err)) return e->execution;
  return std::nullopt;
}

bool IsRefusal(const Error& err) {
  std::optional<Execution> e = ExecutionOf(err);
  return e && e->phase == "refused";
}

Error CheckCommandLineOn(std::string_view os, std::string_view tool, std::string_view field,
                         std::string_view command) {
  if (command.find('\0') != std::string_view::npos) {
    return Refused(Errorf("{}: {} holds a NUL byte, which no command line can carry: {}", tool,
                          field, ErrBadInput),
                   "remove the NUL byte from " + std::string(field) + " and call again");
  }
  const size_t limit = os == "windows" ? 30720 : 131071;
  if (command.size() > limit) {
    return Refused(Errorf("{}: {} is {} bytes, over the {} bytes one command line can carry: {}",
                          tool, field, command.size(), limit, ErrBadInput),
                   "put the script in a file on the target (sftp_put for a host) and run that "
                   "file, or split the work into smaller commands");
  }
  return {};
}

Error CheckCommandLine(std::string_view tool, std::string_view field, std::string_view command) {
  return CheckCommandLineOn("linux", tool, field, command);
}

}  // namespace rorara::plugin
