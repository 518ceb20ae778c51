#include "internal/plugin/grants.h"

#include <gtest/gtest.h>

namespace rorara::plugin {
namespace {

LoginGrant Login(std::string id) {
  return LoginGrant{.id = std::move(id),
                    .workspace_id = "w1",
                    .machine_id = "m_1",
                    .host = "web",
                    .source = "vault",
                    .target = "10.0.0.1:22",
                    .created_at = 1};
}

TEST(LoginGrantTest, ValidTable) {
  const auto with = [](const GrantSpec& spec, std::function<void(LoginGrant&)> edit) {
    LoginGrant g = Login(spec.Prefix() + "_0123456789abcdef");
    if (&spec == &downloadGrantSpec) g.folder = "/home/u/downloads";
    edit(g);
    return spec.valid(g).text();
  };
  struct Case {
    const GrantSpec* spec;
    std::function<void(LoginGrant&)> edit;
    std::string refusal;
  };
  const auto keep = [](LoginGrant&) {};
  for (const Case& c : std::vector<Case>{
           {&loginGrantSpec, keep, ""},
           {&readOnlyGrantSpec, keep, ""},
           {&hostGrantSpec, [](LoginGrant& g) { g.sudo = true; }, ""},
           {&downloadGrantSpec, keep, ""},
           {&hostGrantSpec, [](LoginGrant& g) { g.id = "hg_0123456789ABCDEF"; },
            "bad request: a host grant needs an id of the form hg_<16 hex>"},
           {&hostGrantSpec, [](LoginGrant& g) { g.id = "ro_0123456789abcdef"; },
            "bad request: a host grant needs an id of the form hg_<16 hex>"},
           {&loginGrantSpec, [](LoginGrant& g) { g.id = "lg_0123456789abcde"; },
            "bad request: a remembered login needs an id of the form lg_<16 hex>"},
           {&loginGrantSpec, [](LoginGrant& g) { g.id = "lg_0123456789abcdef0"; },
            "bad request: a remembered login needs an id of the form lg_<16 hex>"},
           {&readOnlyGrantSpec, [](LoginGrant& g) { g.target.clear(); },
            "bad request: a read-only grant needs a workspace, a machine, a host and a target"},
           {&hostGrantSpec, [](LoginGrant& g) { g.source = "cloud"; },
            "bad request: a host grant is for a vault or shared host"},
           {&hostGrantSpec, [](LoginGrant& g) { g.folder = "/tmp"; },
            "bad request: a host grant names no folder"},
           {&loginGrantSpec, [](LoginGrant& g) { g.replace = true; },
            "bad request: a remembered login names no folder"},
           {&downloadGrantSpec, [](LoginGrant& g) { g.folder = "downloads"; },
            "bad request: a download grant needs an absolute, clean folder"},
           {&downloadGrantSpec, [](LoginGrant& g) { g.folder = "/home/u/"; },
            "bad request: a download grant needs an absolute, clean folder"},
           {&downloadGrantSpec, [](LoginGrant& g) { g.folder = "/home/u/../v"; },
            "bad request: a download grant needs an absolute, clean folder"},
           {&downloadGrantSpec, [](LoginGrant& g) { g.folder = "/home//u"; },
            "bad request: a download grant needs an absolute, clean folder"},
           {&downloadGrantSpec, [](LoginGrant& g) { g.folder = ""; },
            "bad request: a download grant needs an absolute, clean folder"},
           {&downloadGrantSpec, [](LoginGrant& g) { g.folder = "/"; },
            "bad request: a download grant cannot name a filesystem root"},
       }) {
    EXPECT_EQ(with(*c.spec, c.edit), c.refusal);
  }
  EXPECT_TRUE(IsFolderRoot("/"));
  EXPECT_TRUE(IsFolderRoot(""));
  EXPECT_FALSE(IsFolderRoot("/home"));
}

TEST(LoginGrantTest, SetReplaceAndRevoke) {
  state::PluginSettings s;
  LoginGrant first = Login("dg_0000000000000001");
  first.folder = "/home/u/dl";
  ASSERT_TRUE(*downloadGrantSpec.applySet(first, s));
  LoginGrant other_folder = first;
  other_folder.id = "dg_0000000000000002";
  other_folder.folder = "/home/u/DL";  // names differ in case: another folder here
  ASSERT_TRUE(*downloadGrantSpec.applySet(other_folder, s));
  EXPECT_EQ(downloadGrantSpec.Held(s).size(), 2u);
  LoginGrant same = first;
  same.id = "dg_0000000000000003";
  same.replace = true;
  EXPECT_EQ(downloadGrantSpec.Replaced(downloadGrantSpec.Held(s), same), "dg_0000000000000001");
  ASSERT_TRUE(*downloadGrantSpec.applySet(same, s));
  std::vector<LoginGrant> held = downloadGrantSpec.Held(s);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].id, "dg_0000000000000002");
  EXPECT_EQ(held[1].id, "dg_0000000000000003");
  EXPECT_EQ(downloadGrantSpec.Replaced(held, same), "");  // the same id replaces nothing new

