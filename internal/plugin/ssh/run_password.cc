// The in-process client for hosts that log in with a stored password: libssh offers only
// the host-key algorithms of the keys ~/.ssh/known_hosts pins, the server's key is judged
// by our own known_hosts reader before any login, and the command runs on one channel read
// in a poll loop that watches the time limit and the call's cancellation.
#include <libssh/libssh.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/plugin/ssh/ssh.h"

namespace rorara::plugin::ssh {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr char kNeverRan[] = "the command never ran; fix what the error names, then call again";
constexpr int kHandshakeSeconds = 10;

struct SessionCloser {
  ssh_session s;
  ~SessionCloser() {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
struct ChannelCloser {
  ssh_channel c;
  ~ChannelCloser() {
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};

Error connectTimedOut(std::chrono::nanoseconds limit) {
  return LaunchFailed(
      timedOutError(limit, "",
                    "connecting to the host did not finish, so the command was never sent\n"),
      "check that the host is reachable (ssh_host_key or a short ssh_run such as true), then "
      "call again");
}

// The server's key as our reader sees keys: its wire form and the type that form names.
rorara::Result<HostPublicKey> ServerKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) {
    return Errorf("read the host key: {}", ssh_get_error(s));
  }
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || !b64) return Errorf("read the host key: it cannot be exported");
  std::string text = b64;
  ssh_string_free_char(b64);
  auto parsed = parseWireKey(text);
  if (!parsed.ok()) return Errorf("read the host key: {}", parsed.error());
  return parsed;
}

}  // namespace

std::vector<std::string> algosFromKnownKeys(const std::vector<PinnedKey>& keys) {
  std::vector<std::string> out;
  auto add = [&](const std::string& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const PinnedKey& k : keys) {
    if (k.key.type == "ssh-rsa") {
      add("rsa-sha2-256");
      add("rsa-sha2-512");
    }
    add(k.key.type);
  }
  return out;
}

rorara::Result<RunResult> Plugin::runPassword(const Context& ctx, const Host& host,
                                              const SudoRun& plan, std::chrono::nanoseconds limit) {
  const Profile& p = host.profile;
  if (Error err = checkArgvSafe(p)) return err;
  if (p.secret.empty()) {
    return Errorf(
        "host {} uses password auth but its profile holds no password: set it in the host's "
        "settings: {}",
        p.name, ErrBadInput);
  }
  if (!p.jumps.empty()) {
    return LaunchFailed(
        Errorf("ssh_run through jump hosts on a password host is not served yet: {}", ErrNotReady),
        kNeverRan);
  }
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const std::string addr = dialAddr(p);
  const std::string name = knownHostsName(p);

  rorara::Result<KnownHostsDB> db = loadKnownHosts();
  if (!db.ok()) return LaunchFailed(db.error(), kNeverRan);
  // Without a file no key can be trusted, so nothing is dialled.
  if (!db->present()) return LaunchFailed(hostKeyRefusal(name, false), kNeverRan);
  rorara::Result<std::vector<PinnedKey>> pinned = db->pinned(addr);
  if (!pinned.ok()) return LaunchFailed(pinned.error(), kNeverRan);

  ssh_session s = ssh_new();
  if (!s) return LaunchFailed(Errorf("connect to host {}: no SSH session", p.name), kNeverRan);
  SessionCloser closer{s};
  const int port = p.port > 0 ? static_cast<int>(p.port) : 22;
  // libssh blocks in the connect: a time limit shorter than the handshake's bounds it too.
  const long timeout = std::clamp<long>(
      static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limit).count()), 1,
      kHandshakeSeconds);
  const int no = 0;
  const std::string ssh_dir = home() + "/.ssh";
  ssh_options_set(s, SSH_OPTIONS_HOST, p.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  if (!p.user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, p.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // The person's ssh configuration is not ours to apply here, nor libssh's own known_hosts.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (!pinned->empty()) {
    std::string algos;
    for (const std::string& a : algosFromKnownKeys(*pinned)) algos += (algos.empty() ? "" : ",") + a;
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algos.c_str());
  }

  if (ssh_connect(s) != SSH_OK) {
    std::string why = ssh_get_error(s);
    if (Clock::now() >= deadline) return connectTimedOut(limit);
    if (ctx.Done()) return cancelledRun();
    // The server offers none of the pinned keys' algorithms: a different key.
    if (!pinned->empty() && (why.find("no match for method server host key algo") !=
                                 std::string::npos ||
                             why.find("no common algorithm for host key") != std::string::npos)) {
      return LaunchFailed(Errorf("connect to host {}: {}", p.name, hostKeyRefusal(name, true)),
                          kNeverRan);
    }
    if (Clock::now() - start >= std::chrono::seconds(kHandshakeSeconds)) {
      why = fmt::format("the ssh handshake did not finish within {}s", kHandshakeSeconds);
    }
    return LaunchFailed(Errorf("connect to host {}: {}", p.name, why), kNeverRan);
  }
  // The key is judged before the password goes anywhere.
  rorara::Result<HostPublicKey> key = ServerKey(s);
  if (!key.ok()) return LaunchFailed(Errorf("connect to host {}: {}", p.name, key.error()), kNeverRan);
  rorara::Result<Verdict> verdict = db->classify(addr, *key);
  if (!verdict.ok()) {
    return LaunchFailed(Errorf("connect to host {}: {}", p.name, verdict.error()), kNeverRan);
  }
  if (verdict->state != HostKeyState::kTrusted) {
    return LaunchFailed(Errorf("connect to host {}: {}", p.name,
                               hostKeyRefusal(name, verdict->state == HostKeyState::kChanged)),
                        kNeverRan);
  }
  if (ssh_userauth_password(s, nullptr, p.secret.c_str()) != SSH_AUTH_SUCCESS) {
    if (Clock::now() >= deadline) return connectTimedOut(limit);
    return LaunchFailed(
        Errorf("connect to host {}: the host refused the stored password: {}", p.name, ErrNotReady),
        kNeverRan);
  }
  if (ctx.Done()) return cancelledRun();
  return runSession(ctx, s, host, plan, deadline, limit);
}

