#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {

std::optional<Maintenance> Store::MaintenanceRecord() const {
  std::lock_guard lock(mu_);
  return state_.maintenance;
}

std::pair<Store::MaintenanceBegin, Error> Store::BeginMaintenance(const Maintenance& m) {
  std::lock_guard lock(mu_);
  if (state_.maintenance) {
    const Maintenance& cur = *state_.maintenance;
    // The same operation asked twice is not started twice.
    if (cur.op_id == m.op_id) return {MaintenanceBegin{false, cur}, Error{}};
    if (cur.phase == "running") return {MaintenanceBegin{false, cur}, ErrMaintenanceBusy};
  }
  Maintenance rec = m;
  rec.phase = "running";
  state_.maintenance = rec;
  // The record stays in memory even when the save fails.
  Error err = commitLocked();
  return {MaintenanceBegin{true, rec}, err};
}

bool Store::UpdateMaintenance(const std::string& op_id,
                              const std::function<void(Maintenance&)>& change) {
  std::lock_guard lock(mu_);
  if (op_id.empty() || !state_.maintenance || state_.maintenance->op_id != op_id ||
      state_.maintenance->phase != "running") {
    return false;
  }
  Maintenance copy = *state_.maintenance;
  change(copy);
  state_.maintenance = std::move(copy);
  commitOutsideFactLocked("maintenance record");
  return true;
}

bool Store::FinishMaintenance(const std::string& op_id, const std::string& phase,
                              const std::string& message, const std::string& version,
                              SystemTime at) {
  int64_t at_s = UnixSeconds(at);
  return UpdateMaintenance(op_id, [&](Maintenance& m) {
    m.phase = phase;
    m.message = message;
    if (!version.empty()) m.version = version;
    m.finished_at = at_s;
  });
}

bool Store::ReconcileMaintenance(const std::string& own_version, SystemTime at) {
  std::lock_guard lock(mu_);
  if (!state_.maintenance || state_.maintenance->phase != "running") return false;
  Maintenance m = *state_.maintenance;
  m.finished_at = UnixSeconds(at);
  if (m.kind == "daemon") {
    if (!m.version.empty() && m.version == own_version) {
      m.phase = "done";
    } else if (!m.version.empty()) {
      m.phase = "failed";
      m.message = "the daemon came back on " + own_version + ", not " + m.version;
    } else if (!own_version.empty() && !m.from_version.empty() && own_version != m.from_version) {
      m.phase = "done";
      m.version = own_version;
    } else {
      m.phase = "interrupted";
      m.message = "the daemon restarted before the update finished";
    }
  } else {
    m.phase = "interrupted";
    m.message = "the daemon stopped during the update";
  }
  state_.maintenance = std::move(m);
  commitOutsideFactLocked("maintenance record");
  return true;
}

}  // namespace rorara::state
