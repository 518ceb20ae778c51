#include "internal/base/format.h"

#include <cstdint>

#include "internal/base/text.h"

namespace rorara {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexDigits(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    AppendHexDigits(out, r, 8);
  }
}

// Writes v / 10^prec as a fraction with its trailing zeros dropped, the point included
// only when some digit remains. Returns v / 10^prec.
uint64_t AppendFraction(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void AppendInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHexDigits(out, static_cast<unsigned char>(text[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    text.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built backwards, then reversed: the units are decided from the smallest up.
  int64_t n = d.count();
  bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  std::string rev;
  if (u < 1'000'000'000) {
    int prec;
    rev.push_back('s');
    if (u < 1'000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = AppendFraction(rev, u, prec);
    AppendInt(rev, u);
  } else {
    rev.push_back('s');
    u = AppendFraction(rev, u, 9);
    AppendInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendInt(rev, u);
      }
    }
  }
  if (negative) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0xF]);
  }
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace rorara
