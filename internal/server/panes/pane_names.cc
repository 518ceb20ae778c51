// Titles of panes and names of tabs: the text rules, the per-pane rename lock and the
// renames that clients and the programs inside panes ask for.
#include <fmt/format.h>

#include "internal/server/control/control_frames.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr size_t kMaxTitle = 200;

// The code point at s[i] and its length; an invalid byte counts as one code point of its
// own that is never a control character.
std::pair<char32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
  };
  if (c < 0x80) return {c, 1};
  if ((c & 0xe0) == 0xc0 && cont(1)) {
    return {static_cast<char32_t>(((c & 0x1f) << 6) | (s[i + 1] & 0x3f)), 2};
  }
  if ((c & 0xf0) == 0xe0 && cont(1) && cont(2)) {
    return {
        static_cast<char32_t>(((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f)),
        3};
  }
  if ((c & 0xf8) == 0xf0 && cont(1) && cont(2) && cont(3)) {
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) |
                                  ((s[i + 2] & 0x3f) << 6) | (s[i + 3] & 0x3f)),
            4};
  }
  return {0xFFFD, 1};
}

bool IsStrippedControl(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r <= 0x9f) || (r >= 0x2028 && r <= 0x202e) ||
         (r >= 0x2066 && r <= 0x2069);
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeAt(s, i).second;
  return n;
}

}  // namespace

std::string stripControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = DecodeAt(text, i);
    if (!IsStrippedControl(r)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

Result<std::string> sanitiseTitle(std::string_view field, std::string_view text) {
  std::string out = stripControlChars(text);
  if (CodePoints(out) > kMaxTitle) {
    return BadRequest(fmt::format("{} must be at most {} characters", field, kMaxTitle));
  }
  return out;
}

Result<std::string> sanitiseTabName(std::string_view name) {
  ASSIGN_OR_RETURN(std::string out, sanitiseTitle("name", name));
  if (out.empty()) return BadRequest("name is required");
  return out;
}

std::shared_ptr<std::mutex> PaneRuntime::renameLock(const std::string& pane_id, bool exists) {
  std::lock_guard lock(rename_mu_);
  if (auto it = rename_locks_.find(pane_id); it != rename_locks_.end()) return it->second;
  auto m = std::make_shared<std::mutex>();
  if (exists) rename_locks_[pane_id] = m;
  return m;
}

void PaneRuntime::dropRenameLock(const std::string& pane_id) {
  std::lock_guard lock(rename_mu_);
  rename_locks_.erase(pane_id);
}

Error Server::renamePane(const std::string& pane_id, const std::string& title) {
  if (pane_id.empty()) return BadRequest("pane_id is required");
  ASSIGN_OR_RETURN(std::string clean, sanitiseTitle("title", title));
  auto lock = panes_->renameLock(pane_id, store_->GetPane(pane_id).has_value());
  std::lock_guard hold(*lock);
  auto pane = store_->GetPane(pane_id);
  if (!pane) return Errorf("no pane {}: {}", pane_id, state::ErrNotFound);
  // Codex thread titles follow the pane title through the agent runtime (seam).
  std::string automatic;
  if (pane->kind == state::kKindTerminal) automatic = commandTitle(store_->PaneCommand(pane_id));
  return store_->SetPaneTitle(pane_id, clean, automatic);
}

Error Server::renameTabOfPane(const std::string& pane_id, const std::string& name) {
  if (pane_id.empty()) return BadRequest("pane_id is required");
  ASSIGN_OR_RETURN(std::string clean, sanitiseTabName(name));
  auto [tab_id, found] = store_->TabIDForPane(pane_id);
  if (!found) return Errorf("no pane {}: {}", pane_id, state::ErrNotFound);
  return store_->RenameTab(tab_id, clean);
}

}  // namespace rorara::server
