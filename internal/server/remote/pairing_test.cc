// The pairing pieces that need no listener: the refusal log's window and count.
#include "internal/server/remote/pairing.h"

#include <gtest/gtest.h>

namespace rorara::server {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, OneLinePerWindowThenTheCountLeftOut) {
  RefusalLog log(10s);
  const SystemTime t0 = FromUnixSeconds(1000);
  EXPECT_EQ(log.Allow(t0), std::make_pair(true, 0));
  for (int i = 1; i < 12; ++i) EXPECT_EQ(log.Allow(t0 + i * 500ms), std::make_pair(false, 0));
  // The window runs from the logged line, not from the last refusal.
  EXPECT_EQ(log.Allow(t0 + 9999ms), std::make_pair(false, 0));
  EXPECT_EQ(log.Allow(t0 + 10s), std::make_pair(true, 12));
  EXPECT_EQ(log.Allow(t0 + 25s), std::make_pair(true, 0));
}

}  // namespace
}  // namespace rorara::server
