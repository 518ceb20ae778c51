#include "internal/plugin/audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/text.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/plugin/callguard/callguard.h"

namespace rorara::plugin::audit {

constexpr auto Line::JsonFields() {
  using S = Line;
  constexpr auto O = json::kOmitEmpty;
  return std::make_tuple(
      json::Field("v", &S::v), json::Field("ts", &S::ts), json::Field("event", &S::event),
      json::Field("plugin", &S::plugin), json::Field("run", &S::run, O),
      json::Field("initiator", &S::initiator), json::Field("pane", &S::pane, O),
      json::Field("workspace", &S::workspace, O), json::Field("provider", &S::provider, O),
      json::Field("device", &S::device, O), json::Field("carrier", &S::carrier, O),
      json::Field("summary", &S::summary), json::Field("decision", &S::decision, O),
      json::Field("exit", &S::exit, O), json::Field("asked", &S::asked, O),
      json::Field("reason", &S::reason, O), json::Field("cmd", &S::cmd, O),
      json::Field("login_grants", &S::login_grants, O),
      json::Field("read_only_grants", &S::read_only_grants, O),
      json::Field("host_grants", &S::host_grants, O),
      json::Field("download_grants", &S::download_grants, O),
      json::Field("terminal_grants", &S::terminal_grants, O),
      json::Field("secret_grants", &S::secret_grants, O),
      json::Field("browser_login_grants", &S::browser_login_grants, O),
      json::Field("session_grants", &S::session_grants, O));
}

namespace {

constexpr size_t kTailBlock = 8192;

Error NotRegular(const std::string& path) { return NewError(path + " is not a regular file"); }

// Opens path only when it is (or will be created as) a regular file: a link, folder, device
// or pipe standing there is refused, also one swapped in between the look and the open.
rorara::Result<int> OpenRegular(const std::string& path, int flags, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return NotRegular(path);
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return NotRegular(path);
    return PathErrno("open", path, err);
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotRegular(path);
  }
  return fd;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Log::Log(std::string path, Clock& clock) : path_(std::move(path)), clock_(&clock) {}

Error Log::Append(const Line& line) {
  Line copy = line;
  copy.v = 2;
  if (copy.ts.empty()) copy.ts = FormatRFC3339(clock_->Now());
  // Summaries often come from plug-ins; the log keeps each on one line.
  copy.summary = callguard::OneLine(copy.summary);
  rorara::Result<std::string> text = json::Encode(copy);
  if (!text.ok()) return Errorf("encode audit line: {}", text.error());
  std::string data = *std::move(text);
  data.push_back('\n');

  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(fsutil::MkdirAll(DirOf(path_)));
  ASSIGN_OR_RETURN(const int fd, OpenRegular(path_, O_WRONLY | O_APPEND | O_CREAT, 0600));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PathErrno("write", path_, err);
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) return PathErrno("close", path_, errno);
  return {};
}

rorara::Result<std::vector<Line>> Log::Tail(int n) {
  std::vector<Line> out;
  if (n <= 0) return out;
  std::lock_guard lock(mu_);
  rorara::Result<int> opened = OpenRegular(path_, O_RDONLY, 0);
  if (!opened.ok()) {
    if (ErrnoOf(opened.error()) == ENOENT) return out;
    return opened.error();
  }
  const int fd = *opened;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return PathErrno("stat", path_, err);
  }

  const auto consider = [&](std::string_view piece) {
    if (TrimSpace(piece).empty()) return;
    Line line;
    if (json::Decode(piece, line)) return;
    out.push_back(std::move(line));
  };

  // Blocks are read from the end backwards. `pending` is the start of the file's text
  // after the current block up to the first newline there: the end of a line whose
  // beginning may lie in an earlier block.
  off_t pos = st.st_size;
  std::string pending;
  bool in_tail = true;  // still inside the piece after the file's last newline
  std::string block;
  while (pos > 0 && out.size() < size_t(n)) {
    const size_t len = size_t(std::min<off_t>(pos, off_t(kTailBlock)));
    pos -= off_t(len);
    block.resize(len);
    size_t got = 0;
    while (got < len) {
      const ssize_t r = ::pread(fd, block.data() + got, len - got, pos + off_t(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        const int err = r < 0 ? errno : EIO;
        ::close(fd);
        return PathErrno("read", path_, err);
      }
      got += size_t(r);
    }
    std::string buf = block + pending;
    if (in_tail) {
      // A line still being written (or an empty piece) is never used.
      const size_t last = buf.rfind('\n');
      if (last == std::string::npos) {
        pending.clear();
        continue;
      }
      buf.resize(last);
      in_tail = false;
    }
    size_t end = buf.size();
    for (size_t nl = buf.rfind('\n', end == 0 ? 0 : end - 1);
         nl != std::string::npos && out.size() < size_t(n);) {
      consider(std::string_view(buf).substr(nl + 1, end - nl - 1));
      end = nl;
      nl = nl == 0 ? std::string::npos : buf.rfind('\n', nl - 1);
    }
    pending = buf.substr(0, end);
    if (pos == 0 && out.size() < size_t(n)) consider(pending);
  }
  ::close(fd);
  return out;
}

std::shared_ptr<Log> Open(std::string_view state_dir, std::string_view plugin_id, Clock& clock) {
  std::string path;
  if (!state_dir.empty()) {
    path.assign(state_dir);
    if (path.back() != '/') path.push_back('/');
  }
  path += "plugins/";
  path += plugin_id;
  path += "/audit.log";
  return std::make_shared<Log>(std::move(path), clock);
}

std::string NewRunID() {
  rorara::Result<std::string> bytes = TryRandomBytes(8);
  if (bytes.ok()) return Hex(*bytes);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{:x}", ns);
}

Line ForCommand(const CommandRun& run) {
  Line line;
  line.event = run.command;
  line.plugin = run.plugin;
  line.initiator = run.initiator;
  line.pane = run.pane;
  line.workspace = run.workspace;
  line.provider = run.provider;
  line.cmd = run.cmd;
  const std::string_view option = TrimSpace(run.option);
  if (option.empty()) {
    line.summary = run.title;
  } else if (run.title.empty()) {
    line.summary = std::string(option);
  } else {
    line.summary = run.title + ": " + std::string(option);
  }
  return line;
}

}  // namespace rorara::plugin::audit

namespace rorara::json {

Error Codec<plugin::audit::Line>::Encode(Writer& w, const plugin::audit::Line& v) {
  return detail::EncodeRecord<plugin::audit::Line,
                              detail::InlineFields<plugin::audit::Line>::kValue>(w, v);
}

Error Codec<plugin::audit::Line>::Decode(const Value& v, plugin::audit::Line& out,
                                         DecodeState& st) {
  if (!v.IsObject()) {
    st.WrongType(v, "object");
    return {};
  }
  return detail::DecodeRecord<plugin::audit::Line,
                              detail::InlineFields<plugin::audit::Line>::kValue>(v, out, st);
}

}  // namespace rorara::json
