// Reading version files without following links: every folder below the version folder and
// the file itself are opened relative to their parent with O_NOFOLLOW, and sizes come from
// the open file.
#pragma once

#include <string>

#include "internal/artifacts/store/store.h"

namespace rorara::artifacts::store {

// An open file of a version; closes itself.
struct OpenFile {
  int fd = -1;
  int64_t size = 0;
  int64_t ctime_ns = 0;
  int64_t ino = 0;
  OpenFile() = default;
  OpenFile(OpenFile&& o) noexcept;
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();
};

// Errors read "read artifact file PATH: CAUSE".
Result<OpenFile> openVersionFile(const std::string& vdir, const std::string& path);
// Exactly count bytes at offset; a short read is an error.
Result<std::string> readAt(const OpenFile& f, const std::string& path, int64_t offset,
                           int64_t count);
Result<std::string> readWholeFile(const std::string& vdir, const FileMeta& meta);

}  // namespace rorara::artifacts::store
