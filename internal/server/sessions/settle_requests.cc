// pane.settle and pane.snooze: a person settles, unsettles, views or snoozes a pane. A
// refused request changes and kicks nothing; a settle asks for parking even when nothing
// changed.
#include <charconv>
#include <optional>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"
#include "internal/server/sessions/settle.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

bool Absent(const json::Raw& v) { return TrimSpace(v.text).empty(); }

// A JSON integer as written: digits with an optional minus, nothing else.
std::optional<int64_t> JSONInteger(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

HandlerResult SettlePaneHandler(ControlHost& host, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("pane.settle requires protocol 2"));
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  std::optional<bool> settled;
  if (!Absent(req.settled)) {
    std::string_view t = TrimSpace(req.settled.text);
    if (t == "true") {
      settled = true;
    } else if (t == "false") {
      settled = false;
    } else {
      return Fail(BadRequest("settled must be a boolean"));
    }
  }
  Result<bool> changed =
      host.store()->SettlePaneBy(req.pane_id, settled, host.clock().Now(), "person");
  if (!changed.ok()) return Fail(changed.error());
  Server* s = host.mcpServer();
  if (*changed) {
    babysitKick(s, req.pane_id);
    releaseBlocked(s);
    offerCardRelease(s, req.pane_id);
  }
  if (settled.value_or(false)) parkSoon(s, req.pane_id);
  return Answered(*changed);
}

HandlerResult SnoozePaneHandler(ControlHost& host, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("pane.snooze requires protocol 2"));
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  std::optional<int64_t> until = JSONInteger(req.until.text);
  if (!until) return Fail(BadRequest("until must be an integer (unix milliseconds)"));
  Result<bool> changed = host.store()->SnoozePane(req.pane_id, *until, host.clock().Now());
  if (!changed.ok()) return Fail(changed.error());
  Server* s = host.mcpServer();
  if (*changed) babysitKick(s, req.pane_id);
  parkSoon(s, req.pane_id);
  return Answered(*changed);
}

}  // namespace rorara::server
