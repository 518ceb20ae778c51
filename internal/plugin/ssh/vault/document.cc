// The vault document's JSON form. Hosts and the vault itself are read member by member: a
// key matches a field exactly or else regardless of case, a later key wins, and every key
// that is not exactly a field's is kept as an unknown key and written back, the whole object
// then in ascending key order.
#include "internal/plugin/ssh/vault/document.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "internal/base/format.h"

namespace rorara::plugin::ssh::vault {

namespace {

// ---- times -------------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// ---- reading members ---------------------------------------------------------------------

std::string Lower(std::string_view s) {
  // Keys are matched like Go's decoder, by Unicode simple case folding.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    U8_NEXT(s.data(), i, s.size(), c);
    if (c < 0) c = 0xFFFD;
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    char buf[4];
    size_t n = 0;
    UBool err = false;
    U8_APPEND(buf, n, 4, c, err);
    out.append(buf, n);
  }
  return out;
}

Error WrongType(std::string_view key) {
  return Errorf("decode: field {} has the wrong type", Quote(key));
}

struct Reader {
  Error err;
  void Str(const json::Value& v, std::string_view key, std::string& out) {
    if (v.IsNull()) return;
    if (!v.IsString()) return Fail(key);
    out = std::string(v.String());
  }
  void Bool(const json::Value& v, std::string_view key, bool& out) {
    if (v.IsNull()) return;
    if (!v.IsBool()) return Fail(key);
    out = v.AsBool();
  }
  void Int(const json::Value& v, std::string_view key, int64_t& out) {
    if (v.IsNull()) return;
    std::string text(v.NumberText());
    char* end = nullptr;
    errno = 0;
    long long n = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE) return Fail(key);
    out = n;
  }
  void Strs(const json::Value& v, std::string_view key, std::vector<std::string>& out) {
    out.clear();
    if (v.IsNull()) return;
    if (!v.IsArray()) return Fail(key);
    for (const json::Value& item : v.items()) {
      if (!item.IsString()) return Fail(key);
      out.emplace_back(item.String());
    }
  }
  void At(const json::Value& v, std::string_view key, Time& out) {
    if (v.IsNull()) return;
    if (!v.IsString()) return Fail(key);
    auto t = ParseTime(v.String());
    if (!t.ok()) {
      if (!err) err = Errorf("decode: field {}: {}", Quote(key), t.error());
      return;
    }
    out = *t;
  }
  void Fail(std::string_view key) {
    if (!err) err = WrongType(key);
  }
};

// One member table: key and how to read it.
using Setter = std::function<void(Reader&, const json::Value&)>;
struct Slot {
  std::string_view key;
  Setter set;
};

// Reads the members of an object into the slots; keys that are not exactly a slot's are
// returned as unknown.
Error ReadObject(const json::Value& obj, const std::vector<Slot>& slots, Extras* unknown) {
  if (obj.IsNull()) return Error();
  if (!obj.IsObject()) return Errorf("decode: want an object");
  Reader r;
  for (const json::Member& m : obj.members()) {
    const Slot* hit = nullptr;
    for (const Slot& s : slots) {
      if (s.key == m.key) hit = &s;
    }
    if (!hit) {
      std::string folded = Lower(m.key);
      for (const Slot& s : slots) {
        if (Lower(s.key) == folded) {
          hit = &s;
          break;
        }
      }
    }
    if (hit) hit->set(r, m.value);
    bool exact = std::any_of(slots.begin(), slots.end(),
                             [&](const Slot& s) { return s.key == m.key; });
    if (!exact && unknown) (*unknown)[std::string(m.key)] = json::Raw{std::string(m.value.raw())};
  }
  return r.err;
}

// ---- writing members ---------------------------------------------------------------------

void Str(json::Writer& w, std::string_view key, const std::string& v, bool omit) {
  if (omit && v.empty()) return;
  w.Key(key);
  w.String(v);
}
void Strs(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}
void At(json::Writer& w, std::string_view key, const Time& t) {
  w.Key(key);
  w.String(FormatTime(t));
}

