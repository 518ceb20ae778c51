#include "internal/server/panes/pane_drivers.h"

#include <chrono>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/terminal/terminal.h"
#include "internal/server/control/control_frames.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

const Error& errDriverChanged() {
  static const Error err = Errorf("the pane changed hands; call again: {}", plugin::ErrNotReady);
  return err;
}

namespace {

constexpr size_t kNoteRunes = 200;

Error noPane(const std::string& pane_id) {
  return Errorf("no pane {}: {}", pane_id, state::ErrNotFound);
}

}  // namespace

std::string cutDriverNote(std::string_view note) {
  std::string valid;
  valid.reserve(note.size());
  while (!note.empty()) {
    DecodedRune r = DecodeRune(note);
    // A bad byte decodes as U+FFFD of one byte; a real U+FFFD takes three.
    if (r.rune != kRuneError || r.size > 1) valid.append(note.substr(0, r.size));
    note.remove_prefix(r.size);
  }
  return std::string(ClipRunes(valid, kNoteRunes));
}

PaneDrivers::PaneDrivers(state::Store* store) : store_(store) {}

int64_t PaneDrivers::clock() const {
  return now ? now() : UnixMilli(std::chrono::system_clock::now());
}

std::optional<state::PaneDriver> PaneDrivers::driverOf(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(pane_id);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

PaneDrivers::FreeView PaneDrivers::grantFreeOf(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  FreeView v;
  if (auto it = m_.find(pane_id); it != m_.end()) v.record = it->second;
  v.person_marked = person_.contains(pane_id);
  return v;
}

std::shared_ptr<std::mutex> PaneDrivers::paneLock(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  if (auto it = input_.find(pane_id); it != input_.end()) return it->second;
  auto fresh = std::make_shared<std::mutex>();
  if (store_->GetPane(pane_id)) input_.emplace(pane_id, fresh);
  return fresh;
}

Error PaneDrivers::drivableLocked(const std::string& pane_id) const {
  if (pane_id.empty()) return BadRequest("pane_id is required");
  auto pane = store_->GetPane(pane_id);
  if (!pane) return noPane(pane_id);
  if (pane->kind != state::kKindTerminal) {
    return BadRequest(
        fmt::format("pane {} is an agent pane; only a terminal pane is driven", pane_id));
  }
  return {};
}

Error PaneDrivers::setDriverLocked(const std::string& pane_id,
                                   const std::optional<state::PaneDriver>& rec) {
  if (drop_secret_grants) drop_secret_grants(pane_id);
  if (!rec) {
    m_.erase(pane_id);
    (void)store_->SetPaneDriver(pane_id, std::nullopt);
    return {};
  }
  if (!store_->SetPaneDriver(pane_id, rec)) {
    m_.erase(pane_id);
    return noPane(pane_id);
  }
  m_[pane_id] = *rec;
  return {};
}

Error PaneDrivers::grantDriver(const std::string& pane_id, const DriverCaller& caller,
                               const std::string& kind) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(drivableLocked(pane_id));
  auto it = m_.find(pane_id);
  const state::PaneDriver* rec = it == m_.end() ? nullptr : &it->second;
  if (rec && rec->state == kDriverAgent && rec->agent_pane == caller.pane_id) return {};
  bool allowed = false;
  if (kind == "grant") {
    allowed = rec == nullptr;
  } else if (kind == "reclaim") {
    allowed = rec && rec->state == kDriverHuman;
  } else if (kind == "transfer") {
    allowed = rec && rec->state == kDriverAgent;
  } else {
    return BadRequest(fmt::format("unknown grant kind {}", Quote(kind)));
  }
  if (!allowed) return errDriverChanged();
  return setDriverLocked(pane_id, state::PaneDriver{.state = std::string(kDriverAgent),
                                                    .agent_pane = caller.pane_id,
                                                    .vendor = caller.vendor,
                                                    .since = clock()});
}

Error PaneDrivers::handoffToPerson(const std::string& pane_id, const DriverCaller& caller,
                                   const std::string& note) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(drivableLocked(pane_id));
  auto it = m_.find(pane_id);
  if (it == m_.end() || it->second.state != kDriverAgent ||
      it->second.agent_pane != caller.pane_id) {
    return BadRequest(
        fmt::format("pane {} is not driven by agent pane {}", pane_id, caller.pane_id));
  }
  state::PaneDriver next = it->second;
  next.state = std::string(kDriverHuman);
  next.since = clock();
  next.note = cutDriverNote(note);
  RETURN_IF_ERROR(setDriverLocked(pane_id, next));
  person_.insert(pane_id);
  return {};
}

