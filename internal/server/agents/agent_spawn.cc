// Agent pane creation and start: the spawner over the installed adapters, pane.create of an
// agent pane, startAgent and startAgentSession, and the runs map with close and discard.
#include <cstdlib>
#include <filesystem>

#include "internal/agent/event.h"
#include "internal/agent/log.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/loginpath/resolver.h"
#include "internal/server/agents/agent_sessions.h"
#include "internal/server/machine/machine_identity.h"
#include "internal/server/settings/settings_requests.h"
#include "internal/secretmask/secretmask.h"
#include "internal/server/agents/agent_account.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/panes/session_move.h"
#include "internal/server/sessions/awaits.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_table.h"
#include "internal/server/incidents/incidents.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/panes/pane_drivers.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/plugins/terminal_retired.h"
#include "internal/server/providers/providers.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent_create.h"
#include "internal/base/json.h"
#include "internal/state/agent/agent_profile.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/pane_spec.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr char kNoAdapter[] = "no agent adapter installed";

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

}  // namespace

// ---- The spawner -----------------------------------------------------------------------

AgentSpawner::AgentSpawner(std::vector<std::shared_ptr<agent::Adapter>> adapters,
                           std::shared_ptr<loginpath::BinaryResolver> resolver)
    : resolver_(std::move(resolver)) {
  for (auto& a : adapters) {
    if (!a) continue;
    std::string vendor = a->Vendor();
    if (!adapters_.count(vendor)) order_.push_back(vendor);
    adapters_[vendor] = std::move(a);
  }
}

bool AgentSpawner::Has(const std::string& vendor) const { return adapters_.count(vendor) > 0; }

std::vector<std::string> AgentSpawner::Vendors() const { return order_; }

Result<agent::Adapter*> AgentSpawner::adapterFor(const std::string& vendor) const {
  auto it = adapters_.find(vendor);
  if (it == adapters_.end()) {
    return Errorf("no adapter installed for agent vendor {} (this daemon has {})", Quote(vendor),
                  Joined(order_));
  }
  return it->second.get();
}

Error AgentSpawner::resolve(const std::string& vendor) const {
  if (!resolver_) return {};
  loginpath::Resolution r = resolver_->Resolve(Context::Background(), vendor);
  if (!r.path.empty()) return {};
  if (r.name.empty()) r.name = vendor;
  return missingBinaryError(r);
}

std::map<std::string, agent::Catalog> AgentSpawner::Catalogs() const {
  std::map<std::string, agent::Catalog> out;
  for (const auto& [vendor, a] : adapters_) {
    if (auto* cp = dynamic_cast<agent::CatalogProvider*>(a.get())) out[vendor] = cp->Catalog();
  }
  return out;
}

// ---- Runs ------------------------------------------------------------------------------

AgentPanes::AgentPanes(Server& s) : srv(s) {
  const std::string& state = s.options().state_path;
  mcp = std::make_shared<McpSessions>(
      state.empty() ? "" : std::filesystem::path(state).parent_path().string() + "/mcp",
      s.options().local_addr.empty() ? "127.0.0.1:9700" : s.options().local_addr);
  if (!s.options().administrator_mode) mcp->Sweep();
  // The terminals an agent pane drove, or the person took from it, become free when its
  // session ends, fails to start or its pane closes.
  mcp->on_revoke = [&s](const std::string& pane_id) {
    s.retired().dropOwner(pane_id);
    if (s.drivers().dropAgentDriver(pane_id)) s.broadcastState();
  };
}

std::shared_ptr<AgentRun> AgentPanes::runFor(const std::string& pane_id) {
  std::shared_ptr<AgentRun> run;
  bool closing = false;
  {
    std::lock_guard lock(srv.mu_);
    auto& slot = srv.agents_map_[pane_id];
    if (!slot) {
      slot = std::make_shared<AgentRun>(pane_id);
      closing = srv.closing_;
    }
    run = slot;
  }
  if (closing) run->close();
  return run;
}

std::shared_ptr<AgentRun> AgentPanes::runIfAny(const std::string& pane_id) {
  std::lock_guard lock(srv.mu_);
  auto it = srv.agents_map_.find(pane_id);
  return it == srv.agents_map_.end() ? nullptr : it->second;
}

