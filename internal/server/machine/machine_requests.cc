// machine.rename, the machine tasks workspace and the catalogs seeded at start.
#include "internal/agent/contract.h"
#include "internal/agent/support.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/machine/machine_identity.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

Server* ServerOf(ControlHost& host) {
  auto* sh = dynamic_cast<ServerControlHost*>(&host);
  return sh ? sh->server() : nullptr;
}

bool Present(const json::Raw& v) { return !v.text.empty() && v.text != "null"; }

}  // namespace

HandlerResult MachineRenameHandler(ControlHost& host, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("machine.rename requires protocol 2"));
  Server* srv = ServerOf(host);
  if (!srv) return Fail(Errorf("machine.rename: no machine name store"));
  auto name = ValidateMachineName(req.name);
  if (!name.ok()) return Fail(name.error());
  if (Error err = srv->machine().names.set(*name)) return Fail(err);
  json::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String(*name);
  w.EndObject();
  HandlerResult r;
  r.result = w.Take();
  r.changed = true;
  return r;
}

HandlerResult SystemWorkspaceCreateHandler(ControlHost& host, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("a system workspace requires protocol 2"));
  if (req.cwd || Present(req.clone) || Present(req.project)) {
    return Fail(BadRequest("a system workspace takes no cwd, clone or project"));
  }
  auto made = host.store()->EnsureSystemWorkspace(req.name);
  HandlerResult r;
  if (!made.ok()) {
    // A failed save leaves the new workspace in memory: clients still see it.
    r.err = made.error();
    r.changed = true;
    return r;
  }
  const auto& [ws, created] = *made;
  r.changed = created;
  json::Writer w;
  w.BeginObject();
  w.Key("workspace");
  if (Error err = json::EncodeInto(w, ws)) return Fail(Errorf("encode workspace {}", ws.id));
  w.EndObject();
  r.result = w.Take();
  return r;
}

void Server::seedCatalog() {
  if (!agents_ || !agents_->spawner) return;
  for (const auto& [vendor, cat] : agents_->spawner->Catalogs()) {
    state::VendorCatalog seeded;
    for (const agent::CatalogEntry& m : cat.models) {
      seeded.models.push_back({m.value, m.label, m.description, m.speeds});
    }
    for (const agent::PermissionModeEntry& m : cat.permission_modes) {
      seeded.permission_modes.push_back({m.value, m.label, m.description, m.dangerous});
    }
    seeded.models_source = "adapter";
    store_->SetCatalog(vendor, seeded);
  }
}

}  // namespace rorara::server
