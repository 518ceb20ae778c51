// The client artifact requests, the record as clients see it, the error mapping, the change
// events, and the store's opening and sweeps.
#include <filesystem>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/log.h"
#include "internal/plugin/registry.h"
#include "internal/server/artifacts/artifacts_host.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace store = artifacts::store;
namespace validate = artifacts::validate;

namespace {

struct artifactParams {
  std::string workspace_id;
  std::string pane_id;
  std::string artifact_id;
  std::optional<int64_t> version;
  std::string document;
  bool opened = false;
  bool manifest_only = false;
  std::string path;
  std::optional<int64_t> offset;
  std::optional<int64_t> length;
  static constexpr auto JsonFields() {
    using P = artifactParams;
    return std::make_tuple(
        json::Field("workspace_id", &P::workspace_id), json::Field("pane_id", &P::pane_id),
        json::Field("artifact_id", &P::artifact_id), json::Field("version", &P::version),
        json::Field("document", &P::document), json::Field("opened", &P::opened),
        json::Field("manifest_only", &P::manifest_only), json::Field("path", &P::path),
        json::Field("offset", &P::offset), json::Field("length", &P::length));
  }
};

Result<artifactParams> artifactParamsOf(const ControlRequest& req) {
  artifactParams p;
  if (req.raw.empty()) return p;
  if (Error err = json::Decode(req.raw, p)) {
    return BadRequest(fmt::format("{}: malformed request: {}", req.type, err.text()));
  }
  return p;
}

Result<artifactParams> artifactTarget(const ControlRequest& req) {
  ASSIGN_OR_RETURN(artifactParams p, artifactParamsOf(req));
  if (p.workspace_id.empty() || p.artifact_id.empty()) {
    return BadRequest(fmt::format("{}: workspace_id and artifact_id are required", req.type));
  }
  return p;
}

std::string dataJSON(const std::function<void(json::Writer&)>& fill) {
  json::Writer w;
  w.BeginObject();
  fill(w);
  w.EndObject();
  return w.Take();
}

void writeFiles(json::Writer& w, const std::vector<store::FileMeta>& files) {
  w.BeginArray();
  for (const store::FileMeta& f : files) {
    w.BeginObject();
    w.Key("path");
    w.String(f.path);
    w.Key("size");
    w.Int(f.size);
    w.Key("sha256");
    w.String(f.sha256);
    w.EndObject();
  }
  w.EndArray();
}

int64_t millis(const store::Stamp& s) { return s.t == SystemTime{} ? 0 : UnixMilli(s.t); }

}  // namespace

// The control protocol's coded error for a handler error of the group.
Error artifactError(const Error& err) {
  if (!err || As<CodedError>(err)) return err;
  store::Classified c = store::Classify(err);
  if (c.code == "not_found") return Coded("not_found", err.text());
  if (c.code == "artifact_limit") {
    return Coded("invalid_state", err.text(), dataJSON([&](json::Writer& w) {
                   w.Key("reason");
                   w.String("artifact_limit");
                   w.Key("limit");
                   w.String(c.limit);
                   w.Key("max");
                   w.Int(c.max.value_or(0));
                   w.Key("got");
                   w.Int(c.got.value_or(0));
                 }));
  }
  if (c.code == "bad_request") {
    return Coded("bad_request", err.text(), dataJSON([&](json::Writer& w) {
                   w.Key("reason");
                   w.String("invalid");
                   w.Key(c.field.empty() ? "path" : "field");
                   w.String(c.field.empty() ? c.path : c.field);
                 }));
  }
  if (c.code == "conflict") {
    if (c.current_version) {
      return Coded("conflict", err.text(), dataJSON([&](json::Writer& w) {
                     w.Key("version");
                     w.Int(*c.current_version);
                     w.Key("files");
                     writeFiles(w, c.files.value_or(std::vector<store::FileMeta>{}));
                   }));
    }
    return Coded("conflict", err.text(), dataJSON([&](json::Writer& w) {
                   w.Key("reason");
                   w.String(c.reason);
                 }));
  }
  if (Is(err, state::ErrNotFound) || Is(err, state::ErrBadRequest) ||
      Is(err, state::ErrInvalidState)) {
    return err;
  }
  Logf("kevro: artifacts: {}", err);
  return Coded("internal", "the artifacts folder could not be read or written");
}

