// The field families of the fleet record, the check that makes each value canonical, and
// the canonical encoder whose bytes every machine must agree on.
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/state/fleet/fleet.h"

namespace rorara::state {

const Error ErrFleetField = Sentinel("fleet field refused");

namespace {

using json::Value;

Error fleetFieldErr(std::string message) {
  return MakeError(message + ": " + ErrFleetField.text(), {ErrFleetField});
}

bool HexTail(std::string_view s, std::string_view prefix, size_t n) {
  if (s.size() != prefix.size() + n || !s.starts_with(prefix)) return false;
  return std::all_of(s.begin() + prefix.size(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ValidDeviceID(std::string_view s) { return HexTail(s, "d_", 32); }
bool ValidFingerprint(std::string_view s) { return HexTail(s, "sha256:", 64); }

bool MatchID(std::string_view s) {  // plug-in or provider id in a setting
  static const RE2 re("[a-z0-9][a-z0-9_-]{0,63}");
  return RE2::FullMatch(s, re);
}
bool MatchTool(std::string_view s) {
  static const RE2 re("[A-Za-z0-9_-]{1,64}");
  return RE2::FullMatch(s, re);
}
bool MatchPrefKey(std::string_view s) {
  static const RE2 re("[A-Za-z][A-Za-z0-9_.-]{0,127}");
  return RE2::FullMatch(s, re);
}
bool MatchUnknownKey(std::string_view s) {
  static const RE2 re("[a-z][a-z0-9_]{0,31}");
  return RE2::FullMatch(s, re);
}

// A JSON string with the canonical escapes: \b and \f by name, other controls as lowercase
// \u00xx, <, >, & (when asked), U+2028/9, bad UTF-8 as U+FFFD.
void AppendCanonString(std::string& out, std::string_view text, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t end) {
    if (end <= start) return;
    std::string quoted;
    json::AppendQuoted(quoted, text.substr(start, end - start), escape_html);
    out.append(quoted, 1, quoted.size() - 2);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\b' || c == '\f') {
      flush(i);
      out.append(c == '\b' ? "\\b" : "\\f");
      start = i + 1;
    }
  }
  flush(text.size());
  out.push_back('"');
}

void EmitCanon(const Value& v, std::string& out, bool escape_html) {
  switch (v.kind()) {
    case json::Kind::kString:
      AppendCanonString(out, v.String(), escape_html);
      return;
    case json::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (Value item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        EmitCanon(item, out, escape_html);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::kObject: {
      std::map<std::string_view, Value> sorted;
      for (json::Member m : v.members()) sorted.insert_or_assign(m.key, m.value);
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        AppendCanonString(out, k, escape_html);
        out.push_back(':');
        EmitCanon(item, out, escape_html);
      }
      out.push_back('}');
      return;
    }
    default:
      out.append(v.raw());  // literals and numbers exactly as written
  }
}

std::string Canon(const Value& v) {
  std::string out;
  EmitCanon(v, out, true);
  return out;
}

// An object decoded into its members (the last of a repeated key wins); the document keeps
// the views alive.
struct Obj {
  json::Document doc;
  std::map<std::string, Value> m;
};

Result<Obj> decodeFleetObject(std::string_view raw) {
  auto doc = json::Document::Parse(raw);
  if (!doc.ok()) return doc.error();
  Value root = doc->root();
  if (root.IsNull()) return Errorf("not an object");
  if (!root.IsObject())
    return Errorf("json: cannot unmarshal {} into an object", json::KindName(root.kind()));
  Obj o{std::move(*doc), {}};
  for (json::Member m : o.doc.root().members()) o.m.insert_or_assign(std::string(m.key), m.value);
  return o;
}

// One value of a type: the reader fills target and gives the error text's type word on a
// wrong kind.
using Reader = std::function<std::optional<std::string>(Value v)>;

// A list of strings, or the kind word of what stands in the way.
std::optional<std::string> readList(Value v, std::vector<std::string>& out) {
  if (!v.IsArray()) return "a list";
  out.clear();
  for (Value item : v.items()) {
    if (!item.IsString()) return "a list of strings";
    out.emplace_back(item.String());
  }
  return std::nullopt;
}

// takeKey: an absent key leaves the target alone and reports false; a present one is taken
// out of the object, and null leaves the target alone as well.
Result<bool> takeKey(Obj& o, const std::string& key, const Reader& read) {
  auto it = o.m.find(key);
  if (it == o.m.end()) return false;
  Value v = it->second;
  o.m.erase(it);
  if (v.IsNull()) return true;
  if (auto want = read(v))
    return Errorf("{}: cannot read {} as {}", key, json::KindName(v.kind()), *want);
  return true;
}

Result<bool> takeString(Obj& o, const std::string& key, std::string& target) {
  return takeKey(o, key, [&](Value v) -> std::optional<std::string> {
    if (!v.IsString()) return "a string";
    target = std::string(v.String());
    return std::nullopt;
  });
}
Result<bool> takeBool(Obj& o, const std::string& key, bool& target) {
  return takeKey(o, key, [&](Value v) -> std::optional<std::string> {
    if (!v.IsBool()) return "a boolean";
    target = v.AsBool();
    return std::nullopt;
  });
}
Result<bool> takeInt(Obj& o, const std::string& key, int64_t& target) {
  return takeKey(o, key, [&](Value v) -> std::optional<std::string> {
    auto n = v.Int();
    if (!n) return "an integer";
    target = *n;
    return std::nullopt;
  });
}
Result<bool> takeList(Obj& o, const std::string& key, std::vector<std::string>& target) {
  return takeKey(o, key, [&](Value v) { return readList(v, target); });
}
using Lists = std::map<std::string, std::vector<std::string>>;
Result<bool> takeLists(Obj& o, const std::string& key, Lists& target) {
  return takeKey(o, key, [&](Value v) -> std::optional<std::string> {
    if (!v.IsObject()) return "an object";
    target.clear();
    for (json::Member m : v.members()) {
      std::vector<std::string> list;
      if (!m.value.IsNull()) {
        if (auto want = readList(m.value, list)) return want;
      }
      target[std::string(m.key)] = std::move(list);
    }
    return std::nullopt;
  });
}

// The keys this daemon does not know, canonical, ready to travel on.
Result<std::map<std::string, std::string>> unknownKeys(const Obj& o,
                                                       const std::set<std::string_view>& known) {
  if (o.m.size() > 8) return Errorf("more than {} keys this daemon does not know", 8);
  std::map<std::string, std::string> out;
  size_t sum = 0;
  for (const auto& [k, v] : o.m) {
    if (!MatchUnknownKey(k)) {
      return Errorf("key {} is not a lowercase name of 1 to 32 letters, digits and _", Quote(k));
    }
    for (std::string_view kn : known) {
      if (EqualFoldASCII(k, kn))
        return Errorf("key {} is a known key written in another form", Quote(k));
    }
    std::string c = Canon(v);
    sum += k.size() + c.size();
    out[k] = std::move(c);
  }
  if (sum > 1024) {
    return Errorf("the keys this daemon does not know hold {} bytes, over the {} byte limit", sum,
                  1024);
  }
  return out;
}

// Writes an object of canonical member values in key order.
std::string ObjectOf(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendCanonString(out, k, true);
    out.push_back(':');
    out.append(v);
  }
  out.push_back('}');
  return out;
}
std::string StringOf(std::string_view s) {
  std::string out;
  AppendCanonString(out, s, true);
  return out;
}
std::string ListOf(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    AppendCanonString(out, items[i], true);
  }
  out.push_back(']');
  return out;
}
std::string ListsOf(const Lists& lists) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : lists) m[k] = ListOf(v);
  return ObjectOf(m);
}

