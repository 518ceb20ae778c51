// pane.move: a pane goes to the end of another tab of its workspace. Both tabs' gates are
// taken exclusively, the smaller id first, so tool calls of either tab finish first and two
// opposite moves cannot lock each other.
#include "internal/base/json.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/panes/pane_requests.h"
#include "internal/server/panes/tab_gates.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

struct PaneMoveResult {
  std::string pane_id;
  std::string tab_id;
  std::string source_tab_id;
  bool source_removed = false;
  static constexpr auto JsonFields() {
    using S = PaneMoveResult;
    return std::make_tuple(json::Field("pane_id", &S::pane_id), json::Field("tab_id", &S::tab_id),
                           json::Field("source_tab_id", &S::source_tab_id),
                           json::Field("source_removed", &S::source_removed));
  }
};

}  // namespace

HandlerResult PaneMoveHandler(Server& srv, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("pane.move requires protocol 2"));
  if (req.pane_id.empty() || req.tab_id.empty()) {
    return Fail(BadRequest("pane_id and tab_id are required"));
  }
  state::Store& store = *srv.store();
  state::PaneMembershipInfo m = store.PaneMembership(req.pane_id);
  if (!m.found) return Fail(Coded("not_found", "no pane " + req.pane_id));
  const std::string source = m.tab_id;
  const std::string& first = std::min(source, req.tab_id);
  const std::string& second = std::max(source, req.tab_id);
  TabGates& gates = srv.tabGates();
  TabGates::Leased a = gates.leaseMembership(nullptr, first, true);
  TabGates::Leased b = gates.leaseMembership(&a.lease, second, true);
  struct Release {
    TabGates::Leased& a;
    TabGates::Leased& b;
    ~Release() {
      b.release();
      a.release();
    }
  } release{a, b};
  // Tabs being archived neither take nor give a pane; archiving is not built yet, so no
  // tab is ever in that state here.
  auto moved = store.MovePaneToTab(
      req.pane_id, req.tab_id, [&](const state::Tab& src, const state::Tab&) -> Error {
        if (src.id != source) {
          return Errorf("the pane changed tab while it was being moved; ask again: {}",
                        state::ErrInvalidState);
        }
        return {};
      });
  if (!moved.ok()) return Fail(moved.error());
  auto text = json::Encode(
      PaneMoveResult{moved->pane_id, moved->tab_id, moved->source_tab_id, moved->source_removed});
  if (!text.ok()) return Fail(text.error());
  HandlerResult r;
  r.result = std::move(text).value();
  r.changed = true;
  return r;
}

}  // namespace rorara::server
