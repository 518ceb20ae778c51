// Agent groups: each workspace's own group under "Kevro agents", the records file that maps a
// (database, workspace) pair to it, the reach rule, and the listing and removal a client asks
// for.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/keepass/keepass.h"

namespace rorara::plugin::keepass {

namespace {

constexpr char kAgentsGroup[] = "Kevro agents";


Error errAgentRecords() {
  return Errorf("the KeePass agent group records cannot be read: {}", ErrNotReady);
}


// The first n runes of s.
std::string FirstRunes(std::string_view s, size_t n) {
  size_t at = 0, runes = 0;
  while (at < s.size()) {
    if ((static_cast<unsigned char>(s[at]) & 0xc0) != 0x80) {
      if (runes == n) break;
      ++runes;
    }
    ++at;
  }
  return std::string(s.substr(0, at));
}

// The local time with its offset ("Z" in UTC), whole seconds.
std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

// The single top-level group's path, or the refusal of a database with none or several.
rorara::Result<std::vector<std::string>> rootGroup(kdbx::DB& db) {
  std::vector<std::string> root;
  int n = 0;
  for (const std::vector<std::string>& g : db.Groups()) {
    if (g.size() == 1) {
      ++n;
      root = g;
    }
  }
  if (n > 1) return Errorf("the KeePass database has more than one top-level group: {}", ErrBadInput);
  if (n == 0) return Errorf("the KeePass database has no root group: {}", ErrNotReady);
  return root;
}

Error CheckWorkspaceID(const std::string& id) {
  const bool blank = id.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  if (blank || id.size() > 128 || callguard::OneLine(id) != id) {
    return Errorf("workspace_id must be a workspace id: {}", ErrBadInput);
  }
  return {};
}

rorara::Result<agentGroupsFile> Plugin::loadAgentsLocked() {
  if (agents_) return *agents_;
  if (state_dir_.empty()) {
    agents_ = agentGroupsFile{};
    return *agents_;
  }
  const std::string path = state_dir_ + "/plugins/keepass/agent-groups.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {
      agents_ = agentGroupsFile{};
      return *agents_;
    }
    Logf("kevro: keepass: read the agent group records: {}",
         redactStateDir(PathErrno("open", path, errno), state_dir_));
    return errAgentRecords();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    Logf("kevro: keepass: read the agent group records: {}",
         redactStateDir(PathErrno("read", path, EIO), state_dir_));
    return errAgentRecords();
  }
  agentGroupsFile file;
  if (Error err = json::Decode(ss.str(), file)) {
    Logf("kevro: keepass: the agent group records are not valid JSON: {}", err.text());
    return errAgentRecords();
  }
  agents_ = file;
  return file;
}

Error Plugin::storeAgentsLocked(std::vector<agentGroupRecord> groups) {
  agentGroupsFile file;
  file.groups = std::move(groups);
  if (state_dir_.empty()) {
    agents_ = std::move(file);
    return {};
  }
  rorara::Result<std::string> text = json::Encode(file, {.indent = 2});
  if (!text.ok()) return Errorf("encode the agent group records: {}", text.error());
  const std::string path = state_dir_ + "/plugins/keepass/agent-groups.json";
  if (Error e = writePrivateFile(path, ".agent-groups-*.tmp", *text)) {
    Logf("kevro: keepass: write the agent group records: {}", redactStateDir(e, state_dir_));
    return Errorf("the KeePass agent group records cannot be written: {}", ErrNotReady);
  }
  agents_ = std::move(file);
  return {};
}

// A record written before the person renamed the root group names the old root; it is read
// with the current one, and the cache keeps the mended path so the next store writes it.
std::optional<std::vector<std::string>> Plugin::reachForLocked(const agentGroupsFile& f,
                                                               const std::string& db_path,
                                                               const std::string& ws_id,
                                                               const std::shared_ptr<kdbx::DB>& db) {
  if (ws_id.empty()) return std::nullopt;
  for (size_t i = 0; i < f.groups.size(); ++i) {
    const agentGroupRecord& r = f.groups[i];
    if (r.database != db_path || r.workspace_id != ws_id) continue;
    std::vector<std::string> g = r.group;
    if (db && !g.empty()) {
      rorara::Result<std::vector<std::string>> root = rootGroup(*db);
      if (root.ok() && g[0] != (*root)[0]) {
        g[0] = (*root)[0];
        if (agents_ && i < agents_->groups.size()) agents_->groups[i].group = g;
      }
    }
    return g;
  }
  return std::nullopt;
}

std::pair<std::optional<std::vector<std::string>>, bool> Plugin::reachFor(const std::string& db_path,
                                                                          const std::string& ws_id) {
  std::shared_ptr<kdbx::DB> db = current();
  std::lock_guard lock(agent_mu_);
  rorara::Result<agentGroupsFile> f = loadAgentsLocked();
  if (!f.ok()) return {std::nullopt, true};
  return {reachForLocked(*f, db_path, ws_id, db), false};
}

bool Plugin::entryReachable(const std::string& db_path, const kdbx::Entry& e,
                            const WorkspaceRef& ws) {
  if (e.group.size() <= 1 || e.group[1] != kAgentsGroup) return true;
  auto [group, failed] = reachFor(db_path, ws.id);
  return !failed && group && *group == e.group;
}

