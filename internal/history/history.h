// Saved scrollback: one file of raw terminal output per pane, so a pane respawned after a
// daemon restart can show its old output above the new. Each file holds at most a fixed
// number of bytes, starts at the beginning of a line when cut, and is replaced atomically.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rorara::history {

// Bytes kept per pane.
inline constexpr int64_t kMaxBytes = 262144;

// The history folder for a state file: "history" beside it. Empty without a state path,
// which gives a missing store.
std::string DirForStateFile(std::string_view state_path);

// 1 to 128 ASCII letters, digits, underscores or hyphens: only such ids name a file.
bool ValidPaneId(std::string_view id);

// The end of data that fits in limit bytes, cut to start right after a line feed when the
// cut holds one before its last byte. A view into data.
std::string_view Tail(std::string_view data, int64_t limit);

class Store {
 public:
  // An empty dir is a missing store: Save refuses every id, the rest do nothing.
  explicit Store(std::string dir, int64_t max = kMaxBytes);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces the pane's file with Tail(data, max). The folder is made owner-only (0700)
  // and the file owner read-write only (0600).
  Error Save(std::string_view pane_id, std::string_view data);

  // At most max bytes from the start of the pane's file; nothing when the file is
  // missing, unreadable or empty, or the id names no file.
  std::optional<std::string> Load(std::string_view pane_id);

  // Removes the pane's file; errors and invalid ids are ignored.
  void Delete(std::string_view pane_id);

  // Removes the folder and everything in it; errors are ignored. A later Save makes it
  // again.
  void DeleteAll();

  const std::string& dir() const { return dir_; }
  int64_t max() const { return max_; }
  // The path of a pane's file, or empty for an invalid id or a missing store.
  std::string PathFor(std::string_view pane_id) const;

 private:
  // Serialises every operation, so no two touch the folder at once.
  std::mutex mu_;
  const std::string dir_;
  const int64_t max_;
};

}  // namespace rorara::history
