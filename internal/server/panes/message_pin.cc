// message_pin. Pinnable messages are the main conversation's prompts and replies that carry an
// id and a text; a final pin remembers where the log stood when it was asked for, so that at
// turn end only a reply written after the request answers it.
#include "internal/server/panes/message_pin.h"

#include <algorithm>

#include "internal/agent/event.h"
#include "internal/agent/log.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/panes/pane_requests.h"
#include "internal/server/plugins/plugin_call.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/coordination/coordination.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr auto O = json::kOmitEmpty;

struct PinArgs {
  std::string target;
  std::string message_id;
  std::optional<bool> pinned;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("target", &PinArgs::target),
                           json::Field("message_id", &PinArgs::message_id),
                           json::Field("pinned", &PinArgs::pinned));
  }
};

struct PinRef {
  std::string message_id, role;
  int64_t at = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("message_id", &PinRef::message_id),
                           json::Field("role", &PinRef::role), json::Field("at", &PinRef::at));
  }
};

struct PinReceipt {
  std::string status;
  std::string message_id, role;
  int64_t at = 0;
  std::string preview;
  std::vector<PinRef> pins;
  std::optional<state::FinalPin> final;
  std::string note;
  static constexpr auto JsonFields() {
    using R = PinReceipt;
    return std::make_tuple(
        json::Field("status", &R::status), json::Field("message_id", &R::message_id, O),
        json::Field("role", &R::role, O), json::Field("at", &R::at, O),
        json::Field("preview", &R::preview, O), json::Field("pins", &R::pins, O),
        json::Field("final", &R::final, O), json::Field("note", &R::note, O));
  }
};

struct Found {
  PinRef ref;
  std::string text;
};

PluginCallOutcome Refuse(std::string_view reason) {
  return {.content = fmt::format("message_pin: {}; nothing was pinned", reason), .is_error = true};
}

PluginCallOutcome Render(const PinReceipt& r, std::string_view what) {
  json::EncodeOptions opts;
  opts.indent = 2;
  opts.escape_html = false;
  auto text = json::Encode(r, opts);
  if (!text.ok()) {
    return {.content = fmt::format("render {}: {}", what, text.error()), .is_error = true};
  }
  return {.content = std::move(text).value()};
}

std::optional<Found> Pinnable(const agent::Event& ev) {
  if (ev.message_id.empty() || !agent::MainConversation(ev)) return std::nullopt;
  std::string text = pinMessageText(ev);
  if (text.empty()) return std::nullopt;
  return Found{{ev.message_id, ev.type == "message.user" ? "user" : "assistant", ev.at},
               std::move(text)};
}

bool MainTurnStart(const agent::Event& ev) {
  return ev.type == "turn.started" && agent::MainConversation(ev);
}

std::vector<agent::Entry> FeedEntries(Server& srv, const std::string& pane_id) {
  auto run = srv.agents().runIfAny(pane_id);
  if (!run || !run->log) return {};
  return run->log->SnapshotIn().entries;
}

// The newest finished reply from before the running turn, or the newest one when none runs.
std::optional<Found> LatestReply(Server& srv, const std::string& pane_id) {
  auto run = srv.agents().runIfAny(pane_id);
  bool skipping = run && run->turnRunning();
  std::vector<agent::Entry> entries = FeedEntries(srv, pane_id);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const agent::Event& ev = it->event;
    if (skipping) {
      if (MainTurnStart(ev)) skipping = false;
      continue;
    }
    if (ev.type != "message.assistant") continue;
    if (auto found = Pinnable(ev)) return found;
  }
  return std::nullopt;
}

std::optional<Found> MessageByID(Server& srv, const std::string& pane_id, const std::string& id) {
  std::vector<agent::Entry> entries = FeedEntries(srv, pane_id);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->event.message_id != id) continue;
    if (auto found = Pinnable(it->event)) return found;
  }
  return std::nullopt;
}

std::optional<Found> TurnFinalReply(const std::vector<agent::Entry>& entries,
                                    const std::optional<FinalPinMark>& mark) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if ((mark && it->seq <= mark->seq) || MainTurnStart(it->event)) break;
    if (it->event.type != "message.assistant") continue;
    if (auto found = Pinnable(it->event)) return found;
  }
  return std::nullopt;
}

const state::Pin* Listed(const state::Pane& pane, const std::string& message_id) {
  auto it = std::find_if(pane.pins.begin(), pane.pins.end(),
                         [&](const state::Pin& p) { return p.message_id == message_id; });
  return it == pane.pins.end() ? nullptr : &*it;
}

