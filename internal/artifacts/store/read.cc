// Reading, listing and deleting artifacts, upload states, and the one mapping of refusals
// to wire codes.
#include <algorithm>
#include <filesystem>

#include "internal/artifacts/store/store.h"
#include "internal/artifacts/store/store_io.h"
#include "internal/base/ids.h"
#include "internal/base/log.h"

namespace rorara::artifacts::store {

namespace fs = std::filesystem;

Result<Record> Store::Get(const std::string& workspace_id, const std::string& id) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(const Record* rec, lookup(workspace_id, id));
  return *rec;
}

std::vector<Record> Store::List(const std::string& workspace_id, const std::string& owner_pane) {
  std::vector<Record> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, rec] : records_) {
      if (!workspace_id.empty() && rec.workspace_id != workspace_id) continue;
      if (!owner_pane.empty() && rec.owner.pane_id != owner_pane) continue;
      out.push_back(rec);
    }
  }
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.updated_at.t != b.updated_at.t) return a.updated_at.t > b.updated_at.t;
    return a.id < b.id;
  });
  return out;
}

Result<store::Bundle> Store::Bundle(const std::string& workspace_id, const std::string& id,
                                    int64_t version, const std::string& document, bool opened) {
  return bundle(workspace_id, id, version, document, opened, true);
}

Result<store::Bundle> Store::Manifest(const std::string& workspace_id, const std::string& id,
                                      int64_t version, const std::string& document, bool opened) {
  return bundle(workspace_id, id, version, document, opened, false);
}

Result<store::Bundle> Store::bundle(const std::string& workspace_id, const std::string& id,
                                    int64_t version, const std::string& document, bool opened,
                                    bool with_bytes) {
  bool marked = false;
  Result<store::Bundle> out = [&]() -> Result<store::Bundle> {
    std::lock_guard lock(mu_);
    ASSIGN_OR_RETURN(const Record* rec, lookup(workspace_id, id));
    const Version* v = rec->version_of(version);
    if (!v) return ErrNoVersion;
    const std::string doc = document.empty() ? v->DocumentPath() : document;
    if (!v->file(doc) || !validate::IsHTML(doc)) return ErrNoDocument;
    store::Bundle b;
    b.id = id;
    b.version = v->version;
    b.document = doc;
    std::vector<validate::File> data;
    if (with_bytes) {
      ASSIGN_OR_RETURN(data, readVersion(id, *v));
    }
    for (size_t i = 0; i < v->files.size(); ++i) {
      const FileMeta& m = v->files[i];
      b.files.push_back(BundleFile{m.path, validate::MediaType(m.path).value_or(""), m.size,
                                   m.sha256, with_bytes ? std::move(data[i].data) : ""});
    }
    if (opened && rec->last_opened_version != v->version) {
      const int64_t number = v->version;
      if (Error err = update(workspace_id, id, [&](Record& r) {
            r.last_opened_version = number;
            return Error();
          })) {
        return err;
      }
      marked = true;
    }
    return b;
  }();
  if (marked) notify(workspace_id, id, "opened");
  return out;
}

Result<FileChunk> Store::ReadFile(const std::string& workspace_id, const std::string& id,
                                  int64_t version, const std::string& path, int64_t offset,
                                  int64_t length) {
  if (offset < 0) return validate::NewFieldError("offset", "must be 0 or more");
  if (length < 0) return validate::NewFieldError("length", "must be 0 or more");
  if (length == 0 || length > kMaxReadChunk) length = kMaxReadChunk;
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(const Record* rec, lookup(workspace_id, id));
  const Version* v = rec->version_of(version);
  if (!v) return ErrNoVersion;
  const FileMeta* meta = v->file(path);
  if (!meta) return ErrNoFile;
  if (offset > meta->size) return validate::NewFieldError("offset", "is past the end of the file");
  const int64_t count = std::min(length, meta->size - offset);
  ASSIGN_OR_RETURN(OpenFile f, openVersionFile(versionDir(id, v->version), meta->path));
  if (f.size != meta->size) {
    return Errorf("artifact file {} does not match its record", meta->path);
  }
  // A range is served only from a file whose whole digest matched its record; the check is
  // made once per (file, size, change time), since a same-size edit changes only the bytes.
  DigestKey key{id, v->version, meta->path};
  auto it = digest_checked_.find(key);
  if (it == digest_checked_.end() || it->second.size != f.size ||
      it->second.ctime_ns != f.ctime_ns || it->second.ino != f.ino) {
    if (it != digest_checked_.end()) digest_checked_.erase(it);
    ASSIGN_OR_RETURN(std::string whole, readAt(f, meta->path, 0, f.size));
    if (Sha256Hex(whole) != meta->sha256) {
      return Errorf("artifact file {} does not match its record", meta->path);
    }
    digest_checked_[key] = DigestMark{f.size, f.ctime_ns, f.ino};
    if (offset == 0 && count == f.size) {
      return FileChunk{meta->path, validate::MediaType(meta->path).value_or(""),
                       meta->size, meta->sha256,
                       offset,     std::move(whole),
                       true};
    }
  }
  ASSIGN_OR_RETURN(std::string data, readAt(f, meta->path, offset, count));
  return FileChunk{meta->path,
                   validate::MediaType(meta->path).value_or(""),
                   meta->size,
                   meta->sha256,
                   offset,
                   std::move(data),
                   offset + count >= meta->size};
}

