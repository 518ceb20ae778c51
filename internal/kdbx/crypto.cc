// The primitives of the format over OpenSSL, libargon2 and zlib, and a Salsa20 of our own
// (OpenSSL has none; KDBX 3 protects inner values with it).
#include "internal/kdbx/crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>

#include "internal/kdbx/internal.h"

namespace rorara::kdbx {

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    cleanse(bytes);
    bytes = o.bytes;
  }
  return *this;
}
SecretBytes::~SecretBytes() { cleanse(bytes); }

void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string sha512(std::string_view data) {
  std::string out(64, '\0');
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string hmac(int hash, std::string_view key, std::string_view data) {
  const EVP_MD* md = hash == 512 ? EVP_sha512() : hash == 256 ? EVP_sha256() : EVP_sha1();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::string> RunCipher(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv,
                              std::string_view in, bool encrypt, bool padding) {
  CipherCtx c;
  if (!c.ctx) return NewError("cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(c.ctx, cipher, nullptr, k, iv.empty() ? nullptr : v, encrypt ? 1 : 0) !=
      1) {
    return NewError("cipher init");
  }
  EVP_CIPHER_CTX_set_padding(c.ctx, padding ? 1 : 0);
  std::string out(in.size() + 32, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return NewError("cipher update");
  }
  if (EVP_CipherFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    return NewError("cipher final");
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

}  // namespace

Result<std::string> aesCBC(std::string_view key, std::string_view iv, std::string_view in,
                           bool encrypt) {
  if (key.size() != 32 || iv.size() != 16) return NewError("bad AES key or IV");
  return RunCipher(EVP_aes_256_cbc(), key, iv, in, encrypt, true);
}

Result<std::string> chacha20(std::string_view key, std::string_view nonce, std::string_view in) {
  if (key.size() != 32 || nonce.size() != 12) return NewError("bad ChaCha20 key or nonce");
  std::string iv(4, '\0');  // the block counter starts at 0
  iv.append(nonce);
  return RunCipher(EVP_chacha20(), key, iv, in, true, false);
}

Result<std::string> aesKdf(std::string_view key, std::string_view seed, uint64_t rounds) {
  if (seed.size() != 32 || key.size() != 32) return NewError("bad AES-KDF seed");
  CipherCtx c;
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(seed.data()), nullptr) != 1) {
    return NewError("cipher init");
  }
  EVP_CIPHER_CTX_set_padding(c.ctx, 0);
  unsigned char buf[32];
  std::memcpy(buf, key.data(), 32);
  int n = 0;
  for (uint64_t i = 0; i < rounds; ++i) {
    if (EVP_EncryptUpdate(c.ctx, buf, &n, buf, 32) != 1) return NewError("cipher update");
  }
  std::string out = sha256(std::string_view(reinterpret_cast<char*>(buf), 32));
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

Result<std::string> argon2(bool id, std::string_view pass, std::string_view salt, uint32_t time,
                           uint32_t memory_kib, uint32_t lanes, uint32_t version,
                           std::string_view secret, std::string_view ad) {
  std::string out(32, '\0');
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = 32;
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(pass.data()));
  ctx.pwdlen = static_cast<uint32_t>(pass.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : reinterpret_cast<uint8_t*>(const_cast<char*>(secret.data()));
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : reinterpret_cast<uint8_t*>(const_cast<char*>(ad.data()));
  ctx.adlen = static_cast<uint32_t>(ad.size());
  ctx.t_cost = time;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, id ? Argon2_id : Argon2_d);
  if (rc != ARGON2_OK) return NewError(argon2_error_message(rc));
  return out;
}

void salsa20Block(const uint32_t in[16], uint8_t out[64]) {
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  for (int i = 0; i < 10; ++i) {
    x[4] ^= Rotl(x[0] + x[12], 7);   x[8] ^= Rotl(x[4] + x[0], 9);
    x[12] ^= Rotl(x[8] + x[4], 13);  x[0] ^= Rotl(x[12] + x[8], 18);
    x[9] ^= Rotl(x[5] + x[1], 7);    x[13] ^= Rotl(x[9] + x[5], 9);
    x[1] ^= Rotl(x[13] + x[9], 13);  x[5] ^= Rotl(x[1] + x[13], 18);
    x[14] ^= Rotl(x[10] + x[6], 7);  x[2] ^= Rotl(x[14] + x[10], 9);
    x[6] ^= Rotl(x[2] + x[14], 13);  x[10] ^= Rotl(x[6] + x[2], 18);
    x[3] ^= Rotl(x[15] + x[11], 7);  x[7] ^= Rotl(x[3] + x[15], 9);
    x[11] ^= Rotl(x[7] + x[3], 13);  x[15] ^= Rotl(x[11] + x[7], 18);
    x[1] ^= Rotl(x[0] + x[3], 7);    x[2] ^= Rotl(x[1] + x[0], 9);
    x[3] ^= Rotl(x[2] + x[1], 13);   x[0] ^= Rotl(x[3] + x[2], 18);
    x[6] ^= Rotl(x[5] + x[4], 7);    x[7] ^= Rotl(x[6] + x[5], 9);
    x[4] ^= Rotl(x[7] + x[6], 13);   x[5] ^= Rotl(x[4] + x[7], 18);
    x[11] ^= Rotl(x[10] + x[9], 7);  x[8] ^= Rotl(x[11] + x[10], 9);
    x[9] ^= Rotl(x[8] + x[11], 13);  x[10] ^= Rotl(x[9] + x[8], 18);
    x[12] ^= Rotl(x[15] + x[14], 7); x[13] ^= Rotl(x[12] + x[15], 9);
    x[14] ^= Rotl(x[13] + x[12], 13); x[15] ^= Rotl(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t v = x[i] + in[i];
    out[4 * i] = static_cast<uint8_t>(v);
    out[4 * i + 1] = static_cast<uint8_t>(v >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(v >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(v >> 24);
  }
  OPENSSL_cleanse(x, sizeof x);
}

namespace {
uint32_t Le32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
}  // namespace

InnerStream::InnerStream(uint32_t id, std::string_view key) : id_(id) {
  if (id == 2) {
    std::string k = sha256(key);
    static constexpr char kIV[] = "\xE8\x30\x09\x4B\x97\x20\x5D\x2A";
    state_[0] = 0x61707865;
    state_[1] = Le32(k.data());
    state_[2] = Le32(k.data() + 4);
    state_[3] = Le32(k.data() + 8);
    state_[4] = Le32(k.data() + 12);
    state_[5] = 0x3320646e;
    state_[6] = Le32(kIV);
    state_[7] = Le32(kIV + 4);
    state_[8] = 0;
    state_[9] = 0;
    state_[10] = 0x79622d32;
    state_[11] = Le32(k.data() + 16);
    state_[12] = Le32(k.data() + 20);
    state_[13] = Le32(k.data() + 24);
    state_[14] = Le32(k.data() + 28);
    state_[15] = 0x6b206574;
    cleanse(k);
    ok_ = true;
  } else if (id == 3) {
    std::string h = sha512(key);
    ctx_ = EVP_CIPHER_CTX_new();
    std::string iv(4, '\0');
    iv.append(h.substr(32, 12));
    ok_ = ctx_ && EVP_EncryptInit_ex(static_cast<EVP_CIPHER_CTX*>(ctx_), EVP_chacha20(), nullptr,
                                     reinterpret_cast<const unsigned char*>(h.data()),
                                     reinterpret_cast<const unsigned char*>(iv.data())) == 1;
    cleanse(h);
  }
}

InnerStream::~InnerStream() {
  if (ctx_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
  OPENSSL_cleanse(state_, sizeof state_);
  OPENSSL_cleanse(block_, sizeof block_);
}

bool InnerStream::Apply(std::string& data) {
  if (!ok_) return false;
  if (id_ == 3) {
    int n = 0;
    auto* p = reinterpret_cast<unsigned char*>(data.data());
    return EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), p, &n, p,
                             static_cast<int>(data.size())) == 1;
  }
  for (char& c : data) {
    if (used_ == 64) {
      salsa20Block(state_, block_);
      if (++state_[8] == 0) ++state_[9];
      used_ = 0;
    }
    c = static_cast<char>(c ^ block_[used_++]);
  }
  return true;
}

Result<std::string> gunzip(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return NewError("inflate init");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return NewError("inflate");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > limit) {
      inflateEnd(&zs);
      return NewError("inflated data over the limit");
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return NewError("truncated gzip data");
    }
  }
  inflateEnd(&zs);
  return out;
}

Result<std::string> gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return NewError("deflate init");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return NewError("deflate");
  out.resize(zs.total_out);
  return out;
}

}  // namespace rorara::kdbx
