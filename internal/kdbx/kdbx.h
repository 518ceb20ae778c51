// KeePass KDBX files: open one under size and key-derivation ceilings, index its groups and
// entries by unique path, compute one-time codes, reload it after an outside change, and
// write it back through one guarded, verified save with backups. Calls nothing of the
// daemon; the KeePass plug-in (internal/plugin/keepass) is its user.
//
// Lock order: a DB's own readers-writer lock is the innermost lock of its callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace rorara::kdbx {

extern const Error ErrDecrypt;        // wrong key, corrupt or unsupported file
extern const Error ErrTooLarge;       // over 256 MiB
extern const Error ErrKDFLimit;       // key derivation costs over the ceilings
extern const Error ErrKDFChanged;     // wraps ErrDecrypt
extern const Error ErrLocked;         // a closed handle
extern const Error ErrStale;          // a save at an old revision
extern const Error ErrChangedOnDisk;  // the file is no longer the loaded version
extern const Error ErrNotFound;
extern const Error ErrInvalid;  // matched by every input refusal
extern const Error ErrNameTaken;
extern const Error ErrWrite;
extern const Error ErrExists;

inline constexpr int64_t kMaxBytes = 268435456;  // read and write ceiling

// A refusal a person can act on: its text is the reason and it matches ErrInvalid.
struct InputError {
  std::string reason;
};
Error inputError(std::string reason);

using SystemTime = std::chrono::system_clock::time_point;

// The on-disk identity of the file.
struct Stamp {
  int64_t size = -1;
  int64_t mod_ns = 0;
  bool operator==(const Stamp&) const = default;
};

struct Entry {
  std::string path;
  std::vector<std::string> group;
  std::string title;
  std::string username;
  bool has_totp = false;
  bool operator==(const Entry&) const = default;
};

struct FieldInfo {
  std::string key;
  std::string label;
  bool is_protected = false;
  std::string value;  // empty when protected
};

struct EntryDetail {
  std::string path;
  std::string title;
  std::vector<std::string> group;
  std::vector<FieldInfo> fields;
  int64_t totp_period = 0;
  SystemTime modified{};
};

struct FieldInput {
  std::string key;
  std::optional<std::string> value;  // absent: keep the stored text
  bool is_protected = false;
};

struct EntryInput {
  std::string path;  // empty: a new entry
  std::vector<std::string> group;
  std::string title;
  std::vector<FieldInput> fields;
  std::optional<std::string> otp;
};

struct EntrySaved {
  std::string path;
  std::string previous;
  std::vector<std::string> group;
  bool created = false;
  bool moved = false;
  std::vector<std::string> changed;
  bool without_acl = false;
};

struct GroupInput {
  std::vector<std::string> group;  // empty: a new group
  std::vector<std::string> parent;
  std::string name;
};

struct GroupSaved {
  std::vector<std::string> path;
  std::vector<std::string> previous;
  bool created = false;
  bool renamed = false;
  bool moved = false;
};

struct TOTPCode {
  std::string code;
  int64_t seconds_left = 0;
  bool served = false;
};

// The Argon2d cost written into a new database.
struct KDFCost {
  uint64_t memory = 67108864;
  uint64_t iterations = 10;
  uint32_t parallelism = 2;
};
inline constexpr KDFCost kDefaultKDFCost{};

struct Database;  // the decoded file (internal)
struct Tree;      // the path index (internal)

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens path with the master password and an optional key file (empty for none).
  static Result<std::shared_ptr<DB>> Open(const std::string& path, std::string_view password,
                                          const std::string& key_file);

  void Close();
  std::string Revision();
  bool MatchesFile(const std::string& path);
  std::vector<Entry> Entries();
  // "password" or "username"; (value, served).
  std::pair<std::string, bool> Field(const std::string& path, std::string_view field);
  TOTPCode TOTP(const std::string& path, SystemTime now);

  // Browsing.
  std::vector<std::vector<std::string>> Groups();
  std::optional<EntryDetail> Detail(const std::string& path);
  std::optional<std::string> FieldValue(const std::string& path, std::string_view key);
  std::pair<std::string, bool> ListHint(const std::string& path);
  std::optional<std::string> EntryUUID(const std::string& path);
  std::optional<std::string> PathByUUID(std::string_view uuid);
  // The major and minor version of the loaded file.
  std::pair<int, int> Version();

  // Reads the file again: a new handle when its content changed and opens with the held
  // credentials, null when it is unchanged, else an error (a ReloadError for a refusal).
  Result<std::shared_ptr<DB>> Reload();

  // Writes; each is one guarded commit at the given revision.
  Result<EntrySaved> SaveEntry(const std::string& revision, const EntryInput& in);
  Result<bool> DeleteEntry(const std::string& revision, const std::string& path);
  Result<GroupSaved> SaveGroup(const std::string& revision, const GroupInput& in);
  Result<bool> DeleteGroup(const std::string& revision, const std::vector<std::string>& path);

  // Whether the last save wrote on a volume without owner-only modes.
  bool SavedWithoutACL();

 private:
  DB();
  friend struct DBAccess;
  // One guarded save: the change runs on a copy, which is encoded, verified, guarded,
  // backed up and written, and only then adopted. The caller holds mu_ exclusively.
  Error commitLocked(const std::string& revision, const std::function<Error(Database&)>& change);
  std::shared_mutex mu_;
  std::unique_ptr<Tree> tree_;
  std::unique_ptr<Database> db_;
  std::string path_;
  std::string revision_;
  bool session_backed_ = false;
  bool saved_without_acl_ = false;
  Stamp read_;
  std::string refused_;
  Error refused_err_;
};

// Keeps only the entries whose lower-cased path, a space and user name hold every word.
std::vector<Entry> FilterEntries(const std::vector<Entry>& entries, std::string_view query);

// The refusal of new file content by Reload; matches ErrDecrypt (and ErrKDFChanged when the
// key derivation settings changed).
struct ReloadError {
  std::string path;
  Stamp read;
  std::string revision;
  bool repeat = false;
  // Whether the file still has the stamp of the refused content.
  bool Settled() const;
};

// A new empty KDBX 4 database (ChaCha20, Argon2d at cost); whether it was left without an
// owner-only file mode.
Result<bool> Create(const std::string& path, std::string_view password,
                    const std::string& key_file, KDFCost cost);
// A new key file in format 2.0.
Result<bool> NewKeyFile(const std::string& path);
// The eleven-line key file text for 32 key bytes.
std::string keyFileXML(std::string_view key);

// One-time codes from an otpauth://totp/ address.
struct TOTPSpec {
  std::string key;
  int digits = 6;
  int64_t period = 30;
  int hash = 1;  // 1, 256 or 512
};
Result<TOTPSpec> parseTOTP(std::string_view address);
Result<TOTPCode> totpFromURL(std::string_view address, SystemTime now);
std::string hotp(int hash, std::string_view key, uint64_t counter, int digits);

// Whether a text can be stored in a KeePass file (the XML 1.0 character range).
bool xmlText(std::string_view text);
// The name check of titles and group names.
Error checkName(std::string_view label, std::string_view text);

}  // namespace rorara::kdbx
