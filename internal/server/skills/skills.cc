// Agent skills: written only inside the CLI's own folder (checked after resolving links),
// always through an atomic replace, and never over a file the daemon did not write.
#include "internal/server/skills/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/plugin/errors.h"

namespace rorara::server {

extern const char kKevroSkillBody[];  // skill_body.cc

namespace {

constexpr std::string_view kTempPrefix = ".SKILL.md.";
constexpr off_t kMaxSkillFile = 262144;

std::optional<std::string> Home() {
  const char* h = getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return std::string(h);
}

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool Inside(const std::string& child, const std::string& parent, bool allow_equal) {
  if (child == parent) return allow_equal;
  return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 &&
         (parent == "/" || child[parent.size()] == '/');
}

Error MkdirAll(const std::string& dir) {
  std::string cur;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      cur = dir.substr(0, i);
      if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return Errno(errno);
    }
  }
  return {};
}

Result<std::string> ContainedSkillsRoot(const skillScope& s) {
  if (Error err = MkdirAll(s.skills_dir)) {
    return Errorf("create the skills folder {}: {}", s.skills_dir, plugin::ErrNotReady);
  }
  std::optional<std::string> cli = RealPath(s.cli_dir), skills = RealPath(s.skills_dir);
  if (!cli || !skills || !Inside(*skills, *cli, true)) {
    return Errorf("{} is not inside {}: {}", s.skills_dir, s.cli_dir, plugin::ErrNotReady);
  }
  return *skills;
}

Result<std::string> ContainedSkillDir(const std::string& skills_dir, const std::string& name) {
  std::optional<std::string> root = RealPath(skills_dir), dir = RealPath(skills_dir + "/" + name);
  if (!root || !dir || !Inside(*dir, *root, false)) {
    return Errorf("{} is not inside {}: {}", name, skills_dir, plugin::ErrNotReady);
  }
  return *dir;
}

bool TempName(std::string_view name) {
  return name.size() >= 10 && name.substr(0, kTempPrefix.size()) == kTempPrefix;
}

std::vector<std::string> List(const std::string& dir, Error* err) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (err) *err = Errno(errno);
    return out;
  }
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

void RemoveSkillTempFiles(const std::string& dir) {
  for (const std::string& n : List(dir, nullptr)) {
    struct stat st;
    std::string p = dir + "/" + n;
    if (TempName(n) && lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(p.c_str());
  }
}

Result<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errno(errno ? errno : EIO);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkstemp beside the target, write, fsync, fchmod, rename.
Error WriteFileAtomically(const std::string& dir, const std::string& target,
                          std::string_view content, mode_t mode) {
  std::string tmpl = dir + "/" + std::string(kTempPrefix) + "XXXXXX";
  int fd = mkstemp(tmpl.data());
  const Error write_failed = Coded("internal", "the extension could not be written");
  if (fd < 0) return write_failed;
  size_t off = 0;
  bool ok = true;
  while (ok && off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0 && fchmod(fd, mode) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmpl.c_str());
    return write_failed;
  }
  if (rename(tmpl.c_str(), target.c_str()) != 0) {
    unlink(tmpl.c_str());
    return Coded("internal", "the extension could not be replaced");
  }
  return {};
}

std::string StripTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

struct ownership {
  bool own = false;
  bool current = false;
};

Result<ownership> KevroSkillOwnership(const std::string& dir, const std::string& target,
                                      const std::string& version) {
  struct stat st;
  if (lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return Errorf("inspect {}: {}", target, Errno(errno));
    Error err;
    std::vector<std::string> names = List(dir, &err);
    if (err) return Errorf("read {}: {}", dir, err);
    for (const std::string& n : names) {
      if (!TempName(n)) return ownership{};
    }
    return ownership{true, false};
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxSkillFile) return ownership{};
  Result<std::string> text = ReadSmall(target);
  if (!text.ok()) return Errorf("read {}: {}", target, text.error());
  std::optional<std::string> stamp = kevroSkillStamp(*text);
  if (!stamp) return ownership{};
  return ownership{true, *stamp == version};
}

}  // namespace

