#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "cmd/rorara/app.h"
#include "cmd/rorara/flags.h"
#include "internal/agent/claude/adapter.h"
#include "internal/agent/codex/adapter.h"
#include "internal/agent/procgroup/tree.h"
#include "internal/agent/procwait/orphans.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/diagnostics/store.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/loginpath/resolver.h"
#include "internal/pki/pki.h"
#include "internal/secretmask/secretmask.h"
#include "internal/server/skills/skills.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/http.h"
#include "internal/server/remote/remote.h"
#include "internal/server/server.h"
#include "internal/state/settings.h"
#include "internal/procenv/procenv.h"
#include "internal/base/context.h"
#include "internal/state/statefile.h"
#include "internal/state/store.h"

namespace rorara::cmd {

namespace {

using namespace std::chrono_literals;

// Pane output passes through the heap in bursts of hundreds of megabytes. Fixed allocator
// thresholds stop glibc from raising them after each burst (then it would keep every later
// burst), and a periodic trim hands back the free pages inside the heaps, which glibc
// never returns by itself.
std::jthread startAllocatorTrim() {
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  return std::jthread([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_for(lock, stop, 2s, [] { return false; });
      if (stop.stop_requested()) return;
      if (::mallinfo2().fordblks > (size_t{32} << 20)) ::malloc_trim(0);
    }
  });
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The daemon's own executable, links resolved where they can be.
Result<std::string> DaemonPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Errorf("resolve the daemon executable: {}", Errno(errno));
  buf[n] = 0;
  char real[PATH_MAX];
  if (::realpath(buf, real)) return std::string(real);
  return std::string(buf);
}

// The statusline shim and the shell-integration scripts write nothing on this platform;
// both folders stay empty.
std::string installCLIShim(const std::string& state_dir) {
  if (auto p = DaemonPath(); !p.ok()) Logf("rorara: statusline shim not installed: {}", p.error());
  return "";
}

std::string installShellIntegration(const std::string& state_dir) {
  if (state_dir.empty()) {
    Logf("rorara: shell integration not installed: {}", "shellintegration: no state directory");
  }
  return "";
}

// The state folder's lock file: one daemon holds an exclusive lock on it for its whole life,
// so that two daemons never load one state file and overwrite each other's saves. It holds
// the pid of the daemon that has it.
constexpr char kLockFile[] = "daemon.lock";

// The lock, held until the descriptor closes (the daemon's end; children never inherit it).
struct FolderLock {
  int fd = -1;
  FolderLock() = default;
  FolderLock(FolderLock&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~FolderLock() {
    if (fd >= 0) ::close(fd);
  }
};

Result<FolderLock> lockStateFolder(const std::string& dir) {
  if (Error err = fsutil::MkdirAll(dir)) return Errorf("lock the state folder: {}", err);
  const std::string path = dir + "/" + kLockFile;
  FolderLock lock;
  lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock.fd < 0) {
    return Errorf("lock the state folder: {}", PathErrno("open", path, errno));
  }
  struct stat st;
  if (::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Errorf("lock the state folder: {} is not a regular file", path);
  }
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return Errorf("lock the state folder: {}", PathErrno("flock", path, errno));
    }
    // The holder writes its pid right after it took the lock.
    std::string pid;
    for (int i = 0; i < 20 && pid.empty(); ++i) {
      char buf[32];
      ssize_t n = ::pread(lock.fd, buf, sizeof buf - 1, 0);
      pid.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      while (!pid.empty() && std::isspace(static_cast<unsigned char>(pid.back()))) pid.pop_back();
      if (pid.empty()) std::this_thread::sleep_for(25ms);
    }
    return Errorf(
        "the state folder {} is in use by another daemon (pid {}); stop that one first, or "
        "give this one a state file in a folder of its own with -state",
        dir, pid.empty() ? "unknown" : pid);
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.fd, 0) != 0 ||
      ::pwrite(lock.fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    Logf("rorara: write the pid into {}: {}", path, Errno(errno));
  }
  return lock;
}

// Events the daemon's wait takes the first of.
struct WaitEvent {
  enum Kind { kSignal, kFatal, kUpdate } kind;
  int signal = 0;
  Error err;
};

std::string SignalName(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  return fmt::format("signal {}", sig);
}

// The local update hooks. An ordinary native update does not exist on this platform, so
// the test always answers false and no stop is ever requested through it.
struct LocalUpdateHooks {
  std::function<bool()> allowed;
  std::function<bool()> stop;
};

