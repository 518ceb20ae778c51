#include "internal/server/mcp/mcp_ledger.h"

#include <algorithm>
#include <set>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/plugin/callguard/callguard.h"

namespace rorara::server {

namespace {

bool Finished(const mcpCallRecord& r) { return !r.status.empty(); }

// Status words under which an id stays taken: the call is in progress or its end stands.
bool Holds(const mcpCallRecord& r) {
  return r.status.empty() || r.status == "ok" || r.status == "unknown";
}

using RawMap = std::map<std::string, json::Raw>;

// The arguments as an object of members, when they are one.
std::optional<RawMap> Members(std::string_view args) {
  std::string_view t = TrimSpace(args);
  if (t.empty() || t.front() != '{') return std::nullopt;
  RawMap m;
  if (json::Decode(t, m)) return std::nullopt;
  return m;
}

}  // namespace

mcpLedger::Begun mcpLedger::begin(const std::string& pane, SystemTime now, mcpCallRecord record) {
  std::lock_guard lock(mu_);
  pruneLocked(pane, now);
  std::vector<mcpCallRecord>& list = panes_[pane];
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const mcpCallRecord& r) { return r.request_id == record.request_id; });
  if (it != list.end()) {
    if (Holds(*it)) {
      if (it->tool != record.tool || it->digest != record.digest) {
        return {Verdict::kConflict, *it};
      }
      if (!record.read) return {Verdict::kRepeat, *it};
      // A read tool runs again; while the first still runs the two share its record.
      if (!Finished(*it)) return {};
    }
    list.erase(it);
  }
  record.phase = "queued";
  record.started = now;
  list.push_back(std::move(record));
  capLocked(list);
  return {};
}

void mcpLedger::update(const std::string& pane, const std::string& id,
                       const std::function<void(mcpCallRecord&)>& change) {
  std::lock_guard lock(mu_);
  if (mcpCallRecord* r = newestLocked(pane, id)) change(*r);
}

void mcpLedger::finish(const std::string& pane, const std::string& id, const std::string& status,
                       const std::string& approval_id, SystemTime now) {
  std::lock_guard lock(mu_);
  mcpCallRecord* r = newestLocked(pane, id);
  if (!r) return;
  r->phase = "done";
  r->status = status;
  r->approval_id = approval_id;
  r->finished = now;
  capLocked(panes_[pane]);
}

std::vector<mcpCallRecord> mcpLedger::recent(const std::string& pane, SystemTime now) {
  std::lock_guard lock(mu_);
  pruneLocked(pane, now);
  auto it = panes_.find(pane);
  return it == panes_.end() ? std::vector<mcpCallRecord>{} : it->second;
}

void mcpLedger::pruneLocked(const std::string& pane, SystemTime now) {
  auto it = panes_.find(pane);
  if (it == panes_.end()) return;
  std::erase_if(it->second,
                [&](const mcpCallRecord& r) { return Finished(r) && now - r.finished > kKeep; });
  if (it->second.empty()) panes_.erase(it);
}

void mcpLedger::capLocked(std::vector<mcpCallRecord>& list) {
  std::set<size_t> drop;
  for (bool read : {true, false}) {
    std::vector<size_t> group;
    for (size_t i = 0; i < list.size(); ++i) {
      if (Finished(list[i]) && list[i].read == read) group.push_back(i);
    }
    const size_t cap = read ? kReadCap : kOtherCap;
    if (group.size() <= cap) continue;
    std::stable_sort(group.begin(), group.end(),
                     [&](size_t a, size_t b) { return list[a].finished < list[b].finished; });
    drop.insert(group.begin(), group.begin() + static_cast<ptrdiff_t>(group.size() - cap));
  }
  if (drop.empty()) return;
  std::vector<mcpCallRecord> kept;
  kept.reserve(list.size() - drop.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!drop.count(i)) kept.push_back(std::move(list[i]));
  }
  list = std::move(kept);
}

mcpCallRecord* mcpLedger::newestLocked(const std::string& pane, const std::string& id) {
  auto it = panes_.find(pane);
  if (it == panes_.end()) return nullptr;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (r->request_id == id) return &*r;
  }
  return nullptr;
}

SplitApproval splitApprovalID(std::string_view args) {
  std::optional<RawMap> m = Members(args);
  if (!m) return {std::string(args), "", false};
  auto it = m->find("approval_id");
  if (it == m->end()) return {std::string(args), "", false};
  std::string id;
  if (json::Decode(it->second.text, id)) id.clear();
  m->erase(it);
  auto rest = plugin::callguard::marshalArgs(*m);
  return {rest.ok() ? *std::move(rest) : std::string(args), std::move(id), true};
}

std::string mcpCallDigest(std::string_view tool, std::string_view args) {
  std::string bytes = splitApprovalID(args).args;
  if (std::optional<RawMap> m = Members(bytes)) {
    if (auto again = plugin::callguard::marshalArgs(*m); again.ok()) bytes = *std::move(again);
  }
  std::string input(tool);
  input.push_back('\0');
  input += bytes;
  return Sha256Hex(input);
}

}  // namespace rorara::server
