// Runs the built rorara binary as users do: subcommands, the daemon's life on a loopback
// port, its HTTP routes, the peer check and the WebSocket origin rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/daemontest/daemontest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace daemontest = rorara::daemontest;
using daemontest::Child;
using daemontest::Exchange;
using daemontest::FreePort;
using daemontest::TempDir;

// The environment of every run: its own home with the state folder under it.
std::vector<std::string> Env(const std::string& home) {
  return {"HOME=" + home, "XDG_STATE_HOME=" + home + "/state", "PATH=/usr/bin:/bin",
          "SHELL=/bin/sh"};
}

// The binary run with args as a child of its own.
struct Rorara : Child {
  Rorara(const std::vector<std::string>& args, const std::string& home)
      : Child(Argv(args), Env(home)) {}
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {RORARA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

std::string Request(const std::string& method, const std::string& path, uint16_t port,
                    const std::vector<std::string>& headers = {}, const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& h : headers) has_host |= h.starts_with("Host:");
  if (!has_host) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Connection: close\r\n";
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}
std::string Body(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// ---- Subcommands and bad command lines --------------------------------------------------------

std::string UsageText() {
  Rorara c({"help"}, "/nonexistent");
  c.Wait();
  return c.out();
}

TEST(Subcommands, OutputsAndExitCodes) {
  const std::string usage = UsageText();
  ASSERT_EQ(usage.size(), 1099u);
  EXPECT_TRUE(usage.starts_with("usage:\n  kevrod [flags]                     run the daemon\n"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact; "VERSION" checks the version line's shape
    std::vector<std::string> err_parts;
  };
  const Case cases[] = {
      {{"version"}, 0, "VERSION", {}},
      {{"help", "extra"}, 0, usage, {}},
      {{"frob"}, 1, "", {"rorara: unknown subcommand \"frob\"\n\n" + usage}},
      {{""}, 1, "", {"rorara: unknown subcommand \"\"\n\n"}},
      {{"-h"}, 0, "", {"Usage of rorara:\n", "  -peer-check string\n"}},
      {{"--help"}, 0, "", {"Usage of rorara:\n"}},
      {{"-nope"}, 2, "", {"flag provided but not defined: -nope\nUsage of rorara:\n"}},
      {{"-addr"}, 2, "", {"flag needs an argument: -addr\n"}},
      {{"-no-cli-check=maybe"}, 2, "", {"invalid boolean value \"maybe\" for -no-cli-check"}},
      {{"-addr", "0.0.0.0:9700"},
       1,
       "",
       {"rorara: -addr \"0.0.0.0:9700\" is not loopback (it is not a loopback IP): the local "
        "listener carries unencrypted traffic"}},
      {{"--addr=:9700"}, 1, "", {"is not loopback (it is not a loopback IP)"}},
      {{"-addr", "LOCALHOST:9700"}, 1, "", {"is not loopback (it is not a loopback IP)"}},
      {{"-addr", "127.0.0.1"},
       1,
       "",
       {"rorara: invalid -addr \"127.0.0.1\": address 127.0.0.1: missing port in address"}},
      {{"-peer-check", "ON"},
       1,
       "",
       {"rorara: invalid -peer-check \"ON\": want auto, on, off or wsl-host\n"}},
      {{"-update-feed", "http://example.com/m.json"},
       1,
       "",
       {"rorara: -update-feed must be https unless it points at loopback\n"}},
      {{"-update-feed", "nohost"}, 1, "", {"rorara: invalid -update-feed \"nohost\": not a URL\n"}},
      {{"__console-mode"}, 2, "", {"rorara: usage: __console-mode <pid>\n"}},
      {{"__console-mode", "0"}, 2, "", {"rorara: __console-mode: the pid must name a process\n"}},
  };
  for (const Case& c : cases) {
    TempDir home;
    Rorara child(c.args, home.path());
    int code = child.Wait();
    std::string label = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(code, c.code) << label << "\n" << child.err();
    if (c.out == "VERSION") {
      EXPECT_TRUE(std::regex_match(child.out(),
                                   std::regex("rorara 0\\.1\\.0( [0-9a-f]{1,7})?( modified)?\n")))
          << child.out();
    } else {
      EXPECT_EQ(child.out(), c.out) << label;
    }
    for (const auto& part : c.err_parts) {
      EXPECT_NE(child.err().find(part), std::string::npos) << label << "\n" << child.err();
    }
    // A refused command line opens no file: no state folder appears.
    EXPECT_FALSE(fs::exists(home.path() + "/state")) << label;
  }
}

// ---- The daemon's life -----------------------------------------------------------------------

class DaemonTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    d_.emplace(RORARA_BINARY, dir_.path(), Env(dir_.path()));
    port_ = d_->port();
    state_ = d_->StatePath();
    ASSERT_TRUE(d_->Start(extra, 10s)) << d_->child().err();
  }
  void TearDown() override { d_.reset(); }
  Child& child() { return d_->child(); }

  TempDir dir_;
  uint16_t port_ = 0;
  std::string state_;
  std::optional<daemontest::Daemon> d_;
};

TEST_F(DaemonTest, SignalsShutDownInOrderAndSaveTheState) {
  for (auto [sig, name] : {std::pair{SIGINT, "interrupt"}, std::pair{SIGTERM, "terminated"}}) {
    fs::remove(dir_.path() + "/state.json");
    Start();
    EXPECT_NE(child().err().find("rorara listening on 127.0.0.1:" + std::to_string(port_) +
                                 " (state " + state_ + ", peer check auto, acting as on)\n"),
              std::string::npos)
        << child().err();
    child().Signal(sig);
    EXPECT_EQ(child().Wait(), 0);
    std::string err = child().err();
    std::string received = std::string("rorara: ") + name + " received, shutting down\n";
    size_t a = err.find(received);
    size_t b = err.find("rorara: shutdown complete\n");
    ASSERT_NE(a, std::string::npos) << err;
    ASSERT_NE(b, std::string::npos) << err;
    EXPECT_LT(a, b);
    std::ifstream in(state_);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"name\": \"default\""), std::string::npos) << text.str();
    d_.reset();
  }
}

