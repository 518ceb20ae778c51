#include "internal/procenv/procenv.h"

#include <unistd.h>

#include <array>
#include <string>
#include <unordered_map>

namespace rorara::procenv {
namespace {

constexpr std::array<std::string_view, 3> kOwned = {"KEVRO_ENV", "KEVRO_PANE_ID", "KEVRO_SHIM_BIN"};
constexpr std::array<std::string_view, 2> kStrippedPrefixes = {"ZORVI", "SG_AGENTIC"};
constexpr std::array<std::string_view, 16> kStrippedNames = {
    "AI_AGENT",
    "CLAUDECODE",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_SSE_PORT",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_REMOTE",
    "CLAUDE_CODE_REMOTE_SESSION_ID",
    "CLAUDE_CODE_BRIDGE_SESSION_ID",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST",
    "CLAUDE_PID",
    "CLAUDE_JOB_DIR",
    "CLAUDE_ENV_FILE",
    "CLAUDE_EFFORT",
};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The form of a name that compares equal for equal names under the rules.
std::string Norm(std::string_view name, bool windows_rules) {
  std::string out(name);
  if (windows_rules) {
    for (char& c : out) c = Upper(c);
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b, bool windows_rules) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (windows_rules) x = Upper(x), y = Upper(y);
    if (x != y) return false;
  }
  return true;
}

bool Owned(std::string_view name, bool windows_rules) {
  for (std::string_view owned : kOwned) {
    if (SameName(name, owned, windows_rules)) return true;
  }
  return false;
}

char PathListSeparator(bool windows_rules) { return windows_rules ? ';' : ':'; }

bool IsAbsolute(std::string_view path, bool windows_rules) {
  if (!windows_rules) return !path.empty() && path[0] == '/';
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && slash(path[0]) && slash(path[1])) return true;  // UNC
  return path.size() >= 3 &&
         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
         path[1] == ':' && slash(path[2]);
}

// The folder of an absolute path: "/usr/bin/claude" is "/usr/bin", "/claude" is "/".
std::string_view Dir(std::string_view path, bool windows_rules) {
  size_t cut = windows_rules ? path.find_last_of("\\/") : path.rfind('/');
  if (cut == std::string_view::npos) return path;
  size_t root = windows_rules ? (path[1] == ':' ? 3 : 2) : 1;
  if (cut < root) return path.substr(0, root);
  return path.substr(0, cut);
}

// Puts folder first on the first PATH entry, once; an absent PATH gets folder alone.
void SetPathFront(Env& env, std::string_view folder, bool windows_rules) {
  const char sep = PathListSeparator(windows_rules);
  for (std::string& entry : env) {
    std::string_view name = Key(entry);
    if (!SameName(name, "PATH", windows_rules)) continue;
    std::string_view old = name.size() < entry.size()
                               ? std::string_view(entry).substr(name.size() + 1)
                               : std::string_view();
    std::string value(folder);
    if (!old.empty()) {
      size_t start = 0;
      while (true) {
        size_t end = old.find(sep, start);
        std::string_view item =
            old.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (item != folder) {
          value += sep;
          value += item;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    }
    entry = std::string(name) + "=" + value;
    return;
  }
  env.push_back("PATH=" + std::string(folder));
}

Env ForPane(const Env& base, std::string_view pane_id, std::string_view shim_dir, const Env& extra,
            bool windows_rules) {
  Env added;
  added.reserve(extra.size() + 2);
  if (!pane_id.empty()) added.push_back("KEVRO_PANE_ID=" + std::string(pane_id));
  added.insert(added.end(), extra.begin(), extra.end());
  if (!shim_dir.empty()) added.push_back("KEVRO_SHIM_BIN=" + std::string(shim_dir));
  Env env = Build(base, added, windows_rules);
  if (!shim_dir.empty()) SetPathFront(env, shim_dir, windows_rules);
  return env;
}

}  // namespace

std::string_view Key(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool Stripped(std::string_view name, bool windows_rules) {
  for (std::string_view prefix : kStrippedPrefixes) {
    if (name.size() >= prefix.size() &&
        SameName(name.substr(0, prefix.size()), prefix, windows_rules)) {
      return true;
    }
  }
  for (std::string_view stripped : kStrippedNames) {
    if (SameName(name, stripped, windows_rules)) return true;
  }
  return false;
}

Env Build(const Env& base, const Env& extra, bool windows_rules) {
  Env added;
  added.reserve(extra.size() + 1);
  added.push_back("KEVRO_ENV=1");
  added.insert(added.end(), extra.begin(), extra.end());

  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < added.size(); ++i) last[Norm(Key(added[i]), windows_rules)] = i;

  Env out;
  out.reserve(base.size() + added.size());
  for (const std::string& entry : base) {
    std::string_view name = Key(entry);
    if (Stripped(name, windows_rules) || Owned(name, windows_rules)) continue;
    if (last.count(Norm(name, windows_rules))) continue;
    out.push_back(entry);
  }
  for (size_t i = 0; i < added.size(); ++i) {
    if (last[Norm(Key(added[i]), windows_rules)] == i) out.push_back(added[i]);
  }
  return out;
}

Env ForAgentPane(const Env& base, std::string_view pane_id, const Env& extra, bool windows_rules) {
  return ForPane(base, pane_id, {}, extra, windows_rules);
}

Env ForTerminalPane(std::string_view pane_id, std::string_view shim_dir, bool windows_rules) {
  return ForPane(Environ(), pane_id, shim_dir, {}, windows_rules);
}

Env WithProgramDir(const Env& env, std::string_view program, bool windows_rules) {
  Env out = env;
  if (!program.empty() && IsAbsolute(program, windows_rules)) {
    SetPathFront(out, Dir(program, windows_rules), windows_rules);
  }
  return out;
}

Env Environ() {
  Env out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace rorara::procenv