bool AgentPanes::isRegisteredRun(const std::shared_ptr<AgentRun>& run) {
  std::lock_guard lock(srv.mu_);
  auto it = srv.agents_map_.find(run->pane_id);
  return it != srv.agents_map_.end() && it->second == run;
}

void AgentPanes::closeAgent(const std::string& pane_id) {
  std::shared_ptr<AgentRun> run;
  {
    std::lock_guard lock(srv.mu_);
    if (auto it = srv.agents_map_.find(pane_id); it != srv.agents_map_.end()) {
      run = std::move(it->second);
      srv.agents_map_.erase(it);
    }
  }
  // Scheduled archives and snoozes, MCP call statistics and task-card calls belong to their
  // own features, which drop them here once they exist.
  mcp->Revoke(pane_id);
  cancelPaneApprovals(srv, pane_id);
  if (run) run->close();
  if (!srv.store_->GetPane(pane_id)) srv.media().forgetMedia(pane_id);
}

void AgentPanes::discardRun(const std::string& pane_id, const std::shared_ptr<AgentRun>& run) {
  {
    std::lock_guard lock(srv.mu_);
    if (auto it = srv.agents_map_.find(pane_id); it != srv.agents_map_.end() && it->second == run) {
      srv.agents_map_.erase(it);
    }
  }
  run->close();
}

void AgentPanes::publishQueued(const std::shared_ptr<AgentRun>& run) {
  if (!run || !isRegisteredRun(run)) return;
  bool changed = false;
  {
    std::lock_guard sync(run->held_sync);
    changed = srv.store_->SetAgentHeld(run->pane_id, run->heldRecords());
  }
  if (changed) srv.broadcastState();
}

void AgentPanes::closeAll() {
  std::vector<std::shared_ptr<AgentRun>> runs;
  {
    std::lock_guard lock(srv.mu_);
    for (auto& [id, run] : srv.agents_map_) runs.push_back(run);
  }
  for (auto& run : runs) run->close();
  {
    std::lock_guard lock(timers_mu_);
    timers_stopped_ = true;
  }
  timers_cv_.notify_all();
  srv.panes_->restarts_in_flight.Wait();
  pumps.Wait();
  // A closed run's exit revokes nothing, so the stop removes its panes' MCP files here.
  for (auto& run : runs) mcp->Revoke(run->pane_id);
}

void AgentPanes::retireProfileKeyEnvs(const std::vector<std::string>& names) {
  std::lock_guard lock(retired_mu_);
  for (const std::string& n : names) {
    if (std::find(retired_key_envs_.begin(), retired_key_envs_.end(), n) ==
        retired_key_envs_.end()) {
      retired_key_envs_.push_back(n);
    }
  }
}

std::vector<std::string> AgentPanes::retiredProfileKeyEnvs() {
  std::lock_guard lock(retired_mu_);
  return retired_key_envs_;
}

void AgentPanes::refuse(const std::shared_ptr<AgentRun>& run, const std::string& message) {
  Logf("kevro: agent pane {}: {}", run->pane_id, message);
  run->log->Append(SessionNote(message));
}

// ---- pane.create -----------------------------------------------------------------------