LocalUpdateHooks ordinaryUpdate(const std::string& addr, const std::string& state_path,
                                const std::string& pki) {
  LocalUpdateHooks h;
  h.allowed = [] { return false; };
  h.stop = [allowed = h.allowed] { return allowed() && false; };
  return h;
}

}  // namespace

Result<std::string> defaultStatePath() {
  const char* xdg = ::getenv("XDG_STATE_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = ::getenv("HOME");
    if (!home || !*home) {
      return Errorf("resolve local application data directory: {}",
                    NewError("$HOME is not defined"));
    }
    base = std::string(home) + "/.local/state";
  }
  return base + "/kevro/state.json";
}

FinalSaveRetry defaultFinalSaveRetry() {
  FinalSaveRetry r;
  r.now = [] { return std::chrono::steady_clock::now(); };
  r.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  r.logf = [](const std::string& line) { LogLine(line); };
  return r;
}

Error FinalSaveRetry::persist(const std::function<Error()>& save, const std::string& path) const {
  auto start = now();
  int attempts = 0;
  Error err;
  for (;;) {
    err = save();
    if (!err) return {};
    ++attempts;
    if (now() + pause > start + deadline) break;
    sleep(pause);
  }
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start);
  logf(fmt::format("rorara: ERROR: final persist of {} failed after {} attempts over {}: {}", path,
                   attempts, FormatDuration(spent), err.text()));
  return err;
}

