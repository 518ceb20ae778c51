// Sealed files of the SSH plug-in: a payload encrypted and authenticated under a passphrase
// (scrypt, then AES-256-GCM) behind a magic line, and the three ways of putting sealed bytes
// on disk. Calls only the crypto library; reading a file's bytes is the callers' work.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/plugin/ssh/vault/document.h"

namespace rorara::plugin::ssh::vault {

extern const Error ErrTruncated;        // "vault file is truncated"
extern const Error ErrBadHeader;        // "not an zorvi-ssh vault file"
extern const Error ErrWrongPassphrase;  // "wrong passphrase, or the vault file has been altered"

inline constexpr std::string_view kVaultMagic = "ZSSHV1\n";
inline constexpr std::string_view kSecretMagic = "KVSK1\n";
inline constexpr uint64_t kScryptN = 32768;

// The envelope: magic, 16 bytes of salt, 12 of nonce, the ciphertext and its 16-byte tag.
Result<std::string> sealEnvelope(std::string_view magic, std::string_view passphrase,
                                 std::string_view payload);
Result<std::string> openEnvelope(std::string_view magic, std::string_view data,
                                 std::string_view passphrase);

Result<std::string> SealSecret(std::string_view passphrase, std::string_view secret);
Result<std::string> OpenSecret(std::string_view data, std::string_view passphrase);
// A vault file's bytes opened and decoded, and a vault encoded and sealed.
Result<Vault> LoadBytes(std::string_view data, std::string_view passphrase);
Result<std::string> Seal(std::string_view passphrase, const Vault& v);

// Replaces the file at path, creating its folder (0700) when needed.
Error WriteSealed(const std::string& path, std::string_view bytes);
// Replaces the file at path in a folder that must exist already.
Error WriteSealedInExistingDir(const std::string& path, std::string_view bytes);
// Creates the file at path in a folder that must exist; an existing name is refused with an
// error that wraps EEXIST.
Error CreateSealedInExistingDir(const std::string& path, std::string_view bytes);

}  // namespace rorara::plugin::ssh::vault
