// Sudo planning: the command line that runs a command through sudo, and the marker filter
// that finds sudo's password prompt on stderr, so the stored password is fed over stdin and
// never appears in the command line, the output or a log.

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/plugin/ssh/ssh.h"

namespace rorara::plugin::ssh {

namespace {
std::string SudoSecretEffective(const Profile& p) {
  if (!p.sudo_secret.empty()) return p.sudo_secret;
  if (p.auth == "password") return p.secret;
  return {};
}
}  // namespace

Error sudoPrecheck(const Profile& p) {
  if (p.sudo_mode.empty()) {
    return Errorf(
        "host {} has no sudo_mode: set sudo_mode to nopasswd or password in zorvi-ssh to run "
        "sudo there: {}",
        p.name, ErrBadInput);
  }
  if (p.sudo_mode == "nopasswd") return {};
  if (p.sudo_mode == "password") {
    if (!SudoSecretEffective(p).empty()) return {};
    return Errorf(
        "host {} has sudo_mode=password but the profile is missing sudo_secret: set it in the "
        "host's settings: {}",
        p.name, ErrBadInput);
  }
  return Errorf("host {} has an unknown sudo_mode {}, want nopasswd or password: {}", p.name,
                Quote(p.sudo_mode), ErrBadInput);
}

std::string sudoNoPasswdCommand(std::string_view command) {
  return "sudo -n -- sh -c " + shQuote(command);
}

std::string sudoPasswordCommand(std::string_view command, std::string_view marker,
                                bool from_stdin) {
  return std::string("LC_ALL=C sudo ") + (from_stdin ? "-S -p " : "-p ") + shQuote(marker) +
         " -- sh -c " + shQuote(command);
}

rorara::Result<std::string> sudoMarker() {
  rorara::Result<std::string> bytes = TryRandomBytes(4);
  if (!bytes.ok()) return Errorf("sudo marker nonce: {}", bytes.error());
  return "KEVRO_SSH_SUDO_PROMPT_" + Hex(*bytes);
}

rorara::Result<SudoRun> planSudoWith(const std::string& command, bool sudo, const std::string& marker,
                             const Profile& p) {
  if (!sudo) return SudoRun{.command = command};
  RETURN_IF_ERROR(sudoPrecheck(p));
  if (p.sudo_mode == "nopasswd") return SudoRun{.command = sudoNoPasswdCommand(command)};
  return SudoRun{.command = sudoPasswordCommand(command, marker, true),
                 .secret = SudoSecretEffective(p),
                 .marker = marker};
}

rorara::Result<SudoRun> planSudo(const std::string& command, bool sudo, const Profile& p) {
  ASSIGN_OR_RETURN(std::string marker, sudoMarker());
  return planSudoWith(command, sudo, marker, p);
}

void MarkerWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  pending_.append(bytes);
  for (size_t at; (at = pending_.find(marker_)) != std::string::npos;) {
    if (at > 0) out_.Write(std::string_view(pending_).substr(0, at));
    pending_.erase(0, at + marker_.size());
    ++seen_;
    hits_.TrySend(true);
  }
  size_t keep = marker_.empty() ? 0 : marker_.size() - 1;
  if (pending_.size() > keep) {
    out_.Write(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
  }
}

void MarkerWriter::flush() {
  std::lock_guard lock(mu_);
  if (!pending_.empty()) out_.Write(pending_);
  pending_.clear();
}

int MarkerWriter::count() {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace rorara::plugin::ssh
