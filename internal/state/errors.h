// Sentinel errors of the state layer and the refusals built on them. Every refusal of the
// store wraps one of the three sentinels, so the control protocol can map any of them to a
// wire code by identity ("not_found", "bad_request", "invalid_state").
#pragma once

#include <string>

#include "internal/base/error.h"

namespace rorara::state {

extern const Error ErrNotFound;      // "not found"
extern const Error ErrBadRequest;    // "bad request"
extern const Error ErrInvalidState;  // "invalid state"

// A tab moved between workspaces (or a pane into or out of it) since the caller read it.
extern const Error ErrMembershipChanged;  // "tab workspace membership changed"
// Another maintenance run is in progress.
extern const Error ErrMaintenanceBusy;

// The pane-record ceiling of the whole model, counted over every workspace and tab.
inline constexpr int kMaxPaneRecords = 1024;
// A refusal with no fields: "pane record limit of 1024 reached; archive or close sessions",
// unwrapping to ErrInvalidState. It is deliberately not a limit error (kind, used, max).
struct PaneRecordLimitError {};
Error NewPaneRecordLimitError();

// Refusals that wrap a sentinel after their text ("...: invalid state").
extern const Error ErrFleetKeepJoinOnly;
extern const Error ErrFleetNotMember;
extern const Error ErrFleetOther;
extern const Error ErrProjectNotShared;
extern const Error ErrProjectOther;
extern const Error ErrAssignmentNone;
extern const Error ErrAssignmentNarrow;
extern const Error ErrWaitingForState;
extern const Error ErrPriorityHeld;
extern const Error ErrPinCap;
extern const Error ErrQueueCardMoved;
extern const Error ErrCardChosenByPerson;
extern const Error ErrSessionCard;
extern const Error ErrCardDuplicate;
extern const Error ErrTooManyCards;
extern const Error ErrCardAddedByPerson;
extern const Error ErrWatchSession;
extern const Error ErrWatchSessionSelf;
extern const Error ErrWatchSessionGone;
extern const Error ErrWatchURL;
extern const Error ErrWatchCard;
extern const Error ErrWatchNoTarget;
extern const Error ErrWatchCI;

// Refusals whose text is the message alone; they still unwrap to their sentinel.
extern const Error ErrAwaitSelf;
extern const Error ErrAwaitCap;
extern const Error ErrAwaitNotLinked;
extern const Error ErrBlockSelf;
extern const Error ErrBlockCap;
extern const Error ErrBlockUserOwned;
extern const Error ErrCardBlockCap;
extern const Error ErrCardBlockUserOwned;
extern const Error ErrCardsRequired;

// Not an error: the text a schedule refusal shows when a session holds too many.
extern const std::string kScheduleCapText;

// Per-pane caps the records are bounded by.
inline constexpr int kMaxBlockers = 16;
inline constexpr int kMaxAwaitChildren = 16;
inline constexpr int kMaxCardBlockers = 16;
inline constexpr int kMaxPins = 20;
inline constexpr int kMaxExtraCards = 20;
inline constexpr int kMaxSchedules = 8;
inline constexpr int kMaxEarlier = 3;

}  // namespace rorara::state
