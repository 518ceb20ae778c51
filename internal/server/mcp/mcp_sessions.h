// mcp: per-pane MCP sessions of the `rorara mcp` shim (attach, tools, calls, the ledger and
// repeats); calls control for the connection and frames, plugins for calls, agents.
//
// Per-pane MCP sessions: the token that names an agent pane to its `rorara mcp` shim, the
// control connections attached with it, and the per-pane MCP configuration file in the
// "mcp" folder beside the state file that points the pane's CLI at the shim. Every start
// of a pane's CLI mints a new session; when the CLI ends the session is revoked, its
// connections closed and its files removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace rorara::server {

class ControlConn;

struct McpSession {
  std::string token;  // 64 lowercase hex digits
  std::string pane_id;
  std::string provider;  // "claude" or "codex"
  std::set<std::weak_ptr<ControlConn>, std::owner_less<std::weak_ptr<ControlConn>>> conns;
  // The CLI process the session was minted for, the root of every process of its pane, and
  // its start time (a reused pid does not share it); pid 0 until the CLI runs.
  pid_t root_pid = 0;
  uint64_t root_start = 0;
};

// What one control connection holds of MCP: the session it attached to (set once), its
// queue of calls that are not read-only, and how many read-only calls it runs.
// All under mu_.
class McpBinding {
 public:
  static constexpr int kMaxReads = 4;

  std::shared_ptr<McpSession> session() const;
  // False when the connection has attached already.
  bool bind(std::shared_ptr<McpSession> s);
  bool attached() const;

  // A read slot; an empty function when kMaxReads calls already run. The release acts on
  // its first call only.
  std::function<void()> acquireRead();
  int reads() const;

  // The queue of calls that are not read-only: they run one at a time, in the order
  // queued, and nothing waits on a thread for its turn. queueCall hands start back when no
  // call runs (the caller starts it now) and keeps it otherwise; a call that has ended, on
  // every path, hands the turn on with nextCall: the next start to run, or empty.
  std::function<void()> queueCall(std::function<void()> start);
  std::function<void()> nextCall();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<McpSession> sess_;
  std::deque<std::function<void()>> queued_;
  bool running_ = false;  // a queued call has been handed out and has not ended
  int reads_ = 0;
};

class McpSessions {
 public:
  // config_dir: the folder of the configuration files; empty writes none. addr: the
  // daemon's loopback address handed to the shim.
  McpSessions(std::string config_dir, std::string addr)
      : config_dir_(std::move(config_dir)), addr_(std::move(addr)) {}

  // The pane's entry for its CLI, with the configuration file written where the provider
  // reads one; a new session replaces the pane's previous one.
  Result<agent::MCPServer> Register(const std::string& pane_id, const std::string& provider);
  // Ends the pane's session, closes its connections and removes its files.
  void Revoke(const std::string& pane_id);
  // Told after every Revoke; set once before the first session.
  std::function<void(const std::string& pane_id)> on_revoke;
  std::shared_ptr<McpSession> ByToken(const std::string& token) const;
  // False when the session is no longer the pane's current one.
  bool Bind(const std::shared_ptr<ControlConn>& conn, const std::shared_ptr<McpSession>& s);
  void Unbind(const std::shared_ptr<ControlConn>& conn);

  // Records the process the pane's CLI runs as, for the pane's current session.
  void SetRoot(const std::string& pane_id, pid_t pid);
  // The pane whose CLI is one of chain (a process, then its ancestors), or empty when the
  // chain reaches none. While the CLI of `claimed` has not been recorded yet, waits up to
  // `wait` for it: its MCP servers may call before its start has been told.
  std::string PaneOfProcess(const std::vector<pid_t>& chain,
                            const std::shared_ptr<McpSession>& claimed,
                            std::chrono::milliseconds wait) const;

  // Removes every configuration file an earlier run left; logs the count.
  void Sweep();
  const std::string& configDir() const { return config_dir_; }

  // The file's bytes: compact JSON, keys sorted, no final line feed.
  static std::string RenderConfig(const agent::MCPServer& entry);

 private:
  std::string mint(const std::string& pane_id, const std::string& provider);
  Result<std::string> writeConfig(const std::string& pane_id, const agent::MCPServer& entry);
  void removeConfig(const std::string& pane_id);
  // Under mu_: the pane's session, taken out of both maps.
  std::shared_ptr<McpSession> takeLocked(const std::string& pane_id);
  void closeConns(const std::shared_ptr<McpSession>& s);

  const std::string config_dir_;
  const std::string addr_;
  mutable std::mutex mu_;
  mutable std::condition_variable roots_cv_;  // a root recorded, or a session ended
  std::map<std::string, std::shared_ptr<McpSession>> sessions_;  // by pane
  std::map<std::string, std::string> tokens_;                    // token to pane
};

}  // namespace rorara::server
