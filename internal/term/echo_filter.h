// Decides which completed output lines are the echo of what was typed into the pane, so
// that the pane's last line is program output rather than the person's own command. It
// never changes the output.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace rorara::term {

class EchoFilter {
 public:
  static constexpr size_t kLineBytes = 512;
  static constexpr int kMaxPending = 4096;

  explicit EchoFilter(int cols);

  void SetCols(int cols);
  // Bytes written into the pane (client input, injected lines).
  void Typed(std::string_view bytes);
  // A secret line is about to be written: account for it without seeing its text.
  void Secret();
  // Whether the person's input may still be echoing (typed, unknown or pending lines).
  bool InputOpen();
  // Whether a completed, non-blank output line is the echo of typed input. Busy output
  // completes a line every few bytes: with nothing typed, submitted or pending the answer
  // is no and changes nothing, so it is given without the lock.
  bool DropLine(std::string_view line) {
    return !quiet_.load(std::memory_order_acquire) && JudgeLine(line);
  }

  int PendingForTest();

 private:
  void ByteLocked(unsigned char c);
  void OrdinaryLocked(unsigned char c);
  void SubmitLocked();
  bool JudgeLine(std::string_view line);
  // Called at the end of every operation that changes the fields below.
  void NoteQuietLocked();

  // mu_ guards every field below; each operation is atomic.
  std::mutex mu_;
  int cols_;
  char typed_[kLineBytes];
  size_t typed_len_ = 0;
  bool typed_unknown_ = false;
  int typed_wide_ = 0;
  char submitted_[kLineBytes];
  size_t submitted_len_ = 0;
  int pending_ = 0;
  bool forget_ = false;
  bool in_esc_ = false;
  bool in_csi_ = false;
  bool in_paste_ = false;
  char param_buf_[8];
  size_t params_ = 0;
  // Written under mu_, read without it: nothing typed, submitted or pending, so DropLine
  // answers false and changes nothing.
  std::atomic<bool> quiet_{true};
};

}  // namespace rorara::term
