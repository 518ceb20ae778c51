#include "internal/state/worktrees/disposable.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/state/errors.h"

namespace rorara::state {

bool ValidDisposableEntry(std::string_view entry) {
  if (entry.empty() || entry.size() > 100) return false;
  int segments = 0;
  size_t start = 0;
  while (true) {
    size_t slash = entry.find('/', start);
    std::string_view seg = entry.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (++segments > 4 || seg.empty() || seg == "." || seg == ".." || seg == ".git") return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::vector<std::string>> CleanDisposable(const std::vector<std::string>& list) {
  if (list.size() > kMaxDisposableEntries) {
    return Errorf("at most {} disposable folders, got {}: {}", kMaxDisposableEntries, list.size(),
                  ErrBadRequest);
  }
  for (const std::string& e : list) {
    if (!ValidDisposableEntry(e)) {
      return Errorf("disposable folder {} is not a folder name or a short relative path: {}",
                    Quote(e), ErrBadRequest);
    }
  }
  std::vector<std::string> out = list;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<DisposableRequest> ParseWorktreeDisposable(const json::Raw& raw) {
  DisposableRequest r;
  std::string_view text = TrimSpace(raw.text);
  if (text.empty()) return r;
  r.given = true;
  if (text == "null") return r;
  std::vector<std::string> list;
  if (Error err = json::Decode(text, list)) {
    return Coded("bad_request", "worktree_disposable must be an array of folder names or null");
  }
  if (list.size() > kMaxDisposableEntries) {
    return Coded("bad_request", fmt::format("worktree_disposable holds at most {} folders",
                                            kMaxDisposableEntries));
  }
  for (const std::string& e : list) {
    if (!ValidDisposableEntry(e)) {
      return Coded(
          "bad_request",
          fmt::format("worktree_disposable entry {} is not a folder name or a short relative path",
                      Quote(e)));
    }
  }
  r.list = std::move(list);
  return r;
}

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
