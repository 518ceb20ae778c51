// The Store: the daemon's one in-memory model of the machine's work behind one mutex, with a
// revision counter clients see, deep-copied snapshots and a whole-file rewrite of the state
// file after every durable change.
//
// Locking: `mu_` guards every member except the persist hook, which is published atomically.
// Every exported method takes `mu_` for its whole run, including the file write of a save, so
// saves are serialised with every change. A method whose name ends in Locked expects `mu_`
// held and never takes it; no method calls an exported method while holding it. The store
// calls out with `mu_` held only to: the persist hook, the account observer, the settle
// observer, a maintenance change function, the `check` of a pane move or tab deletion and
// the decision of DropPluginPanes and the policy of EvaluateAgentHealth. None of them may
// call back into the store.
//
// Lock order: the agent CLI resolver's mutex, then `mu_`.
//
// The model and its records are only named here: callers include what they read (model.h for
// the model and StateSnapshot, pane.h, agent.h, settings.h, pane_spec.h for PaneSpec).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/state/agent/agent_ops.h"
#include "internal/state/coordination/coordination.h"
#include "internal/state/errors.h"
#include "internal/state/fwd.h"
#include "internal/state/maintenance.h"
#include "internal/state/profiles/profiles.h"
#include "internal/state/schedules/schedules.h"
#include "internal/state/settle/settle.h"

namespace rorara::state {

// ---- Limits --------------------------------------------------------------------------------

inline constexpr int kMaxWorkspaces = 32;
inline constexpr int kMaxTabs = 1024;
inline constexpr int kDefaultMaxPanes = 64;
inline constexpr int kMinMaxPanes = 8;
inline constexpr int kMaxMaxPanes = 256;
inline constexpr int kDefaultAutoSettleDays = 7;

inline constexpr std::string_view kPaneLimit = "pane_limit";
inline constexpr std::string_view kTabLimit = "tab_limit";
inline constexpr std::string_view kWorkspaceLimit = "workspace_limit";

// A limit refusal: which limit (kind word), how many are in use and the maximum. Carried by
// the errors below, which wrap ErrInvalidState; find it with As<LimitError>(err).
struct LimitError {
  std::string kind;
  int64_t used = 0;
  int64_t max = 0;
};
Error NewCapacityError(int64_t used, int64_t max);
Error NewTabLimitError(int64_t used, int64_t max);
Error NewWorkspaceLimitError(int64_t used, int64_t max);

// Pane counts of a model: parked panes whose process stopped are "parked", every other pane
// is "used"; max is the effective max_panes when it lies in 8..256, else 64.
PaneCapacity PaneCapacityOf(const State& s);
// Fails with "max_panes must be between 8 and 256: bad request" outside 8..256.
Error CheckMaxPanes(int64_t n);

// ---- Pane records --------------------------------------------------------------------------

// The last command run in a terminal.
struct PaneRun {
  std::optional<int64_t> exit_code;
  int64_t started_at = 0;
  int64_t ended_at = 0;
};

// The result of a pane move.
struct PaneMove {
  std::string pane_id;
  std::string source_tab_id;
  std::string tab_id;
  bool source_removed = false;
};

struct PaneMembershipInfo {
  std::string workspace_id;
  std::string tab_id;
  uint64_t generation = 0;
  bool found = false;
};

// The answer of the tab naming operations.
struct TabNaming {
  std::string name;
  std::string source;
  bool changed = false;
};

inline constexpr int kMaxAutoTabNameRunes = 60;
inline constexpr size_t kLastTextRunes = 120;
inline constexpr std::string_view kSystemWorkspaceName = "Machine tasks";

// The unique form of name among the tabs of w other than `ignore_tab`, cut to `limit` runes
// (0 or less: no limit), with " (2)", " (3)", ... appended when the name is taken. Names
// compare regardless of case and of repeated white space.
std::string UniqueTabName(const Workspace& w, std::string_view ignore_tab, std::string_view name,
                          int limit);

// ---- The store -----------------------------------------------------------------------------

using PersistHook = std::function<void(const Error&)>;
using AccountObserver = std::function<void(const std::string& vendor, const AccountLimits&)>;
// A settle or unsettle the store saved, with its note; called with the store mutex held.
using SettleObserver = std::function<void(const SettleTransition&)>;
using TabCheck = std::function<Error(const Tab&)>;
using MoveCheck = std::function<Error(const Tab& source, const Tab& destination)>;

class PaneBackup;

class Store {
 public:
  // Opens the store from the state file at path with the user's home folder (logging
  // "kevro: no home directory for the default pane cwd: ..." when it is unknown). A file that
  // is missing or unusable gives the default state; a file that exists but cannot be read
  // fails, so that a good file is never overwritten by a default model.
  static Result<std::unique_ptr<Store>> Load(const std::string& path);
  static Result<std::unique_ptr<Store>> LoadWithHome(const std::string& path,
                                                     const std::string& home,
                                                     Clock& clock = RealClock());
  // A store over a model built in memory (no file read); saves go to path unless it is empty.
  static std::unique_ptr<Store> FromState(State state, const std::string& path,
                                          const std::string& home, Clock& clock = RealClock());

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // A deep copy of the whole model with the derived fields, and its revision.
  StateSnapshot SnapshotRev() const;
  uint64_t Revision() const;
  // Writes the state file now.
  Error Save();
  // Raises the revision for records kept outside the store.
  void BumpRevision();

  void SetPersistHook(PersistHook hook);
  void SetSettleObserver(SettleObserver observer);
  void SetAccountObserver(AccountObserver observer);

  // Limits.
  Error CheckPaneRoom() const;
  Error CheckSessionRoom() const;
  Error SetMaxPanes(int64_t n);