const std::set<std::string_view> kMemberKeys = {"name",     "endpoint",     "ca",       "asking",
                                                "asked_by", "asked_by_key", "denied_at"};
const std::set<std::string_view> kDeviceKeys = {"name",  "key",     "scopes", "except",
                                                "extra", "revoked", "asking"};
const std::set<std::string_view> kDeviceScopes = {"agent", "machine", "terminal", "view",
                                                  "workspace"};

Result<std::vector<std::string>> deviceScopeList(const std::vector<std::string>& list,
                                                 bool with_view) {
  std::set<std::string> set;
  if (with_view) set.insert("view");
  for (const std::string& s : list) {
    if (!kDeviceScopes.count(s)) return Errorf("{} is not a device scope", Quote(s));
    set.insert(s);
  }
  return std::vector<std::string>(set.begin(), set.end());
}

Result<Lists> deviceMachineLists(std::string_view label, const Lists& lists) {
  if (lists.size() > 32) return Errorf("{} names more than {} machines", label, 32);
  Lists out;
  for (const auto& [id, list] : lists) {
    if (!ValidMachineID(id)) return Errorf("{} keys must be machine ids", label);
    auto scopes = deviceScopeList(list, false);
    if (!scopes.ok()) return Errorf("{} {}: {}", label, id, scopes.error().text());
    std::erase(*scopes, "view");
    if (!scopes->empty()) out[id] = std::move(*scopes);
  }
  return out;
}

