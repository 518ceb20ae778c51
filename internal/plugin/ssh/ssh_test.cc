// Unit tables of the pure parts: ~/.ssh/config reading, list lines, argument refusals, the
// argv and its safety checks, the outcome record, the tails, sudo planning and the marker
// filter, and the host-key reading of ssh's stderr.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/plugin/ssh/ssh.h"

namespace rorara::plugin::ssh {
namespace {

Profile P(std::string name, std::string host, int64_t port = 0) {
  Profile p;
  p.name = std::move(name);
  p.host = std::move(host);
  p.port = port;
  return p;
}

TEST(SSHConfig, ReadsLiteralHostsForgivingly) {
  const std::string text =
      "HostName early\n"
      "Host web db\r\n"
      "  HostName 10.0.0.5\n"
      "  Port 2200\n"
      "  Port=2222\n"
      "Host *\n  User star\n"
      "Host !neg plain\n"
      "  USER \"a b\"\n"
      "  IdentityFile ~/.ssh/id\n"
      "Match all\n  User leaked\n"
      "Host y\n"
      "Host broken\n  User \"x\n"
      "Host tilde\n  IdentityFile ~\n";
  auto hosts = parseSSHConfig(text, "/h");
  ASSERT_TRUE(hosts.ok()) << hosts.error().text();
  ASSERT_EQ(hosts->size(), 5u);
  EXPECT_EQ((*hosts)[0].name, "web");
  EXPECT_EQ((*hosts)[1].name, "db");
  EXPECT_EQ((*hosts)[1].host, "10.0.0.5");
  EXPECT_EQ((*hosts)[1].port, 2222);
  EXPECT_EQ((*hosts)[1].auth, "agent");
  EXPECT_EQ((*hosts)[2].name, "plain");
  EXPECT_EQ((*hosts)[2].user, "a b");
  EXPECT_EQ((*hosts)[2].auth, "key");
  EXPECT_EQ((*hosts)[2].key_path, "/h/.ssh/id");
  EXPECT_EQ((*hosts)[3].name, "y");
  EXPECT_EQ((*hosts)[3].user, "");
  EXPECT_EQ((*hosts)[3].host, "y");
  EXPECT_EQ((*hosts)[4].key_path, "/h");
}

TEST(HostLines, ListLinesAndNames) {
  Host h{.profile = P("web", "10.0.0.5"), .source = "vault"};
  h.profile.user = "root";
  h.profile.auth = "agent";
  EXPECT_EQ(h.listLine(), "web  root@10.0.0.5:22  auth=agent  source=vault");
  h.profile.name = "a\tb";
  h.profile.notes = "first\r\nsecond\r\n\r\n\r\n";
  h.profile.tags = {"x", "y"};
  EXPECT_EQ(h.listLine(),
            "\"a b\"  root@10.0.0.5:22  auth=agent tags=x,y notes=first (+1 lines)  source=vault");
  EXPECT_EQ(notesMarker(std::string(100, 'n')), std::string(80, 'n') + "...");
  HostSet set{.hosts = {Host{.profile = P("Web1", "a")}, Host{.profile = P("db", "b")}}};
  set.hosts[1].profile.tags = {"WEBBY"};
  EXPECT_EQ(set.filter("  web ").hosts.size(), 2u);
  EXPECT_EQ(set.filter("zz").hosts.size(), 0u);
}

TEST(RunArgs, Refusals) {
  struct Case {
    std::string raw, text, next;
  } cases[] = {
      {"", "host and command are required: bad request",
       "give host (a name from ssh_list_hosts) and a non-empty command"},
      {"null", "host and command are required: bad request",
       "give host (a name from ssh_list_hosts) and a non-empty command"},
      {R"({"host":"h","command":" "})", "host and command are required: bad request",
       "give host (a name from ssh_list_hosts) and a non-empty command"},
      {R"({"host":"h","command":"c","Timeout":5})", "ssh_run does not take Timeout: bad request",
       "ssh_run has no time limit argument: it uses the plugin's Timeout setting; run longer "
       "work with in_pane=true, or use ssh_run_fleet, which takes timeout_seconds"},
      {R"({"host":"h","command":"c","zz":1,"cwd":"/"})",
       "ssh_run does not take cwd, zz: bad request",
       "ssh_run runs in the host's working directory setting; to run elsewhere, start the "
       "command with cd <dir> &&"},
      {R"({"host":"h","command":"c","a b":1})",
       "ssh_run does not take a parameter with an unusual name: bad request",
       "ssh_run takes host, command, sudo, in_pane"},
      {"[1]", "", "send the arguments as one JSON object with the parameters ssh_run lists"},
  };
  for (const Case& c : cases) {
    auto r = decodeRunArgs(c.raw);
    ASSERT_FALSE(r.ok()) << c.raw;
    auto ex = ExecutionOf(r.error());
    ASSERT_TRUE(ex) << c.raw;
    EXPECT_EQ(ex->phase, "refused");
    EXPECT_EQ(ex->started, "no");
    EXPECT_EQ(ex->next, c.next) << c.raw;
    if (!c.text.empty()) EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(Is(r.error(), ErrBadInput)) << c.raw;
  }
  auto ok = decodeRunArgs(R"({"Host":"h","command":"c","Reason":"r","request_id":"x"})");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->host, "h");
  auto big = decodeRunArgs(R"({"host":"h","command":")" + std::string(30721, 'x') + "\"}");
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().text().find("30721 bytes, over the 30720"), std::string::npos);
}

