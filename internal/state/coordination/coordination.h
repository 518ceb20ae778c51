// coordination: records between agent sessions (awaits, reports, assignments, blockers, links,
// succession, hand-offs, pins, cycles); calls agent for agent records and held prompts.
//
// What the store's coordination records between agent sessions take and give: awaits and
// their claims, child reports, the assignment state machine, blockers and their release,
// links between sessions, succession, hand-offs and pins, with the pure rules behind them.
// The Store methods that use them are declared in store.h; every function here that takes a
// pane or the model expects the store mutex held by its caller (or a copy of the model). The
// pane and the model are only named here: callers include pane.h or model.h, which also has
// the passes over every pane of a model (ForEachPane, PaneIndex).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/state/agent/agent_ops.h"
#include "internal/state/agent/held_prompt.h"
#include "internal/state/coordination/session_records.h"
#include "internal/state/fwd.h"
#include "internal/state/pane_records.h"

namespace rorara::state {

// ---- Bounds --------------------------------------------------------------------------------

// A session may have at most this many connected ancestors; any chain of awaits, connections
// and blockers this deep counts as a cycle.
inline constexpr int kMaxLinkDepth = 64;
inline constexpr size_t kMaxReportHistory = 8;
inline constexpr size_t kMaxAssignmentHistory = 8;
inline constexpr int64_t kMaxCorrections = 3;
inline constexpr size_t kReportSummaryRunes = 160;
inline constexpr size_t kWaitReasonRunes = 280;
inline constexpr size_t kAssignmentLabelBytes = 64;
inline constexpr size_t kPinPreviewBytes = 240;
inline constexpr int64_t kFinalPinLifeMs = 3600000;

// A refusal of a coordination operation: the sentence alone, unwrapping to kind.
Error NewAwaitError(std::string msg, const Error& kind);
// "pane %s is not a Claude or Codex session Kevro runs", unwrapping to ErrInvalidState.
Error NotASessionError(std::string_view pane_id);
// A pane the daemon drives: an agent pane with its agent part that is not merely observed.
bool DrivenSession(const Pane& p);

// ---- Awaits --------------------------------------------------------------------------------

// One child as the resume composer sees it; `result` is the full result text.
struct AwaitResult {
  std::string pane_id;
  std::string title;
  std::string status;
  std::string by;
  std::string result;
  bool operator==(const AwaitResult&) const = default;
};

// Builds the resume message from every child's result, or nothing. It runs with the store
// mutex held and must not call the store.
using AwaitCompose = std::function<std::optional<HeldPrompt>(const std::vector<AwaitResult>&)>;

// What taking an await yields: the parent, one result per entry in order, and the resume
// message when one was composed (it is also held on the parent until delivered).
struct AwaitClaim {
  std::string parent;
  std::vector<AwaitResult> results;
  std::optional<HeldPrompt> queued;
};

// What an attach hands back so that it can be rolled back. The assignment state the attach
// set is compared by value: every later transition adds a history entry, so an equal record
// is the very one the attach set.
class AwaitUndo {
 public:
  const std::string& parent() const { return parent_; }
  const std::string& child() const { return child_; }
  int64_t attempt() const { return attempt_; }

