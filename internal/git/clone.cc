#include "internal/git/clone.h"

#include "internal/fsutil/paths.h"
#include "internal/gitexec/gitexec.h"
#include "internal/procenv/procenv.h"
#include "internal/remoteurl/remoteurl.h"

namespace rorara::git {

namespace {

Env CloneEnv() {
  Env env = gitexec::ChildEnv(procenv::Environ(), "linux");
  env.push_back("GCM_INTERACTIVE=never");
  return env;
}

}  // namespace

Args CloneArgs(std::string_view address, std::string_view folder, bool default_ssh) {
  // The hooks path is the null device: a folder name would be looked up inside the new
  // checkout, where the cloned repository could have put hooks of its own.
  Args args = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
  if (default_ssh) {
    args.push_back("-c");
    args.push_back("core.sshCommand=" + std::string(kDefaultSSHCommand));
  }
  for (std::string_view pair :
       {"protocol.allow=never", "protocol.https.allow=always", "protocol.ssh.allow=always",
        "protocol.file.allow=never", "protocol.ext.allow=never", "protocol.fd.allow=never",
        "protocol.git.allow=never", "protocol.http.allow=never", "http.followRedirects=false",
        "transfer.bundleURI=false", "credential.interactive=never", "fetch.fsckObjects=true",
        "transfer.fsckObjects=true"}) {
    args.push_back("-c");
    args.emplace_back(pair);
  }
  for (std::string_view a : {"clone", "--no-local", "--"}) args.emplace_back(a);
  args.emplace_back(address);
  args.emplace_back(folder);
  return args;
}

Result<bool> noPersonalSSHCommand(const Context& ctx, const std::string& parent, const Env& env) {
  for (const char* scope : {"--global", "--system"}) {
    NetResult r = runNetEnv(ctx, kSSHConfigTimeout, parent, env,
                            {"config", scope, "--includes", "--get", "core.sshCommand"});
    if (r.error) {
      if (const CommandError* ce = As<CommandError>(r.error); ce && ce->TimedOut) continue;
      return r.error;
    }
    if (r.exit_code == 0) return false;
  }
  return true;
}

Error Clone(const Context& ctx, const std::string& address, const std::string& folder) {
  if (auto parts = remoteurl::Parse(address); !parts.ok()) {
    return NewCommandError("the remote address is not valid: " + parts.error().text());
  }
  if (folder.empty() || folder.front() != '/') {
    return NewCommandError("the clone folder must be an absolute path");
  }
  const Env env = CloneEnv();
  const std::string parent = fsutil::ParentPath(fsutil::CleanPath(folder));
  ASSIGN_OR_RETURN(bool default_ssh, noPersonalSSHCommand(ctx, parent, env));
  NetResult r = runNetEnv(ctx, kCloneTimeout, parent, env, CloneArgs(address, folder, default_ssh));
  if (r.error) {
    if (const CommandError* ce = As<CommandError>(r.error); ce && ce->TimedOut) {
      return NewCommandError(
          "git did not finish the clone in time and was stopped: it may have been waiting for a "
          "password or passphrase Kevro cannot type",
          true, r.error);
    }
    return r.error;
  }
  if (r.exit_code == 0) return {};
  return NewCommandError(gitMessage(r.err));
}

Error Init(const Context& ctx, const std::string& folder) {
  if (folder.empty() || folder.front() != '/') {
    return NewCommandError("the project folder must be an absolute path");
  }
  Env env = gitexec::ChildEnv(procenv::Environ(), "linux");
  NetResult r = runNetEnv(ctx, kInitTimeout, folder, env, {"init", "--quiet"});
  if (r.error) {
    if (const CommandError* ce = As<CommandError>(r.error); ce && ce->TimedOut) {
      return NewCommandError("git init did not finish in time and was stopped", true, r.error);
    }
    return r.error;
  }
  if (r.exit_code == 0) return {};
  return NewCommandError(gitMessage(r.err));
}

}  // namespace rorara::git
