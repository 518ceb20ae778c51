// The unlock passphrase (the master password sealed under Argon2id and AES-256-GCM in one
// owner-only file) and the creation of new databases.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/paths.h"
#include "internal/plugin/context.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/keepass/keepass.h"

namespace rorara::plugin::keepass {

namespace {

// 33 bytes: the program, the format version and a zero byte. Never changes once files exist.
constexpr std::string_view kLabel("kevro keepass sealed password v1\0", 33);

struct sealParamsJSON {
  uint32_t time = 0;
  uint32_t memory_kib = 0;
  uint32_t threads = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("time", &sealParamsJSON::time),
                           json::Field("memory_kib", &sealParamsJSON::memory_kib),
                           json::Field("threads", &sealParamsJSON::threads));
  }
};
struct sealedFile {
  int64_t version = 0;
  std::string database;
  std::string kdf;
  sealParamsJSON params;
  std::string salt, nonce, ciphertext;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &sealedFile::version),
                           json::Field("database", &sealedFile::database),
                           json::Field("kdf", &sealedFile::kdf),
                           json::Field("params", &sealedFile::params),
                           json::Field("salt", &sealedFile::salt),
                           json::Field("nonce", &sealedFile::nonce),
                           json::Field("ciphertext", &sealedFile::ciphertext));
  }
};

rorara::Result<std::string> SealKey(const std::string& passphrase, std::string_view salt, KdfParams p) {
  std::string key(32, '\0');
  std::string pass = passphrase;
  int rc = argon2id_hash_raw(p.time, p.memory_kib, p.threads, pass.data(), pass.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  OPENSSL_cleanse(pass.data(), pass.size());
  if (rc != ARGON2_OK) return NewError(argon2_error_message(rc));
  return key;
}

rorara::Result<std::string> GCM(bool seal, const std::string& key, std::string_view nonce,
                        std::string_view aad, std::string_view in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return NewError("cipher context");
  std::string out(in.size(), '\0');
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(nonce.data()), seal) == 1;
  std::string_view body = seal ? in : in.substr(0, in.size() < 16 ? 0 : in.size() - 16);
  if (!seal && in.size() < 16) ok = false;
  ok = ok && EVP_CipherUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  ok = ok && EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(body.data()),
                              static_cast<int>(body.size())) == 1;
  if (ok && !seal) {
    std::string tag(in.substr(in.size() - 16));
    ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  std::string tag(16, '\0');
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return NewError("gcm");
  }
  out.resize(static_cast<size_t>(n + m));
  if (seal) out += tag;
  return out;
}

std::optional<std::string> ReadSealFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_size > 65536) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string redactStateDir(const Error& e, const std::string& state_dir) {
  std::string text = e.text();
  if (state_dir.empty()) return text;
  const std::string dir = fsutil::CleanPath(state_dir);
  for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) {
    text.replace(at, dir.size(), "<state dir>");
  }
  return text;
}

// Owner-only: the folder 0700, a temporary file 0600 in it, flushed, then renamed over.
Error writePrivateFile(const std::string& target, const std::string& pattern, std::string_view bytes) {
  const std::string folder = fsutil::ParentPath(target);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Errorf("create {}: {}", folder, NewError(ec.message()));
  if (::chmod(folder.c_str(), 0700) != 0) return PathErrno("chmod", folder, errno);
  std::string name = pattern;
  name.replace(name.find('*'), 1, NewHexId32().substr(0, 12));
  const std::string tmp = folder + "/" + name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("write {}: {}", target, Errno(errno));
  size_t at = 0;
  int err = 0;
  while (at < bytes.size() && !err) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) at += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::chmod(tmp.c_str(), 0600) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return Errorf("write {}: {}", tmp, Errno(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("commit {}: {}", target, Errno(e));
  }
  return {};
}

namespace {

constexpr char kMasterDetail[] =
    "The master password is checked against the database before the passphrase is asked for.";

}  // namespace

rorara::Result<std::string> sealPassword(const std::string& master, const std::string& passphrase,
                                 const std::string& db_path, KdfParams params) {
  rorara::Result<std::string> salt = TryRandomBytes(16);
  if (!salt.ok()) return Errorf("read random salt: {}", salt.error());
  rorara::Result<std::string> key = SealKey(passphrase, *salt, params);
  if (!key.ok()) return Errorf("derive the seal key: {}", key.error());
  rorara::Result<std::string> nonce = TryRandomBytes(12);
  if (!nonce.ok()) return Errorf("read random nonce: {}", nonce.error());
  const std::string clean = fsutil::CleanPath(db_path);
  std::string aad = std::string(kLabel) + clean;
  rorara::Result<std::string> ct = GCM(true, *key, *nonce, aad, master);
  OPENSSL_cleanse(key->data(), key->size());
  if (!ct.ok()) return ct.error();
  sealedFile f{1, clean, "argon2id", {params.time, params.memory_kib, params.threads},
               Base64Encode(*salt), Base64Encode(*nonce), Base64Encode(*ct)};
  return json::Encode(f);
}

