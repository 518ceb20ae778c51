// skills: the agent skills the daemon writes into the Claude and Codex CLIs' skill folders:
// its own "kevro" skill at every start and a plug-in's skill on request; calls no other
// feature (the plug-ins page runs the plug-in installs inside its audited actions).
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/plugin/manifest.h"

namespace rorara::server {

// Installs or refreshes the daemon's skill for claude, then codex; only logs.
void InstallKevroSkill(const std::string& version);

enum class skillOutcome { kInstalled, kCurrent, kForeign, kAbsent };
Result<skillOutcome> installKevroSkillIn(const std::string& home, const std::string& vendor,
                                         const std::string& version);

// A plug-in's skill for one CLI, written once: a text result, or a refusal wrapping the
// plug-in sentinels.
Result<plugin::Result> installPluginSkill(const std::string& vendor, const plugin::Manifest& m);
Result<plugin::Result> installPluginSkillIn(const std::string& home, const std::string& vendor,
                                            const plugin::Manifest& m);

struct skillScope {
  std::string cli_dir;
  std::string skills_dir;
};
// "claude": ~/.claude and its skills; "codex": $CODEX_HOME (else ~/.codex) and its skills.
std::optional<skillScope> skillScopeFor(const std::string& vendor, const std::string& home);

// The version in a skill file's stamp, when it has one.
std::optional<std::string> kevroSkillStamp(std::string_view text);
std::string kevroSkillContent(const std::string& version);
std::string skillFileContent(const plugin::Manifest& m);
std::string yamlQuote(std::string_view text);

}  // namespace rorara::server