std::string shapeMessage(std::string_view name, std::string_view shape, const Error& err) {
  return fmt::format("fleet field {}: value must be {} or {}: {}", name, shape, Quote("none"),
                     err.text());
}
constexpr std::string_view kMemberShape = "{name, endpoint?, ca?, asking?, asked_by?}";
constexpr std::string_view kDeviceShape =
    "{name, key?, scopes, except?, extra?, revoked?, asking?}";

Result<std::string> checkFleetName(std::string_view raw) {
  auto doc = json::Document::Parse(raw);
  if (!doc.ok() || !doc->root().IsString()) {
    return fleetFieldErr(fmt::format("fleet field {}: value must be a string or null", "name"));
  }
  std::string_view s = TrimSpace(doc->root().String());
  if (!cleanLine(s, 64)) {
    return fleetFieldErr(
        fmt::format("fleet field {}: must be one line of 1 to {} characters", "name", 64));
  }
  return StringOf(s);
}

Result<std::string> checkFleetMember(std::string_view name, std::string_view raw) {
  auto obj = decodeFleetObject(raw);
  if (!obj.ok()) return fleetFieldErr(shapeMessage(name, kMemberShape, obj.error()));
  Obj& o = *obj;
  std::string mname, endpoint, ca, asked_by, asked_by_key;
  bool asking = false;
  int64_t denied_at = 0;
  for (auto r : {takeString(o, "name", mname), takeString(o, "endpoint", endpoint),
                 takeString(o, "ca", ca), takeBool(o, "asking", asking)}) {
    if (!r.ok()) return fleetFieldErr(shapeMessage(name, kMemberShape, r.error()));
  }
  auto by = takeString(o, "asked_by", asked_by);
  if (!by.ok()) return fleetFieldErr(shapeMessage(name, kMemberShape, by.error()));
  if (*by && asking && !cleanLine(asked_by, 64)) {
    return fleetFieldErr(
        fmt::format("fleet field {}: asked_by must be one line of 1 to {} characters", name, 64));
  }
  // takeAskExtras
  {
    auto k = takeString(o, "asked_by_key", asked_by_key);
    if (!k.ok()) return fleetFieldErr(fmt::format("fleet field {}: {}", name, k.error().text()));
    auto d = takeInt(o, "denied_at", denied_at);
    if (!d.ok()) return fleetFieldErr(fmt::format("fleet field {}: {}", name, d.error().text()));
    if (asking && *k && !cleanLine(asked_by_key, 128)) {
      return fleetFieldErr(fmt::format(
          "fleet field {}: asked_by_key must be one line of 1 to {} characters", name, 128));
    }
    if (asking && *d && denied_at <= 0) {
      return fleetFieldErr(fmt::format(
          "fleet field {}: denied_at must be a unix millisecond timestamp above 0", name));
    }
  }
  if (!cleanLine(mname, 64)) {
    return fleetFieldErr(
        fmt::format("fleet field {}: name must be one line of 1 to {} characters", name, 64));
  }
  if (!endpoint.empty() && !validEndpoint(endpoint)) {
    return fleetFieldErr(fmt::format("fleet field {}: endpoint must be host:port", name));
  }
  if (!ca.empty() && !ValidFingerprint(ca)) {
    return fleetFieldErr(
        fmt::format("fleet field {}: ca must be sha256: and 64 lowercase hex characters", name));
  }
  auto rest = unknownKeys(o, kMemberKeys);
  if (!rest.ok()) return fleetFieldErr(shapeMessage(name, kMemberShape, rest.error()));
  std::map<std::string, std::string> out;
  if (asking) {
    out["name"] = StringOf(mname);
    out["asking"] = "true";
    if (!asked_by.empty()) out["asked_by"] = StringOf(asked_by);
    if (!asked_by_key.empty()) out["asked_by_key"] = StringOf(asked_by_key);
    if (denied_at > 0) out["denied_at"] = std::to_string(denied_at);
    return ObjectOf(out);
  }
  out = std::move(*rest);
  out["name"] = StringOf(mname);
  if (!endpoint.empty()) out["endpoint"] = StringOf(endpoint);
  if (!ca.empty()) out["ca"] = StringOf(ca);
  return ObjectOf(out);
}

