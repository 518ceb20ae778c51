// What the store's operations on the agent part of a pane take and give: health inputs and
// policies, self-reported updates and session meta, grants, message origins and notes, with
// the pure rules behind them (key, note cleaning, waiting-for, card references) and the
// readers the state file applies to them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/state/coordination/session_records.h"
#include "internal/state/pane_records.h"

namespace rorara::state {

// ---- Bounds --------------------------------------------------------------------------------

inline constexpr size_t kMaxOpenTasks = 256;
inline constexpr size_t kMaxSourceActionWaits = 256;
inline constexpr size_t kMaxSessionGrants = 256;
inline constexpr size_t kMaxOrigins = 64;
inline constexpr size_t kOriginPreviewRunes = 200;
inline constexpr int64_t kReadBackWindowMs = 120000;
inline constexpr size_t kMaxNotes = 2000;
inline constexpr size_t kNoteMaxRunes = 2000;
inline constexpr size_t kNoteMaxBytes = 8000;
inline constexpr size_t kSummaryMaxRunes = 280;
inline constexpr size_t kQuestionMaxRunes = 1000;
inline constexpr size_t kQuestionMaxOptions = 6;
inline constexpr size_t kOptionMaxRunes = 120;

// ---- Health --------------------------------------------------------------------------------

// What a health policy is told about one working session.
struct HealthInput {
  std::string vendor;
  std::string tool;           // the tool the main conversation runs now
  int64_t open_tasks = 0;     // background tasks opened during the current turn
  bool sub_sessions = false;  // the pane awaits children and one of them still runs
};

// The silence limit in milliseconds for a session (0 or less: no check) and the label of why
// a longer limit applied. Called with the store mutex held: it must not call the store.
using HealthPolicy = std::function<std::pair<int64_t, std::string>(const HealthInput&)>;

// ---- Session meta and self-reported updates ------------------------------------------------

// A change of a session's tag, priority, summary or question. Absent leaves a field alone;
// an empty value clears it.
struct SessionMetaUpdate {
  std::optional<std::string> tag;
  std::optional<std::string> priority;
  std::optional<std::string> summary;
  std::optional<std::string> question;
  std::vector<std::string> question_options;
  std::string question_for;  // empty: the person; "parent"
  std::string by;            // "user" or "agent"
};

// An agent's requested change of its assignment state; its words are checked by the session
// tool before it gets here.
struct AssignmentUpdate {
  std::string state;
  std::string next_actor;
  std::string wait_reason;
  std::string assignment;
  int64_t revision = 0;
  std::string scope;
  std::optional<WaitingFor> waiting_for;
  bool clear_waiting_for = false;
};

// One self-reported update of a session, applied as a whole or not at all.
struct AgentUpdate {
  std::optional<SessionMetaUpdate> meta;
  std::optional<std::string> card;  // empty: clear the primary card
  std::optional<std::vector<std::string>> cards;
  std::optional<AssignmentUpdate> assignment;
  int64_t now = 0;  // Unix ms
};

struct AgentUpdateResult {
  bool changed = false;
  std::vector<SessionCard> cards;  // the agent's own other cards, after an update of cards
};

// The normal form of whom a session waits for: the name trimmed, 1 to 80 characters without
// control or format characters, a user id that is not negative and a hand-off id of at most
// 64 letters, digits, "-" and "_". Absent when it is not valid.
std::optional<WaitingFor> NormalizeWaitingFor(std::string_view name, int64_t lumetra_user_id,
                                              std::string_view handoff_id);

// A question with its answer options: an empty question only without options; otherwise at
// most 1000 characters of safe text (line feeds allowed) and at most 6 options of 1 to 120
// characters of safe one-line text.
bool ValidQuestion(std::string_view question, const std::vector<std::string>& options);

// ---- Task-card references ------------------------------------------------------------------

// "#" and the digits of a card reference (spaces trimmed, an optional "#", 1 to 10 digits
// not starting with 0), or absent.
std::optional<std::string> NormalizeWatchCard(std::string_view ref);

// A refused card reference: "REF: PROBLEM", unwrapping to ErrBadRequest.
struct CardRefError {
  std::string ref;
  std::string problem;
};
Error NewCardRefError(std::string ref, std::string problem);

// ---- Session grants ------------------------------------------------------------------------

// 32 lowercase hex digits: the first half of the SHA-256 of tool, one zero byte and narrowing.
std::string SessionGrantKey(std::string_view tool, std::string_view narrow);
// A grant with its key; the label is the tool's name when none is given.
SessionGrant NewSessionGrant(std::string plugin, std::string tool, std::string narrow,
                             std::string label, int64_t granted_at);

struct GrantAdded {
  bool fresh = false;                 // no grant had that key before
  std::vector<SessionGrant> evicted;  // the oldest grants the cap pushed out, oldest first
};

// ---- Message origins -----------------------------------------------------------------------

// What an origin operation found: the state the record had, whether it acted, and the record
// as it is now.
struct OriginChange {
  std::string previous;
  bool done = false;
  SessionOrigin record;
};

// ---- Notes ---------------------------------------------------------------------------------

// The key of a conversation's note: vendor, ":" and session id.
std::string NoteKey(std::string_view vendor, std::string_view session_id);
// The cleaned form of a person's note: invalid bytes, control characters other than line
// feed and tab, and format characters removed, trailing white space trimmed. Refuses more than
// 8000 bytes of input or 2000 characters of result ("note is longer than 2000 characters").
Result<std::string> CleanNote(std::string_view text);
// Keeps the table within 2000 notes, dropping the oldest (by time, then key).
void CapNotes(std::map<std::string, Note>& notes);

// ---- Readers of the state file -------------------------------------------------------------

// The grants of one stored pane: entries without a tool dropped, the latest entry per key
// kept at its position, at most the newest 256.
std::vector<SessionGrant> LoadSessionGrants(const std::vector<SessionGrant>& stored);
// The note book: notes with a key whose text cleans to something, capped.
std::map<std::string, Note> LoadNotes(const std::map<std::string, Note>& stored);
// A pane's own note: only an agent pane's, only when its text cleans to something.
Note LoadPaneNote(const std::optional<Note>& stored, std::string_view kind);
// The stored summary when it is at most 280 characters on one line, else empty.
std::string LoadSummary(std::string_view summary);
// The stored waiting-for record in its normal form, or absent.
std::optional<WaitingFor> SanitizeWaitingFor(const std::optional<WaitingFor>& w);

}  // namespace rorara::state
