#include "internal/agent/procwait/line_reader.h"

namespace rorara::agent::procwait {

const Error ErrLineTooLong = Sentinel("a line is longer than 8 MiB");

LineReader::LineReader(PipeReader& r) : r_(r) { buf_.reserve(kLineStart); }

Result<bool> LineReader::Next(std::string_view& line) {
  while (true) {
    size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      if (nl - pos_ > kMaxLine) return ErrLineTooLong;
      line = std::string_view(buf_).substr(pos_, nl - pos_);
      pos_ = nl + 1;
      scan_ = pos_;
      return true;
    }
    scan_ = buf_.size();
    if (buf_.size() - pos_ > kMaxLine) return ErrLineTooLong;
    if (eof_) {
      if (pos_ < buf_.size()) {
        line = std::string_view(buf_).substr(pos_);
        pos_ = scan_ = buf_.size();
        return true;
      }
      return false;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kLineStart);
    Result<size_t> n = r_.Read(buf_.data() + old, kLineStart);
    buf_.resize(old + (n.ok() ? *n : 0));
    if (!n.ok()) return n.error();
    if (*n == 0) eof_ = true;
  }
}

void LineReader::Discard() {
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = scan_ = 0;
  char sink[16 * 1024];
  while (!eof_) {
    Result<size_t> n = r_.Read(sink, sizeof sink);
    if (!n.ok() || *n == 0) eof_ = true;
  }
}

}  // namespace rorara::agent::procwait
