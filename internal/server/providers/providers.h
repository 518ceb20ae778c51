// Which program is each vendor's agent CLI and who is signed in to it: re-resolution into
// the state catalog, provider.resolve, the "not found" texts, the short CLI runner and the
// sign-in probes. Calls the CLI resolver, the store and the state broadcast.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/loginpath/resolver.h"
#include "internal/server/control/control_host.h"
#include "internal/state/settings.h"

namespace rorara::server {

class Server;

// ---- wording -----------------------------------------------------------------------------

std::vector<std::string> searchedPlaces(const std::string& vendor, const loginpath::Resolution& r);
std::string joinPlaces(const std::vector<std::string>& places);
// Where the resolver looked beyond the PATH, for the log line.
std::string shellOrPath(const loginpath::Resolution& r);
Error missingBinaryError(const loginpath::Resolution& r);
Error missingUpdaterToolError(const std::string& vendor, const loginpath::Resolution& r);
state::CommandInfo commandInfo(const std::string& vendor, const loginpath::Resolution& r);

// "al•••@example.com"; empty for text that is not a plausible address.
std::string maskAccount(std::string_view email);
std::optional<state::CatalogAuth> parseClaudeAuth(std::string_view out);
std::optional<state::CatalogAuth> parseCodexAuth(std::string_view out, int code);

// ---- the short CLI runner ----------------------------------------------------------------

struct CLIOutput {
  std::string out;
  int code = 0;  // -1 when the process state is missing
  Error err;
};
// Runs path with args in folder (the daemon's own when empty), the program's folder first
// on PATH, keeping the first limit bytes of standard output (and of standard error too
// when merge_stderr); killed when ctx ends.
CLIOutput runCLIOutputIn(const Context& ctx, const std::string& path, const std::string& folder,
                         size_t limit, const std::vector<std::string>& args,
                         bool merge_stderr = false);

// provider.resolve: re-resolves the asked vendors (or all) and answers {}.
HandlerResult ProviderResolveHandler(ControlHost& host, ControlRequest& req);

// ---- the server's part -------------------------------------------------------------------

class ProviderCommands {
 public:
  // Given a context and the CLI's path; the output and the runner's error.
  using AuthRunner = std::function<std::pair<std::string, Error>(const Context&, const std::string&)>;
  using CodexAuthRunner = std::function<CLIOutput(const Context&, const std::string&)>;

  explicit ProviderCommands(Server& srv);
  ~ProviderCommands();

  void RefreshProviderCommands(const Context& ctx);
  bool refreshProviderCommand(const Context& ctx, const std::string& vendor);
  HandlerResult resolveProviders(ControlRequest& req);

  void requestAuthProbe(const std::string& vendor);
  bool probeAuth(const Context& ctx, const std::string& vendor);
  bool probeCodexAuth(const Context& ctx, const std::string& path);
  void stopAuthProbes();

  // Tests replace the runners, the wait between probes and the clock.
  void setAuthRunners(AuthRunner claude, CodexAuthRunner codex);
  void setProbeGap(std::chrono::nanoseconds gap);

 private:
  loginpath::BinaryResolver* resolver() const;
  std::vector<std::string> claimProviderResolves(const std::vector<std::string>& vendors);
  bool isUpdating(const std::string& vendor);
  void refreshProcessPath();
  void probeLoop(const std::string& vendor);

  Server& srv_;

  std::mutex mu_;  // guards every member below
  std::map<std::string, std::chrono::steady_clock::time_point> resolved_at_;
  std::string updating_;
  struct ProbeState {
    bool running = false;
    bool pending = false;
  };
  std::map<std::string, ProbeState> probes_;
  std::optional<Context> auth_ctx_;
  bool auth_stopped_ = false;
  int running_tasks_ = 0;
  std::condition_variable tasks_done_;
  AuthRunner auth_run_;
  CodexAuthRunner codex_auth_run_;
  std::chrono::nanoseconds gap_ = std::chrono::seconds(5);
};

}  // namespace rorara::server
