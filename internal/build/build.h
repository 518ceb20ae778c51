// Which build this is: the version fixed by the build, and the git revision and dirty flag
// recorded when the tree was configured or built.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/json.h"

namespace rorara::build {

struct Info {
  std::string version;
  std::string revision;
  bool modified = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &Info::version),
                           json::Field("revision", &Info::revision, json::kOmitEmpty),
                           json::Field("modified", &Info::modified, json::kOmitEmpty));
  }
  bool operator==(const Info&) const = default;
};

// The facts of the running program, computed once.
const Info& Current();

// Builds the facts from a version and key/value build settings: "vcs.revision" (cut to 7
// characters) and "vcs.modified" ("true" sets the flag).
Info FromSettings(std::string version,
                  const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace rorara::build
