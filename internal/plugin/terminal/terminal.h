// The terminal plug-in: the agents' tools over the terminal panes of their own workspace
// (list, open, read, send, hand over, take over, type a stored secret, close). The plug-in
// keeps no terminal state of its own beyond two small sets; everything about panes, their
// drivers, sessions and output it asks of Host, which the server implements.
//
// Locking: `mu_` guards `granted_` and `mine_` only, for one set operation at a time, and is
// never held while a Host method runs. Host methods do their own locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/plugin/plugin.h"
#include "internal/secretprompt/secretprompt.h"

namespace rorara {
class Context;
template <typename T>
class Chan;
}  // namespace rorara

namespace rorara::plugin {
struct SecretKey;  // grants.h
}  // namespace rorara::plugin

namespace rorara::plugin::terminal {

// The calling agent pane, as every Host method receives it.
struct Caller {
  std::string pane_id;
  std::string workspace_id;
  std::string vendor;  // "claude", "codex", or empty
  std::string cwd;
  bool operator==(const Caller&) const = default;
};

// One terminal pane as one caller sees it.
struct Pane {
  std::string id;
  std::string title;
  std::string cwd;
  std::string command;  // the keep-open wrapper removed; empty for a plain shell
  bool running = false;
  std::string driver;  // a driver word: "you", "other_agent", "person" or "free"
  int64_t cols = 0;
  bool operator==(const Pane&) const = default;
};

// The pane's driver record as the host reads it: state "agent", "human" or "free", the
// agent pane that drives (or drove, before the person took it) and that pane's vendor.
struct DriverRecord {
  std::string state;
  std::string agent_pane;
  std::string vendor;
  bool operator==(const DriverRecord&) const = default;
};

// What a read replays: the saved scroll-back followed by the live session's output ring.
struct Snapshot {
  std::string data;
  int64_t cols = 0;
  int64_t rows = 0;
  bool exited = false;
  std::optional<int64_t> exit_code;
};

// A helper pane whose command exited and which the daemon removed, kept for its opener.
struct Retired {
  std::string pane_id;
  std::string owner;
  std::string title;
  std::string output;
  std::optional<int64_t> exit_code;
  std::chrono::system_clock::time_point retired_at{};  // SystemTime
};

// The daemon's side of the plug-in. A method given a pane id works only on a terminal pane of
// the caller's workspace (Retired only on the caller's own retired helpers).
class Host {
 public:
  virtual ~Host() = default;