Result<std::string> AgentPanes::createPane(const PaneCreateRequest& req) {
  if (req.protocol < 2) return BadRequest("agent panes require protocol 2");
  std::optional<state::AgentRequest> ar;
  if (!req.agent.empty()) {
    state::AgentRequest decoded;
    if (Error err = json::Decode(req.agent, decoded)) {
      return BadRequest(fmt::format("agent: {}", err.text()));
    }
    ar = std::move(decoded);
  }
  state::AgentCreateContext ctx;
  for (const std::string& vendor : spawner ? spawner->Vendors() : std::vector<std::string>{}) {
    state::VendorOffer offer;
    offer.effort_levels = state::AgentEffortWords(vendor);
    offer.reserved_flags = state::ReservedAgentFlags(vendor);
    ctx.vendors[vendor] = std::move(offer);
  }
  if (spawner) {
    for (const auto& [vendor, cat] : spawner->Catalogs()) {
      for (const auto& m : cat.permission_modes) {
        ctx.vendors[vendor].permission_modes.push_back(m.value);
      }
    }
  }
  ctx.deleting = [](const std::string& vendor, const std::string& session) {
    return SavedSessionDeleting(vendor, session);
  };
  ctx.profiles = srv.store_->GetSettings().provider_profiles;
  ASSIGN_OR_RETURN(state::AgentInfo info, state::AgentInfoFrom(ar, ctx));

  state::PaneSpec spec;
  spec.kind = std::string(state::kKindAgent);
  spec.cwd = req.cwd;
  spec.agent = std::move(info);
  spec.creator_scopes = req.scopes.record();
  if (!req.scopes.all) spec.creator_serial = req.scopes.serial;
  spec.await = req.await;
  spec.priority = req.priority;
  ASSIGN_OR_RETURN(state::Pane pane, srv.store_->CreatePane(req.tab_id, spec));

  bool held = false;
  int reported_before = 0;
  std::shared_ptr<AgentRun> run;
  if (!req.first_message.empty()) {
    run = runFor(pane.id);
    reported_before = run->heldReportedCount();
    agent::UserMessage msg;
    msg.text = req.first_message;
    msg.origin = req.first_origin.empty() ? "person" : req.first_origin;
    held = run->holdWhileStarting(std::move(msg), true) == SendDisposition::kHeld;
    if (held) publishQueued(run);
  }
  if (Error err = startAgent(pane)) {
    if (req.await) dropAwaitLink(srv, pane.id);
    if (auto r = runIfAny(pane.id)) {
      r->invalidate(err.text());
      (void)srv.store_->DeletePane(pane.id);
      discardRun(pane.id, r);
    } else {
      (void)srv.store_->DeletePane(pane.id);
    }
    return err;
  }
  auto now = srv.store_->GetPane(pane.id);
  if (!now) return Errorf("no pane {}: {}", pane.id, state::ErrNotFound);
  state::Pane reply = *now;
  if (!req.scopes.all) {
    RedactPane(reply, !req.scopes.has("terminal"), !req.scopes.has("agent"),
               !req.scopes.has("machine"));
  }
  json::Writer w;
  w.BeginObject();
  w.Key("pane");
  if (Error err = json::EncodeInto(w, reply)) return err;
  if (held && run && run->heldReportedCount() == reported_before) {
    w.Key("first_message");
    w.String("queued");
  }
  w.EndObject();
  return w.Take();
}

// ---- Start -----------------------------------------------------------------------------

Error AgentPanes::startAgent(const state::Pane& pane) {
  auto refused = [] {
    return Coded("forbidden", "current-boot administrator grant scope required");
  };
  if (srv.opts_.administrator_mode) return refused();
  Error err;
  if (!spawner) {
    err = Errorf("{}", kNoAdapter);
  } else if (!pane.agent) {
    err = Errorf("pane {} has no agent block", pane.id);
  } else {
    auto adapter = spawner->adapterFor(pane.agent->vendor);
    if (!adapter.ok()) {
      err = adapter.error();
    } else if (Error missing = spawner->resolve(pane.agent->vendor)) {
      // A CLI that cannot be found is an agent that would not start.
      srv.incidents()->recordSpawnFailure(pane.id, pane.agent->vendor, missing);
      err = missing;
    } else {
      err = startAgentSession(**adapter, pane);
    }
  }
  if (!err) return {};
  auto fail_held = [&](const std::string& reason) {
    if (auto run = runIfAny(pane.id)) {
      run->failHeld(reason);
      publishQueued(run);
    }
  };
  if (err.text() == kNoAdapter) {
    srv.store_->SetPaneUnstarted(pane.id);
    fail_held(kNoAdapter);
    return {};
  }
  fail_held(err.text());
  if (As<SpawnError>(err)) return err;
  return MakeSpawnError("start agent pane " + pane.id + ": ", err, false);
}

