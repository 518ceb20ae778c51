#include "internal/diagnostics/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace rorara::diagnostics {

namespace {
constexpr size_t kBuffer = 65536;
}

LinesRead EachLine(int fd, int64_t limit, const std::function<void(std::string_view)>& fn) {
  LinesRead out;
  std::string buf(kBuffer, '\0');
  size_t have = 0;        // bytes of the current line held in buf
  bool too_long = false;  // the current line passed the buffer and is being skipped
  int64_t offset = 0;
  auto emit = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.empty()) fn(line);
  };
  for (;;) {
    size_t want = kBuffer - have;
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(want, limit - offset));
    if (want == 0 && limit >= 0 && offset >= limit) break;
    ssize_t n = ::pread(fd, buf.data() + have, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = Errorf("read: {}", std::strerror(errno));
      ++out.skipped;
      return out;
    }
    if (n == 0) break;
    offset += n;
    size_t end = have + static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = have; i < end; ++i) {
      if (buf[i] != '\n') continue;
      if (too_long) {
        too_long = false;
      } else {
        emit(std::string_view(buf).substr(start, i - start));
      }
      start = i + 1;
    }
    // What remains is the start of a line.
    size_t rest = end - start;
    if (too_long) {
      have = 0;
    } else if (rest >= kBuffer) {
      ++out.skipped;
      too_long = true;
      have = 0;
    } else {
      std::memmove(buf.data(), buf.data() + start, rest);
      have = rest;
    }
  }
  if (!too_long && have > 0) emit(std::string_view(buf).substr(0, have));
  return out;
}

}  // namespace rorara::diagnostics
