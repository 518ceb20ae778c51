#include "internal/server/artifacts/artifacts_host.h"

#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace store = artifacts::store;

const Error& errNoArtifactStore() {
  static const Error err = NewError("this daemon has no artifacts store");
  return err;
}

Result<store::Bundle> artifactsHost::Bundle(const std::string& workspace_id, const std::string& id,
                                            int64_t version) {
  store::Store* s = server_.artifactStore();
  if (!s) return errNoArtifactStore();
  return s->Bundle(workspace_id, id, version, "", false);
}

Error artifactsHost::Delete(const std::string& workspace_id, const std::string& id) {
  store::Store* s = server_.artifactStore();
  if (!s) return errNoArtifactStore();
  return s->Delete(workspace_id, id);
}

Result<store::Record> artifactsHost::Get(const std::string& workspace_id, const std::string& id) {
  store::Store* s = server_.artifactStore();
  if (!s) return errNoArtifactStore();
  return s->Get(workspace_id, id);
}

Result<std::vector<store::Record>> artifactsHost::List(const std::string& workspace_id) {
  store::Store* s = server_.artifactStore();
  if (!s) return errNoArtifactStore();
  if (workspace_id.empty()) return std::vector<store::Record>{};
  return s->List(workspace_id, "");
}

Result<store::Record> artifactsHost::Publish(const store::PublishInput& in) {
  store::Store* s = server_.artifactStore();
  if (!s) return errNoArtifactStore();
  return s->Publish(in);
}

std::string artifactsHost::SessionTitle(const std::string& pane_id) {
  auto pane = server_.store()->GetPane(pane_id);
  return pane ? pane->title : "";
}

std::string artifactsHost::VendorSessionID(const std::string& pane_id) {
  auto pane = server_.store()->GetPane(pane_id);
  if (!pane || !pane->agent) return "";
  return pane->agent->session_id;
}

}  // namespace rorara::server