// The object text with the unknown keys added, in ascending key order.
Error WithExtras(json::Writer& w, std::string known, const Extras& extra) {
  if (extra.empty()) return w.RawValue(known);
  auto doc = json::Document::Parse(known);
  if (!doc.ok()) return doc.error();
  std::map<std::string, std::string> all;
  for (const json::Member& m : doc->root().members()) all[std::string(m.key)] = std::string(m.value.raw());
  for (const auto& [k, v] : extra) all.emplace(k, v.text);
  w.BeginObject();
  for (const auto& [k, v] : all) {
    w.Key(k);
    if (Error err = w.RawValue(v)) return err;
  }
  w.EndObject();
  return Error();
}

void WriteRef(json::Writer& w, const KeePassRef& r) {
  w.BeginObject();
  Str(w, "db", r.db, false);
  Str(w, "entry", r.entry, false);
  Str(w, "field", r.field, false);
  Str(w, "title", r.title, true);
  Str(w, "path", r.path, true);
  w.EndObject();
}

Error ReadRefs(const json::Value& v, std::map<std::string, FieldRef>& out) {
  out.clear();
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return WrongType("keepass_refs");
  for (const json::Member& m : v.members()) {
    FieldRef fr;
    std::optional<json::Value> kp;
    Error err = ReadObject(m.value, {{"keepass", [&](Reader&, const json::Value& x) { kp = x; }}},
                           nullptr);
    if (err) return err;
    if (kp && !kp->IsNull()) {
      KeePassRef r;
      err = ReadObject(*kp,
                       {{"db", [&](Reader& rd, const json::Value& x) { rd.Str(x, "db", r.db); }},
                        {"entry", [&](Reader& rd, const json::Value& x) { rd.Str(x, "entry", r.entry); }},
                        {"field", [&](Reader& rd, const json::Value& x) { rd.Str(x, "field", r.field); }},
                        {"title", [&](Reader& rd, const json::Value& x) { rd.Str(x, "title", r.title); }},
                        {"path", [&](Reader& rd, const json::Value& x) { rd.Str(x, "path", r.path); }}},
                       nullptr);
      if (err) return err;
      fr.keepass = r;
    }
    out[std::string(m.key)] = fr;
  }
  return Error();
}

std::vector<Slot> ProfileSlots(Profile& p, Error& refs_err) {
  using V = const json::Value&;
  return {
      {"name", [&](Reader& r, V v) { r.Str(v, "name", p.name); }},
      {"host", [&](Reader& r, V v) { r.Str(v, "host", p.host); }},
      {"port", [&](Reader& r, V v) { r.Int(v, "port", p.port); }},
      {"user", [&](Reader& r, V v) { r.Str(v, "user", p.user); }},
      {"auth", [&](Reader& r, V v) { r.Str(v, "auth", p.auth); }},
      {"key_path", [&](Reader& r, V v) { r.Str(v, "key_path", p.key_path); }},
      {"secret", [&](Reader& r, V v) { r.Str(v, "secret", p.secret); }},
      {"confirm", [&](Reader& r, V v) { r.Bool(v, "confirm", p.confirm); }},
      {"notes", [&](Reader& r, V v) { r.Str(v, "notes", p.notes); }},
      {"tags", [&](Reader& r, V v) { r.Strs(v, "tags", p.tags); }},
      {"group", [&](Reader& r, V v) { r.Str(v, "group", p.group); }},
      {"dir", [&](Reader& r, V v) { r.Str(v, "dir", p.dir); }},
      {"run_as", [&](Reader& r, V v) { r.Str(v, "run_as", p.run_as); }},
      {"run_as_secret", [&](Reader& r, V v) { r.Str(v, "run_as_secret", p.run_as_secret); }},
      {"sudo_mode", [&](Reader& r, V v) { r.Str(v, "sudo_mode", p.sudo_mode); }},
      {"sudo_secret", [&](Reader& r, V v) { r.Str(v, "sudo_secret", p.sudo_secret); }},
      {"shell_integration",
       [&](Reader& r, V v) { r.Bool(v, "shell_integration", p.shell_integration); }},
      {"credentials_from",
       [&](Reader& r, V v) { r.Str(v, "credentials_from", p.credentials_from); }},
      {"jump_host", [&](Reader& r, V v) { r.Str(v, "jump_host", p.jump_host); }},
      {"forwards", [&](Reader& r, V v) { r.Strs(v, "forwards", p.forwards); }},
      {"local_to", [&](Reader& r, V v) { r.Str(v, "local_to", p.local_to); }},
      {"local_to_name", [&](Reader& r, V v) { r.Str(v, "local_to_name", p.local_to_name); }},
      {"updated_at", [&](Reader& r, V v) { r.At(v, "updated_at", p.updated_at); }},
      {"keepass_refs",
       [&](Reader&, V v) {
         if (Error e = ReadRefs(v, p.keepass_refs); e && !refs_err) refs_err = e;
       }},
  };
}

