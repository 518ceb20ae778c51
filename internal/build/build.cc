#include "internal/build/build.h"

#include "internal/build/vcs_facts.h"

namespace rorara::build {

Info FromSettings(std::string version,
                  const std::vector<std::pair<std::string, std::string>>& settings) {
  Info info;
  info.version = std::move(version);
  for (const auto& [key, value] : settings) {
    if (key == "vcs.revision") {
      info.revision = value.size() > 7 ? value.substr(0, 7) : value;
    } else if (key == "vcs.modified") {
      info.modified = value == "true";
    }
  }
  return info;
}

const Info& Current() {
  // A function-local static is computed once, and concurrent first callers wait for it.
  static const Info info = [] {
    std::vector<std::pair<std::string, std::string>> settings;
    if (std::string_view(kVcsRevision).size() > 0) {
      settings.emplace_back("vcs.revision", kVcsRevision);
      settings.emplace_back("vcs.modified", kVcsModified ? "true" : "false");
    }
    return FromSettings(RORARA_VERSION, settings);
  }();
  return info;
}

}  // namespace rorara::build
