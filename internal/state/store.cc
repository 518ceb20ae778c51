#include "internal/state/store.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/state/agent/agent.h"
#include "internal/state/loaded_state.h"
#include "internal/state/profiles/provider_profiles.h"

namespace rorara::state {

namespace {

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return NewError("$HOME is not defined");
}

}  // namespace

struct Store::Records {
  explicit Records(State s) : state(std::move(s)) {}
  State state;
  std::vector<LegacyStatusline> legacy_statusline;
  std::optional<Settings> own;
  std::map<std::string, FleetCapApproval> cap_approvals;
  std::map<std::string, FleetCapShared> cap_shared;
  std::optional<FleetOutsideSetting> outside;
};

Store::Store(State state, std::string path, std::string home, Clock& clock)
    : path_(std::move(path)),
      home_(std::move(home)),
      clock_(&clock),
      records_(std::make_unique<Records>(std::move(state))),
      state_(records_->state),
      legacy_statusline_(records_->legacy_statusline),
      own_(records_->own),
      cap_approvals_(records_->cap_approvals),
      cap_shared_(records_->cap_shared),
      outside_(records_->outside) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Load(const std::string& path) {
  auto home = HomeDir();
  std::string h;
  if (home.ok()) {
    h = *home;
  } else {
    Logf("kevro: no home directory for the default pane cwd: {}", home.error());
  }
  return LoadWithHome(path, h);
}

Result<std::unique_ptr<Store>> Store::LoadWithHome(const std::string& path, const std::string& home,
                                                   Clock& clock) {
  LoadOptions options;
  options.home = home;
  options.now = clock.Now();
  LoadedState loaded;
  if (!path.empty()) {
    ASSIGN_OR_RETURN(loaded, LoadState(path, options));
  } else {
    loaded.state = DefaultState(home);
    loaded.outcome = LoadOutcome::kNoFile;
  }
  if (loaded.outcome != LoadOutcome::kRead) {
    loaded.state = DefaultState(home);
    loaded.legacy.clear();
  }
  State& s = loaded.state;
  std::unique_ptr<Store> store(new Store(State{}, path, home, clock));
  store->state_file_frozen_ = loaded.outcome == LoadOutcome::kKeptUnusable;
  // Take over the file carriers; the live model does not use them afterwards. The fleet
  // layer decides which override keys may take a fleet default; until it exists every
  // stored key is kept.
  if (s.settings_overrides) {
    store->overrides_.insert(s.settings_overrides->begin(), s.settings_overrides->end());
  }
  store->cap_approvals_ = std::move(s.fleet_cap_approvals);
  store->cap_take_updates_ = s.fleet_cap_take_updates;
  store->cap_shared_ = std::move(s.fleet_cap_shared);
  store->outside_ = std::move(s.fleet_outside_setting);
  store->retention_since_ = s.fleet_retention_since;
  s.settings_overrides.reset();
  s.fleet_cap_approvals.clear();
  s.fleet_cap_take_updates.reset();
  s.fleet_cap_shared.clear();
  s.fleet_outside_setting.reset();
  store->own_ = s.settings;
  store->legacy_statusline_ = std::move(loaded.legacy);
  store->state_ = std::move(s);
  const std::string key_path = ProviderKeysPath(path);
  RemoveStaleKeyTemps(key_path);
  store->provider_keys_ = ReadProviderKeys(key_path);
  store->loadSessionProfilesLocked();
  store->recomputeSettingsLocked();  // not shared yet: no lock needed
  return store;
}

std::unique_ptr<Store> Store::FromState(State state, const std::string& path,
                                        const std::string& home, Clock& clock) {
  std::unique_ptr<Store> store(new Store(std::move(state), path, home, clock));
  store->own_ = store->state_.settings;
  store->recomputeSettingsLocked();
  return store;
}