bool ControlChar(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool NoControl(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    U8_NEXT(s.data(), i, s.size(), c);
    if (c >= 0 && ControlChar(static_cast<char32_t>(c))) return false;
  }
  return true;
}

bool FieldWellFormed(std::string_view f) {
  if (f == "username" || f == "password" || f == "url_host" || f == "url_port") return true;
  if (f.rfind("custom:", 0) != 0) return false;
  std::string_view name = f.substr(7);
  return !name.empty() && name.size() <= 128 && NoControl(name);
}

}  // namespace

// ---- times -------------------------------------------------------------------------------

Time Time::plus(std::chrono::nanoseconds d) const {
  Time t = *this;
  int64_t ns = static_cast<int64_t>(nsec) + d.count() % 1000000000;
  t.sec += d.count() / 1000000000 + FloorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  t.sec = FloorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  return t;
}

std::string FormatTime(const Time& t) {
  int64_t local = t.sec + static_cast<int64_t>(t.offset_min) * 60;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (t.nsec) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_min == 0) return out + "Z";
  int off = std::abs(t.offset_min);
  return out + fmt::format("{}{:02}:{:02}", t.offset_min < 0 ? '-' : '+', off / 60, off % 60);
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time {} as RFC 3339: bad format", Quote(s)); };
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start || i - start > 9) return bad();
    std::string frac(s.substr(start, i - start));
    frac.resize(9, '0');
    nsec = std::stoi(frac);
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] ||
      (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  Time t;
  t.sec = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
          h * 3600 + mi * 60 + se - static_cast<int64_t>(offset) * 60;
  t.nsec = nsec;
  t.offset_min = offset;
  return t;
}

// ---- KeePass references ------------------------------------------------------------------

std::string KeePassRef::Check() const {
  if (db.empty() || db.size() > 255 || !NoControl(db)) {
    return "a KeePass reference needs the database it is in";
  }
  bool uuid = entry.size() == 32 && std::all_of(entry.begin(), entry.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
              });
  if (!uuid) return "a KeePass reference needs the entry's id";
  if (!FieldWellFormed(field)) {
    return "a KeePass field is username, password, url_host, url_port or custom:<name>";
  }
  if (title.size() > 512 || !NoControl(title)) {
    return "a KeePass entry title is one line of at most 128 characters";
  }
  return "";
}

const std::vector<std::string>& RefFields() {
  static const std::vector<std::string> fields = {"host", "port", "user", "secret"};
  return fields;
}

namespace {
std::string_view RefKind(std::string_view field) {
  if (field == "host") return "url_host";
  if (field == "port") return "url_port";
  if (field == "user") return "username";
  if (field == "secret") return "password";
  return "";
}
}  // namespace

bool RefFieldOK(std::string_view field) {
  return std::find(RefFields().begin(), RefFields().end(), field) != RefFields().end();
}

std::string RefKindsFor(std::string_view field) {
  return std::string(RefKind(field)) + " or custom:<name>";
}

bool RefKindFits(std::string_view field, std::string_view kp) {
  if (kp.rfind("custom:", 0) == 0) return FieldWellFormed(kp);
  return !kp.empty() && kp == RefKind(field);
}

std::map<std::string, FieldRef> CopyRefs(const std::map<std::string, FieldRef>& refs) {
  return refs;  // values: every reference is already its own copy
}

std::string Profile::SudoSecretEffective() const {
  if (!sudo_secret.empty()) return sudo_secret;
  return auth == "password" ? secret : "";
}

std::optional<KeePassRef> Profile::Ref(const std::string& field) const {
  auto it = keepass_refs.find(field);
  if (it == keepass_refs.end()) return std::nullopt;
  return it->second.keepass;
}