Error PaneDrivers::typeAsDriver(const std::string& pane_id, const DriverCaller& caller,
                                const std::function<Error()>& write) {
  auto input = paneLock(pane_id);
  std::lock_guard typing(*input);
  std::optional<state::PaneDriver> rec = driverOf(pane_id);
  if (rec && rec->state == kDriverHuman) return plugin::terminal::ErrPersonHolds;
  if (!rec || rec->state != kDriverAgent || rec->agent_pane != caller.pane_id) {
    return plugin::terminal::ErrNotDriver;
  }
  return write();
}

bool PaneDrivers::takeOverLocked(const std::string& pane_id) {
  auto it = m_.find(pane_id);
  if (it == m_.end() || it->second.state != kDriverAgent) return false;
  state::PaneDriver next = it->second;
  next.state = std::string(kDriverHuman);
  next.since = clock();
  next.note.clear();
  if (setDriverLocked(pane_id, next)) return false;
  person_.insert(pane_id);
  return true;
}

bool PaneDrivers::takeOver(const std::string& pane_id) {
  bool agent = false;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(pane_id);
    if (it == m_.end()) {
      person_.insert(pane_id);
      return false;
    }
    agent = it->second.state == kDriverAgent;
  }
  if (!agent) return false;
  auto input = paneLock(pane_id);
  std::lock_guard typing(*input);
  std::lock_guard lock(mu_);
  return takeOverLocked(pane_id);
}

Result<bool> PaneDrivers::takeOverChecked(const std::string& pane_id) {
  auto input = paneLock(pane_id);
  std::lock_guard typing(*input);
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(drivableLocked(pane_id));
  return takeOverLocked(pane_id);
}

Error PaneDrivers::handBack(const std::string& pane_id) {
  auto input = paneLock(pane_id);
  std::lock_guard typing(*input);
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(drivableLocked(pane_id));
  auto it = m_.find(pane_id);
  if (it == m_.end() || it->second.state != kDriverHuman) {
    return BadRequest(fmt::format(
        "pane {} was not taken over from an agent, so there is nothing to hand back", pane_id));
  }
  state::PaneDriver next = it->second;
  next.state = std::string(kDriverAgent);
  next.since = clock();
  next.note.clear();
  return setDriverLocked(pane_id, next);
}

Result<bool> PaneDrivers::release(const std::string& pane_id) {
  auto input = paneLock(pane_id);
  std::lock_guard typing(*input);
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(drivableLocked(pane_id));
  person_.insert(pane_id);
  if (!m_.contains(pane_id)) return false;
  RETURN_IF_ERROR(setDriverLocked(pane_id, std::nullopt));
  return true;
}

bool PaneDrivers::dropAgentDriver(const std::string& agent_pane_id) {
  if (agent_pane_id.empty()) return false;
  std::lock_guard lock(mu_);
  bool removed = false;
  for (auto it = m_.begin(); it != m_.end();) {
    if (it->second.agent_pane != agent_pane_id) {
      ++it;
      continue;
    }
    if (drop_secret_grants) drop_secret_grants(it->first);
    it = m_.erase(it);
    removed = true;
  }
  if (removed) (void)store_->ReleaseDriversHeldBy(agent_pane_id);
  return removed;
}

void PaneDrivers::dropPaneDriver(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  input_.erase(pane_id);
  person_.erase(pane_id);
  if (drop_secret_grants) drop_secret_grants(pane_id);
  if (m_.erase(pane_id) > 0) (void)store_->SetPaneDriver(pane_id, std::nullopt);
}

std::optional<state::PaneDriver> PaneDrivers::Locked::driverOf(const std::string& pane_id) const {
  auto it = d_.m_.find(pane_id);
  if (it == d_.m_.end()) return std::nullopt;
  return it->second;
}

bool PaneDrivers::Locked::personMarked(const std::string& pane_id) const {
  return d_.person_.contains(pane_id);
}

}  // namespace rorara::server
