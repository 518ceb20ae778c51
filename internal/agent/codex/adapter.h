// The adapter of the vendor "codex": each session runs `codex app-server` in a process
// group of its own and speaks JSON-RPC 2.0 with it over the child's standard streams (see
// transport.h). The adapter also runs short-lived app servers for one request each (the
// model catalog refresh) and knows where the Codex CLI keeps its files (rollout.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/codex/hooks.h"
#include "internal/agent/contract.h"
#include "internal/agent/support.h"

namespace rorara::agent::codex {

struct ClientInfo;

// The sandbox and approval policy of one of the daemon's permission modes.
struct SandboxPolicy {
  std::string sandbox;
  std::string approvalPolicy;
};
// "manual", "read-only" and "full-access".
const std::map<std::string, SandboxPolicy>& permissionModes();

// The models the adapter offers and their context windows, shared by the adapter and its
// sessions. The cache file is read once, on first use.
class CatalogState {
 public:
  std::vector<CatalogEntry> models(const std::string& home, const DebugFunc& debugf);
  int64_t contextWindowFor(const std::string& model, const std::string& home,
                           const DebugFunc& debugf);
  void noteContextWindows(const std::map<std::string, int64_t>& windows, const std::string& home,
                          const DebugFunc& debugf);

 private:
  void load(const std::string& home, const DebugFunc& debugf);
  std::once_flag once_;
  std::vector<CatalogEntry> models_;  // fixed after the load
  std::mutex mu_;                     // guards windows_
  std::map<std::string, int64_t> windows_;
};

struct Listing;

class Adapter : public agent::Adapter,
                public CatalogProvider,
                public CatalogRefresher,
                public BatchSessionLister,
                public CoveredSessionLister,
                public MachineConversationLister,
                public SessionDeleter,
                public ThreadNamer {
 public:
  std::string binary;                               // a fixed program; empty: resolve
  std::function<std::string()> resolve;             // the login-path lookup of "codex"
  std::string binary_name;                          // the child's argv[0]; empty: the program path
  std::optional<std::vector<std::string>> environ;  // absent: the daemon's own
  ClockFunc now;                                    // absent: the system clock
  DebugFunc debugf;                                 // absent: no debug output
  std::string codex_home;                           // empty: DefaultCodexHome()
  std::string client_version;                       // empty: the daemon's build version
  std::chrono::nanoseconds approval_timeout{0};

  std::string Vendor() override { return "codex"; }
  std::string TelemetryLevel() override { return "stream"; }
  Result<std::shared_ptr<Session>> Start(const Context& ctx, const Spec& spec) override;
  // Saved conversations are not replayed yet: ErrNotSupported.
  Result<std::vector<Event>> ReadHistory(const std::string& cwd,
                                         const std::string& session_id) override;
  agent::Catalog Catalog() override;
  Result<CatalogUpdate> RefreshCatalog(const Context& ctx) override;

  // Saved conversations (saved_sessions.cc).
  Result<SessionList> ListSessions(const Context& ctx, const std::string& cwd,
                                   int limit) override;
  Result<SessionListIn> ListSessionsIn(const Context& ctx, const std::vector<std::string>& folders,
                                       int limit) override;
  void SessionListingCoverageSupported() override {}
  Result<SessionList> ListSessionsCovered(const Context& ctx, const std::string& cwd, int limit,
                                          SessionListingCoverage* coverage) override;
  Result<ConversationInventory> ListConversations(const Context& ctx) override;
  // Asks a short-lived app server to delete the thread, then checks that its rollout is gone.
  Error DeleteSavedSession(const Context& ctx, const std::vector<std::string>& folders,
                           const std::string& session_id) override;
  // Names a thread that has no running session, through a short-lived app server.
  Error SetThreadName(const Context& ctx, const std::string& session_id,
                      const std::string& name) override;

  // The program to run: binary, else what resolve finds, else "codex".
  std::string binaryPath() const;
  std::string home() const;
  bool hasRollout(const std::string& thread_id) const;
  ClientInfo clientInfo() const;
  Listing listing() const;
  const std::shared_ptr<CatalogState>& catalog() const { return catalog_; }

 private:
  std::shared_ptr<CatalogState> catalog_ = std::make_shared<CatalogState>();
};

// The argument list of an app server, its first element included.
std::vector<std::string> serverArgs(const std::string& name, const Spec& spec);
void appendProfileArgs(std::vector<std::string>& args, const ProviderEndpoint& profile);
// text as a TOML basic string, quotes included.
std::string tomlString(std::string_view text);
// The base environment of a session: base without the profile keys and RUST_LOG (in any
// letter case), then the profile's own key.
std::vector<std::string> appServerBase(const std::vector<std::string>& base, const Spec& spec);
// The whole environment of a session's app server.
std::vector<std::string> sessionEnvironment(const std::vector<std::string>& base, const Spec& spec);

// Catalog.

agent::Catalog builtinCatalog();
struct ModelList {
  std::vector<CatalogEntry> entries;
  std::map<std::string, int64_t> windows;
};
ModelList modelsFromList(std::string_view raw);
Result<ModelList> modelsFromCache(const std::string& home);

// "0.162.0" from "codex_cli_rs/0.162.0 (...)" or "kevro/0.162.0 ..."; empty otherwise.
std::string currentCLIVersion(std::string_view user_agent);

}  // namespace rorara::agent::codex
