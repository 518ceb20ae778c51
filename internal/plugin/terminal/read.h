// How an agent sees a terminal pane: its retained output replayed through a terminal
// emulator, as the visible screen or as its last lines, and the output that arrived after a
// send rendered the way a terminal shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::plugin::terminal {

inline constexpr int64_t kDefaultReadLines = 50;
inline constexpr int64_t kMaxReadLines = 500;

struct ReadArgs {
  std::string pane_id;
  std::string what;  // "screen" or "lines"
  int64_t lines = kDefaultReadLines;
};
// Refuses a missing pane_id, a what other than "screen" or "lines" and lines below 1; lines
// above 500 reads 500.
rorara::Result<ReadArgs> parseReadArgs(std::string_view raw);

struct Cursor {
  int64_t x = 0;
  int64_t y = 0;
  RORARA_JSON_RECORD(Cursor);
};

struct ReadResult {
  std::string text;
  int64_t cols = 0;
  int64_t rows = 0;
  Cursor cursor;
  bool alt_screen = false;
  bool exited = false;
  std::optional<int64_t> exit_code;
  RORARA_JSON_RECORD(ReadResult);
};

// The final output of a retired helper pane.
struct RetiredReadResult {
  std::string pane_id;
  std::string text;
  bool exited = true;
  std::optional<int64_t> exit_code;
  bool retired = true;
  std::string message;
  RORARA_JSON_RECORD(RetiredReadResult);
};

// The replay of data at the pane's size for the read; exited and exit_code are the caller's.
ReadResult render(std::string_view data, int64_t cols, int64_t rows, const ReadArgs& args);

// Output bytes as the plain text an agent gets: the last 200 lines at the given width,
// without blank lines at the end, and at most its last 16,384 bytes, starting on a whole
// character.
std::string RenderOutput(std::string_view bytes, int cols);

}  // namespace rorara::plugin::terminal
