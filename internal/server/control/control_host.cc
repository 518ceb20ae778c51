#include "internal/server/control/control_host.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/time.h"
#include "internal/build/build.h"
#include "internal/server/control/control_dispatch.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/http.h"
#include "internal/server/machine/machine_identity.h"
#include "internal/server/incidents/incidents.h"
#include "internal/server/server.h"

namespace rorara::server {

Clock& ControlHost::clock() { return RealClock(); }
ControlWorkers& ControlHost::workers() { return SharedControlWorkers(); }

state::Store* ServerControlHost::store() { return server_->store(); }
bool ServerControlHost::administratorMode() { return server_->options().administrator_mode; }
std::string ServerControlHost::daemonName() { return server_->options().daemon_name; }
build::Info ServerControlHost::buildInfo() { return server_->options().build; }

std::string ServerControlHost::machineName() { return server_->machine().names.get().first; }
std::string ServerControlHost::machineID() { return server_->machine().id; }
bool ServerControlHost::machineNameIsDefault() { return server_->machine().names.get().second; }

SystemTime ServerControlHost::startedAt() { return server_->startedAt(); }

std::string ServerControlHost::homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

int ServerControlHost::registerConnection(const std::string& identity) {
  return server_->registerConnection(identity);
}

bool ServerControlHost::addControl(std::shared_ptr<ControlConn> conn) {
  if (server_->shuttingDown()) return false;
  server_->addControl(conn);
  // Close may have taken its list of connections between the check and the add.
  if (server_->shuttingDown()) {
    server_->removeControl(conn);
    return false;
  }
  return true;
}

void ServerControlHost::removeControl(const std::shared_ptr<ControlConn>& conn) {
  server_->removeControl(conn);
}

void ServerControlHost::broadcastState() { server_->broadcastState(); }

Result<std::function<void()>> ServerControlHost::enterGate(bool mutating) {
  return server_->nativeEnterMode(mutating);
}

HandlerResult ServerControlHost::dispatch(ControlRequest& req) {
  return DispatchRequest(*this, req);
}

void ServerControlHost::closeSessions(const std::vector<std::string>& pane_ids) {
  for (const std::string& id : pane_ids) server_->closeSession(id);
}

void ServerControlHost::resizeSession(const std::string& pane_id, int64_t cols, int64_t rows) {
  server_->resizeSession(pane_id, cols, rows);
}

void ServerControlHost::gitRefreshWorkspace(const std::string& workspace_id) {
  server_->gitRefreshWorkspace(workspace_id);
}

void ServeControlUpgrade(Server* server, const Request& req, std::shared_ptr<Upgrade> upgrade) {
  ServeControl(std::make_shared<ServerControlHost>(server), req, std::move(upgrade));
}

ServerIncidents* ServerControlHost::incidents() { return server_->incidents(); }
Remote* ServerControlHost::remote() { return server_->remote(); }

}  // namespace rorara::server
