// The plug-in interface and the optional interfaces the host looks for at run time (with
// dynamic_cast). PaneRunner goes the other way: the host offers it to plug-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/manifest.h"
#include "internal/secretprompt/secretprompt.h"

namespace rorara::plugin {

class CallContext;

class Plugin {
 public:
  virtual ~Plugin() = default;

  // Runs a manifest action a person started from a client.
  virtual rorara::Result<plugin::Result> Action(const CallContext& ctx, const std::string& name,
                                                const Inputs& inputs) = 0;
  // Runs one agent tool call after the host's checks; args is one JSON object.
  virtual rorara::Result<CallResult> Call(const CallContext& ctx, const std::string& tool,
                                          std::string_view args, const WorkspaceRef& ws) = 0;
  // Takes the machine-wide setting values: the coerced defaults overlaid with the stored
  // values.
  virtual Error Configure(const Values& values) = 0;
  // The current declaration; may change while the plug-in lives. Called under the
  // registry's lock: it must not call back into the registry.
  virtual plugin::Manifest Manifest() = 0;
  // The entries of a picker; the host shows at most the first 50.
  virtual rorara::Result<std::vector<Option>> Options(const CallContext& ctx,
                                                      const std::string& picker,
                                                      const std::string& query,
                                                      const WorkspaceRef& ws) = 0;
  // What the approval card of this call shows and which gates it passes.
  virtual rorara::Result<plugin::Preview> Preview(const std::string& tool, std::string_view args,
                                                  const WorkspaceRef& ws) = 0;
  // Runs a person-run command; option is absent when the command has no picker.
  virtual rorara::Result<plugin::Result> Run(const CallContext& ctx, const std::string& command,
                                             const std::optional<Option>& option,
                                             const Inputs& inputs, const WorkspaceRef& ws) = 0;
  virtual plugin::Status Status(const CallContext& ctx) = 0;
};

// Closed once at daemon shutdown, in registration order.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

// Told each time stored settings are applied while the plug-in is stored as switched off.
class Disabler {
 public:
  virtual ~Disabler() = default;
  virtual void Disabled() = 0;
};

// Checks the machine values as they will be after a change (defaults overlaid). Runs under
// the registry's lock.
class SettingsValidator {
 public:
  virtual ~SettingsValidator() = default;
  virtual Error ValidateSettings(const Values& values) = 0;
};

// The first step of every agent tool call; a refusal ends the call as refused.
class RequestValidator {
 public:
  virtual ~RequestValidator() = default;
  virtual Error ValidateCall(const std::string& tool, std::string_view args) = 0;
};

// Runs in place of Call for every decided call, with the preview it was decided on.
class ApprovedCaller {
 public:
  virtual ~ApprovedCaller() = default;
  virtual rorara::Result<CallResult> CallApproved(const CallContext& ctx, const std::string& tool,
                                                  std::string_view args, const WorkspaceRef& ws,
                                                  const plugin::Preview& approved) = 0;
};

// Whether a login the call would use is equivalent to root on its host.
class RootEquivalenceChecker {
 public:
  virtual ~RootEquivalenceChecker() = default;
  virtual bool RootEquivalent(const CallContext& ctx, const WorkspaceRef& ws,
                              const LoginGate& gate) = 0;
};

// Whether the sources the call's target is linked to still hold.
class LinkedSourceChecker {
 public:
  virtual ~LinkedSourceChecker() = default;
  virtual bool LinkedSourcesHold(const CallContext& ctx, const std::string& tool,
                                 std::string_view args, const WorkspaceRef& ws) = 0;
};

// The id of another plug-in that must be unlocked before this call can run; empty for none.
class OtherUnlocker {
 public:
  virtual ~OtherUnlocker() = default;
  virtual std::string UnlocksFirst(const std::string& tool, std::string_view args,
                                   const WorkspaceRef& ws) = 0;
};

// Offered by the host: runs argv in a new terminal pane, answers the listed secret prompts
// and waits up to timeout.
class PaneRunner {
 public:
  virtual ~PaneRunner() = default;
  virtual rorara::Result<PaneRun> RunInPane(const CallContext& ctx, const std::string& plugin_id,
                                            const WorkspaceRef& ws,
                                            const std::vector<std::string>& argv,
                                            const std::string& cwd, const std::string& title,
                                            const std::vector<secretprompt::Prompt>& prompts,
                                            std::chrono::nanoseconds timeout) = 0;
};

// The answer to a grant question: not needed (the tool's policy decides), needed without
// a request (the caller may already do this: it runs without a card), or needed with the
// request a person or a standing grant must satisfy first.
struct GrantNeed {
  std::optional<GrantRequest> request;
  bool needed = false;
};

// A request means a person must grant something before the call; an error refuses it.
class Granter {
 public:
  virtual ~Granter() = default;
  virtual rorara::Result<GrantNeed> NeedsGrant(const std::string& tool, std::string_view args,
                                               const WorkspaceRef& ws) = 0;
  virtual Error Grant(const GrantRequest& request, const WorkspaceRef& ws) = 0;
};

// A source of secrets to type at prompts. The generation changes on every unlock, so a
// prepared secret is used only while it is unchanged.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  virtual rorara::Result<secretprompt::Prompt> EntryPrompt(const std::string& entry,
                                                           const std::string& kind,
                                                           const WorkspaceRef& ws) = 0;
  virtual std::optional<std::string> PromptSecret(const std::string& ref) = 0;
  virtual uint64_t UnlockGeneration() = 0;
};

// A source of browser logins with stored credentials.
class LoginSource {
 public:
  virtual ~LoginSource() = default;
  virtual rorara::Result<plugin::LoginEntry> LoginEntry(const std::string& entry,
                                                        const WorkspaceRef& ws) = 0;
  virtual std::optional<std::string> LoginSecret(const std::string& ref,
                                                 const std::string& field) = 0;
  virtual uint64_t UnlockGeneration() = 0;
};

// Credentials that SSH hosts link to stored entries.
class EntryFieldSource {
 public:
  virtual ~EntryFieldSource() = default;
  virtual std::string DatabaseID() = 0;
  virtual rorara::Result<EntryFieldRef> EntryByPath(const std::string& path) = 0;
  virtual rorara::Result<std::string> EntryField(const std::string& db, const std::string& entry,
                                                 const std::string& field,
                                                 const WorkspaceRef& ws) = 0;
  virtual std::optional<std::string> EntryTitle(const std::string& db, const std::string& entry,
                                                const WorkspaceRef& ws) = 0;
};

}  // namespace rorara::plugin
