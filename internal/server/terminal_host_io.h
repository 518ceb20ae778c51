// What the terminal tools of agents do to terminal panes, over the server's state: which panes
// a calling agent pane may reach, opening a pane beside it, reading what a pane retains,
// typing as its driver, watching its output and handing it to the person. The terminal
// plug-in's host forwards to these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/state/pane.h"

namespace rorara::server {

class Server;

// "the process has exited": typing into a pane whose process is gone.
extern const Error ErrExited;

// The calling agent pane, as the terminal plug-in built it from the call.
struct TerminalCaller {
  std::string pane_id;
  std::string workspace_id;
  std::string vendor;
  std::string cwd;
};

// "no terminal pane ID: not found", wrapping the plug-in framework's not-found sentinel.
Error terminalNotFound(const std::string& pane_id);

// A copy of the pane when it is a terminal pane of the caller's workspace.
std::optional<state::Pane> reachableTerminal(Server& srv, const TerminalCaller& caller,
                                             const std::string& pane_id);

// What a read replays: the saved scroll-back and the live output ring, the pane's size and
// its exit.
struct TerminalSnapshot {
  std::string data;
  int64_t cols = 0;
  int64_t rows = 0;
  bool exited = false;
  std::optional<int64_t> exit_code;
};

// Opens a terminal pane in the caller's tab running argv (a plain shell when empty), titled
// when title is given, and makes the caller its driver. keep marks a helper pane that stays
// after its command ends. Answers the new pane's id.
Result<std::string> openTerminalFor(Server& srv, const Context& ctx, const TerminalCaller& caller,
                                    const std::vector<std::string>& argv,
                                    const std::string& folder, const std::string& title,
                                    bool keep);

Result<TerminalSnapshot> terminalSnapshot(Server& srv, const TerminalCaller& caller,
                                          const std::string& pane_id);

// Types input into the pane as its driver: ErrPersonHolds, ErrNotDriver or ErrExited when it
// may not.
Error sendToTerminal(Server& srv, const TerminalCaller& caller, const std::string& pane_id,
                     std::string_view input);

// The pane's output from now on, one chunk per item, closed when its process exits (at once
// when it has already, or when no session runs), when the watch falls too far behind, or
// when ctx ends.
using OutputStream = std::shared_ptr<Chan<std::string>>;
Result<OutputStream> watchTerminal(Server& srv, const Context& ctx, const TerminalCaller& caller,
                                   const std::string& pane_id);

// Makes the caller the pane's driver by grant kind "grant", "transfer" or "reclaim".
Error grantTerminal(Server& srv, const TerminalCaller& caller, const std::string& pane_id,
                    const std::string& kind);

// Hands a pane the caller drives to the person with a note; ErrNotDriver when it does not
// drive it.
Error handoffTerminal(Server& srv, const TerminalCaller& caller, const std::string& pane_id,
                      const std::string& note);

// Whether the folder is missing, and whether that was decided within 5 seconds.
std::pair<bool, bool> terminalFolderGone(const std::string& folder);

}  // namespace rorara::server