std::optional<std::string> unsealPassword(std::string_view file, const std::string& passphrase,
                                          const std::string& db_path) {
  sealedFile f;
  if (json::Decode(file, f)) return std::nullopt;
  const std::string clean = fsutil::CleanPath(db_path);
  if (f.version != 1 || f.kdf != "argon2id" || f.database != clean) return std::nullopt;
  if (f.params.time < 1 || f.params.time > 64 || f.params.memory_kib < 1 ||
      f.params.memory_kib > 1048576 || f.params.threads < 1 || f.params.threads > 255) {
    return std::nullopt;
  }
  std::optional<std::string> salt = Base64Decode(f.salt);
  std::optional<std::string> nonce = Base64Decode(f.nonce);
  std::optional<std::string> ct = Base64Decode(f.ciphertext);
  if (!salt || salt->size() != 16 || !nonce || nonce->size() != 12 || !ct) return std::nullopt;
  rorara::Result<std::string> key = SealKey(
      passphrase, *salt,
      {f.params.time, f.params.memory_kib, static_cast<uint8_t>(f.params.threads)});
  if (!key.ok()) return std::nullopt;
  rorara::Result<std::string> plain = GCM(false, *key, *nonce, std::string(kLabel) + clean, *ct);
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain.ok()) return std::nullopt;
  return *plain;
}

std::string Plugin::sealPath() const {
  return state_dir_.empty() ? "" : state_dir_ + "/plugins/keepass/sealed-password.enc";
}

bool Plugin::hasSeal(const std::string& db_path) {
  if (state_dir_.empty()) return false;
  std::optional<std::string> bytes = ReadSealFile(sealPath());
  sealedFile f;
  return bytes && !json::Decode(*bytes, f) && f.database == fsutil::CleanPath(db_path);
}

std::optional<std::string> Plugin::unseal(const std::string& db_path, const std::string& passphrase) {
  if (state_dir_.empty() || passphrase.empty()) return std::nullopt;
  std::optional<std::string> bytes = ReadSealFile(sealPath());
  if (!bytes) return std::nullopt;
  return unsealPassword(*bytes, passphrase, db_path);
}

rorara::Result<std::shared_ptr<kdbx::DB>> Plugin::openWithSecret(const settings& s, const std::string& typed) {
  std::optional<std::string> master = unseal(s.db_path, typed);
  if (!master) return openWith(s, typed);
  rorara::Result<std::shared_ptr<kdbx::DB>> db = kdbx::DB::Open(s.db_path, *master, s.key_file);
  OPENSSL_cleanse(master->data(), master->size());
  if (db.ok()) return db;
  if (Is(db.error(), kdbx::ErrDecrypt)) {
    Logf("kevro: keepass: the kept master password no longer opens the database; unlock with the "
         "master password and set the unlock passphrase again");
    return Errorf("wrong master password or key file: {}", ErrBadInput);
  }
  return Errorf("unlock KeePass: {}", db.error());
}

Error Plugin::databasePresent(std::string& path) {
  path = snapshot().db_path;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    if (path.empty() || errno == ENOENT) {
      return path.empty()
                 ? Errorf("no KeePass database is chosen: set Database path in the KeePass settings: {}",
                          ErrNotReady)
                 : Errorf("there is no KeePass database at {}: {}", path, ErrNotReady);
    }
    return Errorf("{}: {}", PathErrno("stat", path, errno), ErrNotReady);
  }
  return {};
}

rorara::Result<std::string> Plugin::proveMaster(const std::string& master) {
  std::string path;
  if (Error e = databasePresent(path)) return e;
  std::lock_guard slow(unlock_mu_);
  settings s = snapshot();
  ASSIGN_OR_RETURN(std::shared_ptr<kdbx::DB> db, openWith(s, master));
  db->Close();
  return s.db_path;
}

void Plugin::setPending(std::optional<pendingSeal> p) {
  std::lock_guard lock(mu_);
  if (pending_timer_) {
    pending_timer_->Stop();
    pending_timer_.reset();
  }
  pending_ = std::move(p);
  if (pending_) {
    std::weak_ptr<Plugin> weak = self_;
    auto* which = &*pending_;
    const auto expires = pending_->expires;
    pending_timer_ = after_func_(std::chrono::seconds(120), [weak, which, expires] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        if (self->pending_ && &*self->pending_ == which && self->pending_->expires == expires) {
          self->pending_.reset();
        }
      }
    });
  }
}

