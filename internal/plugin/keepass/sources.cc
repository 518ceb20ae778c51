// KeePass as a source of single values for other plug-ins: a reference made from an entry path
// (by path and UUID, and the workspace it was made for), and the value behind it read only
// after every check ran again on the database as it is then.
#include <sys/stat.h>

#include <cerrno>
#include <regex>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/keepass/keepass.h"

namespace rorara::plugin::keepass {

namespace {

struct secretRef {
  std::string p, k, u, w;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("p", &secretRef::p), json::Field("k", &secretRef::k),
                           json::Field("u", &secretRef::u), json::Field("w", &secretRef::w, json::kOmitEmpty));
  }
};
struct loginRef {
  std::string p, u, w;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("p", &loginRef::p), json::Field("u", &loginRef::u),
                           json::Field("w", &loginRef::w, json::kOmitEmpty));
  }
};

std::string shownEntry(const std::string& path) { return callguard::ClipRunes(callguard::OneLine(path), 200); }

bool otpSeedKey(const std::string& key) {
  return key == "TOTP Seed" || key.starts_with("TimeOtp-Secret") || key.starts_with("HmacOtp-Secret");
}

std::optional<kdbx::Entry> listedEntry(kdbx::DB& db, const std::string& path) {
  for (kdbx::Entry& e : db.Entries()) {
    if (e.path == path) return std::move(e);
  }
  return std::nullopt;
}

// The port of "host:port" forms, 0 when absent; the host without brackets.
std::optional<std::pair<std::string, int>> urlHostPort(const std::string& text) {
  static const std::regex bracket(R"(^\[([^\]]+)\](?::([^:]*))?$)");
  static const std::regex ipv6(R"(^[0-9A-Fa-f:.]+$)");
  static const std::regex name(R"(^[A-Za-z0-9._-]+$)");
  static const std::regex port_text(R"(^[0-9]{1,5}$)");
  if (text.empty()) return std::nullopt;
  std::string host, port;
  bool has_port = false;
  std::smatch m;
  if (std::regex_match(text, m, bracket)) {
    host = m[1];
    if (!std::regex_match(host, ipv6)) return std::nullopt;
    has_port = text.find("]:") != std::string::npos;
    port = m[2];
  } else if (std::count(text.begin(), text.end(), ':') <= 1) {
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (!std::regex_match(host, name)) return std::nullopt;
    has_port = colon != std::string::npos;
    if (has_port) port = text.substr(colon + 1);
  } else {
    if (!std::regex_match(text, ipv6)) return std::nullopt;
    host = text;
  }
  int n = 0;
  if (has_port) {
    if (!std::regex_match(port, port_text)) return std::nullopt;
    n = std::stoi(port);
    if (n < 1 || n > 65535) return std::nullopt;
  }
  return std::make_pair(host, n);
}

std::string urlPart(std::string text, const std::string& part) {
  static const std::regex scheme(R"(^([A-Za-z][A-Za-z0-9+.-]*)://)");
  static const std::regex user(R"(^[^\s@/:]+$)");
  size_t a = text.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  text = text.substr(a, text.find_last_not_of(" \t\r\n\v\f") - a + 1);
  std::smatch m;
  if (std::regex_search(text, m, scheme)) {
    if (FoldCaseSimple(m[1].str()) != "ssh") return "";
    text = text.substr(m[0].length());
  }
  text = text.substr(0, text.find_first_of("/?#"));
  if (size_t at = text.rfind('@'); at != std::string::npos) {
    std::string u = text.substr(0, at);
    u = u.substr(0, u.find(':'));
    if (!std::regex_match(u, user)) return "";
    text = text.substr(at + 1);
  }
  std::optional<std::pair<std::string, int>> hp = urlHostPort(text);
  if (!hp) return "";
  if (part == "port") return hp->second ? std::to_string(hp->second) : "";
  return hp->first;
}

}  // namespace

bool typeable(std::string_view v) {
  if (v.empty() || v.size() > 1024) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) <= 0x9f) return false;
  }
  return true;
}

rorara::Result<typeableFieldInfo> typeableField(const std::string& field) {
  std::string lower;
  for (char ch : field) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.empty() || lower == "password") return typeableFieldInfo{"Password", "password", "password"};
  if (lower == "username") return typeableFieldInfo{"UserName", "username", "user name"};
  if (lower == "url" || lower == "notes" || lower == "title") {
    return Errorf("the {} of a KeePass entry cannot be typed, only its password, username or a "
                  "custom field: {}",
                  lower, ErrBadInput);
  }
  return typeableFieldInfo{field, "field", "field \"" + previewName(field) + "\""};
}