Result<std::string> checkFleetDevice(std::string_view name, std::string_view raw) {
  auto obj = decodeFleetObject(raw);
  if (!obj.ok()) return fleetFieldErr(shapeMessage(name, kDeviceShape, obj.error()));
  Obj& o = *obj;
  std::string dname, key;
  bool revoked = false, asking = false;
  for (auto r : {takeString(o, "name", dname), takeString(o, "key", key),
                 takeBool(o, "revoked", revoked), takeBool(o, "asking", asking)}) {
    if (!r.ok()) return fleetFieldErr(shapeMessage(name, kDeviceShape, r.error()));
  }
  if (!cleanLine(dname, 64)) {
    return fleetFieldErr(
        fmt::format("fleet field {}: name must be one line of 1 to {} characters", name, 64));
  }
  if (!key.empty() && !ValidFingerprint(key)) {
    return fleetFieldErr(
        fmt::format("fleet field {}: key must be sha256: and 64 lowercase hex characters", name));
  }
  if (revoked) return revokedDeviceValue(dname, key);
  std::vector<std::string> scopes_in;
  auto has_scopes = takeList(o, "scopes", scopes_in);
  if (!has_scopes.ok()) return fleetFieldErr(shapeMessage(name, kDeviceShape, has_scopes.error()));
  if (!*has_scopes) return fleetFieldErr(fmt::format("fleet field {}: scopes is required", name));
  auto scopes = deviceScopeList(scopes_in, true);
  if (!scopes.ok())
    return fleetFieldErr(fmt::format("fleet field {}: scopes: {}", name, scopes.error().text()));
  Lists except_in, extra_in;
  auto ex = takeLists(o, "except", except_in);
  if (!ex.ok()) return fleetFieldErr(shapeMessage(name, kDeviceShape, ex.error()));
  auto except = deviceMachineLists("except", except_in);
  if (!except.ok())
    return fleetFieldErr(fmt::format("fleet field {}: {}", name, except.error().text()));
  Lists extra;
  if (asking) {
    o.m.erase("extra");
  } else {
    auto et = takeLists(o, "extra", extra_in);
    if (!et.ok()) return fleetFieldErr(shapeMessage(name, kDeviceShape, et.error()));
    auto lists = deviceMachineLists("extra", extra_in);
    if (!lists.ok())
      return fleetFieldErr(fmt::format("fleet field {}: {}", name, lists.error().text()));
    for (auto& [id, list] : *lists) {
      auto exc = except->find(id);
      for (const std::string& s : list) {
        if (exc != except->end() && std::count(exc->second.begin(), exc->second.end(), s)) {
          return fleetFieldErr(fmt::format(
              "fleet field {}: extra {}: {} is in both except and extra", name, id, Quote(s)));
        }
      }
      std::erase_if(list, [&](const std::string& s) {
        return std::count(scopes->begin(), scopes->end(), s) > 0;
      });
      if (!list.empty()) extra[id] = list;
    }
  }
  auto rest = unknownKeys(o, kDeviceKeys);
  if (!rest.ok()) return fleetFieldErr(shapeMessage(name, kDeviceShape, rest.error()));
  std::map<std::string, std::string> out = std::move(*rest);
  out["name"] = StringOf(dname);
  out["scopes"] = ListOf(*scopes);
  if (!key.empty()) out["key"] = StringOf(key);
  if (!except->empty()) out["except"] = ListsOf(*except);
  if (!extra.empty()) out["extra"] = ListsOf(extra);
  if (asking) out["asking"] = "true";
  return ObjectOf(out);
}