StateSnapshot Store::SnapshotRev() const {
  std::lock_guard lock(mu_);
  StateSnapshot snap{CloneState(state_), rev_};
  FillLinks(snap.state);
  FillBlocks(snap.state);
  std::string note_key;  // reused: one buffer for every pane's note-book key
  for (Workspace& w : snap.state.workspaces) {
    for (Tab& t : w.tabs) {
      for (Pane& p : t.panes) {
        // Card hold: the pending card blockers that still hold the session.
        p.card_hold_view.reset();
        if (!p.card_hold.empty()) {
          int64_t remaining = 0;
          for (const CardBlocker& b : p.blocked_by_cards) {
            if (b.state != "pending") continue;
            if (b.reason == "expired") continue;
            if (b.status == "done" && b.reason.empty()) continue;
            ++remaining;
          }
          p.card_hold_view = CardHold{"cards", p.card_hold, remaining, p.card_gen};
        }
        // Note: the note book's entry for the agent session wins over the pane's own note.
        p.note.clear();
        p.note_at = 0;
        if (p.IsAgent()) {
          const Note* shown = nullptr;
          if (!p.agent->session_id.empty() && !state_.notes.empty()) {
            note_key.assign(p.agent->vendor).append(":").append(p.agent->session_id);
            auto it = state_.notes.find(note_key);
            if (it != state_.notes.end()) shown = &it->second;
          }
          if (!shown && !p.own_note.text.empty()) shown = &p.own_note;
          if (shown) {
            p.note = shown->text;
            p.note_at = shown->at;
          }
        }
      }
    }
  }
  return snap;
}

uint64_t Store::Revision() const {
  std::lock_guard lock(mu_);
  return rev_;
}

Error Store::Save() {
  std::lock_guard lock(mu_);
  return saveLocked();
}

void Store::BumpRevision() {
  std::lock_guard lock(mu_);
  ++rev_;
}

void Store::SetPersistHook(PersistHook hook) {
  persist_hook_.store(hook ? std::make_shared<const PersistHook>(std::move(hook)) : nullptr);
}

void Store::SetSettleObserver(SettleObserver observer) {
  std::lock_guard lock(mu_);
  settle_observer_ = std::move(observer);
}

void Store::SetAccountObserver(AccountObserver observer) {
  std::lock_guard lock(mu_);
  account_observer_ = std::move(observer);
}

Error Store::saveLocked() {
  if (path_.empty() || state_file_frozen_) return {};
  // The file form carries the store's own records: own settings (not the effective ones),
  // the overridden keys and the fleet blocks.
  State file = state_;
  file.settings = own_;
  file.settings_source.clear();
  if (!overrides_.empty()) {
    file.settings_overrides = std::vector<std::string>(overrides_.begin(), overrides_.end());
  }
  file.fleet_retention_since = retention_since_;
  file.fleet_cap_approvals = cap_approvals_;
  file.fleet_cap_take_updates = cap_take_updates_;
  file.fleet_cap_shared = cap_shared_;
  file.fleet_outside_setting = outside_;
  Error err = SaveState(path_, file, legacy_statusline_);
  if (!err) return {};
  Error wrapped = Errorf("persist state: {}", err);
  if (auto hook = persist_hook_.load()) (*hook)(wrapped);
  return wrapped;
}

Error Store::commitRollbackLocked(const std::function<Error()>& change) {
  State before = state_;
  uint64_t rev = rev_;
  if (Error err = change()) {
    state_ = std::move(before);
    rev_ = rev;
    return err;
  }
  ++rev_;
  if (Error err = saveLocked()) {
    state_ = std::move(before);
    rev_ = rev;
    return err;
  }
  return {};
}

Error Store::commitLocked() {
  ++rev_;
  return saveLocked();
}

void Store::commitOutsideFactLocked(std::string_view what) {
  ++rev_;
  if (Error err = saveLocked()) Logf("kevro: persist {}: {}", what, err);
}

Result<Workspace*> Store::workspaceLocked(std::string_view id) {
  for (Workspace& w : state_.workspaces) {
    if (w.id == id) return &w;
  }
  return Errorf("no workspace {}: {}", id, ErrNotFound);
}

Result<Store::TabRef> Store::tabLocked(std::string_view id) {
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      if (t.id == id) return TabRef{&w, &t};
    }
  }
  return Errorf("no tab {}: {}", id, ErrNotFound);
}

Result<Store::PaneRef> Store::paneLocked(std::string_view id) {
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      for (Pane& p : t.panes) {
        if (p.id == id) return PaneRef{&w, &t, &p};
      }
    }
  }
  return Errorf("no pane {}: {}", id, ErrNotFound);
}

Pane* Store::findPaneLocked(std::string_view id) {
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      for (Pane& p : t.panes) {
        if (p.id == id) return &p;
      }
    }
  }
  return nullptr;
}

const Pane* Store::findPaneLocked(std::string_view id) const {
  return const_cast<Store*>(this)->findPaneLocked(id);
}

std::string Store::newID(std::string_view prefix) const { return NewId(prefix); }

int64_t Store::nowMs() const { return UnixMilli(clock_->Now()); }
int64_t Store::nowSeconds() const { return UnixSeconds(clock_->Now()); }

}  // namespace rorara::state