int sharedPathCount(kdbx::DB& db, const std::string& path) {
  int count = db.EntryUUID(path) ? 1 : 0;
  while (count > 0 && db.EntryUUID(path + " #" + std::to_string(count + 1))) ++count;
  return count;
}

std::optional<std::string> typeableValue(kdbx::DB& db, const std::string& path, const std::string& key) {
  if (otpSeedKey(key)) return std::nullopt;
  std::optional<std::string> v = db.FieldValue(path, key);
  if (!v || !typeable(*v)) return std::nullopt;
  return v;
}

bool Plugin::reachablePath(kdbx::DB& db, const std::string& db_path, const std::string& path,
                           const std::string& ws_id) {
  std::optional<kdbx::Entry> e = listedEntry(db, path);
  if (!e) return false;
  WorkspaceRef ws;
  ws.id = ws_id;
  return entryReachable(db_path, *e, ws);
}

rorara::Result<secretprompt::Prompt> Plugin::EntryPrompt(const std::string& entry, const std::string& field,
                                                         const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(typeableFieldInfo f, typeableField(field));
  ASSIGN_OR_RETURN(auto opened, openDB());
  kdbx::DB& db = *opened.first;
  int count = sharedPathCount(db, entry);
  if (count == 0 || !reachablePath(db, opened.second.db_path, entry, ws.id)) {
    return Errorf("no KeePass entry {}; list them with keepass_ls: {}", shownEntry(entry), ErrBadInput);
  }
  if (count > 1) {
    return Errorf("{} KeePass entries share the path {}; rename one in KeePass: {}", count,
                  shownEntry(entry), ErrBadInput);
  }
  std::optional<std::string> uuid = db.EntryUUID(entry);
  if (!uuid || !typeableValue(db, entry, f.key)) {
    return Errorf("KeePass entry {} has no {} that can be typed: {}", shownEntry(entry), f.label, ErrBadInput);
  }
  rorara::Result<std::string> ref = json::Encode(secretRef{entry, f.key, *uuid, ws.id});
  if (!ref.ok()) return Errorf("encode the prompt reference: {}", ref.error());
  secretprompt::Prompt p;
  p.ref = *ref;
  p.kind = f.kind;
  p.host = shownEntry(entry);
  p.forms = secretprompt::AnyPasswordPromptForms();
  p.entry_id = *uuid;
  return p;
}

std::shared_ptr<kdbx::DB> Plugin::checkedHandle(const std::string& path, const std::string& uuid,
                                                const std::string& ws_id) {
  std::shared_ptr<kdbx::DB> db = current();
  if (!db || path.empty() || uuid.empty() || sharedPathCount(*db, path) != 1) return nullptr;
  std::optional<std::string> now = db->EntryUUID(path);
  if (!now || *now != uuid) return nullptr;
  if (!reachablePath(*db, snapshot().db_path, path, ws_id)) return nullptr;
  return db;
}

std::optional<std::string> Plugin::PromptSecret(const std::string& text) {
  secretRef r;
  if (json::Decode(text, r) || r.k.empty()) return std::nullopt;
  std::shared_ptr<kdbx::DB> db = checkedHandle(r.p, r.u, r.w);
  if (!db) return std::nullopt;
  return typeableValue(*db, r.p, r.k);
}

rorara::Result<plugin::LoginEntry> Plugin::LoginEntry(const std::string& entry, const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(auto opened, openDB());
  kdbx::DB& db = *opened.first;
  int count = sharedPathCount(db, entry);
  if (count == 0 || !reachablePath(db, opened.second.db_path, entry, ws.id)) {
    return Errorf("no_entry: no KeePass entry {}; list them with keepass_ls: {}", shownEntry(entry), ErrBadInput);
  }
  if (count > 1) {
    return Errorf("ambiguous_entry: {} KeePass entries share the path {}; rename one in KeePass: {}",
                  count, shownEntry(entry), ErrBadInput);
  }
  std::optional<std::string> uuid = db.EntryUUID(entry);
  if (!uuid || !typeableValue(db, entry, "Password")) {
    return Errorf("no_password: KeePass entry {} has no password that can be filled in: {}",
                  shownEntry(entry), ErrBadInput);
  }
  rorara::Result<std::string> ref = json::Encode(loginRef{entry, *uuid, ws.id});
  if (!ref.ok()) return Errorf("encode the login reference: {}", ref.error());
  plugin::LoginEntry out;
  out.ref = *ref;
  out.entry_id = *uuid;
  out.path = entry;
  if (std::optional<kdbx::Entry> e = listedEntry(db, entry)) {
    out.title = e->title;
    out.username = e->username;
    out.has_totp = e->has_totp;
  }
  out.url = db.FieldValue(entry, "URL").value_or("");
  return out;
}