TEST(SSHArgv, ShapesAndRefusals) {
  Profile p = P("web", "h", 2222);
  p.user = "u";
  p.auth = "key";
  p.key_path = "/k";
  Profile j1 = P("b", "bastion");
  j1.user = "admin";
  p.jumps = {j1, P("g", "gw", 2200)};
  auto argv = sshArgv(p, "uptime");
  ASSERT_TRUE(argv.ok()) << argv.error().text();
  EXPECT_EQ(*argv, (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
                                             "-o", "StrictHostKeyChecking=yes", "-p", "2222",
                                             "-i", "/k", "-J", "admin@bastion:22,gw:2200", "--",
                                             "u@h", "uptime"}));
  Profile agent = P("a", "h", 22);
  agent.auth = "agent";
  agent.key_path = "/k";
  EXPECT_EQ(destinationArgs(agent), std::vector<std::string>{});

  struct Bad {
    Profile p;
    std::string text;
  };
  Profile opt = P("x", "-oProxyCommand=x");
  Profile user = P("x", "h");
  user.user = "a,b";
  Profile at = P("x", "u@h");
  Profile hop = P("x", "h");
  hop.jumps = {P("j", "j:1")};
  Profile port = P("x", "h", 65536);
  Profile route = P("x", "h");
  route.route_error = "no route";
  Bad bad[] = {
      {opt, "host x has an unusable host: it starts with a hyphen"},
      {user, "host x has an unusable user: it starts with a hyphen"},
      {at, "host x has an unusable address: it holds \"@\""},
      {hop, "host x has an unusable host in jump 1: a jump hop"},
      {port, "host x has port 65536, which is not a port: bad request"},
      {route, "host x: no route: bad request"},
      {P("x", ""), "host x has no address to connect to: bad request"},
  };
  for (const Bad& b : bad) {
    Error err = checkArgvSafe(b.p);
    EXPECT_EQ(err.text().rfind(b.text, 0), 0u) << err.text();
    EXPECT_TRUE(Is(err, ErrBadInput));
  }
  EXPECT_EQ(remoteCommand("/srv/it's", "uptime"), "cd '/srv/it'\\''s' && uptime");
  EXPECT_EQ(remoteCommand("", "uptime"), "uptime");
}