  // Workspaces.
  Result<Workspace> CreateWorkspace(const std::string& name, const std::string& cwd);
  Error CheckWorkspaceCreate(const std::string& cwd, int pending) const;
  Error RenameWorkspace(const std::string& id, const std::string& name);
  Result<bool> SetWorkspaceIconPath(const std::string& id, const std::string& path);
  Result<bool> SetWorkspaceNeedsGPU(const std::string& id, bool on);
  Result<bool> SetWorkspaceArtifactsNoUpload(const std::string& id, bool on);
  Result<bool> SetWorkspaceNeedsWindowsChrome(const std::string& id, bool on);
  bool SetWorkspaceFolderMissing(const std::string& id, bool missing);
  Error UpdateWorkspaceCwd(const std::string& id, const std::string& cwd);
  bool SetWorkspaceGit(const std::string& id, const std::optional<GitInfo>& git);
  bool SetWorkspaceOrigin(const std::string& id, const std::string& origin,
                          const std::string& origin_url);
  std::pair<std::string, bool> WorkspaceIDForPane(const std::string& pane_id) const;
  std::string OriginURLForPane(const std::string& pane_id) const;
  std::vector<std::string> LegacyStatuslineCwds() const;
  Error ClearLegacyStatusline(const std::vector<std::string>& cleaned);
  Result<std::vector<std::string>> DeleteWorkspace(const std::string& id);

  // The system workspace.
  Result<std::pair<Workspace, bool>> EnsureSystemWorkspace(const std::string& name);
  std::string SystemWorkspaceID() const;
  bool TabInSystemWorkspace(const std::string& tab_id) const;

  // Pane records.
  Result<Pane> CreatePane(const std::string& tab_id, const PaneSpec& spec);
  Error DeletePane(const std::string& id);
  Result<std::vector<Pane>> DropPluginPanes(const std::function<bool(const PanePlugin&)>& decide);
  Error ResizePane(const std::string& id, int64_t cols, int64_t rows);
  Error SetPaneTitle(const std::string& id, const std::string& title,
                     const std::string& automatic_title);
  bool SetPaneAutoTitle(const std::string& id, const std::string& title);
  void SetPaneShellIntegration(const std::string& id);
  void SetPaneLastSeq(const std::string& id, uint64_t seq);
  void SetPaneProcess(const std::string& id, int64_t pid, const std::vector<std::string>& argv);
  bool SetPaneLastRun(const std::string& id, const PaneRun& run);
  bool SetPaneDriver(const std::string& id, const std::optional<PaneDriver>& driver);
  int ReleaseDriversHeldBy(const std::string& agent_pane_id);
  void SetPaneExited(const std::string& id, int64_t exit_code);
  void SetPaneUnstarted(const std::string& id);
  // A parked pane's start: un-parks it when a stopped one finds room under the pane limit
  // (else the capacity error); whether it was parked. ReparkPane parks it again after a
  // start that did not take.
  Result<bool> UnparkForStart(const std::string& id);
  void ReparkPane(const std::string& id);
  void SetPaneRunning(const std::string& id);
  void SetPaneAutoRestarts(const std::string& id, int64_t count);
  void SetPaneRestartHalted(const std::string& id, const std::string& reason);
  bool HaltPaneIfNotRunning(const std::string& id, const std::string& reason);
  void ClearPaneRestartHalted(const std::string& id);
  bool SetPluginPanesStatus(const std::string& plugin_id, bool running);

  // A pane's last line of output, as a one-line preview of at most 120 characters. Applied at
  // most once a second per pane: a newer line within the second is held back, and the answer
  // then carries the time at which FlushPaneLastText should apply it (else the zero time).
  // Neither saves the state file; a true answer raises the revision.
  std::pair<bool, SystemTime> SetPaneLastText(const std::string& id, std::string_view text,
                                              SystemTime now);
  bool FlushPaneLastText(const std::string& id, SystemTime now);
  // The status a terminal pane's program reports; absent clears it. False for other panes
  // and for the same status. Entering "blocked", "done" or "error" is an attention event.
  bool SetPaneProgramStatus(const std::string& id, const std::optional<PaneProgramStatus>& status);
  std::optional<Pane> GetPane(const std::string& id) const;
  std::pair<std::string, bool> TabIDForPane(const std::string& id) const;
  std::vector<std::string> PaneCommand(const std::string& id) const;
  struct Creator {
    std::optional<std::vector<std::string>> scopes;
    std::string serial;
    bool found = false;
  };
  Creator PaneCreator(const std::string& id) const;
  bool PaneShellIntegration(const std::string& id) const;
  bool OwesProcesses() const;
  void FreezeRunning();
  std::vector<Pane> ResumablePanes();
  // Gives the panes of ids that ResumablePanes handed out, and that were not resumed because
  // the daemon began to stop, their running mark back, so that the next start resumes them.
  void KeepResumeMarks(const std::vector<std::string>& ids);

  // Pane moves and tabs.
  PaneMembershipInfo PaneMembership(const std::string& pane_id) const;
  Result<PaneMove> MovePaneToTab(const std::string& pane_id, const std::string& tab_id,
                                 const MoveCheck& check = nullptr);
  Result<Tab> CreateTab(const std::string& workspace_id, const std::string& name);
  Error RenameTab(const std::string& tab_id, const std::string& name);
  bool SetTabAutoNameForPane(const std::string& pane_id, const std::string& name);
  std::pair<TabNaming, bool> TabNamingForPane(const std::string& pane_id) const;
  Result<TabNaming> SetTabAutomaticNameForPane(const std::string& pane_id, const std::string& name,
                                               int limit);
  Result<std::vector<std::string>> DeleteTab(const std::string& tab_id);
  Result<std::vector<std::string>> DeleteTabIf(const std::string& tab_id, const TabCheck& check);
  Result<std::vector<std::string>> DeleteTabIfMembership(const std::string& tab_id,
                                                         const std::string& workspace_id,
                                                         uint64_t generation,
                                                         const TabCheck& check);
  Result<std::string> TabCwd(const std::string& tab_id) const;
  Result<std::string> WorkspaceFolder(const std::string& workspace_id) const;
  // The folder of a workspace that has none of its own.
  const std::string& Home() const { return home_; }

