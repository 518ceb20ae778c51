// The error values that cross the plug-in interface and the record of what ran for a call.
// Refusals wrap one of the sentinels, so callers test with Is, never by text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/plugin/callguard/callguard.h"

namespace rorara::plugin {

extern const Error ErrNotFound;  // "not found": an unknown plug-in, tool, command or entry
extern const Error ErrNotReady;  // "not ready": locked, missing, not installed, stopping
// "bad request": wrong arguments or values. The same error the call guards wrap.
inline const Error& ErrBadInput = callguard::ErrBadInput;

// "the call changed while it waited for approval (a host or its settings changed); call
// again".
extern const Error ErrCallChanged;
// "the call changed while it waited for approval; call again": the browser login grant that
// authorised a waiting call no longer holds. Is(ErrLoginGrantChanged, ErrCallChanged) holds.
extern const Error ErrLoginGrantChanged;

// A call that runs without a card met something a person has to approve first.
struct NeedsCardError {
  std::string detail;
};
// "a person has to say yes to DETAIL before this call runs; call again and it asks on a card
// naming it".
Error NeedsCard(std::string detail);

// A reference to a stored KeePass entry that cannot be used. The text is the kind's
// sentence (the kind itself for an unknown kind) and " (DETAIL)" when there is a detail; it
// wraps ErrNotReady for "keepass_locked" and ErrBadInput for every other kind.
struct EntryRefError {
  std::string kind;
  std::string detail;
};
Error EntryRef(std::string kind, std::string detail = {});

// What ran for one call.
struct Execution {
  std::string phase;    // "refused", "launch_failed", "running", "exited", "timed_out",
                        // "disconnected"
  std::string started;  // "yes", "no" or "unknown"
  std::string ended;    // "yes", "no" or "unknown"
  std::optional<int64_t> exit_code;
  std::string handle;  // where the work can be followed, such as a pane
  std::string next;    // one sentence for the agent: what to do next

  RORARA_JSON_RECORD(Execution);
  bool operator==(const Execution&) const = default;
};

// An error that carries its Execution. Its text is the error's text and it wraps the error.
struct ExecutionError {
  Execution execution;
};
Error WithExecution(Error err, Execution execution);

// Nothing ran: phase "refused", started and ended "no".
Error Refused(Error err, std::string next);
// The command could not start: phase "launch_failed", started and ended "no".
Error LaunchFailed(Error err, std::string next);
// The Execution of the first ExecutionError in the error's chain.
std::optional<Execution> ExecutionOf(const Error& err);
// True when the chain holds an ExecutionError whose phase is "refused": nothing ran and the
// agent may correct the call.
bool IsRefusal(const Error& err);

// A command text that goes on one command line: no NUL byte, and at most 30720 bytes on
// "windows" or 131071 bytes elsewhere. Refusals are Refused errors wrapping ErrBadInput.
Error CheckCommandLineOn(std::string_view os, std::string_view tool, std::string_view field,
                         std::string_view command);
// The same for the system the daemon runs on.
Error CheckCommandLine(std::string_view tool, std::string_view field, std::string_view command);

}  // namespace rorara::plugin