std::optional<Plugin::pendingSeal> Plugin::takePending(const std::string& caller) {
  std::lock_guard lock(mu_);
  if (!pending_ || caller.empty() || pending_->caller != caller) return std::nullopt;
  pendingSeal p = std::move(*pending_);
  pending_.reset();
  if (pending_timer_) {
    pending_timer_->Stop();
    pending_timer_.reset();
  }
  if (now_() > p.expires || p.db_path != s_.db_path) return std::nullopt;
  return p;
}

rorara::Result<plugin::Result> Plugin::setPassphrase(const CallContext& ctx, const Inputs& inputs) {
  if (state_dir_.empty()) {
    return Errorf("this daemon has no state folder to keep a sealed password in: {}", ErrNotReady);
  }
  const std::string caller = CallerOf(ctx);
  if (caller.empty()) {
    return Errorf("setting the unlock passphrase runs only from the palette or the settings page: {}",
                  ErrNotReady);
  }
  auto pw = inputs.find("password");
  auto pp = inputs.find("passphrase");
  auto master_field = [&](std::string detail) -> rorara::Result<plugin::Result> {
    std::string path;
    if (Error e = databasePresent(path)) return e;
    if (hasSeal(path)) detail += " An unlock passphrase is already set on this machine; the new one replaces it.";
    plugin::Result r;
    r.kind = "needs_input";
    r.field = InputField{.key = "password", .title = "KeePass master password", .secret = true,
                         .detail = std::move(detail)};
    return r;
  };
  if (pw == inputs.end() && pp == inputs.end()) {
    setPending(std::nullopt);
    return master_field(kMasterDetail);
  }
  if (pp != inputs.end() && RuneCount(pp->second) < 8) {
    return Errorf("the unlock passphrase must be at least {} characters: {}", 8, ErrBadInput);
  }
  std::string master, path;
  if (pw != inputs.end()) {
    ASSIGN_OR_RETURN(path, proveMaster(pw->second));
    master = pw->second;
  } else {
    std::optional<pendingSeal> p = takePending(caller);
    if (!p) {
      return master_field(
          std::string("The master password is no longer held for this question (it timed out, the "
                      "database was locked, or it was typed elsewhere), so type it again. ") +
          kMasterDetail);
    }
    master = p->master;
    path = p->db_path;
    OPENSSL_cleanse(p->master.data(), p->master.size());
  }
  if (pp == inputs.end()) {
    setPending(pendingSeal{master, path, caller, now_() + std::chrono::seconds(120)});
    OPENSSL_cleanse(master.data(), master.size());
    plugin::Result r;
    r.kind = "needs_input";
    r.field = InputField{.key = "passphrase", .title = "New unlock passphrase", .secret = true,
                         .detail = fmt::format("At least {} characters. Unlock then takes it or the "
                                               "master password; the master password is kept on "
                                               "this machine, encrypted under the passphrase.",
                                               8),
                         .confirm = true};
    return r;
  }
  rorara::Result<std::string> sealed = [&] {
    std::lock_guard slow(unlock_mu_);
    return sealPassword(master, pp->second, path, seal_params_);
  }();
  OPENSSL_cleanse(master.data(), master.size());
  if (!sealed.ok()) return Errorf("seal the master password: {}", sealed.error());
  if (Error e = writePrivateFile(sealPath(), ".sealed-password-*.tmp", *sealed)) {
    Logf("kevro: keepass: cannot write the sealed passphrase file: {}", redactStateDir(e, state_dir_));
    return NewError("could not save the sealed passphrase file");
  }
  return plugin::Result{.kind = "text",
                        .message = "Unlock passphrase set: Unlock now takes it or the master password"};
}

rorara::Result<plugin::Result> Plugin::forgetPassphrase() {
  setPending(std::nullopt);
  const plugin::Result none{.kind = "text", .message = "There was no unlock passphrase to forget"};
  if (state_dir_.empty()) return none;
  if (::unlink(sealPath().c_str()) != 0) {
    if (errno == ENOENT) return none;
    Logf("kevro: keepass: cannot remove the sealed passphrase file: {}",
         redactStateDir(PathErrno("remove", sealPath(), errno), state_dir_));
    return NewError("could not remove the sealed passphrase file");
  }
  return plugin::Result{.kind = "text",
                        .message = "Unlock passphrase forgotten: Unlock takes the master password only"};
}

// ---- creating a database --------------------------------------------------------------