  // Settings.
  Settings GetSettings() const;
  Error SetCacheTTL(const std::string& value);
  Error SetProviderCommand(const std::string& vendor, const std::string& command);
  Error SetProviderCostDisplay(const std::string& vendor, std::optional<bool> hide_footer,
                               std::optional<bool> hide_sidebar);
  Error SetAutoRestart(bool on);
  Error SetTerminalHistory(bool on);
  Error SetCrossMachineAgents(bool on);
  Error SetClaudeLoginUsage(bool on);
  // Either may be absent; 7 days are stored as absence; days outside 1..3650 are refused.
  Error SetAutoSettle(std::optional<bool> on, std::optional<int64_t> days);

  // The settle mark (settle/store_settle.cc). SettlePaneBy settles (true), unsettles (false)
  // or, with settled absent, records that the person looked at the pane; both answer
  // whether anything clients see changed. WakeSnoozed and AutoSettle take the pass time and
  // answer whether any pane woke or was settled.
  Result<bool> SettlePaneBy(const std::string& pane_id, std::optional<bool> settled,
                            SystemTime now, const std::string& origin);
  Result<bool> SnoozePane(const std::string& pane_id, int64_t until_ms, SystemTime now);
  bool WakeSnoozed(SystemTime now);
  Result<bool> EndSnoozeForWakeup(const std::string& pane_id);
  bool AutoSettle(SystemTime now);
  // A copy of the pane's settle notes; empty for an unknown pane.
  std::vector<SettleNote> SettleNotes(const std::string& pane_id) const;
  Error SetSettledRetention(const SettledRetention& policy);
  Error SetSettleOnMerge(bool on);
  Error SetArtifactsNoUpload(bool on);
  // The profile is already cleaned (NormalizeChromeProfile); what is absent keeps its value.
  Error SetChromeWork(std::optional<std::string> profile, std::optional<bool> declared);
  // The folder is already cleaned; empty clears it.
  Error SetProjectsRoot(const std::string& folder);
  // Validated against the current settings, merged into the stored block and saved.
  Error SetBabysit(const BabysitSettings& change);
  // The worktree switches; false when neither changes anything.
  Result<bool> SetWorktreeSettings(std::optional<bool> cleanup, bool list_given,
                                   const std::optional<std::vector<std::string>>& list);
  // Claude tool switches: "on", "off" or "inherit" per name, machine-wide (empty workspace
  // id) or for one workspace. True when the stored switches changed.
  std::optional<ClaudeToolSettings> ClaudeTools() const;
  Result<bool> SetClaudeTools(const std::string& workspace_id,
                              const std::map<std::string, std::string>& servers,
                              const std::map<std::string, std::string>& plugins);
  Result<bool> DropClaudeToolsWorkspace(const std::string& workspace_id);
  // Replaces the provider profile list and the pasted keys beside the state file. Per profile
  // id, keys holds a key to store, "" to delete the stored key, or nothing to keep it (refused
  // when the profile's endpoint changed). Validation refusals wrap ErrBadRequest; a key file
  // that cannot be written is ErrKeyFileWrite() and leaves the settings as they were.
  Error ReplaceProviderProfiles(std::vector<ProviderProfile> profiles,
                                const std::map<std::string, std::string>& keys);
  // The pasted key of a profile, if one is stored. A secret: never logged.
  std::optional<std::string> ProviderKey(const std::string& profile_id) const;

  Error SetPluginSettingsFrom(const std::string& plugin_id,
                              const std::optional<PluginSettings>& base,
                              const std::string& workspace_id,
                              const std::map<std::string, json::Raw>& values,
                              const PluginSettings& next);

  // Account limits, catalogs and CLI versions: facts from outside. A failed save is logged
  // ("kevro: persist ...") and the new value kept.
  void SetAccount(const std::string& vendor, AccountLimits update);
  bool SetAccountUnlessNewer(const std::string& vendor, int64_t at_ms, const AccountLimits& limits);
  bool SetAccountCheck(const std::string& vendor, const AccountCheck& check);
  void SetCatalog(const std::string& vendor, const VendorCatalog& catalog);
  void SetCatalogModels(const std::string& vendor, const std::vector<CatalogEntry>& models,
                        SystemTime observed);
  bool SetCatalogCommand(const std::string& vendor, const std::optional<CommandInfo>& command);
  std::string CatalogCommandPath(const std::string& vendor) const;
  bool SetCatalogAuth(const std::string& vendor, const std::optional<CatalogAuth>& auth);
  void SetCLIVersion(const std::string& vendor, const std::string& version);
  bool SetCLILatest(const std::string& vendor, const std::string& version, SystemTime checked);

  // The maintenance record.
  std::optional<Maintenance> MaintenanceRecord() const;
  struct MaintenanceBegin {
    bool started = false;
    Maintenance record;
  };
  // The record now in force is returned beside the error (busy or a failed save).
  std::pair<MaintenanceBegin, Error> BeginMaintenance(const Maintenance& m);
  bool UpdateMaintenance(const std::string& op_id, const std::function<void(Maintenance&)>& change);
  bool FinishMaintenance(const std::string& op_id, const std::string& phase,
                         const std::string& message, const std::string& version, SystemTime at);
  bool ReconcileMaintenance(const std::string& own_version, SystemTime at);

  // ---- The agent part of panes ----------------------------------------------------------
  // Every operation finds the pane by id and changes nothing (reporting no change) when the
  // pane is missing or has no agent part, unless it says otherwise. None broadcasts. Facts
  // from the agent runtime are kept when the state file cannot be written (the failure is
  // logged as "kevro: persist ...: ERR"); requests from agents and clients put every changed
  // field back and return the error.

