// Pinned messages of an agent session and the record of a requested final pin. A pane's pin
// list is replaced as a whole, never changed in place.
#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

bool ValidMessageID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The words of a text joined by single spaces.
std::string JoinWords(std::string_view text) {
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    std::string_view piece = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (IsSpace(d.rune)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.append(piece);
  }
  return out;
}

}  // namespace

bool ValidPin(const Pin& p) {
  return ValidMessageID(p.message_id) && (p.role == "user" || p.role == "assistant");
}

Pin PinWithText(const Pin& p, std::string_view text, bool cut) {
  Pin out = p;
  std::string preview = ValidUTF8(text) ? JoinWords(text) : "";
  if (preview.empty()) {
    out.text.clear();
    out.preview.clear();
    out.text_cut = false;
    return out;
  }
  if (text.size() > kHandoffLimit) {
    text = ClipBytes(text, kHandoffLimit);
    preview = JoinWords(text);
    cut = true;
  }
  out.text = std::string(text);
  out.preview = std::string(ClipBytes(preview, kPinPreviewBytes));
  out.text_cut = cut;
  return out;
}

void SortPins(std::vector<Pin>& pins) {
  std::stable_sort(pins.begin(), pins.end(), [](const Pin& a, const Pin& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.pinned_at < b.pinned_at;
  });
}

std::vector<Pin> LoadPins(const std::vector<Pin>& stored, std::string_view kind) {
  std::vector<Pin> out;
  if (kind != kKindAgent) return out;
  std::set<std::string_view> ids;
  for (const Pin& p : stored) {
    if (out.size() >= static_cast<size_t>(kMaxPins)) break;
    if (!ValidPin(p) || !ids.insert(p.message_id).second) continue;
    out.push_back(PinWithText(p, p.text, p.text_cut));
  }
  SortPins(out);
  return out;
}

bool ValidFinalPin(const FinalPin& f) {
  if (f.state == "pending" || f.state == "dropped") return f.requested_at > 0;
  if (f.state == "saved") return f.requested_at > 0 && ValidMessageID(f.message_id);
  return false;
}

std::optional<FinalPin> LoadFinalPin(const std::optional<FinalPin>& stored, std::string_view kind) {
  if (kind != kKindAgent || !stored || !ValidFinalPin(*stored)) return std::nullopt;
  return stored;
}

std::pair<bool, Error> Store::SetPin(const std::string& pane_id, bool pinned, const Pin& pin) {
  if (!ValidPin(pin)) {
    return {false, Errorf("message_id must be a message id and role user or assistant: {}",
                          ErrBadRequest)};
  }
  std::lock_guard lock(mu_);
  auto ref = paneLocked(pane_id);
  if (!ref.ok()) return {false, ref.error()};
  Pane& p = *ref->pane;
  if (!p.IsAgent()) return {false, Errorf("pins are for agent sessions: {}", ErrBadRequest)};
  auto stored = std::find_if(p.pins.begin(), p.pins.end(),
                             [&](const Pin& q) { return q.message_id == pin.message_id; });
  std::vector<Pin> next = p.pins;
  if (pinned) {
    Pin fresh = PinWithText(pin, pin.text, false);
    if (stored != p.pins.end()) {
      // Already pinned: only a missing text is filled; role and times stay the first ones.
      if (!stored->text.empty() || fresh.text.empty()) return {false, {}};
      next[stored - p.pins.begin()] = PinWithText(*stored, fresh.text, fresh.text_cut);
    } else {
      if (p.pins.size() >= static_cast<size_t>(kMaxPins)) return {false, ErrPinCap};
      next.push_back(std::move(fresh));
      SortPins(next);
    }
  } else {
    if (stored == p.pins.end()) return {false, {}};
    next.erase(next.begin() + (stored - p.pins.begin()));
  }
  p.pins = std::move(next);
  ++rev_;
  return {true, saveLocked()};
}

Result<Store::PinTextResult> Store::PinText(const std::string& pane_id,
                                            const std::string& message_id) const {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, const_cast<Store*>(this)->paneLocked(pane_id));
  for (const Pin& pin : ref.pane->pins) {
    if (pin.message_id == message_id) return PinTextResult{pin.text, pin.text_cut};
  }
  return Errorf("message {} is not pinned: {}", message_id, ErrNotFound);
}

std::pair<bool, Error> Store::FillPinTexts(
    const std::string& pane_id, const std::function<std::string(const std::string&)>& lookup) {
  std::lock_guard lock(mu_);
  auto ref = paneLocked(pane_id);
  if (!ref.ok()) return {false, ref.error()};
  Pane& p = *ref->pane;
  std::vector<Pin> next = p.pins;
  bool filled = false;
  for (Pin& pin : next) {
    if (!pin.text.empty()) continue;
    Pin with = PinWithText(pin, lookup(pin.message_id), false);
    if (with.text.empty()) continue;
    pin = std::move(with);
    filled = true;
  }
  if (!filled) return {false, {}};
  p.pins = std::move(next);
  ++rev_;
  return {true, saveLocked()};
}

// ---- The final pin record --------------------------------------------------------------------

Result<Pane*> Store::agentPaneOrErrorLocked(std::string_view id) {
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(id));
  if (!ref.pane->IsAgent()) return Errorf("pins are for agent sessions: {}", ErrBadRequest);
  return ref.pane;
}

std::optional<FinalPin> Store::FinalPinOf(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(pane_id);
  if (!p) return std::nullopt;
  return p->final_pin;
}

std::pair<std::optional<FinalPin>, Error> Store::RequestFinalPin(const std::string& pane_id,
                                                                 int64_t now_ms) {
  if (now_ms <= 0) {
    return {std::nullopt, Errorf("a final pin needs its request time: {}", ErrBadRequest)};
  }
  std::lock_guard lock(mu_);
  auto ref = agentPaneOrErrorLocked(pane_id);
  if (!ref.ok()) return {std::nullopt, ref.error()};
  Pane& p = **ref;
  if (p.final_pin && p.final_pin->state == "pending" && now_ms < p.final_pin->expires_at) {
    return {p.final_pin, {}};
  }
  FinalPin f;
  f.state = "pending";
  f.requested_at = now_ms;
  f.expires_at = now_ms + kFinalPinLifeMs;
  f.session_id = p.agent->session_id;
  p.final_pin = f;
  // Clients never see the record: the file changes, the revision does not.
  return {f, saveLocked()};
}

Error Store::ResolveFinalPin(const std::string& pane_id, int64_t requested_at,
                             const FinalPin& outcome) {
  FinalPin probe = outcome;
  probe.requested_at = 1;
  if (outcome.state == "pending" || !ValidFinalPin(probe)) {
    return Errorf("a final pin resolves as saved or dropped: {}", ErrBadRequest);
  }
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Pane * p, agentPaneOrErrorLocked(pane_id));
  // A late resolution of a request that a newer one replaced changes nothing.
  if (!p->final_pin || p->final_pin->state != "pending" ||
      p->final_pin->requested_at != requested_at) {
    return {};
  }
  p->final_pin = outcome;
  return saveLocked();
}

}  // namespace rorara::state
