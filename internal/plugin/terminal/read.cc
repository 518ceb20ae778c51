#include "internal/plugin/terminal/read.h"

#include <algorithm>

#include "internal/plugin/errors.h"
#include "internal/plugin/terminal/args.h"
#include "internal/vtscreen/vtscreen.h"

namespace rorara::plugin::terminal {

namespace {

constexpr int kOutputRows = 200;
constexpr size_t kOutputBytes = 16384;

struct RawReadArgs {
  std::string pane_id;
  std::string what;
  std::optional<int64_t> lines;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pane_id", &RawReadArgs::pane_id),
                           json::Field("what", &RawReadArgs::what),
                           json::Field("lines", &RawReadArgs::lines));
  }
};

int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, 1 << 20));
}

std::string joinLines(const std::vector<std::string>& lines, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

namespace detail {
Error argsShapeError(const Error& cause) {
  (void)cause;  // the decoder's path names Go-side fields; the agent gets the schema's words
  return Errorf("the arguments are not the documented shape: {}", ErrBadInput);
}
}  // namespace detail

Result<ReadArgs> parseReadArgs(std::string_view raw) {
  RawReadArgs in;
  RETURN_IF_ERROR(decodeArgs(raw, in));
  if (in.pane_id.empty()) return Errorf("pane_id is required: {}", ErrBadInput);
  ReadArgs out;
  out.pane_id = std::move(in.pane_id);
  out.what = in.what.empty() ? "screen" : std::move(in.what);
  if (out.what != "screen" && out.what != "lines") {
    return Errorf("what must be \"screen\" or \"lines\": {}", ErrBadInput);
  }
  if (in.lines) {
    if (*in.lines < 1) return Errorf("lines must be at least 1: {}", ErrBadInput);
    out.lines = std::min(*in.lines, kMaxReadLines);
  }
  return out;
}

ReadResult render(std::string_view data, int64_t cols, int64_t rows, const ReadArgs& args) {
  vtscreen::Screen screen =
      args.what == "lines"
          ? vtscreen::Lines(data, clampInt(cols), clampInt(rows), clampInt(args.lines))
          : vtscreen::Render(data, clampInt(cols), clampInt(rows));
  ReadResult r;
  r.text = joinLines(screen.lines, screen.lines.size());
  r.cols = screen.cols;
  r.rows = screen.rows;
  r.cursor = Cursor{screen.cursor_x, screen.cursor_y};
  r.alt_screen = screen.alt_screen;
  return r;
}

std::string RenderOutput(std::string_view bytes, int cols) {
  vtscreen::Screen screen = vtscreen::Lines(bytes, cols, kOutputRows, kOutputRows);
  size_t n = screen.lines.size();
  while (n > 0 && TrimSpace(screen.lines[n - 1]).empty()) --n;
  std::string text = joinLines(screen.lines, n);
  if (text.size() <= kOutputBytes) return text;
  size_t start = text.size() - kOutputBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace rorara::plugin::terminal