  // Identity and settings of the session; the empty session id, model, CLI version and
  // permission mode are ignored, an empty effort or speed clears it.
  void SetAgentSession(const std::string& pane_id, const std::string& session_id);
  void SetAgentModel(const std::string& pane_id, const std::string& model);
  void SetAgentCLIVersion(const std::string& pane_id, const std::string& version);
  void SetAgentPermissionMode(const std::string& pane_id, const std::string& mode);
  void SetAgentEffort(const std::string& pane_id, const std::string& effort);
  void SetAgentSpeed(const std::string& pane_id, const std::string& speed_mode);
  // Live figures, never saved.
  void SetAgentTelemetry(const std::string& pane_id, const std::string& level);
  void SetAgentTool(const std::string& pane_id, const std::string& tool);
  void SetAgentCache(const std::string& pane_id, int64_t expires_at_s, const std::string& source);
  bool ClearAgentCache(const std::string& pane_id);
  // Context use and cost; values of 0 or less never clear a field, a cost that is not finite
  // is ignored.
  bool SetAgentUsage(const std::string& pane_id, int64_t context_used, int64_t context_size,
                     std::optional<double> cost_usd);
  // Adds a finished turn to the totals, the per-model split and the speed sums.
  void FinishAgentTurn(const std::string& pane_id, const TurnTokens& turn);
  bool NoteAgentActivity(const std::string& pane_id, int64_t at_s);
  // The prompts held for the session; unchanged while the store is frozen for shutdown.
  bool SetAgentHeld(const std::string& pane_id, const std::vector<HeldPrompt>& held);
  // Copies of every non-empty held list, by pane id.
  std::map<std::string, std::vector<HeldPrompt>> HeldPrompts() const;
  // A terminal pane's own session that the daemon watches; true when the pane carries that
  // observed session afterwards.
  bool SetObservedAgent(const std::string& pane_id, const std::string& session_id,
                        const std::string& model);
  bool ClearObservedAgent(const std::string& pane_id);
  // A fresh restart's boundary: the next session id change keeps the old conversation among
  // the pane's earlier ones.
  void ArmFreshBoundary(const std::string& pane_id, int64_t at_ms);
  void DisarmFreshBoundary(const std::string& pane_id);

  // Health and background tasks (live only).
  bool NoteAgentStreamActivity(const std::string& pane_id, int64_t at_ms);
  bool NoteAgentQuietTask(const std::string& pane_id, const std::string& task_id,
                          const std::string& kind, bool open);
  // The stall check over every pane; the policy runs with the store mutex held.
  bool EvaluateAgentHealth(int64_t now_ms, const HealthPolicy& policy);
  bool SetAgentSourceActionWait(const std::string& pane_id, const std::string& request_id,
                                bool waiting);

  // The turn, its waits and the working clock (live only).
  void SetAgentTurn(const std::string& pane_id, const std::string& turn);
  bool SetAgentPermissionWait(const std::string& pane_id, const std::string& request_id,
                              bool waiting);
  bool SetAgentQuestionWait(const std::string& pane_id, const std::string& request_id);
  void ClearAgentWorkingSince(const std::string& pane_id);
  void SetAgentPendingPluginCall(const std::string& pane_id,
                                 const std::optional<PendingPluginCall>& card);

  // Account and provider of the session.
  void SetAgentPoolOut(const std::string& pane_id, const std::optional<AgentPoolOut>& pool_out);
  // Fails only for a missing pane or one without an agent part.
  Error SetAgentProfile(const std::string& pane_id, const std::optional<ProviderProfile>& profile);
  bool SetAgentCapacityRecovery(const std::string& pane_id,
                                const std::optional<AgentCapacityRecovery>& recovery);
  bool CancelAgentCapacityRecovery(const std::string& pane_id);

  // Self-reported updates and session meta: all or nothing.
  Result<AgentUpdateResult> ApplyAgentUpdate(const std::string& pane_id, const AgentUpdate& update);
  Result<bool> UpdateSessionMeta(const std::string& pane_id, const SessionMetaUpdate& update);
  bool ClearQuestionOnUserMessage(const std::string& pane_id);
  bool ClearQuestionForOnParentSend(const std::string& child_id, const std::string& sender_id);

  // Session grants, oldest first, at most 256 per pane.
  Result<GrantAdded> AddSessionGrant(const std::string& pane_id, const SessionGrant& grant);
  std::optional<SessionGrant> SessionGrantFor(const std::string& pane_id, const std::string& tool,
                                              const std::string& narrow) const;
  // An empty key revokes every grant.
  Result<std::vector<SessionGrant>> RevokeSessionGrants(const std::string& pane_id,
                                                        const std::string& key);

  // Where the messages sent into a session came from (at most 64 per pane, newest last).
  bool RecordAgentOrigin(const std::string& pane_id, SessionOrigin origin);
  std::pair<std::string, bool> MoveAgentOrigin(const std::string& pane_id,
                                               const std::string& sent_id, const std::string& next);
  std::pair<std::string, bool> AgentOriginState(const std::string& pane_id,
                                                const std::string& sent_id) const;
  void DropAgentOrigin(const std::string& pane_id, const std::string& sent_id);
  std::optional<SessionOrigin> TakeBackAgentOrigin(const std::string& pane_id,
                                                   const std::string& digest, int ordinal);
  // A sent id may be empty for ClaimAgentOrigin, never for ClaimAgentOriginByID.
  OriginChange ClaimAgentOrigin(const std::string& pane_id, const std::string& digest,
                                const std::string& sent_id, const std::string& message_id,
                                int64_t at_ms);
  OriginChange ClaimAgentOriginByID(const std::string& pane_id, const std::string& digest,
                                    const std::string& sent_id, const std::string& message_id,
                                    int64_t at_ms);
  std::optional<SessionOrigin> AgentOriginReadBack(const std::string& pane_id,
                                                   const std::string& digest,
                                                   const std::string& message_id, int64_t at_ms,
                                                   uint64_t log_generation);
  std::vector<SessionOrigin> SupersedableOrigins(const std::string& pane_id,
                                                 const std::string& sender_pane_id,
                                                 const std::string& assignment,
                                                 int64_t revision) const;
  bool SupersedeAgentOrigin(const std::string& pane_id, const std::string& sent_id);
  std::optional<SessionOrigin> PendingAgentOriginByID(const std::string& pane_id,
                                                      const std::string& digest,
                                                      const std::string& sent_id) const;
  OriginChange MoveUnclaimedAgentOrigin(const std::string& pane_id, const std::string& sent_id,
                                        const std::string& next);

