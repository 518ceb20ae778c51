// Skills of a Codex send frame: each requested name is checked and resolved to a SKILL.md
// that stays inside the Codex home, never through a link that leads out of it.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/server/agents/agent_panes.h"

namespace rorara::server {

namespace {

constexpr size_t kMaxSkills = 16;

std::optional<std::string> Real(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool Inside(const std::string& root, const std::string& p) {
  auto rel = std::filesystem::path(p).lexically_relative(root);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != ".." && !rel.is_absolute();
}

Result<agent::SkillRef> ResolveSkill(const std::string& home, const std::string& real_home,
                                     const SkillRequest& req) {
  if (!plainSkillName(req.name)) return Errorf("skill {} is not one plain name", Quote(req.name));
  std::string folder = home + "/skills/" + (req.bundled ? ".system/" : "") + req.name;
  std::optional<std::string> real = Real(folder);
  if (real && *real != real_home && !Inside(real_home, *real)) {
    return Errorf("skill {} leaves the Codex home through a symlink", Quote(req.name));
  }
  struct stat st {};
  std::optional<std::string> manifest = real ? Real(*real + "/SKILL.md") : std::nullopt;
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !manifest ||
      ::stat(manifest->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !Inside(real_home, *manifest)) {
    return Errorf("no skill named {} under the Codex home", Quote(req.name));
  }
  return agent::SkillRef{req.name, folder + "/SKILL.md"};
}

}  // namespace

bool plainSkillName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == ".." || name.front() == '.') {
    return false;
  }
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == ' ') return false;
    if (std::string_view("|&;<>()$`\"'").find(c) != std::string_view::npos) return false;
  }
  return true;
}

Result<std::vector<agent::SkillRef>> resolveSkills(const std::vector<SkillRequest>& requests) {
  if (requests.empty()) return std::vector<agent::SkillRef>{};
  if (requests.size() > kMaxSkills) {
    return Errorf("a send frame carries at most {} skills, got {}", kMaxSkills, requests.size());
  }
  std::string home;
  if (const char* ch = std::getenv("CODEX_HOME"); ch && *ch) {
    home = ch;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    home = std::string(h) + "/.codex";
  } else {
    return Errorf("no home directory to resolve skills in: $HOME is not defined");
  }
  std::string real_home = Real(home).value_or(home);
  std::vector<agent::SkillRef> out;
  std::vector<SkillRequest> seen;
  for (const SkillRequest& r : requests) {
    bool dup = false;
    for (const SkillRequest& s : seen) dup |= s.name == r.name && s.bundled == r.bundled;
    if (dup) continue;
    seen.push_back(r);
    auto ref = ResolveSkill(home, real_home, r);
    if (!ref.ok()) return ref.error();
    out.push_back(std::move(ref).value());
  }
  return out;
}

}  // namespace rorara::server
