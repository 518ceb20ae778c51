// artifacts: the daemon's artifact store, the client artifact requests, the
// artifacts.changed events and the artifacts plug-in's host; it calls control and plugins.
#pragma once

#include <string>

#include "internal/plugin/artifacts/artifacts.h"

namespace rorara::server {

class Server;

// The artifacts plug-in's way into the daemon; every store method refuses without a store.
class artifactsHost : public plugin::artifacts::Host {
 public:
  explicit artifactsHost(Server& server) : server_(server) {}

  Result<artifacts::store::Bundle> Bundle(const std::string& workspace_id, const std::string& id,
                                          int64_t version) override;
  Error Delete(const std::string& workspace_id, const std::string& id) override;
  Result<artifacts::store::Record> Get(const std::string& workspace_id,
                                       const std::string& id) override;
  Result<std::vector<artifacts::store::Record>> List(const std::string& workspace_id) override;
  Result<artifacts::store::Record> Publish(const artifacts::store::PublishInput& in) override;
  std::string SessionTitle(const std::string& pane_id) override;
  std::string VendorSessionID(const std::string& pane_id) override;

 private:
  Server& server_;
};

// "this daemon has no artifacts store".
const Error& errNoArtifactStore();

}  // namespace rorara::server
