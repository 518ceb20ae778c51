#include "internal/base/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "internal/base/log.h"

namespace rorara {
namespace {

TEST(IdsTest, FormatAndUniqueness) {
  const std::regex id("w_[0-9a-f]{12}");
  const std::regex hex32("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string a = NewId("w");
    ASSERT_TRUE(std::regex_match(a, id)) << a;
    ASSERT_TRUE(seen.insert(a).second) << a;
    std::string b = NewHexId32();
    ASSERT_TRUE(std::regex_match(b, hex32)) << b;
    ASSERT_TRUE(seen.insert(b).second) << b;
  }
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(3000000).size(), 3000000u);  // beyond one request of the source
}

// Ids come from a block of random bytes kept per thread: a forked child must not hand out
// the bytes its parent hands out next.
TEST(IdsTest, AForkedChildDrawsBytesOfItsOwn) {
  RandomBytes(6);  // this thread's block is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string b = RandomBytes(16);
    ssize_t n = ::write(fds[1], b.data(), b.size());
    ::_exit(n == 16 ? 0 : 1);
  }
  ::close(fds[1]);
  std::string mine = RandomBytes(16);
  std::string theirs(16, '\0');
  ASSERT_EQ(::read(fds[0], theirs.data(), theirs.size()), 16);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_NE(mine, theirs);
}

TEST(IdsTest, Digests) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(Sha256Hex("abc"), abc);
  EXPECT_EQ(Sha256Digest("abc"), "sha256:" + abc);
  EXPECT_EQ(Sha256Digest(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ShortDigest("sha256:" + abc), "sha256:ba7816bf8f01");
  EXPECT_EQ(ShortDigest(abc), "sha256:ba7816bf8f01");
  EXPECT_EQ(ShortDigest("sha256:ab"), "sha256:ab");
}

struct Exited {
  int code;
};

TEST(IdsTest, FailingSourceLogsTheCauseAndExits) {
  LogCapture capture;
  RandomSource previous_source = SetRandomSource(
      [](unsigned char*, size_t) { return Errorf("getrandom: {}", NewError("device gone")); });
  FatalExit previous_exit = SetFatalExit([](int code) { throw Exited{code}; });

  Result<std::string> tried = TryRandomBytes(6);
  EXPECT_EQ(tried.error().text(), "getrandom: device gone");
  try {
    NewId("p");
    ADD_FAILURE() << "NewId returned without entropy";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"kevro: no entropy for ids: getrandom: device gone"});

  SetFatalExit(previous_exit);
  SetRandomSource(std::move(previous_source));
  EXPECT_TRUE(TryRandomBytes(6).ok());
}

}  // namespace
}  // namespace rorara
