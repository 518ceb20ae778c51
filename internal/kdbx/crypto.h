// The ciphers, key derivations and compression of the format; kdbx's own .cc files only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rorara::kdbx {

Result<std::string> aesCBC(std::string_view key, std::string_view iv, std::string_view in,
                           bool encrypt);
Result<std::string> chacha20(std::string_view key, std::string_view nonce, std::string_view in);
// AES-KDF: the key encrypted rounds times with the seed, then SHA-256.
Result<std::string> aesKdf(std::string_view key, std::string_view seed, uint64_t rounds);
Result<std::string> argon2(bool id, std::string_view pass, std::string_view salt, uint32_t time,
                           uint32_t memory_kib, uint32_t lanes, uint32_t version,
                           std::string_view secret = {}, std::string_view ad = {});
Result<std::string> gunzip(std::string_view in, size_t limit);
Result<std::string> gzip(std::string_view in);

// The inner random stream that protects values inside the XML: 2 is Salsa20, 3 ChaCha20.
class InnerStream {
 public:
  InnerStream(uint32_t id, std::string_view key);
  ~InnerStream();
  InnerStream(const InnerStream&) = delete;
  InnerStream& operator=(const InnerStream&) = delete;
  // XORs the next bytes of the key stream into data; false for an unknown stream.
  bool Apply(std::string& data);

 private:
  uint32_t id_;
  bool ok_ = false;
  void* ctx_ = nullptr;
  uint32_t state_[16] = {};
  uint8_t block_[64] = {};
  int used_ = 64;
};

}  // namespace rorara::kdbx
