// The Server: the daemon object that every request handler, host and background loop hangs
// on. The entry point builds it once with New after the state file is loaded, starts its
// loops, serves it on the loopback listener and calls Close once during shutdown, before the
// final save of the state file.
//
// Locking: `terminal_lifecycle_mu_` serialises the start, exit and close of terminal
// sessions with Close and is always taken before `mu_`. `mu_` guards the maps and flags
// listed beside it; neither is held while sessions, runs or connections are closed, nor
// while calling into the store.
//
// Agent panes (agent_panes.h): the pane's rename lock, then a run's title sync, then the
// run's mu, then the store or an event log. No session is called while the server's mu_ is
// held; mu_ guards the map of agent runs only.
//
// Tool calls, cards and terminal panes, the one order every file keeps:
// - the card table's lock (mcpMu, plugin_cards.h) before the approvals file's lock
//   (approvalMu, plugin_approvals.h), never the reverse; mcpMu is never taken under the
//   store's mutex or mu_ (closeAgent and a stopped turn cancel cards after releasing them);
// - a terminal pane's input lock, then the driver registry's mutex, then the store's mutex;
// - terminal_lifecycle_mu_, then the driver registry's mutex, then the retired helpers'
//   mutex (terminal_retired.h), then the store's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/build/build.h"
#include "internal/server/control/control_host.h"
#include "internal/server/control/control_table.h"
#include "internal/server/http.h"
#include "internal/server/native_gate.h"
#include "internal/server/upgrade.h"

namespace rorara::term {
class Session;
struct Config;
struct ProgramStatus;
}  // namespace rorara::term

namespace rorara::agent {
class Adapter;
struct Event;
}  // namespace rorara::agent

namespace rorara::plugin {
class Registry;
}  // namespace rorara::plugin

namespace rorara::state {
class Store;
struct State;
struct Pane;
}  // namespace rorara::state

namespace rorara::artifacts::store {
class Store;
}  // namespace rorara::artifacts::store

namespace rorara::loginpath {
class BinaryResolver;
}  // namespace rorara::loginpath

namespace rorara::diagnostics {
class Store;
}  // namespace rorara::diagnostics

namespace rorara::server {

// What the entry point hands to New. Zero values get the defaults New applies.
struct Options {
  bool administrator_mode = false;
  int64_t ring_bytes = 0;   // 524288 when below 1
  std::string daemon_name;  // "rorara/" + version when empty
  build::Info build;        // the running program's own facts when all zero
  // The host:port this machine announces to peers (empty: none).
  std::string remote_endpoint;
  std::string update_feed;  // the built-in feed when empty
  std::string artifacts_service;
  std::shared_ptr<loginpath::BinaryResolver> resolver;
  std::string shim_bin_dir;
  std::string shell_integration_dir;
  std::string claude_usage_dir;
  std::function<bool()> local_update_allowed;
  std::function<bool()> local_update_stop;
  std::string local_addr;  // "127.0.0.1:9700" where empty
  std::string state_path;  // beside it the history folder; empty keeps no history
  std::function<SystemTime()> credit_now;
  // The installed agent CLI adapters, by vendor in this order; none starts no agent pane.
  std::vector<std::shared_ptr<agent::Adapter>> agent_adapters;
  // This machine's incident store, opened by the entry point; none keeps no incidents.
  std::shared_ptr<diagnostics::Store> incidents;
};

inline constexpr int64_t kDefaultRingBytes = 524288;
inline constexpr std::string_view kDefaultUpdateFeed =
    "https://updates.rorara.invalid/daemon/manifest.json";

// Ready-made errors shared by the restart, resume and start paths. They wrap the state
// layer's sentinel, so they are built on first use rather than at static initialisation.
const Error& errStartInFlight();  // "already starting: invalid state"
const Error& errUpdateHeld();     // text of ErrInvalidState, a distinct value
const Error& errDaemonClosing();  // text of ErrInvalidState, a distinct value
// The refusal of a request that arrives once Close has begun: "daemon is closing", coded
// invalid_state.
const Error& errRequestWhileClosing();

class PaneConn;            // pane_stream.cc
class PaneWs;              // panes/pane_ws.h
class PaneFanout;          // pane_stream.cc
class gitRefresher;        // git_refresh.h
class ObservedProcesses;   // statusline/statusline.h
class PeriodicTask;        // agents/agent_health.h
class LoginUsage;          // accountusage/login_usage.h
struct StatuslinePayload;  // statusline/statusline.h
class PaneRuntime;         // pane_runtime.h
struct WorkspaceFolders;   // project_folders.h
struct PaneCreateRequest;  // pane_runtime.h
class AgentPanes;         // agent_panes.h
class AgentRun;           // agent_panes.h
class PaneDrivers;        // pane_drivers.h
class PluginCalls;        // plugin_pipeline.h
class gitActionRuns;      // git_actions.h
class ServerIncidents;    // incidents.h
struct MachineIdentity;   // machine_identity.h
class PrefsStore;         // prefs.h
struct ServerFleet;       // fleet/fleet.h
class retiredHelpers;     // terminal_retired.h
class pendingApprovals;   // plugin_approvals.h
class PaneMedia;          // pane_media.h
class TabGates;           // tab_gates.h
class FinalPinMarks;      // message_pin.h
class ExternalPlugins;    // external/external.h
class pluginProbes;       // pluginpage/plugin_probes.h
class Remote;             // remote/remote.h
class AttentionLoop;      // sessions/settle.h
class ProviderCommands;   // providers/providers.h
class ScheduleLoop;       // schedules/schedules.h
class ScheduleHost;       // schedules/schedules.h


class Server : public HttpHandler {
 public:
  // Never fails: side stores that cannot be opened are logged and left off.
  static std::unique_ptr<Server> New(state::Store* store, Options options);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops everything in order; called once.
  void Close();
  bool shuttingDown() const;

