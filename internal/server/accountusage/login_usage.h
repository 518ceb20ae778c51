// The Claude account's limits read in the background by running the CLI's local `/usage`
// (5 s after start, then every 15 minutes while no fresher reading came from a stream or
// the status line), the account.refresh request, and the stop after a read that reached the
// model. Calls the Claude usage reader, the store and the state broadcast.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/agent/claude/loginusage.h"
#include "internal/base/error.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"

namespace rorara::server {

class Server;

class LoginUsage {
 public:
  LoginUsage(Server& srv, std::string dir);
  ~LoginUsage();
  void start();
  void stop();
  // Reads now, or joins the read in progress; the refusals wrap ErrInvalidState.
  Error read(bool force);
  // Whether the loop should read (a periodic firing waits for stale readings).
  bool due(bool periodic);

  agent::claude::UsageReader reader;
  std::function<agent::claude::UsageCLI()> cli;  // the resolved claude when empty

 private:
  void runLocked(std::unique_lock<std::mutex>& lock, const agent::claude::UsageCLI& cli,
                 const std::string& key);
  agent::claude::UsageCLI findCLI();

  Server& srv_;
  std::mutex mu_;  // guards the fields below; taken before the store's mutex
  std::condition_variable cv_;
  int64_t checked_at_ = 0;  // Unix seconds
  uint64_t gen_ = 0;
  bool inflight_ = false;
  uint64_t inflight_gen_ = 0;
  std::string last_status_;
  std::string halted_;
  bool stopped_ = false;
  std::stop_source stop_;
  bool wake_ = false;
  std::jthread loop_;
};

HandlerResult AccountRefreshHandler(ControlHost& host, ControlRequest& req);

}  // namespace rorara::server