std::optional<std::string> Plugin::LoginSecret(const std::string& text, const std::string& field) {
  loginRef r;
  if (json::Decode(text, r)) return std::nullopt;
  std::shared_ptr<kdbx::DB> db = checkedHandle(r.p, r.u, r.w);
  if (!db) return std::nullopt;
  if (field == "totp") {
    kdbx::TOTPCode code = db->TOTP(r.p, now_());
    if (!code.served || !typeable(code.code)) return std::nullopt;
    return code.code;
  }
  if (field == "password") return typeableValue(*db, r.p, "Password");
  if (field == "username") return typeableValue(*db, r.p, "UserName");
  return std::nullopt;
}

std::string Plugin::DatabaseID() {
  const std::string path = snapshot().db_path;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

rorara::Result<std::pair<std::shared_ptr<kdbx::DB>, std::string>> Plugin::openFor(const std::string& id) {
  settings s = snapshot();
  if (s.db_path.empty() || FoldCaseSimple(DatabaseID()) != FoldCaseSimple(id)) {
    return EntryRef("database_not_here");
  }
  std::shared_ptr<kdbx::DB> cur = current();
  std::shared_ptr<kdbx::DB> checked = cur ? reread(cur) : nullptr;
  if (checked && checked->MatchesFile(s.db_path)) return std::make_pair(checked, s.db_path);
  struct stat st {};
  if (::stat(s.db_path.c_str(), &st) != 0 && errno == ENOENT) {
    return EntryRef("database_not_here", "the database file is missing");
  }
  return EntryRef("keepass_locked", cur && checked ? "the database file is changing, try again" : "");
}

rorara::Result<plugin::EntryFieldRef> Plugin::EntryByPath(const std::string& path) {
  const std::string id = DatabaseID();
  ASSIGN_OR_RETURN(auto opened, openFor(id));
  kdbx::DB& db = *opened.first;
  if (sharedPathCount(db, path) != 1) return EntryRef("entry_gone", "no single entry at that path");
  std::optional<std::string> uuid = db.EntryUUID(path);
  if (!uuid) return EntryRef("entry_gone");
  std::optional<kdbx::Entry> e = listedEntry(db, path);
  return plugin::EntryFieldRef{id, *uuid, e ? e->title : ""};
}

rorara::Result<std::string> Plugin::EntryField(const std::string& id, const std::string& entry,
                                               const std::string& field, const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(auto opened, openFor(id));
  kdbx::DB& db = *opened.first;
  std::optional<std::string> path = db.PathByUUID(entry);
  if (!path || !reachablePath(db, opened.second, *path, ws.id)) return EntryRef("entry_gone");
  std::string key, part;
  if (field == "password") {
    key = "Password";
  } else if (field == "username") {
    key = "UserName";
  } else if (field == "url_host" || field == "url_port") {
    key = "URL";
    part = field == "url_host" ? "host" : "port";
  } else if (field.starts_with("custom:")) {
    key = field.substr(7);
    for (const char* reserved : {"URL", "otp", "Notes", "Title", "Password", "UserName"}) {
      if (key == reserved) key.clear();
    }
  }
  if (key.empty() || otpSeedKey(key)) return EntryRef("field_invalid", "unknown field");
  std::string value = db.FieldValue(*path, key).value_or("");
  if (!part.empty()) value = urlPart(value, part);
  if (value.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return EntryRef("field_empty");
  if (!typeable(value)) return EntryRef("field_invalid", "the value holds a line break or a control character");
  return value;
}

std::optional<std::string> Plugin::EntryTitle(const std::string& id, const std::string& entry,
                                              const WorkspaceRef& ws) {
  rorara::Result<std::pair<std::shared_ptr<kdbx::DB>, std::string>> opened = openFor(id);
  if (!opened.ok()) return std::nullopt;
  kdbx::DB& db = *opened->first;
  std::optional<std::string> path = db.PathByUUID(entry);
  if (!path || !reachablePath(db, opened->second, *path, ws.id)) return std::nullopt;
  std::optional<kdbx::Entry> e = listedEntry(db, *path);
  if (!e) return std::nullopt;
  return e->title;
}

}  // namespace rorara::plugin::keepass
