// artifact_publish: a new artifact or a new version of one from the files of one call.
#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "internal/artifacts/validate/validate.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/plugin/artifacts/artifacts.h"

namespace rorara::plugin::artifacts {

namespace validate = rorara::artifacts::validate;

namespace {

constexpr int kMaxCallFiles = 200;
constexpr int64_t kMaxCallContent = 786432;

struct publishFile {
  std::string path;
  std::optional<std::string> content;
  std::string encoding;
  std::optional<std::string> source;
  std::optional<int64_t> offset;
  std::string data;  // not JSON
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("path", &publishFile::path), json::Field("content", &publishFile::content),
        json::Field("encoding", &publishFile::encoding),
        json::Field("source", &publishFile::source), json::Field("offset", &publishFile::offset));
  }
};

struct publishArgs {
  std::string artifact_id;
  std::optional<int64_t> base_version;
  std::string title;
  std::string description;
  std::string icon;
  std::vector<publishFile> files;
  std::string document;
  bool staged = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("artifact_id", &publishArgs::artifact_id),
                           json::Field("base_version", &publishArgs::base_version),
                           json::Field("title", &publishArgs::title),
                           json::Field("description", &publishArgs::description),
                           json::Field("icon", &publishArgs::icon),
                           json::Field("files", &publishArgs::files),
                           json::Field("document", &publishArgs::document),
                           json::Field("staged", &publishArgs::staged));
  }
};

Error bad(std::string field, std::string message, std::string path = "") {
  return toolError(ToolError{.code = "bad_request",
                             .message = std::move(message),
                             .field = std::move(field),
                             .path = std::move(path)});
}

Error checkCallPaths(const std::vector<publishFile>& files) {
  if (files.size() > static_cast<size_t>(kMaxCallFiles)) {
    return bad("files", fmt::format("one call names at most {} files, this one names {}",
                                    kMaxCallFiles, files.size()));
  }
  std::set<std::string> seen;
  for (const publishFile& f : files) {
    if (!seen.insert(ToLower(f.path)).second) {
      return bad(
          "files",
          fmt::format("path {} is named twice in this call: name each path once", Quote(f.path)),
          f.path);
    }
  }
  return {};
}

Error checkShape(const publishFile& f) {
  if (f.content.has_value() == f.source.has_value()) {
    return bad("files",
               "a file carries exactly one of content (the file in the arguments) and source (a "
               "file on disk)",
               f.path);
  }
  if (f.source && !f.encoding.empty()) {
    return bad("encoding",
               "encoding goes with content only; a source file is read as it is on disk", f.path);
  }
  if (f.content && !(f.encoding.empty() || f.encoding == "utf8" || f.encoding == "base64")) {
    return bad("encoding", "encoding is utf8 (the default) or base64", f.path);
  }
  return {};
}

Error checkOffset(const publishFile& f, bool staged) {
  if (!f.offset) return {};
  if (!staged) {
    return bad("offset",
               "offset appends to a file of a staged upload only (artifact_publish with staged: "
               "true, then artifact_upload)",
               f.path);
  }
  if (f.source)
    return bad("offset", "offset goes with content only; a source file is read whole", f.path);
  if (*f.offset < 0)
    return bad("offset", "offset is the staged size to append at, 0 or more", f.path);
  return {};
}

rorara::Result<std::string> decoded(const publishFile& f) {
  if (f.encoding != "base64") return *f.content;
  std::string text;
  for (char c : *f.content) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  auto bytes = Base64Decode(text);
  if (!bytes) return bad("content", "content is not standard padded base64", f.path);
  return std::move(*bytes);
}

Error parseFiles(std::vector<publishFile>& files, bool staged) {
  if (Error err = checkCallPaths(files)) return err;
  int64_t total = 0;
  for (const publishFile& f : files) {
    if (Error err = checkShape(f)) return err;
    if (Error err = checkOffset(f, staged)) return err;
    if (f.content) total += static_cast<int64_t>(f.content->size());
  }
  if (total > kMaxCallContent) {
    return toolError(ToolError{
        .code = "artifact_limit",
        .message = fmt::format(
            "one call can carry up to {} KiB of content, this one has {} KiB: name a file on "
            "disk with source instead of content, or send the files through a staged upload "
            "(artifact_publish with staged: true, then artifact_upload)",
            kMaxCallContent / 1024, (total + 1023) / 1024),
        .limit = "tool_publish_bytes",
        .max = kMaxCallContent,
        .got = total});
  }
  for (publishFile& f : files) {
    if (!f.content) continue;
    ASSIGN_OR_RETURN(f.data, decoded(f));
  }
  return {};
}

