// What a client's KeePass entry browser and the agent-group screen see of the plug-in: the
// records sent as JSON and the interface the daemon's keepass.* requests call. Kept apart
// from keepass.h so the request handlers need neither the plug-in nor the database layer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::plugin::keepass {

// The database file's name, size and modification time (Unix milliseconds).
struct DatabaseFile {
  std::string file;
  int64_t size = 0;
  int64_t modified = 0;
};

struct DatabaseInfo {
  std::string state;  // "none", "missing", "error", "locked" or "unlocked"
  std::optional<DatabaseFile> facts;
};
// The JSON object: state, type_reveal and, when known, the file facts at the top level.
std::string EncodeDatabaseInfo(const DatabaseInfo& info);

struct BrowserRow {
  std::string id, title;
  std::vector<std::string> group;
  std::string username;
  bool has_totp = false;
  std::string url;
  bool has_password = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &BrowserRow::id), json::Field("title", &BrowserRow::title),
                           json::Field("group", &BrowserRow::group),
                           json::Field("username", &BrowserRow::username, json::kOmitEmpty),
                           json::Field("has_totp", &BrowserRow::has_totp, json::kOmitEmpty),
                           json::Field("url", &BrowserRow::url, json::kOmitEmpty),
                           json::Field("has_password", &BrowserRow::has_password, json::kOmitEmpty));
  }
};

struct BrowserListing {
  bool locked = false;
  bool missing = false;
  std::vector<std::vector<std::string>> groups;
  std::vector<BrowserRow> entries;
  int64_t more = 0;
  std::string revision;
  std::string reason;
  std::optional<DatabaseFile> database;
};
std::string EncodeListing(const BrowserListing& l);

struct BrowserField {
  std::string key, label;
  bool is_protected = false;
  std::optional<std::string> value;
};

struct BrowserEntry {
  std::string id, title;
  std::vector<std::string> group;
  std::vector<BrowserField> fields;
  int64_t totp_period = 0;
  std::string modified;  // RFC 3339 UTC, empty for none
};

struct Revealed {
  std::string value;
  int64_t valid_for = 0;
  std::string purpose;
  std::string audit;
};

struct Copied {
  std::string value, label;
  int64_t clear_after_seconds = 0;
  std::string audit;
};

struct EntrySaved {
  std::string revision;
  BrowserEntry entry;
  std::string audit_warning;
  std::string audit;
};

struct GroupSaved {
  std::string revision;
  std::vector<std::string> group;
  std::string audit_warning;
  std::string audit;
};

struct Deleted {
  std::string revision;
  bool recycled = false;
  std::string audit_warning;
  std::string audit;
};

struct EntryFieldInput {
  std::string key;
  std::optional<std::string> value;
  bool is_protected = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("key", &EntryFieldInput::key),
                           json::Field("value", &EntryFieldInput::value),
                           json::Field("protected", &EntryFieldInput::is_protected));
  }
};

struct EntrySave {
  std::string revision, entry;
  std::vector<std::string> group;
  std::string title;
  std::vector<EntryFieldInput> fields;
  std::optional<std::string> otp;
};

struct GroupSave {
  std::string revision;
  std::vector<std::string> group, parent;
  std::string name;
};

struct TypeClaim {
  std::string machine, request;
};
rorara::Result<TypeClaim> ParseTypeClaim(const std::string& machine, const std::string& request);

std::string SaveEntryIntent(const EntrySave& in);
std::string SaveGroupIntent(const GroupSave& in);
std::string DeleteEntryIntent(const std::string& path);
std::string DeleteGroupIntent(const std::vector<std::string>& path);

struct AgentGroupEntry {
  std::string id, title, username, url;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &AgentGroupEntry::id),
                           json::Field("title", &AgentGroupEntry::title),
                           json::Field("username", &AgentGroupEntry::username, json::kOmitEmpty),
                           json::Field("url", &AgentGroupEntry::url, json::kOmitEmpty));
  }
};

struct AgentGroup {
  std::string workspace_id, workspace_name;
  std::vector<std::string> group;
  std::string created;
  std::optional<std::vector<AgentGroupEntry>> entries;  // absent while locked
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workspace_id", &AgentGroup::workspace_id),
                           json::Field("workspace_name", &AgentGroup::workspace_name),
                           json::Field("group", &AgentGroup::group),
                           json::Field("created", &AgentGroup::created),
                           json::Field("entries", &AgentGroup::entries, json::kOmitEmpty));
  }
};

struct AgentGroupListing {
  bool locked = false;
  std::vector<AgentGroup> groups;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("locked", &AgentGroupListing::locked),
                           json::Field("groups", &AgentGroupListing::groups));
  }
};

struct GroupRemoval {
  bool removed = false;
  std::string message;
};

// Encodings of the answers (the audit texts are never part of them).
std::string EncodeEntry(const BrowserEntry& e);
std::string EncodeRevealed(const Revealed& r);
std::string EncodeCopied(const Copied& c);
std::string EncodeEntrySaved(const EntrySaved& s);
std::string EncodeGroupSaved(const GroupSaved& s);
std::string EncodeDeleted(const Deleted& d);

// "workspace_id must be a workspace id: bad request" for a blank, long or multi-line id.
Error CheckWorkspaceID(const std::string& id);

// The server's view of the KeePass plug-in.
class Browser {
 public:
  virtual ~Browser() = default;
  virtual rorara::Result<AgentGroupListing> AgentGroups(const std::map<std::string, std::string>& names) = 0;
  virtual rorara::Result<Copied> BrowseCopy(const std::string& entry, const std::string& field) = 0;
  virtual rorara::Result<BrowserEntry> BrowseGet(const std::string& entry) = 0;
  virtual BrowserListing BrowseList() = 0;
  virtual rorara::Result<Revealed> BrowseReveal(const std::string& entry, const std::string& field) = 0;
  virtual rorara::Result<Revealed> BrowseRevealType(const std::string& entry, const std::string& field,
                                            const TypeClaim& claim) = 0;
  virtual keepass::DatabaseInfo DatabaseInfo() = 0;
  virtual rorara::Result<Deleted> DeleteEntry(const std::string& revision, const std::string& entry) = 0;
  virtual rorara::Result<Deleted> DeleteGroup(const std::string& revision,
                                      const std::vector<std::string>& group) = 0;
  virtual rorara::Result<GroupRemoval> RemoveAgentGroup(const std::string& workspace_id,
                                                const std::string& workspace_name) = 0;
  virtual rorara::Result<EntrySaved> SaveEntry(const EntrySave& in) = 0;
  virtual rorara::Result<GroupSaved> SaveGroup(const GroupSave& in) = 0;
};

}  // namespace rorara::plugin::keepass
