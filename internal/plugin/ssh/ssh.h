// The SSH plug-in: agents list the person's SSH hosts and run commands on them, through the
// system ssh or, for password hosts, the in-process client, under strict host-key checking
// against ~/.ssh/known_hosts. Calls the plug-in framework (manifest, refusals, execution
// records), the process layer (procgroup) and libssh. The hosts come from ~/.ssh/config; the
// vaults and the other SSH tools are not built yet and answer that they are not served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/plugin.h"
#include "internal/plugin/ssh/known_hosts.h"

namespace rorara::plugin::ssh {

// One host record. Only the fields the system-ssh runner and the list line read.
struct Profile {
  std::string name;
  std::string host;
  int64_t port = 0;  // 0 or less means 22
  std::string user;
  std::string auth;  // "agent", "key" or "password"
  std::string key_path;
  std::string secret;
  bool confirm = false;
  std::string notes;
  std::vector<std::string> tags;
  std::string group;
  std::string dir;
  std::string sudo_mode;
  std::string sudo_secret;
  std::string credentials_from;
  std::string jump_host;
  std::vector<Profile> jumps;  // resolved jump hosts in dialling order
  std::string route_error;
};

// A host of the merged set with where it came from: "vault", "shared" or "ssh_config".
struct Host {
  Profile profile;
  std::string source;
  std::string group_name;

  std::string listLine() const;
};

struct HostSet {
  std::vector<Host> hosts;
  std::vector<std::string> shadowed;

  HostSet filter(std::string_view query) const;
};

// ~/.ssh/config as hosts (missing file: none).
rorara::Result<std::vector<Profile>> loadSSHConfig(const std::string& home);
rorara::Result<std::vector<Profile>> parseSSHConfig(std::string_view data, const std::string& home);
struct Directive {
  std::string keyword;
  std::string value;
};
Directive splitDirective(std::string_view line);
// The value to use and whether it could be read.
std::pair<std::string, bool> directiveValue(std::string_view value);
bool isWildcardPattern(std::string_view pattern);

// Text cleaning for lines an agent reads.
std::string oneLine(std::string_view text);
std::string listName(std::string_view name);
std::string notesMarker(std::string_view notes);
int noteLines(std::string_view notes);
// The character is unsafe to show: controls, format characters, default-ignorables, U+2800,
// U+2028 and U+2029.
bool unsafeRune(char32_t r);

// ---- arguments and outcomes ---------------------------------------------------------------

struct RunArgs {
  std::string host;
  std::string command;
  bool sudo = false;
  bool in_pane = false;
  RORARA_JSON_RECORD(RunArgs);
};
struct ListArgs {
  std::string filter;
  bool all = false;
  RORARA_JSON_RECORD(ListArgs);
};

bool knownParam(std::string_view name, const std::vector<std::string>& known);
rorara::Result<RunArgs> decodeRunArgs(std::string_view raw);
rorara::Result<ListArgs> decodeListArgs(std::string_view raw);
Error refusedBeforeRun(Error err);

struct RunResult {
  int exit_code = 0;
  bool exit_missing = false;
  std::string stdout_text;
  std::string stderr_text;
};

struct TimedOut {
  std::string msg;
};
Error timedOutError(std::chrono::nanoseconds limit, std::string_view out, std::string_view err);
Error timedOutRun(std::chrono::nanoseconds limit, std::string_view out, std::string_view err);
// "stopped because the call was cancelled", wrapping the context's cancellation.
Error cancelledRun();

std::optional<Execution> exitExecution(const Host& host, const RunResult& r);
bool onlySSHClientLines(std::string_view stderr_text);
bool cdFailed(std::string_view stderr_text, std::string_view folder);

// Keeps the last max bytes written.
class TailWriter {
 public:
  explicit TailWriter(size_t max = 65536, std::string note = {}) : max_(max), note_(note) {}
  void Write(std::string_view bytes);
  std::string text() const;
  bool trimmed() const { return trimmed_; }

 private:
  size_t max_;
  std::string note_;
  std::string buf_;
  bool trimmed_ = false;
};

// ---- the system ssh --------------------------------------------------------------------

std::string shQuote(std::string_view text);
std::string remoteCommand(std::string_view folder, std::string_view command);
std::string jumpArg(const std::vector<Profile>& jumps);
std::vector<std::string> destinationArgs(const Profile& p);
Error checkArgvSafe(const Profile& p);
bool unsafeArgvValue(std::string_view value);
rorara::Result<std::vector<std::string>> sshArgv(const Profile& p, const std::string& command);

// ---- sudo --------------------------------------------------------------------------------

struct SudoRun {
  std::string command;
  std::string secret;
  std::string marker;
};
Error sudoPrecheck(const Profile& p);
std::string sudoNoPasswdCommand(std::string_view command);
std::string sudoPasswordCommand(std::string_view command, std::string_view marker, bool stdin_);
rorara::Result<std::string> sudoMarker();
rorara::Result<SudoRun> planSudoWith(const std::string& command, bool sudo, const std::string& marker,
                             const Profile& p);
rorara::Result<SudoRun> planSudo(const std::string& command, bool sudo, const Profile& p);

// Removes every marker from what passes to out and signals each one on hits.
class MarkerWriter {
 public:
  MarkerWriter(std::string marker, TailWriter& out) : marker_(std::move(marker)), out_(out) {}
  void Write(std::string_view bytes);
  void flush();
  int count();
  Chan<bool>& hits() { return hits_; }

