// pane.pin, pane.pin.text and pane.note.set, and the rule that turns an agent event into the
// text of a pinnable message.
#include <charconv>

#include "internal/agent/event.h"
#include "internal/agent/log.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/panes/pane_requests.h"
#include "internal/server/server.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

bool Present(const json::Raw& v) { return !v.text.empty() && v.text != "null"; }

// The string of a raw parameter, or "%s must be a string" naming key.
Result<std::string> StringParam(const json::Raw& v, std::string_view key) {
  std::string out;
  if (!Present(v) || json::Decode(v.text, out)) {
    return BadRequest(fmt::format("{} must be a string", key));
  }
  return out;
}

struct PinTextAnswer {
  std::string text;
  bool truncated = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("text", &PinTextAnswer::text, json::kOmitEmpty),
                           json::Field("truncated", &PinTextAnswer::truncated, json::kOmitEmpty));
  }
};

HandlerResult Answer(std::string result, bool changed) {
  HandlerResult r;
  r.result = std::move(result);
  r.changed = changed;
  return r;
}

HandlerResult TextAnswer(const state::Store::PinTextResult& t, bool changed) {
  auto text = json::Encode(PinTextAnswer{t.text, t.cut});
  if (!text.ok()) return Fail(text.error());
  return Answer(std::move(text).value(), changed);
}

}  // namespace

std::string pinMessageText(const agent::Event& ev) {
  if (ev.type == "message.user") return std::string(TrimSpace(ev.text));
  if (ev.type != "message.assistant" || ev.streaming.value_or(false)) return {};
  std::string out;
  for (const agent::Block& b : ev.blocks) {
    if (b.kind != "text") continue;
    std::string_view t = TrimSpace(b.text);
    if (t.empty()) continue;
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

std::string pinTextFromLog(Server& srv, const std::string& pane_id,
                           const std::string& message_id) {
  auto run = srv.agents().runIfAny(pane_id);
  if (!run || !run->log) return {};
  auto ev = run->log->Newest([&](const agent::Event& e) {
    return e.message_id == message_id && !pinMessageText(e).empty();
  });
  return ev ? pinMessageText(*ev) : std::string();
}

void backfillPinTexts(Server& srv, const std::string& pane_id,
                      const std::vector<agent::Event>& events) {
  state::Store* store = srv.store();
  if (!store) return;
  auto pane = store->GetPane(pane_id);
  if (!pane || pane->pins.empty()) return;
  std::vector<std::string> wanted;
  for (const state::Pin& p : pane->pins) {
    if (p.preview.empty()) wanted.push_back(p.message_id);
  }
  if (wanted.empty()) return;
  std::map<std::string, std::string> found;
  for (const agent::Event& ev : events) {
    if (std::find(wanted.begin(), wanted.end(), ev.message_id) == wanted.end()) continue;
    if (std::string text = pinMessageText(ev); !text.empty()) found[ev.message_id] = text;
  }
  if (found.empty()) return;
  auto [changed, err] = store->FillPinTexts(pane_id, [&](const std::string& id) {
    auto it = found.find(id);
    return it == found.end() ? std::string() : it->second;
  });
  if (changed && !err) srv.broadcastState();
}

HandlerResult PanePinHandler(Server& srv, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("pane.pin requires protocol 2"));
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  if (!req.pinned) return Fail(BadRequest("pinned must be true or false"));
  auto message_id = StringParam(req.message_id, "message_id");
  if (!message_id.ok()) return Fail(message_id.error());
  state::Pin pin;
  pin.message_id = *message_id;
  pin.role = "user";
  pin.pinned_at = NowMS();
  if (*req.pinned) {
    pin.text = pinTextFromLog(srv, req.pane_id, pin.message_id);
    auto role = StringParam(req.role, "role");
    if (!role.ok()) return Fail(role.error());
    pin.role = *role;
    // Present and a whole non-negative number; null decodes to nothing and leaves 0.
    const std::string& at = req.at.text;
    if (at.empty()) return Fail(BadRequest("at must be the message's time in unix milliseconds"));
    if (at != "null") {
      int64_t v = -1;
      auto [end, ec] = std::from_chars(at.data(), at.data() + at.size(), v);
      if (ec != std::errc() || end != at.data() + at.size() || v < 0) {
        return Fail(BadRequest("at must be the message's time in unix milliseconds"));
      }
      pin.at = v;
    }
  }
  auto [changed, err] = srv.store()->SetPin(req.pane_id, *req.pinned, pin);
  if (err) return Fail(err);
  return Answer("{}", changed);
}

HandlerResult PanePinTextHandler(Server& srv, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("pane.pin.text requires protocol 2"));
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  auto message_id = StringParam(req.message_id, "message_id");
  if (!message_id.ok()) return Fail(message_id.error());
  state::Store& store = *srv.store();
  auto stored = store.PinText(req.pane_id, *message_id);
  if (!stored.ok()) return Fail(stored.error());
  if (!stored->text.empty()) return TextAnswer(*stored, false);
  std::string text = pinTextFromLog(srv, req.pane_id, *message_id);
  auto [changed, err] = store.FillPinTexts(
      req.pane_id, [&](const std::string& id) { return id == *message_id ? text : std::string(); });
  if (err) return Fail(err);
  auto now = store.PinText(req.pane_id, *message_id);
  if (!now.ok()) return Fail(now.error());
  return TextAnswer(*now, changed);
}

HandlerResult PaneNoteSetHandler(Server& srv, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("pane.note.set requires protocol 2"));
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  auto text = StringParam(req.text, "text");
  if (!text.ok()) return Fail(text.error());
  if (Error err = srv.store()->SetNote(req.pane_id, *text, NowMS())) return Fail(err);
  return Answer("{}", true);
}

}  // namespace rorara::server
