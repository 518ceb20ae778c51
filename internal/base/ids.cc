#include "internal/base/ids.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/log.h"

namespace rorara {
namespace {

Error OpenSSLRandom(unsigned char* out, size_t n) {
  // RAND_bytes takes an int count: large requests go in pieces.
  while (n > 0) {
    int chunk = n > (1 << 20) ? (1 << 20) : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return Errorf("random source: {}", buf);
    }
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return {};
}

// Ids are drawn per connection and per record, from many threads at once: small draws take
// their bytes from a block of the generator's output kept by each thread, one call to the
// generator per block instead of one per id. A child made by fork() starts every block
// afresh, so no two processes hand out the same bytes. Each drawn byte is wiped from the
// block.
std::atomic<uint64_t> fork_generation{0};

Error PooledRandom(unsigned char* out, size_t n) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  struct Block {
    unsigned char bytes[512];
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Block block;
  if (n > sizeof block.bytes / 8) return OpenSSLRandom(out, n);
  uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (block.generation != generation || sizeof block.bytes - block.used < n) {
    if (Error err = OpenSSLRandom(block.bytes, sizeof block.bytes)) return err;
    block.used = 0;
    block.generation = generation;
  }
  std::memcpy(out, block.bytes + block.used, n);
  OPENSSL_cleanse(block.bytes + block.used, n);
  block.used += n;
  return {};
}

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
// Set while a source is installed: draws without one skip the hook mutex.
std::atomic<bool> source_installed{false};
// Both guarded by HookMutex.
std::shared_ptr<RandomSource>& SourceSlot() {
  static std::shared_ptr<RandomSource> source;
  return source;
}
FatalExit& ExitSlot() {
  static FatalExit exit = nullptr;
  return exit;
}

constexpr std::string_view kDigestPrefix = "sha256:";

}  // namespace

RandomSource SetRandomSource(RandomSource source) {
  auto next = source ? std::make_shared<RandomSource>(std::move(source)) : nullptr;
  std::lock_guard lock(HookMutex());
  source_installed.store(next != nullptr, std::memory_order_release);
  auto previous = std::exchange(SourceSlot(), std::move(next));
  return previous ? *previous : RandomSource{};
}

FatalExit SetFatalExit(FatalExit exit) {
  std::lock_guard lock(HookMutex());
  return std::exchange(ExitSlot(), exit);
}

Result<std::string> TryRandomBytes(size_t n) {
  std::shared_ptr<RandomSource> source;
  if (source_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(HookMutex());
    source = SourceSlot();
  }
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  Error err = source ? (*source)(p, n) : PooledRandom(p, n);
  if (err) return err;
  return out;
}

std::string RandomBytes(size_t n) {
  Result<std::string> bytes = TryRandomBytes(n);
  if (bytes.ok()) return std::move(bytes).value();
  Logf("kevro: no entropy for ids: {}", bytes.error());
  FatalExit exit;
  {
    std::lock_guard lock(HookMutex());
    exit = ExitSlot();
  }
  if (exit != nullptr) exit(1);
  std::exit(1);
}

std::string NewId(std::string_view prefix) {
  return std::string(prefix) + "_" + Hex(RandomBytes(6));
}

std::string NewHexId32() { return Hex(RandomBytes(16)); }

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

std::string Sha256Digest(std::string_view data) {
  return std::string(kDigestPrefix) + Sha256Hex(data);
}

std::string ShortDigest(std::string_view digest) {
  if (digest.substr(0, kDigestPrefix.size()) == kDigestPrefix) {
    digest.remove_prefix(kDigestPrefix.size());
  }
  return std::string(kDigestPrefix) + std::string(digest.substr(0, 12));
}

}  // namespace rorara
