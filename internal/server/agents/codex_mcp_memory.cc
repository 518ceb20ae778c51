// The memory of Codex panes' MCP server states (codex_mcp_memory.h).
#include "internal/server/agents/codex_mcp_memory.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "internal/agent/support.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"

namespace rorara::server {

namespace fs = std::filesystem;

std::string mcpFolder(const std::string& folder) {
  fs::path p = folder;
  if (folder.empty()) {
    const char* home = std::getenv("HOME");
    p = home ? home : "";
  }
  std::error_code ec;
  if (fs::path abs = fs::absolute(p, ec); !ec) p = abs;
  if (fs::path real = fs::canonical(p, ec); !ec) p = real;
  return p.lexically_normal().string();
}

std::vector<std::string> projectMCPPaths(const std::string& folder) {
  std::vector<std::string> out;
  fs::path p = mcpFolder(folder);
  while (true) {
    out.push_back((p / ".codex" / "config.toml").string());
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  return out;
}

std::function<void(const agent::MCPObservation&)> CodexMCPMemory::observer(
    const std::string& folder, const std::string& profile_json,
    const std::vector<std::string>& args) {
  const std::string canon = mcpFolder(folder);
  std::string context;
  if (!profile_json.empty() || !args.empty()) {
    json::Writer w(json::EncodeOptions{.escape_html = false});
    w.BeginArray();
    if (profile_json.empty()) {
      w.Null();
    } else {
      (void)w.RawValue(profile_json);
    }
    w.BeginArray();
    for (const std::string& a : args) w.String(a);
    w.EndArray();
    w.EndArray();
    context = Sha256Hex(w.Take());
  }
  auto potential = std::make_shared<const std::vector<std::string>>(projectMCPPaths(folder));
  return [this, canon, context, potential](const agent::MCPObservation& ob) {
    if (ob.name.empty() || agent::DisplayLine(ob.name, 200) != ob.name) return;
    if (ob.sources.empty() || ob.sources.size() > 32 || ob.observed_at <= 0) return;
    if (ob.state != "failed" && ob.state != "connected" && ob.state != "needs_auth") return;
    Record rec;
    rec.observation = ob;
    rec.observation.detail = agent::DisplayLine(ob.detail, 300);
    for (const std::string& path : *potential) {
      bool source = false;
      for (const agent::MCPConfigSource& s : ob.sources) source |= s.path == path;
      if (!source) rec.absent.push_back(path);
    }
    store(Key{canon, context, ob.name}, std::move(rec));
  };
}

void CodexMCPMemory::store(Key key, Record rec) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(key);
  if (it != rows_.end()) {
    if (it->second.observation.observed_at > rec.observation.observed_at) return;
    it->second = std::move(rec);
    return;
  }
  if (rows_.size() >= kMaxRows) {
    auto oldest = rows_.begin();
    for (auto r = rows_.begin(); r != rows_.end(); ++r) {
      if (r->second.observation.observed_at < oldest->second.observation.observed_at) oldest = r;
    }
    rows_.erase(oldest);
  }
  rows_.emplace(std::move(key), std::move(rec));
}

std::optional<CodexMCPMemory::Record> CodexMCPMemory::find(const std::string& folder,
                                                           const std::string& context,
                                                           const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(Key{mcpFolder(folder), context, name});
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

size_t CodexMCPMemory::size() {
  std::lock_guard lock(mu_);
  return rows_.size();
}

}  // namespace rorara::server