  // The profiles agent sessions last ran on (profiles/).
  void ForgetSessionProfile(const std::string& session_id);
  // The listed sessions' profiles; complete (the whole listing of that vendor and folder
  // was seen) also forgets the entries of that scope whose sessions are gone.
  std::map<std::string, std::string> SessionProfiles(const std::string& vendor,
                                                     const std::string& folder,
                                                     const std::vector<std::string>& ids,
                                                     bool complete);
  std::vector<SessionProfile> RememberedSessionProfiles() const;

  // Session notes, filed by conversation.
  Error SetNote(const std::string& pane_id, std::string_view text, int64_t now_ms);
  void ArmNoteFork(const std::string& pane_id);
  void DisarmNoteFork(const std::string& pane_id);
  void ForgetNote(const std::string& vendor, const std::string& session_id);
  // ---- Coordination between agent sessions (records and rules in coordination.h) ----------
  // Every change saves the state file before it reports success and raises the revision;
  // where a save fails, the change is put back and the save's error returned, unless noted.
  // The callers broadcast the state.

  // Awaits. A claim takes the await exactly once: a second claim finds none. compose runs
  // with the store mutex held. An empty optional means nothing was taken.
  // ArmAwaitHold keeps its change when the save fails ("kevro: persist await hold: ...").
  bool ArmAwaitHold(const std::string& parent_id);
  Result<std::optional<AwaitClaim>> ClaimAwaitResume(const std::string& parent_id,
                                                     const AwaitCompose& compose);
  Result<std::optional<AwaitClaim>> ReleaseAwait(const std::string& parent_id,
                                                 const AwaitCompose& compose);
  Error DropAwaitLink(const std::string& child_id);
  std::vector<std::string> AwaitParentsNaming(const std::string& child_id) const;
  Result<AwaitAttach> AttachAwaitUndoable(const std::string& parent_id, const std::string& child_id,
                                          bool turn_running, const std::string& by);
  Result<bool> CheckAttachAwait(const std::string& parent_id, const std::string& child_id) const;
  Error RestoreAwaitAttach(const AwaitUndo& undo);
  Result<std::string> DetachAwait(const std::string& child_id);
  int64_t AwaitAttempt(const std::string& parent_id, const std::string& child_id) const;
  AwaitStanding AwaitStandingOf(const std::string& parent_id, const std::string& child_id) const;
  Result<bool> MarkAwaitDecision(const std::string& parent_id, const std::string& child_id);
  bool ClearAwaitDecision(const std::string& parent_id, const std::string& child_id);
  bool ClearAwaitDecisionAnswered(const std::string& parent_id, const std::string& child_id,
                                  int64_t answer_sent_at_ms);
  bool AwaitingDecision(const std::string& parent_id, const std::string& child_id) const;

  // Session tabs and their receipts. A check runs with copies and the store mutex held; it
  // must not call the store, and its error cancels the operation unchanged.
  using SessionTabCheck = std::function<Error(const Workspace& destination)>;
  Result<Tab> CreateSessionTab(const std::string& workspace_id, const std::string& name,
                               const SessionReceipt& receipt, const SessionTabCheck& check);
  // The name made unique in the workspace and cut to limit runes.
  Result<Tab> CreateSessionTabUnique(const std::string& workspace_id, const std::string& name,
                                     int limit, const SessionReceipt& receipt,
                                     const SessionTabCheck& check);
  // The receipt of an earlier request; a completed spawn counts only while its pane is still
  // in the receipt's tab.
  FoundReceipt FindSessionReceipt(const std::string& operation, const std::string& caller,
                                  const std::string& key) const;
  std::pair<SessionReceipt, bool> SpawnReceiptForPane(const std::string& pane_id) const;
  std::pair<int, bool> SessionReceiptCountForPane(const std::string& pane_id) const;
  Error CompleteSessionSpawn(const std::string& tab_id, const std::string& pane_id);
  Error RecordSessionHandoffDelivery(const std::string& pane_id, std::string_view text);

  // Child reports. SetAwaitDelivery keeps its change when the save fails.
  Result<AwaitOutcome> ReportAwait(const std::string& child_id, const AwaitReportIn& in,
                                   SystemTime now);
  bool SetAwaitDelivery(const std::string& child_id, const AwaitUpdate& update,
                        const std::string& delivery, const std::string& reason);

  // Assignment answers: a message that reached the session may send it back to work. A
  // failed save is logged and the change kept.
  bool AnswerAssignmentPrompt(const std::string& pane_id, std::string_view origin, int64_t at_ms);
  bool AnswerAssignmentOrigin(const std::string& pane_id, SystemTime now,
                              const SessionOrigin& origin);

  // Blockers. A release is claimed exactly once. ArmBlockHold keeps its change when the save
  // fails ("kevro: persist block hold: ...").
  Result<BlockAdd> CheckBlocker(const std::string& dependent_id,
                                const std::string& blocker_id) const;
  Result<BlockAdd> AddBlocker(const std::string& dependent_id, const std::string& blocker_id,
                              const std::string& by, bool turn_running, SystemTime now);
  Result<bool> RemoveBlocker(const std::string& dependent_id, const std::string& blocker_id,
                             bool by_agent);
  bool ArmBlockHold(const std::string& dependent_id);
  std::vector<std::string> BlockHeldSessions() const;
  bool BlockReleaseReady(const std::string& dependent_id) const;
  Result<std::optional<BlockClaim>> ClaimBlockRelease(const std::string& dependent_id,
                                                      const BlockCompose& compose);

  // Links. The boolean answers are "already": nothing needed changing.
  Result<bool> CheckConnectLink(const std::string& child_id, const std::string& parent_id) const;
  Result<bool> ConnectLink(const std::string& child_id, const std::string& parent_id,
                           const std::string& by);
  Result<bool> DisconnectLink(const std::string& child_id, const std::string& parent_id);
  std::optional<Connection> ConnectionBetween(const std::string& a, const std::string& b) const;
  std::string LinkedRelation(const std::string& caller_id, const std::string& target_id) const;

