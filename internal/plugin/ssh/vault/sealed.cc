// The sealed envelope and its writes. Every seal derives a fresh key from a fresh salt, so
// sealing the same payload twice gives different bytes; the header is not authenticated.
#include "internal/plugin/ssh/vault/sealed.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <memory>

#include "internal/base/ids.h"

namespace rorara::plugin::ssh::vault {

const Error ErrTruncated = Sentinel("vault file is truncated");
const Error ErrBadHeader = Sentinel("not an zorvi-ssh vault file");
const Error ErrWrongPassphrase = Sentinel("wrong passphrase, or the vault file has been altered");

namespace {

constexpr size_t kSalt = 16, kNonce = 12, kTag = 16;

// A failure of key derivation or cipher set-up while sealing, told apart from the random
// source's.
struct KeyError {};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Result<std::string> DeriveKey(std::string_view passphrase, std::string_view salt) {
  std::string key(32, '\0');
  // scrypt with N=32768, r=8 needs 32 MiB; the ceiling leaves room above it.
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), kScryptN,
                     8, 1, 64ull << 20, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1) {
    return Errorf("derive key: scrypt failed");
  }
  return key;
}

Result<std::string> Gcm(bool seal, std::string_view key, std::string_view nonce,
                        std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Errorf("build cipher: out of memory");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  int ok = seal ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv)
                : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv);
  if (ok != 1) return Errorf("build gcm: the cipher refused the key");
  std::string_view body = seal ? in : in.substr(0, in.size() - kTag);
  std::string out(body.size() + kTag, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  if (seal) {
    if (EVP_EncryptUpdate(ctx.get(), o, &n, b, static_cast<int>(body.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + n + tail) != 1) {
      return Errorf("build gcm: sealing failed");
    }
    out.resize(n + tail + kTag);
    return out;
  }
  std::string tag(in.substr(in.size() - kTag));
  if (EVP_DecryptUpdate(ctx.get(), o, &n, b, static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return ErrWrongPassphrase;
  }
  out.resize(n + tail);
  return out;
}

Error Verb(const Error& err, std::string_view read, std::string_view other,
           std::string_view what) {
  bool reading = Is(err, ErrTruncated) || Is(err, ErrBadHeader);
  return Errorf("{} {}: {}", reading ? read : other, what, err);
}

// Seals and turns a key error into "PREFIX: cause".
Result<std::string> SealAs(std::string_view prefix, std::string_view magic,
                           std::string_view passphrase, std::string_view payload) {
  auto sealed = sealEnvelope(magic, passphrase, payload);
  if (!sealed.ok() && As<KeyError>(sealed.error())) {
    return Errorf("{}: {}", prefix, sealed.error().causes().front());
  }
  return sealed;
}

Error WriteAllSynced(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Errno(e);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Errno(e);
  }
  if (::close(fd) != 0) return Errno(errno);
  return Error();
}

// A new ".vault-N.tmp" beside the target, with the given mode.
Result<std::pair<int, std::string>> TempIn(const std::string& dir, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string raw = RandomBytes(8);
    uint64_t r = 0;
    for (unsigned char c : raw) r = (r << 8) | c;
    std::string path = dir + "/.vault-" + std::to_string(r) + ".tmp";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return Errno(e);
      }
      return std::pair{fd, path};
    }
    if (errno != EEXIST) return Errno(errno);
  }
  return Errno(EEXIST);
}

std::string DirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

