// The device registry (devices.json): records, scopes, revocation and last-seen stamps.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pki/pki.h"

namespace rorara::pki {

const Error ErrUnknownDevice = Sentinel("unknown device");
const Error ErrPeerDevice = Sentinel("a peer's scope is fixed; revoke it instead");
const Error ErrNotDeviceScope = Sentinel("peer is not a device scope");

namespace {

struct DeviceFile {
  std::string serial;
  std::string name;
  std::string created_at;
  bool revoked = false;
  std::optional<std::vector<std::string>> scopes;
  bool grandfathered = false;
  std::optional<std::vector<std::string>> granted;
  std::string last_seen;
  std::string enroll_key;
  bool peer = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("serial", &DeviceFile::serial),
                           json::Field("name", &DeviceFile::name),
                           json::Field("created_at", &DeviceFile::created_at),
                           json::Field("revoked", &DeviceFile::revoked),
                           json::Field("scopes", &DeviceFile::scopes, json::kOmitEmpty),
                           json::Field("grandfathered", &DeviceFile::grandfathered, json::kOmitEmpty),
                           json::Field("granted", &DeviceFile::granted, json::kOmitEmpty),
                           json::Field("last_seen", &DeviceFile::last_seen, json::kOmitEmpty),
                           json::Field("enroll_key", &DeviceFile::enroll_key, json::kOmitEmpty),
                           json::Field("peer", &DeviceFile::peer, json::kOmitEmpty));
  }
};

struct PreauthFile {
  std::string key;
  std::string name;
  std::vector<std::string> scopes;
  std::string created_at;
  std::string expires_at;
  std::string issued_by;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("key", &PreauthFile::key),
                           json::Field("name", &PreauthFile::name),
                           json::Field("scopes", &PreauthFile::scopes),
                           json::Field("created_at", &PreauthFile::created_at),
                           json::Field("expires_at", &PreauthFile::expires_at),
                           json::Field("issued_by", &PreauthFile::issued_by, json::kOmitEmpty));
  }
};

struct RegistryFile {
  int version = 1;
  std::optional<std::vector<DeviceFile>> devices;
  std::vector<PreauthFile> preauthorizations;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("version", &RegistryFile::version),
        json::Field("devices", &RegistryFile::devices),
        json::Field("preauthorizations", &RegistryFile::preauthorizations, json::kOmitEmpty));
  }
};

Result<SystemTime> TimeOf(const std::string& text, std::string_view what) {
  Result<SystemTime> t = ParseRFC3339(text);
  if (!t.ok()) return Errorf("{}: {}", what, t.error());
  return t;
}

bool ReadWhole(const std::string& path, std::string& out, int& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = errno;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

Result<Device> FromFile(const DeviceFile& f) {
  Device d;
  d.serial = f.serial;
  d.name = f.name;
  ASSIGN_OR_RETURN(d.created_at, TimeOf(f.created_at, "created_at"));
  d.revoked = f.revoked;
  if (!f.scopes) {
    d.scopes = AllScopes();
    d.grandfathered = true;
  } else {
    d.scopes = *f.scopes;
    d.grandfathered = f.grandfathered;
  }
  d.scopes = NormalizeScopes(d.scopes);
  d.granted = NormalizeScopes(f.granted ? *f.granted : d.scopes);
  if (!f.last_seen.empty()) {
    ASSIGN_OR_RETURN(SystemTime seen, TimeOf(f.last_seen, "last_seen"));
    d.last_seen = seen;
  }
  d.enroll_key = f.enroll_key;
  d.peer = f.peer || d.scopes == std::vector<std::string>{"peer"};
  return d;
}

DeviceFile ToFile(const Device& d) {
  DeviceFile f;
  f.serial = d.serial;
  f.name = d.name;
  f.created_at = FormatRFC3339Nano(d.created_at);
  f.revoked = d.revoked;
  if (!d.scopes.empty()) f.scopes = d.scopes;
  f.grandfathered = d.grandfathered;
  if (!d.granted.empty()) f.granted = d.granted;
  if (d.last_seen) f.last_seen = FormatRFC3339Nano(*d.last_seen);
  f.enroll_key = d.enroll_key;
  f.peer = d.peer;
  return f;
}

struct DeviceListFile {
  std::vector<DeviceFile> devices;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("devices", &DeviceListFile::devices));
  }
};

}  // namespace

