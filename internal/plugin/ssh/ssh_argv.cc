// The argument list of the system ssh for one host, and the checks that keep a host
// setting from being read by ssh as an option, another jump hop or a user name.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/plugin/ssh/ssh.h"

namespace rorara::plugin::ssh {

namespace {

bool HasColon(std::string_view v) { return v.find(':') != std::string_view::npos; }

struct ArgvField {
  const char* name;
  std::string_view value;
};

std::optional<ArgvField> FirstUnsafeField(const std::vector<ArgvField>& fields,
                                          bool (*extra)(std::string_view)) {
  for (const ArgvField& f : fields) {
    if (unsafeArgvValue(f.value) || (extra && extra(f.value))) return f;
  }
  return std::nullopt;
}

}  // namespace

std::string shQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string remoteCommand(std::string_view folder, std::string_view command) {
  if (folder.empty()) return std::string(command);
  return "cd " + shQuote(folder) + " && " + std::string(command);
}

bool unsafeArgvValue(std::string_view value) {
  if (value.empty()) return false;
  if (value.front() == '-' || value.find(',') != std::string_view::npos) return true;
  while (!value.empty()) {
    DecodedRune d = DecodeRune(value);
    value.remove_prefix(d.size);
    if (IsSpace(d.rune) || unsafeRune(d.rune)) return true;
  }
  return false;
}

std::string jumpArg(const std::vector<Profile>& jumps) {
  std::string out;
  for (const Profile& j : jumps) {
    if (!out.empty()) out += ",";
    if (!j.user.empty()) out += j.user + "@";
    out += fmt::format("{}:{}", j.host, j.port <= 0 ? 22 : j.port);
  }
  return out;
}

std::vector<std::string> destinationArgs(const Profile& p) {
  std::vector<std::string> out;
  if (p.port > 0 && p.port != 22) {
    out.push_back("-p");
    out.push_back(std::to_string(p.port));
  }
  if (p.auth == "key" && !p.key_path.empty()) {
    out.push_back("-i");
    out.push_back(p.key_path);
  }
  if (!p.jumps.empty()) {
    out.push_back("-J");
    out.push_back(jumpArg(p.jumps));
  }
  return out;
}

Error checkArgvSafe(const Profile& p) {
  if (!p.route_error.empty()) {
    return Errorf("host {}: {}: {}", p.name, p.route_error, ErrBadInput);
  }
  if (p.host.empty()) return Errorf("host {} has no address to connect to: {}", p.name, ErrBadInput);
  if (std::optional<ArgvField> f = FirstUnsafeField(
          {{"host", p.host}, {"user", p.user}, {"key_path", p.key_path}}, nullptr)) {
    return Errorf(
        "host {} has an unusable {}: it starts with a hyphen or holds whitespace, a comma or a "
        "control character, which ssh would read as an option: {}",
        p.name, f->name, ErrBadInput);
  }
  if (p.host.find('@') != std::string::npos) {
    return Errorf(
        "host {} has an unusable address: it holds \"@\", which ssh would read as the user to "
        "log in as: {}",
        p.name, ErrBadInput);
  }
  for (size_t i = 0; i < p.jumps.size(); ++i) {
    const Profile& j = p.jumps[i];
    if (std::optional<ArgvField> f =
            FirstUnsafeField({{"host", j.host}, {"user", j.user}}, &HasColon)) {
      return Errorf(
          "host {} has an unusable {} in jump {}: a jump hop may not hold a comma, a colon, "
          "whitespace or a control character, which ssh would read as another hop: {}",
          p.name, f->name, i + 1, ErrBadInput);
    }
    if (j.host.find('@') != std::string::npos) {
      return Errorf(
          "host {} has an unusable address in jump {}: it holds \"@\", which ssh would read as "
          "the user to log in as: {}",
          p.name, i + 1, ErrBadInput);
    }
  }
  std::vector<int64_t> ports = {p.port};
  for (const Profile& j : p.jumps) ports.push_back(j.port);
  for (int64_t port : ports) {
    if (port < 0 || port > 65535) {
      return Errorf("host {} has port {}, which is not a port: {}", p.name, port, ErrBadInput);
    }
  }
  return {};
}

rorara::Result<std::vector<std::string>> sshArgv(const Profile& p, const std::string& command) {
  RETURN_IF_ERROR(checkArgvSafe(p));
  std::vector<std::string> argv = {"-o", "BatchMode=yes",           "-o",
                                   "ConnectTimeout=10", "-o", "StrictHostKeyChecking=yes"};
  for (std::string& a : destinationArgs(p)) argv.push_back(std::move(a));
  argv.push_back("--");
  argv.push_back(p.user.empty() ? p.host : p.user + "@" + p.host);
  argv.push_back(command);
  return argv;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string dialAddr(const Profile& p) {
  int64_t port = p.port > 0 ? p.port : 22;
  std::string host = HasColon(p.host) ? "[" + p.host + "]" : p.host;
  return fmt::format("{}:{}", host, port);
}

std::string knownHostsName(const Profile& p) {
  int64_t port = p.port > 0 ? p.port : 22;
  if (port == 22) return asciiLower(p.host);
  return asciiLower(fmt::format("[{}]:{}", p.host, port));
}

Error hostKeyRefusal(std::string host, bool changed) {
  std::string text =
      changed ? fmt::format(
                    "host key for {} changed: ~/.ssh/known_hosts pins a different key for it, "
                    "which may be a reinstalled host or someone trying to intercept the "
                    "connection; only the person can resolve this, outside Kevro: {}",
                    host, ErrNotReady.text())
              : fmt::format(
                    "host key for {} is not trusted yet (not in ~/.ssh/known_hosts): inspect it "
                    "with ssh_host_key and ask the person to approve it with "
                    "ssh_trust_host_key: {}",
                    host, ErrNotReady.text());
  return Typed(HostKeyRefusal{std::move(host), changed}, std::move(text), {ErrNotReady});
}

}  // namespace rorara::plugin::ssh