namespace {

void writeItem(json::Writer& w, Server& srv, const store::Record& r) {
  w.Key("id");
  w.String(r.id);
  w.Key("workspace_id");
  w.String(r.workspace_id);
  w.Key("title");
  w.String(r.title);
  w.Key("description");
  w.String(r.description);
  w.Key("icon");
  w.String(r.icon);
  w.Key("version");
  w.Int(r.version);
  w.Key("url");
  w.String(validate::URL(r.id));
  w.Key("shared");
  w.Bool(r.shared);
  w.Key("upload");
  w.String(r.versions.empty() || r.versions.back().upload.state.empty()
               ? "local"
               : r.versions.back().upload.state);
  w.Key("created_at");
  w.Int(millis(r.created_at));
  w.Key("updated_at");
  w.Int(millis(r.updated_at));
  w.Key("open_threads");
  w.Int(0);  // no comment threads are kept yet
  if (r.remote) {
    if (r.shared && r.remote->share_expires_at) {
      w.Key("share_expires_at");
      w.Int(millis(*r.remote->share_expires_at));
    }
    if (r.shared && r.remote->shared_by) {
      w.Key("shared_by");
      w.BeginObject();
      w.Key("kind");
      w.String(r.remote->shared_by->kind);
      if (!r.remote->shared_by->machine.empty()) {
        w.Key("machine");
        w.String(r.remote->shared_by->machine);
      }
      if (r.remote->shared_by->unasked) {
        w.Key("unasked");
        w.Bool(true);
      }
      w.EndObject();
    }
    if (r.remote->taken_down) {
      w.Key("taken_down");
      w.BeginObject();
      w.Key("at");
      w.Int(millis(r.remote->taken_down->at));
      w.Key("reason");
      w.String(r.remote->taken_down->reason);
      w.EndObject();
    }
    if (!r.remote->deleted_on_web.empty()) {
      w.Key("deleted_on_web");
      w.Bool(true);
    }
  }
  if (!r.owner.pane_id.empty()) {
    if (auto pane = srv.store()->GetPane(r.owner.pane_id)) {
      w.Key("owner");
      w.BeginObject();
      w.Key("pane_id");
      w.String(r.owner.pane_id);
      w.Key("title");
      w.String(pane->title);
      w.EndObject();
    }
  }
}

std::string artifactWire(Server& srv, const store::Record& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("artifact");
  w.BeginObject();
  writeItem(w, srv, r);
  w.Key("last_opened_version");
  w.Int(r.last_opened_version);
  w.Key("versions");
  w.BeginArray();
  for (const store::Version& v : r.versions) {
    w.BeginObject();
    w.Key("version");
    w.Int(v.version);
    w.Key("published_at");
    w.Int(millis(v.published_at));
    w.Key("document");
    w.String(v.DocumentPath());
    w.Key("files");
    writeFiles(w, v.files);
    w.Key("upload");
    w.BeginObject();
    w.Key("state");
    w.String(v.upload.state);
    if (!v.upload.reason.empty()) {
      w.Key("reason");
      w.String(v.upload.reason);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

HandlerResult ok(std::string result) {
  HandlerResult r;
  r.result = std::move(result);
  return r;
}

Result<std::string> handle(Server& srv, store::Store& st, ControlRequest& req) {
  const std::string& t = req.type;
  if (t == "artifacts.list") {
    ASSIGN_OR_RETURN(artifactParams p, artifactParamsOf(req));
    json::Writer w;
    w.BeginObject();
    w.Key("artifacts");
    w.BeginArray();
    for (const store::Record& r : st.List(p.workspace_id, p.pane_id)) {
      w.BeginObject();
      writeItem(w, srv, r);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.Take();
  }
  if (t == "artifacts.get") {
    ASSIGN_OR_RETURN(artifactParams p, artifactTarget(req));
    ASSIGN_OR_RETURN(store::Record r, st.Get(p.workspace_id, p.artifact_id));
    return artifactWire(srv, r);
  }
  if (t == "artifacts.bundle") {
    ASSIGN_OR_RETURN(artifactParams p, artifactTarget(req));
    if (p.version && *p.version < 0) {
      return BadRequest("artifacts.bundle: version must be 0 or more");
    }
    const int64_t version = p.version.value_or(0);
    Result<store::Bundle> b =
        p.manifest_only ? st.Manifest(p.workspace_id, p.artifact_id, version, p.document, p.opened)
                        : st.Bundle(p.workspace_id, p.artifact_id, version, p.document, p.opened);
    if (!b.ok()) return b.error();
    std::sort(b->files.begin(), b->files.end(),
              [](const auto& a, const auto& c) { return a.path < c.path; });
    json::Writer w;
    w.BeginObject();
    w.Key("artifact_id");
    w.String(b->id);
    w.Key("version");
    w.Int(b->version);
    w.Key("document");
    w.String(b->document);
    w.Key("files");
    w.BeginArray();
    for (const store::BundleFile& f : b->files) {
      w.BeginObject();
      w.Key("path");
      w.String(f.path);
      w.Key("type");
      w.String(f.media_type);
      if (p.manifest_only) {
        w.Key("size");
        w.Int(f.size);
        w.Key("sha256");
        w.String(f.sha256);
      } else {
        w.Key("data");
        w.String(Base64Encode(f.data));
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.Take();
  }
  if (t == "artifacts.file") {
    ASSIGN_OR_RETURN(artifactParams p, artifactTarget(req));
    if (!p.version || *p.version < 1) {
      return BadRequest("artifacts.file: version must be an integer of at least 1");
    }
    if (p.path.empty()) return BadRequest("artifacts.file: path is required");
    ASSIGN_OR_RETURN(store::FileChunk c,
                     st.ReadFile(p.workspace_id, p.artifact_id, *p.version, p.path,
                                 p.offset.value_or(0), p.length.value_or(0)));
    json::Writer w;
    w.BeginObject();
    w.Key("path");
    w.String(c.path);
    w.Key("type");
    w.String(c.type);
    w.Key("size");
    w.Int(c.size);
    w.Key("sha256");
    w.String(c.sha256);
    w.Key("offset");
    w.Int(c.offset);
    w.Key("data");
    w.String(Base64Encode(c.data));
    w.Key("eof");
    w.Bool(c.eof);
    w.EndObject();
    return w.Take();
  }
  if (t == "artifacts.delete") {
    ASSIGN_OR_RETURN(artifactParams p, artifactTarget(req));
    if (Error err = st.Delete(p.workspace_id, p.artifact_id)) return err;
    return std::string("{}");
  }
  if (t == "artifacts.rollback") {
    ASSIGN_OR_RETURN(artifactParams p, artifactTarget(req));
    if (!p.version || *p.version < 1) {
      return BadRequest("artifacts.rollback: version must be an integer of at least 1");
    }
    ASSIGN_OR_RETURN(store::Record r, st.Rollback(p.workspace_id, p.artifact_id, *p.version));
    return artifactWire(srv, r);
  }
  if (t == "artifacts.unshare") {
    ASSIGN_OR_RETURN(artifactParams p, artifactTarget(req));
    ASSIGN_OR_RETURN(store::Record r, st.Get(p.workspace_id, p.artifact_id));
    (void)r;
    // No service link is built yet, so the daemon is never linked.
    return Coded("invalid_state", "this daemon is not linked to an artifact service account",
                 R"({"reason":"not_linked"})");
  }
  return NotServedYet(t);
}

}  // namespace

HandlerResult Server::dispatchArtifacts(ControlRequest& req) {
  if (req.protocol < 2) {
    return Fail(BadRequest(fmt::format("{} requires protocol 2", req.type)));
  }
  if (!artifact_store_) return Fail(Coded("internal", "this daemon has no artifacts store"));
  Result<std::string> r = handle(*this, *artifact_store_, req);
  if (!r.ok()) {
    if (As<UnservedRequest>(r.error())) return Fail(r.error());
    return Fail(artifactError(r.error()));
  }
  return ok(std::move(*r));
}

void Server::artifactChanged(const std::string& workspace_id, const std::string& artifact_id,
                             const std::string& kind) {
  auto quoted = [](std::string_view s) {
    json::Writer w;
    w.String(s);
    return w.Take();
  };
  std::string ws = quoted(workspace_id), id = quoted(artifact_id), number, upload;
  std::vector<std::pair<std::string_view, std::string_view>> fields = {{"workspace_id", ws},
                                                                       {"artifact_id", id}};
  if ((kind == "published" || kind == "upload") && artifact_store_) {
    if (auto rec = artifact_store_->Get(workspace_id, artifact_id); rec.ok()) {
      if (kind == "published") {
        number = std::to_string(rec->version);
        fields.emplace_back("version", number);
      } else if (!rec->versions.empty()) {
        number = std::to_string(rec->versions.back().version);
        upload = quoted(rec->versions.back().upload.state);
        fields.emplace_back("version", number);
        fields.emplace_back("upload", upload);
      }
    }
  } else if (kind == "remote" && artifact_store_) {
    if (auto rec = artifact_store_->Get(workspace_id, artifact_id); rec.ok()) {
      fields.emplace_back("shared", rec->shared ? "true" : "false");
    }
  } else if (kind == "deleted") {
    fields.emplace_back("deleted", "true");
  } else if (kind == "comments") {
    fields.emplace_back("comments", "true");
  }
  broadcastWhere(
      2,
      [](const ControlConn& c) {
        const auto* conn = dynamic_cast<const ControlConnection*>(&c);
        return conn && conn->view().artifacts;
      },
      EventFrame("artifacts.changed", fields));
}

void Server::openArtifactStore(const std::string& state_path) {
  if (state_path.empty()) return;
  auto opened = store::Store::Open(state_path);
  if (!opened.ok()) {
    Logf("kevro: artifacts: cannot open the store beside {}: {}",
         std::filesystem::path(state_path).parent_path().string(), opened.error());
    return;
  }
  artifact_store_ = *opened;
  artifact_store_->OnChange([this](const std::string& ws, const std::string& id,
                                   const std::string& kind) { artifactChanged(ws, id, kind); });
  pruneArtifacts();
}

void Server::pruneArtifacts() {
  std::set<std::string> ids;
  for (const state::Workspace& w : store_->SnapshotRev().state.workspaces) ids.insert(w.id);
  store::PruneResult r =
      artifact_store_->Prune([&](const std::string& ws) { return ids.contains(ws); });
  if (r.err) {
    Logf("kevro: artifacts: sweep of removed workspaces failed: {}", r.err);
  } else if (r.removed > 0) {
    Logf("kevro: artifacts: removed {} artifacts of workspaces that no longer exist", r.removed);
  }
}

void Server::deleteWorkspaceArtifacts(const std::string& workspace_id) {
  if (!artifact_store_) return;
  if (Error err = artifact_store_->DeleteWorkspace(workspace_id)) {
    Logf("kevro: artifacts: delete the artifacts of deleted workspace {}: {}", workspace_id, err);
  }
}

HandlerResult ServerControlHost::artifactRequest(ControlRequest& req) {
  return server_->dispatchArtifacts(req);
}
bool ServerControlHost::hasArtifactStore() { return server_->artifactStore() != nullptr; }
void ServerControlHost::workspaceDeleted(const std::string& workspace_id) {
  server_->deleteWorkspaceArtifacts(workspace_id);
}

}  // namespace rorara::server