int runDaemon(const std::vector<std::string>& args, Chan<int>* signals) {
  if (!signals) {
    // Blocked before any thread starts, so that every thread inherits the mask and only
    // the signal thread's sigwait takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // 1. Flags.
  auto parsed = parseDaemonFlags(args);
  if (!parsed.ok()) {
    if (Is(parsed.error(), ErrHelp)) return 0;
    if (As<UsageError>(parsed.error())) return 2;
    Logf("rorara: {}", parsed.error());
    return 1;
  }
  const DaemonOptions& flags = *parsed;
  // Processes the panes leave behind stay in the daemon's tree, so a connection they open
  // is still known as a session's own.
  if (Error err = agent::procwait::BecomeSubreaper()) {
    Logf("rorara: {}", err);
    return 1;
  }

  // 2. State path.
  std::string state_path = flags.state_path;
  if (state_path.empty()) {
    auto p = defaultStatePath();
    if (!p.ok()) {
      Logf("rorara: {}", p.error());
      return 1;
    }
    state_path = *p;
  }
  std::string state_dir = FolderOf(state_path);
  // Only a regular file (or none yet) is a state file; anything else is refused before the
  // folder is touched. Then the folder is this daemon's alone for its whole life.
  if (Error err = state::CheckStateFile(state_path)) {
    Logf("rorara: {}", err);
    return 1;
  }
  auto folder_lock = lockStateFolder(state_dir);
  if (!folder_lock.ok()) {
    Logf("rorara: {}", folder_lock.error());
    return 1;
  }

  // A daemon that was killed could end none of its panes' processes: the record it kept
  // names them. From here on this daemon keeps the record.
  const std::string tree_record = state_dir + "/" + agent::procgroup::kTreeRecordFile;
  if (auto ended = agent::procgroup::OpenTreeRecord(tree_record); !ended.ok()) {
    Logf("rorara: processes left by a previous run: {}", ended.error());
  } else if (*ended > 0) {
    Logf("rorara: ended {} process{} left running by a previous run", *ended,
         *ended == 1 ? "" : "es");
  }

  // Temporaries of atomic writes that a killed daemon left behind would pile up otherwise.
  if (auto removed = fsutil::RemoveLeftoverTemporaries(state_dir); !removed.ok()) {
    Logf("rorara: leftover temporary files: {}", removed.error());
  } else if (*removed > 0) {
    Logf("rorara: removed {} leftover temporary file{} from {}", *removed, *removed == 1 ? "" : "s",
         state_dir);
  }

  // 3-4. Shim and shell integration.
  std::string shim_dir = installCLIShim(state_dir);
  std::string shell_dir = installShellIntegration(state_dir);

  // 5. The store.
  auto loaded = state::Store::Load(state_path);
  if (!loaded.ok()) {
    Logf("rorara: load state: {}", loaded.error());
    return 1;
  }
  std::unique_ptr<state::Store> store = std::move(loaded).value();

  // 6. Retired status-line entries: seam of the usage ledgers.

  // 7. The device PKI, when remote access is on; a damaged one ends the start.
  std::unique_ptr<pki::Manager> device_pki;
  if (flags.allow_remote) {
    std::string pki_dir = flags.pki_dir;
    if (pki_dir.empty()) {
      Result<std::string> dir = pki::DefaultDir();
      if (!dir.ok()) {
        Logf("rorara: pki: {}", dir.error());
        return 1;
      }
      pki_dir = *dir;
    }
    auto opened = pki::Manager::Open(pki_dir);
    if (!opened.ok()) {
      Logf("rorara: pki: {}", opened.error());
      return 1;
    }
    device_pki = std::move(opened).value();
  }

  // 8. The agent CLI resolver; a vendor's command setting is read afresh at every call.
  state::Store* store_ptr = store.get();
  auto resolver = std::make_shared<loginpath::Resolver>([store_ptr](const std::string& vendor) {
    state::Settings s = store_ptr->GetSettings();
    auto it = s.providers.find(vendor);
    return it == s.providers.end() ? std::string() : it->second.command;
  });
  resolver->Register("claude", "claude");
  resolver->Register("codex", "codex");

  // 9. The Claude Code and Codex adapters, in that order; each finds its CLI through the
  // resolver at every start.
  auto claude = std::make_shared<agent::claude::Adapter>();
  claude->resolve = resolver->Lookup("claude");
  // The resume-at probe sees no provider key: not the daemon's, not a saved profile's.
  claude->probe_resume_at = [store_ptr](const Context& ctx, const std::string& binary) {
    std::vector<std::string> hidden = {"KEVRO_PROFILE_KEY"};
    for (const state::ProviderProfile& p : store_ptr->GetSettings().provider_profiles) {
      if (!p.key_env.empty()) hidden.push_back(p.key_env);
    }
    return agent::claude::ProbeResumeSessionAt(
        ctx, binary, agent::claude::ProbeEnvironment(procenv::Environ(), hidden));
  };
  auto codex = std::make_shared<agent::codex::Adapter>();
  codex->resolve = resolver->Lookup("codex");

  // 10. The newest-CLI client, unless turned off (seam of the CLI version checks).
  const char* no_check_env = ::getenv("KEVRO_NO_CLI_CHECK");
  bool cli_check = !flags.no_cli_check && !(no_check_env && std::string(no_check_env) == "1");
  (void)cli_check;

  // 11. Local update hooks.
  LocalUpdateHooks update = ordinaryUpdate(flags.addr, state_path, flags.pki_dir);

  // 12. Build facts and this machine's incident store; every incident message is masked.
  const build::Info& facts = build::Current();
  diagnostics::Options incident_opts;
  incident_opts.mask = secretmask::MaskSecretText;
  incident_opts.version = facts.version;
  std::shared_ptr<diagnostics::Store> incidents =
      diagnostics::Store::Open(state_dir, incident_opts);

  // 13-14. The server.
  server::Options opts;
  opts.build = facts;
  opts.resolver = resolver;
  opts.agent_adapters = {claude, codex};
  opts.update_feed = flags.update_feed;
  opts.artifacts_service = flags.artifacts_service;
  opts.shim_bin_dir = shim_dir;
  opts.shell_integration_dir = shell_dir;
  opts.claude_usage_dir = state_dir + "/claude-usage";
  opts.local_update_allowed = update.allowed;
  opts.local_update_stop = update.stop;
  opts.local_addr = flags.addr;
  opts.state_path = state_path;
  opts.incidents = incidents;
  std::unique_ptr<server::Server> srv = server::Server::New(store.get(), opts);
  std::shared_ptr<server::Remote> remote;
  if (device_pki) {
    auto listening = server::Remote::Listen(srv.get(), device_pki.get(), flags.remote_addr);
    if (!listening.ok()) {
      Logf("rorara: remote: {}", listening.error());
      srv->Close();
      return 1;
    }
    remote = std::move(listening).value();
    srv->setRemote(remote);
  }

  // 15. The agent skill installer runs beside the rest of the start.
  std::jthread skill_install([version = facts.version] { server::InstallKevroSkill(version); });

  // 16. The provider-command refresh runs once in the background.
  Context refresh_ctx = Context::Background().WithCancel();
  std::jthread refresh([refresh_ctx] {
    // Refreshing provider commands is a seam of the CLI extensions; it stops with
    // refresh_ctx.
  });

  std::jthread trim = startAllocatorTrim();

  // 17. The server's loops, in order.
  srv->StartGitRefresh();
  srv->StartObservedSweep();
  srv->StartHealthWatch();
  srv->StartSessionsSample();
  srv->StartCLILatestCheck({"claude", "codex"});
  srv->StartLoginUsage();
  srv->StartCreditClock();
  srv->StartLumetra();
  srv->StartArtifactSync();
  srv->StartPRWatch();
  srv->StartBabysitWatch();
  srv->StartScheduleLoop();
  srv->StartQueueReconciler();
  srv->StartWorktreeCleanup();
  srv->StartHistorySave();

  // 18. The HTTP server of the loopback listener.
  auto http = std::make_unique<server::HttpServer>(srv.get());

  // 19. The clean-up when a listener cannot be set up.
  FinalSaveRetry retry = defaultFinalSaveRetry();
  auto stop_refresh = [&] {
    refresh_ctx.Cancel();
    if (refresh.joinable()) refresh.join();
  };
  auto cleanup = [&] {
    stop_refresh();
    store->FreezeRunning();
    srv->Close();
    agent::procgroup::EndAllTrees();
    server::WaitControlConnectionsGone(5s);
    (void)retry.persist([&] { return store->Save(); }, state_path);
  };

  // 20-21. Signals and failed listeners end the wait.
  auto events = std::make_shared<Chan<WaitEvent>>(4);
  std::thread signal_thread;
  if (signals) {
    signal_thread = std::thread([signals, events] {
      if (auto sig = signals->Recv()) events->TrySend(WaitEvent{WaitEvent::kSignal, *sig, {}});
    });
  } else {
    signal_thread = std::thread([events] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      events->TrySend(WaitEvent{WaitEvent::kSignal, sig, {}});
    });
  }
  signal_thread.detach();

  // 22-23. Listen behind the peer check.
  auto raw = peercheck::ListenTCP(flags.addr);
  if (!raw.ok()) {
    Logf("rorara: listen: {}", raw.error());
    cleanup();
    return 1;
  }
  auto guarded = peercheck::Guard(std::move(raw).value(), flags.peer_check,
                                  [](const std::string& line) { LogLine(line); });
  if (!guarded.ok()) {
    Logf("rorara: {}", guarded.error());
    cleanup();
    return 1;
  }

  // 24. The listening line.
  std::string check = peercheck::String(flags.peer_check);
  if (peercheck::Effective(flags.peer_check) != flags.peer_check) {
    check += ", acting as " + peercheck::String(peercheck::Effective(flags.peer_check));
  }
  Logf("rorara listening on {} (state {}, peer check {})", flags.addr, state_path, check);

  // 25. Serve.
  std::thread serve([&http, events, l = std::move(guarded).value()]() mutable {
    Error err = http->Serve(std::move(l));
    if (err && !Is(err, server::ErrServerClosed)) {
      events->TrySend(WaitEvent{WaitEvent::kFatal, 0, Errorf("listen: {}", err)});
    }
  });

  // 26. The remote listener.
  if (remote) {
    remote->Start();
    Logf("rorara remote listener on {} (CA {})", remote->addr(), device_pki->CAFingerprint());
  }
  // 27. Previous binary.
  srv->CleanupPreviousBinary();
  // 28. Resume of panes (joined before the server is destroyed); the worktree reconcile is
  // a seam of its owner.
  std::jthread resume([s = srv.get()] { s->ResumePanes(); });

  // The wait.
  int code = 0;
  auto ev = events->Recv();
  if (ev && ev->kind == WaitEvent::kSignal) {
    Logf("rorara: {} received, shutting down", SignalName(ev->signal));
  } else if (ev && ev->kind == WaitEvent::kFatal) {
    Logf("rorara: {}, shutting down", ev->err);
    code = 1;
  } else if (ev && ev->kind == WaitEvent::kUpdate) {
    Logf("rorara: ordinary native update requested orderly shutdown");
  }

  // Shutdown, in order.
  stop_refresh();
  if (remote) remote->Close();
  store->FreezeRunning();
  srv->Close();
  // Whatever the panes left below the daemon (and the record of it) goes with them.
  agent::procgroup::EndAllTrees();
  // Control connections end on their own once the server is closed; wait for them so
  // none outlives the server it serves.
  server::WaitControlConnectionsGone(5s);
  // The resume walk claims no pane once the server is closing; the panes it had not reached
  // get their running marks back before the last save.
  resume.join();
  (void)retry.persist([&] { return store->Save(); }, state_path);
  // What was filed until now reaches the incident files.
  incidents->Close();
  if (Error err = http->Shutdown(5s)) Logf("rorara: shutdown: {}", err);
  serve.join();
  Logf("rorara: shutdown complete");
  return code;
}

}  // namespace rorara::cmd