Error ExistingDir(const std::string& path, std::string_view verb) {
  std::string dir = DirOf(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errorf("{} vault {}: {}", verb, path, Errno(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("{} vault {}: {} is not a folder", verb, path, dir);
  return Error();
}

Error WriteSealedFile(const std::string& path, std::string_view bytes) {
  // Replacing a file keeps its mode, so a team file in a shared folder stays readable to
  // its team; a new file is the owner's alone.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  auto tmp = TempIn(DirOf(path), mode);
  if (!tmp.ok()) return Errorf("write vault {}: {}", path, tmp.error());
  auto [fd, tmp_path] = *tmp;
  if (Error err = WriteAllSynced(fd, bytes)) {
    ::unlink(tmp_path.c_str());
    return Errorf("write vault {}: {}", tmp_path, err);
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp_path.c_str());
    return Errorf("commit vault {}: {}", path, Errno(e));
  }
  return Error();
}

}  // namespace

Result<std::string> sealEnvelope(std::string_view magic, std::string_view passphrase,
                                 std::string_view payload) {
  auto salt = TryRandomBytes(kSalt);
  if (!salt.ok()) return Errorf("read random salt: {}", salt.error());
  auto key = DeriveKey(passphrase, *salt);
  if (!key.ok()) return Typed(KeyError{}, key.error().text(), {key.error()});
  auto nonce = TryRandomBytes(kNonce);
  if (!nonce.ok()) return Errorf("read random nonce: {}", nonce.error());
  auto sealed = Gcm(true, *key, *nonce, payload);
  if (!sealed.ok()) return Typed(KeyError{}, sealed.error().text(), {sealed.error()});
  std::string out;
  out.reserve(magic.size() + kSalt + kNonce + sealed->size());
  out.append(magic).append(*salt).append(*nonce).append(*sealed);
  return out;
}

Result<std::string> openEnvelope(std::string_view magic, std::string_view data,
                                 std::string_view passphrase) {
  if (data.size() < magic.size() + kSalt + kNonce + kTag) return ErrTruncated;
  if (data.substr(0, magic.size()) != magic) return ErrBadHeader;
  std::string_view salt = data.substr(magic.size(), kSalt);
  auto key = DeriveKey(passphrase, salt);
  if (!key.ok()) return key.error();
  return Gcm(false, *key, data.substr(magic.size() + kSalt, kNonce),
             data.substr(magic.size() + kSalt + kNonce));
}

Result<std::string> SealSecret(std::string_view passphrase, std::string_view secret) {
  return SealAs("seal secret", kSecretMagic, passphrase, secret);
}

Result<std::string> OpenSecret(std::string_view data, std::string_view passphrase) {
  auto out = openEnvelope(kSecretMagic, data, passphrase);
  if (!out.ok()) return Verb(out.error(), "read", "open", "sealed secret");
  return out;
}

Result<Vault> LoadBytes(std::string_view data, std::string_view passphrase) {
  auto payload = openEnvelope(kVaultMagic, data, passphrase);
  if (!payload.ok()) return Verb(payload.error(), "read", "unlock", "vault");
  auto v = DecodeVault(*payload);
  if (!v.ok()) return Errorf("decode vault payload: {}", v.error());
  return v;
}

Result<std::string> Seal(std::string_view passphrase, const Vault& v) {
  auto json = EncodeVault(v);
  if (!json.ok()) return Errorf("encode vault payload: {}", json.error());
  return SealAs("seal vault", kVaultMagic, passphrase, *json);
}

Error WriteSealed(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  std::string dir = DirOf(path);
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("create vault dir for {}: {}", path, ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  return WriteSealedFile(path, bytes);
}

Error WriteSealedInExistingDir(const std::string& path, std::string_view bytes) {
  if (Error err = ExistingDir(path, "write")) return err;
  return WriteSealedFile(path, bytes);
}

Error CreateSealedInExistingDir(const std::string& path, std::string_view bytes) {
  if (Error err = ExistingDir(path, "create")) return err;
  auto tmp = TempIn(DirOf(path), 0600);
  if (!tmp.ok()) return Errorf("create vault {}: {}", path, tmp.error());
  auto [fd, tmp_path] = *tmp;
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmp_path};
  if (Error err = WriteAllSynced(fd, bytes)) return Errorf("create vault {}: {}", tmp_path, err);
  // A hard link never replaces a name, and the target holds all its bytes once it exists.
  if (::link(tmp_path.c_str(), path.c_str()) == 0) return Error();
  int e = errno;
  if (e == EEXIST) return Errorf("create vault {}: {}", path, Errno(EEXIST));
  if (e != EPERM && e != EXDEV && e != EOPNOTSUPP) {
    return Errorf("create vault {}: {}", path, Errno(e));
  }
  // A volume without hard links: create the name exclusively and write it.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return Errorf("create vault {}: {}", path, Errno(errno));
  if (Error err = WriteAllSynced(out, bytes)) {
    ::unlink(path.c_str());
    return Errorf("create vault {}: {}", path, err);
  }
  return Error();
}

}  // namespace rorara::plugin::ssh::vault
