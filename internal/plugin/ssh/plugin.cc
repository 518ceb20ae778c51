// The plug-in object: settings, manifest, status, the tool dispatch and ssh_run's handler.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/plugin/context.h"
#include "internal/plugin/ssh/ssh.h"

namespace rorara::plugin::ssh {

namespace {

std::string PasswdHome() {
  struct passwd* pw = getpwuid(geteuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::string HomeOf(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return PasswdHome();
}

// The SSH tools this daemon does not serve yet; each leaves this list as it is built.
bool Unbuilt(std::string_view tool) {
  for (const char* t : {"ssh_run_fleet", "sftp_ls", "sftp_get", "sftp_put", "ssh_get_notes",
                        "ssh_set_notes", "ssh_host_key", "ssh_trust_host_key", "ssh_host_create",
                        "ssh_host_share"}) {
    if (tool == t) return true;
  }
  return false;
}

constexpr char kHostDescription[] =
    "profile name from ssh_list_hosts; a name ssh_list_hosts shows in double quotes is passed "
    "without the quotes, its backslash escapes read as those of a double-quoted string literal";

Tool MakeTool(std::string name, std::string description, std::string schema) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = json::Raw{std::move(schema)};
  t.auto_allowed = true;
  return t;
}

}  // namespace

Plugin::Plugin(ssh::Options opts)
    : opts_(std::move(opts)),
      home_(HomeOf(opts_.home)),
      home_differs_([this] {
        std::string pw = PasswdHome();
        return !pw.empty() && pw != home_;
      }()) {}

std::vector<std::string> Plugin::homeOptions() const {
  if (!home_differs_) return {};
  // ssh expands % tokens in the path and splits it at white space unless it is quoted.
  std::string path;
  for (char c : knownHostsPath()) {
    path += c;
    if (c == '%') path += '%';
  }
  if (path.find_first_of(" \t") != std::string::npos) path = "\"" + path + "\"";
  // ssh would also read the password database home's ~/.ssh/config, whose blocks can change
  // the options of hosts listed from $HOME's; it reads $HOME's file instead, or none.
  std::string config = home_ + "/.ssh/config";
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) config = "none";
  return {"-F", config, "-o", "UserKnownHostsFile=" + path};
}

std::chrono::nanoseconds Plugin::commandTimeout() {
  std::lock_guard lock(mu_);
  return timeout_ > std::chrono::nanoseconds::zero() ? timeout_ : std::chrono::seconds(120);
}

std::chrono::nanoseconds Plugin::idleTimeout() {
  std::lock_guard lock(mu_);
  return idle_;
}

std::chrono::nanoseconds Plugin::sudoGrace() {
  std::lock_guard lock(mu_);
  return sudo_grace_override_ > std::chrono::nanoseconds::zero() ? sudo_grace_override_
                                                                 : std::chrono::seconds(5);
}

bool Plugin::includeConfig() {
  std::lock_guard lock(mu_);
  return include_config_;
}

Error Plugin::Configure(const Values& values) {
  bool include = true;
  auto timeout = std::chrono::nanoseconds(std::chrono::seconds(120));
  auto idle = std::chrono::nanoseconds(std::chrono::seconds(600));
  if (auto it = values.find("idle_seconds"); it != values.end()) {
    const double* n = std::get_if<double>(&it->second);
    if (!n || !(*n >= 30 && *n <= 86400)) {
      return Errorf("ssh setting idle_seconds must be a number from {} to {}: {}", 30, 86400,
                    ErrBadInput);
    }
    idle = std::chrono::seconds(static_cast<int64_t>(*n));
  }
  if (auto it = values.find("include_ssh_config"); it != values.end()) {
    if (const bool* b = std::get_if<bool>(&it->second)) include = *b;
  }
  if (auto it = values.find("timeout_seconds"); it != values.end()) {
    const double* n = std::get_if<double>(&it->second);
    if (n && *n >= 1) timeout = std::chrono::seconds(static_cast<int64_t>(*n));
  }
  std::lock_guard lock(mu_);
  include_config_ = include;
  timeout_ = timeout;
  idle_ = idle;
  return {};
}

plugin::Manifest Plugin::Manifest() {
  plugin::Manifest m;
  m.id = "ssh";
  m.title = "SSH";
  m.description =
      "Connect to vaulted hosts and run commands on them. Manage hosts adds, edits and removes "
      "them.";
  SettingField include;
  include.key = "include_ssh_config";
  include.kind = "bool";
  include.title = "List ~/.ssh/config hosts";
  include.default_value = json::Raw{"true"};
  m.settings.push_back(std::move(include));
  m.settings.push_back(SecondsSetting("timeout_seconds", "Command timeout", "", 120, 5, 3600));
  m.settings.push_back(SecondsSetting(
      "idle_seconds", "Lock after idle",
      "The vault locks again after this long without use. Using an SSH tool, Connect, the host "
      "browser or SFTP counts as use.",
      600, 30, 86400));
  m.tools.push_back(MakeTool(
      "ssh_list_hosts",
      "List the SSH hosts this workspace may reach: vault profiles and ~/.ssh/config hosts, "
      "names and markers only, never secrets. Pass filter to narrow by a substring of the name "
      "or a tag, and all=true to also see the hosts this workspace has not attached.",
      R"({"type":"object","properties":{)"
      R"("filter":{"type":"string","description":"optional case-insensitive substring matched against the host name or its tags"},)"
      R"("all":{"type":"boolean","description":"also list the hosts this workspace has not attached; they are marked and cannot be run on"}}})"));
  m.tools.push_back(MakeTool(
      "ssh_run",
      "Run a shell command on a named host over SSH and return exit code, stdout and stderr. "
      "Pass sudo=true to run as root on hosts whose profile has sudo configured (ssh_list_hosts "
      "shows sudo=<mode>); the stored sudo password is fed automatically and never shown. A "
      "confirm-required host always asks the human first. Pass in_pane=true to run it in a "
      "terminal pane you drive, visible to the person, instead of headless: stored login and "
      "sudo passwords are typed at their prompts, and the answer names the pane; a command that "
      "outlasts the timeout keeps running there for terminal_read and terminal_send. The pane "
      "retires (Kevro removes it) when its command exits while you still drive it, and "
      "terminal_read on its id still returns the final output and exit code.",
      std::string(R"({"type":"object","properties":{"host":{"type":"string","description":")") +
          kHostDescription +
          R"("},"command":{"type":"string","description":"shell command to run on the remote host"},)"
          R"("sudo":{"type":"boolean","description":"run the command as root via sudo, per the profile's sudo_mode"},)"
          R"("in_pane":{"type":"boolean","description":"run in a terminal pane you drive, visible to the person; stored login and sudo passwords are typed at their prompts; returns the pane id"}},)"
          R"("required":["host","command"]})"));
  return m;
}

