// Runs the built rorara binary as users do: subcommands, the daemon's life on a loopback
// port, its HTTP routes, the peer check and the WebSocket origin rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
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
    if (!c.body.empty()) EXPECT_EQ(Body(resp), c.body) << first;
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

TEST_F(DaemonTest, ControlUpgradeFollowsTheOriginRule) {
  Start();
  struct Case {
    std::string origin;
    bool upgrades;
  };
  const Case cases[] = {{"", true},
                        {"http://localhost:1420", true},
                        {"http://127.0.0.1", true},
                        {"http://tauri.localhost", true},
                        {"tauri://localhost", true},
                        {"https://localhost", false},
                        {"http://example.com", false},
                        {"http://[::1]:1420", false},
                        {"not a url", false}};
  for (const Case& c : cases) {
    std::string resp = Upgrade(port_, c.origin);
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
    } else {
      EXPECT_TRUE(resp.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.origin << "\n" << resp;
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

}  // namespace