Result<std::string> checkOneValue(std::string_view name, std::string_view raw) {
  auto doc = json::Document::Parse(raw);
  if (!doc.ok())
    return fleetFieldErr(fmt::format("fleet field {}: value must be one JSON value", name));
  return Canon(doc->root());
}

Result<std::string> checkFleetDefault(std::string_view name, std::string_view raw) {
  auto c = checkOneValue(name, raw);
  if (!c.ok()) return c;
  if (c->size() > 4096) {
    return fleetFieldErr(fmt::format("fleet field {}: value is {} bytes, over the {} byte limit",
                                     name, c->size(), 4096));
  }
  return c;
}

Result<std::string> checkFleetPref(std::string_view name, std::string_view raw) {
  auto c = checkOneValue(name, raw);
  if (!c.ok()) return c;
  int64_t limit = 32768;
  const auto& keys = FleetPrefKeys();
  if (auto it = keys.find(name.substr(5)); it != keys.end()) limit = it->second.max_bytes;
  int64_t size = int64_t(unescapedLen(*c));
  if (size > limit) {
    return fleetFieldErr(fmt::format("fleet field {}: value is {} bytes, over the {} byte limit",
                                     name, size, limit));
  }
  return c;
}

const std::set<std::string_view> kFleetDefaults = {
    "auto_restart",         "terminal_history",  "auto_settle", "auto_settle_days",
    "settle_on_merge",      "settled_retention", "max_panes",   "worktree_cleanup",
    "worktree_disposable",  "babysit",           "cache_ttl",   "claude_login_usage",
    "cross_machine_agents", "provider_profiles"};

}  // namespace

bool validStamp(const ProjectStamp& s) { return s.updated_at > 0 && ValidMachineID(s.machine_id); }
bool ValidFleetID(std::string_view id) { return HexTail(id, "f_", 32); }
bool ValidMachineID(std::string_view id) { return HexTail(id, "m_", 32); }

Result<std::string> CanonicalJSON(std::string_view raw, bool escape_html) {
  auto doc = json::Document::Parse(raw);
  if (!doc.ok()) return doc.error();
  std::string out;
  EmitCanon(doc->root(), out, escape_html);
  return out;
}

size_t unescapedLen(std::string_view raw) {
  auto c = CanonicalJSON(raw, false);
  return c.ok() ? c->size() : 0;
}

