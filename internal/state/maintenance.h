// The maintenance record. A record of the settings family (its field table is in
// settings_json.cc), in a header of its own so that the store header takes it without the
// settings records.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace rorara::state {

// The last or current update operation of this machine.
struct Maintenance {
  std::string op_id;
  std::string kind;
  std::string vendor;
  std::string phase;
  int64_t started_at = 0;   // Unix seconds
  int64_t finished_at = 0;  // Unix seconds
  std::string message;
  std::string version;
  std::string from_version;
  RORARA_JSON_RECORD(Maintenance);
  bool operator==(const Maintenance&) const = default;
};

}  // namespace rorara::state