  // The loopback listener's handler.
  void ServeHTTP(const Request& req, Response& resp) override;
  void ServeUpgrade(const Request& req, std::shared_ptr<Upgrade> upgrade) override;

  // State broadcast to the control connections.
  void broadcastState();
  void broadcastSnapshot(uint64_t rev, const state::State& snapshot);
  void broadcastWhere(int min_protocol, const std::function<bool(const ControlConn&)>& filter,
                      const std::string& frame);
  // The pane.exited event of a pane whose process ended with code.
  void broadcastPaneExited(const std::string& pane_id, int code);
  // Control connections register here while open.
  void addControl(std::shared_ptr<ControlConn> conn);
  void removeControl(const std::shared_ptr<ControlConn>& conn);
  // How many control connections the identity opened before this one.
  int registerConnection(const std::string& identity);

  // The background loops, started by the entry point in this order, each once. Each is a
  // seam for the subsystem that owns the loop.
  void StartGitRefresh();
  void StartObservedSweep();
  void StartHealthWatch();
  void StartSessionsSample();
  void StartCLILatestCheck(const std::vector<std::string>& vendors);
  void StartLoginUsage();
  void StartCreditClock();
  void StartLumetra();
  void StartArtifactSync();
  void StartPRWatch();
  void StartBabysitWatch();
  void StartScheduleLoop();
  void StartQueueReconciler();
  void StartWorktreeCleanup();
  void StartHistorySave();

  // The git refresher (git_refresh_start.cc): a refresh of one workspace at once, queued
  // without waiting and dropped when the queue is full; the same for the workspace that
  // holds a pane; the panes with a running session.
  void gitRefreshWorkspace(const std::string& workspace_id);
  void gitTouched(const std::string& pane_id);
  std::set<std::string> livePaneIDs() const;

  // Removes what a previous self-update left beside the executable.
  void CleanupPreviousBinary();

  const Options& options() const { return opts_; }
  state::Store* store() const { return store_; }
  NativeAdmission& nativeAdmission() { return native_admission_; }
  // The schedule loop; null only before New has made it.
  ScheduleLoop* schedules() { return schedule_.get(); }
  SystemTime startedAt() const { return started_at_; }
  bool restoring() const;

  // Admits a plain request or a unit of work through the native transition gate.
  Result<std::function<void()>> nativeEnterMode(bool mutating);