bool Profile::HasRefs() const {
  if (!keepass_refs.empty()) return true;
  return std::any_of(jumps.begin(), jumps.end(), [](const Profile& j) { return !j.keepass_refs.empty(); });
}

Profile Profile::WithoutExtras() const {
  Profile p = *this;
  p.extra.clear();
  return p;
}

// ---- the vault ---------------------------------------------------------------------------

Vault Vault::Clone() const { return *this; }

std::optional<Profile> Vault::Find(std::string_view name) const {
  for (const Profile& p : profiles) {
    if (p.name == name) return p;
  }
  const std::string folded = Lower(name);
  const Profile* only = nullptr;
  for (const Profile& p : profiles) {
    if (Lower(p.name) != folded) continue;
    if (only) return std::nullopt;
    only = &p;
  }
  if (only) return *only;
  return std::nullopt;
}

Result<std::string> EncodeProfile(const Profile& p) {
  json::Writer w;
  if (Error err = json::Codec<Profile>::Encode(w, p)) return err;
  return w.Take();
}

Result<Profile> DecodeProfile(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc.ok()) return doc.error();
  Profile p;
  json::DecodeOptions opts;
  json::DecodeState st(opts);
  if (Error err = json::Codec<Profile>::Decode(doc->root(), p, st)) return err;
  return p;
}

Result<std::string> EncodeVault(const Vault& v) {
  json::Writer known;
  known.BeginObject();
  if (!v.profiles.empty()) {
    known.Key("profiles");
    known.BeginArray();
    for (const Profile& p : v.profiles) {
      if (Error err = json::Codec<Profile>::Encode(known, p)) return err;
    }
    known.EndArray();
  }
  if (!v.connections.empty()) {
    known.Key("connections");
    known.BeginArray();
    for (const json::Raw& c : v.connections) {
      if (Error err = known.RawValue(c.text)) return err;
    }
    known.EndArray();
  }
  if (!v.renames.empty()) {
    known.Key("renames");
    known.BeginArray();
    for (const RenameRecord& r : v.renames) {
      known.BeginObject();
      Str(known, "from", r.from, false);
      Str(known, "to", r.to, false);
      At(known, "at", r.at);
      known.EndObject();
    }
    known.EndArray();
  }
  if (!v.groups.empty()) {
    known.Key("groups");
    known.BeginArray();
    for (const Group& g : v.groups) {
      known.BeginObject();
      Str(known, "id", g.id, false);
      Str(known, "name", g.name, false);
      At(known, "updated_at", g.updated_at);
      known.EndObject();
    }
    known.EndArray();
  }
  if (!v.deletions.empty()) {
    known.Key("deletions");
    known.BeginArray();
    for (const Tombstone& t : v.deletions) {
      known.BeginObject();
      Str(known, "kind", t.kind, false);
      Str(known, "name", t.name, true);
      Str(known, "id", t.id, true);
      At(known, "at", t.at);
      known.EndObject();
    }
    known.EndArray();
  }
  if (!v.machines.empty()) {
    known.Key("machines");
    known.BeginObject();
    for (const auto& [id, m] : v.machines) {
      known.Key(id);
      known.BeginObject();
      Str(known, "name", m.name, true);
      Str(known, "ssh_host", m.ssh_host, true);
      At(known, "updated_at", m.updated_at);
      known.EndObject();
    }
    known.EndObject();
  }
  if (v.kevro) {
    known.Key("kevro");
    known.BeginObject();
    known.Key("format");
    known.Int(v.kevro->format);
    known.EndObject();
  }
  known.EndObject();
  json::Writer w;
  if (Error err = WithExtras(w, known.Take(), v.extra)) return err;
  return w.Take();
}

