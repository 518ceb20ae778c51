// babysit: the settings of the babysit watch (limits, lifetime, gh command): their defaults,
// bounds, validation and merge. It calls the settings core (ValidProviderCommand).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/state/settings.h"

namespace rorara::state {

// The babysit values in force: each limit from the settings or its default.
struct BabysitValues {
  int64_t pr_interval_s = 180, backoff_max_s = 1800, batch_s = 60, cooldown_s = 300,
          max_wakeups = 100, max_wakeups_per_hour = 6, max_hours = 24, quiet_max_s = 3600;
  std::string lifetime = "until_done";
  std::string gh_command;
  RORARA_JSON_RECORD(BabysitValues);
  bool operator==(const BabysitValues&) const = default;
};

BabysitValues BabysitEffective(const Settings& s);
// A gh command line: a program (one word or an absolute path) and arguments separated by
// single spaces, no shell characters, 1 to 512 bytes.
bool ValidGHCommand(std::string_view line);
// The checks of a change against the current settings; each refusal wraps ErrBadRequest.
Error ValidateBabysit(const Settings& current, const BabysitSettings& change);
// The stored block after a change: a value equal to its default is cleared; none when
// nothing is left.
std::optional<BabysitSettings> MergeBabysit(const std::optional<BabysitSettings>& stored,
                                            const BabysitSettings& change);

}  // namespace rorara::state