  // Terminal panes: sessions, streams, names, previews, history, restarts and resume
  // (terminal_spawn.cc, pane_*.cc, restart_policy.cc, resume.cc).
  std::shared_ptr<term::Session> session(const std::string& pane_id) const;
  Result<std::shared_ptr<term::Session>> spawnSessionWith(const std::string& pane_id,
                                                          term::Config cfg);
  Result<std::shared_ptr<term::Session>> spawnSessionAdmitted(const std::string& pane_id,
                                                              term::Config cfg);
  void closeSession(const std::string& pane_id);
  void resizeSession(const std::string& pane_id, int64_t cols, int64_t rows);
  void keepOnExit(const std::string& pane_id);
  void forgetKeepOnExit(const std::string& pane_id);
  bool isKeptOnExit(const std::string& pane_id) const;
  // pane.create: the reply object as JSON, or the refusal.
  Result<std::string> createPane(const PaneCreateRequest& req);
  Error renamePane(const std::string& pane_id, const std::string& title);
  Error renameTabOfPane(const std::string& pane_id, const std::string& name);
  bool noteLastText(const std::string& pane_id, const std::string& text);
  void noteTerminalLine(const std::string& pane_id, const std::string& line);
  void noteProgramStatus(const std::string& pane_id,
                         const std::vector<term::ProgramStatus>& statuses);
  void saveTerminalHistory();
  void clearStoredHistory();
  std::optional<std::string> paneHistory(const std::string& pane_id);
  // Brings back the panes that were running when the daemon last stopped.
  void ResumePanes();
  // pane.restart of a terminal pane: a new shell in its session, or a new session.
  Result<state::Pane> restartTerminalPane(const std::string& pane_id);
  PaneRuntime& panes() { return *panes_; }
  // Running clones and the audit log they write (workspace_clone.cc).
  WorkspaceFolders& workspaceFolders() { return *workspace_folders_; }
  // The off-lane git request tasks (git_action_runner.cc).
  gitActionRuns& gitActions() { return *git_actions_; }
  // The agent CLIs' commands and sign-in probes (providers/).
  ProviderCommands& providers() { return *providers_; }

  // Who drives each terminal pane (pane_drivers.h).
  PaneDrivers& drivers() { return *drivers_; }
  // Finished helper panes kept for their openers (terminal_retired.cc).
  retiredHelpers& retired() { return *retired_; }
  // A helper's output as an agent reads it: the live session's, else the saved history.
  std::string helperOutput(const std::string& pane_id, const std::shared_ptr<term::Session>& s,
                           int64_t cols);
  // Retires a finished helper of its opener; terminal_lifecycle_mu_ is held. True when the
  // pane was removed (the caller closes its session once the mutex is released).
  bool retireOwnHelperLocked(const std::string& pane_id, std::optional<int64_t> exit_code,
                             const std::string& output, bool restored);
  // A helper just opened whose command has already finished.
  void retireExitedHelper(const std::string& pane_id);
  // At start-up: finished, untouched helpers not about to resume go; true when any did.
  bool reconcileRestoredHelpers(const std::set<std::string>& resuming);
  // The approvals that outlive the daemon (plugin_approvals.h).
  pendingApprovals& approvals() { return *approvals_; }
  // A terminal pane for a plug-in or an agent tool, through pane creation (plugin_panes.cc):
  // the tab, scopes, keep-on-exit flag and opener come from request.
  Result<state::Pane> openTerminalPane(const std::vector<std::string>& argv,
                                       const std::string& folder, const PaneCreateRequest& request);
  // Names a pane with title cut to 200 characters; an empty title keeps the automatic one.
  void namePluginPane(const std::string& pane_id, const std::string& title);

  // Agent panes (agent_*.cc, held_prompts.cc).
  Result<std::string> createAgentPane(const PaneCreateRequest& req);
  void closeAgent(const std::string& pane_id);
  AgentPanes& agents() { return *agents_; }
  // The background read of the Claude account's limits; made on first use.
  LoginUsage& loginUsage();
  // Images agent panes show and attach (pane_media.h); made by New.
  PaneMedia& media() { return *media_; }
  // The tab membership gates of pane moves and tool calls (tab_gates.h); made by New.
  TabGates& tabGates() { return *tab_gates_; }
  // Where each pane's log stood at its pending final pin (message_pin.h); made by New.
  FinalPinMarks& finalPinMarks() { return *final_pin_marks_; }

  // Plug-ins (plugin_host.cc): the registry of every plug-in, and the plugins.changed event
  // (plugin empty: left out) to every connection of protocol 2 or later.
  plugin::Registry& plugins() { return *plugins_; }
  // Agent tool calls (plugin_*.cc): the call ledger, the approval cards and their late work.
  PluginCalls& pluginCalls() { return *plugin_calls_; }
  // This machine's id and display name, and the client preferences; made by New.
  MachineIdentity& machine() { return *machine_; }
  PrefsStore& prefs() { return *prefs_; }
  // This machine's copy of the fleet record; made by New.
  ServerFleet& fleet() { return *fleet_; }
  // Claude tool switch changes are serialised with each other.
  std::mutex& claudeToolsMu() { return claude_tools_mu_; }
  void broadcastPluginsChanged(const std::string& plugin_id);
  // Plug-ins installed as folders (external/): made with the registry.
  ExternalPlugins& externals() { return *externals_; }
  pluginProbes& probes() { return *probes_; }

