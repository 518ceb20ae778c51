// Prompts to an agent pane: the one delivery routine every source goes through, the send
// itself, a person's prompt from the pane stream (held, queued, sent, or restarting a
// stopped session first), and the image decoding of client frames.
#include <thread>

#include "internal/agent/log.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/agents/agent_title.h"
#include "internal/server/panes/pane_media.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr size_t kMaxImageBytes = 1048576;

}  // namespace

Result<std::vector<agent::Image>> DecodeImages(const std::vector<AgentImageFrame>& frames) {
  std::vector<agent::Image> out;
  for (const auto& f : frames) {
    if (f.media_type != "image/png" && f.media_type != "image/jpeg" &&
        f.media_type != "image/gif" && f.media_type != "image/webp") {
      return Errorf("image media_type {} is not one of image/png, image/jpeg, image/gif, image/webp",
                    Quote(f.media_type));
    }
    if (f.data.size() / 4 * 3 > kMaxImageBytes + 2) {
      return Errorf("image is larger than {} bytes", kMaxImageBytes);
    }
    auto bytes = Base64Decode(f.data);
    if (!bytes) return Errorf("image data is not base64: illegal base64 data");
    if (bytes->size() > kMaxImageBytes) return Errorf("image is larger than {} bytes", kMaxImageBytes);
    out.push_back(agent::Image{f.media_type, std::move(*bytes), f.name});
  }
  return out;
}

bool AgentPanes::deliver(const std::shared_ptr<AgentRun>& run, agent::UserMessage msg,
                         const AgentSendOpts& opts, Error* err_out) {
  if (!opts.sent_id.empty() && msg.sent_id.empty()) msg.sent_id = opts.sent_id;
  // Reservations of a Codex session enter its work queue in the order they were made.
  std::unique_lock admission(run->codex_admission);
  auto reserved = run->sessionForSend(opts.daemon);
  if (reserved.ok() && dynamic_cast<agent::BlockingInput*>(reserved->sess.get())) {
    return queueCodexSend(run, std::move(admission), *reserved, std::move(msg), opts);
  }
  admission.unlock();
  if (!reserved.ok()) {
    const std::string text = reserved.error().text();
    if (text == "the prompt was not sent: the session is being archived") {
      run->log->Append(SessionNote(text));
      if (err_out) *err_out = reserved.error();
      return false;
    }
    if (text == "the person stopped the turn") {
      if (err_out) *err_out = reserved.error();
      return false;
    }
    if (opts.hold_for_move &&
        run->holdWhileStarting(std::move(msg), false) == SendDisposition::kHeld) {
      if (opts.held) opts.held();
      publishQueued(run);
      return false;
    }
    // A parked pane is started again for the prompt by the park feature (seam).
    Logf("kevro: agent pane {}: dropping prompt, no live session", run->pane_id);
    return false;
  }
  bool delivered = performSend(run, *reserved, std::move(msg), opts);
  run->sendDone();
  return delivered;
}

