// Tracing the process behind an upgraded connection. The trace reads /proc, so it runs on
// the control workers while the I/O threads go on; its answer comes back on the
// connection's own strand.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/server/panes/pane_origin.h"

namespace rorara::server {

class ControlWorkers;
class Upgrade;
struct Request;

// The upgrade's ends, read while its socket is still the upgrade's.
PeerEnds EndsOfUpgrade(const Request& req, Upgrade& up);

// Traces the peer of a connection accepted now and runs done with the answer on the
// upgrade's strand. Until done has run or been dropped, the daemon's wait for its control
// connections to end waits for it too.
void TraceUpgradePeer(ControlWorkers& workers, const Request& req, Upgrade& up,
                      std::function<void(Result<PeerProcess>)> done);

}  // namespace rorara::server