  // Artifacts (artifacts/): the store (none when it could not be opened), the client
  // requests, the change events and the sweeps of removed workspaces.
  artifacts::store::Store* artifactStore() const { return artifact_store_.get(); }
  HandlerResult dispatchArtifacts(ControlRequest& req);
  void artifactChanged(const std::string& workspace_id, const std::string& artifact_id,
                       const std::string& kind);
  void deleteWorkspaceArtifacts(const std::string& workspace_id);
  // The daemon's incident filing (incidents.h); it files nothing without an incident store.
  ServerIncidents* incidents() const { return incidents_.get(); }
  // The remote listener, set once by the entry point before serving when remote access is
  // on; none otherwise.
  void setRemote(std::shared_ptr<Remote> remote) { remote_ = std::move(remote); }
  Remote* remote() const { return remote_.get(); }


 private:
  Server(state::Store* store, Options options);

  void abortNativePreparation();
  void registerRoutes();
  void dispatch(const Request& req, Response& resp);
  // ServeUpgrade once the route may answer this peer.
  void serveUpgradeRoute(const Request& req, std::shared_ptr<Upgrade> upgrade);

  // Route handlers of this folder's core; the other routes are seams of their owners.
  void handleLocalPaneRename(const Request& req, Response& resp);
  void handleLocalTabRename(const Request& req, Response& resp);
  void handleStatusline(const Request& req, Response& resp);
  // The status line's effects (statusline/statusline_apply.cc); whether a pane matched.
  bool applyStatusline(const StatuslinePayload& p);
  // The observed CLIs of terminal panes; made on first use.
  ObservedProcesses& observed();
  void stopObservedSweep();
  // Forgets the pane's observed process and removes its observed agent; whether the store
  // changed.
  bool clearObserved(const std::string& pane_id);
  std::shared_ptr<ObservedProcesses> observed_;  // guarded by mu_
  // The health watch (agents/agent_health.cc): an applied event's activity note and the
  // sweep that marks silent working panes; whether the store changed.
  bool noteHealthActivity(const std::string& pane_id, const agent::Event& ev);
  bool sweepHealth(int64_t now_ms);
  void stopHealthWatch();
  std::shared_ptr<PeriodicTask> health_watch_;  // guarded by mu_
  std::shared_ptr<LoginUsage> login_usage_;  // guarded by mu_
  void handleLocalDaemonUpdate(const Request& req, Response& resp);
  void handleControl(const Request& req, std::shared_ptr<Upgrade> upgrade);
  void handlePane(const Request& req, std::shared_ptr<Upgrade> upgrade);

  state::Store* store_;
  Options opts_;
  SystemTime started_at_;

  using PlainHandler = std::function<void(const Request&, Response&)>;
  using UpgradeHandler = std::function<void(const Request&, std::shared_ptr<Upgrade>)>;
  struct Route {
    std::string pattern;
    PlainHandler plain;
    UpgradeHandler upgrade;
    // Whether a session's own processes may use it; the others refuse them before anything.
    bool pane_processes = false;
  };
  std::vector<Route> mux_;  // written only by New

  std::mutex terminal_lifecycle_mu_;  // before mu_
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::set<std::shared_ptr<ControlConn>> controls_;
  std::map<std::string, int> conn_counts_;
  bool closing_ = false;
  bool restoring_ = false;
  SystemTime restore_since_;

  std::shared_ptr<gitRefresher> git_refresh_;            // guarded by mu_
  std::shared_ptr<WorkspaceFolders> workspace_folders_;  // made by the constructor
  std::shared_ptr<gitActionRuns> git_actions_;           // made by the constructor
  std::unique_ptr<ProviderCommands> providers_;          // made by the constructor
  void stopGitRefresh();

  NativeAdmission native_admission_;
  std::mutex native_prepare_mu_;  // guards native_stopping_
  bool native_stopping_ = false;
  bool closed_ = false;  // Close ran; touched only by the thread that calls Close

