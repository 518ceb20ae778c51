// The KeePass plug-in: one KDBX database on this machine, unlocked for a while with its master
// password or an unlock passphrase, copied from by people, listed by name for agents. Calls
// the kdbx folder for everything about the file.
//
// Lock order: unlock_mu_ (unlock, reread, sealing, creation) before mu_ (the state below)
// before a kdbx::DB's own lock; agent_mu_ before mu_; unlock_mu_ and agent_mu_ never together.
// Timer callbacks run on the timer queue's thread and take mu_; a timer is never waited for
// under mu_.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/kdbx/kdbx.h"
#include "internal/plugin/keepass/browser.h"
#include "internal/plugin/plugin.h"

namespace rorara::plugin::keepass {

// A stoppable one-shot timer; Stop never waits for a callback that already runs.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Stop() = 0;
};
using AfterFunc =
    std::function<std::shared_ptr<Timer>(std::chrono::nanoseconds, std::function<void()>)>;
// The system's one-shot timer: one queue, served by one thread, for every timer.
std::shared_ptr<Timer> SystemAfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);

struct Options {
  std::string home;       // empty: the daemon user's home folder
  std::string state_dir;  // empty: none
  std::function<std::chrono::system_clock::time_point()> now;
  AfterFunc after_func;
};

struct KdfParams {
  uint32_t time = 3;
  uint32_t memory_kib = 65536;
  uint8_t threads = 4;
};

// One workspace's group in one database, as agent-groups.json keeps it.
struct agentGroupRecord {
  std::string workspace_id;
  std::string workspace_name;
  std::string database;
  std::vector<std::string> group;
  std::string created;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workspace_id", &agentGroupRecord::workspace_id),
                           json::Field("workspace_name", &agentGroupRecord::workspace_name),
                           json::Field("database", &agentGroupRecord::database),
                           json::Field("group", &agentGroupRecord::group),
                           json::Field("created", &agentGroupRecord::created));
  }
};
struct agentGroupsFile {
  int64_t version = 1;
  std::vector<agentGroupRecord> groups;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &agentGroupsFile::version),
                           json::Field("groups", &agentGroupsFile::groups));
  }
};

// Where a new agent entry goes: the handle it was planned on, the group, and the record to
// add when the workspace has none yet.
struct savePlan {
  std::string title, username, url, notes;
  std::shared_ptr<kdbx::DB> db;
  std::string db_path;
  std::vector<std::string> group;
  std::optional<agentGroupRecord> record;
  std::string commandLine(const std::string& tool_prefix) const;
};

