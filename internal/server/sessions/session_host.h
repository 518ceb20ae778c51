// The session host: the one object through which the session plug-in's tools learn who
// calls, which scopes and settings it has, which settings a new session gets, which sessions
// it may reach and where it may start one. It keeps no state: every answer is read from the
// store, the agent spawner and the plug-in registry at the moment of the call. Later session
// features (spawn, send, await, blocks, archive, snooze and settle at turn end) add their
// operations here.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/plugin/session/session.h"
#include "internal/state/pane_spec.h"

namespace rorara::server {

class Server;

class sessionHost : public plugin::session::Host,
                    public plugin::session::WorkspaceHost,
                    public plugin::session::AutoHost,
                    public plugin::session::RelayHost,
                    public plugin::session::ToolsDiffer,
                    public plugin::session::CrossWorkspaceHost,
                    public plugin::session::MessagingHost,
                    public plugin::session::SpawningHost,
                    public plugin::session::DonePresetHost,
                    public plugin::session::FindHost,
                    public plugin::session::AwaitHost {
 public:
  using Caller = plugin::session::Caller;
  using Current = plugin::session::Current;
  using Mode = plugin::session::Mode;
  using Settings = plugin::session::Settings;
  using Target = plugin::session::Target;
  using Place = plugin::session::Place;
  using Relation = plugin::session::Relation;

  explicit sessionHost(Server& s) : s_(s) {}

  // Host.
  bool CallerHolds(const Caller& c, const std::string& scope) override;
  std::pair<Current, bool> CallerSettings(const Caller& c) override;
  bool HasVendor(const std::string& vendor) override;
  Relation Linked(const Caller& c, const std::string& target_pane) override;
  std::pair<Target, bool> LinkedTarget(const std::string& pane_id) override;
  std::pair<Settings, bool> PaneSettings(const std::string& pane_id) override;
  std::pair<std::string, bool> PaneTab(const std::string& pane_id) override;
  std::string PaneTitle(const std::string& pane_id) override;
  Result<std::pair<Settings, Mode>> ResolveSettings(const std::string& vendor,
                                                    const Settings& requested) override;
  std::vector<std::string> SafeModes(const std::string& vendor) override;
  std::pair<Target, bool> TargetPane(const std::string& pane_id,
                                     const std::string& workspace_id) override;

  // WorkspaceHost.
  Result<plugin::session::Destination> Destination(const Caller& c, const std::string& workspace_id,
                                  const std::string& tool) override;
  Result<plugin::session::Spawned> SpawnAt(const plugin::CallContext& ctx, const Caller& c,
                                           const plugin::session::SpawnRequest& req) override;
  std::pair<plugin::session::Spawned, bool> Location(const std::string& pane_id) override;
  std::pair<plugin::session::SpawnReceipt, bool> LookupSpawn(
      const Caller& c, const std::string& request_key) override;
  // AwaitHost (sessions/awaits.cc).
  Result<plugin::session::CompleteOutcome> CompleteAwait(
      const plugin::CallContext& ctx, const Caller& c,
      const plugin::session::CompleteReport& report) override;
  // The destination in workspace_id with the policy text given.
  Result<plugin::session::Destination> destinationIn(const std::string& workspace_id,
                                                     const std::string& tool,
                                                     const std::string& policy);

  // AutoHost, RelayHost, ToolsDiffer.
  Result<std::pair<std::string, std::string>> SharedProject(
      const std::string& workspace_id) override;
  std::string ThisMachineID() override;
  std::pair<std::vector<std::string>, std::vector<std::string>> ToolsDiff(
      const std::string& from, const std::string& to) override;

  // CrossWorkspaceHost, MessagingHost, SpawningHost, DonePresetHost, FindHost.
  std::pair<std::pair<Target, Place>, bool> WorkspaceTarget(const std::string& pane_id) override;
  bool WorkspaceMessaging(const std::string& workspace_id) override;
  bool WorkspaceSpawning(const std::string& workspace_id) override;
  // Waits for the client preferences document and the presets tool: refused as not ready.
  Result<plugin::session::DonePresetView> DonePresets(const std::string& workspace_id) override;
  std::string MachineID() override;

 private:
  // Starts the agent pane of a spawn in its new tab.
  Result<plugin::session::Spawned> startSpawnPane(const std::string& tab_id,
                                                  const plugin::session::Destination& dest,
                                                  const plugin::session::SpawnRequest& req,
                                                  const std::optional<std::vector<std::string>>& scopes,
                                                  const std::string& first_message,
                                                  const std::optional<state::AwaitLink>& link);
  void dropAwaitLinkOf(const std::string& pane_id);
  // Deletes the tab of a failed spawn with its panes.
  void removeTab(const std::string& tab_id);
  // The tool's refusal of a report the store refused.
  static Error completeRefusal(const Error& err);
  // Whether the session plug-in is on and the tool's policy in the workspace is not "off".
  bool toolOn(const std::string& tool, const std::string& workspace_id);
  bool workspaceSwitch(const std::string& workspace_id, const std::string& key);
  Server& s_;
};

}  // namespace rorara::server
