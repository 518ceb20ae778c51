#include "internal/server/machine/machine_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/fsutil/paths.h"
#include "internal/server/control/control_frames.h"
#include "internal/state/model.h"
#include "internal/state/statefile.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

std::string BesideState(const std::string& state_path, std::string_view name) {
  std::string dir = fsutil::ParentPath(fsutil::CleanPath(state_path));
  return dir + "/" + std::string(name);
}

std::string NewMachineID() {
  auto bytes = TryRandomBytes(16);
  if (!bytes.ok()) {
    Logf("kevro: read random bytes for machine id: {}", bytes.error());
    std::_Exit(1);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "m_";
  for (unsigned char c : *bytes) {
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 15]);
  }
  return id;
}

void WriteMachineID(const std::string& path, const std::string& id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(path.c_str()) != 0) {
    Logf("kevro: {} is a directory: {}", path, std::strerror(errno));
    return;
  }
  if (Error err = fsutil::AtomicWriteFileDurable(path, id + "\n")) {
    Logf("kevro: write {}: {}", path, err);
  }
}

// A control character in the wide sense a name must not hold.
bool ControlRune(const DecodedRune& d) {
  if (d.rune == kRuneError && d.size <= 1) return true;  // not UTF-8
  char32_t r = d.rune;
  if (r < 32 || (r >= 127 && r <= 159)) return true;
  int8_t type = u_charType(static_cast<UChar32>(r));
  return type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    i += d.size;
    ++n;
  }
  return n;
}

// The first max runes of s.
std::string_view FirstRunes(std::string_view s, size_t max) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < max; ++n) i += DecodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

struct MachineDocument {
  std::string name;
  RORARA_JSON_RECORD(MachineDocument);
};
RORARA_JSON_FIELDS(MachineDocument, json::Field("name", &S::name));

}  // namespace

std::string OpenMachineID(const std::string& state_path) {
  if (state_path.empty()) return NewMachineID();
  const std::string path = BesideState(state_path, "machine-id");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      Logf("kevro: stat {}: {}; using an id for this run only", path, std::strerror(errno));
      return NewMachineID();
    }
  } else if (!S_ISREG(st.st_mode)) {
    Logf("kevro: {} is not a regular file; generating a new machine id", path);
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) {
      Logf("kevro: read {}: {}; using an id for this run only", path, std::strerror(errno));
      return NewMachineID();
    }
    if (fd >= 0) {
      char buf[129];
      size_t got = 0;
      while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int e = errno;
          ::close(fd);
          Logf("kevro: read {}: {}; using an id for this run only", path, std::strerror(e));
          return NewMachineID();
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      std::string_view content = TrimSpace(std::string_view(buf, got));
      if (got <= 128 && state::MatchesMachineID(content)) return std::string(content);
      Logf("kevro: {} does not hold a machine id; generating a new one", path);
    }
  }
  std::string id = NewMachineID();
  WriteMachineID(path, id);
  return id;
}

std::string DefaultMachineNameFor(std::string_view host_name) {
  std::string_view name = TrimSpace(host_name);
  if (RuneCount(name) > kMaxMachineName) name = TrimSpace(FirstRunes(name, kMaxMachineName));
  // A host name the rename check would refuse never becomes the machine's name.
  if (!ValidateMachineName(name).ok()) return "rorara";
  return std::string(name);
}

std::string DefaultMachineName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "rorara";
  return DefaultMachineNameFor(buf);
}

Result<std::string> ValidateMachineName(std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  if (name.empty()) return BadRequest("name is required");
  size_t count = RuneCount(name);
  if (count > kMaxMachineName) {
    return BadRequest(
        fmt::format("name is {} characters, over the {} character limit", count, kMaxMachineName));
  }
  for (size_t i = 0; i < name.size();) {
    DecodedRune d = DecodeRune(name.substr(i));
    if (ControlRune(d)) return BadRequest("name must not contain control characters");
    i += d.size;
  }
  return std::string(name);
}

MachineNameStore::MachineNameStore(const std::string& state_path) : name_(DefaultMachineName()) {
  if (state_path.empty()) return;
  path_ = BesideState(state_path, "machine.json");
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  MachineDocument doc;
  if (json::Decode(ss.str(), doc)) return;
  // The file passes the same check as a rename, or the default stands.
  auto name = ValidateMachineName(doc.name);
  if (!name.ok()) return;
  name_ = *name;
  is_default_ = false;
}

std::pair<std::string, bool> MachineNameStore::get() const {
  std::lock_guard lock(mu_);
  return {name_, is_default_};
}

Error MachineNameStore::set(const std::string& name) {
  std::lock_guard lock(mu_);
  name_ = name;
  is_default_ = false;
  if (path_.empty()) return {};
  return fsutil::AtomicWriteJSONDurable(path_, MachineDocument{name});
}

}  // namespace rorara::server
