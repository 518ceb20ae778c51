// Publishing a version, the quotas, eviction and rollback.
#include <algorithm>
#include <filesystem>

#include "internal/artifacts/store/store.h"
#include "internal/artifacts/store/store_io.h"
#include "internal/base/ids.h"
#include "internal/fsutil/atomic_write.h"

namespace rorara::artifacts::store {

namespace fs = std::filesystem;
using validate::File;

std::vector<FileMeta> fileMetas(const std::vector<File>& files) {
  std::vector<FileMeta> out;
  out.reserve(files.size());
  for (const File& f : files) {
    out.push_back(FileMeta{f.path, static_cast<int64_t>(f.data.size()), Sha256Hex(f.data)});
  }
  std::sort(out.begin(), out.end(),
            [](const FileMeta& a, const FileMeta& b) { return a.path < b.path; });
  return out;
}

namespace {

Error checkMeta(const PublishInput& in, bool creating) {
  if (creating || !in.title.empty()) {
    if (Error err = validate::CheckTitle(in.title)) return err;
  }
  if (Error err = validate::CheckDescription(in.description)) return err;
  if (creating || !in.icon.empty()) {
    if (Error err = validate::CheckIcon(in.icon)) return err;
  }
  return {};
}

// The five newest versions and the last opened one stay; the numbers of the others go.
std::vector<int64_t> keep(std::vector<Version>& versions, int64_t last_opened) {
  std::vector<Version> kept;
  std::vector<int64_t> evicted;
  const size_t first_kept = versions.size() > 5 ? versions.size() - 5 : 0;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i >= first_kept || versions[i].version == last_opened) {
      kept.push_back(std::move(versions[i]));
    } else {
      evicted.push_back(versions[i].version);
    }
  }
  versions = std::move(kept);
  return evicted;
}

}  // namespace

Result<Record> Store::Publish(const PublishInput& in) {
  if (in.workspace_id.empty()) return validate::NewFieldError("workspace_id", "is required");
  if (!in.artifact_id.empty() && !validate::ValidID(in.artifact_id)) return ErrNotFound;
  Result<Record> rec = [&] {
    std::lock_guard lock(mu_);
    return publishLocked(in);
  }();
  if (rec.ok()) notify(rec->workspace_id, rec->id, "published");
  return rec;
}

Result<std::pair<Record, bool>> Store::nextRecord(const PublishInput& in) {
  if (!in.artifact_id.empty()) {
    ASSIGN_OR_RETURN(const Record* cur, lookup(in.workspace_id, in.artifact_id));
    if (in.base_version != cur->version) {
      const Version* v = cur->version_of(0);
      return NewConflictError(cur->version, v ? v->files : std::vector<FileMeta>{});
    }
    if (Error err = checkMeta(in, false)) return err;
    Record next = *cur;
    if (!in.title.empty()) next.title = in.title;
    if (!in.description.empty()) next.description = in.description;
    if (!in.icon.empty()) next.icon = in.icon;
    return std::make_pair(std::move(next), false);
  }
  if (Error err = checkMeta(in, true)) return err;
  ASSIGN_OR_RETURN(std::string id, validate::NewID());
  Record next;
  next.id = std::move(id);
  next.workspace_id = in.workspace_id;
  next.owner = in.owner;
  next.title = in.title;
  next.description = in.description;
  next.icon = in.icon;
  return std::make_pair(std::move(next), true);
}

Result<Record> Store::publishLocked(const PublishInput& in) {
  ASSIGN_OR_RETURN(auto made, nextRecord(in));
  auto& [next, creating] = made;
  if (Error err = limits_.CheckVersion(in.files, in.document)) return err;
  const SystemTime now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now_());
  Version v;
  v.version = next.version + 1;
  v.published_at = Stamp{now};
  v.files = fileMetas(in.files);
  v.upload = Upload{"local", ""};
  v.document = in.document == "index.html" ? "" : in.document;
  next.version = v.version;
  next.updated_at = Stamp{now};
  if (creating) next.created_at = Stamp{now};
  const int64_t number = v.version;
  next.versions.push_back(std::move(v));
  std::vector<int64_t> evicted = keep(next.versions, next.last_opened_version);
  if (Error err = checkQuota(next, creating)) return err;
  if (Error err = commit(next, number, in.files, creating)) return err;
  for (int64_t n : evicted) {
    std::error_code ec;
    fs::remove_all(versionDir(next.id, n), ec);  // what is left goes at the next load
  }
  return next;
}

