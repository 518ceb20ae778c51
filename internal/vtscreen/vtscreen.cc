#include "internal/vtscreen/vtscreen.h"

#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>

namespace rorara::vtscreen {
namespace {

// libvterm marks the column after a wide character with this code.
constexpr uint32_t kWidePlaceholder = 0xFFFFFFFF;

void AppendUtf8(std::string& out, uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// One cell's share of a row's text: its characters, a space for a blank cell, nothing
// for the placeholder after a wide character.
void AppendCell(std::string& out, const VTermScreenCell& cell) {
  if (cell.chars[0] == kWidePlaceholder) return;
  if (cell.chars[0] == 0) {
    if (cell.width >= 1) out.push_back(' ');
    return;
  }
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    AppendUtf8(out, cell.chars[i]);
  }
}

void TrimRight(std::string& s) {
  size_t end = s.find_last_not_of(' ');
  s.resize(end == std::string::npos ? 0 : end + 1);
}

int Clamp(int v, int hi) { return std::clamp(v, 1, hi); }

struct VTermDeleter {
  void operator()(VTerm* vt) const { vterm_free(vt); }
};

// An emulator after a replay, with the scrollback it pushed off the main screen.
class Replayed {
 public:
  Replayed(int cols, int rows, bool keep_scrollback)
      : cols_(Clamp(cols, kMaxCols)), rows_(Clamp(rows, kMaxRows)) {
    vt_.reset(vterm_new(rows_, cols_));
    vterm_set_utf8(vt_.get(), 1);
    // Replies to queries (cursor position, device attributes) have no reader here: they
    // are produced synchronously during the write and dropped, so a query never blocks.
    vterm_output_set_callback(vt_.get(), &Replayed::DropOutput, nullptr);
    screen_ = vterm_obtain_screen(vt_.get());
    // Without a scrollback reader libvterm skips building each line that scrolls off.
    static const VTermScreenCallbacks kWithScrollback = {
        .settermprop = &Replayed::SetTermProp,
        .sb_pushline = &Replayed::PushLine,
    };
    static const VTermScreenCallbacks kScreenOnly = {
        .settermprop = &Replayed::SetTermProp,
    };
    vterm_screen_set_callbacks(screen_, keep_scrollback ? &kWithScrollback : &kScreenOnly, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }

  // The emulator keeps a pointer to this object.
  Replayed(const Replayed&) = delete;
  Replayed& operator=(const Replayed&) = delete;

  void Write(std::string_view data) {
    if (!data.empty()) vterm_input_write(vt_.get(), data.data(), data.size());
  }

  std::vector<std::string> ScreenText() const {
    std::vector<std::string> lines;
    lines.reserve(rows_);
    VTermScreenCell cell;
    for (int row = 0; row < rows_; ++row) {
      std::string line;
      for (int col = 0; col < cols_; ++col) {
        if (vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell)) {
          AppendCell(line, cell);
        } else {
          line.push_back(' ');
        }
      }
      TrimRight(line);
      lines.push_back(std::move(line));
    }
    return lines;
  }

  std::deque<std::string>& scrollback() { return scrollback_; }

  VTermPos Cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &pos);
    return pos;
  }

  Screen Result(std::vector<std::string> lines) const {
    VTermPos pos = Cursor();
    return Screen{.lines = std::move(lines),
                  .cols = cols_,
                  .rows = rows_,
                  .cursor_x = pos.col,
                  .cursor_y = pos.row,
                  .alt_screen = alt_on_};
  }

  bool alt_on() const { return alt_on_; }

 private:
  static void DropOutput(const char*, size_t, void*) {}

  static int SetTermProp(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_ALTSCREEN) static_cast<Replayed*>(user)->alt_on_ = val->boolean;
    return 1;
  }

  // Called only for lines leaving the main screen; the alternate screen keeps none.
  static int PushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Replayed*>(user);
    std::string line;
    for (int i = 0; i < cols; ++i) AppendCell(line, cells[i]);
    TrimRight(line);
    self->scrollback_.push_back(std::move(line));
    if (self->scrollback_.size() > static_cast<size_t>(kScrollbackLines)) {
      self->scrollback_.pop_front();
    }
    return 1;
  }

  int cols_;
  int rows_;
  std::unique_ptr<VTerm, VTermDeleter> vt_;
  VTermScreen* screen_ = nullptr;
  bool alt_on_ = false;
  std::deque<std::string> scrollback_;
};

}  // namespace

Screen Render(std::string_view data, int cols, int rows) {
  Replayed r(cols, rows, /*keep_scrollback=*/false);
  r.Write(data);
  return r.Result(r.ScreenText());
}

Screen Lines(std::string_view data, int cols, int rows, int n) {
  Replayed r(cols, rows, /*keep_scrollback=*/true);
  r.Write(data);
  std::vector<std::string> screen = r.ScreenText();
  if (r.alt_on()) return r.Result(std::move(screen));

  std::vector<std::string> all(std::make_move_iterator(r.scrollback().begin()),
                               std::make_move_iterator(r.scrollback().end()));
  const size_t cursor_line = all.size() + r.Cursor().row;
  all.insert(all.end(), std::make_move_iterator(screen.begin()),
             std::make_move_iterator(screen.end()));
  size_t end = all.size();
  while (end > cursor_line && all[end - 1].empty()) --end;
  all.resize(end);

  const size_t keep = static_cast<size_t>(std::clamp(n, 0, kMaxLines));
  if (all.size() > keep) all.erase(all.begin(), all.end() - keep);
  return r.Result(std::move(all));
}

}  // namespace rorara::vtscreen