  // Succession. A failed save puts the whole state back.
  Result<SuccessionCheck> CheckSucceed(const std::string& source_id,
                                       const std::string& successor_id) const;
  Result<SuccessionCheck> Succeed(const std::string& source_id, const std::string& successor_id,
                                  bool successor_turn_running);
  std::string SuccessorOf(const std::string& pane_id) const;

  // Hand-offs. Finish and the two fail methods keep their change when the save fails
  // ("kevro: persist session handoff: ...").
  Error BeginHandoff(const std::string& pane_id);
  bool HandoffWriting(const std::string& pane_id) const;
  bool FinishHandoff(const std::string& pane_id, std::string_view reply, bool ok, SystemTime now);
  bool FailHandoff(const std::string& pane_id);
  bool FailHandoffIfIdle(const std::string& pane_id);
  struct HandoffTextResult {
    std::string text;
    int64_t written_at = 0;
  };
  Result<HandoffTextResult> HandoffText(const std::string& pane_id) const;
  Error SetHandoffText(const std::string& pane_id, std::string_view text, SystemTime now);
  Error StoreBuiltHandoff(const std::string& pane_id, std::string_view text, int64_t turns,
                          SystemTime now);
  bool BuiltHandoffStale(const std::string& pane_id) const;
  Error SetHandoffContinuedIn(const std::string& pane_id, const std::string& continued_in);
  std::pair<std::string, bool> TabNameForPane(const std::string& pane_id) const;

  // Pins. A change whose save fails is kept in memory: (true, the save's error).
  std::pair<bool, Error> SetPin(const std::string& pane_id, bool pinned, const Pin& pin);
  struct PinTextResult {
    std::string text;
    bool cut = false;
  };
  Result<PinTextResult> PinText(const std::string& pane_id, const std::string& message_id) const;
  // lookup runs with the store mutex held and must not call the store.
  std::pair<bool, Error> FillPinTexts(const std::string& pane_id,
                                      const std::function<std::string(const std::string&)>& lookup);

  // ---- Schedules (schedules/store_schedules.cc, schedules/store_schedule_runs.cc) --------
  // Every operation finds a pane the daemon drives as an agent session; a change is stored as
  // a changed copy, saved, and put back when the save fails. Times are Unix ms.
  Result<Schedule> PlanPaneSchedule(const std::string& pane_id, const std::string& setter,
                                    int64_t now_ms, ScheduleSpec spec);
  Result<Schedule> SetPaneSchedule(const std::string& pane_id, const std::string& setter,
                                   int64_t now_ms, ScheduleSpec spec);
  Result<bool> PauseScheduleID(const std::string& pane_id, const std::string& id, int64_t now_ms);
  Result<bool> ResumeScheduleID(const std::string& pane_id, const std::string& id, int64_t now_ms);
  Result<bool> CancelScheduleID(const std::string& pane_id, const std::string& id,
                                const std::string& setter, int64_t now_ms);
  Result<Schedule> CompleteScheduleID(const std::string& pane_id, const std::string& id,
                                      const std::string& setter, const std::string& reason,
                                      int64_t now_ms);
  Result<std::vector<Schedule>> PaneSchedules(const std::string& pane_id) const;
  Result<Schedule> PaneScheduleByID(const std::string& pane_id, const std::string& id,
                                    const std::string& setter) const;
  Result<std::optional<Schedule>> AgentScheduleOf(const std::string& pane_id) const;
  // Runs.
  std::vector<PaneScheduleRef> DueSchedules(int64_t now_ms) const;
  std::vector<PaneScheduleRef> SchedulesIn(const std::vector<std::string>& statuses) const;
  // No value: nothing was claimed.
  Result<std::optional<ScheduleRun>> ClaimScheduleRun(const std::string& pane_id, int64_t now_ms);
  Result<bool> MarkSchedulePending(const std::string& pane_id, int64_t now_ms);
  Result<bool> ScheduleAttention(const std::string& pane_id, const std::string& reason,
                                 int64_t now_ms);
  Result<bool> ClearScheduleAttention(const std::string& pane_id, int64_t now_ms);
  Result<bool> ReleaseScheduleRun(const std::string& pane_id, const ScheduleRun& run,
                                  const std::string& reason, int64_t now_ms);
  Result<Schedule> FinishScheduleRun(const std::string& pane_id, const std::string& occurrence,
                                     const std::string& result, int64_t now_ms);
  Result<Schedule> FailScheduleRun(const std::string& pane_id, const std::string& occurrence,
                                   const std::string& reason, int64_t now_ms);
  Result<Schedule> FailClaimedRun(const std::string& pane_id, const ScheduleRun& run,
                                  const std::string& reason, int64_t now_ms);
  bool ExpireSchedules(int64_t now_ms);
  Result<bool> PauseScheduleBecause(const std::string& pane_id, const std::string& reason,
                                    int64_t now_ms);

  // The final pin record: kept in the state file, never broadcast, so its changes raise no
  // revision. The record in force is returned beside the save's error.
  std::optional<FinalPin> FinalPinOf(const std::string& pane_id) const;
  std::pair<std::optional<FinalPin>, Error> RequestFinalPin(const std::string& pane_id,
                                                            int64_t now_ms);
  Error ResolveFinalPin(const std::string& pane_id, int64_t requested_at, const FinalPin& outcome);

  // The pane's pending folder move. The path is cleaned; one equal to the pane's folder clears
  // the move. Saved, and undone when the save fails.
  Error SetPaneMove(const std::string& pane_id, const std::string& to);
  // Moves the pane to its pending folder: the pane after the move, or none when nothing was
  // pending. The old folder stays the transcript folder when none is recorded yet.
  Result<std::optional<Pane>> ApplyPaneMove(const std::string& pane_id);

 private:
  Store(State state, std::string path, std::string home, Clock& clock);

