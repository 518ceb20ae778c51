// The guarded save: commit on a copy, encode with fresh seeds, read the bytes back, check the
// file on disk is still the loaded version, write two backups, and swap the new file in;
// also the owner-only file steps and the creation of new databases.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <random>
#include <set>

#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/paths.h"
#include "internal/kdbx/internal.h"

namespace rorara::kdbx {

namespace {

Error StepError(std::string_view step, std::string_view path, const Error& cause) {
  return Errorf("{}: {} {}: {}", ErrWrite, step, path, cause.text());
}

std::mutex noted_mu;
std::set<std::string>& Noted() {
  static std::set<std::string> noted;
  return noted;
}

void noteVolumeWithoutACL(const std::string& folder) {
  std::lock_guard lock(noted_mu);
  if (!Noted().insert(folder).second) return;
  Logf("kevro: keepass: {} is on a volume without access control; the database and its backups "
       "there are saved without an owner-only ACL, like the database itself",
       folder);
}

// Volumes whose files keep no Unix modes: vfat, exfat, ntfs3 and FUSE block mounts.
bool VolumeWithoutModes(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:      // vfat
    case 0x2011bab0:  // exfat
    case 0x7366746e:  // ntfs3
    case 0x65735546:  // fuseblk
      return true;
    default:
      return false;
  }
}

Error WriteAll(int fd, std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    at += static_cast<size_t>(n);
  }
  return {};
}

void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int Exchange(const std::string& a, const std::string& b) {
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

}  // namespace

Result<bool> ownerOnlyTemp(int fd, const std::string& path) {
  int rc = ::fchmod(fd, 0600);
  int err = rc == 0 ? 0 : errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("restrict {} to its owner: {}", path, Errno(errno));
  if (st.st_uid != ::geteuid()) {
    return Errorf("restrict {} to its owner: {}", path, NewError("the file belongs to another user"));
  }
  if (err == 0 && (st.st_mode & 0777) == 0600) return false;
  if (VolumeWithoutModes(fd)) {
    noteVolumeWithoutACL(Folder(path));
    return true;
  }
  return Errorf("restrict {} to its owner: {}", path,
                err ? Errno(err) : NewError("the file mode did not change"));
}

