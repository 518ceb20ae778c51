// The password SSH server: one acceptor thread and one thread per connection, each running
// its session's messages, then one exec request through /bin/sh -c in its own process
// group, pumping the pipes and the channel until the command ends.
#include "internal/daemontest/password_sshd.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/daemontest/daemontest.h"
#include "internal/daemontest/sshd.h"

namespace rorara::daemontest {

namespace {

std::string PublicLine(const std::string& path) {
  std::ifstream in(path);
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

void Pump(ssh_channel ch, int out, int err, int in, pid_t pid, bool send_status,
          const std::atomic<bool>& stop) {
  bool out_open = true, err_open = true;
  char buf[16384];
  while ((out_open || err_open) && !stop) {
    pollfd fds[2];
    int n = 0, oi = -1, ei = -1;
    if (out_open) fds[oi = n++] = {out, POLLIN, 0};
    if (err_open) fds[ei = n++] = {err, POLLIN, 0};
    poll(fds, n, 20);
    for (int which : {oi, ei}) {
      if (which < 0 || !fds[which].revents) continue;
      ssize_t got = read(fds[which].fd, buf, sizeof buf);
      if (got <= 0) {
        (which == oi ? out_open : err_open) = false;
        continue;
      }
      int wrote = which == oi ? ssh_channel_write(ch, buf, static_cast<uint32_t>(got))
                              : ssh_channel_write_stderr(ch, buf, static_cast<uint32_t>(got));
      if (wrote == SSH_ERROR) {
        out_open = err_open = false;
      }
    }
    // What the client sends goes to the command's standard input; its end closes it.
    if (in >= 0) {
      int got = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
      if (got > 0) {
        (void)!write(in, buf, static_cast<size_t>(got));
      } else if (got == SSH_EOF || ssh_channel_is_eof(ch)) {
        close(in);
        in = -1;
      }
    }
    if (!ssh_channel_is_open(ch)) break;
  }
  if (in >= 0) close(in);
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (ssh_channel_is_open(ch)) {
    if (send_status) {
      ssh_channel_request_send_exit_status(ch, WIFEXITED(status) ? WEXITSTATUS(status) : 255);
    }
    ssh_channel_send_eof(ch);
    ssh_channel_close(ch);
  }
}

}  // namespace

PasswordSSHD::PasswordSSHD(const std::string& dir, std::string user, std::string password,
                           Fault fault)
    : user_(std::move(user)), password_(std::move(password)), fault_(fault) {
  const std::string key = dir + "/password_sshd_host";
  const std::string other = dir + "/password_sshd_other";
  for (const std::string& k : {key, other}) {
    std::error_code ec;
    std::filesystem::remove(k, ec);
    if (RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", k}) != 0) {
      problem_ = "ssh-keygen failed for " + k;
      return;
    }
  }
  host_key_ = PublicLine(key + ".pub");
  other_key_ = PublicLine(other + ".pub");
  ssh_bind b = ssh_bind_new();
  bind_ = b;
  port_ = FreePort();
  int port = port_;
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDPORT, &port);
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_HOSTKEY, key.c_str());
  if (ssh_bind_listen(b) != SSH_OK) {
    problem_ = std::string("listen: ") + ssh_get_error(b);
    return;
  }
  acceptor_ = std::thread([this] { Serve(); });
}

PasswordSSHD::~PasswordSSHD() {
  stop_ = true;
  if (acceptor_.joinable()) {
    // Wakes the blocked accept.
    int fd = Dial(port_);
    acceptor_.join();
    if (fd >= 0) close(fd);
  }
  for (std::thread& t : sessions_) t.join();
  if (bind_) ssh_bind_free(static_cast<ssh_bind>(bind_));
}

void PasswordSSHD::Serve() {
  while (!stop_) {
    ssh_session s = ssh_new();
    if (ssh_bind_accept(static_cast<ssh_bind>(bind_), s) != SSH_OK || stop_) {
      ssh_free(s);
      continue;
    }
    sessions_.emplace_back([this, s] { Session(s); });
  }
}

void PasswordSSHD::Session(void* raw) {
  ssh_session s = static_cast<ssh_session>(raw);
  if (fault_ == Fault::kStallHandshake) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ssh_free(s);
    return;
  }
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PASSWORD);
  if (ssh_handle_key_exchange(s) != SSH_OK) {
    ssh_free(s);
    return;
  }
  bool authed = false;
  ssh_channel ch = nullptr;
  std::string command;
  while (!stop_ && command.empty()) {
    ssh_message m = ssh_message_get(s);
    if (!m) break;
    int type = ssh_message_type(m), sub = ssh_message_subtype(m);
    if (!authed && type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD &&
        user_ == ssh_message_auth_user(m) && password_ == ssh_message_auth_password(m)) {
      authed = true;
      ssh_message_auth_reply_success(m, 0);
    } else if (!authed && type == SSH_REQUEST_AUTH) {
      ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
      ssh_message_reply_default(m);
    } else if (authed && !ch && type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION) {
      ch = ssh_message_channel_request_open_reply_accept(m);
    } else if (ch && type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_EXEC) {
      command = ssh_message_channel_request_command(m);
      ssh_message_channel_request_reply_success(m);
    } else {
      ssh_message_reply_default(m);
    }
    ssh_message_free(m);
  }
  if (ch && !command.empty()) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0) {
      pid_t pid = fork();
      if (pid == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      close(in[0]);
      close(out[1]);
      close(err[1]);
      Pump(ch, out[0], err[0], in[1], pid, fault_ != Fault::kNoExitStatus, stop_);
      close(out[0]);
      close(err[0]);
    }
  }
  if (ch) ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
}

}  // namespace rorara::daemontest
