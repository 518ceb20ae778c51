// The one logger: one line per call to standard error, with no time and no level. Lines
// carry their own area prefix ("kevro: pane p_1: ...", "rorara: ...").
#pragma once

#include <fmt/core.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rorara {

// Writes text and a line feed (unless text already ends with one) as one write.
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture log lines: the sink receives each line without its line feed. Returns the
// previous sink; an empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

// Collects the lines logged while it lives, then puts the previous sink back. Destroy it
// only after the threads that log into it have finished.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains part.
  bool Contains(std::string_view part) const;

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace rorara
