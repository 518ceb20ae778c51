#include "internal/agent/procwait/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace rorara::agent::procwait {
namespace {

TEST(LineReaderTest, LinesTheLastOneAndTheLimit) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe.ok());
  auto r = PipeReader::Make(std::move(pipe->first));
  ASSERT_TRUE(r.ok());
  UniqueFd w = std::move(pipe->second);
  std::thread writer([&] {
    std::string text = "one\n\ntwo\n" + std::string(kMaxLine, 'x') + "\n" +
                       std::string(kMaxLine + 1, 'y') + "\nafter the long line\n";
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(w.get(), text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    w.reset();
  });
  LineReader reader(**r);
  std::string_view line;
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    Result<bool> more = reader.Next(line);
    ASSERT_TRUE(more.ok() && *more) << i;
    got.emplace_back(line.size() > 16 ? "long " + std::to_string(line.size()) : std::string(line));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two", "long 8388608"}));
  EXPECT_EQ(reader.Next(line).error(), ErrLineTooLong);
  reader.Discard();  // the writer is never left blocked on a full pipe
  writer.join();
}

TEST(LineReaderTest, ALastLineWithoutALineFeed) {
  auto pipe = Pipe();
  auto r = PipeReader::Make(std::move(pipe->first));
  ASSERT_EQ(::write(pipe->second.get(), "a\nb", 3), 3);
  pipe->second.reset();
  LineReader reader(**r);
  std::string_view line;
  ASSERT_TRUE(*reader.Next(line));
  EXPECT_EQ(line, "a");
  ASSERT_TRUE(*reader.Next(line));
  EXPECT_EQ(line, "b");
  EXPECT_FALSE(*reader.Next(line));
}

}  // namespace
}  // namespace rorara::agent::procwait
