// Small per-byte readers that pull facts out of a terminal's output without rendering a
// screen. Each keeps its state between chunks, so a sequence cut across two reads is seen
// as if it had arrived whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/term/echo_filter.h"

namespace rorara::term {

// Private terminal modes a full-screen program switches.
struct TermModes {
  bool alt_screen = false;
  bool cursor_hidden = false;
  bool app_cursor = false;
  bool bracketed_paste = false;
  bool focus_events = false;
  int mouse_tracking = 0;  // DEC mode number of the active tracking mode, 0 for none
  int mouse_encoding = 0;  // DEC mode number of the active encoding, 0 for none

  // The sequences that put a fresh emulator into these modes; empty when none is on.
  std::string Reentry() const;
};

enum class EscState : uint8_t {
  kGround,
  kEscape,
  kEscapeIntermediate,
  kCsi,
  kString,
  kStringEscape
};

// Follows the DEC private modes through the output. Plain data: copying it copies the
// whole parse state, which the ring uses to build snapshots.
class ModeScanner {
 public:
  void Step(unsigned char c);
  void Feed(std::string_view bytes);
  bool InGround() const { return state_ == EscState::kGround; }
  const TermModes& modes() const { return modes_; }

 private:
  void EscapeByte(unsigned char c);
  void CsiByte(unsigned char c);
  void ApplyCsi(unsigned char final_byte);

  EscState state_ = EscState::kGround;
  bool string_bel_ = false;
  unsigned char csi_private_ = 0;
  bool csi_ignore_ = false;
  bool csi_bang_ = false;
  int params_[16] = {};
  int n_params_ = 0;
  TermModes modes_;
};

enum class MarkKind : int { kCommandStart = 1, kPrompt = 2, kCommandEnd = 3 };

struct ShellMark {
  MarkKind kind;
  int status = 0;  // exit status of a command end, else 0
  bool operator==(const ShellMark&) const = default;
};

// Reads an OSC body as a shell-integration mark ("133;A", "133;C", "133;D;STATUS").
std::optional<ShellMark> ParseMark(std::string_view body);

// A decimal number with an optional sign, at most max_digits digits, within [lo, hi].
std::optional<int> ParseBoundedInt(std::string_view s, size_t max_digits, int lo, int hi);

// Finds OSC 133 marks in output.
class MarkScanner {
 public:
  static constexpr size_t kMaxCarry = 64;
  std::vector<ShellMark> Feed(std::string_view chunk);

 private:
  std::string carry_;
};

// Keeps the last complete line of program output, leaving out prompts, echoes of typed
// input, lines edited in place and anything drawn on the alternate screen.
class LineTracker {
 public:
  static constexpr size_t kMaxLine = 512;
  explicit LineTracker(std::shared_ptr<EchoFilter> echo = nullptr) : echo_(std::move(echo)) {}

  // True when a new last line was taken during this chunk.
  bool Feed(std::string_view chunk);
  const std::string& last() const { return last_; }

 private:
  enum class Phase : uint8_t { kOutput, kPrompt, kInput };
  void Ground(unsigned char c);
  void Escape(unsigned char c);
  void ApplyCsi(unsigned char final_byte);
  void EndString();
  void Append(unsigned char c);
  void MaybeUnreliable();
  void ResetLine();
  bool CompleteLine();

  std::shared_ptr<EchoFilter> echo_;
  EscState state_ = EscState::kGround;
  bool alt_ = false;
  bool over_ = false;
  bool cr_ = false;
  bool unreliable_ = false;
  std::string cur_;
  std::string params_;
  std::string last_;
  bool in_osc_ = false;
  char osc_[6] = {};
  size_t osc_len_ = 0;
  Phase phase_ = Phase::kOutput;
};

// The line the program waits on in the tail of its output: the unfinished last line when
// it holds more than white space, else the last complete non-blank line.
std::string PendingLine(std::string_view tail);

// Whether a line ends the way a shell prompt does ("$ ", "#", "%", ">", "❯", "➜").
bool LooksLikeShellPrompt(std::string_view line);

// Whether client input consists only of answers a terminal emulator sends by itself.
bool IsTerminalReply(std::string_view input);

}  // namespace rorara::term