bool AgentPanes::performSend(const std::shared_ptr<AgentRun>& run, const ReservedSend& r,
                             agent::UserMessage msg, const AgentSendOpts& opts) {
  const std::string& id = run->pane_id;
  agent::Event ev;
  ev.type = "message.user";
  ev.at = NowMS();
  ev.text = msg.text;
  for (const auto& img : msg.images) {
    agent::ImageMeta meta;
    meta.media_type = img.media_type;
    meta.bytes = static_cast<int64_t>(img.data.size());
    meta.name = img.name;
    ev.images.push_back(std::move(meta));
  }
  ev.ref = msg.ref;
  ev.origin = msg.origin;
  // A steer that went out as a prompt did not join a turn.
  ev.steered = msg.steer ? std::optional<bool>(false) : std::nullopt;
  if (auto* ids = dynamic_cast<agent::MessageIDs*>(r.sess.get()); ids && msg.id.empty()) {
    if (auto made = ids->NewMessageID(); made.ok()) {
      msg.id = *made;
      ev.message_id = *made;
    }
  }
  ev.message_id = msg.id;
  // Message origins between sessions are attached here by the coordination host (seam).
  bool current = run->withCurrentSend(r.sess, r.gen, [&] { run->log->Append(ev); });
  if (!current) {
    run->log->Append(SessionNote(
        "a prompt you sent was never delivered: the session changed before it was sent"));
    return false;
  }
  const int64_t delivered_at = run->reply.delivered();
  run->turns.prompted(ev.at);
  if (!opts.daemon) {
    std::string title = firstMessageTitle(msg.text);
    if (!title.empty()) {
      auto lock = srv.panes_->renameLock(id, true);
      std::lock_guard guard(*lock);
      bool changed = false;
      if (auto pane = srv.store_->GetPane(id); pane && pane->title.empty()) {
        changed |= srv.store_->SetPaneAutoTitle(id, title);
      }
      if (auto tab = sanitiseTabName(title); tab.ok()) {
        changed |= srv.store_->SetTabAutoNameForPane(id, *tab);
      }
      if (changed) srv.broadcastState();
    }
  }
  // Attached images also travel as files the CLI can read.
  msg = srv.media().withSavedAttachments(id, std::move(msg));
  if (Error err = r.sess->Send(msg)) {
    run->reply.undelivered(delivered_at);
    bool still = run->withCurrentSend(r.sess, r.gen, [&] {
      srv.store_->ClearAgentWorkingSince(id);
      run->log->Append(SessionNote("sending the prompt to the CLI failed: " + err.text()));
    });
    if (still) {
      srv.broadcastState();
      Logf("kevro: agent pane {} send: {}", id, err);
    } else {
      // The session ended while the prompt was on its way; the exit reported only the
      // prompts still queued, so this one is reported here.
      run->log->Append(SessionNote(
          "a prompt you sent was never delivered: the session ended before it was sent"));
    }
    return false;
  }
  Logf("kevro: agent pane {}: prompt accepted by CLI", id);
  if (srv.store_->AnswerAssignmentPrompt(id, ev.origin.empty() ? "daemon" : ev.origin, ev.at)) {
    srv.broadcastState();
  }
  if (run->acknowledgeSend(r, [&] { srv.store_->SetAgentTurn(id, "running"); })) {
    srv.broadcastState();
  }
  return true;
}

void AgentPanes::deliverPrompt(AgentStream* stream, const std::shared_ptr<AgentRun>& run,
                               agent::UserMessage msg) {
  (void)stream;
  const std::string& id = run->pane_id;
  if (!run->sessionWithGen()) {
    auto pane = srv.store_->GetPane(id);
    if (!pane) return;
    SendDisposition d = run->holdWhileStarting(msg, pane->status == "running");
    if (d == SendDisposition::kArchiving) {
      run->log->Append(SessionNote("the prompt was not sent: the session is being archived"));
      return;
    }
    if (d == SendDisposition::kHeld) {
      publishQueued(run);
      return;
    }
    if (d == SendDisposition::kNotHeld) {
      if (Error err = restartPane(id, false)) {
        Logf("kevro: agent pane {}: restart for send: {}", id, err);
        if (std::string note = PaneLimitNote(err); !note.empty()) {
          run->log->Append(SessionNote(std::move(note)));
        }
        return;
      }
      srv.broadcastState();
    }
  }
  auto now = run->enqueue(msg);
  if (!now.ok()) {
    run->log->Append(SessionNote(now.error().text()));
    return;
  }
  if (!*now) {
    publishQueued(run);
    return;
  }
  // Sent in the background: a full input pipe must not hold up the stream.
  pumps.Add();
  std::thread([this, run, msg = std::move(msg)]() mutable {
    AgentSendOpts opts;
    opts.hold_for_move = true;
    opts.async = true;
    deliver(run, std::move(msg), opts);
    pumps.Done();
  }).detach();
}

}  // namespace rorara::server
