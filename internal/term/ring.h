// The recent output of one terminal session as numbered chunks under a byte cap, so that a
// client that attaches or reconnects gets either what it missed or a self-contained
// snapshot that re-enters the terminal modes the evicted bytes had switched on.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/term/scanners.h"

namespace rorara::term {

inline constexpr int64_t kDefaultRingBytes = 524288;

struct Chunk {
  uint64_t seq = 0;
  // Shared and never changed once stored.
  std::shared_ptr<const std::string> data;
  std::string_view bytes() const { return data ? std::string_view(*data) : std::string_view(); }
};

struct Snapshot {
  std::string data;
  uint64_t last_seq = 0;
};

class Ring {
 public:
  // A cap of 0 or less means kDefaultRingBytes.
  explicit Ring(int64_t cap_bytes = 0);

  // Stores a copy as the next chunk and evicts the oldest beyond the cap.
  Chunk Append(std::string_view bytes);
  Snapshot Snap() const;
  // The chunks after seq, or false when they cannot be given (evicted, or seq lies ahead).
  bool Since(uint64_t seq, std::vector<Chunk>* out) const;
  // The last n bytes of retained output.
  std::string Tail(int64_t n) const;
  uint64_t LastSeq() const;
  bool AltScreen() const;
  void Reset();

  int64_t cap_bytes() const { return cap_; }
  int64_t BytesForTest() const;

 private:
  // mu_ guards everything below; no other lock is taken under it.
  mutable std::mutex mu_;
  const int64_t cap_;
  std::deque<Chunk> chunks_;
  int64_t bytes_ = 0;
  uint64_t last_seq_ = 0;
  ModeScanner head_;  // fed every evicted byte
  ModeScanner live_;  // fed every appended byte
};

}  // namespace rorara::term
