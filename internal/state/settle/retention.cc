#include "internal/state/settle/retention.h"

#include "internal/base/format.h"
#include "internal/state/errors.h"

namespace rorara::state {

Error ValidateSettledRetention(const SettledRetention& p) {
  if (p.action == "off") {
    if (!p.delete_unsupported.empty()) {
      return Errorf("settled_retention.delete_unsupported is only for the delete action: {}",
                    ErrBadRequest);
    }
    return {};
  }
  if (p.action != "archive" && p.action != "delete") {
    return Errorf("settled_retention.action must be off, archive or delete: {}", ErrBadRequest);
  }
  if (p.days < kMinSettleDays || p.days > kMaxSettleDays) {
    return Errorf("settled_retention.days must be between {} and {}: {}", kMinSettleDays,
                  kMaxSettleDays, ErrBadRequest);
  }
  if (!p.delete_unsupported.empty()) {
    if (p.delete_unsupported != "keep" && p.delete_unsupported != "archive") {
      return Errorf("settled_retention.delete_unsupported must be keep or archive: {}",
                    ErrBadRequest);
    }
    if (p.action != "delete") {
      return Errorf("settled_retention.delete_unsupported is only for the delete action: {}",
                    ErrBadRequest);
    }
  }
  return {};
}

}  // namespace rorara::state