PluginCallOutcome ApplyMessagePin(Server& srv, const PinRef& ref, bool pinned,
                                  const state::Pane& pane, const std::string& text) {
  state::Store& store = *srv.store();
  PinReceipt r;
  r.message_id = ref.message_id;
  r.role = ref.role;
  r.at = ref.at;
  r.final = store.FinalPinOf(pane.id);
  const state::Pin* stored = Listed(pane, ref.message_id);
  if (pinned && stored) {
    r.status = "already_pinned";
    r.role = stored->role;
    r.at = stored->at;
    r.preview = stored->preview;
    return Render(r, "the pin receipt");
  }
  if (!pinned && !stored) {
    r.status = "not_pinned";
    return Render(r, "the pin receipt");
  }
  state::Pin pin;
  if (pinned) {
    pin.message_id = ref.message_id;
    pin.role = ref.role;
    pin.at = ref.at;
    pin.pinned_at = NowMS();
    pin.text = text;
  } else {
    pin = *stored;
  }
  auto [changed, err] = store.SetPin(pane.id, pinned, pin);
  if (err) return Refuse(err.text());
  if (changed) srv.broadcastState();
  if (!pinned) {
    r.status = "unpinned";
  } else {
    r.status = "saved";
    if (auto fresh = store.GetPane(pane.id)) {
      if (const state::Pin* now = Listed(*fresh, ref.message_id)) r.preview = now->preview;
    }
  }
  return Render(r, "the pin receipt");
}

PluginCallOutcome RequestFinalPin(Server& srv, const std::string& pane_id) {
  auto [record, err] = srv.store()->RequestFinalPin(pane_id, NowMS());
  if (err || !record) return Refuse(err ? err.text() : "no final pin record");
  if (auto run = srv.agents().runIfAny(pane_id); run && run->log) {
    srv.finalPinMarks().set(pane_id, {record->requested_at, run->log->Gen(), run->log->LastSeq()});
  }
  PinReceipt r;
  r.status = "pending";
  r.final = record;
  r.note =
      "Nothing is pinned yet: your final reply of this turn is pinned when the turn ends. Do not "
      "tell the person it is pinned; an interrupted or failed turn pins nothing. Read the "
      "outcome later with target status.";
  return Render(r, "the pin receipt");
}

state::FinalPin Dropped(const state::FinalPin& record, std::string reason) {
  state::FinalPin out;
  out.state = "dropped";
  out.reason = std::move(reason);
  out.requested_at = record.requested_at;
  out.expires_at = record.expires_at;
  out.session_id = record.session_id;
  out.resolved_at = NowMS();
  return out;
}

PluginCallOutcome CancelFinalPin(Server& srv, const std::string& pane_id) {
  std::optional<state::FinalPin> record = srv.store()->FinalPinOf(pane_id);
  PinReceipt r;
  if (record && record->state == "pending") {
    state::FinalPin outcome = Dropped(*record, "cancelled");
    if (Error err = srv.store()->ResolveFinalPin(pane_id, record->requested_at, outcome)) {
      return Refuse(err.text());
    }
    (void)srv.finalPinMarks().take(pane_id);
    r.status = "cancelled";
    r.final = outcome;
  } else {
    r.status = "no_pending_request";
    r.final = record;
  }
  return Render(r, "the pin receipt");
}

// Why the turn that finished cannot answer the request; empty when it may.
std::string DropReason(const state::FinalPin& record, const state::Pane& pane,
                       const agent::Event& fin, int64_t now) {
  if (record.expires_at < now) return "expired";
  if (!record.session_id.empty() && pane.agent && !pane.agent->session_id.empty() &&
      pane.agent->session_id != record.session_id) {
    return "conversation_changed";
  }
  const bool is_error = fin.is_error.value_or(false);
  const bool pool_out = fin.pool_out.has_value();
  if (!fin.interrupted_by.empty() || fin.stop_reason == "interrupted" ||
      (is_error && fin.stop_reason != "error" && !pool_out)) {
    return "interrupted";
  }
  if (is_error || pool_out) return "turn_failed";
  return "";
}

}  // namespace

void FinalPinMarks::set(const std::string& pane_id, const FinalPinMark& mark) {
  std::lock_guard lock(mu_);
  auto it = marks_.find(pane_id);
  if (it != marks_.end() && it->second.requested_at == mark.requested_at) return;
  marks_[pane_id] = mark;
}