class Plugin : public plugin::Plugin,
               public plugin::Disabler,
               public plugin::ApprovedCaller,
               public plugin::SecretSource,
               public plugin::LoginSource,
               public plugin::EntryFieldSource,
               public Browser {
 public:
  static std::shared_ptr<Plugin> New(keepass::Options opts);

  rorara::Result<plugin::Result> Action(const CallContext& ctx, const std::string& name,
                                        const Inputs& inputs) override;
  rorara::Result<CallResult> Call(const CallContext& ctx, const std::string& tool,
                                  std::string_view args, const WorkspaceRef& ws) override;
  Error Configure(const Values& values) override;
  plugin::Manifest Manifest() override;
  rorara::Result<std::vector<Option>> Options(const CallContext& ctx, const std::string& picker,
                                              const std::string& query,
                                              const WorkspaceRef& ws) override;
  rorara::Result<plugin::Preview> Preview(const std::string& tool, std::string_view args,
                                          const WorkspaceRef& ws) override;
  rorara::Result<plugin::Result> Run(const CallContext& ctx, const std::string& command,
                                     const std::optional<Option>& option, const Inputs& inputs,
                                     const WorkspaceRef& ws) override;
  plugin::Status Status(const CallContext& ctx) override;
  void Disabled() override;
  rorara::Result<CallResult> CallApproved(const CallContext& ctx, const std::string& tool,
                                          std::string_view args, const WorkspaceRef& ws,
                                          const plugin::Preview& approved) override;

  // The entry browser and the agent groups.
  rorara::Result<AgentGroupListing> AgentGroups(
      const std::map<std::string, std::string>& names) override;
  rorara::Result<Copied> BrowseCopy(const std::string& entry, const std::string& field) override;
  rorara::Result<BrowserEntry> BrowseGet(const std::string& entry) override;
  BrowserListing BrowseList() override;
  rorara::Result<Revealed> BrowseReveal(const std::string& entry, const std::string& field) override;
  rorara::Result<Revealed> BrowseRevealType(const std::string& entry, const std::string& field,
                                            const TypeClaim& claim) override;
  keepass::DatabaseInfo DatabaseInfo() override;
  rorara::Result<Deleted> DeleteEntry(const std::string& revision, const std::string& entry) override;
  rorara::Result<Deleted> DeleteGroup(const std::string& revision,
                                      const std::vector<std::string>& group) override;
  rorara::Result<GroupRemoval> RemoveAgentGroup(const std::string& workspace_id,
                                                const std::string& workspace_name) override;
  rorara::Result<EntrySaved> SaveEntry(const EntrySave& in) override;
  rorara::Result<GroupSaved> SaveGroup(const GroupSave& in) override;

  // 0 while locked, else a number new for every unlock.
  uint64_t UnlockGeneration() override;

  // Single values for other plug-ins, every check run again when the value is read.
  rorara::Result<secretprompt::Prompt> EntryPrompt(const std::string& entry, const std::string& field,
                                                   const WorkspaceRef& ws) override;
  std::optional<std::string> PromptSecret(const std::string& ref) override;
  rorara::Result<plugin::LoginEntry> LoginEntry(const std::string& entry, const WorkspaceRef& ws) override;
  std::optional<std::string> LoginSecret(const std::string& ref, const std::string& field) override;
  std::string DatabaseID() override;
  rorara::Result<EntryFieldRef> EntryByPath(const std::string& path) override;
  rorara::Result<std::string> EntryField(const std::string& db, const std::string& entry,
                                         const std::string& field, const WorkspaceRef& ws) override;
  std::optional<std::string> EntryTitle(const std::string& db, const std::string& entry,
                                        const WorkspaceRef& ws) override;

  // Test hooks: the cost of new databases and of seals.
  void SetCostsForTest(kdbx::KDFCost create, KdfParams seal);

  struct settings {
    std::string db_path;
    std::string key_file;
    std::chrono::seconds idle{600};
    int64_t clear_after = 30;
    bool operator==(const settings&) const = default;
  };

 private:
  struct pendingSeal {
    std::string master;
    std::string db_path;
    std::string caller;
    std::chrono::system_clock::time_point expires;
  };

  Plugin() = default;
  settings snapshot();
  std::shared_ptr<kdbx::DB> current();
  rorara::Result<std::pair<std::shared_ptr<kdbx::DB>, settings>> openDB();
  void touch();
  void lockIfGone(const std::string& path, const Error& err);
  void lockLocked();
  void armLocked();
  rorara::Result<std::shared_ptr<kdbx::DB>> openWith(const settings& s, const std::string& pw);
  rorara::Result<std::shared_ptr<kdbx::DB>> openWithSecret(const settings& s,
                                                           const std::string& typed);
  rorara::Result<plugin::Result> unlock(const Inputs& inputs);
  rorara::Result<plugin::Result> setPassphrase(const CallContext& ctx, const Inputs& inputs);
  rorara::Result<plugin::Result> forgetPassphrase();
  rorara::Result<plugin::Result> createDatabase(const Inputs& inputs);
  rorara::Result<plugin::Result> copyField(const std::optional<Option>& option,
                                           const std::string& field, const std::string& label);
  rorara::Result<plugin::Result> copyTOTP(const std::optional<Option>& option);
  rorara::Result<CallResult> statusCall(const WorkspaceRef& ws);
  rorara::Result<CallResult> lsCall(const std::string& filter, const WorkspaceRef& ws);
  std::string sealPath() const;
  bool hasSeal(const std::string& db_path);
  std::optional<std::string> unseal(const std::string& db_path, const std::string& passphrase);
  rorara::Result<std::string> proveMaster(const std::string& master);
  Error databasePresent(std::string& path);
  void setPending(std::optional<pendingSeal> p);
  std::optional<pendingSeal> takePending(const std::string& caller);
  bool entryReachable(const std::string& db_path, const kdbx::Entry& e, const WorkspaceRef& ws);
  bool reachablePath(kdbx::DB& db, const std::string& db_path, const std::string& path,
                     const std::string& ws_id);
  std::shared_ptr<kdbx::DB> checkedHandle(const std::string& path, const std::string& uuid,
                                          const std::string& ws_id);
  rorara::Result<std::pair<std::shared_ptr<kdbx::DB>, std::string>> openFor(const std::string& id);
  // The handle to use after checking the file on disk, or null.
  std::shared_ptr<kdbx::DB> reread(const std::shared_ptr<kdbx::DB>& held);
  std::shared_ptr<kdbx::DB> refused(uint64_t gen, const std::shared_ptr<kdbx::DB>& cur,
                                    const std::string& old, const Error& err);
  bool lockFor(uint64_t gen, const std::shared_ptr<kdbx::DB>& cur, const std::string& reason);
  std::string lockReasonNow();
  Error writeErrorFor(const std::shared_ptr<kdbx::DB>& db, const Error& err);
  struct browseValueRecord {
    std::string value, label, audit;
    int64_t valid_for = 0, clear_after = 0;
  };
  rorara::Result<browseValueRecord> browseValue(const std::string& path, const std::string& field);
  BrowserEntry entryRecord(const kdbx::EntryDetail& d);
  // Agent groups; the caller holds agent_mu_.
  rorara::Result<agentGroupsFile> loadAgentsLocked();
  Error storeAgentsLocked(std::vector<agentGroupRecord> groups);
  std::pair<std::optional<std::vector<std::string>>, bool> reachFor(const std::string& db_path,
                                                                    const std::string& ws_id);
  std::optional<std::vector<std::string>> reachForLocked(const agentGroupsFile& f,
                                                         const std::string& db_path,
                                                         const std::string& ws_id,
                                                         const std::shared_ptr<kdbx::DB>& db);
  Error ensureAgentGroup(savePlan& plan);
  rorara::Result<savePlan> planEntryLocked(const std::string& title, const std::string& username,
                                           const std::string& url, const std::string& notes,
                                           const WorkspaceRef& ws);
  rorara::Result<plugin::Preview> savePreview(std::string_view args, const WorkspaceRef& ws);
  rorara::Result<CallResult> saveCredential(std::string_view args, const WorkspaceRef& ws,
                                            const std::string& approved_line);
  rorara::Result<plugin::Preview> importPreview(std::string_view args, const WorkspaceRef& ws);
  rorara::Result<CallResult> importSecretFile(std::string_view args, const WorkspaceRef& ws,
                                              const std::string& approved_line);
  rorara::Result<CallResult> writeAgentEntry(savePlan& plan, const std::string& password,
                                             bool import);

  std::string home_;
  std::string state_dir_;
  std::function<std::chrono::system_clock::time_point()> now_;
  AfterFunc after_func_;
  KdfParams seal_params_;
  kdbx::KDFCost create_cost_ = kdbx::kDefaultKDFCost;
  std::weak_ptr<Plugin> self_;

  std::mutex agent_mu_;
  std::optional<agentGroupsFile> agents_;  // guarded by agent_mu_
  std::mutex unlock_mu_;
  std::mutex mu_;  // guards every field below
  settings s_;
  std::shared_ptr<kdbx::DB> db_;
  uint64_t lock_gen_ = 0;
  uint64_t unlock_seq_ = 0;
  uint64_t unlocked_gen_ = 0;
  std::string lock_reason_;
  std::shared_ptr<Timer> idle_;
  uint64_t idle_gen_ = 0;
  std::optional<pendingSeal> pending_;
  std::shared_ptr<Timer> pending_timer_;
};

