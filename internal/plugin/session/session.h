// The session plug-in ("session"): the tools agents use on other sessions and on their own.
// It keeps no store; everything it needs of panes, workspaces and settings it asks of Host,
// which the daemon's session host implements (internal/server/sessions). So far it plans
// session_spawn (caller, arguments, destination, settings); starting the session lands with
// the spawn itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/plugin.h"

namespace rorara::plugin::session {

// The calling agent pane and the workspace the framework says it is in.
struct Caller {
  std::string pane_id;
  std::string workspace_id;
  bool operator==(const Caller&) const = default;
};

// The agent settings of a session; empty model or effort is the CLI's default.
struct Settings {
  std::string model;
  std::string effort;
  std::string permission_mode;
  bool operator==(const Settings&) const = default;
};

// The caller's own settings, with the danger and rank of its permission mode.
struct Current {
  std::string vendor;
  Settings settings;
  bool profile = false;
  bool dangerous = false;
  int rank = 0;
  bool operator==(const Current&) const = default;
};

// One permission mode as the vendor's catalog describes it; a larger rank is a wider mode,
// 0 or less is unranked.
struct Mode {
  std::string label;
  std::string description;
  bool dangerous = false;
  int rank = 0;
  bool operator==(const Mode&) const = default;
};

// Another agent session a tool may reach.
struct Target {
  std::string pane_id;
  std::string title;
  std::string vendor;
  bool running = false;
  bool parked = false;
  bool operator==(const Target&) const = default;
};

// A workspace by id and name.
struct Place {
  std::string id;
  std::string name;
  bool operator==(const Place&) const = default;
};

// "child", "linked", "parent", or empty.
using Relation = std::string;

// A workspace of this machine resolved for a spawn or a move. Policy is the tool's policy in
// the caller's workspace and the destination joined by "/". Equal when all four are.
struct Destination {
  std::string id;
  std::string name;
  std::string folder;
  std::string policy;
  bool operator==(const Destination&) const = default;
};

struct DonePreset {
  std::string id;
  std::string text;
  bool operator==(const DonePreset&) const = default;
};
struct DonePresetView {
  std::vector<DonePreset> presets;
  std::vector<std::string> checked;
  bool synced = false;
};

// The daemon's side: the queries every tool needs. Unknown panes, workspaces and vendors give
// empty records and false; only ResolveSettings refuses.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool CallerHolds(const Caller& c, const std::string& scope) = 0;
  virtual std::pair<Current, bool> CallerSettings(const Caller& c) = 0;
  virtual bool HasVendor(const std::string& vendor) = 0;
  virtual Relation Linked(const Caller& c, const std::string& target_pane) = 0;
  virtual std::pair<Target, bool> LinkedTarget(const std::string& pane_id) = 0;
  virtual std::pair<Settings, bool> PaneSettings(const std::string& pane_id) = 0;
  virtual std::pair<std::string, bool> PaneTab(const std::string& pane_id) = 0;
  virtual std::string PaneTitle(const std::string& pane_id) = 0;
  // The settings a new session starts with: "" and "default" become "manual"; a refusal of
  // the vendor's check wraps ErrBadInput, without the request's "agent." prefix.
  virtual rorara::Result<std::pair<Settings, Mode>> ResolveSettings(const std::string& vendor,
                                                            const Settings& requested) = 0;
  virtual std::vector<std::string> SafeModes(const std::string& vendor) = 0;
  virtual std::pair<Target, bool> TargetPane(const std::string& pane_id,
                                             const std::string& workspace_id) = 0;
};

// Optional host interfaces, found with dynamic_cast.
class WorkspaceHost {
 public:
  virtual ~WorkspaceHost() = default;
  // tool: "session_spawn" or "session_move".
  virtual rorara::Result<session::Destination> Destination(const Caller& c, const std::string& workspace_id,
                                          const std::string& tool) = 0;
};
class AutoHost {
 public:
  virtual ~AutoHost() = default;
  // The workspace's name and its shared project's id (empty without one).
  virtual rorara::Result<std::pair<std::string, std::string>> SharedProject(
      const std::string& workspace_id) = 0;
};
class RelayHost {
 public:
  virtual ~RelayHost() = default;
  virtual std::string ThisMachineID() = 0;
};
class ToolsDiffer {
 public:
  virtual ~ToolsDiffer() = default;
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> ToolsDiff(
      const std::string& from, const std::string& to) = 0;
};
class CrossWorkspaceHost {
 public:
  virtual ~CrossWorkspaceHost() = default;
  virtual std::pair<std::pair<Target, Place>, bool> WorkspaceTarget(const std::string& pane_id) = 0;
};
class MessagingHost {
 public:
  virtual ~MessagingHost() = default;
  virtual bool WorkspaceMessaging(const std::string& workspace_id) = 0;
};
class SpawningHost {
 public:
  virtual ~SpawningHost() = default;
  virtual bool WorkspaceSpawning(const std::string& workspace_id) = 0;
};
class DonePresetHost {
 public:
  virtual ~DonePresetHost() = default;
  virtual rorara::Result<DonePresetView> DonePresets(const std::string& workspace_id) = 0;
};
class FindHost {
 public:
  virtual ~FindHost() = default;
  virtual std::string MachineID() = 0;
};

// A refusal that names its reason: Is(err, kind) tests the kind, and the error it wraps
// keeps the plug-in class (ErrNotReady, ErrBadInput, ErrNotFound).
Error KindedError(Error err, const Error& kind);

// The spawn a session_spawn call plans: what the call would start and where.
struct SpawnPlan {
  Caller caller;
  Destination destination;
  std::string vendor;
  std::string title;
  std::string handoff;
  Settings settings;
  Mode mode;
};

class Plugin : public plugin::Plugin, public plugin::Granter {
 public:
  explicit Plugin(std::shared_ptr<Host> host) : host_(std::move(host)) {}
  static std::shared_ptr<Plugin> New(std::shared_ptr<Host> host) {
    return std::make_shared<Plugin>(std::move(host));
  }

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

  // Granter: the plan runs before any card, so a refused plan refuses the call; a plan that
  // holds goes on to the policy. It never asks for a grant.
  rorara::Result<GrantNeed> NeedsGrant(const std::string& tool, std::string_view args,
                                       const WorkspaceRef& ws) override;
  Error Grant(const GrantRequest& request, const WorkspaceRef& ws) override;

  // The caller of a tool that needs the "agent" scope.
  rorara::Result<Caller> callerOf(const std::string& tool, const WorkspaceRef& ws);
  // The plan of session_spawn, refusing at the first check that fails.
  rorara::Result<SpawnPlan> planSpawn(const std::string& tool, std::string_view args,
                                      const WorkspaceRef& ws);

 private:
  const std::shared_ptr<Host> host_;
};

}  // namespace rorara::plugin::session