  // The save every durable change ends with: "persist state: %w" on failure, passed to the
  // persist hook.
  Error saveLocked();
  // Commit modes. `change` edits the model; an error from it is returned with nothing
  // changed (for the rollback mode) or as it left things.
  Error commitRollbackLocked(const std::function<Error()>& change);
  // Raise the revision and save, keeping the change when the save fails.
  Error commitLocked();
  // Raise the revision and save; a failed save is logged as "kevro: persist WHAT: ERR".
  void commitOutsideFactLocked(std::string_view what);

  Result<Workspace*> workspaceLocked(std::string_view id);
  struct TabRef {
    Workspace* workspace = nullptr;
    Tab* tab = nullptr;
  };
  Result<TabRef> tabLocked(std::string_view id);
  struct PaneRef {
    Workspace* workspace = nullptr;
    Tab* tab = nullptr;
    Pane* pane = nullptr;
  };
  Result<PaneRef> paneLocked(std::string_view id);
  Pane* findPaneLocked(std::string_view id);
  const Pane* findPaneLocked(std::string_view id) const;
  std::string newID(std::string_view prefix) const;
  int64_t nowMs() const;
  int64_t nowSeconds() const;

  int workspaceCountLocked() const;
  int tabCountLocked() const;
  int paneRecordCountLocked() const;
  Error checkPaneRoomLocked() const;
  Error checkNewPaneLocked() const;
  std::string workspaceOwningCwdLocked(std::string_view cwd, std::string_view leave_out) const;
  Workspace* systemWorkspaceLocked();
  void closeEmptySystemTabLocked(Workspace& w, std::string_view tab_id);
  void dropEmptySystemWorkspaceLocked(std::string_view workspace_id);
  void stampLocalFieldLocked(Workspace& w, std::string_view field);
  Result<bool> setWorkspaceProjectSwitch(const std::string& id, bool Workspace::*field,
                                         std::string_view key, bool on);
  Result<Pane> newPaneLocked(const Workspace& w, const PaneSpec& spec);
  Error linkChildLocked(Pane& parent, const AwaitLink& link, Pane& child);
  void releaseRemovedWorktreesLocked(const std::vector<Pane>& removed);
  void resolveRemovedLocked(const std::set<std::string>& removed, int64_t now_ms);
  void attentionEventLocked(Pane& p);
  // Stages the note of a change of p's settle mark (settle/store_settle.cc).
  std::optional<SettleNote> stageSettleLocked(Pane& p, const SettleMark& before,
                                              const std::string& origin, int64_t at_ms);
  void endTurnFactsLocked(AgentInfo& a);
  void endKeepaliveLocked(Pane& p, std::string_view reason);
  Result<std::vector<std::string>> deleteTabLocked(const std::string& tab_id,
                                                   const std::string& workspace_id,
                                                   uint64_t generation, const TabCheck& check);

  // Coordination between agent sessions.
  // Saves; on failure puts the kept panes back and returns the error, else raises the
  // revision.
  Error commitPanesLocked(PaneBackup& backup);
  struct AwaitPair {
    Pane* child = nullptr;
    Pane* parent = nullptr;
    AwaitChild* entry = nullptr;
    Error err;  // ErrAwaitNotLinked (with the child) or the missing-pane error
  };
  AwaitPair awaitPairLocked(std::string_view child_id);
  Result<std::optional<AwaitClaim>> takeAwaitLocked(Pane& parent, const AwaitCompose& compose,
                                                    bool release);
  Error unlinkChildLocked(Pane& parent, Pane& child, bool cut_link);
  struct AttachCheck {
    Pane* parent = nullptr;
    Pane* child = nullptr;
    bool already = false;
  };
  Result<AttachCheck> attachCheckLocked(std::string_view parent_id, std::string_view child_id);
  Result<AwaitUndo> nextAttemptLocked(Pane& parent, Pane& child, bool turn_running);
  Result<bool> setAwaitDecision(const std::string& parent_id, const std::string& child_id, bool on,
                                int64_t answer_sent_at_ms);
  Result<AwaitOutcome> applyInBlockLocked(Pane& child, Pane& parent, AwaitChild& entry,
                                          const AwaitReportIn& in, int64_t now_ms);
  Result<AwaitOutcome> reportAfterTakeLocked(Pane& child, const AwaitReportIn& in, int64_t now_ms);
  // Sets or clears the waiting-for record of an update that names no new state: on the
  // current assignment entry when the pane has an assignment state, else on the pane itself.
  bool answerAssignmentLocked(Pane& p, int64_t now_ms, const SessionOrigin& origin);
  bool answeredLocked(Pane& p, std::string_view answerer, int64_t at_ms, int64_t now_ms);
  struct BlockPair {
    Pane* dependent = nullptr;
    Pane* blocker = nullptr;
  };
  Result<BlockPair> blockCheckLocked(std::string_view dependent_id, std::string_view blocker_id);
  std::optional<std::vector<BlockResult>> blockReadyLocked(const Pane& dependent) const;
  bool blockerSatisfiedLocked(std::string_view id) const;
  // The cycle rule: whether `from` already waits for `to` through any chain of awaits,
  // connections and pending blockers, or sits at the end of a chain too deep to tell.
  bool waitsAnyLocked(std::string_view from, std::string_view to, bool blockers = true) const;
  bool connectLocked(Pane& child, const Pane& parent, const std::string& by, int64_t now_ms);
  struct ConnectCheck {
    Pane* child = nullptr;
    Pane* parent = nullptr;
    bool already = false;
  };
  Result<ConnectCheck> connectCheckLocked(std::string_view child_id, std::string_view parent_id);
  std::optional<std::string> linkRootLocked(const Pane& p) const;
  std::vector<Pane*> cutLinksToLocked(std::string_view parent_id, PaneBackup& backup);
  struct SucceedPair {
    Pane* source = nullptr;
    Pane* successor = nullptr;
    bool already = false;
  };
  Result<SucceedPair> succeedCheckLocked(std::string_view source_id, std::string_view successor_id);
  bool succeedCycleLocked(const Pane& source, const Pane& successor) const;
  Succession successionLocked(Pane& source, Pane& successor);
  void moveParentLocked(Pane& source, Pane& successor);
  void moveChildrenLocked(Pane& source, Pane& successor, bool successor_turn_running);
  Error saveHandoffLocked(Pane& p, std::optional<Handoff> next);
  bool endHandoffLocked(Pane& p, Handoff next);
  Result<Pane*> agentPaneOrErrorLocked(std::string_view id);

