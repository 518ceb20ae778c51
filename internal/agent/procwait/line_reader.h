// Lines of a child's output pipe, one at a time, without the line feed: the buffer starts
// at 64 KiB and grows up to 8 MiB, so one over-long line ends the reading with
// ErrLineTooLong instead of growing without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/agent/procwait/waiter.h"
#include "internal/base/error.h"

namespace rorara::agent::procwait {

inline constexpr size_t kMaxLine = 8 * 1024 * 1024;
inline constexpr size_t kLineStart = 64 * 1024;

extern const Error ErrLineTooLong;  // "a line is longer than 8 MiB"

class LineReader {
 public:
  explicit LineReader(PipeReader& r);

  // The next line (valid until the next call); false at end of file. A last line without
  // a line feed is still a line. Errors: ErrLineTooLong, or the pipe's own (ErrClosed).
  Result<bool> Next(std::string_view& line);
  // Reads and discards the rest of the pipe until it ends, so the writer is never left
  // blocked on a full pipe.
  void Discard();

 private:
  PipeReader& r_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scan_ = 0;
  bool eof_ = false;
};

}  // namespace rorara::agent::procwait
