// panemedia: the images an agent pane shows (kept per pane, fetched by clients in chunks by
// id) and the images a person attaches (saved as files the agent CLI reads); calls base only.
//
// Both stores keep at most 64 MiB per pane folder, evicting the oldest files first, take only
// PNG, JPEG, GIF and WebP by content and name files by a SHA-256 of it. Each store's mutex is
// held across every folder operation, so an eviction never races a read of the same pane.
// Refs, Resolve and Sniff hold no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace rorara::panemedia {

extern const Error ErrNotImage;   // "not a PNG, JPEG, GIF or WebP image"
extern const Error ErrTooLarge;   // "the image is larger than 25 MiB"
extern const Error ErrNotFound;   // "the image is no longer kept"
extern const Error ErrBadOffset;  // "offset is outside the image"
extern const Error ErrOutside;    // "the file is outside the pane's folder"

inline constexpr int64_t kMaxImageBytes = 26214400;  // 25 MiB
inline constexpr int64_t kMaxPaneBytes = 67108864;   // 64 MiB
inline constexpr int64_t kChunkBytes = 524288;
inline constexpr size_t kMaxRefs = 8;

struct Image {
  std::string id;  // 32 lowercase hex digits
  std::string media_type;
  int64_t bytes = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Image&) const = default;
};

struct Chunk {
  std::string media_type;
  int64_t bytes = 0;  // the whole image
  int64_t offset = 0;
  std::string data;
  bool done = false;
};

struct File {
  std::string path;  // real path
  std::string name;  // base name
  std::string media_type;
  std::string data;
};

// The media type of data when it sniffs as one of the four image types, else ErrNotImage.
Result<std::string> Sniff(std::string_view data);
bool Allowed(std::string_view media_type);
bool ValidID(std::string_view id);
bool ValidPaneID(std::string_view id);
// Width and height from a PNG, JPEG or GIF header; zeros when it cannot be read.
std::pair<int64_t, int64_t> Dimensions(std::string_view media_type, std::string_view data);

// The per-pane media store.
class Store {
 public:
  // None for an empty folder.
  static std::unique_ptr<Store> Open(const std::string& dir, int64_t max_pane = kMaxPaneBytes);
  Result<Image> Put(const std::string& pane_id, std::string_view media_type, std::string_view data);
  Result<Chunk> ChunkAt(const std::string& pane_id, const std::string& image_id, int64_t offset);
  void RemovePane(const std::string& pane_id);
  const std::string& dir() const { return dir_; }

 private:
  Store(std::string dir, int64_t max_pane) : dir_(std::move(dir)), max_pane_(max_pane) {}
  std::string dir_;
  int64_t max_pane_;
  std::mutex mu_;
};

// The per-pane attachment folders.
class Attachments {
 public:
  static std::unique_ptr<Attachments> Open(const std::string& dir,
                                           int64_t max_pane = kMaxPaneBytes);
  // The pane's folder, made when missing.
  Result<std::string> Dir(const std::string& pane_id);
  // Writes an attachment and returns its full path.
  Result<std::string> Save(const std::string& pane_id, std::string_view name,
                           std::string_view media_type, std::string_view data);
  void RemovePane(const std::string& pane_id);

 private:
  Attachments(std::string dir, int64_t max_pane) : dir_(std::move(dir)), max_pane_(max_pane) {}
  std::string dir_;
  int64_t max_pane_;
  std::mutex mu_;
};

// The stem an attachment's file name is made from.
std::string AttachStem(std::string_view name);

// At most 8 distinct image references in an agent's text, outside fenced code: Markdown link
// and image targets first, then bare words.
std::vector<std::string> Refs(std::string_view text);
// Reads a referenced local image: a relative reference is taken from cwd, and the real file
// must lie strictly inside one of roots.
Result<File> Resolve(std::string_view ref, const std::string& cwd,
                     const std::vector<std::string>& roots);

}  // namespace rorara::panemedia
