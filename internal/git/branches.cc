#include "internal/git/branches.h"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/fsutil/paths.h"
#include "internal/git/changes.h"
#include "internal/git/errors.h"
#include "internal/git/read.h"
#include "internal/git/repo.h"

namespace rorara::git {

namespace {

using namespace std::chrono_literals;

std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

// Ends a derived context when the operation returns.
struct CancelOnExit {
  Context ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

Error checkout(const Context& ctx, const std::string& dir) {
  NetResult r = runNet(ctx, localTimeout, dir, {"rev-parse", "--is-inside-work-tree"});
  if (r.error) return r.error;
  if (r.exit_code == 0 && TrimSpace(r.out) == "true") return {};
  return Errorf("{}: {}", dir, ErrNotRepo);
}

Result<int64_t> ParseCount(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) {
    return Errorf("not a count: {}", Quote(s));
  }
  return v;
}

// The checkout's top folder, its action lock and the operation's deadline, in that order.
struct actionScope {
  std::string top;
  std::function<void()> unlock;
  CancelOnExit deadline;
  ~actionScope() {
    if (unlock) unlock();
  }
};

Result<std::unique_ptr<actionScope>> beginAction(const Context& ctx, const std::string& dir,
                                                 std::chrono::nanoseconds limit) {
  ASSIGN_OR_RETURN(std::string top, topLevel(ctx, dir));
  ASSIGN_OR_RETURN(auto unlock, lockAction(top));
  auto scope = std::unique_ptr<actionScope>(
      new actionScope{top, std::move(unlock), CancelOnExit{ctx.WithTimeout(limit)}});
  return scope;
}

// The name test of a switch: git gets the rest of the checks.
bool validSwitchTarget(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '-') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Error refuse(const Error& kind, std::string reason) {
  std::string text = reason;
  return Typed(Refusal{std::move(reason), kind}, std::move(text), {kind});
}

Result<std::function<void()>> lockAction(const std::string& top) {
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* mu;
  {
    std::lock_guard lock(map_mu);
    auto& slot = locks[fsutil::CleanPath(top)];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  if (!mu->try_lock()) {
    return refuse(ErrActionBusy, "Another git action is still running in this checkout");
  }
  return std::function<void()>([mu] { mu->unlock(); });
}

Result<actionResult> must(const Context& ctx, std::chrono::nanoseconds budget,
                          const std::string& dir, const Args& args) {
  NetResult r = runNet(ctx, budget, dir, args);
  if (r.error) return r.error;
  if (r.exit_code != 0) return NewCommandError(gitMessage(r.err));
  return actionResult{std::move(r.out), std::move(r.err), r.exit_code};
}

Result<currentHead> currentBranch(const Context& ctx, const std::string& dir) {
  NetResult r = runNet(ctx, localTimeout, dir, {"symbolic-ref", "--quiet", "HEAD"});
  if (r.error) return r.error;
  if (r.exit_code != 0) return currentHead{};
  std::string_view out = TrimSpace(r.out);
  if (out.starts_with("refs/heads/")) return currentHead{std::string(out.substr(11)), true};
  return currentHead{std::string(out), false};
}

Result<bool> refExists(const Context& ctx, const std::string& dir, const std::string& ref) {
  NetResult r = runNet(ctx, localTimeout, dir, {"show-ref", "--verify", "--quiet", ref});
  if (r.error) return r.error;
  return r.exit_code == 0;
}

Result<upstream> upstreamOf(const Context& ctx, const std::string& dir, const std::string& branch) {
  const std::string ref = "refs/heads/" + branch;
  ASSIGN_OR_RETURN(actionResult r,
                   must(ctx, localTimeout, dir,
                        {"for-each-ref",
                         "--format=%(refname)%00%(upstream:remotename)%00%(upstream:remoteref)%00%("
                         "upstream:short)%00%(push:remotename)%00%(push:remoteref)",
                         ref}));
  for (std::string_view line : Split(r.stdout_text, '\n')) {
    std::vector<std::string_view> f = Split(line, '\0');
    if (f.size() != 6 || f[0] != ref) continue;
    return upstream{std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4]),
                    std::string(f[5])};
  }
  return upstream{};
}

Result<std::string> branchConfig(const Context& ctx, const std::string& dir,
                                 const std::string& branch, const std::string& key) {
  NetResult r = runNet(ctx, localTimeout, dir, {"config", "--get", "branch." + branch + "." + key});
  if (r.error) return r.error;
  if (r.exit_code == 1) return std::string();
  if (r.exit_code != 0) return NewCommandError(gitMessage(r.err));
  return std::string(TrimSpace(r.out));
}

Result<aheadBehindCounts> aheadBehind(const Context& ctx, const std::string& dir) {
  ASSIGN_OR_RETURN(
      actionResult r,
      must(ctx, localTimeout, dir, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"}));
  std::vector<std::string_view> f = splitFields(r.stdout_text);
  if (f.size() != 2) {
    return Errorf("git rev-list --left-right --count in {}: unexpected {}", dir,
                  Quote(r.stdout_text));
  }
  ASSIGN_OR_RETURN(int64_t ahead, ParseCount(f[0]));
  ASSIGN_OR_RETURN(int64_t behind, ParseCount(f[1]));
  return aheadBehindCounts{ahead, behind};
}

Error refuseDirty(const Context& ctx, const std::string& dir) {
  // No monitor program of the repository runs and the index lock is never taken, so an
  // agent's commit beside the test cannot fail on it.
  ASSIGN_OR_RETURN(actionResult r, must(ctx, localTimeout, dir,
                                        {"-c", "core.fsmonitor=false", "--no-optional-locks",
                                         "status", "--porcelain=v2", "--untracked-files=normal"}));
  ASSIGN_OR_RETURN(StatusCounts c, ParseStatus(r.stdout_text));
  if (c.modified == 0 && c.staged == 0) return {};
  return refuse(ErrDirtyTree, fmt::format("This checkout has uncommitted changes ({} changed or "
                                          "untracked, {} staged). Commit or stash them before "
                                          "switching branch",
                                          c.modified, c.staged));
}

int updatedRefs(std::string_view fetch_stderr) {
  int n = 0;
  for (std::string_view line : Split(fetch_stderr, '\n')) {
    if (line.starts_with(' ') && line.find(" -> ") != std::string_view::npos) ++n;
  }
  return n;
}

bool ValidBranchName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name[0] == '-') return false;
  for (std::string_view bad : {"..", "@{", "//"}) {
    if (name.find(bad) != std::string_view::npos) return false;
  }
  for (std::string_view seg : Split(name, '/')) {
    if (seg.empty() || seg[0] == '.' || seg[0] == '-' || seg.back() == '.' ||
        seg.ends_with(".lock")) {
      return false;
    }
    for (unsigned char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

Result<BranchList> Branches(const Context& ctx, const std::string& dir) {
  RETURN_IF_ERROR(checkout(ctx, dir));
  ASSIGN_OR_RETURN(currentHead head, currentBranch(ctx, dir));
  ASSIGN_OR_RETURN(actionResult r,
                   must(ctx, localTimeout, dir,
                        {"for-each-ref", "--format=%(refname)%00%(upstream:short)%00%(symref)",
                         "refs/heads", "refs/remotes"}));
  BranchList list;
  if (head.onBranch) list.Current = head.name;
  for (std::string_view line : Split(r.stdout_text, '\n')) {
    std::vector<std::string_view> f = Split(line, '\0');
    if (f.size() != 3 || !f[2].empty()) continue;  // a symbolic ref such as origin/HEAD
    if (f[0].starts_with("refs/heads/")) {
      if (list.Branches.size() >= kMaxListedBranches) continue;
      std::string name(f[0].substr(11));
      list.Branches.push_back({name, head.onBranch && name == head.name, std::string(f[1])});
    } else if (f[0].starts_with("refs/remotes/")) {
      if (list.RemoteBranches.size() >= kMaxListedBranches) continue;
      list.RemoteBranches.push_back({std::string(f[0].substr(13))});
    }
  }
  return list;
}

Result<std::string> Fetch(const Context& ctx, const std::string& dir) {
  ASSIGN_OR_RETURN(auto scope, beginAction(ctx, dir, netTimeout));
  const Context& c = scope->deadline.ctx;
  const std::string& top = scope->top;
  ASSIGN_OR_RETURN(actionResult remotes, must(c, localTimeout, top, {"remote"}));
  if (TrimSpace(remotes.stdout_text).empty()) {
    return refuse(ErrNoRemote, "This checkout has no remote to fetch from");
  }
  ASSIGN_OR_RETURN(actionResult r, must(c, netTimeout, top, {"fetch"}));
  int n = updatedRefs(r.stderr_text);
  if (n < 1) return std::string("Fetched: nothing new on the remote");
  return fmt::format("Fetched {} new or updated {}", n,
                     Plural(n, "branch or tag", "branches or tags"));
}

Result<std::string> Pull(const Context& ctx, const std::string& dir) {
  ASSIGN_OR_RETURN(auto scope, beginAction(ctx, dir, netTimeout));
  const Context& c = scope->deadline.ctx;
  const std::string& top = scope->top;
  ASSIGN_OR_RETURN(currentHead head, currentBranch(c, top));
  if (!head.onBranch) {
    return refuse(ErrDetached, "HEAD is not on a branch, so there is nothing to pull into");
  }
  const std::string& b = head.name;
  ASSIGN_OR_RETURN(upstream up, upstreamOf(c, top, b));
  if (up.remote.empty() || up.shortName.empty()) {
    return refuse(ErrNoUpstream, fmt::format("The branch {} has no upstream to pull from", b));
  }
  if (up.remote != ".") {
    RETURN_IF_ERROR(
        must(c, pullFetchTimeout, top, {"fetch", "--end-of-options", up.remote}).error());
  }
  ASSIGN_OR_RETURN(aheadBehindCounts ab, aheadBehind(c, top));
  if (ab.behind == 0 && ab.ahead == 0) {
    return fmt::format("{} is up to date with {}", b, up.shortName);
  }
  if (ab.behind == 0) {
    return fmt::format("Nothing to pull: {} is {} {} ahead of {}", b, ab.ahead,
                       Plural(ab.ahead, "commit", "commits"), up.shortName);
  }
  if (ab.ahead == 0) {
    RETURN_IF_ERROR(
        must(c, netTimeout, top, {"merge", "--ff-only", "--no-edit", "@{upstream}"}).error());
    return fmt::format("Pulled {} {} from {} into {}", ab.behind,
                       Plural(ab.behind, "commit", "commits"), up.shortName, b);
  }
  return refuse(
      ErrDiverged,
      fmt::format("{} has diverged from {}: {} {} ahead and {} behind. Pull only "
                  "fast-forwards, so nothing was changed",
                  b, up.shortName, ab.ahead, Plural(ab.ahead, "commit", "commits"), ab.behind));
}

Result<std::string> Push(const Context& ctx, const std::string& dir) {
  ASSIGN_OR_RETURN(auto scope, beginAction(ctx, dir, netTimeout));
  const Context& c = scope->deadline.ctx;
  const std::string& top = scope->top;
  ASSIGN_OR_RETURN(currentHead head, currentBranch(c, top));
  if (!head.onBranch) {
    return refuse(ErrDetached, "HEAD is not on a branch; switch to a branch to push it");
  }
  const std::string& b = head.name;
  const std::string local = "refs/heads/" + b;
  ASSIGN_OR_RETURN(upstream up, upstreamOf(c, top, b));
  ASSIGN_OR_RETURN(std::string merge, branchConfig(c, top, b, "merge"));
  if (!up.pushRemote.empty()) {
    ASSIGN_OR_RETURN(std::string remote, branchConfig(c, top, b, "remote"));
    if (up.pushRemote == ".") {
      return refuse(ErrNoUpstream,
                    fmt::format("The branch {} follows a local branch, so there is no remote to "
                                "push to",
                                b));
    }
    if (up.pushRemote == remote && !merge.empty() && merge != local) {
      if (merge.starts_with("refs/heads/")) {
        return refuse(ErrPushDestination,
                      fmt::format("The branch {} follows {}/{}, a branch of another name, so "
                                  "Kevro will not push it; push it from a terminal",
                                  b, remote, merge.substr(11)));
      }
      return refuse(ErrPushDestination,
                    fmt::format("The branch {} follows {}, which is not a branch on its remote; "
                                "push it from a terminal",
                                b, merge));
    }
    if (!up.pushRef.empty() && up.pushRef != local) {
      return refuse(ErrPushDestination,
                    fmt::format("The push settings of {} send {} to {}; push it from a terminal",
                                up.pushRemote, b, up.pushRef));
    }
    ASSIGN_OR_RETURN(
        actionResult r,
        must(c, netTimeout, top, {"push", "--end-of-options", up.pushRemote, local + ":" + local}));
    if (r.stderr_text.find("Everything up-to-date") != std::string::npos) {
      return fmt::format("{} is already up to date on {}/{}", b, up.pushRemote, b);
    }
    return fmt::format("Pushed {} to {}/{}", b, up.pushRemote, b);
  }
  if (!merge.empty()) {
    return refuse(
        ErrPushDestination,
        fmt::format("The branch {} follows {} on no remote; push it from a terminal", b, merge));
  }
  NetResult origin = runNet(c, localTimeout, top, {"remote", "get-url", "origin"});
  if (origin.error) return origin.error;
  if (origin.exit_code != 0) {
    return refuse(ErrNoUpstream,
                  fmt::format("The branch {} has no upstream and this checkout has no origin "
                              "remote to push to",
                              b));
  }
  RETURN_IF_ERROR(
      must(c, netTimeout, top,
           {"push", "--set-upstream", "--end-of-options", "origin", local + ":" + local})
          .error());
  return fmt::format("Pushed {} to origin/{} and set it as the upstream", b, b);
}

Result<std::string> Switch(const Context& ctx, const std::string& dir, const std::string& branch) {
  if (!validSwitchTarget(branch)) return Errorf("{}: {}", Quote(branch), ErrBadBranch);
  ASSIGN_OR_RETURN(auto scope, beginAction(ctx, dir, localTimeout));
  const Context& c = scope->deadline.ctx;
  const std::string& top = scope->top;
  Args args;
  ASSIGN_OR_RETURN(bool is_local, refExists(c, top, "refs/heads/" + branch));
  if (is_local) {
    args = {"switch", "--no-guess", "--end-of-options", branch};
  } else {
    ASSIGN_OR_RETURN(bool is_remote, refExists(c, top, "refs/remotes/" + branch));
    if (!is_remote) {
      return refuse(ErrNoSuchBranch, "There is no branch named " + branch);
    }
    args = {"switch", "--track", "--end-of-options", branch};
  }
  ASSIGN_OR_RETURN(currentHead head, currentBranch(c, top));
  if (is_local && head.onBranch && head.name == branch) return "Already on " + branch;
  RETURN_IF_ERROR(refuseDirty(c, top));
  RETURN_IF_ERROR(must(c, localTimeout, top, args).error());
  auto now = currentBranch(c, top);
  if (!now.ok() || now->name.empty()) return "Switched to " + branch;
  return "Switched to " + now->name;
}

Result<std::string> CreateBranch(const Context& ctx, const std::string& dir,
                                 const std::string& name) {
  if (!ValidBranchName(name)) return Errorf("{}: {}", Quote(name), ErrBadBranch);
  ASSIGN_OR_RETURN(auto scope, beginAction(ctx, dir, localTimeout));
  const Context& c = scope->deadline.ctx;
  const std::string& top = scope->top;
  ASSIGN_OR_RETURN(bool exists, refExists(c, top, "refs/heads/" + name));
  if (exists) return refuse(ErrBranchExists, "A branch named " + name + " exists already");
  RETURN_IF_ERROR(
      must(c, localTimeout, top, {"branch", "--no-track", "--end-of-options", name}).error());
  auto switched = must(c, localTimeout, top, {"switch", "--no-guess", "--end-of-options", name});
  if (!switched.ok()) {
    // A fresh budget of its own, so the clean-up still runs after the operation timed out.
    Context cleanup = Context::Background().WithTimeout(localTimeout);
    (void)runNet(cleanup, localTimeout, top, {"branch", "-d", "--end-of-options", name});
    cleanup.Cancel();
    return switched.error();
  }
  return fmt::format("Created {} from HEAD and switched to it", name);
}

RORARA_JSON_FIELDS(LocalBranch, json::Field("name", &S::Name),
                   json::Field("current", &S::Current, json::kOmitEmpty),
                   json::Field("upstream", &S::Upstream, json::kOmitEmpty));
RORARA_JSON_FIELDS(RemoteBranch, json::Field("name", &S::Name));
RORARA_JSON_FIELDS(BranchList, json::Field("current", &S::Current),
                   json::Field("branches", &S::Branches),
                   json::Field("remote_branches", &S::RemoteBranches));

}  // namespace rorara::git
