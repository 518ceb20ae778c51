// Entry and group writes: each checks its input before the lock and is one guarded commit.
#include <set>

#include "internal/base/text.h"
#include "internal/kdbx/internal.h"

namespace rorara::kdbx {

namespace {

constexpr const char* kStandardKeys[] = {"UserName", "Password", "URL", "Notes"};

bool IsStandardKey(std::string_view k) {
  for (const char* s : kStandardKeys) {
    if (k == s) return true;
  }
  return false;
}

bool Reserved(std::string_view k) { return k == "Title" || k == "otp" || k == "totp"; }

std::string Now(const Database& db) { return timeText(db, std::chrono::system_clock::now()); }

void Touch(const Database& db, pugi::xml_node node, const char* which) {
  pugi::xml_node t = node.child("Times");
  if (!t) t = node.append_child("Times");
  setChildText(t, which, Now(db));
}

Error Validate(const EntryInput& in) {
  if (Error e = checkName("title", in.title)) return e;
  std::set<std::string> seen;
  for (const FieldInput& f : in.fields) {
    if (f.key.empty()) return inputError("a field has no name");
    if (!xmlText(f.key)) return inputError("a field name holds a character a KeePass file cannot store");
    if (RuneCount(f.key) > 256) return inputError(fmt::format("a field name is longer than {} characters", 256));
    if (Reserved(f.key)) return inputError(fmt::format("{} cannot be a field name", f.key));
    if (!seen.insert(f.key).second) return inputError(fmt::format("the field {} is listed twice", f.key));
    if (f.value) {
      if (f.value->size() > 65536 || !ValidUTF8(*f.value)) {
        return inputError(fmt::format("the value of {} is not text of at most {} KiB", f.key, 64));
      }
      if (!f.is_protected && f.key != "Password" && !xmlText(*f.value)) {
        return inputError(
            fmt::format("the value of {} holds a character a KeePass file cannot store", f.key));
      }
    }
  }
  if (in.otp && !in.otp->empty() &&
      (in.otp->size() > 65536 || !totpFromURL(*in.otp, SystemTime{}).ok())) {
    return inputError(
        "the one-time code setup is not an otpauth://totp/ address codes can be computed from");
  }
  return {};
}

Result<std::vector<Value>> BuildValues(const EntryInput& in, pugi::xml_node stored) {
  std::vector<Value> out;
  std::optional<Value> title = stored ? firstValue(stored, "Title") : std::nullopt;
  out.push_back({"Title", in.title, title && title->is_protected});
  std::set<std::string> named;
  for (const FieldInput& f : in.fields) {
    named.insert(f.key);
    Value v{f.key, "", f.is_protected || f.key == "Password"};
    if (f.value) {
      v.text = *f.value;
    } else {
      std::optional<Value> old = stored ? firstValue(stored, f.key) : std::nullopt;
      if (!old) return inputError(fmt::format("the entry has no field {} to keep the value of", f.key));
      v.text = old->text;
      if (!v.is_protected && !xmlText(v.text)) {
        return inputError(fmt::format(
            "the value of {} has characters an unprotected field cannot store; keep it protected",
            f.key));
      }
    }
    out.push_back(std::move(v));
  }
  for (const char* k : kStandardKeys) {
    if (named.count(k)) continue;
    std::optional<Value> old = stored ? firstValue(stored, k) : std::nullopt;
    out.push_back({k, "", std::string_view(k) == "Password" || (old && old->is_protected)});
  }
  if (stored) {
    for (const Value& v : entryValues(stored)) {
      if (named.count(v.key) || v.key == "Title" || v.key == "otp" || IsStandardKey(v.key)) continue;
      if (v.key.empty() || v.key == "totp" || v.text.empty()) out.push_back(v);
    }
  }
  if (!in.otp) {
    if (stored) {
      if (std::optional<Value> otp = firstValue(stored, "otp")) out.push_back(*otp);
    }
  } else if (!in.otp->empty()) {
    out.push_back({"otp", *in.otp, true});
  }
  return out;
}

const Value* FirstOf(const std::vector<Value>& list, const std::string& key) {
  for (const Value& v : list) {
    if (v.key == key) return &v;
  }
  return nullptr;
}

bool Differ(const Value* a, const Value* b) {
  std::string ta = a ? a->text : "", tb = b ? b->text : "";
  bool pa = a && a->is_protected, pb = b && b->is_protected;
  if (ta != tb) return true;
  return !ta.empty() && pa != pb;
}

std::vector<std::string> ChangedKeys(const std::vector<Value>& before, const std::vector<Value>& after) {
  std::vector<std::string> out;
  std::set<std::string> added;
  for (const auto* list : {&after, &before}) {
    for (const Value& v : *list) {
      if (added.count(v.key)) continue;
      if (Differ(FirstOf(before, v.key), FirstOf(after, v.key))) {
        out.push_back(v.key);
        added.insert(v.key);
      }
    }
  }
  return out;
}

void PushHistory(const Database& db, pugi::xml_node entry) {
  const int64_t limit = db.HistoryMaxItems();
  if (limit == 0) return;
  pugi::xml_document items;
  pugi::xml_node holder = items.append_child("H");
  for (pugi::xml_node h : entry.children("History")) {
    for (pugi::xml_node item : h.children("Entry")) holder.append_copy(item);
  }
  pugi::xml_node copy = holder.append_copy(entry);
  while (pugi::xml_node h = copy.child("History")) copy.remove_child(h);
  while (pugi::xml_node h = entry.child("History")) entry.remove_child(h);
  std::vector<pugi::xml_node> all;
  for (pugi::xml_node item : holder.children("Entry")) all.push_back(item);
  size_t from = limit > 0 && all.size() > static_cast<size_t>(limit) ? all.size() - limit : 0;
  if (from >= all.size()) return;
  pugi::xml_node hist = entry.append_child("History");
  for (size_t i = from; i < all.size(); ++i) hist.append_copy(all[i]);
}

// Entries go after the group's last entry, before its subgroups.
pugi::xml_node AppendEntryCopy(pugi::xml_node group, pugi::xml_node entry) {
  pugi::xml_node last;
  for (pugi::xml_node e : group.children("Entry")) last = e;
  if (last) return group.insert_copy_after(entry, last);
  if (pugi::xml_node g = group.child("Group")) return group.insert_copy_before(entry, g);
  return group.append_copy(entry);
}

pugi::xml_node NewEntryNode(const Database& db, pugi::xml_node group) {
  pugi::xml_document tmp;
  pugi::xml_node e = tmp.append_child("Entry");
  const std::string now = Now(db);
  e.append_child("UUID").text().set(newUUIDText().c_str());
  e.append_child("IconID").text().set("0");
  e.append_child("ForegroundColor");
  e.append_child("BackgroundColor");
  e.append_child("OverrideURL");
  e.append_child("Tags");
  pugi::xml_node t = e.append_child("Times");
  for (const char* k : {"LastModificationTime", "CreationTime", "LastAccessTime", "ExpiryTime"}) {
    t.append_child(k).text().set(now.c_str());
  }
  t.append_child("Expires").text().set("False");
  t.append_child("UsageCount").text().set("0");
  t.append_child("LocationChanged").text().set(now.c_str());
  pugi::xml_node at = e.append_child("AutoType");
  at.append_child("Enabled").text().set("True");
  at.append_child("DataTransferObfuscation").text().set("0");
  return AppendEntryCopy(group, e);
}

void AddDeleted(const Database& db, pugi::xml_node node) {
  pugi::xml_node root = db.Root();
  pugi::xml_node del = root.child("DeletedObjects");
  if (!del) del = root.append_child("DeletedObjects");
  pugi::xml_node d = del.append_child("DeletedObject");
  d.append_child("UUID").text().set(node.child("UUID").text().get());
  d.append_child("DeletionTime").text().set(Now(db).c_str());
}

void DeletedTree(const Database& db, pugi::xml_node group) {
  AddDeleted(db, group);
  for (pugi::xml_node e : group.children("Entry")) AddDeleted(db, e);
  for (pugi::xml_node g : group.children("Group")) DeletedTree(db, g);
}

bool Holds(pugi::xml_node group, const std::string& uuid) {
  if (nodeUUID(group) == uuid) return true;
  for (pugi::xml_node g : group.children("Group")) {
    if (Holds(g, uuid)) return true;
  }
  return false;
}

std::string PathOfUUID(const Tree& t, const std::string& uuid) {
  for (const auto& [path, node] : t.index) {
    if (nodeUUID(node) == uuid) return path;
  }
  return {};
}

}  // namespace

Result<EntrySaved> DB::SaveEntry(const std::string& revision, const EntryInput& in) {
  if (Error e = Validate(in)) return e;
  std::unique_lock lock(mu_);
  std::string uuid;
  EntrySaved saved;
  Error err = commitLocked(revision, [&](Database& copy) -> Error {
    std::unique_ptr<Tree> t = newTree(copy);
    ASSIGN_OR_RETURN(pugi::xml_node group, lookupGroup(*t, in.group));
    if (in.path.empty()) {
      ASSIGN_OR_RETURN(std::vector<Value> values, BuildValues(in, pugi::xml_node()));
      pugi::xml_node e = NewEntryNode(copy, group);
      setEntryValues(e, values);
      uuid = nodeUUID(e);
      saved.created = true;
      return {};
    }
    ASSIGN_OR_RETURN(auto found, lookupEntry(*t, in.path));
    pugi::xml_node e = found.first;
    ASSIGN_OR_RETURN(std::vector<Value> values, BuildValues(in, e));
    saved.changed = ChangedKeys(entryValues(e), values);
    if (!saved.changed.empty()) {
      PushHistory(copy, e);
      setEntryValues(e, values);
      Touch(copy, e, "LastModificationTime");
    }
    uuid = nodeUUID(e);
    if (group != found.second) {
      pugi::xml_node moved = AppendEntryCopy(group, e);
      Touch(copy, moved, "LocationChanged");
      found.second.remove_child(e);
      saved.moved = true;
    }
    return {};
  });
  if (err) return err;
  saved.path = PathOfUUID(*tree_, uuid);
  saved.previous = in.path;
  saved.group = in.group;
  saved.without_acl = saved_without_acl_;
  return saved;
}

Result<bool> DB::DeleteEntry(const std::string& revision, const std::string& path) {
  std::unique_lock lock(mu_);
  bool recycled = false;
  Error err = commitLocked(revision, [&](Database& copy) -> Error {
    std::unique_ptr<Tree> t = newTree(copy);
    ASSIGN_OR_RETURN(auto found, lookupEntry(*t, path));
    recycled = copy.RecycleBinEnabled();
    if (recycled) {
      pugi::xml_node bin = ensureBin(copy);
      pugi::xml_node moved = AppendEntryCopy(bin, found.first);
      Touch(copy, moved, "LocationChanged");
    } else {
      AddDeleted(copy, found.first);
    }
    found.second.remove_child(found.first);
    return {};
  });
  if (err) return err;
  return recycled;
}

Result<GroupSaved> DB::SaveGroup(const std::string& revision, const GroupInput& in) {
  if (Error e = checkName("group name", in.name)) return e;
  std::unique_lock lock(mu_);
  GroupSaved saved;
  Error err = commitLocked(revision, [&](Database& copy) -> Error {
    std::unique_ptr<Tree> t = newTree(copy);
    auto free_name = [&](pugi::xml_node parent, pugi::xml_node self) -> Error {
      for (pugi::xml_node g : parent.children("Group")) {
        if (g != self && in.name == g.child("Name").text().get()) {
          return Errorf("{}: {} is already under {}", ErrNameTaken, in.name, joinPath(in.parent, '/'));
        }
      }
      return {};
    };
    auto rename = [&](pugi::xml_node g) {
      if (in.name == g.child("Name").text().get()) return;
      setChildText(g, "Name", in.name);
      Touch(copy, g, "LastModificationTime");
      saved.renamed = true;
    };
    if (in.group.empty()) {
      ASSIGN_OR_RETURN(pugi::xml_node parent, lookupGroup(*t, in.parent));
      if (Error e = free_name(parent, pugi::xml_node())) return e;
      newGroupNode(copy, parent, in.name, 48);
      saved.created = true;
      return {};
    }
    ASSIGN_OR_RETURN(pugi::xml_node g, lookupGroup(*t, in.group));
    if (in.group.size() == 1) {
      if (!in.parent.empty()) return inputError("the root group cannot be moved");
      rename(g);
      return {};
    }
    if (in.parent.size() >= in.group.size() &&
        std::equal(in.group.begin(), in.group.end(), in.parent.begin())) {
      return inputError("a group cannot be moved under itself or one of its own groups");
    }
    ASSIGN_OR_RETURN(pugi::xml_node parent, lookupGroup(*t, in.parent));
    if (Error e = free_name(parent, g)) return e;
    rename(g);
    pugi::xml_node current = g.parent();
    if (parent != current) {
      pugi::xml_node moved = parent.append_copy(g);
      Touch(copy, moved, "LocationChanged");
      current.remove_child(g);
      saved.moved = true;
    }
    return {};
  });
  if (err) return err;
  saved.path = in.parent;
  saved.path.push_back(in.name);
  saved.previous = in.group;
  return saved;
}

Result<bool> DB::DeleteGroup(const std::string& revision, const std::vector<std::string>& path) {
  std::unique_lock lock(mu_);
  bool recycled = false;
  Error err = commitLocked(revision, [&](Database& copy) -> Error {
    std::unique_ptr<Tree> t = newTree(copy);
    if (t->bin && path == t->bin_path) return inputError("the recycle bin cannot be deleted");
    ASSIGN_OR_RETURN(pugi::xml_node g, lookupGroup(*t, path));
    if (path.size() == 1) return inputError("the root group cannot be deleted");
    const std::string bin_uuid = copy.RecycleBinUUID();
    if (copy.RecycleBinEnabled() && !bin_uuid.empty() && Holds(g, bin_uuid)) {
      return inputError("the group holds the recycle bin, so it cannot be deleted");
    }
    recycled = copy.RecycleBinEnabled();
    pugi::xml_node parent = g.parent();
    if (recycled) {
      pugi::xml_node bin = ensureBin(copy);
      pugi::xml_node moved = bin.append_copy(g);
      Touch(copy, moved, "LocationChanged");
    } else {
      DeletedTree(copy, g);
    }
    parent.remove_child(g);
    return {};
  });
  if (err) return err;
  return recycled;
}

}  // namespace rorara::kdbx