  virtual Error CheckSecretPrompt(const std::string& prompt) = 0;
  // Closes a terminal the caller opened: an empty word when closed, else a refusal word.
  virtual rorara::Result<std::string> Close(const Caller& c, const std::string& pane_id) = 0;
  virtual std::pair<terminal::Pane, std::string> CloseCheck(const Caller& c,
                                                            const std::string& pane_id) = 0;
  virtual DriverRecord Driver(const Caller& c, const std::string& pane_id) = 0;
  // Makes the caller the driver for kind "grant", "transfer" or "reclaim".
  virtual Error Grant(const Caller& c, const std::string& pane_id, const std::string& kind) = 0;
  virtual Error GrantSecretTyping(const Caller& c, const std::string& source,
                                  const std::string& pane_id, const SecretKey& key) = 0;
  virtual Error Handoff(const Caller& c, const std::string& pane_id, const std::string& note) = 0;
  // Opens a pane in the caller's tab running argv (a shell when empty) and drives it.
  virtual rorara::Result<std::string> Open(const Context& ctx, const Caller& c,
                                           const std::vector<std::string>& argv,
                                           const std::string& cwd, const std::string& title) = 0;
  virtual bool OwnFinished(const Caller& c, const std::string& pane_id) = 0;
  // The pane's view when it is reachable.
  virtual std::optional<terminal::Pane> Pane(const Caller& c, const std::string& pane_id) = 0;
  // Every terminal pane of the caller's workspace in workspace, tab and pane order.
  virtual std::vector<terminal::Pane> Panes(const Caller& c) = 0;
  virtual std::optional<terminal::Retired> Retired(const Caller& c, const std::string& pane_id) = 0;
  virtual bool SecretElsewhere(const std::string& source) = 0;
  virtual bool SecretGranted(const Caller& c, const std::string& source, const std::string& pane_id,
                             const SecretKey& key) = 0;
  virtual rorara::Result<secretprompt::Prompt> SecretPrompt(const Caller& c,
                                                            const std::string& source,
                                                            const std::string& entry,
                                                            const std::string& kind,
                                                            const std::string& prompt) = 0;
  // Types bytes as the pane's driver: ErrPersonHolds, ErrNotDriver, ErrSecretWaiting,
  // ErrExited, or the wrapped write failure.
  virtual Error Send(const Caller& c, const std::string& pane_id, std::string_view bytes) = 0;
  virtual rorara::Result<terminal::Snapshot> Snapshot(const Caller& c,
                                                      const std::string& pane_id) = 0;
  // The terminal helper grant covering the caller's workspace on this machine, or empty.
  virtual std::string TerminalGrant(const Caller& c) = 0;
  // Waits for the first shell prompt and types line: "typed", "exited", "refused",
  // "cancelled", "timed_out" or "person_typed".
  virtual rorara::Result<std::string> TypeAtPrompt(const Context& ctx, const Caller& c,
                                                   const std::string& pane_id,
                                                   const std::string& line,
                                                   std::chrono::nanoseconds limit) = 0;
  virtual rorara::Result<std::string> TypeSecret(const Context& ctx, const Caller& c,
                                                 const std::string& source,
                                                 const std::string& pane_id,
                                                 const std::string& entry, const std::string& kind,
                                                 const std::string& prompt,
                                                 std::chrono::nanoseconds limit) = 0;
  // The pane's output from now on, closed when the process exits or ctx ends.
  virtual rorara::Result<std::shared_ptr<Chan<std::string>>> Watch(const Context& ctx,
                                                                   const Caller& c,
                                                                   const std::string& pane_id) = 0;
};

// Optional host interfaces, found with dynamic_cast.
class FolderChecker {
 public:
  virtual ~FolderChecker() = default;
  // Whether the folder is missing, and whether that could be decided in time.
  virtual std::pair<bool, bool> FolderGone(const std::string& folder) = 0;
};
class KeePassRefHost {
 public:
  virtual ~KeePassRefHost() = default;
  virtual bool SecretInKeePass(const Caller& c, const std::string& entry,
                               const std::string& kind) = 0;
};

// The host's errors, recognised by identity.
extern const Error ErrPersonHolds;  // "the person holds this terminal"
extern const Error ErrNotDriver;    // "the caller does not drive this terminal"
extern const Error ErrExited;       // "the process has exited"
extern const Error
    ErrSecretWaiting;  // "a stored secret is waiting for its prompt in this terminal"

inline constexpr std::string_view kSecretWaitingSentence =
    "a stored secret is waiting for its prompt in this terminal; wait for terminal_type_secret "
    "to answer";

// What agents read. Each wraps ErrNotReady or ErrBadInput, so the spine still knows it.
const Error& errPersonHolds();
const Error& errProcessExited();
const Error& errNotDriverSend();
const Error& errNotDriverHandoff();
const Error& errPaneChangedHands();
const Error& errSecretWaiting();
const Error& errNothingToSendArgs();
const Error& errCommandText();

// The driver word of a record relative to the caller.
std::string DriverWord(const DriverRecord& rec, const std::string& caller_pane);
// "An agent" for an empty vendor, else the vendor with its first letter in upper case.
std::string vendorLabel(std::string_view vendor);

// The keep-open wrapper: elsewhere than on "windows" a command runs as /bin/sh -c and the
// pane's login shell takes over when it ends. Empty for no command.
std::vector<std::string> KeepOpenArgv(std::string_view goos, std::string_view command);
// The wrapped command of a keep-open argv, or nothing.
std::optional<std::string> UnwrapKeepOpen(const std::vector<std::string>& argv);

// The system word of the machine the daemon runs on ("linux" here).
std::string SystemWord();

// The caller of a call, or "the terminal tools are only for an agent pane: bad request".
rorara::Result<Caller> callerOf(const WorkspaceRef& ws);
// "no terminal pane %s: not found".
Error notFound(const std::string& pane_id);

// Decodes the arguments of a tool: empty, blank or null leave out as it was; anything that is
// not the documented shape is "the arguments are not the documented shape: bad request".
Error decodeArgsError();
template <class T>
Error decodeArgs(std::string_view raw, T& out) {
  std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  if (json::Decode(t, out)) return decodeArgsError();
  return {};
}

class Plugin : public plugin::Plugin, public plugin::Granter, public plugin::OtherUnlocker {
 public:
  Plugin(std::shared_ptr<Host> host, std::string goos);
  static std::shared_ptr<Plugin> New(std::shared_ptr<Host> host) {
    return std::make_shared<Plugin>(std::move(host), SystemWord());
  }

  const std::string& goos() const { return goos_; }
  Host& host() { return *host_; }

