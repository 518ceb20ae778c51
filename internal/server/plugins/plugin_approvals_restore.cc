// The start-up restore of the approvals file: each record that still fits its pane,
// workspace, plug-in and policy becomes a detached card again; the others are refused into
// the pane's used list with a wake-up notice, and the card counter goes above every id.
#include "internal/base/log.h"
#include "internal/plugin/registry.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/plugins/plugin_approvals.h"
#include "internal/server/plugins/plugin_card.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr std::string_view kPaneGone = "the calling pane is gone";
constexpr std::string_view kMoved = "the calling pane moved to another workspace or tab";

// The reason a record is not restored, or empty (origin then holds where the card goes).
std::string RestoreRefusal(Server& srv, const approvalRecord& rec, int64_t now,
                           membershipRef& origin) {
  if (rec.phase != "awaiting") return "started before restart, outcome unknown";
  std::optional<state::Pane> pane = srv.store()->GetPane(rec.pane_id);
  if (!pane || pane->kind != state::kKindAgent) return std::string(kPaneGone);
  if (rec.kind != "call") return "an unlock card is not kept across a restart";
  if (rec.valid_until != 0 && now >= rec.valid_until) return "validity ended";
  if (rec.answer && now >= rec.answer->resolved_at + 900000) return "validity ended";
  std::optional<membershipRef> now_at = membershipOf(srv, rec.pane_id);
  if (!now_at || now_at->workspace_id != rec.workspace_id) return std::string(kMoved);
  if (!rec.tab_id.empty() && now_at->tab_id != rec.tab_id) return std::string(kMoved);
  if (!srv.plugins().Get(rec.plugin)) return "the plugin is no longer installed";
  if (srv.plugins().Effective(rec.plugin, rec.tool, rec.workspace_id) != rec.policy) {
    return "the tool's policy changed";
  }
  origin = *now_at;
  if (rec.tab_id.empty()) origin.tab_id.clear();
  return {};
}

}  // namespace

std::vector<approvalNotice> restorePendingApprovals(Server& srv) {
  PluginCalls& pc = srv.pluginCalls();
  std::vector<approvalRecord> records = srv.approvals().read();
  for (const approvalRecord& r : records) pc.table.noteSeq(pluginCallSeqOf(r.approval_id));
  const int64_t now = NowMS();
  std::vector<approvalRecord> keep;
  std::vector<approvalNotice> notices;
  for (const approvalRecord& r : records) {
    membershipRef origin;
    std::string reason = RestoreRefusal(srv, r, now, origin);
    if (reason.empty()) {
      restoredCard(srv, r, origin, now);
      keep.push_back(r);
      continue;
    }
    if (reason == kPaneGone) continue;
    pc.table.addUsed(r.pane_id, {r.approval_id, usedOutcome::kInvalidated, reason});
    notices.push_back(
        {r.pane_id, pluginWakeInvalidated(r.approval_id, r.plugin + "." + r.tool, reason)});
  }
  // An unreadable file restored nothing and goes too.
  (void)srv.approvals().replaceAll(std::move(keep));
  if (!records.empty()) srv.broadcastState();
  return notices;
}

void deliverApprovalNotices(Server& srv, const std::vector<approvalNotice>& notices) {
  for (const approvalNotice& n : notices) wakeApprovalCaller(srv, n.pane_id, n.text);
}

}  // namespace rorara::server