Result<std::string> DevicesJSON(const std::vector<Device>& devices) {
  DeviceListFile list;
  for (const auto& d : devices) list.devices.push_back(ToFile(d));
  return json::Encode(list);
}

Result<std::vector<Device>> DecodeDevicesJSON(std::string_view text) {
  DeviceListFile list;
  if (Error err = json::Decode(text, list)) return err;
  std::vector<Device> out;
  for (const auto& f : list.devices) {
    ASSIGN_OR_RETURN(Device d, FromFile(f));
    out.push_back(std::move(d));
  }
  return out;
}

const std::vector<std::string>& AllScopes() {
  static const std::vector<std::string> kAll{"agent", "machine", "terminal", "view", "workspace"};
  return kAll;
}

const std::vector<std::string>& DefaultScopes() {
  static const std::vector<std::string> kDefault{"agent", "terminal", "view", "workspace"};
  return kDefault;
}

bool IsDeviceScope(std::string_view word) {
  const auto& all = AllScopes();
  return std::find(all.begin(), all.end(), word) != all.end();
}

std::vector<std::string> NormalizeScopes(const std::vector<std::string>& words) {
  if (std::find(words.begin(), words.end(), "peer") != words.end()) return {"peer"};
  std::vector<std::string> out{"view"};
  for (const auto& w : words) {
    if (IsDeviceScope(w)) out.push_back(w);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool IssuerCovers(const std::vector<std::string>& scopes, const Preauth& p) {
  auto has = [&](std::string_view s) {
    return std::find(scopes.begin(), scopes.end(), s) != scopes.end();
  };
  if (!has("machine")) return false;
  for (const auto& s : p.scopes) {
    if (s != "peer" && !has(s)) return false;
  }
  return true;
}

Result<std::unique_ptr<Registry>> Registry::Open(const std::string& path) {
  std::unique_ptr<Registry> r(new Registry());
  r->path_ = path;
  if (path.empty()) return r;
  std::string text;
  int err = 0;
  if (!ReadWhole(path, text, err)) {
    if (err == ENOENT) return r;
    return Errorf("read device registry {}: {}", path, Errno(err));
  }
  RegistryFile file;
  if (Error e = json::Decode(text, file)) return Errorf("parse device registry {}: {}", path, e);
  for (auto& f : file.devices.value_or(std::vector<DeviceFile>{})) {
    Result<Device> d = FromFile(f);
    if (!d.ok()) return Errorf("parse device registry {}: {}", path, d.error());
    if (d->last_seen) r->seen_writes_[d->serial] = *d->last_seen;
    r->devices_.push_back(std::move(d).value());
  }
  for (auto& f : file.preauthorizations) {
    Preauth p;
    p.key = f.key;
    p.name = f.name;
    p.scopes = f.scopes;
    Result<SystemTime> c = TimeOf(f.created_at, "created_at");
    Result<SystemTime> e = TimeOf(f.expires_at, "expires_at");
    if (!c.ok() || !e.ok()) {
      return Errorf("parse device registry {}: {}", path, c.ok() ? e.error() : c.error());
    }
    p.created_at = *c;
    p.expires_at = *e;
    p.issued_by = f.issued_by;
    r->preauths_.push_back(std::move(p));
  }
  return r;
}

Error Registry::saveLocked() {
  if (path_.empty()) return {};
  RegistryFile file;
  file.devices.emplace();
  for (const auto& d : devices_) file.devices->push_back(ToFile(d));
  for (const auto& p : preauths_) {
    file.preauthorizations.push_back({p.key, p.name, p.scopes, FormatRFC3339Nano(p.created_at),
                                      FormatRFC3339Nano(p.expires_at), p.issued_by});
  }
  json::EncodeOptions opts;
  opts.indent = 2;
  Result<std::string> text = json::Encode(file, opts);
  if (!text.ok()) return Errorf("encode device registry: {}", text.error());
  std::string dir = path_.substr(0, path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/'));
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("create registry directory {}: {}", dir, ec.message());
  }
  return AtomicWrite(path_, *text, ".devices-*.json", 0600);
}

Device* Registry::findLocked(const std::string& serial) {
  for (auto& d : devices_) {
    if (d.serial == serial) return &d;
  }
  return nullptr;
}

std::vector<Device> Registry::List() const {
  std::lock_guard lock(mu_);
  return devices_;
}

std::optional<Device> Registry::Lookup(const std::string& serial) const {
  std::lock_guard lock(mu_);
  for (const auto& d : devices_) {
    if (d.serial == serial) return d;
  }
  return std::nullopt;
}

bool Registry::Allowed(const std::string& serial) const {
  std::lock_guard lock(mu_);
  for (const auto& d : devices_) {
    if (d.serial == serial) return !d.revoked;
  }
  return false;
}

Error Registry::Add(Device d) {
  if (std::find(d.scopes.begin(), d.scopes.end(), "peer") != d.scopes.end() && !d.peer) {
    return ErrNotDeviceScope;
  }
  if (d.scopes.empty()) d.scopes = DefaultScopes();
  d.scopes = NormalizeScopes(d.scopes);
  d.granted = d.scopes;
  std::lock_guard lock(mu_);
  devices_.push_back(std::move(d));
  if (Error err = saveLocked()) {
    devices_.pop_back();
    return err;
  }
  return {};
}

std::vector<Preauth> Registry::dropIssuerPreauthsLocked(const std::string& serial,
                                                        const std::vector<std::string>& scopes,
                                                        bool revoked) {
  std::vector<Preauth> prev = preauths_;
  std::vector<Preauth> next;
  for (auto& p : preauths_) {
    if (p.issued_by != serial || (!revoked && IssuerCovers(scopes, p))) next.push_back(p);
  }
  preauths_ = std::move(next);
  return prev;
}

Error Registry::Revoke(const std::string& serial) {
  std::lock_guard lock(mu_);
  Device* d = findLocked(serial);
  if (!d) return Errorf("no device {}: {}", serial, ErrUnknownDevice);
  if (d->revoked) return {};
  d->revoked = true;
  std::vector<Preauth> prev = dropIssuerPreauthsLocked(serial, {}, true);
  if (Error err = saveLocked()) {
    d->revoked = false;
    preauths_ = std::move(prev);
    return err;
  }
  return {};
}

Error Registry::SetScopes(const std::string& serial, const std::vector<std::string>& scopes) {
  if (std::find(scopes.begin(), scopes.end(), "peer") != scopes.end()) return ErrNotDeviceScope;
  std::vector<std::string> norm = NormalizeScopes(scopes);
  std::lock_guard lock(mu_);
  Device* d = findLocked(serial);
  if (!d) return Errorf("no device {}: {}", serial, ErrUnknownDevice);
  if (d->peer) return ErrPeerDevice;
  Device before = *d;
  d->scopes = norm;
  d->granted = norm;
  d->grandfathered = false;
  std::vector<Preauth> prev = dropIssuerPreauthsLocked(serial, norm, false);
  if (Error err = saveLocked()) {
    *d = std::move(before);
    preauths_ = std::move(prev);
    return err;
  }
  return {};
}

Result<bool> Registry::SetFleetScopes(const std::string& serial,
                                      const std::vector<std::string>& tmpl) {
  std::lock_guard lock(mu_);
  Device* d = findLocked(serial);
  if (!d) return Errorf("no device {}: {}", serial, ErrUnknownDevice);
  if (d->peer) return false;
  std::vector<std::string> picked;
  for (const auto& s : tmpl) {
    if (std::find(d->granted.begin(), d->granted.end(), s) != d->granted.end()) {
      picked.push_back(s);
    }
  }
  std::vector<std::string> norm = NormalizeScopes(picked);
  if (norm == d->scopes) return false;
  std::vector<std::string> before = d->scopes;
  d->scopes = norm;
  std::vector<Preauth> prev = dropIssuerPreauthsLocked(serial, norm, false);
  if (Error err = saveLocked()) {
    d->scopes = std::move(before);
    preauths_ = std::move(prev);
    return err;
  }
  return true;
}

Error Registry::MarkSeen(const std::string& serial, SystemTime t) {
  std::lock_guard lock(mu_);
  Device* d = findLocked(serial);
  if (!d) return Errorf("no device {}: {}", serial, ErrUnknownDevice);
  std::optional<SystemTime> before = d->last_seen;
  d->last_seen = t;
  auto it = seen_writes_.find(serial);
  if (it != seen_writes_.end() && t - it->second < std::chrono::seconds(60)) return {};
  if (Error err = saveLocked()) {
    d->last_seen = before;
    return err;
  }
  seen_writes_[serial] = t;
  return {};
}

}  // namespace rorara::pki