rorara::Result<publishArgs> parsePublish(std::string_view raw) {
  publishArgs a;
  if (Error err = decode(raw, a)) return err;
  if (!a.artifact_id.empty() && !a.base_version) {
    return bad("base_version",
               "base_version is required with artifact_id: read the artifact and pass its "
               "current version");
  }
  if (a.artifact_id.empty() && a.base_version) {
    return bad("base_version",
               "base_version goes with artifact_id; omit both to create an artifact");
  }
  if (a.files.empty() && !a.staged) {
    return bad("files",
               "files is required: every file of the version, or staged: true to send them "
               "through artifact_upload");
  }
  if (Error err = parseFiles(a.files, a.staged)) return err;
  return a;
}

// A long path keeps its first 79 and last 80 characters around "…".
std::string middleCut(const std::string& s) {
  if (RuneCount(s) <= 160) return s;
  std::u32string runes;
  for (std::string_view rest = s; !rest.empty();) {
    DecodedRune d = DecodeRune(rest);
    runes.push_back(d.rune);
    rest.remove_prefix(d.size);
  }
  std::string out;
  for (size_t i = 0; i < 79; ++i) AppendRune(out, runes[i]);
  out += "…";
  for (size_t i = runes.size() - 80; i < runes.size(); ++i) AppendRune(out, runes[i]);
  return out;
}

std::string sourcesNote(const std::vector<publishFile>& files, const std::string& cwd) {
  std::vector<std::string> shown;
  for (const publishFile& f : files) {
    if (!f.source) continue;
    std::filesystem::path p(*f.source);
    if (p.is_relative() && !cwd.empty()) p = std::filesystem::path(cwd) / p;
    shown.push_back(Quote(middleCut(p.lexically_normal().string())));
  }
  if (shown.empty()) return {};
  return ", reading " + fmt::format("{}", fmt::join(shown, ", "));
}

}  // namespace

PublishAnswer publishResult(const store::Record& rec) {
  std::string upload = rec.versions.empty() ? "" : rec.versions.back().upload.state;
  return PublishAnswer{rec.id, rec.title, upload.empty() ? "local" : upload, validate::URL(rec.id),
                       rec.version};
}

rorara::Result<std::string> Plugin::publish(std::string_view args, const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(publishArgs a, parsePublish(args));
  if (a.staged) {
    return bad("staged",
               "staged uploads are not served by this daemon yet; send every file in one call");
  }
  store::PublishInput in;
  in.workspace_id = ws.id;
  in.artifact_id = a.artifact_id;
  in.title = a.title;
  in.description = a.description;
  in.icon = a.icon;
  in.document = a.document;
  if (!a.artifact_id.empty()) {
    if (!validate::ValidID(a.artifact_id)) return store::ErrNotFound;
    in.base_version = *a.base_version;
  } else {
    in.owner.pane_id = ws.caller_pane;
    in.owner.vendor_session_id = host_->VendorSessionID(ws.caller_pane);
  }
  int64_t total = 0;
  for (publishFile& f : a.files) {
    if (f.source) {
      return bad("source", "source files are not read by this daemon yet; send the file as content",
                 f.path);
    }
    total += static_cast<int64_t>(f.data.size());
    in.files.push_back(validate::File{f.path, std::move(f.data)});
  }
  if (total > validate::kMaxVersionBytes) {
    return validate::NewLimitError("version_bytes", validate::kMaxVersionBytes, total);
  }
  ASSIGN_OR_RETURN(store::Record rec, host_->Publish(in));
  return encodeResult(publishResult(rec));
}

rorara::Result<plugin::Preview> Plugin::previewPublish(std::string_view args,
                                                       const std::string& cwd) {
  ASSIGN_OR_RETURN(publishArgs a, parsePublish(args));
  std::string line;
  if (a.artifact_id.empty()) {
    line = fmt::format("Publish a new artifact {} ({} files)",
                       Quote(std::string(ClipRunes(a.title, 120))), a.files.size());
  } else {
    line = fmt::format("Publish a new version of artifact {} on version {} ({} files)",
                       validate::ValidID(a.artifact_id) ? a.artifact_id : "(invalid id)",
                       *a.base_version, a.files.size());
  }
  if (a.staged) line += " as a staged upload";
  line += sourcesNote(a.files, cwd);
  plugin::Preview p;
  p.command_line = std::move(line);
  return p;
}

}  // namespace rorara::plugin::artifacts
