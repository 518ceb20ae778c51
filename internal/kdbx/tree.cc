// The path index of a decoded database (unique entry paths with " #2" suffixes, group paths,
// the recycle bin left out), the lookups writers use, and the XML value helpers.
#include <algorithm>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/kdbx/internal.h"

namespace rorara::kdbx {

std::string childText(pugi::xml_node node, const char* name) {
  return node.child(name).text().get();
}

void setChildText(pugi::xml_node node, const char* name, std::string_view text) {
  pugi::xml_node c = node.child(name);
  if (!c) c = node.append_child(name);
  c.text().set(std::string(text).c_str());
}

std::string uuidText(std::string_view raw) { return Hex(raw); }

std::string nodeUUID(pugi::xml_node node) {
  std::optional<std::string> raw = Base64Decode(node.child("UUID").text().get());
  return raw ? *raw : std::string();
}

std::string newUUIDText() { return Base64Encode(RandomBytes(16)); }

namespace {
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kEpochOffset = 62135596800;
}  // namespace

std::string timeText(const Database& db, SystemTime t) {
  if (db.major >= 4) {
    int64_t s = UnixSeconds(t) + kEpochOffset;
    std::string raw(8, '\0');
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<char>(static_cast<uint64_t>(s) >> (8 * i));
    return Base64Encode(raw);
  }
  return FormatRFC3339(t);
}

SystemTime parseTime(std::string_view text) {
  if (text.empty()) return {};
  if (text.find('-') != std::string_view::npos) {
    Result<SystemTime> t = ParseRFC3339(text);
    return t.ok() ? *t : SystemTime{};
  }
  std::optional<std::string> raw = Base64Decode(text);
  if (!raw || raw->size() != 8) return {};
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>((*raw)[i])) << (8 * i);
  return FromUnixSeconds(static_cast<int64_t>(v) - kEpochOffset);
}

std::vector<Value> entryValues(pugi::xml_node entry) {
  std::vector<Value> out;
  for (pugi::xml_node s : entry.children("String")) {
    pugi::xml_node v = s.child("Value");
    std::string p = v.attribute("Protected").value();
    out.push_back({s.child("Key").text().get(), v.text().get(), p == "True" || p == "true"});
  }
  return out;
}

std::optional<Value> firstValue(pugi::xml_node entry, std::string_view key) {
  for (pugi::xml_node s : entry.children("String")) {
    if (key == s.child("Key").text().get()) {
      pugi::xml_node v = s.child("Value");
      std::string p = v.attribute("Protected").value();
      return Value{std::string(key), v.text().get(), p == "True" || p == "true"};
    }
  }
  return std::nullopt;
}

void setEntryValues(pugi::xml_node entry, const std::vector<Value>& values) {
  pugi::xml_node anchor;  // the node the strings go after: the last one before the first String
  for (pugi::xml_node c = entry.first_child(); c; c = c.next_sibling()) {
    if (std::string_view(c.name()) == "String") break;
    anchor = c;
  }
  while (pugi::xml_node s = entry.child("String")) entry.remove_child(s);
  pugi::xml_node after = anchor;
  for (const Value& v : values) {
    pugi::xml_node s = after ? entry.insert_child_after("String", after)
                             : entry.prepend_child("String");
    s.append_child("Key").text().set(v.key.c_str());
    pugi::xml_node val = s.append_child("Value");
    if (v.is_protected) val.append_attribute("Protected").set_value("True");
    val.text().set(v.text.c_str());
    after = s;
  }
}

std::string joinPath(const std::vector<std::string>& names, char sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(sep);
    out += names[i];
  }
  return out;
}

bool servesTOTP(std::string_view otp) {
  return !otp.empty() && totpFromURL(otp, SystemTime{}).ok();
}

namespace {

void Walk(const Database& db, Tree& t, pugi::xml_node group, pugi::xml_node parent,
          std::vector<std::string> path) {
  path.push_back(group.child("Name").text().get());
  if (!t.recycle_bin.empty() && nodeUUID(group) == t.recycle_bin) {
    if (!t.bin) {
      t.bin = group;
      t.bin_path = path;
    }
    return;
  }
  t.groups.push_back(path);
  t.group_at[joinPath(path, '\0')].push_back(group);
  if (parent) t.parent[group.internal_object()] = parent;
  const std::string base = joinPath(path, '/');
  for (pugi::xml_node e : group.children("Entry")) {
    std::optional<Value> title = firstValue(e, "Title");
    std::string candidate = base + "/" + (title ? title->text : "");
    std::string p = candidate;
    for (int n = 2; t.index.count(p); ++n) p = fmt::format("{} #{}", candidate, n);
    t.index[p] = e;
    t.home[p] = group;
    std::optional<Value> user = firstValue(e, "UserName");
    std::optional<Value> otp = firstValue(e, "otp");
    t.entries.push_back(Entry{p, path, title ? title->text : "", user ? user->text : "",
                              otp && servesTOTP(otp->text)});
  }
  for (pugi::xml_node g : group.children("Group")) Walk(db, t, g, group, path);
}

}  // namespace

std::unique_ptr<Tree> newTree(const Database& db) {
  auto t = std::make_unique<Tree>();
  pugi::xml_node root = db.Root();
  if (root) {
    if (db.RecycleBinEnabled()) t->recycle_bin = db.RecycleBinUUID();
    for (pugi::xml_node g : root.children("Group")) Walk(db, *t, g, pugi::xml_node(), {});
  }
  std::sort(t->entries.begin(), t->entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::sort(t->groups.begin(), t->groups.end());
  for (size_t i = 0; i < t->entries.size(); ++i) t->row[t->entries[i].path] = i;
  return t;
}

Result<pugi::xml_node> lookupGroup(const Tree& t, const std::vector<std::string>& path) {
  if (path.empty()) return inputError("a group is required");
  if (!t.bin_path.empty() && path.size() >= t.bin_path.size() &&
      std::equal(t.bin_path.begin(), t.bin_path.end(), path.begin())) {
    return inputError("the recycle bin and the groups in it cannot be changed or written into");
  }
  auto it = t.group_at.find(joinPath(path, '\0'));
  if (it == t.group_at.end() || it->second.empty()) {
    return Errorf("{}: no group {}", ErrNotFound, joinPath(path, '/'));
  }
  if (it->second.size() > 1) {
    return inputError(fmt::format("two groups are at {}; rename one of them in KeePass first",
                                  joinPath(path, '/')));
  }
  return it->second.front();
}

Result<std::pair<pugi::xml_node, pugi::xml_node>> lookupEntry(const Tree& t,
                                                              const std::string& path) {
  auto it = t.index.find(path);
  if (it == t.index.end()) return Errorf("{}: no entry {}", ErrNotFound, path);
  return std::make_pair(it->second, t.home.at(path));
}

std::vector<Entry> FilterEntries(const std::vector<Entry>& entries, std::string_view query) {
  std::vector<std::string> words;
  std::string lower = ToLower(query);
  size_t at = 0;
  while (at < lower.size()) {
    while (at < lower.size() && std::isspace(static_cast<unsigned char>(lower[at]))) ++at;
    size_t end = at;
    while (end < lower.size() && !std::isspace(static_cast<unsigned char>(lower[end]))) ++end;
    if (end > at) words.push_back(lower.substr(at, end - at));
    at = end;
  }
  if (words.empty()) return entries;
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    std::string hay = ToLower(e.path + " " + e.username);
    bool all = true;
    for (const std::string& w : words) {
      if (hay.find(w) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) out.push_back(e);
  }
  return out;
}

}  // namespace rorara::kdbx