plugin::Status Plugin::Status(const CallContext&) {
  plugin::Status s;
  rorara::Result<HostSet> set = hostsResolved();
  if (!set.ok()) {
    s.state = "error";
    s.detail = set.error().text();
    return s;
  }
  s.state = "ready";
  s.summary = fmt::format("{} hosts from ~/.ssh/config", set->hosts.size());
  return s;
}

rorara::Result<std::vector<Option>> Plugin::Options(const CallContext&, const std::string& picker,
                                                    const std::string&, const WorkspaceRef&) {
  return Errorf("ssh has no picker {}: {}", Quote(picker), ErrNotFound);
}

rorara::Result<plugin::Result> Plugin::Run(const CallContext&, const std::string& command,
                                           const std::optional<Option>&, const Inputs&,
                                           const WorkspaceRef&) {
  return Errorf("ssh has no command {}: {}", Quote(command), ErrNotFound);
}

rorara::Result<plugin::Result> Plugin::Action(const CallContext&, const std::string& name,
                                              const Inputs&) {
  return Errorf("ssh has no action {}: {}", Quote(name), ErrNotFound);
}

Error Plugin::ValidateCall(const std::string& tool, std::string_view args) {
  if (tool == "ssh_run") return decodeRunArgs(args).error();
  return {};
}