  // Same-grant sets of kinds that keep the stored one report no change.
  ASSERT_TRUE(*loginGrantSpec.applySet(Login("lg_0000000000000001"), s));
  EXPECT_FALSE(*loginGrantSpec.applySet(Login("lg_0000000000000002"), s));
  EXPECT_EQ(loginGrantSpec.Held(s)[0].id, "lg_0000000000000001");
  EXPECT_EQ(loginGrantSpec.Replaced(loginGrantSpec.Held(s), Login("lg_0000000000000002")), "");
  LoginGrant via = Login("lg_0000000000000003");
  via.via = "jump";
  EXPECT_TRUE(*loginGrantSpec.applySet(via, s));
  EXPECT_FALSE(*loginGrantSpec.applySet(std::nullopt, s));

  EXPECT_FALSE(loginGrantSpec.applyRevoke("", s));
  EXPECT_FALSE(loginGrantSpec.applyRevoke("lg_ffffffffffffffff", s));
  EXPECT_TRUE(loginGrantSpec.applyRevoke("lg_0000000000000001", s));
  EXPECT_TRUE(loginGrantSpec.applyRevoke("lg_0000000000000003", s));
  EXPECT_TRUE(s.login_grants.empty());

  std::vector<Error> problems;
  std::vector<json::Raw> kept = hostGrantSpec.keep(
      "ssh", {EncodeGrant(Login("hg_0000000000000001")), json::Raw{"[]"}}, problems);
  EXPECT_EQ(kept.size(), 1u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(
      problems[0].text().starts_with(R"(plugin "ssh": a stored host grant is not usable ()"))
      << problems[0].text();
}

TEST(SecretAndTerminalGrantTest, Rules) {
  SecretGrant g{.id = "sg_0123456789abcdef",
                .workspace_id = "w1",
                .machine_id = "m_1",
                .source = "keepass",
                .entry = "Servers/db",
                .secret = "password",
                .entry_id = "e1"};
  EXPECT_FALSE(validSecretGrant(g));
  SecretGrant bad = g;
  bad.source = "vault";
  EXPECT_EQ(validSecretGrant(bad).text(),
            "bad request: a workspace secret grant needs the source ssh or keepass");
  bad = g;
  bad.secret.clear();
  EXPECT_EQ(validSecretGrant(bad).text(),
            "bad request: a workspace secret grant needs an entry and a secret");
  bad = g;
  bad.id = "tg_0123456789abcdef";
  EXPECT_EQ(validSecretGrant(bad).text(),
            "bad request: a workspace secret grant needs an id of the form sg_<16 hex>");

  state::PluginSettings s;
  ASSERT_TRUE(*applySetSecretGrant(g, s));
  SecretGrant renamed = g;
  renamed.id = "sg_0000000000000002";
  renamed.entry_id = "e2";
  EXPECT_FALSE(*applySetSecretGrant(renamed, s));
  SecretGrant prompt = renamed;
  prompt.prompt = "PIN:";
  EXPECT_TRUE(*applySetSecretGrant(prompt, s));
  EXPECT_EQ(s.secret_grants.size(), 2u);
  EXPECT_TRUE(applyRevokeSecretGrant("sg_0123456789abcdef", s));
  EXPECT_EQ(DecodeGrants<SecretGrant>(s.secret_grants)[0].prompt, "PIN:");

  TerminalGrant t{.id = "tg_0123456789abcdef", .workspace_id = "w1", .machine_id = "m_1"};
  ASSERT_TRUE(*applySetTerminalGrant(t, s));
  t.id = "tg_0000000000000002";
  EXPECT_FALSE(*applySetTerminalGrant(t, s));
  t.machine_id.clear();
  EXPECT_EQ(applySetTerminalGrant(t, s).error().text(),
            "bad request: a terminal helper grant needs a workspace and a machine");
  EXPECT_EQ(
      *json::Encode(DecodeGrants<TerminalGrant>(s.terminal_grants)[0]),
      R"({"id":"tg_0123456789abcdef","workspace_id":"w1","machine_id":"m_1","created_at":0})");
}

TEST(BrowserLoginGrantTest, OriginsAndIdentity) {
  BrowserLoginGrant g{.id = "bl_0123456789abcdef",
                      .workspace_id = "w1",
                      .machine_id = "m_1",
                      .source = "keepass",
                      .entry = "Web/github",
                      .origin = "https://github.com",
                      .deliver = "chrome",
                      .entry_id = "e1"};
  EXPECT_FALSE(validBrowserLoginGrant(g));
  const std::string origin_msg =
      "bad request: a workspace browser login grant needs an http or https origin";
  struct Case {
    std::string origin, refusal;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://github.com/", origin_msg},
           {"https://github.com/login", origin_msg},
           {"ftp://github.com", origin_msg},
           {"https://u@github.com", origin_msg},
           {"https://GitHub.com", ""},
           {"https://github.com:8443", ""},
           {"http://intranet.example.com", ""},
           {"https://localhost",
            "bad request: a site on this machine is never covered by a "
            "workspace browser login grant"},
           {"http://127.0.0.1:8080",
            "bad request: a site on this machine is never covered by a "
            "workspace browser login grant"},
       }) {
    BrowserLoginGrant b = g;
    b.origin = c.origin;
    EXPECT_EQ(validBrowserLoginGrant(b).text(), c.refusal) << c.origin;
  }
  BrowserLoginGrant b = g;
  b.deliver = "firefox";
  EXPECT_EQ(validBrowserLoginGrant(b).text(),
            "bad request: a workspace browser login grant needs the target chrome");
  b = g;
  b.entry_id.clear();
  EXPECT_EQ(validBrowserLoginGrant(b).text(),
            "bad request: a workspace browser login grant needs an entry and its identity");

  state::PluginSettings s;
  ASSERT_TRUE(*applySetBrowserLoginGrant(g, s));
  BrowserLoginGrant later = g;
  later.id = "bl_0000000000000002";
  later.entry_id = "e2";
  later.created_at = 99;
  EXPECT_FALSE(*applySetBrowserLoginGrant(later, s));
  later.totp = true;
  EXPECT_TRUE(*applySetBrowserLoginGrant(later, s));
  EXPECT_TRUE(applyRevokeBrowserLoginGrant("bl_0000000000000002", s));
  EXPECT_TRUE(applyRevokeBrowserLoginGrant("bl_0123456789abcdef", s));
  EXPECT_TRUE(s.browser_login_grants.empty());
  EXPECT_TRUE(onThisMachine("not a url at all"));
  EXPECT_FALSE(isOrigin("HTTPS://github.com"));
}

}  // namespace
}  // namespace rorara::plugin