Error Store::SetUpload(const std::string& id, int64_t version, const std::string& state,
                       const std::string& reason) {
  if (!validate::ValidID(id)) return ErrNotFound;
  if (!validUploadState(state)) {
    return validate::NewFieldError("upload_state", "must be local, queued, uploaded or failed");
  }
  std::string workspace_id;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return ErrNotFound;
    workspace_id = it->second.workspace_id;
    if (Error err = update(workspace_id, id, [&](Record& r) {
          for (Version& v : r.versions) {
            if (v.version == version) {
              v.upload = Upload{state, reason};
              return Error();
            }
          }
          return ErrNoVersion;
        })) {
      return err;
    }
  }
  notify(workspace_id, id, "upload");
  return {};
}

Error Store::deleteLocked(const std::string& workspace_id, const std::string& id) {
  ASSIGN_OR_RETURN(const Record* rec, lookup(workspace_id, id));
  (void)rec;
  const std::string dir = artifactDir(id);
  std::error_code ec;
  if (!fs::remove(dir + "/artifact.json", ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("delete artifact record: {}",
                  PathErrno("remove", dir + "/artifact.json", ec.value()));
  }
  records_.erase(id);
  data_bytes_.erase(id);
  std::erase_if(digest_checked_, [&](const auto& kv) { return kv.first.id == id; });
  fs::remove_all(dir, ec);
  if (ec) fs::remove_all(dir, ec);
  if (ec) {
    Logf("kevro: artifacts: delete artifact folder {}: {}; left for Open", id, ec.message());
  }
  return {};
}

Error Store::Delete(const std::string& workspace_id, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (Error err = deleteLocked(workspace_id, id)) return err;
  }
  notify(workspace_id, id, "deleted");
  return {};
}

std::pair<std::vector<std::string>, Error> Store::deleteWhereLocked(
    const std::function<bool(const Record&)>& match) {
  std::vector<std::pair<std::string, std::string>> targets;  // id, workspace
  for (const auto& [id, rec] : records_) {
    if (match(rec)) targets.emplace_back(id, rec.workspace_id);
  }
  std::vector<std::string> removed;
  std::vector<Error> failures;
  std::string text;
  for (const auto& [id, ws] : targets) {
    if (Error err = deleteLocked(ws, id)) {
      if (!text.empty()) text += "\n";
      text += err.text();
      failures.push_back(err);
    } else {
      removed.push_back(ws + "\n" + id);
    }
  }
  Error joined = failures.empty() ? Error() : MakeError(std::move(text), std::move(failures));
  return {std::move(removed), joined};
}

Error Store::DeleteWorkspace(const std::string& workspace_id) {
  std::pair<std::vector<std::string>, Error> done;
  {
    std::lock_guard lock(mu_);
    done = deleteWhereLocked([&](const Record& r) { return r.workspace_id == workspace_id; });
  }
  for (const std::string& both : done.first) {
    size_t nl = both.find('\n');
    notify(both.substr(0, nl), both.substr(nl + 1), "deleted");
  }
  return done.second;
}

PruneResult Store::Prune(const std::function<bool(const std::string& workspace_id)>& keep) {
  std::pair<std::vector<std::string>, Error> done;
  {
    std::lock_guard lock(mu_);
    done = deleteWhereLocked([&](const Record& r) { return !keep(r.workspace_id); });
  }
  for (const std::string& both : done.first) {
    size_t nl = both.find('\n');
    notify(both.substr(0, nl), both.substr(nl + 1), "deleted");
  }
  return PruneResult{static_cast<int>(done.first.size()), done.second};
}

Classified Classify(const Error& err) {
  Classified c;
  if (!err) return c;
  for (const Error* e : {&ErrNotFound, &ErrNoVersion, &ErrNoDocument, &ErrNoFile, &ErrNoThread,
                         &ErrNoComment, &ErrNoDoc}) {
    if (Is(err, *e)) {
      c.code = "not_found";
      return c;
    }
  }
  if (Is(err, ErrCommentChanged)) {
    c.code = "conflict";
    c.has_fields = true;
    c.reason = "comment_changed";
    return c;
  }
  if (const auto* conflict = As<ConflictError>(err)) {
    c.code = "conflict";
    c.has_fields = true;
    c.current_version = conflict->current;
    c.files = conflict->files;
    return c;
  }
  if (const auto* limit = As<validate::LimitError>(err)) {
    c.code = "artifact_limit";
    c.has_fields = true;
    c.limit = limit->limit;
    c.max = limit->max;
    c.got = limit->got;
    return c;
  }
  if (const auto* field = As<validate::FieldError>(err)) {
    c.code = "bad_request";
    c.has_fields = true;
    c.field = field->field;
    return c;
  }
  if (const auto* path = As<validate::PathError>(err)) {
    c.code = "bad_request";
    c.has_fields = true;
    c.path = path->path;
    return c;
  }
  return c;
}

}  // namespace rorara::artifacts::store
