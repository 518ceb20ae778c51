#include "internal/server/mcp/mcp_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/server/panes/pane_origin.h"
#include "internal/server/server.h"

namespace rorara::server {
namespace {

Result<std::string> OwnExecutable() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Errorf("resolve this daemon's own path: {}", Errno(errno));
  return std::string(buf.data(), static_cast<size_t>(n));
}

void WriteTexts(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {  // std::map: ascending byte order
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

}  // namespace

std::string McpSessions::RenderConfig(const agent::MCPServer& entry) {
  json::Writer w;
  w.BeginObject();
  w.Key("mcpServers");
  w.BeginObject();
  w.Key(entry.name);
  w.BeginObject();
  w.Key("args");
  w.BeginArray();
  for (const auto& a : entry.args) w.String(a);
  w.EndArray();
  w.Key("command");
  w.String(entry.command);
  w.Key("env");
  WriteTexts(w, entry.env);
  w.Key("type");
  w.String("stdio");
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::shared_ptr<McpSession> McpSessions::takeLocked(const std::string& pane_id) {
  auto it = sessions_.find(pane_id);
  if (it == sessions_.end()) return nullptr;
  std::shared_ptr<McpSession> s = std::move(it->second);
  sessions_.erase(it);
  tokens_.erase(s->token);
  roots_cv_.notify_all();
  return s;
}

std::string McpSessions::mint(const std::string& pane_id, const std::string& provider) {
  auto bytes = TryRandomBytes(32);
  if (!bytes.ok()) return "";
  auto s = std::make_shared<McpSession>();
  s->token = Hex(*bytes);
  s->pane_id = pane_id;
  s->provider = provider;
  std::shared_ptr<McpSession> old;
  {
    std::lock_guard lock(mu_);
    old = takeLocked(pane_id);
    sessions_[pane_id] = s;
    tokens_[s->token] = pane_id;
  }
  if (old) closeConns(old);
  return s->token;
}

Result<agent::MCPServer> McpSessions::Register(const std::string& pane_id,
                                               const std::string& provider) {
  ASSIGN_OR_RETURN(std::string exe, OwnExecutable());
  std::string token = mint(pane_id, provider);
  if (token.empty()) return NewError("mint an mcp session token");
  agent::MCPServer entry;
  entry.name = "kevro";
  entry.command = exe;
  entry.args = {"mcp"};
  entry.env = {{"KEVRO_MCP_TOKEN", token}, {"KEVRO_MCP_ADDR", addr_}};
  // Codex takes the entry on its command line; only Claude reads the file.
  if (provider == "claude") {
    auto path = writeConfig(pane_id, entry);
    if (!path.ok()) {
      Revoke(pane_id);
      return path.error();
    }
    entry.config_path = *path;
  }
  return entry;
}

Result<std::string> McpSessions::writeConfig(const std::string& pane_id,
                                             const agent::MCPServer& entry) {
  if (config_dir_.empty())
    return NewError("this daemon has no state directory to write an mcp config in");
  if (Error e = fsutil::MkdirAll(config_dir_))
    return Errorf("create the mcp config directory: {}", e);
  if (::chmod(config_dir_.c_str(), 0700) != 0) {
    return Errorf("protect the mcp config directory: {}", Errno(errno));
  }
  std::string path = config_dir_ + "/" + pane_id + ".json";
  if (Error e = fsutil::AtomicWriteFile(path, RenderConfig(entry))) {
    return Errorf("write the mcp config: {}", e);
  }
  return path;
}

void McpSessions::removeConfig(const std::string& pane_id) {
  if (config_dir_.empty()) return;
  for (const char* suffix : {".json", ".settings.json"}) {
    std::string path = config_dir_ + "/" + pane_id + suffix;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Logf("kevro: remove the {} of pane {}: {}", suffix[1] == 'j' ? "mcp config" : "settings file",
           pane_id, Errno(errno));
    }
  }
}

void McpSessions::Sweep() {
  if (config_dir_.empty()) return;
  DIR* d = ::opendir(config_dir_.c_str());
  if (!d) return;
  int removed = 0;
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot) != ".json") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      Logf("kevro: remove the stale mcp config {}: {}", name, Errno(errno));
    }
  }
  ::closedir(d);
  if (removed > 0)
    Logf("kevro: removed {} mcp config file(s) left behind by a previous run", removed);
}