std::string yamlQuote(std::string_view raw) {
  const std::string text = ToValidUTF8(raw);
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::optional<skillScope> skillScopeFor(const std::string& vendor, const std::string& home) {
  if (vendor == "claude") return skillScope{home + "/.claude", home + "/.claude/skills"};
  if (vendor == "codex") {
    // The Codex CLI's own rule: $CODEX_HOME when set and not empty, else ~/.codex.
    const char* env = getenv("CODEX_HOME");
    std::string codex = env && *env ? std::string(env) : home + "/.codex";
    return skillScope{codex, codex + "/skills"};
  }
  return std::nullopt;
}

std::optional<std::string> kevroSkillStamp(std::string_view raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty() || TrimSpace(lines[0]) != "---") return std::nullopt;
  size_t i = 1;
  while (i < lines.size() && TrimSpace(lines[i]) != "---") ++i;
  if (i >= lines.size()) return std::nullopt;
  for (++i; i < lines.size(); ++i) {
    std::string_view l = TrimSpace(lines[i]);
    if (l.empty()) continue;
    constexpr std::string_view kOpen = "<!-- kevro-skill-version: ", kClose = " -->";
    if (!l.starts_with(kOpen) || !l.ends_with(kClose) || l.size() < kOpen.size() + kClose.size()) {
      return std::nullopt;
    }
    return std::string(l.substr(kOpen.size(), l.size() - kOpen.size() - kClose.size()));
  }
  return std::nullopt;
}

std::string kevroSkillContent(const std::string& version) {
  static constexpr char kDescription[] =
      "Kevro, the app this agent session runs in: what it is, how its daemon (kevrod), "
      "machines, workspaces, tabs and panes fit together, and how to debug a problem with "
      "Kevro itself. Use when the person asks about Kevro, the Kevro app or client, an Kevro "
      "pane or session, the kevrod daemon, or why something in Kevro is broken, before looking "
      "at the agent CLI's own code or config.";
  return "---\nname: " + yamlQuote("kevro") + "\ndescription: " + yamlQuote(kDescription) +
         "\n---\n\n<!-- kevro-skill-version: " + version +
         " -->\n<!-- Written by the Kevro daemon and rewritten when its version changes. Delete "
         "the line above to keep your own edits. -->\n\n" +
         StripTrailingNewlines(kKevroSkillBody) + "\n";
}

std::string skillFileContent(const plugin::Manifest& m) {
  std::string desc;
  bool gap = false;
  for (char c : m.description) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      gap = !desc.empty();
      continue;
    }
    if (gap) desc.push_back(' ');
    gap = false;
    desc.push_back(c);
  }
  return "---\nname: " + yamlQuote("kevro-" + m.id) + "\ndescription: " + yamlQuote(desc) +
         "\n---\n\n" + StripTrailingNewlines(m.skill) + "\n";
}

