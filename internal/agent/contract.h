// The boundary between the daemon's agent pane runtime and the vendor adapters. An Adapter
// starts a vendor's CLI for a Spec and returns a Session; the session streams Events and
// takes user messages, permission answers and interrupts. Everything beyond that minimum is
// a capability: a small interface a session or adapter may also implement, found at run
// time with dynamic_cast. Every session operation may be called from several tasks at
// once; each of the three queues has exactly one reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace rorara {
class Context;
template <typename T>
class Chan;
}  // namespace rorara

namespace rorara::agent {

// The contract names these records only in declarations; event.h and support.h define them.
struct Event;
struct AccountUpdate;
struct Catalog;
struct CatalogUpdate;
struct ContextUsage;
struct ConversationInventory;
struct HistoryPage;
struct ProcessOutput;
struct SessionSummary;
class SessionListingCoverage;

// Sentinels of the contract, compared by identity through wrapping.
extern const Error ErrSessionClosed;          // "agent: session closed"
extern const Error ErrSteerNotDelivered;      // "agent: steer not delivered"
extern const Error ErrSteerOutcomeUnknown;    // "agent: steer outcome unknown"
extern const Error ErrNotSupported;           // "agent: not supported by this vendor"
extern const Error ErrUnknownPermission;      // "no pending permission request"
extern const Error ErrProcessOutputNotFound;  // "agent: process output not found"
extern const Error ErrUnknownReview;          // "agent: unknown review"
extern const Error ErrReviewRefused;          // "agent: review cannot be approved"
extern const Error ErrHistoryStale;           // "saved history cursor is stale"
extern const Error ErrBadAnswers;             // "answers do not fit the questions"
extern const Error ErrRewindMessageNotFound;  // "the message is not a user message of ..."
extern const Error ErrRewindUnsupported;      // "this CLI cannot rewind a conversation"
extern const Error ErrSavedSessionNotFound;   // "agent: saved conversation not found ..."

// The receiving end of a session's queue: the one consumer reads it until it is closed.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Chan<T>> chan) : chan_(std::move(chan)) {}
  std::optional<T> Recv(std::stop_token stop = {}) const { return chan_->Recv(stop); }
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) const {
    return chan_->RecvFor(d, stop);
  }
  std::optional<T> TryRecv() const { return chan_->TryRecv(); }
  bool drained() const { return chan_->drained(); }
  explicit operator bool() const { return chan_ != nullptr; }

 private:
  std::shared_ptr<Chan<T>> chan_;
};

// A provider profile used instead of the vendor login.
struct ProviderEndpoint {
  std::string base_url;
  std::string key_env;     // the variable that carries the key
  std::string key_value;   // a secret: never logged
  std::string auth_style;  // "api_key" or "bearer"
  bool prompt_cache_1h = false;
};

struct FleetMCPServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::map<std::string, std::string> header_env;  // header name -> variable holding it
};

// The daemon's MCP server registration for one pane.
struct MCPServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string config_path;
  std::vector<FleetMCPServer> fleet;
  std::map<std::string, std::string> fleet_env;
};
// NAME=value entries of fleet_env then env (env wins), sorted by name; empty for none.
std::vector<std::string> EnvEntries(const MCPServer* server);
// The names of env alone, sorted.
std::vector<std::string> EnvNames(const MCPServer* server);

struct ToolSwitches {
  std::vector<std::string> denied_servers;
  std::map<std::string, bool> plugins;
};
// True for an absent record or one with neither switch.
bool IsEmpty(const ToolSwitches* switches);

struct Permissions {
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;
};

struct MCPConfigSource {
  std::string path;
  std::string profile;
  std::string fingerprint;
};

struct MCPObservation {
  std::string name;
  std::string state;
  std::string detail;
  int64_t observed_at = 0;
  std::vector<MCPConfigSource> sources;
};

// How an agent session starts.
struct Spec {
  std::string machine_name;
  std::string cwd;
  std::string pane_id;
  std::string model;
  std::string permission_mode;
  std::string effort;
  std::string speed;  // "fast" or empty
  std::string resume_id;
  bool fork_session = false;
  std::string resume_at;
  std::vector<std::string> args;
  std::optional<ProviderEndpoint> profile;
  std::vector<std::string> profile_key_env_names;
  std::optional<MCPServer> mcp;
  std::vector<std::string> plugin_dirs;
  std::string attachment_dir;
  std::vector<std::string> skill_roots;
  std::optional<ToolSwitches> tools;
  std::optional<Permissions> permissions;
  std::vector<std::string> fleet_env;  // NAME=value
  std::string settings_file;
  std::function<void(const MCPObservation&)> mcp_observer;  // never serialised
  // Told the process id of the CLI as soon as it runs, before the start goes on (its MCP
  // servers may call back before Start returns); never serialised.
  std::function<void(int pid)> on_process;
};

