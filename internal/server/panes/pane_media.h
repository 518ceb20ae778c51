// pane media: the images agent panes show, kept per pane and fetched in chunks by id, and the
// images a person attaches, saved as files the CLI reads; calls panemedia and the store.
//
// Every agent event passes through mediaEvents on its pump before it is applied. mu_ guards
// the turn texts only and is never held while a store or the media store is called.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/agent/event.h"
#include "internal/server/control/control_host.h"

namespace rorara::panemedia {
class Store;
class Attachments;
}  // namespace rorara::panemedia

namespace rorara::server {

struct ControlRequest;
class Server;

class PaneMedia {
 public:
  // No stores without a state file path.
  PaneMedia(Server& srv, const std::string& state_path);
  ~PaneMedia();

  // The events to apply in place of ev, in order.
  std::vector<agent::Event> mediaEvents(const std::string& pane_id, agent::Event ev);
  // The images with their bytes kept in the media store and dropped from the records.
  std::vector<agent::ImageMeta> keepImages(const std::string& pane_id,
                                           std::vector<agent::ImageMeta> images);
  // The pane is closed for good: its turn text, media and attachments go.
  void forgetMedia(const std::string& pane_id);
  // pane.media.get.
  HandlerResult get(const ControlRequest& req);

  // Claude's attachment folder of the pane (made when missing); empty for other vendors.
  std::string attachmentDirFor(const std::string& vendor, const std::string& pane_id);
  // The message with the saved files' locations added to its text.
  agent::UserMessage withSavedAttachments(const std::string& pane_id, agent::UserMessage msg);

 private:
  void noteTurnText(const std::string& pane_id, const std::vector<agent::Block>& blocks);
  std::string takeTurnText(const std::string& pane_id);
  std::optional<agent::Event> namedImages(const std::string& pane_id, int64_t at);

  Server& srv_;
  std::unique_ptr<panemedia::Store> media_;
  std::unique_ptr<panemedia::Attachments> attachments_;
  std::mutex mu_;
  std::map<std::string, std::string> text_;  // guarded by mu_
};

}  // namespace rorara::server
