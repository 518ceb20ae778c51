// Which provider profile each agent session last ran on, so that a listing of saved
// sessions can show it long after the pane is gone: at most 2000 sessions, kept in the
// store and in the state file's ".session-profiles.json" side file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "internal/base/log.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/state/model.h"
#include "internal/state/agent/agent.h"
#include "internal/state/profiles/profiles.h"
#include "internal/state/store.h"

namespace rorara::state {

RORARA_JSON_FIELDS(SessionProfile, json::Field("session_id", &S::session_id),
                   json::Field("profile_id", &S::profile_id));

namespace {

namespace fs = std::filesystem;

enum class ReadFailure { kNone, kMissing, kTooLarge, kNotRegular, kOther };

ReadFailure ReadBounded(const std::string& path, size_t limit, std::string* out) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? ReadFailure::kMissing : ReadFailure::kOther;
  if (!S_ISREG(st.st_mode)) return ReadFailure::kNotRegular;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadFailure::kMissing : ReadFailure::kOther;
  std::string text(limit + 1, '\0');
  size_t got = 0;
  bool failed = false;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return ReadFailure::kOther;
  if (got > limit) return ReadFailure::kTooLarge;
  text.resize(got);
  *out = std::move(text);
  return ReadFailure::kNone;
}

bool Quarantine(const std::string& path) {
  const std::string base = fs::path(path).filename().string();
  if (std::rename(path.c_str(), (path + ".corrupt").c_str()) == 0) {
    Logf("kevro: {} is unreadable; moved to {}.corrupt and starting with no remembered endpoints",
         base, base);
    return true;
  }
  Logf(
      "kevro: {} is unreadable and could not be moved aside; remembered endpoints are "
      "unavailable and will not be saved until the daemon restarts",
      base);
  return false;
}

}  // namespace

std::string SessionProfilesPath(const std::string& state_path) {
  return state_path.empty() ? "" : state_path + ".session-profiles.json";
}

std::pair<std::vector<SessionProfile>, bool> LoadSessionProfiles(const std::string& state_path) {
  const std::string path = SessionProfilesPath(state_path);
  if (path.empty()) return {{}, true};
  std::string text;
  switch (ReadBounded(path, kMaxSessionProfilesFile, &text)) {
    case ReadFailure::kMissing:
      return {{}, true};
    case ReadFailure::kOther:
      Logf(
          "kevro: {} could not be read; remembered endpoints are unavailable and will not be "
          "saved until the daemon restarts",
          fs::path(path).filename().string());
      return {{}, false};
    case ReadFailure::kTooLarge:
    case ReadFailure::kNotRegular:
      return {{}, Quarantine(path)};
    case ReadFailure::kNone:
      break;
  }
  std::vector<SessionProfile> records;
  if (json::Decode(text, records)) return {{}, Quarantine(path)};
  std::vector<SessionProfile> taken;
  std::set<std::string> seen;
  for (auto it = records.rbegin(); it != records.rend() && taken.size() < kMaxSessionProfiles;
       ++it) {
    if (it->session_id.empty() || it->profile_id.empty() || !seen.insert(it->session_id).second) {
      continue;
    }
    taken.push_back(std::move(*it));
  }
  std::reverse(taken.begin(), taken.end());
  return {std::move(taken), true};
}

void Store::loadSessionProfilesLocked() {
  auto [list, ok] = LoadSessionProfiles(path_);
  session_profiles_ = std::move(list);
  session_profiles_frozen_ = !ok;
}

void Store::saveSessionProfilesLocked() {
  if (path_.empty() || session_profiles_frozen_) return;
  if (Error err = fsutil::AtomicWriteJSON(SessionProfilesPath(path_), session_profiles_)) {
    Logf("kevro: persist session endpoint history: {}", err);
  }
}

void Store::rememberPaneSessionLocked(const Pane& p) {
  if (!p.agent || p.agent->session_id.empty()) return;
  const AgentInfo& a = *p.agent;
  if (a.profile && !session_profiles_.empty() &&
      session_profiles_.back().session_id == a.session_id &&
      session_profiles_.back().profile_id == a.profile->id) {
    return;
  }
  bool removed = false;
  for (auto it = session_profiles_.begin(); it != session_profiles_.end(); ++it) {
    if (it->session_id == a.session_id) {
      session_profiles_.erase(it);
      session_profile_scopes_.erase(a.session_id);
      removed = true;
      break;
    }
  }
  if (a.profile) {
    session_profiles_.push_back({a.session_id, a.profile->id});
    if (session_profiles_.size() > kMaxSessionProfiles) {
      session_profile_scopes_.erase(session_profiles_.front().session_id);
      session_profiles_.erase(session_profiles_.begin());
    }
  } else if (!removed) {
    return;
  }
  saveSessionProfilesLocked();
}

void Store::ForgetSessionProfile(const std::string& session_id) {
  std::lock_guard lock(mu_);
  for (auto it = session_profiles_.begin(); it != session_profiles_.end(); ++it) {
    if (it->session_id == session_id) {
      session_profiles_.erase(it);
      session_profile_scopes_.erase(session_id);
      saveSessionProfilesLocked();
      return;
    }
  }
}

std::map<std::string, std::string> Store::SessionProfiles(const std::string& vendor,
                                                          const std::string& folder,
                                                          const std::vector<std::string>& ids,
                                                          bool complete) {
  std::lock_guard lock(mu_);
  std::string clean = fs::path(folder).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::set<std::string> listed(ids.begin(), ids.end());
  std::set<std::string> open;
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (p.agent && !p.agent->session_id.empty()) open.insert(p.agent->session_id);
      }
    }
  }
  std::map<std::string, std::string> out;
  bool changed = false;
  for (size_t i = session_profiles_.size(); i-- > 0;) {
    const SessionProfile& e = session_profiles_[i];
    if (listed.count(e.session_id)) {
      out[e.session_id] = e.profile_id;
      session_profile_scopes_[e.session_id] = {vendor, clean};
      continue;
    }
    auto scope = session_profile_scopes_.find(e.session_id);
    if (complete && !open.count(e.session_id) && scope != session_profile_scopes_.end() &&
        scope->second.first == vendor && scope->second.second == clean) {
      session_profile_scopes_.erase(scope);
      session_profiles_.erase(session_profiles_.begin() + static_cast<std::ptrdiff_t>(i));
      changed = true;
    }
  }
  if (changed) saveSessionProfilesLocked();
  return out;
}

std::vector<SessionProfile> Store::RememberedSessionProfiles() const {
  std::lock_guard lock(mu_);
  return session_profiles_;
}

}  // namespace rorara::state