void McpSessions::Revoke(const std::string& pane_id) {
  std::shared_ptr<McpSession> old;
  {
    std::lock_guard lock(mu_);
    old = takeLocked(pane_id);
  }
  if (old) closeConns(old);
  removeConfig(pane_id);
  if (on_revoke) on_revoke(pane_id);
}

void McpSessions::closeConns(const std::shared_ptr<McpSession>& s) {
  std::vector<std::shared_ptr<ControlConn>> conns;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : s->conns) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
    s->conns.clear();
  }
  for (auto& c : conns) c->close();
}

std::shared_ptr<McpSession> McpSessions::ByToken(const std::string& token) const {
  if (token.empty()) return nullptr;
  std::lock_guard lock(mu_);
  auto t = tokens_.find(token);
  if (t == tokens_.end()) return nullptr;
  auto s = sessions_.find(t->second);
  return s == sessions_.end() ? nullptr : s->second;
}

bool McpSessions::Bind(const std::shared_ptr<ControlConn>& conn,
                       const std::shared_ptr<McpSession>& s) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(s->pane_id);
  if (it == sessions_.end() || it->second != s) return false;
  s->conns.insert(conn);
  return true;
}

void McpSessions::SetRoot(const std::string& pane_id, pid_t pid) {
  std::optional<uint64_t> start = ProcessStartTime(pid);
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(pane_id);
    if (it == sessions_.end()) return;
    it->second->root_pid = pid;
    it->second->root_start = start.value_or(0);  // gone already: no process matches it
  }
  roots_cv_.notify_all();
}

std::string McpSessions::PaneOfProcess(const std::vector<pid_t>& chain,
                                       const std::shared_ptr<McpSession>& claimed,
                                       std::chrono::milliseconds wait) const {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  for (;;) {
    for (pid_t pid : chain) {
      for (const auto& [pane, s] : sessions_) {
        if (s->root_pid != pid || pid <= 0) continue;
        std::optional<uint64_t> start = ProcessStartTime(pid);
        if (start && s->root_start != 0 && *start == s->root_start) return pane;
      }
    }
    auto current = sessions_.find(claimed->pane_id);
    bool starting =
        current != sessions_.end() && current->second == claimed && claimed->root_pid == 0;
    if (!starting || std::chrono::steady_clock::now() >= deadline) return "";
    roots_cv_.wait_until(lock, deadline);
  }
}

std::shared_ptr<McpSession> McpBinding::session() const {
  std::lock_guard lock(mu_);
  return sess_;
}

bool McpBinding::bind(std::shared_ptr<McpSession> s) {
  std::lock_guard lock(mu_);
  if (sess_) return false;
  sess_ = std::move(s);
  return true;
}

bool McpBinding::attached() const {
  std::lock_guard lock(mu_);
  return sess_ != nullptr;
}

std::function<void()> McpBinding::acquireRead() {
  {
    std::lock_guard lock(mu_);
    if (reads_ >= kMaxReads) return {};
    ++reads_;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, once] {
    if (once->exchange(true)) return;
    std::lock_guard lock(mu_);
    --reads_;
  };
}

int McpBinding::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::function<void()> McpBinding::queueCall(std::function<void()> start) {
  std::lock_guard lock(mu_);
  if (running_) {
    queued_.push_back(std::move(start));
    return {};
  }
  running_ = true;
  return start;
}

std::function<void()> McpBinding::nextCall() {
  std::lock_guard lock(mu_);
  if (queued_.empty()) {
    running_ = false;
    return {};
  }
  std::function<void()> next = std::move(queued_.front());
  queued_.pop_front();
  return next;
}

void McpSessions::Unbind(const std::shared_ptr<ControlConn>& conn) {
  std::lock_guard lock(mu_);
  for (auto& [pane, s] : sessions_) s->conns.erase(conn);
}

}  // namespace rorara::server
