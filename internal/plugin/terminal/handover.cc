#include "internal/base/format.h"
#include "internal/plugin/terminal/tools.h"

namespace rorara::plugin::terminal {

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

}  // namespace rorara::plugin::terminal
