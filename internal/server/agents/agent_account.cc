#include "internal/server/agents/agent_account.h"

#include <cmath>
#include <thread>

#include "internal/agent/contract.h"
#include "internal/agent/support.h"
#include "internal/base/chan.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {

int64_t RoundPct(double pct) { return static_cast<int64_t>(std::llround(pct)); }

state::AccountLimits AccountLimitsFrom(const agent::AccountUpdate& u) {
  state::AccountLimits out;
  if (u.credits) {
    state::CreditsSlot slot;
    if (const auto& c = *u.credits) {
      slot.value = state::AccountCredits{c->has_credits, c->unlimited, c->balance, c->observed_at};
    }
    out.credits = std::move(slot);
  }
  out.credit_bucket = u.credit_bucket;
  out.credits_only = u.credits_only;
  out.account_reset = u.account_reset;
  auto window = [](const std::optional<agent::Window>& w) -> std::optional<state::LimitWindow> {
    if (!w) return std::nullopt;
    return state::LimitWindow{RoundPct(w->used_pct), w->resets_at};
  };
  out.five_hour = window(u.five_hour);
  out.seven_day = window(u.seven_day);
  for (const agent::AccountWindow& w : u.windows) {
    out.windows.push_back({w.id, w.label, RoundPct(w.used_pct), w.resets_at, w.duration_mins});
  }
  out.plan = u.plan;
  out.observed_at = u.observed_at;
  out.source = u.source;
  return out;
}

std::vector<state::CatalogEntry> CatalogEntriesFrom(const agent::CatalogUpdate& update) {
  std::vector<state::CatalogEntry> out;
  out.reserve(update.models.size());
  for (const agent::CatalogEntry& m : update.models) {
    out.push_back({m.value, m.label, m.description, m.speeds});
  }
  return out;
}

namespace {

// Runs one update as admitted work of the native transition gate.
template <class F>
void Admitted(Server& srv, F&& apply) {
  auto leave = srv.nativeAdmission().enterFlag(false);
  apply();
  if (leave.ok()) (*leave)();
}

}  // namespace

void StartAccountPumps(Server& srv, WaitGroup& pumps, const std::string& vendor,
                       const std::shared_ptr<agent::Session>& sess, bool profile) {
  if (auto* reporter = dynamic_cast<agent::AccountReporter*>(sess.get())) {
    pumps.Add();
    // A Codex session on a provider profile reports that provider's account, not the
    // person's login.
    const bool ignore = profile && vendor == "codex";
    std::thread([&srv, &pumps, vendor, sess, updates = reporter->AccountUpdates(), ignore] {
      while (std::optional<agent::AccountUpdate> u = updates.Recv()) {
        if (ignore) continue;
        Admitted(srv, [&] {
          srv.store()->SetAccount(vendor, AccountLimitsFrom(*u));
          srv.broadcastState();
        });
      }
      pumps.Done();
    }).detach();
  }
  if (auto* reporter = dynamic_cast<agent::CatalogReporter*>(sess.get())) {
    pumps.Add();
    std::thread([&srv, &pumps, vendor, sess, updates = reporter->CatalogUpdates()] {
      while (std::optional<agent::CatalogUpdate> u = updates.Recv()) {
        Admitted(srv, [&] {
          srv.store()->SetCatalogModels(vendor, CatalogEntriesFrom(*u), u->observed_at);
          srv.broadcastState();
        });
      }
      pumps.Done();
    }).detach();
  }
}

}  // namespace rorara::server
