// The open-database handle: opening under the ceilings, its readers, browsing, and the
// reload after an outside change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/ids.h"
#include "internal/kdbx/internal.h"

namespace rorara::kdbx {

const Error ErrDecrypt = Sentinel("could not decrypt database: wrong master password or corrupt file");
const Error ErrTooLarge = Sentinel("the KeePass database is too large");
const Error ErrKDFLimit =
    Sentinel("the database asks for key derivation costs above the limit Kevro allows");
const Error ErrKDFChanged = Errorf("{}: the key derivation settings changed", ErrDecrypt);
const Error ErrLocked = Sentinel("the database is locked");
const Error ErrStale = Sentinel("the database changed since you opened it; reload it");
const Error ErrChangedOnDisk = Sentinel(
    "the database changed on disk since it was unlocked; lock and unlock it to load that version");
const Error ErrNotFound = Sentinel("not found");
const Error ErrInvalid = Sentinel("invalid input");
const Error ErrNameTaken = Sentinel("a group of that name is already there");
const Error ErrWrite = Sentinel("could not save the database");
const Error ErrExists = Sentinel("a file is already there");

Error inputError(std::string reason) {
  std::string text = reason;
  return Typed(InputError{std::move(reason)}, std::move(text), {ErrInvalid});
}

Stamp stampOfStat(int64_t size, int64_t mod_ns) { return Stamp{size, mod_ns}; }

namespace {
Stamp StampOf(const struct stat& st) {
  return stampOfStat(st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                     st.st_mtim.tv_nsec);
}
}  // namespace

Result<std::pair<std::string, Stamp>> readDatabaseStamped(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open database: {}", PathErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("open database: {}", PathErrno("stat", path, e));
  }
  auto too_large = [&] {
    return Errorf("{}: {} is over the {} MiB limit", ErrTooLarge, path, 256);
  };
  if (st.st_size > kMaxBytes) {
    ::close(fd);
    return too_large();
  }
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == bytes.size()) {
      if (bytes.size() > static_cast<size_t>(kMaxBytes)) break;
      bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxBytes + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Errorf("read database: {}", PathErrno("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > static_cast<size_t>(kMaxBytes)) return too_large();
  bytes.resize(got);
  return std::make_pair(std::move(bytes), StampOf(st));
}

std::string digest(std::string_view bytes) { return Sha256Hex(bytes); }

DB::DB() : tree_(std::make_unique<Tree>()) {}
DB::~DB() = default;

struct DBAccess {
  static std::shared_ptr<DB> Make(std::unique_ptr<Database> db, std::string path,
                                  std::string revision, Stamp read) {
    std::shared_ptr<DB> h(new DB());
    h->tree_ = newTree(*db);
    h->db_ = std::move(db);
    h->path_ = std::move(path);
    h->revision_ = std::move(revision);
    h->read_ = read;
    return h;
  }
};

Result<std::shared_ptr<DB>> DB::Open(const std::string& path, std::string_view password,
                                     const std::string& key_file) {
  ASSIGN_OR_RETURN(auto read, readDatabaseStamped(path));
  ASSIGN_OR_RETURN(SecretBytes creds, credentials(password, key_file));
  Result<std::unique_ptr<Database>> db = decode(read.first, creds);
  if (!db.ok()) {
    if (Is(db.error(), ErrKDFLimit)) return Errorf("{} ({})", db.error(), path);
    return Errorf("{} ({})", ErrDecrypt, path);
  }
  return DBAccess::Make(std::move(*db), path, digest(read.first), read.second);
}

void DB::Close() {
  std::unique_lock lock(mu_);
  tree_ = std::make_unique<Tree>();
  db_.reset();
  path_.clear();
  revision_.clear();
  session_backed_ = false;
  read_ = {};
}

std::string DB::Revision() {
  std::shared_lock lock(mu_);
  return revision_;
}

bool DB::SavedWithoutACL() {
  std::shared_lock lock(mu_);
  return saved_without_acl_;
}

std::pair<int, int> DB::Version() {
  std::shared_lock lock(mu_);
  if (!db_) return {0, 0};
  return {db_->major, db_->minor};
}

bool DB::MatchesFile(const std::string& path) {
  std::shared_lock lock(mu_);
  if (revision_.empty()) return false;
  Result<std::pair<std::string, Stamp>> r = readDatabaseStamped(path);
  return r.ok() && digest(r->first) == revision_;
}

std::vector<Entry> DB::Entries() {
  std::shared_lock lock(mu_);
  return tree_->entries;
}

std::pair<std::string, bool> DB::Field(const std::string& path, std::string_view field) {
  std::shared_lock lock(mu_);
  const char* key = field == "password" ? "Password" : field == "username" ? "UserName" : nullptr;
  auto it = tree_->index.find(path);
  if (!key || it == tree_->index.end()) return {"", false};
  std::optional<Value> v = firstValue(it->second, key);
  if (!v || v->text.empty()) return {"", false};
  return {v->text, true};
}

TOTPCode DB::TOTP(const std::string& path, SystemTime now) {
  std::shared_lock lock(mu_);
  auto it = tree_->index.find(path);
  if (it == tree_->index.end()) return {};
  std::optional<Value> v = firstValue(it->second, "otp");
  if (!v || v->text.empty()) return {};
  Result<TOTPCode> c = totpFromURL(v->text, now);
  return c.ok() ? *c : TOTPCode{};
}

// ---- browsing -------------------------------------------------------------------------

namespace {

struct Standard {
  const char* key;
  const char* label;
};
constexpr Standard kStandard[] = {
    {"UserName", "User name"}, {"Password", "Password"}, {"URL", "URL"}, {"Notes", "Notes"}};

bool IsStandard(std::string_view key) {
  for (const Standard& s : kStandard) {
    if (key == s.key) return true;
  }
  return false;
}

std::vector<Value> ListedValues(pugi::xml_node entry) {
  std::vector<Value> out;
  for (const Standard& s : kStandard) {
    std::optional<Value> v = firstValue(entry, s.key);
    if (v && !v->text.empty()) out.push_back(*v);
  }
  for (Value& v : entryValues(entry)) {
    if (v.key == "Title" || v.key == "otp" || v.key == "totp" || v.key.empty() ||
        v.text.empty() || IsStandard(v.key)) {
      continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string WithoutURLPassword(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon >= at) return url;
  return url.substr(0, colon) + url.substr(at);
}

}  // namespace

std::vector<std::vector<std::string>> DB::Groups() {
  std::shared_lock lock(mu_);
  return tree_->groups;
}

std::optional<EntryDetail> DB::Detail(const std::string& path) {
  std::shared_lock lock(mu_);
  auto it = tree_->index.find(path);
  if (it == tree_->index.end()) return std::nullopt;
  pugi::xml_node e = it->second;
  EntryDetail d;
  d.path = path;
  if (std::optional<Value> t = firstValue(e, "Title")) d.title = t->text;
  d.group = tree_->entries[tree_->row.at(path)].group;
  for (const Value& v : ListedValues(e)) {
    FieldInfo f;
    f.key = v.key;
    f.label = v.key;
    for (const Standard& s : kStandard) {
      if (v.key == s.key) f.label = s.label;
    }
    f.is_protected = v.key == "Password" || v.is_protected || v.key == "TOTP Seed" ||
                     v.key.rfind("TimeOtp-Secret", 0) == 0 || v.key.rfind("HmacOtp-Secret", 0) == 0;
    if (!f.is_protected) f.value = v.text;
    d.fields.push_back(std::move(f));
  }
  std::optional<Value> otp = firstValue(e, "otp");
  Result<TOTPSpec> spec = parseTOTP(otp ? otp->text : "");
  if (spec.ok()) d.totp_period = spec->period;
  d.modified = parseTime(e.child("Times").child("LastModificationTime").text().get());
  return d;
}

std::optional<std::string> DB::FieldValue(const std::string& path, std::string_view key) {
  std::shared_lock lock(mu_);
  auto it = tree_->index.find(path);
  if (it == tree_->index.end()) return std::nullopt;
  for (const Value& v : ListedValues(it->second)) {
    if (v.key == key) return v.text;
  }
  return std::nullopt;
}

std::pair<std::string, bool> DB::ListHint(const std::string& path) {
  std::shared_lock lock(mu_);
  auto it = tree_->index.find(path);
  if (it == tree_->index.end()) return {"", false};
  std::string url;
  std::optional<Value> u = firstValue(it->second, "URL");
  if (u && !u->is_protected) url = WithoutURLPassword(u->text);
  std::optional<Value> p = firstValue(it->second, "Password");
  return {url, p && !p->text.empty()};
}

std::optional<std::string> DB::EntryUUID(const std::string& path) {
  std::shared_lock lock(mu_);
  auto it = tree_->index.find(path);
  if (it == tree_->index.end()) return std::nullopt;
  return uuidText(nodeUUID(it->second));
}

std::optional<std::string> DB::PathByUUID(std::string_view uuid) {
  std::shared_lock lock(mu_);
  for (const auto& [path, node] : tree_->index) {
    if (uuidText(nodeUUID(node)) == uuid) return path;
  }
  return std::nullopt;
}

// ---- reload ---------------------------------------------------------------------------

bool ReloadError::Settled() const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return StampOf(st) == read;
}

Result<std::shared_ptr<DB>> DB::Reload() {
  std::string path, revision, refused;
  Stamp read;
  bool backed = false;
  Error refused_err;
  SecretBytes creds;
  std::optional<KdfSettings> held;
  {
    std::shared_lock lock(mu_);
    if (!db_) return ErrLocked;
    path = path_;
    revision = revision_;
    read = read_;
    backed = session_backed_;
    refused = refused_;
    refused_err = refused_err_;
    creds = db_->composite;
    KdfSettings s;
    s.kdbx4 = db_->major == 4;
    if (s.kdbx4) {
      if (!db_->kdf.items.empty()) {
        if (const VariantItem* u = db_->kdf.Find("$UUID")) s.uuid = u->value;
        s.rounds = db_->kdf.Uint("R").value_or(0);
        s.memory = db_->kdf.Uint("M").value_or(0);
        s.iterations = db_->kdf.Uint("I").value_or(0);
        s.parallelism = static_cast<uint32_t>(db_->kdf.Uint("P").value_or(0));
        s.version = static_cast<uint32_t>(db_->kdf.Uint("V").value_or(0));
        held = s;
      }
    } else {
      std::string r = db_->Field(kTransformRounds);
      if (!r.empty()) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8 && i < r.size(); ++i) {
          v |= static_cast<uint64_t>(static_cast<uint8_t>(r[i])) << (8 * i);
        }
        s.rounds = v;
        held = s;
      }
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("read the database again: {}", PathErrno("stat", path, errno));
  }
  if (StampOf(st) == read) return std::shared_ptr<DB>();
  ASSIGN_OR_RETURN(auto got, readDatabaseStamped(path));
  const std::string rev = digest(got.first);
  if (rev == revision) {
    std::unique_lock lock(mu_);
    if (revision_ == revision) read_ = got.second;
    return std::shared_ptr<DB>();
  }
  auto refuse = [&](const Error& cause, bool repeat) -> Error {
    if (!repeat) {
      std::unique_lock lock(mu_);
      if (revision_ == revision) {
        refused_ = rev;
        refused_err_ = cause;
      }
    }
    Error inner = Errorf("{} ({})", cause, path);
    return Typed(ReloadError{path, got.second, rev, repeat}, inner.text(), {inner});
  };
  if (rev == refused && refused_err) return refuse(refused_err, true);
  Result<KdfSettings> now = headerSettings(got.first);
  if (!now.ok()) return refuse(ErrDecrypt, false);
  if (!held || !(*held == *now)) return refuse(ErrKDFChanged, false);
  Result<std::unique_ptr<Database>> db = decode(got.first, creds);
  if (!db.ok()) return refuse(ErrDecrypt, false);
  std::shared_ptr<DB> fresh = DBAccess::Make(std::move(*db), path, rev, got.second);
  fresh->session_backed_ = backed;
  return fresh;
}

}  // namespace rorara::kdbx