struct Image {
  std::string media_type;
  std::string data;  // bytes
  std::string name;
};

struct SkillRef {
  std::string name;
  std::string path;
};

// What Send and Steer take. Not serialised.
struct UserMessage {
  std::string text;
  std::vector<Image> images;
  std::vector<SkillRef> skills;
  std::string ref;
  bool steer = false;
  std::string id;
  std::string origin;
  std::string sent_id;
};

struct RewindPlan {
  std::string resume_at;
  bool fresh = false;
  bool whole = false;
};

// One live vendor CLI process.
class Session {
 public:
  virtual ~Session() = default;
  // Stops the CLI and every process of its group; the event queue closes once the session
  // has wound down. Harmless after the session ended.
  virtual Error Close() = 0;
  virtual Receiver<Event> Events() = 0;
  virtual Error Interrupt() = 0;
  // behavior: "allow", "deny" or "cancel".
  virtual Error RespondPermission(const std::string& request_id, const std::string& behavior,
                                  bool always) = 0;
  // ErrSessionClosed once the CLI is gone.
  virtual Error Send(const UserMessage& msg) = 0;
  // Empty until the CLI has reported it.
  virtual std::string SessionID() = 0;
};

struct HistoryRead {
  std::vector<Event> events;
  bool truncated = false;
};

// One per vendor.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<std::vector<Event>> ReadHistory(const std::string& cwd,
                                                 const std::string& session_id) = 0;
  virtual Result<std::shared_ptr<Session>> Start(const Context& ctx, const Spec& spec) = 0;
  virtual std::string TelemetryLevel() = 0;
  virtual std::string Vendor() = 0;
};

// Capabilities of sessions.
class Steerer {
 public:
  virtual ~Steerer() = default;
  virtual Error Steer(const UserMessage& msg) = 0;
};
class Switcher {
 public:
  virtual ~Switcher() = default;
  virtual Error SetEffort(const std::string& level) = 0;
  virtual Error SetModel(const std::string& model) = 0;
  virtual Error SetPermissionMode(const std::string& mode) = 0;
};
class SpeedSwitcher {
 public:
  virtual ~SpeedSwitcher() = default;
  virtual Error SetSpeed(const std::string& speed) = 0;
};
class AccountReporter {
 public:
  virtual ~AccountReporter() = default;
  virtual Receiver<AccountUpdate> AccountUpdates() = 0;
};
class CatalogReporter {
 public:
  virtual ~CatalogReporter() = default;
  virtual Receiver<CatalogUpdate> CatalogUpdates() = 0;
};
class PermissionCanceller {
 public:
  virtual ~PermissionCanceller() = default;
  virtual void CancelsPermission() = 0;
};
class QuestionAnswerer {
 public:
  virtual ~QuestionAnswerer() = default;
  virtual Error AnswerQuestions(const std::string& request_id,
                                const std::vector<std::vector<std::string>>& answers) = 0;
};
class SlowInterrupter {
 public:
  virtual ~SlowInterrupter() = default;
  virtual void InterruptWaits() = 0;
};
class BlockingInput {
 public:
  virtual ~BlockingInput() = default;
  virtual void InputWaits() = 0;
};
class StartInFlight {
 public:
  virtual ~StartInFlight() = default;
  // Called under the pane's run lock; must not call back into the server.
  virtual std::function<void()> PrepareSendStart() = 0;
};
class ExitCoder {
 public:
  virtual ~ExitCoder() = default;
  // nullopt when no exit was observed.
  virtual std::optional<int> ExitCode() = 0;
};
class ControlConfirmation {
 public:
  virtual ~ControlConfirmation() = default;
  // Only the first call of the release function counts.
  virtual std::function<void()> HoldControlReports() = 0;
};
class ContextReporter {
 public:
  virtual ~ContextReporter() = default;
  virtual Result<agent::ContextUsage> ContextUsage(const Context& ctx,
                                                   const std::string& detail) = 0;
};
class SubagentStopper {
 public:
  virtual ~SubagentStopper() = default;
  virtual Error StopSubagent(const std::string& task_id) = 0;
};
class ProcessOutputReader {
 public:
  virtual ~ProcessOutputReader() = default;
  virtual Result<ProcessOutput> ReadProcessOutput(const std::string& task_id) = 0;
};
class CapacityContinuer {
 public:
  virtual ~CapacityContinuer() = default;
  virtual Error ClaimCapacityContinue(const std::string& recovery_id) = 0;
};
class ReviewApprover {
 public:
  virtual ~ReviewApprover() = default;
  virtual Result<bool> ApproveReview(const std::string& review_id) = 0;
  virtual Error DismissReview(const std::string& review_id) = 0;
};
// Asked instead of ReviewApprover::ApproveReview while a pane's run is changing: the
// approval is not sent, and the person is shown why.
class ReviewRefuser {
 public:
  virtual ~ReviewRefuser() = default;
  virtual Error RefuseReview(const std::string& review_id) = 0;
};
class MessageIDs {
 public:
  virtual ~MessageIDs() = default;
  virtual Result<std::string> NewMessageID() = 0;
};
class ParkClaim {
 public:
  virtual ~ParkClaim() = default;
  // True: the session is ending; false: the park is reverted.
  virtual Result<bool> Close() = 0;
};
class ParkClaimer {
 public:
  virtual ~ParkClaimer() = default;
  // Null when the session cannot be parked now.
  virtual std::shared_ptr<ParkClaim> ClaimPark() = 0;
};
class QuiescenceReporter {
 public:
  virtual ~QuiescenceReporter() = default;
  virtual bool Quiescent() = 0;
};
class ThreadNamer {
 public:
  virtual ~ThreadNamer() = default;
  virtual Error SetThreadName(const Context& ctx, const std::string& session_id,
                              const std::string& name) = 0;
};

