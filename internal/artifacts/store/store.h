// The artifact store: every artifact of the machine's workspaces on disk beside the state
// file, as numbered versions of files with a record (artifact.json) each; publishing,
// rollback, reads, byte ranges, deletes and the change callback. Uses the artifact rules.
//
// Locking: `mu_` guards every member and every change on disk; exported methods take it,
// methods ending in Locked expect it held. The change callback runs after `mu_` is released,
// on the task that made the change, and may call back into the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/artifacts/validate/validate.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace rorara::artifacts::store {

// A time of a record, written as RFC 3339 text in UTC with its fraction of a second.
struct Stamp {
  SystemTime t{};
  bool operator==(const Stamp&) const = default;
};

struct Owner {
  std::string pane_id;
  std::string vendor_session_id;
  RORARA_JSON_RECORD(Owner);
};

struct FileMeta {
  std::string path;
  int64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
  RORARA_JSON_RECORD(FileMeta);
  bool operator==(const FileMeta&) const = default;
};

// "local", "queued", "uploaded", "failed" or "superseded".
struct Upload {
  std::string state;
  std::string reason;
  RORARA_JSON_RECORD(Upload);
};
bool validUploadState(std::string_view state);

struct Version {
  int64_t version = 0;
  Stamp published_at;
  std::string document;  // empty: index.html
  std::vector<FileMeta> files;
  Upload upload;
  RORARA_JSON_RECORD(Version);

  std::string DocumentPath() const { return document.empty() ? "index.html" : document; }
  const FileMeta* file(std::string_view path) const;
  int64_t bytes() const;
};

struct ShareActor {
  std::string kind;
  std::string machine;
  bool unasked = false;
  RORARA_JSON_RECORD(ShareActor);
};
struct TakenDown {
  Stamp at;
  std::string reason;
  RORARA_JSON_RECORD(TakenDown);
};
// The service-side part of a record.
struct Remote {
  std::optional<Stamp> shared_since;
  std::optional<Stamp> share_expires_at;
  std::optional<ShareActor> shared_by;
  std::optional<TakenDown> taken_down;
  bool comments_off = false;
  std::string deleted_on_web;
  std::string refused;
  RORARA_JSON_RECORD(Remote);
};

// artifact.json.
struct Record {
  std::string id;
  std::string workspace_id;
  std::string title;
  std::string description;
  std::string icon;
  Owner owner;
  int64_t version = 0;
  bool shared = false;
  Stamp created_at;
  Stamp updated_at;
  int64_t last_opened_version = 0;
  std::vector<Version> versions;
  std::optional<Remote> remote;
  RORARA_JSON_RECORD(Record);

  // 0: the current one.
  const Version* version_of(int64_t number) const;
  int64_t bytes() const;
};

struct PublishInput {
  std::string workspace_id;
  std::string artifact_id;  // empty: create
  int64_t base_version = 0;
  Owner owner;
  std::string title;
  std::string description;
  std::string icon;
  std::string document;
  std::vector<validate::File> files;
};

struct BundleFile {
  std::string path;
  std::string media_type;
  int64_t size = 0;
  std::string sha256;
  std::string data;
};
struct Bundle {
  std::string id;
  int64_t version = 0;
  std::string document;
  std::vector<BundleFile> files;
};
struct FileChunk {
  std::string path;
  std::string type;
  int64_t size = 0;
  std::string sha256;
  int64_t offset = 0;
  std::string data;
  bool eof = false;
};

inline constexpr int64_t kMaxReadChunk = 262144;

// Publish refused because the artifact moved on.
struct ConflictError {
  int64_t current = 0;
  std::vector<FileMeta> files;
};
Error NewConflictError(int64_t current, std::vector<FileMeta> files);

extern const Error ErrNotFound;        // "artifact not found"
extern const Error ErrNoVersion;       // "artifact version not kept"
extern const Error ErrNoDocument;      // "not an HTML document of this artifact version"
extern const Error ErrNoFile;          // "not a file of this artifact version"
extern const Error ErrNoThread;        // "no such thread on this artifact"
extern const Error ErrNoComment;       // "no such comment on this artifact"
extern const Error ErrLocalComment;    // "a device or agent comment is not removed by ..."
extern const Error ErrCommentChanged;  // "the comment changed after it was shown; ..."
extern const Error ErrNoDoc;           // "data document not found"

// The wire code and fields of a store or rule refusal; an empty code for anything else.
struct Classified {
  std::string code;
  bool has_fields = false;
  std::string reason, field, path, limit, collection, id;
  std::optional<int64_t> max, got, current_version, rev;
  std::optional<std::vector<FileMeta>> files;
};
Classified Classify(const Error& err);

