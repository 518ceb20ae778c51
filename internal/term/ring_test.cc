#include "internal/term/ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rorara::term {
namespace {

std::vector<uint64_t> Seqs(const std::vector<Chunk>& chunks) {
  std::vector<uint64_t> out;
  for (const Chunk& c : chunks) out.push_back(c.seq);
  return out;
}

TEST(RingTest, EvictionAndSince) {
  Ring r(10);
  std::vector<Chunk> got;
  EXPECT_TRUE(r.Since(0, &got));
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(r.Since(5, &got));
  EXPECT_EQ(r.Append("aaaaaa").seq, 1u);
  r.Append("bbbbbb");
  r.Append("cccccc");
  EXPECT_EQ(r.BytesForTest(), 6);
  EXPECT_EQ(r.Snap().data, "cccccc");
  EXPECT_TRUE(r.Since(2, &got));
  EXPECT_EQ(Seqs(got), std::vector<uint64_t>{3});
  EXPECT_TRUE(r.Since(3, &got));
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(r.Since(1, &got));  // chunk 2 was evicted
  EXPECT_FALSE(r.Since(4, &got));

  Ring big(10);
  big.Append(std::string(20, 'x'));
  EXPECT_EQ(big.BytesForTest(), 20);
  r.Reset();
  EXPECT_EQ(r.LastSeq(), 0u);
  EXPECT_EQ(r.Append("x").seq, 1u);
}

TEST(RingTest, SnapshotReentersEvictedModes) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  };
  const Case cases[] = {
      {"alternate screen still on", {"\x1b[?1049h12345", "abcdefghij"}, "\x1b[?1049habcdefghij"},
      {"alternate screen left again", {"\x1b[?1049hx\x1b[?1049l", "abcdefghij"}, "abcdefghij"},
      {"sequence cut by eviction", {"0123456789\x1b[", "31mred"}, "red"},
      {"string cut across two chunks", {"0123456789\x1b]0;ti", "tle", "\x07ok"}, "ok"},
  };
  for (const Case& c : cases) {
    Ring r(10);
    for (const std::string& chunk : c.chunks) r.Append(chunk);
    EXPECT_EQ(r.Snap().data, c.want) << c.name;
  }
}

TEST(RingTest, TailAndAltScreen) {
  Ring r;
  r.Append(std::string(60, 'a'));
  r.Append(std::string(40, 'b'));
  EXPECT_EQ(r.Tail(4096).size(), 100u);
  EXPECT_EQ(r.Tail(45), std::string(5, 'a') + std::string(40, 'b'));
  EXPECT_EQ(r.Tail(0), "");
  EXPECT_FALSE(r.AltScreen());
  r.Append("\x1b[?1049h");
  EXPECT_TRUE(r.AltScreen());
  r.Append(
      "\x1b"
      "c");
  EXPECT_FALSE(r.AltScreen());
}

}  // namespace
}  // namespace rorara::term
