#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <iostream>

#include <boost/url/parse.hpp>

#include "cmd/rorara/app.h"
#include "cmd/rorara/devices.h"
#include "cmd/rorara/flags.h"
#include "cmd/rorara/mcp_shim.h"
#include "cmd/rorara/rename.h"
#include "cmd/rorara/statusline.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/server.h"
#include "internal/term/console_mode.h"

namespace rorara::cmd {

namespace {

constexpr std::string_view kDefaultArtifactsService = "https://artifacts.rorara.invalid";

Error Usage(Error err) { return Typed(UsageError{}, err.text(), {err}); }

// A subcommand whose code lives elsewhere and is not part of this build yet.
Error NotBuilt(const std::string& name) {
  return NewError(fmt::format("{}: this subcommand is not available in this build", name));
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
  if (ToLower(host) == "localhost") return true;
  auto ep = peercheck::Endpoint::Parse(host, 0);
  return ep.ok() && ep->IsLoopback();
}

Error notLoopbackErr(const std::string& addr, const std::string& reason) {
  return NewError(fmt::format(
      "-addr {} is not loopback ({}): the local listener carries unencrypted traffic and must "
      "bind 127.0.0.1, ::1 or localhost; to reach this daemon from another machine start it "
      "with --allow-remote (TLS listener on -remote-addr)",
      Quote(addr), reason));
}

Error checkLoopbackAddrWith(const std::string& addr, const HostLookup& lookup) {
  auto split = peercheck::SplitHostPort(addr);
  if (!split.ok()) return Errorf("invalid -addr {}: {}", Quote(addr), split.error());
  const std::string& host = split->first;
  if (host.find('%') == std::string::npos) {
    if (auto ep = peercheck::Endpoint::Parse(host, 0); ep.ok()) {
      if (ep->IsLoopback()) return {};
      return notLoopbackErr(addr, "it is not a loopback IP");
    }
  }
  if (host == "localhost") {
    auto ips = lookup(host);
    if (!ips.ok()) return notLoopbackErr(addr, "localhost does not resolve: " + ips.error().text());
    if (ips->empty()) return notLoopbackErr(addr, "localhost resolves to no address at all");
    for (const std::string& ip : *ips) {
      auto ep = peercheck::Endpoint::Parse(ip, 0);
      if (!ep.ok() || !ep->IsLoopback()) {
        return notLoopbackErr(addr, "localhost resolves to " + ip + " on this machine");
      }
    }
    return {};
  }
  return notLoopbackErr(addr, "it is not a loopback IP");
}

Error checkLoopbackAddr(const std::string& addr) {
  return checkLoopbackAddrWith(
      addr, [](const std::string& host) -> Result<std::vector<std::string>> {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0) return NewError(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
        std::vector<std::string> ips;
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
          sockaddr_storage ss{};
          std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
          char buf[INET6_ADDRSTRLEN] = {};
          const void* a =
              ss.ss_family == AF_INET
                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr)
                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
          inet_ntop(ss.ss_family, a, buf, sizeof buf);
          if (std::find(ips.begin(), ips.end(), buf) == ips.end()) ips.push_back(buf);
        }
        ::freeaddrinfo(res);
        return ips;
      });
}

Error checkUpdateFeed(const std::string& addr) {
  auto u = boost::urls::parse_uri_reference(addr);
  if (!u || !u->has_authority() || u->host().empty()) {
    return NewError(fmt::format("invalid -update-feed {}: not a URL", Quote(addr)));
  }
  std::string scheme = ToLower(std::string(u->scheme()));
  if (scheme == "https") return {};
  if (scheme == "http" &&
      isLoopbackHost(std::string(u->host_name().empty() ? u->host() : u->host_name()))) {
    return {};
  }
  if (scheme == "http") {
    std::string h(u->encoded_host());
    if (h.size() > 2 && h.front() == '[' && h.back() == ']' &&
        isLoopbackHost(h.substr(1, h.size() - 2)))
      return {};
  }
  return NewError("-update-feed must be https unless it points at loopback");
}

Error checkArtifactsService(const std::string& addr) {
  auto u = boost::urls::parse_uri(addr);
  if (!u || u->host().empty()) {
    return NewError(fmt::format("invalid -artifacts-service {}: not a URL", Quote(addr)));
  }
  std::string scheme = ToLower(std::string(u->scheme()));
  std::string host(u->encoded_host());
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (!(scheme == "https" || (scheme == "http" && isLoopbackHost(host)))) {
    return NewError("-artifacts-service must be https, or http on a loopback host");
  }
  if (!(u->path().empty() || u->path() == "/") || u->has_query() || u->has_fragment()) {
    return NewError(
        fmt::format("invalid -artifacts-service {}: want a host with no path", Quote(addr)));
  }
  return {};
}