rorara::Result<plugin::Result> Plugin::createDatabase(const Inputs& inputs) {
  auto plan = [&](bool& new_key) -> rorara::Result<settings> {
    settings s = snapshot();
    struct stat st {};
    auto folder_exists = [&](const std::string& p) -> Error {
      std::string folder = fsutil::ParentPath(fsutil::CleanPath(p));
      struct stat fs {};
      if (::stat(folder.c_str(), &fs) != 0 || !S_ISDIR(fs.st_mode)) {
        return Errorf("the folder {} does not exist: {}", folder, ErrNotReady);
      }
      return {};
    };
    if (s.db_path.empty()) {
      return Errorf("type where the new database should go under Database path, for example "
                    "~/Passwords.kdbx, then press Create database again: {}",
                    ErrNotReady);
    }
    if (s.db_path[0] != '/') {
      return Errorf("the Database path must be a full path, such as ~/Passwords.kdbx: {}", ErrNotReady);
    }
    if (::lstat(s.db_path.c_str(), &st) == 0) {
      return Errorf("there is already a file at {}, and Create database never replaces one: {}",
                    s.db_path, ErrNotReady);
    }
    if (Error e = folder_exists(s.db_path)) return e;
    new_key = false;
    if (s.key_file.empty()) return s;
    if (::stat(s.key_file.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return Errorf("cannot read the key file {}: {}", s.key_file, ErrNotReady);
      }
      if (s.key_file[0] != '/') {
        return Errorf("the Key file must be a full path, such as ~/Passwords.keyx: {}", ErrNotReady);
      }
      if (Error e = folder_exists(s.key_file)) return e;
      new_key = true;
      return s;
    }
    if (S_ISDIR(st.st_mode)) return Errorf("the key file {} is a folder: {}", s.key_file, ErrNotReady);
    if (st.st_size == 0) {
      return Errorf("the key file {} is empty; clear Key file or point it at a real key file: {}",
                    s.key_file, ErrNotReady);
    }
    return s;
  };
  bool new_key = false;
  ASSIGN_OR_RETURN(settings s, plan(new_key));
  auto pw = inputs.find("new_password");
  if (pw == inputs.end()) {
    std::string detail = fmt::format("Creates a new, empty database at {}.", s.db_path);
    if (new_key) {
      detail += fmt::format(" A new key file is made at {}, and the database then needs both: keep a "
                            "copy of the key file.",
                            s.key_file);
    } else if (!s.key_file.empty()) {
      detail += fmt::format(" It will also need the key file {}.", s.key_file);
    } else {
      detail += " The master password is the only key to it, so choose a long one.";
    }
    plugin::Result r;
    r.kind = "needs_input";
    r.field = InputField{.key = "new_password", .title = "Master password for the new database",
                         .secret = true, .detail = std::move(detail), .confirm = true};
    return r;
  }
  if (pw->second.empty()) return Errorf("the master password cannot be empty: {}", ErrBadInput);
  std::lock_guard slow(unlock_mu_);
  if (!(snapshot() == s)) {
    return Errorf("the KeePass settings changed as Create database started; press it again: {}",
                  ErrNotReady);
  }
  auto failed = [&](const Error& cause) -> Error {
    if (Is(cause, kdbx::ErrExists)) {
      return Errorf("{}, and Create database never replaces one: {}", cause, ErrNotReady);
    }
    Logf("kevro: keepass: create database: {}", cause);
    return Errorf("could not create the database: {}: {}", cause, ErrNotReady);
  };
  bool without_acl = false;
  if (new_key) {
    rorara::Result<bool> k = kdbx::NewKeyFile(s.key_file);
    if (!k.ok()) return failed(k.error());
    without_acl = *k;
  }
  rorara::Result<bool> made = kdbx::Create(s.db_path, pw->second, s.key_file, create_cost_);
  if (!made.ok()) {
    if (new_key) ::unlink(s.key_file.c_str());
    return failed(made.error());
  }
  without_acl = without_acl || *made;
  if (hasSeal(s.db_path) && ::unlink(sealPath().c_str()) != 0 && errno != ENOENT) {
    Logf("kevro: keepass: cannot remove the stale sealed passphrase file: {}",
         redactStateDir(PathErrno("remove", sealPath(), errno), state_dir_));
  }
  std::string msg = fmt::format("Created a new KeePass database at {}; unlock it with the master password",
                                s.db_path);
  if (new_key) {
    msg += fmt::format(". The key file is at {}; keep a copy, the database cannot be opened without it",
                       s.key_file);
  }
  if (without_acl) msg += " (stored on a volume without access control, like the database itself)";
  return plugin::Result{.kind = "text", .message = msg};
}

}  // namespace rorara::plugin::keepass
