// The plug-in record, its fixed texts and errors, the keep-open wrapper, and the dispatch of
// Call, NeedsGrant, Preview and Grant to the operation of each tool.
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/plugin/grants.h"
#include "internal/plugin/terminal/terminal.h"

namespace rorara::plugin::terminal {

const Error ErrPersonHolds = Sentinel("the person holds this terminal");
const Error ErrNotDriver = Sentinel("the caller does not drive this terminal");
const Error ErrExited = Sentinel("the process has exited");
const Error ErrSecretWaiting =
    Sentinel("a stored secret is waiting for its prompt in this terminal");

namespace {

// Built on first use: the framework's sentinels are constants of another file.
Error Refusal(std::string_view text, const Error& wraps) { return Errorf("{}: {}", text, wraps); }

constexpr std::string_view kKeepOpenSuffix = "; exec \"${SHELL:-/bin/sh}\" -l";

}  // namespace

const Error& errPersonHolds() {
  static const Error e = Refusal(
      "the person has taken over this terminal; do not reclaim it unless they ask you to, then "
      "call terminal_takeover",
      ErrNotReady);
  return e;
}
const Error& errProcessExited() {
  static const Error e = Refusal("the process has exited", ErrNotReady);
  return e;
}
const Error& errNotDriverSend() {
  static const Error e =
      Refusal("you do not drive this terminal; call terminal_takeover", ErrNotReady);
  return e;
}
const Error& errNotDriverHandoff() {
  static const Error e = Refusal("you do not drive this terminal", ErrNotReady);
  return e;
}
const Error& errPaneChangedHands() {
  static const Error e = Refusal("the pane changed hands; call again", ErrNotReady);
  return e;
}
const Error& errSecretWaiting() {
  static const Error e = Refusal(kSecretWaitingSentence, ErrNotReady);
  return e;
}
const Error& errNothingToSendArgs() {
  static const Error e = Refusal("give text, keys or both", ErrBadInput);
  return e;
}
const Error& errCommandText() {
  static const Error e = Refusal(
      "the command must be one line of text without control, bidi, zero-width, tag or blank "
      "formatting characters",
      ErrBadInput);
  return e;
}

Error decodeArgsError() {
  return Errorf("the arguments are not the documented shape: {}", ErrBadInput);
}

std::string DriverWord(const DriverRecord& rec, const std::string& caller_pane) {
  if (rec.state == "agent") return rec.agent_pane == caller_pane ? "you" : "other_agent";
  if (rec.state == "human") return "person";
  return "free";
}

std::string vendorLabel(std::string_view vendor) {
  if (vendor.empty()) return "An agent";
  std::string out(vendor);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::vector<std::string> KeepOpenArgv(std::string_view goos, std::string_view command) {
  if (command.empty() || goos == "windows") return {};
  return {"/bin/sh", "-c", std::string(command) + std::string(kKeepOpenSuffix)};
}

std::optional<std::string> UnwrapKeepOpen(const std::vector<std::string>& argv) {
  if (argv.size() != 3 || argv[0] != "/bin/sh" || argv[1] != "-c" ||
      !argv[2].ends_with(kKeepOpenSuffix)) {
    return std::nullopt;
  }
  return argv[2].substr(0, argv[2].size() - kKeepOpenSuffix.size());
}

std::string SystemWord() { return "linux"; }

rorara::Result<Caller> callerOf(const WorkspaceRef& ws) {
  if (ws.caller_pane.empty() || ws.id.empty()) {
    return Errorf("the terminal tools are only for an agent pane: {}", ErrBadInput);
  }
  return Caller{.pane_id = ws.caller_pane,
                .workspace_id = ws.id,
                .vendor = ws.caller_vendor,
                .cwd = ws.caller_cwd};
}

Error notFound(const std::string& pane_id) {
  return Errorf("no terminal pane {}: {}", pane_id, ErrNotFound);
}

Plugin::Plugin(std::shared_ptr<Host> host, std::string goos)
    : host_(std::move(host)), goos_(std::move(goos)) {}

rorara::Result<plugin::Result> Plugin::Action(const CallContext&, const std::string& name,
                                              const Inputs&) {
  return Errorf("terminal has no action {}: {}", Quote(name), ErrNotFound);
}

Error Plugin::Configure(const Values&) { return {}; }

rorara::Result<std::vector<Option>> Plugin::Options(const CallContext&, const std::string&,
                                                    const std::string&, const WorkspaceRef&) {
  return Errorf("terminal has no pickers: {}", ErrNotFound);
}

rorara::Result<plugin::Result> Plugin::Run(const CallContext&, const std::string& command,
                                           const std::optional<Option>&, const Inputs&,
                                           const WorkspaceRef&) {
  return Errorf("terminal has no command {}: {}", Quote(command), ErrNotFound);
}

plugin::Status Plugin::Status(const CallContext&) {
  return plugin::Status{.state = "ready",
                        .summary = "Agents can work in this machine's terminal panes"};
}

namespace {
Error NoTool(const std::string& tool) {
  return Errorf("terminal has no tool {}: {}", Quote(tool), ErrNotFound);
}
}  // namespace

rorara::Result<CallResult> Plugin::Call(const CallContext& ctx, const std::string& tool,
                                        std::string_view args, const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(Caller c, callerOf(ws));
  if (tool == "terminal_list") return list(c);
  if (tool == "terminal_open") return open(ctx, c, args);
  if (tool == "terminal_read") return read(c, args);
  if (tool == "terminal_send") return send(ctx, c, args);
  if (tool == "terminal_handoff") return handoff(c, args);
  if (tool == "terminal_takeover") return takeover(c, args);
  if (tool == "terminal_type_secret") return typeSecret(ctx, c, args);
  if (tool == "terminal_close") return close(c, args);
  return NoTool(tool);
}

rorara::Result<GrantNeed> Plugin::NeedsGrant(const std::string& tool, std::string_view args,
                                             const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(Caller c, callerOf(ws));
  if (tool == "terminal_type_secret") return typeSecretNeedsGrant(c, args);
  if (tool == "terminal_close") return closeNeedsGrant(c, args);
  if (tool == "terminal_open") return openNeedsGrant(c, args);
  if (tool == "terminal_read") return readNeedsGrant(c, args);
  if (tool == "terminal_send") return sendNeedsGrant(c, args);
  if (tool == "terminal_takeover") return takeoverNeedsGrant(c, args);
  // terminal_list, terminal_handoff and unknown names never put a grant question.
  return GrantNeed{};
}

rorara::Result<plugin::Preview> Plugin::Preview(const std::string& tool, std::string_view args,
                                                const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(Caller c, callerOf(ws));
  if (tool == "terminal_list") {
    return plugin::Preview{.command_line = "list the terminal panes in this workspace"};
  }
  if (tool == "terminal_open") return openPreview(c, args);
  if (tool == "terminal_read") return readPreview(c, args);
  if (tool == "terminal_send") return sendPreview(c, args);
  if (tool == "terminal_handoff") return handoffPreview(c, args);
  if (tool == "terminal_takeover") return takeoverPreview(c, args);
  if (tool == "terminal_type_secret") return typeSecretPreview(c, args);
  if (tool == "terminal_close") return closePreview(c, args);
  return NoTool(tool);
}

Error Plugin::Grant(const GrantRequest& request, const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(Caller c, callerOf(ws));
  RETURN_IF_ERROR(reachable(c, request.pane_id).error());
  if (request.kind != "secret") {
    RETURN_IF_ERROR(host_->Grant(c, request.pane_id, request.kind));
    markGranted(c, request.pane_id);
    return {};
  }
  if (request.supply || request.secret_confirm_every_use || !request.workspace_secret) return {};
  const GrantRequest::WorkspaceSecret& s = *request.workspace_secret;
  return host_->GrantSecretTyping(c, s.source, request.pane_id,
                                  SecretKey{s.source, s.entry, s.secret, s.prompt});
}

std::string Plugin::UnlocksFirst(const std::string&, std::string_view, const WorkspaceRef&) {
  return {};
}

rorara::Result<terminal::Pane> Plugin::reachable(const Caller& c, const std::string& pane_id) {
  std::optional<terminal::Pane> p = host_->Pane(c, pane_id);
  if (!p) return notFound(pane_id);
  return *std::move(p);
}

bool Plugin::takeGranted(const Caller& c, const std::string& pane_id) {
  std::lock_guard lock(mu_);
  return granted_.erase(GrantKey{c.pane_id, pane_id}) > 0;
}
void Plugin::markGranted(const Caller& c, const std::string& pane_id) {
  std::lock_guard lock(mu_);
  granted_.insert(GrantKey{c.pane_id, pane_id});
}
bool Plugin::isMine(const Caller& c, const std::string& pane_id) {
  std::lock_guard lock(mu_);
  return mine_.count(GrantKey{c.pane_id, pane_id}) > 0;
}
void Plugin::markMine(const Caller& c, const std::string& pane_id) {
  std::lock_guard lock(mu_);
  mine_.insert(GrantKey{c.pane_id, pane_id});
}

}  // namespace rorara::plugin::terminal
