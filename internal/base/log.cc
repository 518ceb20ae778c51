#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace rorara {
namespace {

// Guards the sink pointer. Lines are written outside it: a sink may log.
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<LogSink>& SinkSlot() {
  static std::shared_ptr<LogSink> sink;
  return sink;
}
// Serialises writes of this process, so a line longer than a pipe's atomic size is still
// not interleaved with another thread's line.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

void WriteAll(int fd, const std::string& data) {
  std::lock_guard lock(WriteMutex());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void LogLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = SinkSlot();
  }
  if (sink) {
    (*sink)(text);
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

LogSink SetLogSink(LogSink sink) {
  std::shared_ptr<LogSink> next = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(SinkMutex());
  std::shared_ptr<LogSink> previous = std::exchange(SinkSlot(), std::move(next));
  return previous ? *previous : LogSink{};
}

}  // namespace rorara

namespace rorara {

LogCapture::LogCapture() {
  previous_ = SetLogSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { SetLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view part) const {
  std::lock_guard lock(mu_);
  for (const std::string& line : lines_) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace rorara
