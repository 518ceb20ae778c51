#include "internal/server/settings/prefs.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/base/time.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/fsutil/paths.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/machine/machine_identity.h"
#include "internal/server/server.h"

namespace rorara::server {

RORARA_JSON_FIELDS(PrefsDocument, json::Field("prefs", &S::prefs),
                   json::Field("updated_at", &S::updated_at), json::Field("device", &S::device));

namespace {

bool IsJSONObject(std::string_view text) {
  auto doc = json::Document::Parse(text);
  return doc.ok() && doc->root().IsObject();
}

std::string CompactPrefs(const std::string& text) {
  auto c = json::Compact(text);
  return c.ok() ? std::move(c).value() : text;
}

// An answer never carries an empty "prefs".
PrefsDocument Answered(PrefsDocument d) {
  if (d.prefs.text.empty()) d.prefs.text = "{}";
  return d;
}

}  // namespace

PrefsStore::PrefsStore(const std::string& state_path) {
  doc_.prefs.text = "{}";
  if (state_path.empty()) return;
  path_ = fsutil::ParentPath(fsutil::CleanPath(state_path)) + "/prefs.json";
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  PrefsDocument doc;
  if (json::Decode(ss.str(), doc) || !IsJSONObject(doc.prefs.text) || doc.updated_at < 0) {
    std::string aside = path_ + ".corrupt." + FormatStamp(std::chrono::system_clock::now());
    std::rename(path_.c_str(), aside.c_str());
    return;
  }
  doc.prefs.text = CompactPrefs(doc.prefs.text);
  doc_ = std::move(doc);
}

PrefsDocument PrefsStore::get() const {
  std::lock_guard lock(mu_);
  return Answered(doc_);
}

PrefsStore::SetResult PrefsStore::set(PrefsDocument next) {
  std::lock_guard lock(mu_);
  if (next.updated_at < doc_.updated_at) return {Answered(doc_), false, {}};
  next.prefs.text = CompactPrefs(next.prefs.text);
  doc_ = std::move(next);
  Error err;
  if (!path_.empty()) err = fsutil::AtomicWriteJSONDurable(path_, doc_);
  return {Answered(doc_), true, err};
}

Error CheckPrefsSet(const json::Raw& prefs, int64_t updated_at) {
  if (prefs.text.size() > kMaxPrefsBytes) {
    return BadRequest(fmt::format("prefs document is {} bytes, over the {} byte limit",
                                  prefs.text.size(), kMaxPrefsBytes));
  }
  if (!IsJSONObject(prefs.text)) return BadRequest("prefs must be a JSON object");
  if (updated_at < 0) {
    return BadRequest(
        fmt::format("updated_at must be a unix millisecond timestamp, got {}", updated_at));
  }
  return {};
}

bool AnswerPrefs(ControlConnection& conn, ControlRequest& req) {
  auto answer = [&](const Error& err, std::string_view result) {
    Error werr = conn.post(ResponseFrame(req.id, err, result, std::nullopt));
    return werr && (Is(werr, errControlClosed) || Is(werr, errControlOverflow));
  };
  auto* sh = dynamic_cast<ServerControlHost*>(&conn.host());
  Server* srv = sh ? sh->server() : nullptr;
  if (!srv) return answer(Errorf("{}: no preferences store", req.type), {});
  PrefsStore& store = srv->prefs();
  if (req.type == "prefs.get") {
    auto text = json::Encode(store.get());
    return answer(text.ok() ? Error{} : text.error(), text.ok() ? *text : "");
  }
  if (Error err = CheckPrefsSet(req.prefs, req.updated_at)) return answer(err, {});
  // A stamp from the future would outrank every later write, so it is taken as now.
  const int64_t now_ms = UnixMilli(std::chrono::system_clock::now());
  // Without a device registry every writer is this machine.
  PrefsDocument next{req.prefs, std::min(req.updated_at, now_ms),
                     srv->machine().names.get().first};
  PrefsStore::SetResult r = store.set(std::move(next));
  if (r.err) return answer(r.err, {});
  auto text = json::Encode(r.doc);
  if (!text.ok()) return answer(text.error(), {});
  Error werr = conn.post(ResponseFrame(req.id, {}, *text, std::nullopt));
  if (werr) return Is(werr, errControlClosed) || Is(werr, errControlOverflow);
  if (r.applied) {
    PrefsDocument now = store.get();
    json::Writer w;
    w.BeginObject();
    w.Key("type");
    w.String("event");
    w.Key("event");
    w.String("prefs.changed");
    w.Key("updated_at");
    w.Int(now.updated_at);
    w.Key("device");
    w.String(now.device);
    w.EndObject();
    const ControlConn* sender = &conn;
    srv->broadcastWhere(
        2, [sender](const ControlConn& c) { return &c != sender; }, w.Take() + "\n");
  }
  return false;
}

}  // namespace rorara::server
