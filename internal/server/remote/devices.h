// devices: the control requests that list, re-scope and revoke paired devices and write
// pre-authorisations, pair.mint, and the device facts machine.info shows. They call the
// remote listener (remote.h) and the device registry (pki).
#pragma once

#include <optional>
#include <string>

#include "internal/server/control/control_host.h"

namespace rorara::server {

class ControlConnection;

// devices.list, devices.set_scopes, devices.revoke, devices.preauthorize and
// devices.revoke_preauth, on the main lane.
HandlerResult DevicesRequest(ControlHost& host, ControlRequest& req);
// The pairing payload for pair.mint as JSON, or its refusal.
Result<std::string> PairMint(ControlHost& host, bool tls, const std::string& pair_host);
// machine.info's device object for serial (revoked devices too), or nothing.
std::optional<std::string> DeviceInfoJSON(ControlHost& host, const std::string& serial);
// A device's hello: its last-seen time, written at most once a minute.
void NoteDeviceSeen(ControlHost& host, const std::string& serial);
// A device revoking itself: the answer, then every connection of its serial closes.
bool SelfRevoke(ControlConnection& conn, ControlRequest& req);

}  // namespace rorara::server
