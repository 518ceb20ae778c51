// Pane media: images of tool results and replies kept per pane, the images a reply names by
// path attached at turn end, chunked reads for clients, and attachments saved as files.
#include "internal/server/panes/pane_media.h"

#include <filesystem>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/panemedia/panemedia.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr size_t kTurnTextLimit = 262144;

std::string Beside(const std::string& state_path, const char* folder) {
  if (state_path.empty()) return {};
  return (std::filesystem::path(state_path).parent_path() / folder).string();
}

struct MediaChunkResult {
  std::string media_id;
  std::string media_type;
  int64_t bytes = 0;
  int64_t offset = 0;
  std::string data;
  bool done = false;
  static constexpr auto JsonFields() {
    using S = MediaChunkResult;
    return std::make_tuple(json::Field("media_id", &S::media_id),
                           json::Field("media_type", &S::media_type),
                           json::Field("bytes", &S::bytes), json::Field("offset", &S::offset),
                           json::Field("data", &S::data), json::Field("done", &S::done));
  }
};

}  // namespace

PaneMedia::PaneMedia(Server& srv, const std::string& state_path)
    : srv_(srv),
      media_(panemedia::Store::Open(Beside(state_path, "pane-media"))),
      attachments_(panemedia::Attachments::Open(Beside(state_path, "pane-attachments"))) {}

PaneMedia::~PaneMedia() = default;

std::vector<agent::Event> PaneMedia::mediaEvents(const std::string& pane_id, agent::Event ev) {
  std::vector<agent::Event> out;
  if (ev.type == "tool.result") {
    ev.images = keepImages(pane_id, std::move(ev.images));
  } else if (ev.type == "turn.started") {
    takeTurnText(pane_id);
  } else if (ev.type == "turn.finished") {
    if (auto named = namedImages(pane_id, ev.at)) out.push_back(std::move(*named));
  } else if (ev.type == "message.assistant") {
    ev.images = keepImages(pane_id, std::move(ev.images));
    if (agent::MainConversation(ev) && !ev.streaming.value_or(false)) {
      noteTurnText(pane_id, ev.blocks);
    }
  }
  out.push_back(std::move(ev));
  return out;
}

std::vector<agent::ImageMeta> PaneMedia::keepImages(const std::string& pane_id,
                                                    std::vector<agent::ImageMeta> images) {
  for (agent::ImageMeta& img : images) {
    if (img.data.empty()) continue;
    Result<panemedia::Image> kept =
        media_ ? media_->Put(pane_id, img.media_type, img.data) : Result<panemedia::Image>(
                                                                      Errorf("no media store"));
    if (kept.ok()) {
      img.id = kept->id;
      img.media_type = kept->media_type;
      img.bytes = kept->bytes;
      img.width = kept->width;
      img.height = kept->height;
    } else {
      Logf("kevro: agent pane {}: an image was not kept: {}", pane_id, kept.error());
    }
    img.data.clear();
    img.data.shrink_to_fit();
  }
  return images;
}

void PaneMedia::noteTurnText(const std::string& pane_id, const std::vector<agent::Block>& blocks) {
  std::lock_guard lock(mu_);
  std::string& text = text_[pane_id];
  for (const agent::Block& b : blocks) {
    if (b.kind != "text") continue;
    if (text.size() + b.text.size() >= kTurnTextLimit) continue;
    text += "\n";
    text += b.text;
  }
}

std::string PaneMedia::takeTurnText(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  auto it = text_.find(pane_id);
  if (it == text_.end()) return {};
  std::string out = std::move(it->second);
  text_.erase(it);
  return out;
}

