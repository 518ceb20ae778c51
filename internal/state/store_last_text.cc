// A pane's last line of output and the status its program reports: live facts that change
// often, so they raise the revision but never save the state file.
#include "internal/state/pane.h"
#include "internal/state/preview.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

// At most one applied change of a pane's last text per second.
constexpr std::chrono::seconds kLastTextEvery{1};

bool CallsForAttention(std::string_view state) {
  return state == "blocked" || state == "done" || state == "error";
}

}  // namespace

std::pair<bool, SystemTime> Store::SetPaneLastText(const std::string& id, std::string_view text,
                                                   SystemTime now) {
  std::string preview = Preview(text, kLastTextRunes);
  if (preview.empty()) return {false, {}};
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p) return {false, {}};
  if (preview == p->last_text) {
    // A burst that ends on the line already shown owes nothing.
    p->last_text_owed.clear();
    return {false, {}};
  }
  if (p->last_text_at != SystemTime{} && now - p->last_text_at < kLastTextEvery) {
    p->last_text_owed = std::move(preview);
    return {false, p->last_text_at + kLastTextEvery};
  }
  p->last_text = std::move(preview);
  p->last_text_at = now;
  p->last_text_owed.clear();
  ++rev_;
  return {true, {}};
}

bool Store::FlushPaneLastText(const std::string& id, SystemTime now) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p || p->last_text_owed.empty()) return false;
  std::string owed = std::move(p->last_text_owed);
  p->last_text_owed.clear();
  if (owed == p->last_text) return false;
  p->last_text = std::move(owed);
  p->last_text_at = now;
  ++rev_;
  return true;
}

bool Store::SetPaneProgramStatus(const std::string& id,
                                 const std::optional<PaneProgramStatus>& status) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p || p->kind != kKindTerminal) return false;
  if (p->program_status == status) return false;
  bool attention = status && CallsForAttention(status->state) &&
                   (!p->program_status || p->program_status->state != status->state);
  p->program_status = status;
  if (attention && !running_frozen_) attentionEventLocked(*p);
  ++rev_;
  return true;
}

}  // namespace rorara::state