// Owner-only replacement of target through a temporary file named by pattern ('*' filled).
Error writePrivateFile(const std::string& target, const std::string& pattern, std::string_view bytes);
// The text with the (cleaned) state folder shown as "<state dir>".
std::string redactStateDir(const Error& e, const std::string& state_dir);
// 24 characters with a lower, an upper, a digit and a symbol, from getrandom.
rorara::Result<std::string> generatePassword();
// The secret file of an import, read beneath the working folder without following links.
rorara::Result<std::string> readSecretFile(const std::string& cwd, const std::string& path);
// KEY=value lines; later keys win.
std::map<std::string, std::string> parseEnv(std::string_view content);

// Display forms of names in refusals, cards and summaries: one line, clipped to 200 runes;
// a group path joined by "/" and clipped to 800.
std::string previewName(std::string_view s);
std::string groupPath(const std::vector<std::string>& g);
size_t runeCount(std::string_view s);

// What may be typed: the value key, kind word and label of a field as named for typing.
struct typeableFieldInfo {
  std::string key, kind, label;
};
rorara::Result<typeableFieldInfo> typeableField(const std::string& field);
bool typeable(std::string_view v);
// How many entries share a path (" #2", " #3" and so on appended); 0 when none has it.
int sharedPathCount(kdbx::DB& db, const std::string& path);
std::optional<std::string> typeableValue(kdbx::DB& db, const std::string& path, const std::string& key);

// The single top-level group, and a free workspace group path for a workspace's first entry.
rorara::Result<std::vector<std::string>> rootGroup(kdbx::DB& db);
rorara::Result<std::vector<std::string>> newAgentGroup(kdbx::DB& db, const agentGroupsFile& f,
                                                       const std::string& db_path,
                                                       const std::string& ws_name);

// The parsed settings, or the refusal of the first bad value.
rorara::Result<Plugin::settings> parseSettings(const Values& values, const std::string& home);
std::string expandHome(const std::string& path, const std::string& home);
// The sealed master password file and its reverse.
rorara::Result<std::string> sealPassword(const std::string& master, const std::string& passphrase,
                                         const std::string& db_path, KdfParams params);
std::optional<std::string> unsealPassword(std::string_view file, const std::string& passphrase,
                                          const std::string& db_path);

}  // namespace rorara::plugin::keepass