 private:
  std::mutex mu_;  // guards pending_ and seen_
  const std::string marker_;
  TailWriter& out_;
  std::string pending_;
  int seen_ = 0;
  Chan<bool> hits_{4};
};

// ---- known_hosts -----------------------------------------------------------------------

std::string asciiLower(std::string_view s);
std::string dialAddr(const Profile& p);
std::string knownHostsName(const Profile& p);
// The host-key refusal: not trusted yet, or changed. Wraps ErrNotReady.
struct HostKeyRefusal {
  std::string host;
  bool changed = false;
};
Error hostKeyRefusal(std::string host, bool changed);
std::optional<Error> systemHostKeyRefusal(const Profile& p, std::string_view stderr_text);

// The host-key algorithms that can present the pinned keys, each once, in order.
std::vector<std::string> algosFromKnownKeys(const std::vector<PinnedKey>& keys);

// ---- the plug-in -------------------------------------------------------------------------

struct Options {
  // Finds the system ssh program; absent: "ssh is not installed".
  std::function<rorara::Result<std::string>(const Context&)> resolve_ssh;
  std::string home;       // empty: the system's answer
  std::string state_dir;
  // Runs before each ssh start with its argv (tests and the benchmark read it).
  std::function<void(const std::vector<std::string>&)> on_argv;
};

class Plugin : public plugin::Plugin, public plugin::RequestValidator {
 public:
  explicit Plugin(ssh::Options opts);
  static std::shared_ptr<Plugin> New(ssh::Options opts) {
    return std::make_shared<Plugin>(std::move(opts));
  }

  rorara::Result<plugin::Result> Action(const CallContext& ctx, const std::string& name,
                                        const Inputs& inputs) override;
  rorara::Result<CallResult> Call(const CallContext& ctx, const std::string& tool,
                                  std::string_view args, const WorkspaceRef& ws) override;
  Error Configure(const Values& values) override;
  plugin::Manifest Manifest() override;
  rorara::Result<std::vector<Option>> Options(const CallContext& ctx, const std::string& picker,
                                              const std::string& query,
                                              const WorkspaceRef& ws) override;
  rorara::Result<plugin::Preview> Preview(const std::string& tool, std::string_view args,
                                          const WorkspaceRef& ws) override;
  rorara::Result<plugin::Result> Run(const CallContext& ctx, const std::string& command,
                                     const std::optional<Option>& option, const Inputs& inputs,
                                     const WorkspaceRef& ws) override;
  plugin::Status Status(const CallContext& ctx) override;
  Error ValidateCall(const std::string& tool, std::string_view args) override;

  const std::string& home() const { return home_; }
  std::chrono::nanoseconds commandTimeout();
  std::chrono::nanoseconds idleTimeout();
  std::chrono::nanoseconds sudoGrace();
  bool includeConfig();

  rorara::Result<HostSet> hostsResolved();
  rorara::Result<Host> lookupHost(const std::string& name, const WorkspaceRef& ws);
  rorara::Result<HostSet> scopedHosts(const WorkspaceRef& ws);

  rorara::Result<CallResult> callTool(const CallContext& ctx, const std::string& tool,
                              std::string_view args, const WorkspaceRef& ws);
  rorara::Result<CallResult> callListHosts(std::string_view args, const WorkspaceRef& ws);
  rorara::Result<CallResult> callRun(const CallContext& ctx, std::string_view args,
                             const WorkspaceRef& ws);
  rorara::Result<RunResult> runHost(const Context& ctx, const Host& host, const SudoRun& plan,
                            std::chrono::nanoseconds limit);
  // The in-process client for password hosts; session is the libssh session.
  rorara::Result<RunResult> runPassword(const Context& ctx, const Host& host, const SudoRun& plan,
                                        std::chrono::nanoseconds limit);
  rorara::Result<RunResult> runSession(const Context& ctx, void* session, const Host& host,
                                       const SudoRun& plan,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::chrono::nanoseconds limit);
  rorara::Result<RunResult> runSystemSSH(const Context& ctx, const Host& host, const SudoRun& plan,
                                 std::chrono::nanoseconds limit);
  rorara::Result<std::string> sshBinary(const Context& ctx);

  // The options ssh is given before "--" beyond the host's own: OpenSSH reads "~" from the
  // password database, so under another $HOME it is pointed at $HOME's known_hosts.
  std::vector<std::string> homeOptions() const;

  // ~/.ssh/known_hosts under home, read anew on every call.
  std::string knownHostsPath() const;
  rorara::Result<KnownHostsDB> loadKnownHosts();
  // Whether the key was trusted already; the only writer of the file.
  rorara::Result<bool> appendKnownHost(const ObservedHostKey& obs);
  // A line pins another key under a pattern that differs from obs.name only in letter case.
  rorara::Result<bool> pinnedInOtherCase(const ObservedHostKey& obs);

 private:
  const ssh::Options opts_;
  const std::string home_;
  const bool home_differs_;  // $HOME is not the password database's home

  std::mutex known_hosts_mu_;      // serialises appends to known_hosts
  std::mutex known_hosts_log_mu_;  // guards known_hosts_logged_
  size_t known_hosts_logged_ = 0;  // the content whose skipped lines were logged last

  std::mutex mu_;  // guards the settings below
  bool include_config_ = true;
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(120);
  std::chrono::nanoseconds idle_ = std::chrono::seconds(600);
  std::chrono::nanoseconds sudo_grace_override_{0};
};

// Reads the hosts value of a workspace: its "host:"/"group:" ids.
std::vector<std::string> attachedIDs(const Values& values);

}  // namespace rorara::plugin::ssh
