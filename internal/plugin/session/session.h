// The session plug-in ("session"): the tools agents use on other sessions and on their own.
// It keeps no store; everything it needs of panes, workspaces and settings it asks of Host,
// which the daemon's session host implements (internal/server/sessions). So far it plans
// session_spawn (caller, arguments, destination, settings) and starts it through the host,
// and takes a waited-for session's report with session_complete.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

// A spawned session where it lives now. HandoffState: "delivered", "queued" or "unknown";
// Incomplete: its spawn receipt was never completed.
struct Spawned {
  std::string vendor;
  std::string status;
  std::string pane_id;
  std::string tab_id;
  Settings settings;
  std::string workspace_id;
  std::string handoff_state;
  bool incomplete = false;
  std::string title;
  bool operator==(const Spawned&) const = default;
};

// The durable record of an earlier spawn under a request key, with the session's facts now.
struct SpawnReceipt {
  std::string digest;
  Spawned spawned;
  std::vector<std::string> not_inherited;
  std::string done_snapshot;  // raw JSON, empty when none
};

// What SpawnAt starts: the plan's values, the request key and digest of the call.
struct SpawnRequest {
  session::Destination destination;
  std::string vendor;
  std::string title;
  std::string first_message;
  Settings settings;
  std::string request_key;
  std::string digest;
  std::vector<std::string> not_inherited;
  bool await = false;
  std::string priority;
};

// Optional host interfaces, found with dynamic_cast.
class WorkspaceHost {
 public:
  virtual ~WorkspaceHost() = default;
  // tool: "session_spawn" or "session_move".
  virtual rorara::Result<session::Destination> Destination(const Caller& c, const std::string& workspace_id,
                                          const std::string& tool) = 0;
  // Starts the session in a new tab of the destination, refusing when the destination
  // changed since the plan, and keeps a receipt under the request key.
  virtual rorara::Result<Spawned> SpawnAt(const CallContext& ctx, const Caller& c,
                                          const SpawnRequest& req) = 0;
  // Found false when the pane is not an agent session.
  virtual std::pair<Spawned, bool> Location(const std::string& pane_id) = 0;
  virtual std::pair<SpawnReceipt, bool> LookupSpawn(const Caller& c,
                                                    const std::string& request_key) = 0;
};

// A report of session_complete and what became of it.
struct CompleteReport {
  std::string status;
  std::string result;
  bool correction = false;
  std::string assignment;
  int64_t revision = 0;
  bool verified = false;
};
struct CompleteOutcome {
  std::string parent;
  bool already = false;
  int64_t result_bytes = 0;
  int64_t attempt = 0;
  std::string delivery;
  std::string assignment_state;
};
class AwaitHost {
 public:
  virtual ~AwaitHost() = default;
  // Records the caller's report to the session that waits for it, then resumes or updates
  // that session.
  virtual rorara::Result<CompleteOutcome> CompleteAwait(const CallContext& ctx, const Caller& c,
                                                        const CompleteReport& report) = 0;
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
  bool await = false;
  std::string request_key;
  // SHA-256 hex of everything the spawn would start: the same key with another digest is a
  // different request.
  std::string digest;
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
  rorara::Result<CallResult> callSpawn(const CallContext& ctx, const SpawnPlan& plan);
  rorara::Result<CompleteReport> planComplete(std::string_view args, const WorkspaceRef& ws,
                                              Caller* caller);
  rorara::Result<CallResult> callComplete(const CallContext& ctx, std::string_view args,
                                          const WorkspaceRef& ws);

 private:
  const std::shared_ptr<Host> host_;
  // Spawns with a request key run one at a time, so two calls with one key start one session.
  std::mutex spawn_mu_;
};

}  // namespace rorara::plugin::session