Result<Replaced> replaceFileChecked(const std::string& path, std::string_view bytes,
                                    unsigned mode, const std::function<Error()>& check,
                                    const std::string& expect) {
  const std::string folder = Folder(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    uint32_t r = 0;
    std::string raw = RandomBytes(4);
    std::memcpy(&r, raw.data(), 4);
    tmp = folder + "/." + base + "-" + std::to_string(r) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return PathErrno("open", tmp, errno);
  }
  if (fd < 0) return PathErrno("open", tmp, EEXIST);
  auto fail = [&](Error e) -> Error {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  Result<bool> acl = ownerOnlyTemp(fd, tmp);
  if (!acl.ok()) return fail(acl.error());
  if (!*acl && (mode & 0700) != 0600 && ::fchmod(fd, mode & 0700) != 0) {
    return fail(PathErrno("chmod", tmp, errno));
  }
  Error first = WriteAll(fd, bytes);
  if (!first && ::fsync(fd) != 0) first = Errno(errno);
  struct stat st {};
  if (!first && ::fstat(fd, &st) != 0) first = Errno(errno);
  int closed = ::close(fd);
  fd = -1;
  if (!first && closed != 0) first = Errno(errno);
  if (first) return fail(PathErrno("write", tmp, ErrnoOf(first)));
  if (check) {
    if (Error e = check()) return fail(e);
  }
  if (!expect.empty()) {
    // Swap instead of replace, so that a file another program wrote after the last check
    // is found in the swapped-out name and put back rather than lost.
    if (Exchange(tmp, path) == 0) {
      Result<std::pair<std::string, Stamp>> old = readDatabaseStamped(tmp);
      if (!old.ok() || digest(old->first) != expect) {
        if (Exchange(tmp, path) != 0) {
          Logf("kevro: keepass: could not put back the file another program wrote at {}; it is "
               "kept at {}",
               path, tmp);
          return ErrChangedOnDisk;
        }
        ::unlink(tmp.c_str());
        return ErrChangedOnDisk;
      }
      ::unlink(tmp.c_str());
      SyncFolder(folder);
      return Replaced{stampOfStat(st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                                  st.st_mtim.tv_nsec),
                      *acl};
    }
    if (errno == ENOENT) return fail(ErrChangedOnDisk);
    if (errno != EINVAL && errno != ENOSYS) return fail(PathErrno("rename", path, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(PathErrno("rename", path, errno));
  SyncFolder(folder);
  return Replaced{stampOfStat(st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                              st.st_mtim.tv_nsec),
                  *acl};
}

Result<bool> writeNew(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Errorf("{}: {}", ErrExists, path);
    return Errorf("create {}: {}", path, Errno(errno));
  }
  Error first;
  Result<bool> acl = ownerOnlyTemp(fd, path);
  if (!acl.ok()) first = acl.error();
  if (!first) first = WriteAll(fd, bytes);
  if (!first && ::fsync(fd) != 0) first = Errno(errno);
  int closed = ::close(fd);
  if (!first && closed != 0) first = Errno(errno);
  if (first) {
    ::unlink(path.c_str());
    return Errorf("write {}: {}", path, first);
  }
  SyncFolder(Folder(path));
  return *acl;
}

// ---- names ----------------------------------------------------------------------------

bool xmlText(std::string_view text) {
  if (!ValidUTF8(text)) return false;
  std::string_view s = text;
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    char32_t c = r.rune;
    s.remove_prefix(r.size);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

Error checkName(std::string_view label, std::string_view text) {
  if (TrimSpace(text).empty()) return inputError(fmt::format("the {} is required", label));
  if (!ValidUTF8(text)) return inputError(fmt::format("the {} is not valid text", label));
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return inputError(fmt::format("the {} must be one line", label));
  }
  if (!xmlText(text)) {
    return inputError(fmt::format("the {} holds a character a KeePass file cannot store", label));
  }
  if (RuneCount(text) > 256) {
    return inputError(fmt::format("the {} is longer than {} characters", label, 256));
  }
  return {};
}

Error writable(const Database& db) {
  if (db.fields.empty() || !db.Meta() || !db.Root()) {
    return inputError("the database is missing parts a save needs");
  }
  if (db.major == 4 && db.minor != 0) {
    return inputError(
        "this database is KDBX 4.1, which Kevro can show but not change without losing data; "
        "edit it in KeePassXC");
  }
  size_t groups = 0;
  for (pugi::xml_node g : db.Root().children("Group")) {
    (void)g;
    ++groups;
  }
  if (groups != 1) {
    return inputError("the database does not have exactly one root group, so it cannot be saved safely");
  }
  if (db.major == 4 && (db.kdf.items.empty() || db.inner_stream_id == 0)) {
    return inputError("the database is missing parts a save needs");
  }
  return {};
}

pugi::xml_node newGroupNode(const Database& db, pugi::xml_node parent, std::string_view name,
                            int icon) {
  pugi::xml_node g = parent.append_child("Group");
  std::string now = timeText(db, std::chrono::system_clock::now());
  g.append_child("UUID").text().set(newUUIDText().c_str());
  g.append_child("Name").text().set(std::string(name).c_str());
  g.append_child("Notes");
  g.append_child("IconID").text().set(icon);
  pugi::xml_node t = g.append_child("Times");
  for (const char* k : {"LastModificationTime", "CreationTime", "LastAccessTime", "ExpiryTime"}) {
    t.append_child(k).text().set(now.c_str());
  }
  t.append_child("Expires").text().set("False");
  t.append_child("UsageCount").text().set("0");
  t.append_child("LocationChanged").text().set(now.c_str());
  g.append_child("IsExpanded").text().set("True");
  g.append_child("DefaultAutoTypeSequence");
  g.append_child("EnableAutoType").text().set("null");
  g.append_child("EnableSearching").text().set("null");
  g.append_child("LastTopVisibleEntry").text().set("AAAAAAAAAAAAAAAAAAAAAA==");
  return g;
}

pugi::xml_node ensureBin(Database& db) {
  std::unique_ptr<Tree> t = newTree(db);
  if (t->bin) return t->bin;
  pugi::xml_node root = db.Root().child("Group");
  pugi::xml_node g = newGroupNode(db, root, "Recycle Bin", 43);
  g.child("EnableAutoType").text().set("false");
  g.child("EnableSearching").text().set("false");
  pugi::xml_node meta = db.Meta();
  setChildText(meta, "RecycleBinUUID", g.child("UUID").text().get());
  setChildText(meta, "RecycleBinChanged", timeText(db, std::chrono::system_clock::now()));
  return g;
}

// ---- commit ---------------------------------------------------------------------------

namespace {

struct Guarded {
  std::string real;
  std::string bytes;
  unsigned mode = 0600;
};

Result<Guarded> unchangedOnDisk(const std::string& path, const std::string& revision) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) {
    if (errno == ENOENT) return ErrChangedOnDisk;
    return StepError("follow the database path", path, Errno(errno));
  }
  Guarded g;
  g.real = buf;
  struct stat st {};
  if (::stat(g.real.c_str(), &st) != 0) {
    if (errno == ENOENT) return ErrChangedOnDisk;
    return StepError("read the database again", g.real, Errno(errno));
  }
  Result<std::pair<std::string, Stamp>> r = readDatabaseStamped(g.real);
  if (!r.ok()) {
    if (ErrnoOf(r.error()) == ENOENT || Is(r.error(), ErrTooLarge)) return ErrChangedOnDisk;
    return StepError("read the database again", g.real, r.error());
  }
  if (digest(r->first) != revision) return ErrChangedOnDisk;
  g.bytes = std::move(r->first);
  g.mode = st.st_mode & 0777;
  return g;
}

}  // namespace

// The listing alone would pass a value protected with the wrong stream bytes: it decodes
// without error as other text. So every entry's values, and which are protected, count.
bool sameContent(const Tree& a, const Tree& b) {
  if (a.entries != b.entries || a.groups != b.groups) return false;
  for (const Entry& e : a.entries) {
    auto x = a.index.find(e.path);
    auto y = b.index.find(e.path);
    if (x == a.index.end() || y == b.index.end()) return false;
    std::vector<Value> va = entryValues(x->second);
    std::vector<Value> vb = entryValues(y->second);
    bool same = va.size() == vb.size();
    for (size_t i = 0; same && i < va.size(); ++i) {
      same = va[i].key == vb[i].key && va[i].text == vb[i].text &&
             va[i].is_protected == vb[i].is_protected;
    }
    for (Value& v : va) cleanse(v.text);
    for (Value& v : vb) cleanse(v.text);
    if (!same) return false;
  }
  return true;
}

Error DB::commitLocked(const std::string& revision, const std::function<Error(Database&)>& change) {
  if (!db_) return ErrLocked;
  if (revision != revision_) return ErrStale;
  if (Error e = writable(*db_)) return e;
  std::unique_ptr<Database> copy = db_->Clone();
  if (Error e = change(*copy)) return e;
  std::unique_ptr<Tree> wanted = newTree(*copy);
  reseed(*copy);
  Result<std::string> bytes = encodeDatabase(*copy);
  if (!bytes.ok()) return StepError("encode the database", path_, bytes.error());
  if (bytes->size() > static_cast<size_t>(kMaxBytes)) {
    return Errorf("{}: the encoded database is over the {} MiB limit", ErrWrite, 256);
  }
  {
    Result<std::unique_ptr<Database>> back = decode(*bytes, copy->composite);
    if (!back.ok() || !sameContent(*newTree(**back), *wanted)) {
      return Errorf("{}: the encoded database did not read back", ErrWrite);
    }
  }
  ASSIGN_OR_RETURN(Guarded g, unchangedOnDisk(path_, revision_));
  bool without_acl = false;
  if (!session_backed_) {
    std::string p = g.real + ".session.bak";
    Result<Replaced> r = replaceFileChecked(p, g.bytes, 0600, nullptr, "");
    if (!r.ok()) return StepError("write the session backup", p, r.error());
    session_backed_ = true;
    without_acl = without_acl || r->without_acl;
  }
  {
    std::string p = g.real + ".bak";
    Result<Replaced> r = replaceFileChecked(p, g.bytes, 0600, nullptr, "");
    if (!r.ok()) return StepError("write the backup", p, r.error());
    without_acl = without_acl || r->without_acl;
  }
  const std::string path = path_, rev = revision_;
  Result<Replaced> r = replaceFileChecked(
      g.real, *bytes, g.mode,
      [&]() -> Error {
        Result<Guarded> again = unchangedOnDisk(path, rev);
        return again.ok() ? Error() : again.error();
      },
      rev);
  if (!r.ok()) {
    if (Is(r.error(), ErrChangedOnDisk) || Is(r.error(), ErrWrite)) return r.error();
    return StepError("write the database", g.real, r.error());
  }
  saved_without_acl_ = without_acl || r->without_acl;
  db_ = std::move(copy);
  revision_ = digest(*bytes);
  tree_ = std::move(wanted);
  read_ = r->stamp;
  return {};
}

// ---- new databases --------------------------------------------------------------------

Result<bool> Create(const std::string& path, std::string_view password, const std::string& key_file,
                    KDFCost cost) {
  if (password.empty() && key_file.empty()) {
    return NewError("a new database needs a master password or a key file");
  }
  ASSIGN_OR_RETURN(SecretBytes creds, credentials(password, key_file));
  auto db = std::make_unique<Database>();
  db->major = 4;
  db->minor = 0;
  db->composite = creds;
  auto le = [](uint64_t v, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
  };
  db->fields = {{kCipherID, kChaCha20UUID},
                {kCompression, le(1, 4)},
                {kMasterSeed, RandomBytes(32)},
                {kEncryptionIV, RandomBytes(12)},
                {kKdfParameters, ""}};
  db->kdf.items = {{0x42, "$UUID", kArgon2dUUID}, {0x05, "I", le(cost.iterations, 8)},
                   {0x05, "M", le(cost.memory, 8)}, {0x04, "P", le(cost.parallelism, 4)},
                   {0x42, "S", RandomBytes(32)},     {0x04, "V", le(0x13, 4)}};
  db->inner_stream_id = 3;
  db->inner_stream_key = SecretBytes(RandomBytes(64));
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(0, dot);
  const std::string now = timeText(*db, std::chrono::system_clock::now());
  pugi::xml_node file = db->xml.append_child("KeePassFile");
  pugi::xml_node meta = file.append_child("Meta");
  auto put = [&](const char* k, std::string_view v) {
    meta.append_child(k).text().set(std::string(v).c_str());
  };
  put("Generator", "Kevro");
  put("DatabaseName", name);
  put("DatabaseNameChanged", now);
  put("DatabaseDescription", "");
  put("DatabaseDescriptionChanged", now);
  put("DefaultUserName", "");
  put("DefaultUserNameChanged", now);
  put("MaintenanceHistoryDays", "365");
  put("Color", "");
  put("MasterKeyChanged", now);
  put("MasterKeyChangeRec", "-1");
  put("MasterKeyChangeForce", "-1");
  pugi::xml_node mp = meta.append_child("MemoryProtection");
  for (auto [k, v] : {std::pair{"ProtectTitle", "False"}, {"ProtectUserName", "False"},
                      {"ProtectPassword", "True"}, {"ProtectURL", "False"},
                      {"ProtectNotes", "False"}}) {
    mp.append_child(k).text().set(v);
  }
  put("RecycleBinEnabled", "True");
  put("RecycleBinUUID", "AAAAAAAAAAAAAAAAAAAAAA==");
  put("RecycleBinChanged", now);
  put("EntryTemplatesGroup", "AAAAAAAAAAAAAAAAAAAAAA==");
  put("EntryTemplatesGroupChanged", now);
  put("HistoryMaxItems", "10");
  put("HistoryMaxSize", "6291456");
  put("LastSelectedGroup", "AAAAAAAAAAAAAAAAAAAAAA==");
  put("LastTopVisibleGroup", "AAAAAAAAAAAAAAAAAAAAAA==");
  meta.append_child("CustomData");
  pugi::xml_node root = file.append_child("Root");
  newGroupNode(*db, root, "Root", 48);
  root.append_child("DeletedObjects");
  Result<std::string> bytes = encodeDatabase(*db);
  if (!bytes.ok()) return Errorf("encode database: {}", bytes.error());
  return writeNew(path, *bytes);
}

}  // namespace rorara::kdbx