const std::map<std::string, FleetPrefKey, std::less<>>& FleetPrefKeys() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, FleetPrefKey, std::less<>>;
    for (const char* k : {"kevro.handoff.auto",
                          "kevro.handoff.prompt",
                          "kevro.permissions.defaultMode",
                          "kevro.providers.hidden",
                          "kevro.providers.newSessionDefault",
                          "kevro.providers.vendorDefaults",
                          "kevro.session.donePresets",
                          "kevro.session.workspaceDonePresets",
                          "kevro.cache.amberPercent",
                          "kevro.cache.amberSeconds",
                          "kevro.cache.priorityBoost",
                          "kevro.cache.priorityBoostCeiling",
                          "kevro.cache.priorityBoostThreshold",
                          "kevro.cache.rosePercent",
                          "kevro.cache.roseSeconds",
                          "kevro.cache.warnExpired",
                          "kevro.chat.highlightOverrides",
                          "kevro.chat.highlightStyle",
                          "kevro.chat.keywords",
                          "kevro.chat.view",
                          "kevro.chat.workspaceKeywords",
                          "kevro.chat.workspaceView",
                          "kevro.density",
                          "kevro.followOs",
                          "kevro.general.confirmClosePane",
                          "kevro.general.developerTools",
                          "kevro.general.reopenLastWorkspace",
                          "kevro.general.showHiddenFolders",
                          "kevro.glass",
                          "kevro.limits.projectionMethod",
                          "kevro.limits.weeklyNotice",
                          "kevro.limits.weeklyNoticeHours",
                          "kevro.limits.weeklyNoticePercent",
                          "kevro.monoAssistant",
                          "kevro.paragraphSpacing",
                          "kevro.sidebar.showCachePercent",
                          "kevro.sidebar.showTokens",
                          "kevro.snooze.morningHour",
                          "kevro.snooze.morningHourSettled",
                          "kevro.spellCheck",
                          "kevro.terminal.copyOnSelect",
                          "kevro.terminal.ctrlCCopies",
                          "kevro.theme"}) {
      (*m)[k] = FleetPrefKey{};
    }
    const std::pair<const char*, FleetPrefKey> differ[] = {
        {"kevro.handoff.auto", {true, 64}},
        {"kevro.handoff.prompt", {true, 24576}},
        {"kevro.permissions.defaultMode", {true, 256}},
        {"kevro.providers.hidden", {true, 8192}},
        {"kevro.providers.newSessionDefault", {true, 1024}},
        {"kevro.providers.vendorDefaults", {true, 24576}},
        {"kevro.session.donePresets", {true, 13312}},
        {"kevro.session.workspaceDonePresets", {true, 9216}},
        {"kevro.chat.highlightOverrides", {false, 17408}},
        {"kevro.chat.highlightStyle", {false, 512}},
        {"kevro.chat.keywords", {false, 17408}},
        {"kevro.chat.view", {false, 256}},
        {"kevro.chat.workspaceKeywords", {false, 33792}},
        {"kevro.chat.workspaceView", {false, 17408}},
        {"kevro.density", {false, 256}},
        {"kevro.limits.projectionMethod", {false, 256}},
        {"kevro.theme", {false, 256}},
    };
    for (const auto& [k, v] : differ) (*m)[k] = v;
    return m;
  }();
  return *table;
}

bool cleanLine(std::string_view text, size_t limit) {
  if (text.empty() || !ValidUTF8(text)) return false;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    char32_t r = d.rune;
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029 || IsCategory(r, "Cf")) {
      return false;
    }
    i += d.size;
    ++count;
  }
  return count <= limit;
}

bool validEndpoint(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
    port = text.substr(colon + 1);
  }
  static const RE2 host_re("[A-Za-z0-9.:-]+");
  if (host.empty() || host.size() > 253 || !RE2::FullMatch(host, host_re)) return false;
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

