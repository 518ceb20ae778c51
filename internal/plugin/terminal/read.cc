#include "internal/plugin/terminal/read.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/plugin/errors.h"
#include "internal/plugin/terminal/terminal.h"
#include "internal/plugin/terminal/tools.h"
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

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, 1 << 20)); }

std::string joinLines(const std::vector<std::string>& lines, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

rorara::Result<ReadArgs> parseReadArgs(std::string_view raw) {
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

namespace rorara::plugin::terminal {

namespace {

constexpr std::string_view kRetiredMessage =
    "the helper's command exited and Kevro removed its pane; this is its final output";

// The caller's retired helper, when the id is not a live pane it can reach.
std::optional<terminal::Retired> retiredOnly(Host& host, const Caller& c,
                                             const std::string& pane_id) {
  if (host.Pane(c, pane_id)) return std::nullopt;
  return host.Retired(c, pane_id);
}

}  // namespace

rorara::Result<CallResult> Plugin::read(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(ReadArgs a, parseReadArgs(args));
  (void)takeGranted(c, a.pane_id);
  if (auto retired = retiredOnly(*host_, c, a.pane_id)) {
    return jsonResult(RetiredReadResult{.pane_id = retired->pane_id,
                                        .text = retired->output,
                                        .exit_code = retired->exit_code,
                                        .message = std::string(kRetiredMessage)});
  }
  RETURN_IF_ERROR(reachable(c, a.pane_id).error());
  DriverRecord rec = host_->Driver(c, a.pane_id);
  bool may =
      recordedForCaller(rec, c) ||
      (rec.state == "free" && host_->OwnFinished(c, a.pane_id) && !host_->TerminalGrant(c).empty());
  if (!may) return errPaneChangedHands();
  ASSIGN_OR_RETURN(terminal::Snapshot snap, host_->Snapshot(c, a.pane_id));
  ReadResult r = render(snap.data, snap.cols, snap.rows, a);
  r.exited = snap.exited;
  r.exit_code = snap.exit_code;
  return jsonResult(r);
}

rorara::Result<GrantNeed> Plugin::readNeedsGrant(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(ReadArgs a, parseReadArgs(args));
  if (retiredOnly(*host_, c, a.pane_id)) return GrantNeed{.needed = true};
  ASSIGN_OR_RETURN(terminal::Pane pane, reachable(c, a.pane_id));
  DriverRecord rec = host_->Driver(c, a.pane_id);
  // The caller drives it, or the person holds it after the caller: it may read.
  if (recordedForCaller(rec, c)) return GrantNeed{.needed = true};
  GrantRequest req = handover(c, pane, rec);
  if (rec.state != "agent" && rec.state != "human") {
    req.own_finished = host_->OwnFinished(c, a.pane_id);
  }
  return GrantNeed{.request = std::move(req), .needed = true};
}

rorara::Result<plugin::Preview> Plugin::readPreview(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(ReadArgs a, parseReadArgs(args));
  if (auto retired = retiredOnly(*host_, c, a.pane_id)) {
    return plugin::Preview{.command_line = fmt::format("read {} (retired)", retired->title)};
  }
  ASSIGN_OR_RETURN(terminal::Pane pane, reachable(c, a.pane_id));
  std::string what =
      a.what == "lines" ? fmt::format("last {} lines", a.lines) : std::string("screen");
  return plugin::Preview{.command_line = fmt::format("read {} ({})", pane.title, what),
                         .fields = paneFields(pane)};
}

}  // namespace rorara::plugin::terminal