Result<skillOutcome> installKevroSkillIn(const std::string& home, const std::string& vendor,
                                         const std::string& version) {
  std::optional<skillScope> scope = skillScopeFor(vendor, home);
  if (!scope) return Errorf("no agent called {}", Quote(vendor));
  struct stat st;
  if (stat(scope->cli_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return skillOutcome::kAbsent;
  ASSIGN_OR_RETURN(std::string root, ContainedSkillsRoot(*scope));
  bool existed = false;
  if (mkdir((root + "/kevro").c_str(), 0755) != 0) {
    if (errno != EEXIST) return Errorf("create the skill directory: {}", Errno(errno));
    existed = true;
  }
  ASSIGN_OR_RETURN(std::string dir, ContainedSkillDir(root, "kevro"));
  const std::string target = dir + "/SKILL.md";
  if (existed) {
    ASSIGN_OR_RETURN(ownership own, KevroSkillOwnership(dir, target, version));
    if (!own.own) return skillOutcome::kForeign;
    if (own.current) return skillOutcome::kCurrent;
    RemoveSkillTempFiles(dir);
  }
  ASSIGN_OR_RETURN(std::string again, ContainedSkillDir(root, "kevro"));
  if (again != dir) return Errorf("the skill directory moved while it was being installed");
  if (Error err = WriteFileAtomically(dir, target, kevroSkillContent(version), 0644)) {
    return Errorf("write {}: {}", target, err);
  }
  return skillOutcome::kInstalled;
}

void InstallKevroSkill(const std::string& version) {
  std::optional<std::string> home = Home();
  if (!home) {
    Logf("kevro: no home directory to install the kevro agent skill in: {}",
         "$HOME is not set");
    return;
  }
  for (const char* vendor : {"claude", "codex"}) {
    Result<skillOutcome> r = installKevroSkillIn(*home, vendor, version);
    if (!r.ok()) {
      Logf("kevro: install the kevro agent skill for {}: {}", vendor, r.error());
    } else if (*r == skillOutcome::kInstalled) {
      Logf("kevro: installed the kevro agent skill {} for {}", version, vendor);
    } else if (*r == skillOutcome::kForeign) {
      Logf("kevro: a {} skill named {} that Kevro did not write is in place, so it was left alone",
           vendor, Quote("kevro"));
    }
  }
}

Result<plugin::Result> installPluginSkill(const std::string& vendor, const plugin::Manifest& m) {
  std::optional<std::string> home = Home();
  if (!home) {
    return Errorf("this machine has no home directory to install a skill in: {}",
                  plugin::ErrNotReady);
  }
  return installPluginSkillIn(*home, vendor, m);
}

Result<plugin::Result> installPluginSkillIn(const std::string& home, const std::string& vendor,
                                            const plugin::Manifest& m) {
  if (TrimSpace(m.skill).empty()) return Errorf("{} ships no agent skill: {}", m.id, plugin::ErrNotFound);
  std::optional<skillScope> scope = skillScopeFor(vendor, home);
  if (!scope) return Errorf("no agent called {} on this machine: {}", Quote(vendor), plugin::ErrNotFound);
  const std::string name = "kevro-" + m.id;
  bool bad_name = name.size() > 200 || name.find_first_of("/\\\x7f") != std::string::npos;
  for (char c : name) bad_name = bad_name || static_cast<unsigned char>(c) < 32;
  if (bad_name) return Errorf("{} is not a skill directory name: {}", name, plugin::ErrBadInput);
  const std::string content = skillFileContent(m);
  ASSIGN_OR_RETURN(std::string root, ContainedSkillsRoot(*scope));
  if (mkdir((root + "/" + name).c_str(), 0755) != 0 && errno != EEXIST) {
    return Errorf("create the skill directory {}: {}", scope->skills_dir + "/" + name,
                  plugin::ErrNotReady);
  }
  ASSIGN_OR_RETURN(std::string dir, ContainedSkillDir(root, name));
  const std::string target = dir + "/SKILL.md";
  struct stat st;
  if (lstat(target.c_str(), &st) != 0) {
    ASSIGN_OR_RETURN(std::string again, ContainedSkillDir(root, name));
    if (again != dir) {
      return Errorf("{} moved while it was being installed: {}", name, plugin::ErrNotReady);
    }
    if (Error err = WriteFileAtomically(dir, target, content, 0644)) {
      return Errorf("write {}: {}", target, plugin::ErrNotReady);
    }
    return plugin::Result{.kind = "text", .message = "Installed " + target};
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxSkillFile) {
    return Errorf("{} is not a skill file this daemon wrote, so it was left alone: {}", target,
                  plugin::ErrNotReady);
  }
  Result<std::string> old = ReadSmall(target);
  if (!old.ok()) return Errorf("read {}: {}", target, plugin::ErrNotReady);
  if (*old == content) return plugin::Result{.kind = "text", .message = "Already installed at " + target};
  return Errorf("{} already holds a different skill, so it was left alone: {}", target,
                plugin::ErrNotReady);
}

}  // namespace rorara::server