Error Store::checkQuota(const Record& next, bool creating) const {
  auto data_of = [&](const std::string& id) {
    auto it = data_bytes_.find(id);
    return it == data_bytes_.end() ? int64_t{0} : it->second;
  };
  int64_t ws_bytes = 0, machine_bytes = 0;
  int ws_count = 0;
  for (const auto& [id, rec] : records_) {
    if (id == next.id) continue;
    const int64_t n = rec.bytes() + data_of(id);
    machine_bytes += n;
    if (rec.workspace_id == next.workspace_id) {
      ws_bytes += n;
      ++ws_count;
    }
  }
  const int64_t own = data_of(next.id) + next.bytes();
  if (creating && ws_count + 1 > limits_.workspace_artifacts) {
    return validate::NewLimitError("workspace_artifacts", limits_.workspace_artifacts,
                                   ws_count + 1);
  }
  if (ws_bytes + own > limits_.workspace_bytes) {
    return validate::NewLimitError("workspace_bytes", limits_.workspace_bytes, ws_bytes + own);
  }
  if (machine_bytes + own > limits_.machine_bytes) {
    return validate::NewLimitError("machine_bytes", limits_.machine_bytes, machine_bytes + own);
  }
  return {};
}

Error Store::commit(Record& next, int64_t number, const std::vector<File>& files, bool creating) {
  const std::string vdir = versionDir(next.id, number);
  std::error_code ec;
  // A leftover of an earlier failed attempt; the record on disk never names this number.
  fs::remove_all(vdir, ec);
  if (ec) return Errorf("clear artifact version folder: {}", PathErrno("remove", vdir, ec.value()));
  auto clean_up = [&] {
    std::error_code ignored;
    fs::remove_all(creating ? artifactDir(next.id) : vdir, ignored);
  };
  for (const File& f : files) {
    if (Error err = fsutil::AtomicWriteFile(vdir + "/" + f.path, f.data)) {
      clean_up();
      return Errorf("write artifact file: {}", err);
    }
  }
  if (Error err = writeRecord(next)) {
    clean_up();
    return err;
  }
  records_[next.id] = next;
  return {};
}

Result<std::vector<File>> Store::readVersion(const std::string& id, const Version& v) {
  std::vector<File> out;
  const std::string vdir = versionDir(id, v.version);
  for (const FileMeta& meta : v.files) {
    ASSIGN_OR_RETURN(std::string data, readWholeFile(vdir, meta));
    if (static_cast<int64_t>(data.size()) != meta.size || Sha256Hex(data) != meta.sha256) {
      return Errorf("artifact file {} does not match its record", meta.path);
    }
    out.push_back(File{meta.path, std::move(data)});
  }
  return out;
}

Result<Record> Store::Rollback(const std::string& workspace_id, const std::string& id,
                               int64_t version) {
  Result<Record> rec = [&]() -> Result<Record> {
    std::lock_guard lock(mu_);
    ASSIGN_OR_RETURN(const Record* cur, lookup(workspace_id, id));
    const Version* v = version == 0 ? nullptr : cur->version_of(version);
    if (!v) return ErrNoVersion;
    ASSIGN_OR_RETURN(std::vector<File> files, readVersion(id, *v));
    PublishInput in;
    in.workspace_id = workspace_id;
    in.artifact_id = id;
    in.base_version = cur->version;
    in.document = v->document;
    in.files = std::move(files);
    return publishLocked(in);
  }();
  if (rec.ok()) notify(rec->workspace_id, rec->id, "published");
  return rec;
}

}  // namespace rorara::artifacts::store
