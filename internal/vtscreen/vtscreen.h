// Plain text of what a terminal shows, rebuilt by replaying output bytes through a fresh
// terminal emulator of a given size. Nothing is cached: every call replays everything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rorara::vtscreen {

// Size limits; sizes outside them are clamped.
inline constexpr int kMaxCols = 1000;
inline constexpr int kMaxRows = 500;
// Lines of the main screen kept above it while replaying.
inline constexpr int kScrollbackLines = 1000;
// Most lines Lines returns.
inline constexpr int kMaxLines = 500;

struct Screen {
  std::vector<std::string> lines;  // top to bottom, trailing spaces removed
  int cols = 0;                    // emulator size used, after clamping
  int rows = 0;
  int cursor_x = 0;         // 0-based column on the current screen
  int cursor_y = 0;         // 0-based row on the current screen
  bool alt_screen = false;  // the alternate screen was in use at the end
};

// The visible screen after replaying data at cols x rows: one line per row.
Screen Render(std::string_view data, int cols, int rows);

// At most n of the last lines of scrollback and screen. On the alternate screen it is the
// whole screen whatever n is. Empty lines at the end are dropped down to the cursor's line.
Screen Lines(std::string_view data, int cols, int rows, int n);

}  // namespace rorara::vtscreen