Result<Vault> DecodeVault(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc.ok()) return doc.error();
  Vault v;
  Error inner;
  auto keep = [&](Error e) {
    if (e && !inner) inner = e;
  };
  using V = const json::Value&;
  std::vector<Slot> slots = {
      {"profiles",
       [&](Reader& r, V x) {
         v.profiles.clear();
         if (x.IsNull()) return;
         if (!x.IsArray()) return r.Fail("profiles");
         json::DecodeOptions opts;
         json::DecodeState st(opts);
         for (const json::Value& item : x.items()) {
           Profile p;
           keep(json::Codec<Profile>::Decode(item, p, st));
           v.profiles.push_back(std::move(p));
         }
       }},
      {"connections",
       [&](Reader& r, V x) {
         v.connections.clear();
         if (x.IsNull()) return;
         if (!x.IsArray()) return r.Fail("connections");
         for (const json::Value& item : x.items()) v.connections.push_back({std::string(item.raw())});
       }},
      {"renames",
       [&](Reader& r, V x) {
         v.renames.clear();
         if (x.IsNull()) return;
         if (!x.IsArray()) return r.Fail("renames");
         for (const json::Value& item : x.items()) {
           RenameRecord rr;
           keep(ReadObject(item,
                           {{"from", [&](Reader& q, V y) { q.Str(y, "from", rr.from); }},
                            {"to", [&](Reader& q, V y) { q.Str(y, "to", rr.to); }},
                            {"at", [&](Reader& q, V y) { q.At(y, "at", rr.at); }}},
                           nullptr));
           v.renames.push_back(rr);
         }
       }},
      {"groups",
       [&](Reader& r, V x) {
         v.groups.clear();
         if (x.IsNull()) return;
         if (!x.IsArray()) return r.Fail("groups");
         for (const json::Value& item : x.items()) {
           Group g;
           keep(ReadObject(item,
                           {{"id", [&](Reader& q, V y) { q.Str(y, "id", g.id); }},
                            {"name", [&](Reader& q, V y) { q.Str(y, "name", g.name); }},
                            {"updated_at", [&](Reader& q, V y) { q.At(y, "updated_at", g.updated_at); }}},
                           nullptr));
           v.groups.push_back(g);
         }
       }},
      {"deletions",
       [&](Reader& r, V x) {
         v.deletions.clear();
         if (x.IsNull()) return;
         if (!x.IsArray()) return r.Fail("deletions");
         for (const json::Value& item : x.items()) {
           Tombstone t;
           keep(ReadObject(item,
                           {{"kind", [&](Reader& q, V y) { q.Str(y, "kind", t.kind); }},
                            {"name", [&](Reader& q, V y) { q.Str(y, "name", t.name); }},
                            {"id", [&](Reader& q, V y) { q.Str(y, "id", t.id); }},
                            {"at", [&](Reader& q, V y) { q.At(y, "at", t.at); }}},
                           nullptr));
           v.deletions.push_back(t);
         }
       }},
      {"machines",
       [&](Reader& r, V x) {
         v.machines.clear();
         if (x.IsNull()) return;
         if (!x.IsObject()) return r.Fail("machines");
         for (const json::Member& m : x.members()) {
           MachineEntry e;
           keep(ReadObject(m.value,
                           {{"name", [&](Reader& q, V y) { q.Str(y, "name", e.name); }},
                            {"ssh_host", [&](Reader& q, V y) { q.Str(y, "ssh_host", e.ssh_host); }},
                            {"updated_at", [&](Reader& q, V y) { q.At(y, "updated_at", e.updated_at); }}},
                           nullptr));
           v.machines[std::string(m.key)] = e;
         }
       }},
      {"kevro",
       [&](Reader&, V x) {
         if (x.IsNull()) return;
         KevroMarker k;
         keep(ReadObject(x, {{"format", [&](Reader& q, V y) { q.Int(y, "format", k.format); }}},
                         nullptr));
         v.kevro = k;
       }},
  };
  if (Error err = ReadObject(doc->root(), slots, &v.extra)) return err;
  if (inner) return inner;
  return v;
}

// ---- tombstones --------------------------------------------------------------------------

bool HasTombstone(const std::vector<Tombstone>& ts, std::string_view kind, std::string_view key) {
  return std::any_of(ts.begin(), ts.end(),
                     [&](const Tombstone& t) { return t.kind == kind && t.key() == key; });
}

std::vector<Tombstone> WithTombstone(const std::vector<Tombstone>& ts, const Tombstone& t) {
  std::vector<Tombstone> out;
  for (const Tombstone& x : ts) {
    if (!(x.kind == t.kind && x.key() == t.key())) out.push_back(x);
  }
  out.push_back(t);
  return out;
}

