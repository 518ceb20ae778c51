// The executable: subcommand dispatch, the daemon's flags and checks, and the daemon's
// start-up and shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/build/build.h"
#include "internal/peercheck/peercheck.h"

namespace rorara::cmd {

extern const std::string_view kUsage;

// A writer of the process's standard output or error.
using Writer = std::function<void(std::string_view text)>;

// The whole program: the exit status for args (without the program name). signals, when
// given, replaces the process's own interrupt and terminate signals.
int run(const std::vector<std::string>& args, Writer out, Chan<int>* signals);

// A bad command line; its text is the underlying error's.
struct UsageError {};

struct DaemonOptions {
  std::string addr;
  std::string state_path;
  bool allow_remote = false;
  std::string remote_addr;
  std::string pki_dir;
  std::string update_feed;
  std::string artifacts_service;
  bool no_cli_check = false;
  peercheck::Mode peer_check = peercheck::Mode::kAuto;
};

Result<DaemonOptions> parseDaemonFlags(const std::vector<std::string>& args);

using HostLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Error checkLoopbackAddr(const std::string& addr);
Error checkLoopbackAddrWith(const std::string& addr, const HostLookup& lookup);
Error notLoopbackErr(const std::string& addr, const std::string& reason);
Error checkUpdateFeed(const std::string& addr);
Error checkArtifactsService(const std::string& addr);
bool isLoopbackHost(const std::string& host);
std::string versionLine(const build::Info& info);

// $XDG_STATE_HOME/kevro/state.json, else ~/.local/state/kevro/state.json.
Result<std::string> defaultStatePath();

// How the last save of the state file is retried.
struct FinalSaveRetry {
  std::chrono::nanoseconds deadline = std::chrono::seconds(5);
  std::chrono::nanoseconds pause = std::chrono::milliseconds(250);
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<void(const std::string&)> logf;

  Error persist(const std::function<Error()>& save, const std::string& path) const;
};
FinalSaveRetry defaultFinalSaveRetry();

int runDaemon(const std::vector<std::string>& args, Chan<int>* signals);

}  // namespace rorara::cmd