  // Settings.
  const Settings& effectiveSettingsLocked() const;
  Error storeSettingsLocked(Settings next);
  void absorbSettingsLocked(const Settings& next);
  void recomputeSettingsLocked();
  Error setSwitchLocked(std::optional<bool> Settings::*field, bool on);
  Error updateSettingsLocked(const std::function<void(Settings&)>& change);

  // The agent part of panes.
  Pane* agentPaneLocked(std::string_view pane_id);
  const Pane* agentPaneLocked(std::string_view pane_id) const;
  // Sets a text of the agent part when it differs, keeping it when the save fails.
  void setAgentTextLocked(std::string_view pane_id, std::string AgentInfo::*field,
                          const std::string& value, std::string_view what);
  Error replaceGrantsLocked(Pane& p, std::vector<SessionGrant> grants);
  void recordEarlierLocked(Pane& p, const std::string& old_session_id);
  // Remembers which provider profile the pane's session runs on, for saved-session listings.
  void rememberPaneSessionLocked(const Pane& p);
  void loadSessionProfilesLocked();
  void saveSessionProfilesLocked();
  void updateWorkingSinceLocked(Pane& p);
  bool setAgentWait(const std::string& pane_id, const std::string& request_id, bool waiting,
                    bool question);
  bool clearTagLocked(Pane& p, std::string_view tag);
  Result<bool> applyMetaLocked(Pane& p, const SessionMetaUpdate& u);
  Result<bool> applyWaitingForLocked(Pane& p, const AssignmentUpdate& u);
  Result<bool> applyAssignmentLocked(Pane& p, const AssignmentUpdate& u, int64_t now_ms);
  Result<bool> applyAgentCardLocked(Pane& p, const std::string& ref, int64_t now_ms);
  Result<bool> applyAgentCardsLocked(Pane& p, const std::vector<std::string>& refs, int64_t now_ms);
  // Replaces a pane's origin list with what change returns (nothing: no change), then
  // raises the revision and saves. False when the pane has no agent part.
  using OriginEdit = std::function<std::optional<std::vector<SessionOrigin>>(AgentInfo&)>;
  bool editAgentOrigins(std::string_view pane_id, const OriginEdit& change);
  void storeNoteLocked(const std::string& key, const std::string& text, int64_t at_ms);
  void adoptPaneNoteLocked(Pane& p);
  void forkNoteLocked(Pane& p, const std::string& previous_session_id);
  // Ends the pane's live keepalive in memory; true when there was one.
  bool keepaliveEndedLocked(Pane& p, std::string_view reason);

  // Schedules.
  Result<Pane*> drivenAgentPaneLocked(std::string_view pane_id);
  Result<const Pane*> drivenAgentPaneLocked(std::string_view pane_id) const;
  Result<bool> putScheduleEntryLocked(Pane& p, const std::string& id,
                                      const std::optional<Schedule>& s, bool bar);
  Result<bool> putScheduleLocked(Pane& p, const Schedule& s, bool bar);
  Result<std::pair<Schedule, std::string>> planScheduleLocked(Pane& p, const std::string& setter,
                                                              int64_t now_ms, ScheduleSpec spec);
  Result<std::pair<Pane*, Schedule>> livePaneScheduleLocked(const std::string& pane_id,
                                                            const std::string& id,
                                                            const std::string& setter);
  using SchedulePick = std::function<std::optional<Schedule>(const Pane&)>;
  Result<std::pair<Pane*, std::optional<Schedule>>> pickScheduleLocked(const std::string& pane_id,
                                                                       const SchedulePick& pick);
  Result<std::pair<Pane*, Schedule>> runLocked(const std::string& pane_id,
                                               const std::string& occurrence);
  Result<Schedule> failRunLocked(Pane& p, Schedule s, const std::string& reason);

  mutable std::mutex mu_;
  std::atomic<std::shared_ptr<const PersistHook>> persist_hook_;

  // Guarded by mu_.
  std::string path_;
  bool state_file_frozen_ = false;
  std::string home_;
  Clock* clock_;
  // The model and the records kept beside it live on the heap (defined in store.cc), so that
  // this header needs none of their definitions; the reference members below name them.
  struct Records;
  std::unique_ptr<Records> records_;
  State& state_;
  uint64_t rev_ = 1;
  bool running_frozen_ = false;
  SettleObserver settle_observer_;
  AccountObserver account_observer_;
  std::map<std::string, std::string> note_forks_;
  std::map<std::string, int64_t> fresh_boundaries_;
  std::vector<LegacyStatusline>& legacy_statusline_;
  std::string self_;  // this machine's id; stamps shared project fields
  // The machine's own settings before fleet defaults, and the keys it overrides.
  std::optional<Settings>& own_;
  std::set<std::string> overrides_;
  // Pasted provider keys by profile id, as in the key file beside the state file.
  std::map<std::string, std::string> provider_keys_;
  // Fleet defaults of settings by key (raw JSON). The fleet layer fills them; while it is
  // empty the effective settings are the own settings.
  std::map<std::string, json::Raw> fleet_defaults_;
  int64_t retention_since_ = 0;
  std::map<std::string, FleetCapApproval>& cap_approvals_;
  std::optional<bool> cap_take_updates_;
  std::map<std::string, FleetCapShared>& cap_shared_;
  std::optional<FleetOutsideSetting>& outside_;
  // The remembered session profiles (oldest first), the vendor and folder each was last
  // listed under (memory only), and whether the side file must not be written this run.
  std::vector<SessionProfile> session_profiles_;
  std::map<std::string, std::pair<std::string, std::string>> session_profile_scopes_;
  bool session_profiles_frozen_ = false;
};

}  // namespace rorara::state