// "published", "opened", "deleted", "upload", "remote", "comments" or "owner".
using ChangeFunc = std::function<void(const std::string& workspace_id,
                                      const std::string& artifact_id, const std::string& kind)>;

struct PruneResult {
  int removed = 0;
  Error err;
};

class Store {
 public:
  // The store in the folder "artifacts" beside the state file; loads and tidies it.
  static Result<std::shared_ptr<Store>> Open(const std::string& state_path);

  void OnChange(ChangeFunc fn);
  const std::string& dir() const { return dir_; }

  Result<Record> Publish(const PublishInput& in);
  Result<Record> Rollback(const std::string& workspace_id, const std::string& id, int64_t version);

  Result<Record> Get(const std::string& workspace_id, const std::string& id);
  std::vector<Record> List(const std::string& workspace_id, const std::string& owner_pane);
  Result<store::Bundle> Bundle(const std::string& workspace_id, const std::string& id,
                               int64_t version, const std::string& document, bool opened);
  Result<store::Bundle> Manifest(const std::string& workspace_id, const std::string& id,
                                 int64_t version, const std::string& document, bool opened);
  Result<FileChunk> ReadFile(const std::string& workspace_id, const std::string& id,
                             int64_t version, const std::string& path, int64_t offset,
                             int64_t length);
  Error SetUpload(const std::string& id, int64_t version, const std::string& state,
                  const std::string& reason);
  Error Delete(const std::string& workspace_id, const std::string& id);
  Error DeleteWorkspace(const std::string& workspace_id);
  PruneResult Prune(const std::function<bool(const std::string& workspace_id)>& keep);

  // Tests: the clock and the limits.
  void setNowForTest(std::function<SystemTime()> now);
  void setLimitsForTest(const validate::Limits& limits);

 private:
  explicit Store(std::string dir);

  Error load();
  std::optional<Record> loadOne(const std::string& id);
  void removeUnlisted(const Record& rec);
  void notify(const std::string& workspace_id, const std::string& id, const std::string& kind);

  Result<const Record*> lookup(const std::string& workspace_id, const std::string& id) const;
  std::string artifactDir(const std::string& id) const;
  std::string versionDir(const std::string& id, int64_t number) const;

  Result<Record> publishLocked(const PublishInput& in);
  Result<std::pair<Record, bool>> nextRecord(const PublishInput& in);
  Error checkQuota(const Record& next, bool creating) const;
  Error commit(Record& next, int64_t number, const std::vector<validate::File>& files,
               bool creating);
  Error writeRecord(const Record& rec);
  Result<std::vector<validate::File>> readVersion(const std::string& id, const Version& v);
  Result<store::Bundle> bundle(const std::string& workspace_id, const std::string& id,
                               int64_t version, const std::string& document, bool opened,
                               bool with_bytes);
  Error update(const std::string& workspace_id, const std::string& id,
               const std::function<Error(Record&)>& change);
  Error deleteLocked(const std::string& workspace_id, const std::string& id);
  std::pair<std::vector<std::string>, Error> deleteWhereLocked(
      const std::function<bool(const Record&)>& match);

  const std::string dir_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  validate::Limits limits_;
  std::function<SystemTime()> now_;
  ChangeFunc on_change_;
  std::map<std::string, Record> records_;
  std::map<std::string, int64_t> data_bytes_;
  struct DigestKey {
    std::string id;
    int64_t version;
    std::string path;
    auto operator<=>(const DigestKey&) const = default;
  };
  struct DigestMark {
    int64_t size;
    int64_t ctime_ns;
    int64_t ino;
  };
  std::map<DigestKey, DigestMark> digest_checked_;
};

// Whether a folder name is a version folder name, and its number.
std::optional<int64_t> parseVersionDir(std::string_view name);
// Reason a loaded record cannot be used, empty when it passes.
std::string checkRecord(const Record& rec, std::string_view folder);
std::vector<FileMeta> fileMetas(const std::vector<validate::File>& files);

}  // namespace rorara::artifacts::store

namespace rorara::json {
template <>
struct Codec<artifacts::store::Stamp> {
  static Error Encode(Writer& w, const artifacts::store::Stamp& v);
  static Error Decode(const Value& v, artifacts::store::Stamp& out, DecodeState& st);
  static bool IsEmpty(const artifacts::store::Stamp& v) { return v.t == SystemTime{}; }
};
}  // namespace rorara::json