 private:
  friend class Store;
  std::string parent_;
  std::string child_;
  int64_t attempt_ = 0;
  std::optional<AwaitChild> prev_;
  std::optional<ChildReport> report_;
  std::optional<AssignmentState> assignment_;
  std::optional<AssignmentState> started_;
};

struct AwaitAttach {
  bool already = false;    // the child was already awaited and running: nothing changed
  bool connected = false;  // the attach connected the child below the parent
  std::optional<AwaitUndo> undo;
};

// How a child stands toward a parent.
enum class AwaitStanding {
  kNone = 0,
  kAwaited = 1,   // the parent's await lists the child as running
  kReported = 2,  // the child's own report resolved the parent's entry
};

// A report as the caller gives it. The state layer does not check the status words.
struct AwaitReportIn {
  std::string status;
  std::string result;
  std::string by;
  bool correction = false;
  std::string assignment;
  int64_t revision = 0;
  bool verified = false;
};

// A late correction to send to the parent. `report` is the report it was made with, so that
// SetAwaitDelivery can tell whether it is still current.
struct AwaitUpdate {
  std::string parent;
  std::string pane_id;
  std::string title;
  std::string status;
  std::string earlier;
  std::string result;
  ChildReport report;
};

struct AwaitOutcome {
  std::string parent;
  bool already = false;
  int64_t attempt = 0;
  std::string delivery;
  std::optional<AwaitUpdate> update;
};

// Refusals of reports, all unwrapping to ErrInvalidState.
struct AwaitResolvedError {
  std::string status;
  std::string by;
};
Error NewAwaitResolvedError(std::string status, std::string by);
struct AwaitStaleError {
  int64_t attempt = 0;
};
Error NewAwaitStaleError(int64_t attempt);
struct AwaitRevisionStaleError {
  int64_t revision = 0;
  int64_t highest = 0;
};
Error NewAwaitRevisionStaleError(int64_t revision, int64_t highest);
struct AwaitCorrectionLimitError {};
Error NewAwaitCorrectionLimitError();

// The attempt of an entry; below 1 counts as 1.
int64_t AttemptOf(const AwaitChild& c);

// The text as one line of at most max characters: white space between words becomes one
// space, none at either end; control and format characters are dropped.
std::string OneLine(std::string_view text, size_t max);
// The 32-byte SHA-256 of the result after CutHandoff.
std::string ResultSum(std::string_view result);
// A new report to the parent (see the report rules: corrections are counted within one
// attempt and the previous report to the same parent moves into the history).
ChildReport NextReport(const ChildReport* previous, const std::string& parent, int64_t attempt,
                       const AwaitReportIn& in, int64_t now_ms, std::string delivery,
                       std::string reason);
// The report of a resolved entry once its await is taken.
ChildReport TakenReport(const ChildReport* report, const std::string& parent,
                        const AwaitChild& entry, const std::string& delivery,
                        const std::string& reason);
// A copy sealed against the parent when the report is addressed to it and not sealed.
std::optional<ChildReport> SealedFor(const std::optional<ChildReport>& report,
                                     std::string_view parent);

// ---- Assignment states ---------------------------------------------------------------------

struct AssignmentTerminalError {
  std::string state;
};
Error NewAssignmentTerminalError(std::string state);
struct AssignmentNeedsParentError {
  std::string state;
};
Error NewAssignmentNeedsParentError(std::string state);
struct AssignmentActorError {
  std::string actor;
  std::string state;
};
Error NewAssignmentActorError(std::string actor, std::string state);
struct AssignmentRevisionStaleError {
  int64_t revision = 0;
  int64_t highest = 0;
};
Error NewAssignmentRevisionStaleError(int64_t revision, int64_t highest);

bool AssignmentTerminal(std::string_view state);
bool AssignmentNonterminal(std::string_view state);
bool AssignmentEntryKnown(const AssignmentEntry& e);
std::string DefaultActor(std::string_view state);
bool ActorFits(std::string_view state, std::string_view actor);
bool WaitsForPerson(const AssignmentEntry& e);
bool WaitsForParent(const AssignmentEntry& e);
// The highest revision recorded for the assignment name within the attempt; 0 for none.
int64_t AssignmentHighest(const AssignmentState* record, int64_t attempt, std::string_view name);
// The pane's waiting parent, else its connected parent, else its linked parent.
std::string AssignmentParent(const Pane& p);

// The transitions. Each takes the previous record (null when the pane has none) and returns
// the record to put on the pane; none changes its argument.
AssignmentState NextAssignment(const AssignmentState& record, AssignmentEntry entry);
AssignmentState MovedAssignment(const AssignmentState& record, std::string state, std::string actor,
                                std::string cause, int64_t now_ms);
AssignmentState StartAssignment(const AssignmentState* previous, int64_t attempt,
                                std::string_view scope, int64_t now_ms);
std::optional<AssignmentState> ReportedAssignment(const AssignmentState* previous, int64_t attempt,
                                                  const AwaitReportIn& report, int64_t now_ms);
std::optional<AssignmentState> DisconnectedAssignment(const AssignmentState* record,
                                                      int64_t now_ms);
std::optional<AssignmentState> DecisionAssignment(const AssignmentState* record, int64_t now_ms);
// An agent's own change of its state (its checks and refusals); changed is false when the
// update repeats the current entry.
struct AgentAssignment {
  AssignmentState record;
  bool changed = false;
};
Result<AgentAssignment> AgentAssignmentOf(const Pane& pane, const AssignmentState& record,
                                          const AssignmentUpdate& update, int64_t now_ms);
// Whether an answer by "parent", "person" or "release" moves the entry back to work.
bool AssignmentAnswers(std::string_view answerer, const AssignmentEntry& e);
// "person" for the origin "person", "release" for "resume", else empty.
std::string PromptAnswerer(std::string_view origin);

// The repairs of a stored record: the whole record is dropped when its current entry has a
// state or cause outside the lists.
std::optional<AssignmentState> SanitizeAssignmentState(const std::optional<AssignmentState>& a);
AssignmentEntry SanitizeAssignmentEntry(AssignmentEntry e);
std::string SanitizeAssignmentLabel(std::string_view name);

// ---- Blockers ------------------------------------------------------------------------------

struct BlockAdd {
  std::string title;     // the blocker's current title
  bool settled = false;  // the blocker was already satisfied: the entry was added released
};

struct BlockResult {
  std::string pane_id;
  std::string title;
  bool settled = false;
  bool unavailable = false;
  std::string report_status;
  std::string report_summary;
  bool operator==(const BlockResult&) const = default;
};

// Builds the release message, or nothing. It runs with the store mutex held and must not
// call the store.
using BlockCompose = std::function<std::optional<HeldPrompt>(const std::vector<BlockResult>&)>;

struct BlockClaim {
  std::string dependent;
  std::vector<BlockResult> results;
  std::optional<HeldPrompt> queued;
};

int BlockerIndex(const std::vector<Blocker>& list, std::string_view id);
bool HasPendingBlocker(const std::vector<Blocker>& list, std::string_view id);
int64_t PendingCount(const std::vector<Blocker>& list);
// A stored list: no empty, own or repeated ids, only "pending" and "released", at most 16.
std::vector<Blocker> LoadBlockers(const std::vector<Blocker>& stored, std::string_view own_id);
// The hold after a restart: a pending entry holds at once.
std::string LoadBlockHold(std::string_view stored, const std::vector<Blocker>& list);

// ---- Links ---------------------------------------------------------------------------------

inline constexpr std::string_view kRelationParent = "parent";
inline constexpr std::string_view kRelationChild = "child";
inline constexpr std::string_view kRelationLinked = "linked";

// "user", "session_await", "session_spawn" and "session_connect" stay; any other is "user".
std::string ValidLinkBy(std::string_view by);

// Which of two sessions is the connected parent of the other.
struct Connection {
  std::string child;
  std::string parent;
};

// ---- Succession ----------------------------------------------------------------------------

struct Succession {
  std::string source;
  std::string successor;
  std::string parent;
  std::string waited_for_by;
  std::vector<std::string> children;
  std::string linked_parent;
  std::vector<std::string> linked_children;
  int64_t waits_for = 0;
  bool operator==(const Succession&) const = default;
};

struct SuccessionCheck {
  Succession succession;
  bool already = false;
};

// ---- Hand-offs -----------------------------------------------------------------------------

// "FIELD must be 1 to 32768 bytes" or "FIELD must be UTF-8", wrapping ErrBadRequest.
Error ValidHandoffText(std::string_view field, std::string_view text);

// ---- Pins ----------------------------------------------------------------------------------

// A message id of 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" and "-", and the
// role "user" or "assistant".
bool ValidPin(const Pin& p);
// The pin with its text, preview and cut flag rebuilt from text.
Pin PinWithText(const Pin& p, std::string_view text, bool cut);
// By message time, then by pin time; stable.
void SortPins(std::vector<Pin>& pins);
std::vector<Pin> LoadPins(const std::vector<Pin>& stored, std::string_view kind);
bool ValidFinalPin(const FinalPin& f);
std::optional<FinalPin> LoadFinalPin(const std::optional<FinalPin>& stored, std::string_view kind);

// ---- Snapshot and load passes over a whole model -------------------------------------------

// Fill the snapshot-only records on a copy of the model, never on the live one.
void FillLinks(State& s);
void FillBlocks(State& s);
// The repairs after loading: awaits, back-pointers, pending reports and links first, then
// the connections and succession marks.
void ReconcileAwait(State& s, int64_t now_ms);
void ReconcileLinks(State& s);

}  // namespace rorara::state
