#include "internal/term/echo_filter.h"

#include <algorithm>
#include <cstring>

namespace rorara::term {
namespace {

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Length after removing the last UTF-8 character.
size_t DropLastRune(const char* buf, size_t len) {
  if (len == 0) return 0;
  size_t i = len - 1;
  // Step back over at most three continuation bytes to the lead byte.
  size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(buf[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  unsigned char lead = static_cast<unsigned char>(buf[i]);
  if ((lead & 0xC0) == 0x80 || lead < 0x80) return len - 1;  // plain byte or stray continuation
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need == steps + 1 ? i : len - 1;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

EchoFilter::EchoFilter(int cols) : cols_(cols) {}

void EchoFilter::SetCols(int cols) {
  std::lock_guard lock(mu_);
  cols_ = cols;
}

void EchoFilter::Typed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  for (char c : bytes) ByteLocked(static_cast<unsigned char>(c));
  NoteQuietLocked();
}

void EchoFilter::NoteQuietLocked() {
  quiet_.store(pending_ == 0 && submitted_len_ == 0 && typed_len_ == 0 && !forget_,
               std::memory_order_release);
}

void EchoFilter::ByteLocked(unsigned char c) {
  if (in_csi_) {
    if (c < 0x20) {
      in_csi_ = false;
      OrdinaryLocked(c);
      return;
    }
    if (c >= 0x40 && c <= 0x7E) {
      in_csi_ = false;
      std::string_view params(param_buf_, params_);
      if (c == '~' && params == "200") {
        in_paste_ = true;
        typed_unknown_ = true;
      } else if (c == '~' && params == "201") {
        in_paste_ = false;
      }
      return;
    }
    if (params_ < sizeof(param_buf_)) param_buf_[params_++] = static_cast<char>(c);
    return;
  }
  if (in_esc_) {
    if (c < 0x20) {
      in_esc_ = false;
      OrdinaryLocked(c);
      return;
    }
    in_esc_ = false;
    if (c == '[' || c == 'O') {
      in_csi_ = true;
      params_ = 0;
    }
    return;  // any other byte: an Alt-modified key, consumed
  }
  OrdinaryLocked(c);
}

void EchoFilter::OrdinaryLocked(unsigned char c) {
  switch (c) {
    case 0x03:
    case '\n':
    case '\r':
      SubmitLocked();
      return;
    case 0x08:
    case 0x7F:
      typed_len_ = DropLastRune(typed_, typed_len_);
      return;
    case 0x15:
      typed_len_ = 0;
      typed_wide_ = 0;
      typed_unknown_ = false;
      return;
    case 0x1B:
      in_esc_ = true;
      typed_unknown_ = true;
      return;
    default:
      break;
  }
  if (c >= 0x20) {
    if (typed_len_ < kLineBytes) {
      typed_[typed_len_++] = static_cast<char>(c);
    } else {
      typed_unknown_ = true;
    }
    return;
  }
  typed_unknown_ = true;
  if (in_paste_) typed_wide_ += 8;
}

void EchoFilter::SubmitLocked() {
  bool unknown = typed_unknown_ || in_paste_;
  int width = static_cast<int>(typed_len_) + typed_wide_;
  if ((unknown && !in_paste_) || typed_len_ >= kLineBytes) width = kLineBytes;
  if (unknown) {
    submitted_len_ = 0;
  } else if (!Trim(std::string_view(typed_, typed_len_)).empty()) {
    std::memcpy(submitted_, typed_, typed_len_);
    submitted_len_ = typed_len_;
  }
  int cols = cols_ > 0 ? cols_ : 80;
  int rows = (width + cols - 1) / cols;
  pending_ = std::min(kMaxPending, pending_ + rows + 1);
  forget_ = false;
  typed_len_ = 0;
  typed_wide_ = 0;
  typed_unknown_ = in_paste_;
}

void EchoFilter::Secret() {
  std::lock_guard lock(mu_);
  typed_unknown_ = true;
  SubmitLocked();
  NoteQuietLocked();
}

bool EchoFilter::InputOpen() {
  std::lock_guard lock(mu_);
  return typed_len_ > 0 || typed_unknown_ || pending_ > 0;
}

bool EchoFilter::JudgeLine(std::string_view line) {
  std::lock_guard lock(mu_);
  if (pending_ > 0) {
    if (pending_ == 1) forget_ = true;
    --pending_;
    NoteQuietLocked();
    return true;
  }
  std::string_view text = Trim(line);
  std::string_view submitted = Trim(std::string_view(submitted_, submitted_len_));
  bool echo = !submitted.empty() && text.size() >= submitted.size() &&
              text.substr(text.size() - submitted.size()) == submitted;
  if (!echo && RuneCount(text) > 3) {
    echo = submitted.find(text) != std::string_view::npos ||
           std::string_view(typed_, typed_len_).find(text) != std::string_view::npos;
  }
  if (forget_) {
    submitted_len_ = 0;
    forget_ = false;
  }
  NoteQuietLocked();
  return echo;
}

int EchoFilter::PendingForTest() {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace rorara::term
