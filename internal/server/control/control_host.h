// control: the /ws/control protocol (connections, frames, lanes, workers, request table and
// dispatch); it calls panes, agents, mcp, plugins and workspaces for the handlers they own.
//
// What the control protocol needs of the daemon: the store, the daemon's facts, the set of
// connections the state broadcast walks, the native transition gate and the dispatcher. The
// Server provides it through ServerControlHost; tests may override single operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace rorara {
class Clock;
}

namespace rorara::build {
struct Info;
}

namespace rorara::state {
class Store;
struct State;
}  // namespace rorara::state

namespace rorara::server {

class ControlWorkers;
class Remote;
class Server;
class ServerIncidents;
class Upgrade;
struct ControlRequest;
struct Request;

// A control connection as the broadcast sees it; the control protocol implements it.
class ControlConn {
 public:
  virtual ~ControlConn() = default;
  virtual int protocolVersion() const = 0;
  // Shapes the snapshot for this connection and queues it, unless rev is not newer than
  // the last revision queued on it.
  virtual void queueState(uint64_t rev, const state::State& snapshot) = 0;
  // Queues an event frame that is never dropped as stale.
  virtual void queueEvent(const std::string& frame) = 0;
  virtual void close() = 0;
  virtual void waitWriter() = 0;
};

// What a handler returns: its result as encoded JSON (empty: none), whether it changed the
// state, its error, and a step to run once the answer is written.
struct HandlerResult {
  std::string result;
  bool changed = false;
  Error err;
  std::function<void()> after;
};

// The answer of a handler that refuses the request with err.
inline HandlerResult Fail(Error err) {
  HandlerResult r;
  r.err = std::move(err);
  return r;
}

// The empty answer of a handler that succeeded, with whether it changed the state.
inline HandlerResult Answered(bool changed) {
  HandlerResult r;
  r.result = "{}";
  r.changed = changed;
  return r;
}

// Lane timing, one per server.
struct LaneTuning {
  std::chrono::nanoseconds deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds slow = std::chrono::seconds(14);
  int queue = 64;
  std::chrono::nanoseconds busy_window = std::chrono::seconds(10);
};

inline constexpr std::chrono::seconds kControlWriteTimeout{5};
inline constexpr size_t kControlReadLimit = 1048576;
// The reader reads no further frame while this many wait in the outbox.
inline constexpr int kControlOutboxFrames = 64;
// A broadcast that finds this many frames waiting closes the connection: its client reads
// too slowly for the daemon's events.
inline constexpr int kControlOutboxLimit = 1024;

class ControlHost {
 public:
  virtual ~ControlHost() = default;

  virtual state::Store* store() = 0;
  virtual bool administratorMode() = 0;
  virtual std::string daemonName() = 0;
  virtual build::Info buildInfo() = 0;
  virtual std::string machineName() = 0;
  virtual std::string machineID() = 0;
  virtual bool machineNameIsDefault() = 0;
  // The hello's fleet part: {id, rev, digest} of this machine's record, {} outside a fleet.
  virtual std::string fleetHello() { return "{}"; }
  virtual std::chrono::system_clock::time_point startedAt() = 0;
  virtual std::string homeDir() = 0;

  virtual int registerConnection(const std::string& identity) = 0;
  // Adds the connection to the broadcast set; false when the server is closing.
  virtual bool addControl(std::shared_ptr<ControlConn> conn) = 0;
  virtual void removeControl(const std::shared_ptr<ControlConn>& conn) = 0;
  virtual void broadcastState() = 0;
  // Admits work at the native transition gate; the function leaves it.
  virtual Result<std::function<void()>> enterGate(bool mutating) = 0;

  // The top-level dispatcher of lane requests.
  virtual HandlerResult dispatch(ControlRequest& req) = 0;
  // Terminal sessions of removed or resized panes; the pane streams own them.
  virtual void closeSessions(const std::vector<std::string>& pane_ids) {}
  virtual void resizeSession(const std::string& pane_id, int64_t cols, int64_t rows) {}
  // A workspace whose folder may hold another repository now: its git facts are read again.
  virtual void gitRefreshWorkspace(const std::string& workspace_id) {}

  // The artifact requests: without an artifact store every one is refused.
  virtual HandlerResult artifactRequest(ControlRequest& req);
  virtual bool hasArtifactStore() { return false; }
  // The workspace is gone: its artifacts go too.
  virtual void workspaceDeleted(const std::string& workspace_id) {}

  // The daemon that serves the MCP shim types; none where a test serves no MCP.
  virtual Server* mcpServer() { return nullptr; }
  // A closing connection leaves the MCP session it attached to.
  virtual void unbindMCP(const std::shared_ptr<ControlConn>& conn) {}
  // Where the control protocol files its incidents; none files nothing.
  virtual ServerIncidents* incidents() { return nullptr; }
  // The remote listener with the device registry; none while remote access is off.
  virtual Remote* remote() { return nullptr; }

  virtual LaneTuning laneTuning() { return {}; }
  virtual std::chrono::nanoseconds writeTimeout() { return kControlWriteTimeout; }
  // How long a client closed for not reading has to take its close frame.
  virtual std::chrono::nanoseconds closeGrace() { return writeTimeout(); }
  virtual Clock& clock();  // the real clock
  virtual ControlWorkers& workers();
};

// The Server's side of the control protocol.
class ServerControlHost : public ControlHost {
 public:
  explicit ServerControlHost(Server* server) : server_(server) {}

  state::Store* store() override;
  bool administratorMode() override;
  std::string daemonName() override;
  build::Info buildInfo() override;
  std::string machineName() override;
  std::string machineID() override;
  bool machineNameIsDefault() override;
  std::string fleetHello() override;
  std::chrono::system_clock::time_point startedAt() override;
  std::string homeDir() override;
  int registerConnection(const std::string& identity) override;
  bool addControl(std::shared_ptr<ControlConn> conn) override;
  void removeControl(const std::shared_ptr<ControlConn>& conn) override;
  void broadcastState() override;
  Result<std::function<void()>> enterGate(bool mutating) override;
  HandlerResult dispatch(ControlRequest& req) override;
  void closeSessions(const std::vector<std::string>& pane_ids) override;
  void resizeSession(const std::string& pane_id, int64_t cols, int64_t rows) override;
  void gitRefreshWorkspace(const std::string& workspace_id) override;
  HandlerResult artifactRequest(ControlRequest& req) override;
  bool hasArtifactStore() override;
  void workspaceDeleted(const std::string& workspace_id) override;
  Server* mcpServer() override { return server_; }
  void unbindMCP(const std::shared_ptr<ControlConn>& conn) override;
  ServerIncidents* incidents() override;
  Remote* remote() override;

  Server* server() const { return server_; }

 private:
  Server* server_;
};

// Takes over a `/ws/control` upgrade: admission, the handshake and the frame pipeline run
// until the connection ends. The caller has routed the request; the origin rule is applied
// here as well.
void ServeControl(std::shared_ptr<ControlHost> host, const Request& req,
                  std::shared_ptr<Upgrade> upgrade);
// The same for the Server's own route.
void ServeControlUpgrade(Server* server, const Request& req, std::shared_ptr<Upgrade> upgrade);

}  // namespace rorara::server