std::optional<agent::Event> PaneMedia::namedImages(const std::string& pane_id, int64_t at) {
  std::vector<std::string> refs = panemedia::Refs(takeTurnText(pane_id));
  if (refs.empty()) return std::nullopt;
  state::Store& store = *srv_.store();
  auto pane = store.GetPane(pane_id);
  if (!pane) return std::nullopt;
  std::vector<std::string> roots = {pane->cwd};
  if (auto [ws, ok] = store.WorkspaceIDForPane(pane_id); ok) {
    if (auto folder = store.WorkspaceFolder(ws); folder.ok() && !folder->empty()) {
      roots.push_back(*folder);
    }
  }
  agent::Event out;
  std::vector<std::string> seen;
  for (const std::string& ref : refs) {
    auto file = panemedia::Resolve(ref, pane->cwd, roots);
    if (!file.ok()) {
      Logf("kevro: agent pane {}: not attaching a named image: {}", pane_id, file.error());
      continue;
    }
    if (!media_) continue;
    auto kept = media_->Put(pane_id, file->media_type, file->data);
    if (!kept.ok() || std::find(seen.begin(), seen.end(), kept->id) != seen.end()) continue;
    seen.push_back(kept->id);
    agent::ImageMeta meta;
    meta.id = kept->id;
    meta.media_type = kept->media_type;
    meta.bytes = kept->bytes;
    meta.width = kept->width;
    meta.height = kept->height;
    meta.source = "path";
    meta.name = file->name;
    out.images.push_back(std::move(meta));
  }
  if (out.images.empty()) return std::nullopt;
  out.type = "message.assistant";
  out.at = at;
  out.streaming = false;
  return out;
}

void PaneMedia::forgetMedia(const std::string& pane_id) {
  takeTurnText(pane_id);
  if (media_) media_->RemovePane(pane_id);
  if (attachments_) attachments_->RemovePane(pane_id);
}

HandlerResult PaneMedia::get(const ControlRequest& req) {
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  if (!panemedia::ValidID(req.media_id)) return Fail(BadRequest("media_id is not an image id"));
  if (req.offset < 0) return Fail(BadRequest("offset must not be negative"));
  auto pane = srv_.store()->GetPane(req.pane_id);
  if (!pane || pane->kind != "agent") return Fail(Coded("not_found", "no such agent pane"));
  if (!media_) return Fail(Coded("not_found", panemedia::ErrNotFound.text()));
  auto chunk = media_->ChunkAt(req.pane_id, req.media_id, req.offset);
  if (!chunk.ok()) {
    if (Is(chunk.error(), panemedia::ErrBadOffset)) {
      return Fail(BadRequest(panemedia::ErrBadOffset.text()));
    }
    return Fail(Coded("not_found", panemedia::ErrNotFound.text()));
  }
  MediaChunkResult r{req.media_id, chunk->media_type, chunk->bytes, chunk->offset,
                     Base64Encode(chunk->data), chunk->done};
  auto text = json::Encode(r);
  if (!text.ok()) return Fail(text.error());
  HandlerResult out;
  out.result = std::move(text).value();
  return out;
}

std::string PaneMedia::attachmentDirFor(const std::string& vendor, const std::string& pane_id) {
  if (vendor != "claude" || !attachments_) return {};
  auto dir = attachments_->Dir(pane_id);
  if (!dir.ok()) {
    Logf("kevro: agent pane {}: no attachment folder: {}", pane_id, dir.error());
    return {};
  }
  return *dir;
}

agent::UserMessage PaneMedia::withSavedAttachments(const std::string& pane_id,
                                                   agent::UserMessage msg) {
  if (msg.images.empty() || !attachments_) return msg;
  std::string lines;
  for (const agent::Image& img : msg.images) {
    auto path = attachments_->Save(pane_id, img.name, img.media_type, img.data);
    if (!path.ok()) {
      Logf("kevro: agent pane {}: an attachment was not saved: {}", pane_id, path.error());
      continue;
    }
    if (!lines.empty()) lines += "\n";
    lines += "Attached file saved at " + *path;
  }
  if (lines.empty()) return msg;
  msg.text = msg.text.empty() ? lines : msg.text + "\n\n" + lines;
  return msg;
}

}  // namespace rorara::server
