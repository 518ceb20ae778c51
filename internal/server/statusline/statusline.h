// The status line a Claude CLI hands its status-line command, as the daemon reads it: the
// agent pane of its session or the terminal pane it ran in (an observed agent), its usage
// and the account's limit windows. Calls the store, agent runs and the observed-process
// table of observed.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/agent/event.h"
#include "internal/base/error.h"
#include "internal/server/agents/agent_health.h"
#include "internal/state/settings.h"

namespace rorara::server {

struct StatuslinePayload {
  std::string session_id;
  std::string model;  // id, else display_name
  std::optional<double> cost_usd;
  bool has_context = false;
  int64_t context_size = 0;
  double used_percentage = 0;
  int64_t context_tokens = 0;  // input, cache creation and cache read tokens
  bool has_cache = false;
  int64_t cache_expires_at = 0;
  std::optional<double> cache_hit_ratio;
  struct Window {
    double used_percentage = 0;
    int64_t resets_at = 0;
  };
  std::optional<Window> five_hour, seven_day;
  std::string pane_id;  // kevro_pane_id
  int64_t ppid = 0;     // kevro_ppid
};

// A body that is not a JSON object of the payload's shape is an error; a number that is not
// finite counts as not given.
Result<StatuslinePayload> decodeStatusline(std::string_view body);
std::optional<agent::Event> statuslineUsage(const StatuslinePayload& p, int64_t now_ms);
std::optional<state::AccountLimits> statuslineAccount(const StatuslinePayload& p, int64_t now_ms);

// Whether a process still runs: kill(pid, 0) succeeds or is refused for rights.
bool processAlive(int64_t pid);

// The observed CLIs of terminal panes: the process that last reported and when. A sweep
// every 5 s clears an entry whose process is gone or that has not reported for 600 s.
class ObservedProcesses {
 public:
  // clear removes the store's observed agent and tells whether the store changed.
  ObservedProcesses(std::function<bool(const std::string&)> clear, std::function<void()> broadcast);
  ~ObservedProcesses();
  void note(const std::string& pane_id, int64_t pid, int64_t now_ms);
  void forget(const std::string& pane_id);
  // One sweep; true when the store changed.
  bool sweep(int64_t now_ms);
  void start(std::chrono::milliseconds period);
  void stop();
  std::function<bool(int64_t)> alive;  // processAlive when empty; set before start

 private:
  struct Entry {
    int64_t pid = 0;
    int64_t last_report = 0;
  };
  std::function<bool(const std::string&)> clear_;
  std::function<void()> broadcast_;
  std::mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
  PeriodicTask loop_;
};

}  // namespace rorara::server