  // plugin::Plugin.
  rorara::Result<plugin::Result> Action(const CallContext& ctx, const std::string& name,
                                        const Inputs& inputs) override;
  rorara::Result<CallResult> Call(const CallContext& ctx, const std::string& tool,
                                  std::string_view args, const WorkspaceRef& ws) override;
  Error Configure(const Values& values) override;
  plugin::Manifest Manifest() override;
  rorara::Result<std::vector<Option>> Options(const CallContext& ctx, const std::string& picker,
                                              const std::string& query,
                                              const WorkspaceRef& ws) override;
  rorara::Result<plugin::Preview> Preview(const std::string& tool, std::string_view args,
                                          const WorkspaceRef& ws) override;
  rorara::Result<plugin::Result> Run(const CallContext& ctx, const std::string& command,
                                     const std::optional<Option>& option, const Inputs& inputs,
                                     const WorkspaceRef& ws) override;
  plugin::Status Status(const CallContext& ctx) override;

  // plugin::Granter.
  rorara::Result<GrantNeed> NeedsGrant(const std::string& tool, std::string_view args,
                                       const WorkspaceRef& ws) override;
  Error Grant(const GrantRequest& request, const WorkspaceRef& ws) override;

  // plugin::OtherUnlocker.
  std::string UnlocksFirst(const std::string& tool, std::string_view args,
                           const WorkspaceRef& ws) override;

  // The marks of the sets; each takes mu_ for its one operation.
  bool takeGranted(const Caller& c, const std::string& pane_id);
  void markGranted(const Caller& c, const std::string& pane_id);
  bool isMine(const Caller& c, const std::string& pane_id);
  void markMine(const Caller& c, const std::string& pane_id);

  // The pane's view, or notFound.
  rorara::Result<terminal::Pane> reachable(const Caller& c, const std::string& pane_id);

  // The tools, one per file of this folder.
  rorara::Result<CallResult> list(const Caller& c);
  rorara::Result<CallResult> open(const CallContext& ctx, const Caller& c, std::string_view args);
  rorara::Result<CallResult> read(const Caller& c, std::string_view args);
  rorara::Result<CallResult> send(const CallContext& ctx, const Caller& c, std::string_view args);
  rorara::Result<CallResult> handoff(const Caller& c, std::string_view args);
  rorara::Result<CallResult> takeover(const Caller& c, std::string_view args);
  rorara::Result<CallResult> typeSecret(const CallContext& ctx, const Caller& c,
                                        std::string_view args);
  rorara::Result<CallResult> close(const Caller& c, std::string_view args);

  // The grant question and card of each tool but list and handoff, which never ask.
  rorara::Result<GrantNeed> openNeedsGrant(const Caller& c, std::string_view args);
  rorara::Result<GrantNeed> readNeedsGrant(const Caller& c, std::string_view args);
  rorara::Result<GrantNeed> sendNeedsGrant(const Caller& c, std::string_view args);
  rorara::Result<GrantNeed> takeoverNeedsGrant(const Caller& c, std::string_view args);
  rorara::Result<GrantNeed> typeSecretNeedsGrant(const Caller& c, std::string_view args);
  rorara::Result<GrantNeed> closeNeedsGrant(const Caller& c, std::string_view args);
  rorara::Result<plugin::Preview> openPreview(const Caller& c, std::string_view args);
  rorara::Result<plugin::Preview> readPreview(const Caller& c, std::string_view args);
  rorara::Result<plugin::Preview> sendPreview(const Caller& c, std::string_view args);
  rorara::Result<plugin::Preview> handoffPreview(const Caller& c, std::string_view args);
  rorara::Result<plugin::Preview> takeoverPreview(const Caller& c, std::string_view args);
  rorara::Result<plugin::Preview> typeSecretPreview(const Caller& c, std::string_view args);
  rorara::Result<plugin::Preview> closePreview(const Caller& c, std::string_view args);
  // The host's close check, "unknown" turned into "already" for a pane this caller closed.
  std::pair<terminal::Pane, std::string> closeCheck(const Caller& c, const std::string& pane_id);

 private:
  struct GrantKey {
    std::string caller;
    std::string pane;
    auto operator<=>(const GrantKey&) const = default;
  };

  const std::shared_ptr<Host> host_;
  const std::string goos_;
  std::mutex mu_;
  std::set<GrantKey> granted_;  // guarded by mu_
  std::set<GrantKey> mine_;     // guarded by mu_; never shrinks
};

// The tool records the manifest lists, fresh on every call, in the manifest's order.
std::vector<Tool> Tools();

}  // namespace rorara::plugin::terminal
