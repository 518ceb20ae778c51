// Identifiers, random bytes and digests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rorara {

// Cryptographic random bytes. A failing source is fatal for the daemon: it logs
// "kevro: no entropy for ids: %v" and exits 1.
std::string RandomBytes(size_t n);
// Same, reporting failure instead.
Result<std::string> TryRandomBytes(size_t n);

// prefix + "_" + 12 lowercase hex digits from 6 random bytes ("w_0a1b2c3d4e5f").
std::string NewId(std::string_view prefix);
// 32 lowercase hex digits from 16 random bytes.
std::string NewHexId32();

// Raw 32-byte SHA-256 of data.
std::string Sha256(std::string_view data);
// 64 lowercase hex digits, without a prefix.
std::string Sha256Hex(std::string_view data);
// "sha256:" + 64 lowercase hex digits.
std::string Sha256Digest(std::string_view data);
// The short form logs use: "sha256:" + the first 12 hex digits of a digest given with or
// without its "sha256:" prefix.
std::string ShortDigest(std::string_view digest);

// Tests replace the random source (a failing one reaches the fatal path). Returns the
// previous source; an empty function restores OpenSSL's.
using RandomSource = std::function<Error(unsigned char* out, size_t n)>;
RandomSource SetRandomSource(RandomSource source);
// Called with 1 after the fatal line is logged: std::exit unless a test installs a
// function that throws instead. Returns the previous one; null restores std::exit.
using FatalExit = void (*)(int code);
FatalExit SetFatalExit(FatalExit exit);

}  // namespace rorara