std::optional<FinalPinMark> FinalPinMarks::take(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  auto it = marks_.find(pane_id);
  if (it == marks_.end()) return std::nullopt;
  FinalPinMark m = it->second;
  marks_.erase(it);
  return m;
}

PluginCallOutcome messagePinCall(Server& srv, const std::string& pane_id, std::string_view args) {
  PinArgs a;
  if (!args.empty() && json::Decode(args, a)) return Refuse("the arguments are not a JSON object");
  const bool pinned = a.pinned.value_or(true);
  std::optional<state::Pane> pane = srv.store()->GetPane(pane_id);
  if (!pane || pane->kind != state::kKindAgent) {
    return Refuse("this session is not an agent session Kevro knows");
  }
  if (a.target == "final") {
    return pinned ? RequestFinalPin(srv, pane_id) : CancelFinalPin(srv, pane_id);
  }
  if (a.target == "latest") {
    auto found = LatestReply(srv, pane_id);
    if (!found) return Refuse("this conversation has no finished reply from before this turn");
    return ApplyMessagePin(srv, found->ref, pinned, *pane, found->text);
  }
  if (a.target == "status") {
    PinReceipt r;
    r.status = "status";
    for (const state::Pin& p : pane->pins) r.pins.push_back({p.message_id, p.role, p.at});
    r.final = srv.store()->FinalPinOf(pane_id);
    return Render(r, "the pin status");
  }
  if (a.target == "message_id") {
    std::string id(TrimSpace(a.message_id));
    if (id.empty()) return Refuse("target message_id needs message_id");
    if (auto found = MessageByID(srv, pane_id, id)) {
      return ApplyMessagePin(srv, found->ref, pinned, *pane, found->text);
    }
    if (Listed(*pane, id) || !pinned) return ApplyMessagePin(srv, {id, "", 0}, pinned, *pane, "");
    return Refuse(fmt::format("message {} is not in this conversation's loaded history", id));
  }
  return Refuse("target must be latest, final, message_id or status");
}

bool resolveFinalPin(Server& srv, const std::shared_ptr<AgentRun>& run,
                     const agent::Event& finished) {
  state::Store* store = srv.store();
  if (!store || !agent::MainConversation(finished)) return false;
  const std::string& id = run->pane_id;
  std::optional<state::FinalPin> record = store->FinalPinOf(id);
  if (!record || record->state != "pending") return false;
  std::optional<FinalPinMark> mark = srv.finalPinMarks().take(id);
  if (mark && (mark->requested_at != record->requested_at || !run->log ||
               run->log->Gen() != mark->gen)) {
    mark.reset();
  }
  const int64_t now = NowMS();
  state::FinalPin outcome = Dropped(*record, "");
  auto pane = store->GetPane(id);
  if (!pane) return false;
  outcome.reason = DropReason(*record, *pane, finished, now);
  bool changed = false;
  if (outcome.reason.empty()) {
    std::vector<agent::Entry> entries = run->log ? run->log->SnapshotIn().entries
                                                 : std::vector<agent::Entry>{};
    std::optional<Found> reply = TurnFinalReply(entries, mark);
    if (reply && !mark) {
      // Without its mark, the request counts only when it was made during this turn.
      int64_t turn_start = finished.started_at;
      if (turn_start <= 0) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
          if (MainTurnStart(it->event)) {
            turn_start = it->event.at;
            break;
          }
        }
      }
      if (turn_start <= 0 || record->requested_at < turn_start) reply.reset();
    }
    if (!reply) {
      outcome.reason = "no_reply";
    } else {
      state::Pin pin;
      pin.message_id = reply->ref.message_id;
      pin.role = reply->ref.role;
      pin.at = reply->ref.at;
      pin.pinned_at = now;
      pin.text = reply->text;
      auto [set, err] = store->SetPin(id, true, pin);
      changed = set;
      if (Is(err, state::ErrPinCap)) {
        outcome.reason = "pin_limit";
      } else if (err) {
        Logf("message_pin: pane {}: final pin: {}", id, err);
        outcome.reason = "turn_failed";
      } else {
        outcome.state = "saved";
        outcome.message_id = reply->ref.message_id;
      }
    }
  }
  if (Error err = store->ResolveFinalPin(id, record->requested_at, outcome)) {
    Logf("message_pin: pane {}: final pin outcome: {}", id, err);
  }
  return changed;
}

}  // namespace rorara::server
