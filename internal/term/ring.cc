#include "internal/term/ring.h"

#include <algorithm>

namespace rorara::term {

Ring::Ring(int64_t cap_bytes) : cap_(cap_bytes > 0 ? cap_bytes : kDefaultRingBytes) {}

Chunk Ring::Append(std::string_view bytes) {
  Chunk chunk{0, std::make_shared<const std::string>(bytes)};
  std::lock_guard lock(mu_);
  chunk.seq = ++last_seq_;
  chunks_.push_back(chunk);
  bytes_ += static_cast<int64_t>(bytes.size());
  live_.Feed(bytes);
  while (bytes_ > cap_ && chunks_.size() > 1) {
    const Chunk& old = chunks_.front();
    head_.Feed(old.bytes());
    bytes_ -= static_cast<int64_t>(old.bytes().size());
    chunks_.pop_front();
  }
  return chunk;
}

Snapshot Ring::Snap() const {
  std::lock_guard lock(mu_);
  ModeScanner scanner = head_;
  size_t first = 0;
  size_t offset = 0;
  // Evicted bytes may have cut a sequence: skip its retained remainder.
  while (!scanner.InGround() && first < chunks_.size()) {
    std::string_view data = chunks_[first].bytes();
    while (offset < data.size() && !scanner.InGround()) {
      scanner.Step(static_cast<unsigned char>(data[offset++]));
    }
    if (offset == data.size()) {
      ++first;
      offset = 0;
    }
  }
  Snapshot snap;
  std::string prefix = scanner.modes().Reentry();
  snap.data.reserve(prefix.size() + static_cast<size_t>(bytes_));
  snap.data.append(prefix);
  for (size_t i = first; i < chunks_.size(); ++i) {
    std::string_view data = chunks_[i].bytes();
    if (i == first) data.remove_prefix(offset);
    snap.data.append(data);
  }
  snap.last_seq = last_seq_;
  return snap;
}

bool Ring::Since(uint64_t seq, std::vector<Chunk>* out) const {
  out->clear();
  std::lock_guard lock(mu_);
  if (seq > last_seq_) return false;
  if (chunks_.empty()) return seq == last_seq_;
  uint64_t oldest = chunks_.front().seq;
  if (oldest > seq + 1) return false;
  for (const Chunk& c : chunks_) {
    if (c.seq > seq) out->push_back(c);
  }
  return true;
}

std::string Ring::Tail(int64_t n) const {
  if (n <= 0) return {};
  std::lock_guard lock(mu_);
  size_t want = static_cast<size_t>(std::min<int64_t>(n, bytes_));
  std::string out(want, '\0');
  size_t pos = want;
  for (auto it = chunks_.rbegin(); it != chunks_.rend() && pos > 0; ++it) {
    std::string_view data = it->bytes();
    size_t take = std::min(pos, data.size());
    pos -= take;
    std::copy(data.end() - static_cast<std::ptrdiff_t>(take), data.end(), out.begin() + pos);
  }
  return out;
}

uint64_t Ring::LastSeq() const {
  std::lock_guard lock(mu_);
  return last_seq_;
}

bool Ring::AltScreen() const {
  std::lock_guard lock(mu_);
  return live_.modes().alt_screen;
}

void Ring::Reset() {
  std::lock_guard lock(mu_);
  chunks_.clear();
  bytes_ = 0;
  last_seq_ = 0;
  head_ = ModeScanner{};
  live_ = ModeScanner{};
}

int64_t Ring::BytesForTest() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace rorara::term
