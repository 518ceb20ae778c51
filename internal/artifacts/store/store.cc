// Opening and loading the store, the record's JSON form and the small shared steps.
#include "internal/artifacts/store/store.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/log.h"
#include "internal/fsutil/atomic_write.h"

namespace rorara::json {
Error Codec<artifacts::store::Stamp>::Encode(Writer& w, const artifacts::store::Stamp& v) {
  w.String(FormatRFC3339Nano(v.t));
  return {};
}
Error Codec<artifacts::store::Stamp>::Decode(const Value& v, artifacts::store::Stamp& out,
                                             DecodeState& st) {
  if (v.IsNull()) return {};
  if (!v.IsString()) {
    st.WrongType(v, "time");
    return {};
  }
  auto t = ParseRFC3339(v.String());
  if (!t.ok()) return t.error();
  out.t = *t;
  return {};
}
}  // namespace rorara::json

namespace rorara::artifacts::store {

namespace fs = std::filesystem;
using json::Field;
constexpr auto O = json::kOmitEmpty;

RORARA_JSON_FIELDS(Owner, Field("pane_id", &S::pane_id),
                   Field("vendor_session_id", &S::vendor_session_id, O));
RORARA_JSON_FIELDS(FileMeta, Field("path", &S::path), Field("size", &S::size),
                   Field("sha256", &S::sha256));
RORARA_JSON_FIELDS(Upload, Field("state", &S::state), Field("reason", &S::reason, O));
RORARA_JSON_FIELDS(Version, Field("version", &S::version), Field("published_at", &S::published_at),
                   Field("document", &S::document, O), Field("files", &S::files),
                   Field("upload", &S::upload));
RORARA_JSON_FIELDS(ShareActor, Field("kind", &S::kind), Field("machine", &S::machine, O),
                   Field("unasked", &S::unasked, O));
RORARA_JSON_FIELDS(TakenDown, Field("at", &S::at), Field("reason", &S::reason, O));
RORARA_JSON_FIELDS(Remote, Field("shared_since", &S::shared_since, O),
                   Field("share_expires_at", &S::share_expires_at, O),
                   Field("shared_by", &S::shared_by, O), Field("taken_down", &S::taken_down, O),
                   Field("comments_off", &S::comments_off, O),
                   Field("deleted_on_web", &S::deleted_on_web, O),
                   Field("refused", &S::refused, O));
RORARA_JSON_FIELDS(Record, Field("id", &S::id), Field("workspace_id", &S::workspace_id),
                   Field("title", &S::title), Field("description", &S::description),
                   Field("icon", &S::icon), Field("owner", &S::owner),
                   Field("version", &S::version), Field("shared", &S::shared),
                   Field("created_at", &S::created_at), Field("updated_at", &S::updated_at),
                   Field("last_opened_version", &S::last_opened_version),
                   Field("versions", &S::versions), Field("remote", &S::remote, O));

const Error ErrNotFound = Sentinel("artifact not found");
const Error ErrNoVersion = Sentinel("artifact version not kept");
const Error ErrNoDocument = Sentinel("not an HTML document of this artifact version");
const Error ErrNoFile = Sentinel("not a file of this artifact version");
const Error ErrNoThread = Sentinel("no such thread on this artifact");
const Error ErrNoComment = Sentinel("no such comment on this artifact");
const Error ErrLocalComment =
    Sentinel("a device or agent comment is not removed by the artifact service");
const Error ErrCommentChanged =
    Sentinel("the comment changed after it was shown; read it again before sending");
const Error ErrNoDoc = Sentinel("data document not found");

Error NewConflictError(int64_t current, std::vector<FileMeta> files) {
  std::string text =
      fmt::format("artifact is at version {}; read that version and publish on top of it", current);
  return Typed(ConflictError{current, std::move(files)}, std::move(text));
}

bool validUploadState(std::string_view s) {
  return s == "local" || s == "queued" || s == "uploaded" || s == "failed" || s == "superseded";
}

const FileMeta* Version::file(std::string_view path) const {
  for (const FileMeta& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

int64_t Version::bytes() const {
  int64_t n = 0;
  for (const FileMeta& f : files) n += f.size;
  return n;
}

const Version* Record::version_of(int64_t number) const {
  if (number == 0) number = version;
  for (const Version& v : versions) {
    if (v.version == number) return &v;
  }
  return nullptr;
}

int64_t Record::bytes() const {
  int64_t n = 0;
  for (const Version& v : versions) n += v.bytes();
  return n;
}

std::optional<int64_t> parseVersionDir(std::string_view name) {
  if (name.size() < 2 || name[0] != 'v' || name[1] == '0') return std::nullopt;
  int64_t n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
}

std::string checkRecord(const Record& rec, std::string_view folder) {
  if (rec.id != folder) return "names another id";
  if (rec.workspace_id.empty()) return "has no workspace";
  if (rec.versions.empty()) return "has no versions";
  if (rec.versions.back().version != rec.version) return "has a current version it does not keep";
  int64_t prev = 0;
  for (const Version& v : rec.versions) {
    if (v.version <= prev) return "has versions out of order";
    prev = v.version;
    if (!validUploadState(v.upload.state)) return "has an unknown upload state";
    for (const FileMeta& f : v.files) {
      if (validate::CheckPath(f.path) || f.size < 0) return "has a file path the rules refuse";
    }
    std::string doc = v.DocumentPath();
    if (!v.file(doc) || !validate::IsHTML(doc)) return "has a version without its document";
  }
  if (rec.last_opened_version != 0 && !rec.version_of(rec.last_opened_version)) {
    return "has a last opened version it does not keep";
  }
  return {};
}

Store::Store(std::string dir)
    : dir_(std::move(dir)),
      limits_(validate::DefaultLimits()),
      now_([] { return std::chrono::system_clock::now(); }) {}

Result<std::shared_ptr<Store>> Store::Open(const std::string& state_path) {
  if (state_path.empty()) return NewError("artifacts: the store needs the state file path");
  fs::path parent = fs::path(state_path).parent_path();
  std::shared_ptr<Store> s(new Store((parent.empty() ? fs::path(".") : parent) / "artifacts"));
  std::lock_guard lock(s->mu_);
  if (Error err = s->load()) return err;
  return s;
}

void Store::OnChange(ChangeFunc fn) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(fn);
}

void Store::notify(const std::string& workspace_id, const std::string& id,
                   const std::string& kind) {
  ChangeFunc fn;
  {
    std::lock_guard lock(mu_);
    fn = on_change_;
  }
  if (fn) fn(workspace_id, id, kind);
}

void Store::setNowForTest(std::function<SystemTime()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Store::setLimitsForTest(const validate::Limits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

std::string Store::artifactDir(const std::string& id) const { return dir_ + "/" + id; }
std::string Store::versionDir(const std::string& id, int64_t number) const {
  return artifactDir(id) + "/v" + std::to_string(number);
}

Result<const Record*> Store::lookup(const std::string& workspace_id, const std::string& id) const {
  if (!validate::ValidID(id)) return ErrNotFound;
  auto it = records_.find(id);
  if (it == records_.end() || workspace_id.empty() || it->second.workspace_id != workspace_id) {
    return ErrNotFound;
  }
  return &it->second;
}

Error Store::load() {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return Errorf("read {}: {}", dir_, ec.message());
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    std::error_code dec;
    if (!entry.is_directory(dec) || entry.is_symlink(dec) || !validate::ValidID(name)) continue;
    if (auto rec = loadOne(name)) records_.emplace(name, std::move(*rec));
  }
  return {};
}

std::optional<Record> Store::loadOne(const std::string& id) {
  const std::string path = artifactDir(id) + "/artifact.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) {
      // An unfinished publish or an interrupted delete.
      fs::remove_all(artifactDir(id), ec);
      if (ec) Logf("kevro: artifacts: cannot remove unfinished {}: {}", id, ec.message());
      return std::nullopt;
    }
    Logf("kevro: artifacts: cannot read {}: {}", id, ec ? ec.message() : "unreadable");
    return std::nullopt;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  Record rec;
  if (json::Decode(buf.str(), rec)) {
    Logf("kevro: artifacts: {}/{} is not a record; left in place", id, "artifact.json");
    return std::nullopt;
  }
  if (std::string why = checkRecord(rec, id); !why.empty()) {
    Logf("kevro: artifacts: {}/{} {}; left in place", id, "artifact.json", why);
    return std::nullopt;
  }
  removeUnlisted(rec);
  return rec;
}

void Store::removeUnlisted(const Record& rec) {
  std::error_code ec;
  fs::directory_iterator it(artifactDir(rec.id), ec);
  if (ec) {
    Logf("kevro: artifacts: cannot read {}: {}", rec.id, ec.message());
    return;
  }
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    bool stale = false;
    if (name.ends_with(".tmp") &&
        (name.starts_with(".artifact.json-") || name.starts_with(".comments.json-") ||
         name.starts_with(".data.json-"))) {
      stale = true;
    } else if (auto n = parseVersionDir(name); n && entry.is_directory(ec)) {
      stale = rec.version_of(*n) == nullptr;
    }
    if (!stale) continue;
    std::error_code rec_ec;
    fs::remove_all(entry.path(), rec_ec);
    if (rec_ec) {
      Logf("kevro: artifacts: cannot remove {}/{}: {}", rec.id, name, rec_ec.message());
    }
  }
}

Error Store::writeRecord(const Record& rec) {
  Error err = fsutil::AtomicWriteJSONDurable(artifactDir(rec.id) + "/artifact.json", rec);
  if (err && Is(err, fsutil::ErrReplacedNotSynced)) {
    // The record is in place for every reader; treating it as not written would leave the
    // memory behind the disk and let a later publish clear a folder the file names.
    Logf("kevro: artifacts: {}: artifact.json replaced but its folder not synced: {}", rec.id, err);
    return {};
  }
  if (err) return Errorf("write artifact record: {}", err);
  return {};
}

Error Store::update(const std::string& workspace_id, const std::string& id,
                    const std::function<Error(Record&)>& change) {
  auto found = lookup(workspace_id, id);
  if (!found.ok()) return found.error();
  Record next = **found;
  if (Error err = change(next)) return err;
  if (Error err = writeRecord(next)) return err;
  records_[id] = std::move(next);
  return {};
}

}  // namespace rorara::artifacts::store
