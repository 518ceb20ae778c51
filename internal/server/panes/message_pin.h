// message_pin: the agent pins its own conversation's messages, and a final pin asked for
// during a turn is resolved when the turn ends. Calls the store's pins and final pin record and
// the pane's event log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rorara::agent {
struct Event;
}

namespace rorara::server {

class Server;
class AgentRun;
struct PluginCallOutcome;

// Where the pane's event log stood when a final pin was asked for. Memory only.
struct FinalPinMark {
  int64_t requested_at = 0;
  uint64_t gen = 0;
  uint64_t seq = 0;
};

class FinalPinMarks {
 public:
  // Keeps an existing mark of the same request.
  void set(const std::string& pane_id, const FinalPinMark& mark);
  std::optional<FinalPinMark> take(const std::string& pane_id);

 private:
  std::mutex mu_;
  std::map<std::string, FinalPinMark> marks_;  // guarded by mu_
};

// The tool's answer for the calling pane, after its reason check.
PluginCallOutcome messagePinCall(Server& srv, const std::string& pane_id, std::string_view args);
// At a turn.finished of the pane, once it is in the log: pins the turn's final reply or drops
// the pending request with a reason; whether the pins changed.
bool resolveFinalPin(Server& srv, const std::shared_ptr<AgentRun>& run,
                     const agent::Event& finished);

}  // namespace rorara::server