Error Plugin::ensureAgentGroup(savePlan& plan) {
  std::vector<std::vector<std::string>> needed = {
      {plan.group.begin(), plan.group.begin() + 2}, plan.group};
  for (const std::vector<std::string>& path : needed) {
    std::vector<std::vector<std::string>> groups = plan.db->Groups();
    if (std::find(groups.begin(), groups.end(), path) != groups.end()) continue;
    kdbx::GroupInput in;
    in.parent = {path.begin(), path.end() - 1};
    in.name = path.back();
    rorara::Result<kdbx::GroupSaved> saved = plan.db->SaveGroup(plan.db->Revision(), in);
    if (!saved.ok()) return writeErrorFor(plan.db, saved.error());
  }
  if (!plan.record) return {};
  ASSIGN_OR_RETURN(agentGroupsFile f, loadAgentsLocked());
  agentGroupRecord r = *plan.record;
  r.created = LocalRFC3339(now_());
  f.groups.push_back(std::move(r));
  return storeAgentsLocked(std::move(f.groups));
}

// A free path for the workspace's first group in this database.
rorara::Result<std::vector<std::string>> newAgentGroup(kdbx::DB& db, const agentGroupsFile& f,
                                                       const std::string& db_path,
                                                       const std::string& ws_name) {
  ASSIGN_OR_RETURN(std::vector<std::string> root, rootGroup(db));
  std::string base = callguard::OneLine(ws_name);
  std::replace(base.begin(), base.end(), '/', '-');
  if (runeCount(base) > 64) base = FirstRunes(base, 63) + "…";
  if (base.empty()) base = "Workspace";
  const std::vector<std::vector<std::string>> groups = db.Groups();
  for (int n = 1; n <= 1000; ++n) {
    std::vector<std::string> path = {root[0], kAgentsGroup,
                                     n == 1 ? base : base + " " + std::to_string(n)};
    bool taken = std::find(groups.begin(), groups.end(), path) != groups.end();
    for (const agentGroupRecord& r : f.groups) {
      if (r.database == db_path && r.group.size() == 3 && r.group[1] == path[1] &&
          r.group[2] == path[2]) {
        taken = true;
      }
    }
    if (!taken) return path;
  }
  return Errorf("no free name for this workspace's KeePass group: {}", ErrNotReady);
}

rorara::Result<AgentGroupListing> Plugin::AgentGroups(const std::map<std::string, std::string>& names) {
  settings s = snapshot();
  std::shared_ptr<kdbx::DB> db = current();
  std::vector<agentGroupRecord> kept;
  {
    std::lock_guard lock(agent_mu_);
    ASSIGN_OR_RETURN(agentGroupsFile f, loadAgentsLocked());
    if (!s.db_path.empty()) {
      for (const agentGroupRecord& r : f.groups) {
        if (r.database != s.db_path) continue;
        agentGroupRecord k = r;
        if (std::optional<std::vector<std::string>> g =
                reachForLocked(f, s.db_path, r.workspace_id, db)) {
          if (!k.group.empty() && !g->empty()) k.group[0] = (*g)[0];
        }
        kept.push_back(std::move(k));
      }
    }
  }
  AgentGroupListing out;
  out.locked = !db;
  std::vector<kdbx::Entry> entries = db ? db->Entries() : std::vector<kdbx::Entry>{};
  for (const agentGroupRecord& r : kept) {
    AgentGroup g;
    g.workspace_id = r.workspace_id;
    auto it = names.find(r.workspace_id);
    g.workspace_name = callguard::OneLine(it != names.end() && !it->second.empty() ? it->second
                                                                                   : r.workspace_name);
    g.group = r.group;
    g.created = r.created;
    if (db) {
      g.entries.emplace();
      for (const kdbx::Entry& e : entries) {
        if (e.group != r.group) continue;
        AgentGroupEntry ae;
        ae.id = e.path;
        ae.title = callguard::OneLine(e.title);
        ae.username = callguard::OneLine(e.username);
        ae.url = callguard::ClipRunes(callguard::OneLine(db->FieldValue(e.path, "URL").value_or("")), 800);
        g.entries->push_back(std::move(ae));
      }
    }
    out.groups.push_back(std::move(g));
  }
  std::stable_sort(out.groups.begin(), out.groups.end(), [](const AgentGroup& a, const AgentGroup& b) {
    return FoldCaseSimple(a.workspace_name) < FoldCaseSimple(b.workspace_name);
  });
  return out;
}

rorara::Result<GroupRemoval> Plugin::RemoveAgentGroup(const std::string& workspace_id,
                                                      const std::string& workspace_name) {
  if (Error e = CheckWorkspaceID(workspace_id)) return e;
  settings s = snapshot();
  std::lock_guard lock(agent_mu_);
  ASSIGN_OR_RETURN(agentGroupsFile f, loadAgentsLocked());
  std::vector<agentGroupRecord> rest;
  std::optional<agentGroupRecord> first;
  for (const agentGroupRecord& r : f.groups) {
    if (!s.db_path.empty() && r.database == s.db_path && r.workspace_id == workspace_id) {
      if (!first) first = r;
    } else {
      rest.push_back(r);
    }
  }
  if (!first) {
    return GroupRemoval{.removed = false,
                        .message = "no agent group for workspace " + previewName(workspace_id)};
  }
  if (Error e = storeAgentsLocked(std::move(rest))) return e;
  return GroupRemoval{
      .removed = true,
      .message = "removed agent group " + groupPath(first->group) + " of workspace " +
                 previewName(workspace_name.empty() ? first->workspace_name : workspace_name)};
}

}  // namespace rorara::plugin::keepass
