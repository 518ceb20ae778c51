// fleet (server side): fleet.get, fleet.set and fleet.leave over the control protocol, the
// hello's fleet part and the stamp of this machine's own member field. It calls the fleet
// store of internal/state/fleet, the machine identity and the remote listener's PKI.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace rorara::state {
class FleetStore;
struct FleetSummary;
}  // namespace rorara::state

namespace rorara::server {

class ControlHost;
class Server;
struct ControlRequest;
struct HandlerResult;

// What the server keeps for the fleet: the store, and settings_mu, which orders joins, leaves
// and the application of fleet defaults; it is taken before any store's mutex.
struct ServerFleet {
  explicit ServerFleet(const std::string& state_path);
  ~ServerFleet();
  std::unique_ptr<state::FleetStore> store;
  std::mutex settings_mu;
};

// fleet.get, fleet.set and fleet.leave.
HandlerResult FleetRequest(ControlHost& host, ControlRequest& req);
// {"id","rev","digest"} of this machine's record, or {} outside a fleet.
std::string fleetHello(Server& srv);
// This machine's record summary for the state snapshot; false outside a fleet.
bool fleetSummaryOf(Server& srv, state::FleetSummary& out);
// Restamps this machine's member field with its CA and endpoint; whether it changed.
bool stampOwnMember(Server& srv);

}  // namespace rorara::server
