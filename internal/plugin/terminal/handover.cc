// Handing a pane over: the handover request of a pane the caller does not drive, and the two
// tools that move a pane between the caller and the person (terminal_handoff,
// terminal_takeover).
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/plugin/terminal/tools.h"

namespace rorara::plugin::terminal {

namespace {

constexpr size_t kHandoverShownRunes = 200;

struct HandoffArgs {
  std::string pane_id;
  std::string note;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pane_id", &HandoffArgs::pane_id),
                           json::Field("note", &HandoffArgs::note));
  }
};

struct TakeoverArgs {
  std::string pane_id;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pane_id", &TakeoverArgs::pane_id),
                           json::Field("reason", &TakeoverArgs::reason));
  }
};

struct AlreadyDriving {
  bool already_driving = true;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("already_driving", &AlreadyDriving::already_driving));
  }
};

Error paneIDRequired() { return Errorf("pane_id is required: {}", ErrBadInput); }

rorara::Result<HandoffArgs> parseHandoffArgs(std::string_view raw) {
  HandoffArgs a;
  RETURN_IF_ERROR(decodeArgs(raw, a));
  if (a.pane_id.empty()) return paneIDRequired();
  return a;
}

rorara::Result<TakeoverArgs> parseTakeoverArgs(std::string_view raw) {
  TakeoverArgs a;
  RETURN_IF_ERROR(decodeArgs(raw, a));
  if (a.pane_id.empty()) return paneIDRequired();
  return a;
}

}  // namespace

std::vector<Field> paneFields(const terminal::Pane& pane) {
  return {Field{"Pane", pane.title}, Field{"Directory", pane.cwd},
          Field{"Command", pane.command.empty() ? "shell" : pane.command}};
}

GrantRequest handover(const Caller& c, const terminal::Pane& pane, const DriverRecord& rec) {
  GrantRequest req;
  req.pane_id = pane.id;
  std::string me = vendorLabel(c.vendor);
  if (rec.state == "agent") {
    req.kind = "transfer";
    req.preview.command_line =
        fmt::format("{} wants to take {} from {}", me, pane.title, vendorLabel(rec.vendor));
  } else if (rec.state == "human") {
    req.kind = "reclaim";
    req.preview.command_line = fmt::format("{} wants to take {} back", me, pane.title);
  } else {
    req.kind = "grant";
    req.preview.command_line = fmt::format("{} wants to drive {}", me, pane.title);
  }
  req.preview.fields = paneFields(pane);
  return req;
}

Error sendRefusal(const Error& err) {
  if (Is(err, ErrPersonHolds)) return errPersonHolds();
  if (Is(err, ErrExited)) return errProcessExited();
  if (Is(err, ErrNotDriver)) return errNotDriverSend();
  if (Is(err, ErrSecretWaiting)) return errSecretWaiting();
  return err;
}

rorara::Result<CallResult> Plugin::handoff(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(HandoffArgs a, parseHandoffArgs(args));
  RETURN_IF_ERROR(reachable(c, a.pane_id).error());
  if (Error err = host_->Handoff(c, a.pane_id, a.note)) {
    if (Is(err, ErrNotDriver)) return errNotDriverHandoff();
    return err;
  }
  return CallResult{.text = "{}"};
}

rorara::Result<plugin::Preview> Plugin::handoffPreview(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(HandoffArgs a, parseHandoffArgs(args));
  ASSIGN_OR_RETURN(terminal::Pane pane, reachable(c, a.pane_id));
  plugin::Preview pv{.command_line = fmt::format("hand {} to the person", pane.title),
                     .fields = paneFields(pane)};
  if (!a.note.empty()) {
    pv.fields.push_back(Field{"Note", std::string(ClipRunes(a.note, kHandoverShownRunes))});
  }
  return pv;
}

rorara::Result<CallResult> Plugin::takeover(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(TakeoverArgs a, parseTakeoverArgs(args));
  const bool granted = takeGranted(c, a.pane_id);
  RETURN_IF_ERROR(reachable(c, a.pane_id).error());
  // The grant that the card or the policy allowed has just made the caller the driver.
  if (granted) return CallResult{.text = "{}"};
  DriverRecord rec = host_->Driver(c, a.pane_id);
  if (rec.state == "agent" && rec.agent_pane == c.pane_id) return jsonResult(AlreadyDriving{});
  return errPaneChangedHands();
}

rorara::Result<GrantNeed> Plugin::takeoverNeedsGrant(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(TakeoverArgs a, parseTakeoverArgs(args));
  ASSIGN_OR_RETURN(terminal::Pane pane, reachable(c, a.pane_id));
  DriverRecord rec = host_->Driver(c, a.pane_id);
  if (rec.state == "agent" && rec.agent_pane == c.pane_id) return GrantNeed{.needed = true};
  return GrantNeed{.request = handover(c, pane, rec), .needed = true};
}

rorara::Result<plugin::Preview> Plugin::takeoverPreview(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(TakeoverArgs a, parseTakeoverArgs(args));
  ASSIGN_OR_RETURN(terminal::Pane pane, reachable(c, a.pane_id));
  DriverRecord rec = host_->Driver(c, a.pane_id);
  plugin::Preview pv;
  if (rec.state == "agent" && rec.agent_pane == c.pane_id) {
    pv.command_line = fmt::format("{} already drives {}", vendorLabel(c.vendor), pane.title);
    pv.fields = paneFields(pane);
  } else {
    pv = handover(c, pane, rec).preview;
  }
  if (!a.reason.empty()) {
    pv.fields.push_back(Field{"Reason", std::string(ClipRunes(a.reason, kHandoverShownRunes))});
  }
  return pv;
}

}  // namespace rorara::plugin::terminal
