#include "internal/state/errors.h"

namespace rorara::state {

const Error ErrNotFound = Sentinel("not found");
const Error ErrBadRequest = Sentinel("bad request");
const Error ErrInvalidState = Sentinel("invalid state");

const Error ErrMembershipChanged = Sentinel("tab workspace membership changed");
const Error ErrMaintenanceBusy = Sentinel("another maintenance run is in progress");

Error NewPaneRecordLimitError() {
  return Typed(
      PaneRecordLimitError{},
      fmt::format("pane record limit of {} reached; archive or close sessions", kMaxPaneRecords),
      {ErrInvalidState});
}

namespace {
// A refusal whose text is its message alone but which unwraps to the sentinel.
Error Plain(std::string text, const Error& sentinel) {
  return MakeError(std::move(text), {sentinel});
}
}  // namespace

const Error ErrFleetKeepJoinOnly =
    Errorf("keep is allowed only on a join, and this machine is in a fleet: {}", ErrBadRequest);
const Error ErrFleetNotMember = Errorf(
    "this machine is not in a fleet, and a carry never creates or joins one: {}", ErrInvalidState);
const Error ErrFleetOther = Errorf("this machine belongs to another fleet: {}", ErrInvalidState);
const Error ErrProjectNotShared =
    Errorf("the workspace is not shared, and a carry never shares one: {}", ErrInvalidState);
const Error ErrProjectOther = Errorf(
    "the workspace belongs to another project, and a carry never joins one: {}", ErrInvalidState);
const Error ErrAssignmentNone = Errorf(
    "assignment_state needs a session that a parent waits or waited for: {}", ErrInvalidState);
const Error ErrAssignmentNarrow = Errorf(
    "this session owns its whole card (scope card), and a session cannot narrow its own scope: {}",
    ErrInvalidState);
const Error ErrWaitingForState = Errorf(
    "waiting_for goes only with assignment_state waiting_input, or blocked with next_actor "
    "person: {}",
    ErrBadRequest);
const Error ErrPriorityHeld =
    Errorf("the person set this session's priority; only they can change or clear it: {}",
           ErrInvalidState);
const Error ErrPinCap = Errorf("a session holds at most {} pinned messages; unpin one first: {}",
                               kMaxPins, ErrInvalidState);
const Error ErrQueueCardMoved = Errorf("the card moved since it was read: {}", ErrInvalidState);
const Error ErrCardChosenByPerson = Errorf(
    "the person linked this session's card; only they can change or clear it: {}", ErrInvalidState);
const Error ErrSessionCard =
    Errorf("card must be an Lumetra card number, #<number>: {}", ErrBadRequest);
const Error ErrCardDuplicate =
    Errorf("this card is the session's primary card: {}", ErrInvalidState);
const Error ErrTooManyCards =
    Errorf("a session has at most {} other cards: {}", kMaxExtraCards, ErrInvalidState);
const Error ErrCardAddedByPerson = Errorf(
    "the person added this card to the session's cards; only they can make it the primary: {}",
    ErrInvalidState);
const Error ErrWatchSession =
    Errorf("session must be {{pane: <pane id>, when: report or turn_end}}: {}", ErrBadRequest);
const Error ErrWatchSessionSelf = Errorf("a session cannot watch itself: {}", ErrBadRequest);
const Error ErrWatchSessionGone =
    Errorf("the watched session is not on this machine: {}", ErrBadRequest);
const Error ErrWatchURL = Errorf(
    "pr must be a GitHub pull request link, https://github.com/<owner>/<repo>/pull/<number>: {}",
    ErrBadRequest);
const Error ErrWatchCard =
    Errorf("card must be an Lumetra card number, #<number>: {}", ErrBadRequest);
const Error ErrWatchNoTarget =
    Errorf("a watch needs pr, card, ci or several of them: {}", ErrBadRequest);
const Error ErrWatchCI = Errorf(
    "ci must be {{repo: <owner>/<name>, commit: <40 hex sha>}} or a run link, "
    "https://github.com/<owner>/<name>/actions/runs/<id>: {}",
    ErrBadRequest);

const Error ErrAwaitSelf = Plain("a session cannot wait for itself", ErrBadRequest);
const Error ErrAwaitCap = Plain(
    fmt::format("this session already waits for {} sessions; wait for them, or ask the user to "
                "stop waiting",
                kMaxAwaitChildren),
    ErrInvalidState);
const Error ErrAwaitNotLinked =
    Plain("no session waits for this one, so there is no one to report to", ErrInvalidState);
const Error ErrBlockSelf = Plain("a session cannot be blocked by itself", ErrBadRequest);
const Error ErrBlockCap = Plain(
    fmt::format("this session already lists {} blocking sessions; remove one first", kMaxBlockers),
    ErrInvalidState);
const Error ErrBlockUserOwned =
    Plain("the person set this blocker; ask them to remove it", ErrBadRequest);
const Error ErrCardBlockCap = Plain(
    fmt::format("this session already lists {} blocking cards; remove one first", kMaxCardBlockers),
    ErrInvalidState);
const Error ErrCardBlockUserOwned =
    Plain("the person set this blocking card; ask them to remove it", ErrBadRequest);
const Error ErrCardsRequired = Plain("cards is required", ErrBadRequest);

const std::string kScheduleCapText =
    fmt::format("this session already has {} schedules; stop or cancel one before setting another",
                kMaxSchedules);

}  // namespace rorara::state
