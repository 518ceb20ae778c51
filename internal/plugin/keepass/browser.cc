// The entry browser of a person's client: listing, one entry, reveals and copies, entry and
// group writes, the database facts, and the outside-change check the listing runs.
#include <sys/stat.h>

#include <thread>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/keepass/keepass.h"

namespace rorara::plugin::keepass {

namespace {

constexpr char kChangedReason[] =
    "The database file changed and no longer opens with the master password held here. Unlock "
    "it again.";
constexpr std::chrono::seconds kRereadSettle{1};
constexpr size_t kMaxRows = 2000;


std::optional<DatabaseFile> FileFacts(const std::string& path, Error* err) {
  struct stat st {};
  if (path.empty()) {
    if (err) *err = Errno(ENOENT);
    return std::nullopt;
  }
  if (::stat(path.c_str(), &st) != 0) {
    if (err) *err = PathErrno("stat", path, errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    if (err) *err = NewError("the KeePass database path " + path + " is a folder, not a .kdbx file");
    return std::nullopt;
  }
  DatabaseFile f;
  size_t slash = path.rfind('/');
  f.file = slash == std::string::npos ? path : path.substr(slash + 1);
  f.size = st.st_size;
  f.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return f;
}

// A refusal whose text is the cause's alone and that matches the sentinel too.
Error withSentinel(const Error& cause, const Error& sentinel) {
  return MakeError(cause.text(), {cause, sentinel});
}

Error writeError(const Error& err) {
  if (Is(err, kdbx::ErrInvalid)) return withSentinel(err, ErrBadInput);
  if (Is(err, kdbx::ErrNotFound)) return withSentinel(err, ErrNotFound);
  if (Is(err, kdbx::ErrLocked)) return withSentinel(NewError("KeePass is locked"), ErrNotReady);
  if (Is(err, kdbx::ErrStale) || Is(err, kdbx::ErrChangedOnDisk) || Is(err, kdbx::ErrNameTaken) ||
      Is(err, kdbx::ErrWrite)) {
    return withSentinel(err, ErrNotReady);
  }
  return err;
}

struct fieldName {
  const char* key;
  const char* label;
  const char* audit;
};
constexpr fieldName kStandardFields[] = {{"UserName", "User name", "username"},
                                         {"Password", "Password", "password"},
                                         {"URL", "URL", "url"},
                                         {"Notes", "Notes", "notes"}};

std::string fieldLabel(const std::string& key) {
  for (const fieldName& f : kStandardFields) {
    if (key == f.key) return f.label;
  }
  return callguard::OneLine(key);
}

std::string auditFieldName(const std::string& key) {
  for (const fieldName& f : kStandardFields) {
    if (key == f.key) return f.audit;
  }
  return callguard::OneLine(key);
}

std::string auditChangedKey(const std::string& key) {
  if (key == "Title") return "title";
  return auditFieldName(key);
}

std::string entrySavedAudit(const kdbx::EntrySaved& s) {
  if (s.created) return "created entry " + callguard::OneLine(s.path);
  std::string out = "updated entry " + callguard::OneLine(s.previous);
  if (!s.changed.empty()) {
    out += " (";
    for (size_t i = 0; i < s.changed.size(); ++i) out += (i ? ", " : "") + auditChangedKey(s.changed[i]);
    out += ")";
  }
  if (s.moved) out += ", moved to " + groupPath(s.group);
  return out;
}

std::string groupSavedAudit(const kdbx::GroupSaved& g) {
  std::string name = g.path.empty() ? "" : callguard::OneLine(g.path.back());
  std::vector<std::string> parent = g.path;
  if (!parent.empty()) parent.pop_back();
  if (g.created) return "created group " + groupPath(g.path);
  if (g.renamed && g.moved) {
    return "renamed group " + groupPath(g.previous) + " to " + name + ", moved to " + groupPath(parent);
  }
  if (g.renamed) return "renamed group " + groupPath(g.previous) + " to " + name;
  if (g.moved) return "moved group " + groupPath(g.previous) + " to " + groupPath(parent);
  return "saved group " + groupPath(g.previous) + " unchanged";
}

void writeFacts(json::Writer& w, const DatabaseFile& f) {
  w.Key("file");
  w.String(f.file);
  w.Key("size");
  w.Int(f.size);
  w.Key("modified");
  w.Int(f.modified);
}

void writeEntry(json::Writer& w, const BrowserEntry& e) {
  w.BeginObject();
  w.Key("id");
  w.String(e.id);
  w.Key("title");
  w.String(e.title);
  w.Key("group");
  w.BeginArray();
  for (const std::string& g : e.group) w.String(g);
  w.EndArray();
  w.Key("fields");
  w.BeginArray();
  for (const BrowserField& f : e.fields) {
    w.BeginObject();
    w.Key("key");
    w.String(f.key);
    w.Key("label");
    w.String(f.label);
    w.Key("protected");
    w.Bool(f.is_protected);
    if (f.value) {
      w.Key("value");
      w.String(*f.value);
    }
    w.EndObject();
  }
  w.EndArray();
  if (e.totp_period > 0) {
    w.Key("totp");
    w.BeginObject();
    w.Key("period");
    w.Int(e.totp_period);
    w.EndObject();
  }
  if (!e.modified.empty()) {
    w.Key("modified");
    w.String(e.modified);
  }
  w.EndObject();
}

void writeWarning(json::Writer& w, const std::string& warning) {
  if (warning.empty()) return;
  w.Key("audit_warning");
  w.String(warning);
}

}  // namespace

std::string previewName(std::string_view s) { return callguard::ClipRunes(callguard::OneLine(s), 200); }

std::string groupPath(const std::vector<std::string>& g) {
  std::string out;
  for (size_t i = 0; i < g.size(); ++i) out += (i ? "/" : "") + callguard::OneLine(g[i]);
  return callguard::ClipRunes(out, 800);
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80 ? 1 : 0;
  return n;
}

// ---- encodings ------------------------------------------------------------------------

std::string EncodeDatabaseInfo(const DatabaseInfo& info) {
  json::Writer w;
  w.BeginObject();
  w.Key("state");
  w.String(info.state);
  w.Key("type_reveal");
  w.Bool(true);
  if (info.facts) writeFacts(w, *info.facts);
  w.EndObject();
  return w.Take();
}

std::string EncodeListing(const BrowserListing& l) {
  json::Writer w;
  w.BeginObject();
  w.Key("locked");
  w.Bool(l.locked);
  if (l.missing) {
    w.Key("missing");
    w.Bool(true);
  }
  w.Key("groups");
  w.BeginArray();
  for (const auto& g : l.groups) {
    w.BeginArray();
    for (const std::string& n : g) w.String(n);
    w.EndArray();
  }
  w.EndArray();
  w.Key("entries");
  rorara::Result<std::string> rows = json::Encode(l.entries);
  if (Error e = w.RawValue(rows.ok() ? *rows : "[]")) Logf("kevro: keepass: encode the listing: {}", e);
  if (l.more > 0) {
    w.Key("more");
    w.Int(l.more);
  }
  if (!l.revision.empty()) {
    w.Key("revision");
    w.String(l.revision);
  }
  if (!l.reason.empty()) {
    w.Key("reason");
    w.String(l.reason);
  }
  if (l.database) {
    w.Key("database");
    w.BeginObject();
    writeFacts(w, *l.database);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeEntry(const BrowserEntry& e) {
  json::Writer w;
  writeEntry(w, e);
  return w.Take();
}

std::string EncodeRevealed(const Revealed& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("value");
  w.String(r.value);
  if (r.valid_for > 0) {
    w.Key("valid_for");
    w.Int(r.valid_for);
  }
  if (!r.purpose.empty()) {
    w.Key("purpose");
    w.String(r.purpose);
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeCopied(const Copied& c) {
  json::Writer w;
  w.BeginObject();
  w.Key("value");
  w.String(c.value);
  w.Key("label");
  w.String(c.label);
  w.Key("clear_after_seconds");
  w.Int(c.clear_after_seconds);
  w.EndObject();
  return w.Take();
}

std::string EncodeEntrySaved(const EntrySaved& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("revision");
  w.String(s.revision);
  w.Key("entry");
  writeEntry(w, s.entry);
  writeWarning(w, s.audit_warning);
  w.EndObject();
  return w.Take();
}

std::string EncodeGroupSaved(const GroupSaved& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("revision");
  w.String(s.revision);
  w.Key("group");
  w.BeginArray();
  for (const std::string& n : s.group) w.String(n);
  w.EndArray();
  writeWarning(w, s.audit_warning);
  w.EndObject();
  return w.Take();
}

std::string EncodeDeleted(const Deleted& d) {
  json::Writer w;
  w.BeginObject();
  w.Key("revision");
  w.String(d.revision);
  w.Key("recycled");
  w.Bool(d.recycled);
  writeWarning(w, d.audit_warning);
  w.EndObject();
  return w.Take();
}

// ---- intents and claims ---------------------------------------------------------------

std::string SaveEntryIntent(const EntrySave& in) {
  if (!in.entry.empty()) return "update entry " + previewName(in.entry);
  return "create entry " + previewName(in.title) + " in " + groupPath(in.group);
}

std::string SaveGroupIntent(const GroupSave& in) {
  if (!in.group.empty()) return "save group " + groupPath(in.group);
  return "create group " + previewName(in.name) + " in " + groupPath(in.parent);
}

std::string DeleteEntryIntent(const std::string& path) { return "delete entry " + previewName(path); }

std::string DeleteGroupIntent(const std::vector<std::string>& path) {
  return "delete group " + groupPath(path);
}

rorara::Result<TypeClaim> ParseTypeClaim(const std::string& machine, const std::string& request) {
  TypeClaim c;
  auto one = [](const char* name, const std::string& in, std::string& out) -> Error {
    if (in.empty()) return {};
    out = callguard::OneLine(in);
    size_t runes = 0;
    for (unsigned char ch : out) runes += (ch & 0xc0) != 0x80 ? 1 : 0;
    if (runes < 1 || runes > 64) {
      return Errorf("{} must be 1 to {} characters of plain text: {}", name, 64, ErrBadInput);
    }
    return {};
  };
  if (Error e = one("for_machine", machine, c.machine)) return e;
  if (Error e = one("for_request", request, c.request)) return e;
  return c;
}

// ---- the outside-change check ---------------------------------------------------------

std::string Plugin::lockReasonNow() {
  std::lock_guard lock(mu_);
  return lock_reason_;
}

bool Plugin::lockFor(uint64_t gen, const std::shared_ptr<kdbx::DB>& cur, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (lock_gen_ != gen || db_ != cur) return false;
  lockLocked();
  lock_reason_ = reason;
  return true;
}

std::shared_ptr<kdbx::DB> Plugin::refused(uint64_t gen, const std::shared_ptr<kdbx::DB>& cur,
                                          const std::string& old, const Error& err) {
  const kdbx::ReloadError* re = As<kdbx::ReloadError>(err);
  if (re) {
    if (!re->repeat) std::this_thread::sleep_for(kRereadSettle);
    if (!re->Settled()) return current();
  }
  if (!lockFor(gen, cur, kChangedReason)) return nullptr;
  Logf("kevro: keepass: the database file changed on disk: revision {} to {}, {}", old.substr(0, 8),
       re ? re->revision.substr(0, 8) : "",
       Is(err, kdbx::ErrKDFChanged) ? "locked, its key derivation settings changed"
                                    : "locked, it no longer opens with the held credentials");
  return nullptr;
}

std::shared_ptr<kdbx::DB> Plugin::reread(const std::shared_ptr<kdbx::DB>& held) {
  std::lock_guard slow(unlock_mu_);
  uint64_t gen;
  std::string path;
  std::shared_ptr<kdbx::DB> cur;
  {
    std::lock_guard lock(mu_);
    gen = lock_gen_;
    path = s_.db_path;
    cur = db_;
  }
  if (!cur || held != cur) return cur;
  const std::string old = cur->Revision();
  rorara::Result<std::shared_ptr<kdbx::DB>> fresh = cur->Reload();
  if (!fresh.ok()) {
    if (Is(fresh.error(), kdbx::ErrDecrypt)) return refused(gen, cur, old, fresh.error());
    lockIfGone(path, fresh.error());
    return current();
  }
  if (!*fresh) return cur;
  std::lock_guard lock(mu_);
  if (lock_gen_ != gen || db_ != cur || cur->Revision() != old) {
    (*fresh)->Close();
    return db_;
  }
  db_ = *fresh;
  cur->Close();
  Logf("kevro: keepass: the database file changed on disk: revision {} to {}, swapped",
       old.substr(0, 8), db_->Revision().substr(0, 8));
  return db_;
}

Error Plugin::writeErrorFor(const std::shared_ptr<kdbx::DB>& db, const Error& err) {
  if (Is(err, kdbx::ErrLocked)) {
    std::shared_ptr<kdbx::DB> open = current();
    if (open && open != db) return writeError(kdbx::ErrStale);
  }
  return writeError(err);
}

// ---- facts and listing ----------------------------------------------------------------

keepass::DatabaseInfo Plugin::DatabaseInfo() {
  settings s = snapshot();
  keepass::DatabaseInfo info;
  if (s.db_path.empty()) {
    info.state = "none";
    return info;
  }
  Error err;
  std::optional<DatabaseFile> f = FileFacts(s.db_path, &err);
  lockIfGone(s.db_path, err);
  if (!f) {
    info.state = ErrnoOf(err) == ENOENT ? "missing" : "error";
    return info;
  }
  info.state = current() ? "unlocked" : "locked";
  info.facts = f;
  return info;
}

BrowserListing Plugin::BrowseList() {
  BrowserListing l;
  std::shared_ptr<kdbx::DB> db = current();
  if (db) db = reread(db);
  settings s = snapshot();
  if (!db) {
    l.locked = true;
    Error err;
    l.database = FileFacts(s.db_path, &err);
    l.missing = !l.database && ErrnoOf(err) == ENOENT;
    l.reason = lockReasonNow();
    return l;
  }
  touch();
  l.database = FileFacts(s.db_path, nullptr);
  l.revision = db->Revision();
  l.groups = db->Groups();
  for (const kdbx::Entry& e : db->Entries()) {
    if (l.entries.size() >= kMaxRows) {
      ++l.more;
      continue;
    }
    BrowserRow r;
    r.id = e.path;
    r.title = callguard::OneLine(e.title);
    r.group = e.group;
    r.username = callguard::OneLine(e.username);
    r.has_totp = e.has_totp;
    auto [url, has_password] = db->ListHint(e.path);
    r.url = callguard::ClipRunes(callguard::OneLine(url), 800);
    r.has_password = has_password;
    l.entries.push_back(std::move(r));
  }
  return l;
}

// ---- one entry and its values ---------------------------------------------------------

BrowserEntry Plugin::entryRecord(const kdbx::EntryDetail& d) {
  BrowserEntry e;
  e.id = d.path;
  e.title = callguard::OneLine(d.title);
  e.group = d.group;
  for (const kdbx::FieldInfo& f : d.fields) {
    BrowserField bf;
    bf.key = f.key;
    bf.label = fieldLabel(f.key);
    bf.is_protected = f.is_protected;
    if (!f.is_protected) bf.value = f.value;
    e.fields.push_back(std::move(bf));
  }
  e.totp_period = d.totp_period;
  if (d.modified != kdbx::SystemTime{}) e.modified = FormatRFC3339(d.modified);
  return e;
}

rorara::Result<BrowserEntry> Plugin::BrowseGet(const std::string& entry) {
  ASSIGN_OR_RETURN(auto opened, openDB());
  std::optional<kdbx::EntryDetail> d = opened.first->Detail(entry);
  if (!d) return Errorf("there is no KeePass entry {}: {}", previewName(entry), ErrNotFound);
  touch();
  return entryRecord(*d);
}

rorara::Result<Plugin::browseValueRecord> Plugin::browseValue(const std::string& path,
                                                              const std::string& field) {
  ASSIGN_OR_RETURN(auto opened, openDB());
  auto& [db, s] = opened;
  browseValueRecord r;
  const std::string shown = callguard::OneLine(path);
  r.clear_after = s.clear_after;
  if (field == "totp") {
    r.audit = "totp of " + shown;
    kdbx::TOTPCode code = db->TOTP(path, now_());
    if (!code.served) return Errorf("{} has no usable one-time code: {}", shown, ErrNotFound);
    r.value = code.code;
    r.valid_for = code.seconds_left;
    r.label = "One-time code";
  } else {
    r.audit = auditFieldName(field) + " of " + shown;
    std::optional<std::string> v = db->FieldValue(path, field);
    if (!v) return Errorf("{} has no field {}: {}", shown, previewName(field), ErrNotFound);
    r.value = *v;
    r.label = fieldLabel(field);
  }
  touch();
  return r;
}

rorara::Result<Revealed> Plugin::BrowseReveal(const std::string& entry, const std::string& field) {
  ASSIGN_OR_RETURN(browseValueRecord v, browseValue(entry, field));
  return Revealed{.value = std::move(v.value), .valid_for = field == "totp" ? v.valid_for : 0,
                  .purpose = "", .audit = "revealed " + v.audit};
}

rorara::Result<Copied> Plugin::BrowseCopy(const std::string& entry, const std::string& field) {
  ASSIGN_OR_RETURN(browseValueRecord v, browseValue(entry, field));
  Copied c;
  c.value = std::move(v.value);
  c.label = v.label + " for " + callguard::OneLine(entry);
  c.clear_after_seconds = field == "totp" ? std::min(v.clear_after, v.valid_for) : v.clear_after;
  c.audit = "copied " + v.audit;
  return c;
}

rorara::Result<Revealed> Plugin::BrowseRevealType(const std::string& entry, const std::string& field,
                                                  const TypeClaim& claim) {
  ASSIGN_OR_RETURN(typeableFieldInfo f, typeableField(field));
  ASSIGN_OR_RETURN(auto opened, openDB());
  kdbx::DB& db = *opened.first;
  const int count = sharedPathCount(db, entry);
  if (count == 0) return Errorf("no KeePass entry {}: {}", previewName(entry), ErrNotFound);
  if (count > 1) {
    return Errorf("{} KeePass entries share the path {}; rename one in KeePass: {}", count,
                  previewName(entry), ErrBadInput);
  }
  std::optional<std::string> v = typeableValue(db, entry, f.key);
  if (!v) {
    return Errorf("KeePass entry {} has no {} that can be typed: {}", previewName(entry), f.label,
                  ErrBadInput);
  }
  const std::string& key = f.key;
  touch();
  std::string audit = fmt::format("Read {} of {} to type on ", Quote(callguard::OneLine(key)),
                                  Quote(callguard::OneLine(entry)));
  audit += claim.machine.empty() ? "another machine" : "machine " + Quote(claim.machine);
  if (!claim.request.empty()) audit += " for card " + Quote(claim.request);
  return Revealed{.value = *v, .valid_for = 0, .purpose = "type", .audit = audit};
}

// ---- writes ---------------------------------------------------------------------------

rorara::Result<EntrySaved> Plugin::SaveEntry(const EntrySave& in) {
  ASSIGN_OR_RETURN(auto opened, openDB());
  std::shared_ptr<kdbx::DB> db = opened.first;
  kdbx::EntryInput ei;
  ei.path = in.entry;
  ei.group = in.group;
  ei.title = in.title;
  ei.otp = in.otp;
  for (const EntryFieldInput& f : in.fields) ei.fields.push_back({f.key, f.value, f.is_protected});
  rorara::Result<kdbx::EntrySaved> saved = db->SaveEntry(in.revision, ei);
  if (!saved.ok()) return writeErrorFor(db, saved.error());
  touch();
  EntrySaved out;
  out.revision = db->Revision();
  out.audit = entrySavedAudit(*saved);
  if (std::optional<kdbx::EntryDetail> d = db->Detail(saved->path)) {
    out.entry = entryRecord(*d);
  } else {
    out.entry.id = saved->path;
    out.entry.title = callguard::OneLine(in.title);
    out.entry.group = saved->group;
  }
  return out;
}

rorara::Result<Deleted> Plugin::DeleteEntry(const std::string& revision, const std::string& entry) {
  ASSIGN_OR_RETURN(auto opened, openDB());
  std::shared_ptr<kdbx::DB> db = opened.first;
  rorara::Result<bool> recycled = db->DeleteEntry(revision, entry);
  if (!recycled.ok()) return writeErrorFor(db, recycled.error());
  touch();
  return Deleted{.revision = db->Revision(), .recycled = *recycled, .audit_warning = "",
                 .audit = "deleted entry " + callguard::OneLine(entry)};
}

rorara::Result<GroupSaved> Plugin::SaveGroup(const GroupSave& in) {
  ASSIGN_OR_RETURN(auto opened, openDB());
  std::shared_ptr<kdbx::DB> db = opened.first;
  rorara::Result<kdbx::GroupSaved> saved =
      db->SaveGroup(in.revision, kdbx::GroupInput{in.group, in.parent, in.name});
  if (!saved.ok()) return writeErrorFor(db, saved.error());
  touch();
  return GroupSaved{.revision = db->Revision(), .group = saved->path, .audit_warning = "",
                    .audit = groupSavedAudit(*saved)};
}

rorara::Result<Deleted> Plugin::DeleteGroup(const std::string& revision,
                                            const std::vector<std::string>& group) {
  ASSIGN_OR_RETURN(auto opened, openDB());
  std::shared_ptr<kdbx::DB> db = opened.first;
  rorara::Result<bool> recycled = db->DeleteGroup(revision, group);
  if (!recycled.ok()) return writeErrorFor(db, recycled.error());
  touch();
  return Deleted{.revision = db->Revision(), .recycled = *recycled, .audit_warning = "",
                 .audit = "deleted group " + groupPath(group)};
}

}  // namespace rorara::plugin::keepass
