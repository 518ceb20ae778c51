// Time-based one-time codes (HOTP over a time-step counter) from otpauth://totp/ addresses.
#include <boost/url/parse.hpp>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/kdbx/internal.h"

namespace rorara::kdbx {

namespace {

std::optional<std::string> Base32Decode(std::string_view in) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>(buffer >> (bits - 8)));
      bits -= 8;
    }
    buffer &= (1u << bits) - 1;
  }
  return out;
}

bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
  }
  try {
    out = std::stoll(s);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

Result<TOTPSpec> parseTOTP(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return NewError("parse otp attribute");
  if (!EqualFoldASCII(u->scheme(), "otpauth") || !EqualFoldASCII(u->host(), "totp")) {
    return NewError("unsupported otp attribute (want otpauth://totp/...)");
  }
  std::optional<std::string> secret, digits, period, algorithm;
  for (auto p : u->params()) {
    std::string key(p.key);
    std::string value = p.has_value ? std::string(p.value) : std::string();
    if (key == "secret" && !secret) secret = value;
    if (key == "digits" && !digits) digits = value;
    if (key == "period" && !period) period = value;
    if (key == "algorithm" && !algorithm) algorithm = value;
  }
  TOTPSpec spec;
  std::string s;
  for (char c : secret.value_or("")) {
    if (c != ' ') s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (s.empty()) return NewError("otp attribute has no secret");
  while (!s.empty() && s.back() == '=') s.pop_back();
  std::optional<std::string> key = Base32Decode(s);
  if (!key) return Errorf("decode otp secret: {}", NewError("illegal base32 data"));
  if (key->empty()) return NewError("otp attribute has no secret");
  spec.key = *key;
  if (digits && !digits->empty()) {
    int64_t d = 0;
    if (!ParseInt(*digits, d) || d < 6 || d > 10) {
      return Errorf("unsupported otp digits {}", Quote(*digits));
    }
    spec.digits = static_cast<int>(d);
  }
  if (period && !period->empty()) {
    int64_t p = 0;
    if (!ParseInt(*period, p) || p <= 0) return Errorf("unsupported otp period {}", Quote(*period));
    spec.period = p;
  }
  std::string alg;
  for (char c : algorithm.value_or("")) {
    alg.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (alg.empty() || alg == "SHA1") {
    spec.hash = 1;
  } else if (alg == "SHA256") {
    spec.hash = 256;
  } else if (alg == "SHA512") {
    spec.hash = 512;
  } else {
    return Errorf("unsupported otp algorithm {}", Quote(algorithm.value_or("")));
  }
  return spec;
}

std::string hotp(int hash, std::string_view key, uint64_t counter, int digits) {
  std::string msg(8, '\0');
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<char>(counter >> (56 - 8 * i));
  std::string mac = hmac(hash, key, msg);
  int offset = static_cast<uint8_t>(mac.back()) & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(static_cast<uint8_t>(mac[offset]) & 0x7f) << 24) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(mac[offset + 1])) << 16) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(mac[offset + 2])) << 8) |
                 static_cast<uint32_t>(static_cast<uint8_t>(mac[offset + 3]));
  uint64_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  return fmt::format("{:0{}d}", bin % mod, digits);
}

Result<TOTPCode> totpFromURL(std::string_view address, SystemTime now) {
  ASSIGN_OR_RETURN(TOTPSpec spec, parseTOTP(address));
  int64_t secs = UnixSeconds(now);
  uint64_t counter = static_cast<uint64_t>(secs) / static_cast<uint64_t>(spec.period);
  TOTPCode out;
  out.seconds_left = spec.period - secs % spec.period;
  out.code = hotp(spec.hash, spec.key, counter, spec.digits);
  out.served = true;
  cleanse(spec.key);
  return out;
}

}  // namespace rorara::kdbx