Error AgentPanes::startAgentSession(agent::Adapter& adapter, const state::Pane& given) {
  // A pending folder move is applied before the start record is built; its note is shown
  // once, after the session attached or on the way out of a failed start.
  AppliedMove move = applyPendingMove(srv, given);
  const state::Pane& pane = move.pane;
  struct MoveNote {
    AgentPanes& ap;
    const std::string& id;
    std::string note;
    void show() {
      if (note.empty()) return;
      if (auto run = ap.runIfAny(id)) run->log->Append(SessionNote(std::exchange(note, "")));
    }
    ~MoveNote() { show(); }
  } move_note{*this, pane.id, std::move(move.note)};
  auto closed_during_start = [&] {
    if (srv.store_->GetPane(pane.id)) {
      return Errorf("pane {}: the daemon is shutting down: {}", pane.id, errDaemonClosing());
    }
    return Errorf("pane {} was closed while its CLI started: {}", pane.id, state::ErrNotFound);
  };
  if (!pane.agent) return Errorf("pane {} has no agent block", pane.id);
  const state::AgentInfo& a = *pane.agent;
  std::shared_ptr<AgentRun> run = runFor(pane.id);
  if (run->isClosed()) return closed_during_start();

  agent::Spec spec;
  spec.machine_name = srv.machine().names.get().first;
  spec.tools = ClaudeToolSwitchesFor(*srv.store_, adapter.Vendor(),
                                     srv.store_->WorkspaceIDForPane(pane.id).first);
  spec.cwd = pane.cwd;
  spec.pane_id = pane.id;
  spec.attachment_dir = srv.media().attachmentDirFor(adapter.Vendor(), pane.id);
  spec.model = a.model;
  spec.permission_mode = a.permission_mode;
  spec.effort = a.effort;
  if (a.profile) {
    state::Store* store = srv.store_;
    Result<state::ResolvedEndpoint> endpoint =
        state::ValidateProviderProfiles({*a.profile})
            ? Result<state::ResolvedEndpoint>(
                  Errorf("pane {} has an invalid saved provider profile: {}", pane.id,
                         state::ValidateProviderProfiles({*a.profile})))
            : state::ResolveProfileEndpoint(
        pane.id, adapter.Vendor(),
        [store](const std::string& id) { return store->ProviderKey(id); },
        [](const std::string& name) -> std::optional<std::string> {
          const char* v = std::getenv(name.c_str());
          if (!v) return std::nullopt;
          return std::string(v);
        },
        *a.profile);
    if (!endpoint.ok()) {
      agent::Event ev;
      ev.type = "session.error";
      ev.at = NowMS();
      ev.message = endpoint.error().text();
      ev.fatal = true;
      run->log->Append(std::move(ev));
      return MakeSpawnError("", endpoint.error(), true);
    }
    spec.profile =
        agent::ProviderEndpoint{endpoint->base_url, endpoint->key_env, endpoint->key_value,
                                endpoint->auth_style, endpoint->prompt_cache_1h};
    if (!a.profile->key_env.empty()) spec.profile_key_env_names.push_back(a.profile->key_env);
  }
  // Key variables of every saved profile stay out of every child.
  spec.profile_key_env_names.push_back(std::string(state::kStoredProfileKeyEnv));
  for (const state::ProviderProfile& p : srv.store_->GetSettings().provider_profiles) {
    if (!p.key_env.empty()) spec.profile_key_env_names.push_back(p.key_env);
  }
  for (std::string& name : retiredProfileKeyEnvs()) {
    spec.profile_key_env_names.push_back(std::move(name));
  }
  {
    state::StateSnapshot snap = srv.store_->SnapshotRev();
    auto cat = snap.state.catalog.find(a.vendor);
    spec.speed = state::SpeedForSpawn(
        a.vendor, a.model, a.speed_mode, a.profile.has_value(),
        cat != snap.state.catalog.end() ? cat->second.models : std::vector<state::CatalogEntry>{});
  }
  spec.resume_id = a.session_id;
  spec.args = a.args;
  // A rewind resumes at its message or starts anew; a fresh restart starts anew.
  StartIntents intents = TakeStartIntents(*this, run, pane, spec);
  // Fleet plug-ins, skills and settings and the workspace's tool switches are added by
  // their own subsystems (seams).
  if (auto reg = mcp->Register(pane.id, adapter.Vendor()); reg.ok()) {
    spec.mcp = std::move(reg).value();
    // The CLI's process names the pane to whatever runs below it and attaches.
    spec.on_process = [sessions = mcp, id = pane.id](int pid) { sessions->SetRoot(id, pid); };
  } else {
    Logf("kevro: agent pane {}: {}; spawning without the kevro tool server", pane.id, reg.error());
  }

  // Stored values must not reach the command line unchecked.
  const std::string vendor = adapter.Vendor();
  if (!spec.model.empty()) {
    if (Error e = spec.profile ? state::ValidEndpointModel("agent.model", spec.model)
                               : state::ValidCLIWord("agent.model", spec.model)) {
      Logf("kevro: agent pane {}: {}; spawning on the CLI default model", pane.id, e);
      spec.model.clear();
    }
  }
  {
    std::vector<std::string> modes;
    if (auto* cp = dynamic_cast<agent::CatalogProvider*>(&adapter)) {
      for (const auto& m : cp->Catalog().permission_modes) modes.push_back(m.value);
    }
    Error e = state::ValidCLIWord("agent.permission_mode", spec.permission_mode);
    if (!e) e = state::ValidPermissionMode(vendor, spec.permission_mode, modes);
    if (e) {
      Logf("kevro: agent pane {}: {}; spawning on {}", pane.id, e, "manual");
      spec.permission_mode = "manual";
    }
  }
  if (Error e = state::ValidEffort(vendor, spec.effort, state::AgentEffortWords(vendor))) {
    Logf("kevro: agent pane {}: {}; spawning on the CLI default effort", pane.id, e);
    spec.effort.clear();
  }
  if (Error e = state::ValidExtraArgs(spec.args, state::ReservedAgentFlags(vendor))) {
    Logf("kevro: agent pane {}: {}; spawning with no extra flags", pane.id, e);
    spec.args.clear();
  }
  if (!spec.resume_at.empty() && !state::ValidSessionID(spec.resume_at)) spec.resume_at.clear();
  if (vendor == "codex") {
    std::string profile_json;
    if (a.profile) {
      if (auto enc = json::Encode(*a.profile); enc.ok()) profile_json = *enc;
    }
    spec.mcp_observer = codex_mcp->observer(spec.cwd, profile_json, spec.args);
  }
  if (!spec.resume_id.empty() && !state::ValidSessionID(spec.resume_id)) {
    Logf("kevro: agent pane {}: stored session id {} is malformed; starting a fresh session",
         pane.id, Quote(spec.resume_id));
    spec.resume_id.clear();
  }

  Context ctx = Context::Background().WithCancel();
  auto started = adapter.Start(ctx, spec);
  if (!started.ok()) {
    Logf("kevro: agent pane {}: {} spawn failed: {}", pane.id, vendor,
         secretmask::MaskSecretText(started.error().text()));
    srv.incidents()->recordSpawnFailure(pane.id, vendor, started.error());
    mcp->Revoke(pane.id);
    ctx.Cancel();
    return MakeSpawnError("start agent session for pane " + pane.id + ": ", started.error(), false);
  }
  Logf("kevro: agent pane {}: {} session spawned", pane.id, vendor);
  std::shared_ptr<agent::Session> sess = *started;
  auto [gen, ok] = run->attach(sess, [ctx] { ctx.Cancel(); });
  if (!ok) return closed_during_start();
  run->cache.attached();
  move_note.show();
  if (!srv.store_->GetPane(pane.id)) {
    discardRun(pane.id, run);
    return closed_during_start();
  }
  if (!spec.resume_id.empty()) {
    run->markResumed();
    if (run->claimStartupResume()) run->markAfterDaemonRestart();
  }
  SeedAfterStart(*this, run, pane, spec, intents);
  srv.store_->SetAgentTelemetry(pane.id, adapter.TelemetryLevel());
  srv.store_->SetAgentTurn(pane.id, "idle");
  run->reportUnrestorable();
  // The prompts held during the start go out from the pump, once the CLI has reported its
  // session, so that the conversation shows the session before the first prompt.
  publishQueued(run);
  pumps.Add();
  std::thread([this, run, sess, gen = gen] {
    pump(run, sess, gen);
    pumps.Done();
  }).detach();
  StartAccountPumps(srv, pumps, vendor, sess, a.profile.has_value());
  return {};
}

// ---- The server's calls ----------------------------------------------------------------

Result<std::string> Server::createAgentPane(const PaneCreateRequest& req) {
  return agents_->createPane(req);
}

void Server::closeAgent(const std::string& pane_id) { agents_->closeAgent(pane_id); }

void Server::openAgents() {
  agents_ = std::make_shared<AgentPanes>(*this);
  if (!opts_.agent_adapters.empty()) {
    agents_->spawner = std::make_shared<AgentSpawner>(opts_.agent_adapters, opts_.resolver);
  }
  if (!opts_.administrator_mode) agents_->restoreHeldPrompts();
}

void Server::closeAgents() {
  if (agents_) agents_->closeAll();
}

}  // namespace rorara::server
