#include "internal/state/coordination_deps.h"

#include "internal/base/text.h"
#include "internal/state/errors.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

std::string_view TrimASCIISpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidWaitName(std::string_view name) {
  size_t runes = 0;
  while (!name.empty()) {
    DecodedRune d = DecodeRune(name);
    name.remove_prefix(d.size);
    ++runes;
    if (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F) || IsCategory(d.rune, "Cf")) {
      return false;
    }
  }
  return runes >= 1 && runes <= 80;
}

bool ValidHandoffID(std::string_view id) {
  if (id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<WaitingFor> NormalizeWaitingFor(std::string_view name, int64_t lumetra_user_id,
                                              std::string_view handoff_id) {
  std::string_view trimmed = TrimASCIISpace(name);
  if (!ValidWaitName(trimmed) || lumetra_user_id < 0 || !ValidHandoffID(handoff_id)) {
    return std::nullopt;
  }
  return WaitingFor{std::string(trimmed), lumetra_user_id, std::string(handoff_id)};
}

Result<bool> Store::applyWaitingForLocked(Pane& p, const AssignmentUpdate& update) {
  std::optional<WaitingFor> wanted;
  if (update.waiting_for) {
    wanted = NormalizeWaitingFor(update.waiting_for->name, update.waiting_for->lumetra_user_id,
                                 update.waiting_for->handoff_id);
    if (!wanted) return Errorf("waiting_for is not valid: {}", ErrBadRequest);
  }
  if (p.assignment_state) {
    const AssignmentState& a = *p.assignment_state;
    if (wanted) {
      bool fits = a.state == "waiting_input" || (a.state == "blocked" && a.next_actor == "person");
      if (!fits) return ErrWaitingForState;
    }
    if (a.waiting_for == wanted) return false;
    AssignmentState next = a;
    next.waiting_for = wanted;
    p.assignment_state = std::move(next);
    return true;
  }
  if (p.waiting_for == wanted) return false;
  p.waiting_for = wanted;
  return true;
}

std::vector<QueuedPrompt> QueuedFromHeld(const std::vector<HeldPrompt>& held) {
  std::vector<QueuedPrompt> out;
  out.reserve(held.size());
  for (const HeldPrompt& h : held) {
    out.push_back({h.id, h.display.empty() ? h.text : h.display, h.images, h.skills, h.origin});
  }
  return out;
}

}  // namespace rorara::state