Result<DaemonOptions> parseDaemonFlags(const std::vector<std::string>& args) {
  FlagSet fs("rorara", FlagSet::Mode::kContinue, [](const std::string& text) { LogLine(text); });
  std::string* addr = fs.String("addr", "127.0.0.1:9700", "local listen address (loopback only)");
  std::string* state = fs.String("state", "",
                                 "state file path (default $XDG_STATE_HOME/kevro/state.json, "
                                 "%LOCALAPPDATA%\\kevro\\state.json on Windows)");
  bool* allow_remote =
      fs.Bool("allow-remote", false, "serve paired remote devices over TLS on -remote-addr");
  std::string* remote_addr =
      fs.String("remote-addr", ":9701", "remote TLS listen address (needs --allow-remote)");
  std::string* pki = fs.String(
      "pki", "",
      "PKI directory (default $XDG_STATE_HOME/kevro/pki, %LOCALAPPDATA%\\kevro\\pki on Windows)");
  std::string* feed = fs.String("update-feed", std::string(server::kDefaultUpdateFeed),
                                "manifest URL the daemon updates itself from");
  std::string* artifacts = fs.String("artifacts-service", std::string(kDefaultArtifactsService),
                                     "main host of the hosted artifact service (https, or http on "
                                     "a loopback host for development)");
  bool* no_cli = fs.Bool("no-cli-check", false,
                         "never ask the npm registry for the newest Claude and Codex CLI releases "
                         "(also KEVRO_NO_CLI_CHECK=1)");
  std::string* peer = fs.String("peer-check", "auto",
                                "which loopback peers the local listener admits: auto (wsl-host "
                                "under WSL, on elsewhere), on (only this OS "
                                "account), wsl-host (also Windows-side processes under WSL "
                                "mirrored networking) or off (any account, for "
                                "diagnosis)");
  if (Error err = fs.Parse(args)) return Usage(err);
  RETURN_IF_ERROR(checkLoopbackAddr(*addr));
  RETURN_IF_ERROR(checkUpdateFeed(*feed));
  RETURN_IF_ERROR(checkArtifactsService(*artifacts));
  ASSIGN_OR_RETURN(peercheck::Mode mode, peercheck::ParseMode(*peer));
  DaemonOptions o;
  o.addr = *addr;
  o.state_path = *state;
  o.allow_remote = *allow_remote;
  o.remote_addr = *remote_addr;
  o.pki_dir = *pki;
  o.update_feed = *feed;
  o.artifacts_service = *artifacts;
  o.no_cli_check = *no_cli;
  o.peer_check = mode;
  return o;
}

std::string versionLine(const build::Info& info) {
  std::string line = "rorara " + info.version;
  if (!info.revision.empty()) line += " " + info.revision.substr(0, 7);
  if (info.modified) line += " modified";
  return line;
}

int run(const std::vector<std::string>& args, Writer out, Chan<int>* signals) {
  if (args.empty() || args[0].starts_with("-")) return runDaemon(args, signals);
  const std::string& cmd = args[0];
  if (cmd == "help") {
    out(kUsage);
    return 0;
  }
  if (cmd == "version") {
    out(versionLine(build::Current()) + "\n");
    return 0;
  }
  Error err;
  if (cmd == "pane" || cmd == "tab") {
    err = runRenameSubcommand(cmd, std::vector<std::string>(args.begin() + 1, args.end()));
  } else if (cmd == "mcp") {
    return runMCP(std::vector<std::string>(args.begin() + 1, args.end()));
  } else if (cmd == "pair") {
    err = runPair(std::vector<std::string>(args.begin() + 1, args.end()), out);
  } else if (cmd == "devices") {
    err = runDevices(std::vector<std::string>(args.begin() + 1, args.end()), out);
  } else if (cmd == "codex-fleet-mcp") {
    err = NotBuilt(cmd);
  } else if (cmd == "statusline") {
    return runStatusline(std::vector<std::string>(args.begin() + 1, args.end()), std::cin);
  } else if (cmd == "__console-mode") {
    return term::RunConsoleModeHelper(std::vector<std::string>(args.begin() + 1, args.end()),
                                      stdout, stderr);
  } else {
    Logf("rorara: unknown subcommand {}\n\n{}", Quote(cmd), kUsage);
    return 1;
  }
  if (!err) return 0;
  Logf("rorara: {}", err.text());
  return 1;
}

}  // namespace rorara::cmd