bool holdsTombstone(const std::vector<Tombstone>& ts, const Tombstone& t) {
  return std::any_of(ts.begin(), ts.end(), [&](const Tombstone& x) {
    return x.kind == t.kind && x.key() == t.key() && !(x.at < t.at);
  });
}

Time RecreateStamp(const std::vector<Tombstone>& ts, std::string_view name, Time now) {
  Time stamp = now;
  const Time limit = now.plus(std::chrono::minutes(5));
  for (const Tombstone& t : ts) {
    if (t.kind != "host" || t.name != name || limit < t.at) continue;
    Time after = t.at.plus(std::chrono::milliseconds(1));
    if (stamp < after) stamp = after;
  }
  return stamp;
}

std::vector<Tombstone> DropSupersededHostTombstones(const std::vector<Tombstone>& ts,
                                                    const std::vector<Profile>& profiles) {
  if (ts.empty()) return ts;
  std::map<std::string, Time> latest;  // the later profile of a name counts
  for (const Profile& p : profiles) latest[p.name] = p.updated_at;
  std::vector<Tombstone> out;
  for (const Tombstone& t : ts) {
    if (t.kind == "host") {
      auto it = latest.find(t.name);
      if (it != latest.end() && t.at < it->second) continue;
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace rorara::plugin::ssh::vault

namespace rorara::json {

using plugin::ssh::vault::FieldRef;
using plugin::ssh::vault::Profile;
using plugin::ssh::vault::Time;

Error Codec<Time>::Encode(Writer& w, const Time& v) {
  w.String(plugin::ssh::vault::FormatTime(v));
  return Error();
}

Error Codec<Time>::Decode(const Value& v, Time& out, DecodeState& st) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) {
    st.WrongType(v, "time");
    return Error();
  }
  auto t = plugin::ssh::vault::ParseTime(v.String());
  if (!t.ok()) return t.error();
  out = *t;
  return Error();
}

Error Codec<Profile>::Encode(Writer& w, const Profile& p) {
  using namespace plugin::ssh::vault;
  Writer known;
  known.BeginObject();
  Str(known, "name", p.name, false);
  Str(known, "host", p.host, false);
  known.Key("port");
  known.Int(p.port);
  Str(known, "user", p.user, false);
  Str(known, "auth", p.auth, false);
  Str(known, "key_path", p.key_path, true);
  Str(known, "secret", p.secret, true);
  if (p.confirm) {
    known.Key("confirm");
    known.Bool(true);
  }
  Str(known, "notes", p.notes, true);
  Strs(known, "tags", p.tags);
  Str(known, "group", p.group, true);
  Str(known, "dir", p.dir, true);
  Str(known, "run_as", p.run_as, true);
  Str(known, "run_as_secret", p.run_as_secret, true);
  Str(known, "sudo_mode", p.sudo_mode, true);
  Str(known, "sudo_secret", p.sudo_secret, true);
  if (p.shell_integration) {
    known.Key("shell_integration");
    known.Bool(true);
  }
  Str(known, "credentials_from", p.credentials_from, true);
  Str(known, "jump_host", p.jump_host, true);
  Strs(known, "forwards", p.forwards);
  Str(known, "local_to", p.local_to, true);
  Str(known, "local_to_name", p.local_to_name, true);
  At(known, "updated_at", p.updated_at);
  if (!p.keepass_refs.empty()) {
    known.Key("keepass_refs");
    known.BeginObject();
    for (const auto& [field, ref] : p.keepass_refs) {
      known.Key(field);
      known.BeginObject();
      if (ref.keepass) {
        known.Key("keepass");
        WriteRef(known, *ref.keepass);
      }
      known.EndObject();
    }
    known.EndObject();
  }
  known.EndObject();
  return WithExtras(w, known.Take(), p.extra);
}

Error Codec<Profile>::Decode(const Value& v, Profile& out, DecodeState&) {
  using namespace plugin::ssh::vault;
  Error refs_err;
  Profile p;
  if (Error err = ReadObject(v, ProfileSlots(p, refs_err), &p.extra)) return err;
  if (refs_err) return refs_err;
  out = std::move(p);
  return Error();
}

}  // namespace rorara::json
