#include "internal/server/server.h"
#include "internal/server/schedules/schedules.h"
#include "internal/server/external/external.h"
#include "internal/server/providers/providers.h"

#include "internal/artifacts/store/store.h"

#include <unistd.h>

#include <climits>

#include "internal/base/log.h"
#include "internal/fsutil/paths.h"
#include "internal/plugin/audit/audit.h"
#include "internal/plugin/registry.h"
#include "internal/server/accountusage/login_usage.h"
#include "internal/server/git/git_actions.h"
#include "internal/server/panes/message_pin.h"
#include "internal/server/panes/pane_media.h"
#include "internal/server/panes/tab_gates.h"
#include "internal/server/fleet/fleet.h"
#include "internal/server/machine/machine_identity.h"
#include "internal/server/settings/prefs.h"
#include "internal/server/incidents/incidents.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/sessions/settle.h"
#include "internal/server/workspaces/project_folders.h"
#include "internal/state/errors.h"
#include "internal/state/store.h"

namespace rorara::server {

const Error& errStartInFlight() {
  static const Error e = Errorf("already starting: {}", state::ErrInvalidState);
  return e;
}
const Error& errUpdateHeld() {
  static const Error e = Errorf("{}", state::ErrInvalidState);
  return e;
}
const Error& errDaemonClosing() {
  static const Error e = Errorf("{}", state::ErrInvalidState);
  return e;
}
const Error& errRequestWhileClosing() {
  static const Error e = Coded("invalid_state", "daemon is closing", {}, state::ErrInvalidState);
  return e;
}

Server::Server(state::Store* store, Options options)
    : store_(store),
      opts_(std::move(options)),
      workspace_folders_(std::make_shared<WorkspaceFolders>()),
      git_actions_(std::make_shared<gitActionRuns>()),
      providers_(std::make_unique<ProviderCommands>(*this)) {
  if (!opts_.state_path.empty()) {
    workspace_folders_->session_audit =
        plugin::audit::Open(fsutil::ParentPath(fsutil::CleanPath(opts_.state_path)), "session");
  }
}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(state::Store* store, Options opts) {
  // Defaults, in this order.
  if (opts.ring_bytes < 1) opts.ring_bytes = kDefaultRingBytes;
  if (opts.build == build::Info{}) opts.build = build::Current();
  if (opts.daemon_name.empty()) opts.daemon_name = "rorara/" + build::Current().version;
  if (opts.update_feed.empty()) opts.update_feed = std::string(kDefaultUpdateFeed);
  if (opts.local_addr.empty()) opts.local_addr = "127.0.0.1:9700";
  // Agent spawner and updater defaults: seams of the agent runtime and self-update.

  std::unique_ptr<Server> s(new Server(store, std::move(opts)));
  s->started_at_ = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::now());

  // Not opened yet, because their owners do not exist: the account-limits reader, the
  // task-service sign-in, and the side stores for usage, speed, limits, session counts,
  // credits, session totals, pauses and tool usage.

  s->machine_ = std::make_shared<MachineIdentity>(s->opts_.state_path);
  s->prefs_ = std::make_shared<PrefsStore>(s->opts_.state_path);
  s->fleet_ = std::make_shared<ServerFleet>(s->opts_.state_path);

  // Panes that were running are owed a restart.
  s->restoring_ = !s->opts_.administrator_mode && store->OwesProcesses();
  s->restore_since_ = s->started_at_;

  s->incidents_ = std::make_shared<ServerIncidents>(s.get(), s->opts_.incidents);
  if (s->opts_.incidents) {
    std::weak_ptr<ServerIncidents> inc = s->incidents_;
    store->SetPersistHook([inc](const Error& err) {
      if (auto i = inc.lock()) i->persistFailed(err);
    });
  }
  // Not yet: the store observers of account limits and settle notes, and fleet start-up.

  {
    Server* raw = s.get();
    store->SetSettleObserver([raw](const state::SettleTransition& t) { deliverSettleNote(*raw, t); });
  }

  s->openArtifactStore(s->opts_.state_path);
  s->media_ = std::make_shared<PaneMedia>(*s, s->opts_.state_path);
  s->tab_gates_ = std::make_shared<TabGates>();
  s->final_pin_marks_ = std::make_shared<FinalPinMarks>();
  s->openPlugins();
  s->openPanes();
  s->openAgents();
  if (!s->opts_.administrator_mode) s->seedCatalog();
  s->registerRoutes();

  stampOwnMember(*s);
  // Fleet device records, the pause engine, the artifact store and link,
  // retention vendors: seams of their owners.