  // Terminal panes. Guarded by mu_.
  std::map<std::string, std::shared_ptr<term::Session>> sessions_;
  std::map<std::string, std::set<std::shared_ptr<PaneConn>>> terminal_streams_;
  std::map<std::string, std::shared_ptr<PaneFanout>> pane_fanouts_;  // while a stream is open
  std::set<std::string> kept_on_exit_;
  std::map<std::string, std::string> prompt_injections_;
  std::map<std::string, std::vector<SystemTime>> restart_history_;
  std::map<std::string, uint64_t> history_saved_;
  // The notifier, flusher, history store, rename locks, restart policy and restart count;
  // each guards itself.
  std::shared_ptr<PaneRuntime> panes_;
  std::shared_ptr<PaneDrivers> drivers_;
  std::shared_ptr<retiredHelpers> retired_;
  void openPanes();
  void closePanes();
  void terminalExited(const std::string& pane_id, term::Session* s, uint64_t gen, int code);
  void syncPaneProcess(const std::string& pane_id, term::Session& s);
  void servePaneStream(const Request& req, std::shared_ptr<Upgrade> upgrade);

 public:
  // A pane stream request's refusal before its upgrade (administrator mode, a peer, no such
  // pane or one without a stream, a refused origin), or nothing with the pane filled in.
  std::optional<Response> paneStreamRefusal(const std::string& path, const std::string& origin,
                                            const ScopeSet& scopes,
                                            std::optional<state::Pane>& pane);
  // Serves a checked pane stream on ws, whose handshake answers head, on either listener;
  // the stream is returned so that the remote listener can drop it with its device.
  std::shared_ptr<PaneConn> servePaneSocket(PaneWs&& ws, std::shared_ptr<const UpgradeHead> head,
                                            const state::Pane& pane, const std::string& query,
                                            ScopeSet scopes);

 private:
  std::vector<std::shared_ptr<PaneConn>> takeTerminalStreams(const std::string& pane_id);
  void savePaneHistory(const std::string& pane_id, term::Session& s);
  void forgetHistory(const std::string& pane_id);
  std::string resumePane(const state::Pane& pane);
  bool resumeTerminalPane(const state::Pane& pane);
  bool claimResume();
  friend class PaneStream;

  // Agent panes. The map is guarded by mu_.
  std::map<std::string, std::shared_ptr<AgentRun>> agents_map_;
  std::shared_ptr<AgentPanes> agents_;
  std::shared_ptr<PaneMedia> media_;
  std::shared_ptr<TabGates> tab_gates_;
  std::shared_ptr<FinalPinMarks> final_pin_marks_;
  void openAgents();
  void seedCatalog();  // the adapters' built-in catalogs, in the state from the start
  void closeAgents();
  friend class AgentPanes;

  // Made by New before anything can call a tool; the built-in plug-ins are registered
  // unless in administrator mode.
  std::shared_ptr<plugin::Registry> plugins_;
  std::shared_ptr<PluginCalls> plugin_calls_;
  std::shared_ptr<pendingApprovals> approvals_;
  std::shared_ptr<ExternalPlugins> externals_;
  std::shared_ptr<pluginProbes> probes_;
  std::shared_ptr<MachineIdentity> machine_;
  std::shared_ptr<PrefsStore> prefs_;
  std::shared_ptr<ServerFleet> fleet_;
  std::mutex claude_tools_mu_;
  void openPlugins();
  void registerBuiltInPlugins();
  void dropBuiltinPanes();

  std::shared_ptr<artifacts::store::Store> artifact_store_;  // set once by New
  void openArtifactStore(const std::string& state_path);
  void pruneArtifacts();
  std::shared_ptr<ServerIncidents> incidents_;  // made by New
  std::shared_ptr<Remote> remote_;              // set before serving
  void handlePairCode(const Request& req, Response& resp);
  void handleDevices(const Request& req, Response& resp);
  // The attention pass (sessions/settle.h): started by New unless in administrator mode,
  // stopped by Close.
  std::shared_ptr<AttentionLoop> attention_;
  // The schedule loop (schedules/schedules.h): made by New, started by StartScheduleLoop,
  // stopped by Close.
  std::shared_ptr<ScheduleHost> schedule_host_;
  std::shared_ptr<ScheduleLoop> schedule_;

};

// The origin rule of every WebSocket upgrade: no Origin, or http://localhost,
// http://127.0.0.1 or http://tauri.localhost (any port), or tauri://localhost.
bool allowedOrigin(const std::string& origin);
// Whether a request's Host header names the loopback listener: 127.0.0.1, [::1] or
// localhost, with or without a port.
bool allowedLocalHost(const std::string& host);

}  // namespace rorara::server