TEST_F(DaemonTest, TakenPortFailsAfterSavingOnce) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof sin;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sin), &len);
  std::string state = dir_.path() + "/state.json";
  Rorara c({"-addr", "127.0.0.1:" + std::to_string(ntohs(sin.sin_port)), "-state", state},
           dir_.path());
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_NE(c.err().find("rorara: listen: listen tcp 127.0.0.1:" +
                         std::to_string(ntohs(sin.sin_port)) + ": bind: address already in use\n"),
            std::string::npos)
      << c.err();
  EXPECT_EQ(c.err().find("shutdown complete"), std::string::npos);
  EXPECT_TRUE(fs::exists(state));
  ::close(holder);
}

TEST_F(DaemonTest, RoutesWithRemoteAccessOff) {
  Start();
  const std::string disabled =
      "{\"error\":\"remote access is disabled; restart kevrod with --allow-remote\"}\n";
  struct Case {
    std::string request;
    std::string status;
    std::vector<std::string> header_parts;
    std::string body;  // empty: not checked
  };
  const std::string json = "Content-Type: application/json";
  const std::string refused_host =
      "{\"error\":\"this listener only answers requests for 127.0.0.1, [::1] or localhost\"}\n";
  const Case cases[] = {
      {Request("POST", "/pair/code", port_), "HTTP/1.1 503 Service Unavailable", {json}, disabled},
      {Request("GET", "/devices", port_), "HTTP/1.1 503 Service Unavailable", {json}, disabled},
      {Request("DELETE", "/devices/revoke", port_),
       "HTTP/1.1 503 Service Unavailable",
       {},
       disabled},
      {Request("GET", "/local/pane/rename", port_),
       "HTTP/1.1 405 Method Not Allowed",
       {"Allow: POST"},
       "{\"error\":\"POST only\"}\n"},
      {Request("POST", "/local/pane/rename", port_, {"Content-Type: text/plain"}, "{}"),
       "HTTP/1.1 415 Unsupported Media Type",
       {},
       "{\"error\":\"local requests must be sent as application/json\"}\n"},
      {Request("POST", "/local/tab/rename", port_,
               {"Content-Type: application/json", "Origin: http://localhost"}, "{}"),
       "HTTP/1.1 403 Forbidden",
       {},
       "{\"error\":\"the local endpoints are for local processes, not browsers\"}\n"},
      {Request("POST", "/local/pane/rename", port_, {"Content-Type: application/json"},
               std::string(65537, ' ')),
       "HTTP/1.1 400 Bad Request",
       {},
       "{\"error\":\"the body must be at most 65536 bytes of JSON\"}\n"},
      {Request("POST", "/local/pane/rename", port_, {"Content-Type: application/json"}, "[1]"),
       "HTTP/1.1 400 Bad Request",
       {},
       "{\"error\":\"the body must be a JSON object\"}\n"},
      {Request("POST", "/local/pane/rename", port_,
               {"Content-Type: application/json; charset=utf-8"},
               "{\"pane_id\":\"p_none\",\"title\":\"x\"}"),
       "HTTP/1.1 404 Not Found",
       {json},
       ""},
      {Request("GET", "/no/such/path", port_),
       "HTTP/1.1 404 Not Found",
       {},
       "404 page not found\n"},
      {Request("GET", "/devices", port_, {"Host: evil.example"}), "HTTP/1.1 403 Forbidden", {}, ""},
      {Request("GET", "/devices", port_, {"Host: evil.example:" + std::to_string(port_)}),
       "HTTP/1.1 403 Forbidden",
       {},
       ""},
      // A port outside 1 to 65535 names no listener, least of all this one.
      {Request("GET", "/devices", port_, {"Host: 127.0.0.1:99999"}),
       "HTTP/1.1 403 Forbidden",
       {json},
       refused_host},
      {Request("GET", "/ws/control", port_,
               {"Host: 127.0.0.1:99999", "Connection: Upgrade", "Upgrade: websocket",
                "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}),
       "HTTP/1.1 403 Forbidden",
       {json},
       refused_host},
      {Request("GET", "/devices", port_, {"Host: localhost:0"}),
       "HTTP/1.1 403 Forbidden",
       {json},
       refused_host},
      {Request("GET", "/devices", port_, {"Host: localhost"}),
       "HTTP/1.1 503 Service Unavailable",
       {},
       disabled},
      {Request("GET", "/devices", port_, {"Host: [::1]:" + std::to_string(port_)}),
       "HTTP/1.1 503 Service Unavailable",
       {},
       disabled},
      {Request("GET", "/local/daemon-update", port_), "HTTP/1.1 403 Forbidden", {}, ""},
  };
  for (const Case& c : cases) {
    std::string resp = Exchange(port_, c.request);
    std::string first = c.request.substr(0, c.request.find("\r\n"));
    EXPECT_EQ(StatusLine(resp), c.status) << first << "\n" << resp;
    for (const auto& h : c.header_parts)
      EXPECT_NE(resp.find(h + "\r\n"), std::string::npos) << first << "\n" << resp;
    if (!c.body.empty()) {
      EXPECT_EQ(Body(resp), c.body) << first;
    }
  }
}

std::string Upgrade(uint16_t port, const std::string& origin) {
  std::vector<std::string> headers = {"Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  if (!origin.empty()) headers.push_back("Origin: " + origin);
  std::string r = "GET /ws/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: Upgrade\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "\r\n";
  int fd = daemontest::Dial(port, 5s);
  ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // The answer, and for an accepted upgrade the control protocol's answer to a frame sent
  // before hello.
  bool sent = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    size_t head = out.find("\r\n\r\n");
    if (head == std::string::npos || !out.starts_with("HTTP/1.1 101")) continue;
    if (!sent) {
      // A masked text frame (a zero mask keeps the payload as it is).
      std::string ping = R"({"id":1,"type":"ping"})";
      std::string frame = {'\x81', static_cast<char>(0x80 | ping.size()), 0, 0, 0, 0};
      frame += ping;
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      sent = true;
    }
    if (out.find("handshake_required", head) != std::string::npos) {
      const unsigned char close_frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};
      ::send(fd, close_frame, sizeof close_frame, MSG_NOSIGNAL);
      break;
    }
  }
  ::close(fd);
  return out;
}

// The head of the answer to an upgrade of path; the connection is closed after it.
std::string UpgradeHead(uint16_t port, const std::string& path, const std::string& origin) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  r += "\r\n";
  int fd = daemontest::Dial(port, 5s);
  ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (out.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n\r\n"));
}

// A state file whose one workspace holds one exited terminal pane, kTerminalPane.
constexpr char kTerminalPane[] = "p_0000000000aa";
void WriteStateWithPane(const std::string& path, const std::string& cwd) {
  std::ofstream(path) << "{\"version\":1,\"workspaces\":[{\"id\":\"w_000000000001\","
                         "\"name\":\"work\",\"cwd\":\""
                      << cwd
                      << "\",\"tabs\":[{\"id\":\"t_000000000001\",\"name\":\"main\",\"panes\":"
                         "[{\"id\":\""
                      << kTerminalPane << "\",\"kind\":\"terminal\",\"title\":\"sh\",\"cwd\":\""
                      << cwd << "\",\"cols\":80,\"rows\":24,\"command\":[\"/bin/sh\"]}]}]}]}";
}

TEST_F(DaemonTest, UpgradesFollowTheOriginRule) {
  WriteStateWithPane(dir_.path() + "/state.json", dir_.path());
  Start();
  const std::string pane_path = std::string("/ws/panes/") + kTerminalPane;
  struct Case {
    std::string origin;
    bool upgrades;
  };
  const Case cases[] = {{"", true},
                        {"http://localhost:1420", true},
                        {"HTTP://localhost", true},
                        {"http://127.0.0.1", true},
                        {"http://tauri.localhost", true},
                        {"tauri://localhost", true},
                        {"http://127.0.0.1.evil.example", false},
                        {"http://127.0.0.1x.example", false},
                        {"http://127.0.0.1.1", false},
                        {"http://127.0.0.1.", false},
                        {"http://127.0.0.1%2eevil.example", false},
                        {"http://localhost.evil.example", false},
                        {"http://user@127.0.0.1", false},
                        {"http://127.0.0.1/x", false},
                        {"http://[::1]", false},
                        {"http://[::1]:1420", false},
                        {"https://localhost", false},
                        {"http://example.com", false},
                        {"null", false},
                        {"not a url", false}};
  for (const Case& c : cases) {
    std::string resp = Upgrade(port_, c.origin);
    std::string pane = UpgradeHead(port_, pane_path, c.origin);
    if (c.upgrades) {
      EXPECT_TRUE(resp.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << c.origin << "\n"
                                                                            << resp;
      size_t head = resp.find("\r\n\r\n");
      ASSERT_NE(head, std::string::npos);
      ASSERT_GE(resp.size(), head + 6) << c.origin;
      EXPECT_EQ(static_cast<unsigned char>(resp[head + 4]), 0x81) << c.origin;  // a text frame
      EXPECT_NE(
          resp.find(R"("code":"handshake_required","message":"first frame must be hello")", head),
          std::string::npos)
          << c.origin;
      EXPECT_TRUE(pane.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << c.origin << "\n"
                                                                            << pane;
    } else {
      EXPECT_TRUE(resp.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.origin << "\n" << resp;
      EXPECT_TRUE(pane.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.origin << "\n" << pane;
    }
  }
}

TEST_F(DaemonTest, ClientsThatVanishMidAnswerNeverEndTheDaemon) {
  Start();
  for (int i = 0; i < 200; ++i) {
    int fd = daemontest::Dial(port_, 5s);
    ASSERT_GE(fd, 0);
    std::string r = i % 2 ? Request("GET", "/devices", port_)
                          : "GET /ws/control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    linger lg{1, 0};  // close with a reset while the answer is on its way
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
  }
  std::string resp = Exchange(port_, Request("GET", "/devices", port_));
  EXPECT_EQ(StatusLine(resp), "HTTP/1.1 503 Service Unavailable");
}

TEST_F(DaemonTest, AnotherAccountIsRefusedAndLogged) {
  auto nobody = daemontest::Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and a nobody account to drop to";
  Start();
  const std::string refusal =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 90\r\n"
      "Connection: close\r\n\r\nrorara: refused: this daemon only accepts local connections from "
      "the account that runs it\n";
  // A child that drops to nobody connects `times` times and reports whether every answer
  // was the refusal.
  auto from_nobody = [&](int times) {
    return daemontest::RunAs(*nobody, [&] {
      for (int i = 0; i < times; ++i) {
        if (Exchange(port_, Request("GET", "/devices", port_)) != refusal) return 1;
      }
      return 0;
    });
  };
  ASSERT_EQ(from_nobody(2), 0);
  std::string line = "the peer runs as another account (" + std::to_string(nobody->uid) +
                     "); -peer-check off turns the check off\n";
  ASSERT_TRUE(child().WaitForErr(line)) << child().err();
  std::this_thread::sleep_for(1100ms);  // past the one-second window
  ASSERT_EQ(from_nobody(1), 0);
  ASSERT_TRUE(child().WaitForErr("(1 more refused since the last line)\n")) << child().err();
  std::string err = child().err();
  size_t count = 0;
  for (size_t p = 0; (p = err.find("rorara: refused loopback connection from 127.0.0.1:", p)) !=
                     std::string::npos;
       ++p) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << err;
  // The daemon's own account is still served.
  EXPECT_EQ(StatusLine(Exchange(port_, Request("GET", "/devices", port_))),
            "HTTP/1.1 503 Service Unavailable");
}

TEST_F(DaemonTest, PeerCheckOffIsNamedAndServesEveryone) {
  Start({"-peer-check", "off"});
  EXPECT_NE(child().err().find("peer check off)\n"), std::string::npos) << child().err();
  EXPECT_EQ(StatusLine(Exchange(port_, Request("GET", "/devices", port_))),
            "HTTP/1.1 503 Service Unavailable");
}

// ---- Hostile and oversized requests ----------------------------------------------------------

// One request of the hostile run, and what its answer must be: a status line, or (for a
// head too large) 431 or a closed connection; empty checks nothing but the daemon's life.
struct Hostile {
  std::string request;
  std::string expect;
};

constexpr char kTooLarge[] = "431 or closed";

// Requests whose header fields, request line, header count and body sit around each power
// of two from 1 KiB to 16 MiB: eight kinds for each of 45 sizes, made one at a time.
constexpr size_t kOversized = 8 * 3 * 15;
Hostile OversizedRequest(uint16_t port, size_t index) {
  const int k = 10 + static_cast<int>(index / 24);
  const size_t n = (size_t{1} << k) + (index / 8) % 3 - 1;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string ok = "HTTP/1.1 503 Service Unavailable";
  // A field's name and value hold at most 65533 bytes each, the fields of a head 1 MiB.
  auto fits = [](size_t field, size_t head) { return field <= 65533 && head < (1u << 20); };
  switch (index % 8) {
    case 0:
      return {"GET /devices HTTP/1.1\r\n" + host + "X-Big: " + std::string(n, 'a') + "\r\n\r\n",
              fits(n, n + 64) ? ok : kTooLarge};
    case 1:
      return {"GET /devices HTTP/1.1\r\n" + host + std::string(n, 'X') + ": v\r\n\r\n",
              fits(n, n + 64) ? ok : kTooLarge};
    case 2:
      return {"GET /ws/control HTTP/1.1\r\n" + host + upgrade + "X-Big: " + std::string(n, 'a') +
                  "\r\n\r\n",
              fits(n, n + 200) ? "HTTP/1.1 101 Switching Protocols" : kTooLarge};
    case 3:
      return {"GET /devices?" + std::string(n, 'q') + " HTTP/1.1\r\n" + host + "\r\n",
              n + 64 < (1u << 20) ? ok : kTooLarge};
    case 4:  // the redirect to the slash form carries the whole query in its Location
      return {"GET /ws/panes?" + std::string(n, 'q') + " HTTP/1.1\r\n" + host + "\r\n", ""};
    case 5: {
      std::string many;
      for (size_t i = 0; many.size() < n; ++i)
        many += "X-" + std::to_string(i) + ": 0123456789\r\n";
      return {"GET /devices HTTP/1.1\r\n" + host + many + "\r\n",
              fits(0, many.size() + 64) ? ok : kTooLarge};
    }
    case 6:
      return {"POST /local/pane/rename HTTP/1.1\r\n" + host +
                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(n) +
                  "\r\n\r\n" + std::string(n, 'b'),
              ""};
    default: {
      std::ostringstream chunk;
      chunk << std::hex << n;
      return {"POST /telemetry/statusline HTTP/1.1\r\n" + host +
                  "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunk.str() + "\r\n" + std::string(n, 'b') + "\r\n0\r\n\r\n",
              ""};
    }
  }
}

// Random requests: request lines, header fields and bodies built from pieces a parser must
// refuse or survive, cut short, pipelined or plain garbage.
std::string RandomRequest(std::mt19937& rng, uint16_t port) {
  auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  auto bytes = [&](size_t n, bool any) {
    std::string b(n, 0);
    for (char& c : b) c = static_cast<char>(any ? rng() % 256 : 'a' + rng() % 26);
    return b;
  };
  // Mostly short, now and then up to about 128 KiB.
  auto size = [&] { return chance(5) ? rng() % (128 << 10) : rng() % 300; };
  if (chance(5)) return bytes(size(), true);
  static const char* methods[] = {"GET",     "POST",  "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH",
                                  "CONNECT", "TRACE", "get", "G\x01T", "",     "GET GET"};
  static const char* targets[] = {"/",
                                  "/devices",
                                  "/devices/revoke",
                                  "/devices/scopes",
                                  "/pair/code",
                                  "/ws/control",
                                  "/ws/panes/",
                                  "/ws/panes/p_x",
                                  "/ws/panes/../control",
                                  "/local/pane/rename",
                                  "/local/tab/rename",
                                  "/telemetry/statusline",
                                  "/local/daemon-update",
                                  "*",
                                  "http://127.0.0.1/devices",
                                  "/%zz",
                                  "/a?b=%",
                                  "/ws/panes",
                                  "//",
                                  "/\x7f",
                                  ""};
  static const char* versions[] = {"HTTP/1.1",  "HTTP/1.1", "HTTP/1.0", "HTTP/2.0",
                                   "HTTP/1.1x", "HTTP/",    "FOO",      ""};
  static const char* fields[] = {"Host: 127.0.0.1",
                                 "Host: evil.example",
                                 "Host: [::1]",
                                 "Host:",
                                 "Content-Length: 0",
                                 "Content-Length: 5",
                                 "Content-Length: -1",
                                 "Content-Length: abc",
                                 "Content-Length: 99999999999999999999",
                                 "Content-Length: 1, 2",
                                 "Content-Length:  3 ",
                                 "Transfer-Encoding: chunked",
                                 "Transfer-Encoding: gzip, chunked",
                                 "Transfer-Encoding: chunked, chunked",
                                 "Transfer-Encoding: identity",
                                 "Connection: close",
                                 "Connection: keep-alive",
                                 "Connection: Upgrade",
                                 "Upgrade: websocket",
                                 "Sec-WebSocket-Version: 13",
                                 "Sec-WebSocket-Version: 8",
                                 "Sec-WebSocket-Key: x",
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                 "Origin: http://localhost",
                                 "Origin: http://127.0.0.1.evil.example",
                                 "Origin: null",
                                 "Content-Type: application/json",
                                 "Content-Type: text/plain",
                                 "Expect: 100-continue",
                                 " folded: line",
                                 "No-Colon",
                                 ": empty-name",
                                 "X\x00Nul: v",
                                 "X-Ctl: \x01\x7f",
                                 "X-Utf8: \xff\xfe"};
  std::string eol = chance(90) ? "\r\n" : "\n";
  std::string r = std::string(pick(methods)) + " " + pick(targets);
  if (chance(20)) r += "?" + bytes(size(), chance(30));
  if (chance(10)) r += bytes(rng() % 8, true);
  r += std::string(" ") + pick(versions) + eol;
  if (chance(85)) r += "Host: 127.0.0.1:" + std::to_string(port) + eol;
  for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i) {
    if (chance(20)) {
      r += bytes(1 + rng() % 40, chance(30)) + ": " + bytes(size(), chance(30)) + eol;
    } else {
      r += std::string(pick(fields)) + eol;
    }
  }
  r += eol;
  if (chance(40)) {
    std::string body = bytes(size(), chance(50));
    if (chance(50)) {
      std::ostringstream framed;
      framed << std::hex << (chance(80) ? body.size() : rng()) << (chance(10) ? ";x=y" : "")
             << "\r\n"
             << body << "\r\n"
             << (chance(80) ? "0\r\n\r\n" : "");
      body = framed.str();
    }
    r += body;
  }
  if (chance(10)) r = r.substr(0, rng() % (r.size() + 1));  // cut short
  if (chance(5)) r += RandomRequest(rng, port);             // pipelined
  return r;
}

TEST_F(DaemonTest, HostileAndOversizedRequestsNeverEndTheDaemon) {
  WriteStateWithPane(dir_.path() + "/state.json", dir_.path());
  Start();
  // The oversized requests, then random ones, each made from its own seed when sent.
  constexpr size_t kRequests = 10000;
  auto make = [&](size_t i) -> Hostile {
    if (i < kOversized) return OversizedRequest(port_, i);
    std::mt19937 rng(20240611 + i);
    return {RandomRequest(rng, port_), ""};
  };
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::string> failures;
  int too_large_answers = 0;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (size_t i; (i = next++) < kRequests;) {
        const Hostile h = make(i);
        std::string resp = Exchange(port_, h.request);
        std::string status = StatusLine(resp);
        std::lock_guard lock(mu);
        if (h.expect == kTooLarge) {
          if (status == "HTTP/1.1 431 Request Header Fields Too Large") {
            ++too_large_answers;
          } else if (!resp.empty()) {
            failures.push_back("#" + std::to_string(i) + ": " + status);
          }
        } else if (!h.expect.empty() && status != h.expect) {
          failures.push_back("#" + std::to_string(i) + ": " + status + ", want " + h.expect);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  std::string listed;
  for (size_t i = 0; i < failures.size() && i < 10; ++i) listed += "\n" + failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " unexpected answers:" << listed;
  EXPECT_GT(too_large_answers, 0);
  ASSERT_FALSE(child().WaitFor(0ms).has_value()) << child().err();
  EXPECT_EQ(child().err().find("terminate called"), std::string::npos) << child().err();
  // Still serving: a plain route, the control upgrade and the pane stream.
  EXPECT_EQ(StatusLine(Exchange(port_, Request("GET", "/devices", port_))),
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(Upgrade(port_, "").starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_TRUE(UpgradeHead(port_, std::string("/ws/panes/") + kTerminalPane, "")
                  .starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
}

// ---- One daemon per state folder, and only a regular file as the state file -----------------

TEST_F(DaemonTest, ASecondDaemonOnTheSameStateFolderExitsAndHarmsNothing) {
  WriteStateWithPane(dir_.path() + "/state.json", dir_.path());
  Start();
  // The CLI commands the first daemon resolves at its start are saved first.
  for (int i = 0; i < 1000; ++i) {
    std::string s = daemontest::ReadFile(state_);
    size_t first = s.find("\"command\": {");
    if (first != std::string::npos && s.find("\"command\": {", first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  const std::string before = daemontest::ReadFile(state_);
  ASSERT_NE(before.find(kTerminalPane), std::string::npos);
  Rorara second({"-addr", "127.0.0.1:" + std::to_string(FreePort()), "-state", state_},
                dir_.path());
  auto code = second.WaitFor(10s);
  ASSERT_TRUE(code.has_value()) << "the second daemon is still running:\n" << second.err();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(
      second.err().find("rorara: the state folder " + dir_.path() +
                        " is in use by another daemon (pid " + std::to_string(child().pid()) + ")"),
      std::string::npos)
      << second.err();
  EXPECT_EQ(second.err().find("rorara listening on"), std::string::npos);
  // The first one goes on serving, with its state file as it was.
  EXPECT_EQ(daemontest::ReadFile(state_), before);
  EXPECT_EQ(StatusLine(Exchange(port_, Request("GET", "/devices", port_))),
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(UpgradeHead(port_, std::string("/ws/panes/") + kTerminalPane, "")
                  .starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  child().Signal(SIGINT);
  EXPECT_EQ(child().Wait(), 0);
  EXPECT_NE(daemontest::ReadFile(state_).find(kTerminalPane), std::string::npos);
  // Once the first has stopped, the folder is free again.
  Start();
}

TEST(StateFile, OnlyARegularFileOrNoneIsAccepted) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir.path() + "/null.json";
  bool have_device = ::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  const std::string folder = dir.path() + "/folder.json";
  fs::create_directory(folder);
  const std::string link = dir.path() + "/link.json";
  std::ofstream(dir.path() + "/real.json") << "{}";
  fs::create_symlink(dir.path() + "/real.json", link);
  struct Case {
    std::string path;
    std::string what;
  };
  std::vector<Case> cases = {
      {fifo, "a named pipe (FIFO)"}, {folder, "a directory"}, {link, "a symbolic link"}};
  if (have_device) cases.push_back({device, "a character device"});
  for (const Case& c : cases) {
    struct stat before;
    ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
    Rorara d({"-addr", "127.0.0.1:" + std::to_string(FreePort()), "-state", c.path}, dir.path());
    auto code = d.WaitFor(10s);
    ASSERT_TRUE(code.has_value()) << c.path << " hangs the start:\n" << d.err();
    EXPECT_EQ(*code, 1) << c.path;
    EXPECT_NE(
        d.err().find("rorara: state file " + c.path + " is " + c.what + ", not a regular file"),
        std::string::npos)
        << d.err();
    EXPECT_EQ(d.err().find("rorara listening on"), std::string::npos);
    // The path is left as it was, and nothing is set aside beside it.
    struct stat after;
    ASSERT_EQ(::lstat(c.path.c_str(), &after), 0) << c.path;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.path;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.path;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().string().find(".corrupt."), std::string::npos) << e.path();
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/daemon.lock")) << "the folder was locked first";
  }
  if (!have_device) GTEST_SKIP() << "no character device could be made here (mknod refused)";
}

}  // namespace
