#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rorara {
namespace {

// Lines from many threads reach standard error whole, one per line, without a time or
// level, even when they are longer than a pipe writes atomically.
TEST(LogTest, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  close(fds[1]);

  std::string output;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) output.append(buf, n);
  });

  const std::string long_tail(10000, 'x');  // above PIPE_BUF
  constexpr int kThreads = 8, kLines = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Logf("kevro: writer {} line {} {}", t, i, long_tail);
    });
  }
  for (auto& w : writers) w.join();
  LogLine("rorara: trailing newline is not doubled\n");

  dup2(saved, STDERR_FILENO);  // closes the pipe's last write end
  close(saved);
  reader.join();
  close(fds[0]);

  std::set<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.insert(output.substr(start, end - start));
  }
  EXPECT_EQ(start, output.size()) << "output ends inside a line";
  EXPECT_EQ(lines.size(), kThreads * kLines + 1u);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_TRUE(lines.count(fmt::format("kevro: writer {} line {} {}", t, i, long_tail)));
    }
  }
  EXPECT_TRUE(lines.count("rorara: trailing newline is not doubled"));
}

TEST(LogTest, CaptureTakesLinesAndRestoresThePreviousSink) {
  std::vector<std::string> outer;
  SetLogSink([&](std::string_view line) { outer.emplace_back(line); });
  {
    LogCapture capture;
    Logf("kevro: pane {}: {}", "p_1", "exited\n");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"kevro: pane p_1: exited"});
    EXPECT_TRUE(capture.Contains("p_1"));
    EXPECT_FALSE(capture.Contains("p_2"));
  }
  Logf("after");
  SetLogSink(nullptr);
  EXPECT_EQ(outer, std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace rorara
