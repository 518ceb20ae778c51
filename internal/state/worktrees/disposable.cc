#include "internal/state/worktrees/disposable.h"

namespace rorara::state {

const std::vector<std::string>& DefaultWorktreeDisposable() {
  static const std::vector<std::string> list = {
      ".cache",        ".gradle",       ".mypy_cache", ".next",    ".nuxt",
      ".parcel-cache", ".pytest_cache", ".ruff_cache", ".turbo",   ".venv",
      ".vite",         "__pycache__",   "build",       "coverage", "dist",
      "node_modules",  "out",           "target",      "venv"};
  return list;
}

std::vector<std::string> WorktreeDisposableList(const Settings& s) {
  if (s.worktree_disposable) return *s.worktree_disposable;
  return DefaultWorktreeDisposable();
}

}  // namespace rorara::state
