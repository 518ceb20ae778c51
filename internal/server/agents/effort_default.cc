#include "internal/server/agents/effort_default.h"

#include <tuple>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {
struct EffortAnswer {
  std::string level;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("level", &EffortAnswer::level));
  }
};
}  // namespace

HandlerResult EffortDefaultHandler(ControlHost& host, ControlRequest& req) {
  HandlerResult r;
  r.result = "{}";
  auto* sh = dynamic_cast<ServerControlHost*>(&host);
  Server* srv = sh ? sh->server() : nullptr;
  const std::string vendor(TrimSpace(req.vendor));
  if (vendor != "claude" || !srv || !srv->agents().spawner) return r;
  auto adapter = srv->agents().spawner->adapterFor(vendor);
  if (!adapter.ok()) return r;
  auto* defaulter = dynamic_cast<agent::EffortDefaulter*>(*adapter);
  if (!defaulter) return r;
  const std::string model(TrimSpace(req.model));
  // The catalog description lets "default" resolve through the model it names.
  std::string hint;
  const std::string want = model.empty() ? "default" : model;
  state::StateSnapshot snap = host.store()->SnapshotRev();
  if (auto cat = snap.state.catalog.find(vendor); cat != snap.state.catalog.end()) {
    for (const state::CatalogEntry& m : cat->second.models) {
      if (m.value == want) hint = m.description;
    }
  }
  std::string level = defaulter->DefaultEffort(model, hint);
  if (level.empty()) return r;
  auto text = json::Encode(EffortAnswer{level});
  if (text.ok()) r.result = *text;
  return r;
}

}  // namespace rorara::server
