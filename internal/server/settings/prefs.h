// settings: how clients change the machine: settings.update, the shared client preferences
// (prefs.json, prefs.get/set) and the Claude tool switches. It calls the store, the panes'
// history, the agent adapters, the workspaces' folder rules and the control core.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/server/control/control_host.h"

namespace rorara::server {

class ControlConnection;

inline constexpr size_t kMaxPrefsBytes = 65536;

// The preferences: one opaque JSON object, the writer's stamp and the device that wrote it.
struct PrefsDocument {
  json::Raw prefs;
  int64_t updated_at = 0;
  std::string device;
  RORARA_JSON_RECORD(PrefsDocument);
};

// prefs.json beside the state file; none without a state path. A file that is not a
// document is set aside as prefs.json.corrupt.<UTC stamp>.
class PrefsStore {
 public:
  explicit PrefsStore(const std::string& state_path);
  PrefsDocument get() const;
  // Stamp-ordered: a lower stamp changes nothing and answers the stored document (applied
  // false). The in-memory document stays new when the file write fails.
  struct SetResult {
    PrefsDocument doc;
    bool applied = false;
    Error err;
  };
  SetResult set(PrefsDocument next);

 private:
  mutable std::mutex mu_;
  std::string path_;
  PrefsDocument doc_;
};

// The request checks of prefs.set: size, shape and stamp.
Error CheckPrefsSet(const json::Raw& prefs, int64_t updated_at);

// prefs.get and prefs.set on the connection's reader; true when queueing the answer failed.
bool AnswerPrefs(ControlConnection& conn, ControlRequest& req);

}  // namespace rorara::server
