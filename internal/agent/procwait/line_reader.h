// Lines of a child's output pipe, one at a time, without the line feed: the buffer starts
// small and grows up to a limit, so one over-long line ends the reading with
// ErrLineTooLong instead of growing without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/agent/procwait/waiter.h"
#include "internal/base/error.h"

namespace rorara::agent::procwait {

// A line longer than the reader's limit.
extern const Error ErrLineTooLong;  // "a line is longer than the limit"

class LineReader {
 public:
  explicit LineReader(PipeReader& r, size_t max_line = 8 * 1024 * 1024, size_t initial = 64 * 1024);

  // The next line (valid until the next call); false at end of file. A last line without
  // a line feed is still a line. Errors: ErrLineTooLong, or the pipe's own (ErrClosed).
  Result<bool> Next(std::string_view& line);
  // Reads and discards the rest of the pipe until it ends, so the writer is never left
  // blocked on a full pipe.
  void Discard();

 private:
  PipeReader& r_;
  const size_t max_line_;
  const size_t chunk_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scan_ = 0;
  bool eof_ = false;
};

}  // namespace rorara::agent::procwait