// Capabilities of adapters (they work without a live session).
class CatalogProvider {
 public:
  virtual ~CatalogProvider() = default;
  virtual agent::Catalog Catalog() = 0;
};
// The reasoning effort the vendor's CLI uses when none is chosen: for a model and the catalog
// description of it; empty when no default is known.
class EffortDefaulter {
 public:
  virtual ~EffortDefaulter() = default;
  virtual std::string DefaultEffort(const std::string& model, const std::string& hint) = 0;
};
class CatalogRefresher {
 public:
  virtual ~CatalogRefresher() = default;
  virtual Result<CatalogUpdate> RefreshCatalog(const Context& ctx) = 0;
};
class TranscriptLocator {
 public:
  virtual ~TranscriptLocator() = default;
  virtual Result<std::string> TranscriptPath(const std::string& cwd,
                                             const std::string& session_id) = 0;
};
class BoundedHistoryReader {
 public:
  virtual ~BoundedHistoryReader() = default;
  virtual Result<HistoryRead> ReadHistoryBounded(const std::string& cwd,
                                                 const std::string& session_id) = 0;
};
class UntilHistoryReader {
 public:
  virtual ~UntilHistoryReader() = default;
  // until: Unix milliseconds, 0 for none.
  virtual Result<HistoryRead> ReadHistoryUntil(const std::string& cwd,
                                               const std::string& session_id, int64_t until) = 0;
};
class HistoryCursor {
 public:
  virtual ~HistoryCursor() = default;
  // ErrHistoryStale when the saved file changed.
  virtual Result<HistoryPage> Previous(const Context& ctx) = 0;
};
// A vendor that pages its saved history: the newest page, with a cursor to older ones.
class RecentHistoryReader {
 public:
  virtual ~RecentHistoryReader() = default;
  virtual Result<HistoryPage> ReadRecentHistory(const Context& ctx, const std::string& cwd,
                                                const std::string& session_id) = 0;
};
struct SessionList {
  std::vector<SessionSummary> sessions;
  bool more = false;
};
struct SessionListIn {
  std::map<std::string, std::vector<SessionSummary>> sessions;
  bool more = false;
};
class SessionLister {
 public:
  virtual ~SessionLister() = default;
  virtual Result<SessionList> ListSessions(const Context& ctx, const std::string& cwd,
                                           int limit) = 0;
};
class BatchSessionLister : public virtual SessionLister {
 public:
  virtual Result<SessionListIn> ListSessionsIn(const Context& ctx,
                                               const std::vector<std::string>& folders,
                                               int limit) = 0;
};
// A lister that marks, in the listing's coverage record, what it could not read; only a
// complete listing lets the daemon forget remembered profiles of sessions that are gone.
class CoveredSessionLister {
 public:
  virtual ~CoveredSessionLister() = default;
  virtual void SessionListingCoverageSupported() = 0;
  virtual Result<SessionList> ListSessionsCovered(const Context& ctx, const std::string& cwd,
                                                  int limit,
                                                  SessionListingCoverage* coverage) = 0;
};
class MachineConversationLister {
 public:
  virtual ~MachineConversationLister() = default;
  virtual Result<ConversationInventory> ListConversations(const Context& ctx) = 0;
};
class SessionDeleter {
 public:
  virtual ~SessionDeleter() = default;
  virtual Error DeleteSavedSession(const Context& ctx, const std::vector<std::string>& folders,
                                   const std::string& session_id) = 0;
};
class Rewinder {
 public:
  virtual ~Rewinder() = default;
  virtual Result<RewindPlan> RewindPoint(const std::string& cwd, const std::string& session_id,
                                         const std::string& message_id) = 0;
};

// base without the entries whose name (before the first "=", compared upper-cased) is
// one of names; entries without "=" are kept. No names: base itself.
std::vector<std::string> WithoutProfileKeys(const std::vector<std::string>& base,
                                            const std::vector<std::string>& names);

}  // namespace rorara::agent