  s->schedule_host_ = serverScheduleHost(*s);
  s->schedule_ = std::make_shared<ScheduleLoop>(*s->schedule_host_);
  s->attention_ = std::make_shared<AttentionLoop>();
  if (!s->opts_.administrator_mode) {
    Server* raw = s.get();
    s->attention_->start(attentionInterval(), [raw](SystemTime now) {
      attentionPass(*raw->store_, now, attentionStepsOf(*raw));
    });
  }

  // The maintenance record follows this build.
  store->ReconcileMaintenance(s->opts_.build.version, std::chrono::system_clock::now());
  return s;
}

bool Server::shuttingDown() const {
  std::lock_guard lock(mu_);
  return closing_;
}

bool Server::restoring() const {
  std::lock_guard lock(mu_);
  return restoring_;
}

void Server::abortNativePreparation() {
  std::lock_guard lock(native_prepare_mu_);
  native_stopping_ = true;
  // No operation prepares a transition, so there is none to abort.
}

void Server::Close() {
  if (closed_) return;
  closed_ = true;
  abortNativePreparation();
  {
    std::lock_guard lifecycle(terminal_lifecycle_mu_);
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // Cards whose wait ends from now on are withdrawn, and late answers stop.
  plugin_calls_->stopLate();
  stopObservedSweep();
  stopHealthWatch();
  if (std::shared_ptr<LoginUsage> u = [&] {
        std::lock_guard lock(mu_);
        return login_usage_;
      }()) {
    u->stop();
  }
  // Artifact sync and pause engine; scheduled archives and snoozes; automatic restarts in
  // flight; the peer carrier and fleet device applications: seams of their owners. Then the
  // git request runs (the connections are still open, so their replies are queued), the
  // clones (each removes the folder it made), then the git refresher.
  git_actions_->stop();
  workspace_folders_->clones.stop();
  stopGitRefresh();
  // The sign-in probes: a running CLI is killed and nothing more is stored.
  providers_->stopAuthProbes();
  // The attention loop, then the other loops in start order: seams of their owners. Then
  // the plug-ins, the installed ones' processes first.
  if (attention_) attention_->stop();
  if (schedule_) schedule_->stop();
  if (externals_) externals_->stopAll();
  plugins_->CloseAll();
  // The last-text flusher and state notifier; the
  // history saver: seams of their owners.

  closePanes();
  closeAgents();

  std::vector<std::shared_ptr<ControlConn>> controls;
  {
    std::lock_guard lock(mu_);
    // Terminal sessions, agent runs and pane streams are taken out here too (seams).
    controls.assign(controls_.begin(), controls_.end());
  }
  for (const auto& c : controls) c->close();
  for (const auto& c : controls) c->waitWriter();

  // Agent event pumps, then the ledgers in order: usage, speed, limits, session counts,
  // session ledger, credits, tool usage (seams).
  // The store outlives the server: its settle notes have nowhere to go from here.
  store_->SetSettleObserver(nullptr);
}

int Server::registerConnection(const std::string& identity) {
  std::lock_guard lock(mu_);
  return conn_counts_[identity]++;
}

void Server::addControl(std::shared_ptr<ControlConn> conn) {
  std::lock_guard lock(mu_);
  controls_.insert(std::move(conn));
}

void Server::removeControl(const std::shared_ptr<ControlConn>& conn) {
  std::lock_guard lock(mu_);
  controls_.erase(conn);
}

Result<std::function<void()>> Server::nativeEnterMode(bool mutating) {
  auto leave = native_admission_.enterFlag(mutating);
  if (!leave.ok()) return Coded("invalid_state", leave.error().text(), {}, leave.error());
  return std::function<void()>(std::move(leave).value());
}

// The loops. Each starts the work of its owner once; until that work exists it is a seam.
void Server::StartSessionsSample() {}
void Server::StartCLILatestCheck(const std::vector<std::string>& vendors) {}
void Server::StartCreditClock() {}
void Server::StartLumetra() {}
void Server::StartArtifactSync() {}
void Server::StartPRWatch() {}
void Server::StartBabysitWatch() {}
void Server::StartScheduleLoop() {
  if (auto clock = e2eScheduleClock()) schedule_->setClock(std::move(clock));
  schedule_->start(scheduleTick());
}
void Server::StartQueueReconciler() {}
void Server::StartWorktreeCleanup() {}

void Server::CleanupPreviousBinary() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    Logf("rorara: locate own binary for update cleanup: {}", Errno(errno));
    return;
  }
  // Removing the previous binary beside buf is the self-updater's (seam).
}

}  // namespace rorara::server