TEST(Outcome, ExitRecords) {
  Host web{.profile = P("web", "WEB1")};
  EXPECT_FALSE(exitExecution(web, RunResult{.exit_code = 0}));
  auto one = exitExecution(web, RunResult{.exit_code = 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->phase, "exited");
  EXPECT_EQ(one->started, "yes");
  EXPECT_EQ(one->exit_code, 1);
  auto gone = exitExecution(
      web, RunResult{.exit_code = 255, .stderr_text = "Connection to web1 closed by remote host.\n"});
  EXPECT_EQ(gone->phase, "disconnected");
  auto other = exitExecution(
      web, RunResult{.exit_code = 255, .stderr_text = "Connection to db closed by remote host.\n"});
  EXPECT_EQ(other->phase, "exited");
  EXPECT_EQ(exitExecution(web, RunResult{.exit_code = 255,
                                         .stderr_text = "client_loop: send disconnect: Broken\n"})
                ->phase,
            "disconnected");
  const std::string refused = "ssh: connect to host web1 port 22: Connection refused\r\n";
  auto conn = exitExecution(web, RunResult{.exit_code = 255, .stderr_text = refused});
  EXPECT_EQ(conn->started, "unknown");
  EXPECT_EQ(conn->next.rfind("stderr shows ssh failing", 0), 0u);
  auto mixed =
      exitExecution(web, RunResult{.exit_code = 255, .stderr_text = refused + "remote line\n"});
  EXPECT_EQ(mixed->started, "yes");
  Host dir{.profile = P("d", "h")};
  dir.profile.dir = "/srv/it's";
  auto cd = exitExecution(
      dir, RunResult{.exit_code = 2, .stderr_text = "sh: cd: /srv/it's: No such file or directory"});
  EXPECT_NE(cd->next.find("'/srv/it'\\''s'"), std::string::npos) << cd->next;
  EXPECT_EQ(timedOutError(std::chrono::milliseconds(1500), "o", "e").text(),
            "timed out after 1s\noe");
}

TEST(Outcome, TailKeepsTheEnd) {
  TailWriter whole;
  whole.Write(std::string(65536, 'a'));
  EXPECT_EQ(whole.text(), std::string(65536, 'a'));
  TailWriter cut;
  cut.Write("b");
  cut.Write(std::string(65536, 'a'));
  EXPECT_EQ(cut.text(), "[trimmed to the last 64 KiB]\n" + std::string(65536, 'a'));
  TailWriter rune(4);
  rune.Write("x\xc3\xa9" "abc");  // the cut falls inside é
  EXPECT_EQ(rune.text(), "[trimmed to the last 64 KiB]\nabc");
}

TEST(Sudo, PlansAndMarkers) {
  Profile p = P("h", "a");
  EXPECT_EQ(planSudoWith("ls", false, "M", p)->command, "ls");
  EXPECT_EQ(planSudoWith("ls", true, "M", p).error().text(),
            "host h has no sudo_mode: set sudo_mode to nopasswd or password in zorvi-ssh to run "
            "sudo there: bad request");
  p.sudo_mode = "NOPASSWD";
  EXPECT_EQ(planSudoWith("ls", true, "M", p).error().text(),
            "host h has an unknown sudo_mode \"NOPASSWD\", want nopasswd or password: bad request");
  p.sudo_mode = "nopasswd";
  EXPECT_EQ(planSudoWith("it's", true, "M", p)->command, "sudo -n -- sh -c 'it'\\''s'");
  p.sudo_mode = "password";
  p.auth = "key";
  EXPECT_FALSE(planSudoWith("ls", true, "M", p).ok());
  p.auth = "password";
  p.secret = "pw";
  auto plan = planSudoWith("ls", true, "M", p);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->command, "LC_ALL=C sudo -S -p 'M' -- sh -c 'ls'");
  EXPECT_EQ(plan->secret, "pw");
  auto m = sudoMarker();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 30u);

  const std::string marker = "KEVRO_SSH_SUDO_PROMPT_0123abcd";
  TailWriter tail;
  MarkerWriter w(marker, tail);
  w.Write("before " + marker.substr(0, 10));
  w.Write(marker.substr(10) + " after");
  w.flush();
  EXPECT_EQ(tail.text(), "before  after");
  EXPECT_EQ(w.count(), 1);
  std::string five;
  for (int i = 0; i < 5; ++i) five += marker;
  w.Write(five);
  EXPECT_EQ(w.count(), 6);
  int hits = 0;
  while (w.hits().TryRecv()) ++hits;
  EXPECT_EQ(hits, 4);
}

TEST(HostKeys, NamesAndStderrReading) {
  EXPECT_EQ(knownHostsName(P("b", "Build-01")), "build-01");
  EXPECT_EQ(knownHostsName(P("b", "Build-01", 2222)), "[build-01]:2222");
  EXPECT_EQ(dialAddr(P("b", "::1", 22)), "[::1]:22");
  EXPECT_EQ(knownHostsName(P("b", "::1", 22)), "::1");
  EXPECT_EQ(knownHostsName(P("b", "fe80::1", 2200)), "[fe80::1]:2200");
  const std::string changed =
      "Host key for [web1]:2222 has changed and you have requested strict checking.\n"
      "Host key verification failed.\n";
  auto r = systemHostKeyRefusal(P("w", "WEB1", 2222), changed);
  ASSERT_TRUE(r);
  EXPECT_TRUE(As<HostKeyRefusal>(*r)->changed);
  EXPECT_TRUE(Is(*r, ErrNotReady));
  EXPECT_EQ(r->text().rfind("host key for [web1]:2222 changed: ", 0), 0u) << r->text();
  EXPECT_FALSE(systemHostKeyRefusal(P("o", "other", 2222), changed));
  EXPECT_FALSE(systemHostKeyRefusal(P("w", "WEB1", 2222), "Host key for [web1]:2222 has changed"));
}

}  // namespace
}  // namespace rorara::plugin::ssh
