// pane.schedule.set, .pause, .resume and .cancel: the person's door into a pane's schedules.
// Every optional key is read on its own, so an absent key and one of the wrong type differ;
// the store checks the content. A resume that leaves a run owed delivers it at once.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"
#include "internal/server/schedules/schedules.h"
#include "internal/server/server.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

// Absent: the zero value. Null or the wrong type: "KEY must be PHRASE".
template <typename T>
Error optionalJSON(const json::Raw& raw, std::string_view key, std::string_view phrase, T& out) {
  std::string_view text = TrimSpace(raw.text);
  if (text.empty()) return {};
  if (text == "null" || json::Decode(text, out)) {
    return BadRequest(fmt::format("{} must be {}", key, phrase));
  }
  return {};
}

Error watchPaneID(const ControlRequest& req) {
  if (req.protocol < 2) return BadRequest(fmt::format("{} requires protocol 2", req.type));
  if (req.pane_id.empty()) return BadRequest("pane_id is required");
  return {};
}

Result<state::ScheduleSpec> scheduleSpecOf(const ControlRequest& req) {
  state::ScheduleSpec s;
  s.kind = req.kind;
  RETURN_IF_ERROR(optionalJSON(req.instruction, "instruction", "a string", s.instruction));
  RETURN_IF_ERROR(optionalJSON(req.at_ms, "at_ms", "an integer (unix milliseconds)", s.at_ms));
  RETURN_IF_ERROR(optionalJSON(req.every_s, "every_s", "an integer (seconds)", s.every_s));
  RETURN_IF_ERROR(optionalJSON(req.at, "at", "a string (HH:MM)", s.at));
  RETURN_IF_ERROR(optionalJSON(req.weekdays, "weekdays",
                               "an array of weekdays (1 Monday to 7 Sunday)", s.days));
  RETURN_IF_ERROR(optionalJSON(req.max_runs, "max_runs", "an integer", s.max_runs));
  RETURN_IF_ERROR(optionalJSON(req.max_hours, "max_hours", "an integer", s.max_hours));
  RETURN_IF_ERROR(optionalJSON(req.zone, "zone", "a string (an IANA time zone name)", s.zone));
  RETURN_IF_ERROR(optionalJSON(req.duration_s, "duration_s", "an integer (seconds)", s.duration_s));
  RETURN_IF_ERROR(
      optionalJSON(req.schedule_id, "schedule_id", "a string (a schedule id)", s.schedule_id));
  RETURN_IF_ERROR(optionalJSON(req.add, "add", "true or false", s.add));
  return s;
}

ScheduleLoop* LoopOf(ControlHost& host) {
  Server* s = host.mcpServer();
  return s != nullptr ? s->schedules() : nullptr;
}

int64_t ScheduleNowMs(ControlHost& host) {
  ScheduleLoop* loop = LoopOf(host);
  return UnixMilli(loop != nullptr ? loop->now() : host.clock().Now());
}

Result<std::string> ScheduleID(const ControlRequest& req) {
  RETURN_IF_ERROR(watchPaneID(req));
  std::string id;
  RETURN_IF_ERROR(optionalJSON(req.schedule_id, "schedule_id", "a string (a schedule id)", id));
  return id;
}

}  // namespace

// The answer of a set: {"schedule": S}.
struct ScheduleSetAnswer {
  state::Schedule schedule;
  RORARA_JSON_RECORD(ScheduleSetAnswer);
};
RORARA_JSON_FIELDS(ScheduleSetAnswer, json::Field("schedule", &S::schedule));

HandlerResult SetPaneScheduleHandler(ControlHost& host, ControlRequest& req) {
  if (Error err = watchPaneID(req)) return Fail(err);
  Result<state::ScheduleSpec> spec = scheduleSpecOf(req);
  if (!spec.ok()) return Fail(spec.error());
  // Qualifying a keepalive (the reported cache lifetime, the environment's cache) belongs to
  // the keepalive's own operations; until then both stay unknown.
  Result<state::Schedule> s =
      host.store()->SetPaneSchedule(req.pane_id, "person", ScheduleNowMs(host), *spec);
  if (!s.ok()) return Fail(s.error());
  auto text = json::Encode(ScheduleSetAnswer{*s});
  if (!text.ok()) return Fail(text.error());
  HandlerResult r;
  r.result = *text;
  r.changed = true;
  return r;
}

HandlerResult PausePaneScheduleHandler(ControlHost& host, ControlRequest& req) {
  Result<std::string> id = ScheduleID(req);
  if (!id.ok()) return Fail(id.error());
  Result<bool> changed = host.store()->PauseScheduleID(req.pane_id, *id, ScheduleNowMs(host));
  if (!changed.ok()) return Fail(changed.error());
  return Answered(*changed);
}

HandlerResult CancelPaneScheduleHandler(ControlHost& host, ControlRequest& req) {
  Result<std::string> id = ScheduleID(req);
  if (!id.ok()) return Fail(id.error());
  Result<bool> changed =
      host.store()->CancelScheduleID(req.pane_id, *id, "person", ScheduleNowMs(host));
  if (!changed.ok()) return Fail(changed.error());
  return Answered(*changed);
}

HandlerResult ResumePaneScheduleHandler(ControlHost& host, ControlRequest& req) {
  Result<std::string> id = ScheduleID(req);
  if (!id.ok()) return Fail(id.error());
  const int64_t now = ScheduleNowMs(host);
  Result<bool> changed = host.store()->ResumeScheduleID(req.pane_id, *id, now);
  if (!changed.ok()) return Fail(changed.error());
  ScheduleLoop* loop = LoopOf(host);
  if (*changed && loop != nullptr) {
    if (auto pane = host.store()->GetPane(req.pane_id)) {
      auto target = state::DeliveryTarget(*pane, now);
      if (target && state::ScheduleDue(*target, now)) loop->kick(req.pane_id);
    }
  }
  return Answered(*changed);
}

}  // namespace rorara::server
