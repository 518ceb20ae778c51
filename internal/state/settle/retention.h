// settle: the rules of automatic settling and the retention of settled sessions; so far the
// retention policy check. It calls nothing else of the store.
#pragma once

#include "internal/base/error.h"
#include "internal/state/settings.h"

namespace rorara::state {

inline constexpr int64_t kMinSettleDays = 1;
inline constexpr int64_t kMaxSettleDays = 3650;

// The action ("off", "archive", "delete"), its days and the fallback of the delete action;
// each refusal wraps ErrBadRequest.
Error ValidateSettledRetention(const SettledRetention& policy);

}  // namespace rorara::state