rorara::Result<CallResult> Plugin::Call(const CallContext& ctx, const std::string& tool,
                                        std::string_view args, const WorkspaceRef& ws) {
  return callTool(ctx, tool, args, ws);
}

rorara::Result<CallResult> Plugin::callTool(const CallContext& ctx, const std::string& tool,
                                    std::string_view args, const WorkspaceRef& ws) {
  if (tool == "ssh_list_hosts") return callListHosts(args, ws);
  if (tool == "ssh_run") return callRun(ctx, args, ws);
  if (Unbuilt(tool)) return Errorf("{} is not served yet: {}", tool, ErrNotReady);
  return Errorf("ssh has no tool {}: {}", Quote(tool), ErrNotFound);
}

rorara::Result<CallResult> Plugin::callRun(const CallContext& ctx, std::string_view raw,
                                   const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(RunArgs args, decodeRunArgs(raw));
  rorara::Result<Host> host = lookupHost(args.host, ws);
  if (!host.ok()) return refusedBeforeRun(host.error());
  if (args.in_pane) {
    return Refused(Errorf("ssh_run with in_pane is not served yet: {}", ErrNotReady),
                   "run it without in_pane; work longer than the time limit does not fit yet");
  }
  std::string command = remoteCommand(host->profile.dir, args.command);
  rorara::Result<SudoRun> plan = planSudo(command, args.sudo, host->profile);
  if (!plan.ok()) return refusedBeforeRun(plan.error());
  RETURN_IF_ERROR(CheckCommandLineOn("windows", "ssh_run", "command", plan->command));
  ASSIGN_OR_RETURN(RunResult r, runHost(ctx.ctx(), *host, *plan, commandTimeout()));
  CallResult out;
  out.text = fmt::format("exit_code: {}\n--- stdout ---\n{}--- stderr ---\n{}", r.exit_code,
                         r.stdout_text, r.stderr_text);
  out.execution = exitExecution(*host, r);
  out.audit_exit = r.exit_code;
  return out;
}

rorara::Result<plugin::Preview> Plugin::Preview(const std::string& tool, std::string_view args,
                                                const WorkspaceRef& ws) {
  plugin::Preview pv;
  if (tool == "ssh_list_hosts") {
    pv.command_line = "list the SSH hosts of this workspace";
    return pv;
  }
  if (tool != "ssh_run") {
    if (Unbuilt(tool)) return Errorf("{} is not served yet: {}", tool, ErrNotReady);
    return Errorf("ssh has no tool {}: {}", Quote(tool), ErrNotFound);
  }
  ASSIGN_OR_RETURN(RunArgs a, decodeRunArgs(args));
  rorara::Result<Host> host = lookupHost(a.host, ws);
  if (!host.ok()) return refusedBeforeRun(host.error());
  // The card shows the argument list ssh gets, with a fixed marker in place of sudo's.
  std::string command = remoteCommand(host->profile.dir, a.command);
  rorara::Result<SudoRun> plan =
      planSudoWith(command, a.sudo, "KEVRO_SSH_SUDO_PROMPT_xxxxxxxx", host->profile);
  if (!plan.ok()) return refusedBeforeRun(plan.error());
  rorara::Result<std::vector<std::string>> argv = sshArgv(host->profile, plan->command);
  if (!argv.ok()) return refusedBeforeRun(argv.error());
  std::string line = "ssh";
  for (const std::string& arg : *argv) {
    std::string shown = oneLine(arg);
    bool plain = !shown.empty() && shown.find_first_of(" '\"\\$`;&|<>()*?") == std::string::npos;
    line += " " + (plain ? shown : shQuote(shown));
  }
  pv.command_line = line;
  pv.fields.push_back(Field{"Host", oneLine(a.host)});
  return pv;
}

}  // namespace rorara::plugin::ssh
