// Test support: files written by keepassxc-cli (the real peer) and variants of our own files
// that the peer cannot make (KDBX 4 with AES-KDF or Argon2id, KDBX 4.1).
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace rorara::kdbx::testing {

// Whether keepassxc-cli runs here.
bool HaveCli();
// Runs keepassxc-cli with args, the lines of input on its standard input; (exit code, output).
std::pair<int, std::string> Cli(const std::vector<std::string>& args, const std::string& input);
// The fixture of the tests: Root/GitHub (octo, hunter2, an otp) and Root/Servers/db1 (root),
// imported by keepassxc-cli with the password (KDBX 3.1, AES-KDF).
Error ImportFixture(const std::string& path, const std::string& password);

struct Variant {
  std::string kdf = "argon2d";  // "argon2d", "argon2id" or "aes"
  uint64_t rounds = 1000;       // AES-KDF
  int minor = 0;
  int entries = 0;  // extra entries Root/Group N/Entry M in groups of 100
};
// A KDBX 4 file of our own writer, changed to the variant.
Error MakeVariant(const std::string& path, const std::string& password, const Variant& v);

}  // namespace rorara::kdbx::testing
