// The terminal host: the server's side of the terminal plug-in, over the store's panes and
// driver records and the server's terminal sessions. It owns no state; every method reads
// the server's. The reach rule: a pane id is reachable for a caller when the store has a
// terminal pane with that id in the caller's workspace.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/plugin/terminal/terminal.h"

namespace rorara::state {
struct Pane;
}

namespace rorara::server {

class Server;

namespace terminal = plugin::terminal;

class terminalHost : public terminal::Host, public terminal::FolderChecker {
 public:
  explicit terminalHost(Server& srv) : srv_(srv) {}

  Error CheckSecretPrompt(const std::string& prompt) override;
  Result<std::string> Close(const terminal::Caller& c, const std::string& pane_id) override;
  std::pair<terminal::Pane, std::string> CloseCheck(const terminal::Caller& c,
                                                    const std::string& pane_id) override;
  terminal::DriverRecord Driver(const terminal::Caller& c, const std::string& pane_id) override;
  Error Grant(const terminal::Caller& c, const std::string& pane_id,
              const std::string& kind) override;
  Error GrantSecretTyping(const terminal::Caller& c, const std::string& source,
                          const std::string& pane_id, const plugin::SecretKey& key) override;
  Error Handoff(const terminal::Caller& c, const std::string& pane_id,
                const std::string& note) override;
  Result<std::string> Open(const Context& ctx, const terminal::Caller& c,
                           const std::vector<std::string>& argv, const std::string& cwd,
                           const std::string& title) override;
  bool OwnFinished(const terminal::Caller& c, const std::string& pane_id) override;
  std::optional<terminal::Pane> Pane(const terminal::Caller& c,
                                     const std::string& pane_id) override;
  std::vector<terminal::Pane> Panes(const terminal::Caller& c) override;
  std::optional<terminal::Retired> Retired(const terminal::Caller& c,
                                           const std::string& pane_id) override;
  bool SecretElsewhere(const std::string& source) override;
  bool SecretGranted(const terminal::Caller& c, const std::string& source,
                     const std::string& pane_id, const plugin::SecretKey& key) override;
  Result<secretprompt::Prompt> SecretPrompt(const terminal::Caller& c, const std::string& source,
                                            const std::string& entry, const std::string& kind,
                                            const std::string& prompt) override;
  Error Send(const terminal::Caller& c, const std::string& pane_id,
             std::string_view bytes) override;
  Result<terminal::Snapshot> Snapshot(const terminal::Caller& c,
                                      const std::string& pane_id) override;
  std::string TerminalGrant(const terminal::Caller& c) override;
  Result<std::string> TypeAtPrompt(const Context& ctx, const terminal::Caller& c,
                                   const std::string& pane_id, const std::string& line,
                                   std::chrono::nanoseconds limit) override;
  Result<std::string> TypeSecret(const Context& ctx, const terminal::Caller& c,
                                 const std::string& source, const std::string& pane_id,
                                 const std::string& entry, const std::string& kind,
                                 const std::string& prompt,
                                 std::chrono::nanoseconds limit) override;
  Result<std::shared_ptr<Chan<std::string>>> Watch(const Context& ctx, const terminal::Caller& c,
                                                   const std::string& pane_id) override;

  // terminal::FolderChecker: asked with a limit of 5 seconds.
  std::pair<bool, bool> FolderGone(const std::string& folder) override;

  // Open with keep on opens a helper pane that stays after its command ends.
  Result<std::string> open(const Context& ctx, const terminal::Caller& c,
                           const std::vector<std::string>& argv, const std::string& cwd,
                           const std::string& title, bool keep);

  // A copy of the stored pane when it is reachable for the caller.
  std::optional<state::Pane> reachable(const terminal::Caller& c, const std::string& pane_id);
  // The plug-in's view of a stored terminal pane.
  terminal::Pane view(const state::Pane& p, const terminal::Caller& c);

  // The close checks: an empty word when they pass (out then holds the pane), else the
  // refusal word.
  std::string ownTerminal(const terminal::Caller& c, const std::string& pane_id,
                          std::optional<state::Pane>* out);
  std::string closeCheck(const terminal::Caller& c, const std::string& pane_id,
                         std::optional<state::Pane>* out);
  bool closeBusy(const std::string& pane_id);

 private:
  Server& srv_;
};

// "no terminal pane %s: not found".
Error terminalNotFound(const std::string& pane_id);

}  // namespace rorara::server