bool validFleetDefault(std::string_view setting) {
  if (kFleetDefaults.count(setting)) return true;
  std::vector<std::string_view> parts = Split(setting, '.');
  if (parts.size() == 3 && parts[0] == "providers" && MatchID(parts[1]) &&
      (parts[2] == "hide_cost_footer" || parts[2] == "hide_cost_sidebar")) {
    return true;
  }
  if (parts.size() == 3 && parts[0] == "plugins" && MatchID(parts[1]) && parts[2] == "enabled") {
    return true;
  }
  if (parts.size() == 5 && parts[0] == "plugins" && MatchID(parts[1]) && parts[2] == "tools" &&
      MatchTool(parts[3]) && parts[4] == "policy") {
    return true;
  }
  for (std::string_view prefix : {"claude_tools.servers.", "claude_tools.plugins."}) {
    if (setting.starts_with(prefix) && cleanLine(setting.substr(prefix.size()), 200)) return true;
  }
  return false;
}

bool IsFleetField(std::string_view name) {
  if (name == "name") return true;
  if (name.starts_with("member.")) return ValidMachineID(name.substr(7));
  if (name.starts_with("device.")) return ValidDeviceID(name.substr(7));
  if (name.starts_with("default.")) return validFleetDefault(name.substr(8));
  if (name.starts_with("pref.")) return MatchPrefKey(name.substr(5));
  // cap.* belongs to the capability layer, which this daemon does not have yet: no
  // capability name is a kind it knows.
  return false;
}

namespace {
bool NullTombFamily(std::string_view name) {
  return name == "name" || name.starts_with("default.") || name.starts_with("pref.");
}
}  // namespace

bool isFleetTombstone(std::string_view name, std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (NullTombFamily(name)) return t == "null";
  if (t.empty() || t[0] != '"') return false;
  auto doc = json::Document::Parse(t);
  return doc.ok() && doc->root().IsString() && doc->root().String() == "none";
}

Result<std::string> CheckFleetField(std::string_view name, std::string_view raw) {
  if (!IsFleetField(name)) return fleetFieldErr(fmt::format("unknown fleet field {}", Quote(name)));
  std::string_view v = TrimSpace(raw);
  if (v.empty()) return fleetFieldErr(fmt::format("fleet field {}: value is required", name));
  if (isFleetTombstone(name, v)) return std::string(NullTombFamily(name) ? "null" : "\"none\"");
  if (v == "null") return fleetFieldErr(fmt::format("fleet field {}: value is required", name));
  if (name == "name") return checkFleetName(v);
  if (name.starts_with("member.")) return checkFleetMember(name, v);
  if (name.starts_with("device.")) return checkFleetDevice(name, v);
  if (name.starts_with("pref.")) return checkFleetPref(name, v);
  return checkFleetDefault(name, v);
}

bool fleetDeviceRevoked(std::string_view raw) {
  auto o = decodeFleetObject(raw);
  if (!o.ok()) return false;
  auto it = o->m.find("revoked");
  return it != o->m.end() && it->second.IsBool() && it->second.AsBool();
}

bool fleetRevokedHasKey(std::string_view raw) {
  auto o = decodeFleetObject(raw);
  if (!o.ok()) return false;
  auto it = o->m.find("key");
  return it != o->m.end() && it->second.IsString() && ValidFingerprint(it->second.String());
}

std::string revokedDeviceValue(std::string_view name, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!key.empty()) out["key"] = StringOf(key);
  out["name"] = StringOf(name);
  out["revoked"] = "true";
  return ObjectOf(out);
}

std::optional<std::string> revokedRemnant(std::string_view raw) {
  auto o = decodeFleetObject(raw);
  if (!o.ok()) return std::nullopt;
  auto rv = o->m.find("revoked");
  if (rv == o->m.end() || !rv->second.IsBool() || !rv->second.AsBool()) return std::nullopt;
  std::string name = "revoked device", key;
  if (auto n = o->m.find("name");
      n != o->m.end() && n->second.IsString() && cleanLine(n->second.String(), 64)) {
    name = std::string(n->second.String());
  }
  if (auto k = o->m.find("key");
      k != o->m.end() && k->second.IsString() && ValidFingerprint(k->second.String())) {
    key = std::string(k->second.String());
  }
  return revokedDeviceValue(name, key);
}

}  // namespace rorara::state