rorara::Result<RunResult> Plugin::runSession(const Context& ctx, void* session, const Host& host,
                                             const SudoRun& plan,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::chrono::nanoseconds limit) {
  ssh_session s = static_cast<ssh_session>(session);
  const Profile& p = host.profile;
  ssh_channel ch = ssh_channel_new(s);
  if (!ch || ssh_channel_open_session(ch) != SSH_OK) {
    if (ch) ssh_channel_free(ch);
    return Errorf("open a session on {}: {}", p.name, ssh_get_error(s));
  }
  ChannelCloser closer{ch};
  if (ssh_channel_request_exec(ch, plan.command.c_str()) != SSH_OK) {
    return Errorf("start the command on {}: {}", p.name, ssh_get_error(s));
  }
  TailWriter out, err;
  std::optional<MarkerWriter> marker;
  if (!plan.marker.empty()) marker.emplace(plan.marker, err);
  bool in_open = true;
  if (!marker) {
    ssh_channel_send_eof(ch);
    in_open = false;
  }
  const auto grace_end = Clock::now() + sudoGrace();
  bool answered = false, rejected = false, timed_out = false, cancelled = false, lost = false;
  char buf[16384];
  for (;;) {
    if (marker) {
      while (marker->hits().TryRecv()) {
        if (!answered && in_open) {
          std::string line = plan.secret + "\n";
          ssh_channel_write(ch, line.data(), static_cast<uint32_t>(line.size()));
          ssh_channel_send_eof(ch);
          in_open = false;
          answered = true;
        } else {
          rejected = true;
        }
      }
      if (in_open && !answered && Clock::now() >= grace_end) {
        ssh_channel_send_eof(ch);
        in_open = false;
      }
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    bool eof = true;
    for (int is_stderr : {0, 1}) {
      int n = ssh_channel_poll_timeout(ch, is_stderr ? 0 : 50, is_stderr);
      if (n == SSH_ERROR) {
        lost = true;
        break;
      }
      if (n == SSH_EOF) continue;
      eof = false;
      if (n <= 0) continue;
      int got = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_stderr);
      if (got == SSH_ERROR) {
        lost = true;
        break;
      }
      if (got <= 0) continue;
      std::string_view bytes(buf, static_cast<size_t>(got));
      if (!is_stderr) {
        out.Write(bytes);
      } else if (marker) {
        marker->Write(bytes);
      } else {
        err.Write(bytes);
      }
    }
    if (lost || eof || ssh_channel_is_closed(ch)) break;
  }
  if (marker) {
    while (marker->hits().TryRecv()) rejected = rejected || answered;
    marker->flush();
  }
  std::string out_text = out.text(), err_text = err.text();
  if (timed_out) return timedOutRun(limit, out_text, err_text);
  if (cancelled) return cancelledRun();
  if (marker && (rejected || marker->count() > 1)) {
    return Errorf("sudo rejected the stored password for {}: {}", p.name, ErrNotReady);
  }
  RunResult r{.stdout_text = std::move(out_text), .stderr_text = std::move(err_text)};
  int status = lost ? -1 : ssh_channel_get_exit_status(ch);
  if (status >= 0) {
    r.exit_code = status;
    return r;
  }
  // The remote end closed without an exit status: reported as a disconnection.
  r.exit_code = 255;
  r.exit_missing = true;
  if (!r.stderr_text.empty() && r.stderr_text.back() != '\n') r.stderr_text += "\n";
  r.stderr_text += "remote closed without an exit status\n";
  return r;
}

}  // namespace rorara::plugin::ssh
