// Host resolution: borrowed credentials and their cycles, jump chains, their cycles and
// length bound, machine routes as seen from each machine, and team hosts.
#include "gtest/gtest.h"
#include "internal/plugin/ssh/vault/document.h"

namespace rorara::plugin::ssh::vault {
namespace {

Profile H(std::string name, std::string jump = "", std::string local_to = "") {
  Profile p;
  p.name = std::move(name);
  p.host = p.name + ".lan";
  p.user = "u-" + p.name;
  p.auth = "agent";
  p.jump_host = std::move(jump);
  p.local_to = std::move(local_to);
  return p;
}

std::vector<std::string> Names(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const Profile& p : ps) out.push_back(p.name);
  return out;
}

TEST(VaultResolve, Credentials) {
  Vault v;
  Profile web = H("web");
  web.credentials_from = "base";
  web.run_as = "deploy";
  Profile base = H("base");
  base.credentials_from = "root";
  Profile root = H("root");
  root.auth = "password";
  root.secret = "pw";
  root.port = 2222;
  v.profiles = {web, base, root};
  auto r = v.Resolve("WEB");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->name, "web");
  EXPECT_EQ(r->host, "root.lan");
  EXPECT_EQ(r->port, 2222);
  EXPECT_EQ(r->secret, "pw");
  EXPECT_EQ(r->run_as, "deploy");  // not borrowed

  v.profiles[2].credentials_from = "web";
  r = v.Resolve("web");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "credentials cycle: profile \"root\" borrows credentials from \"web\", which is "
            "already in the chain");
  v.profiles[2].credentials_from = "gone";
  EXPECT_EQ(v.Resolve("web").error().text(),
            "profile \"root\" borrows credentials from \"gone\", which does not exist");
  EXPECT_EQ(v.Resolve("nope").error().text(), "no host profile named \"nope\"");
}

TEST(VaultResolve, JumpChains) {
  Vault v;
  v.profiles = {H("a", "b"), H("b", "a")};
  auto r = v.Resolve("a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "resolve jump host \"b\" for \"a\": resolve jump host \"a\" for \"b\": jump host "
            "cycle through \"a\"");

  // 64 hosts in a row resolve; a 65th is one too many.
  v.profiles.clear();
  for (int i = 0; i < 64; ++i) {
    v.profiles.push_back(H("h" + std::to_string(i), i < 63 ? "h" + std::to_string(i + 1) : ""));
  }
  r = v.Resolve("h0");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->jumps.size(), 63u);
  EXPECT_EQ(r->jumps.front().name, "h63");  // first hop first
  EXPECT_EQ(r->jumps.back().name, "h1");
  // Each hop's own hops stand before it in the list; it carries none itself.
  for (const Profile& hop : r->jumps) EXPECT_TRUE(hop.jumps.empty()) << hop.name;
  v.profiles.back().jump_host = "h64";
  v.profiles.push_back(H("h64"));
  r = v.Resolve("h0");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("the jump chain of \"h64\" is too long (over 64 hops)"),
            std::string::npos)
      << r.error().text();
}

TEST(VaultResolve, MachineRoutes) {
  Vault v;
  v.machines["m_1"] = MachineEntry{.name = "office", .ssh_host = "gate"};
  v.machines["m_2"] = MachineEntry{.name = "laptop"};
  Profile gate = H("gate", "edge");
  Profile edge = H("edge");
  Profile db = H("db", "inner", "m_1");
  Profile inner = H("inner");
  v.profiles = {gate, edge, db, inner};

  auto r = v.Resolve("db");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Names(r->jumps), (std::vector<std::string>{"inner"}));
  EXPECT_FALSE(r->route);
  EXPECT_EQ(r->route_error, "");

  r = v.ResolveOn("db", "m_3");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Names(r->jumps), (std::vector<std::string>{"edge", "gate", "inner"}));
  ASSERT_TRUE(r->route);
  EXPECT_EQ(*r->route, (LocalRoute{"m_1", "gate", 2}));

  r = v.ResolveOn("db", "m_1");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->route);
  r = v.ResolveDirect("db", "m_3");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->route);
  EXPECT_EQ(Names(r->jumps), (std::vector<std::string>{"inner"}));

  // A machine nobody can reach, named by its entry, then by its id.
  v.profiles[2].local_to = "m_2";
  r = v.ResolveOn("db", "m_3");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->route_error,
            "other machines can't reach \"laptop\" yet: no host is set to reach that machine "
            "over SSH");
  v.profiles[2].local_to = "m_9";
  EXPECT_EQ(v.ResolveOn("db", "m_3")->route_error,
            "other machines can't reach \"m_9\" yet: no host is set to reach that machine over "
            "SSH");
  // A broken route host.
  v.profiles[2].local_to = "m_1";
  v.profiles[0].jump_host = "missing";
  EXPECT_EQ(v.ResolveOn("db", "m_3")->route_error,
            "the route to \"office\" through \"gate\" is broken: resolve jump host \"missing\" "
            "for \"gate\": no host profile named \"missing\"");

  // Two branches through one host: the route host and the jump host both jump through j.
  Vault two;
  two.machines["m_1"] = MachineEntry{.ssh_host = "route"};
  two.profiles = {H("x", "jump", "m_1"), H("route", "j"), H("jump", "j"), H("j")};
  r = two.ResolveOn("x", "m_2");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Names(r->jumps), (std::vector<std::string>{"j", "route", "j", "jump"}));
}

TEST(VaultResolve, TeamHosts) {
  Vault v;
  Profile hop = H("hop");
  hop.local_to = "m_1";
  hop.local_to_name = "office\x07";
  v.profiles = {H("web", "hop"), hop};
  auto r = v.ResolveShared("web");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->route_error, "routes are personal; this team host is marked local to \"office\"");
  EXPECT_FALSE(v.ResolveShared("none").ok());
}

}  // namespace
}  // namespace rorara::plugin::ssh::vault
