// The vault document: its JSON form with unknown keys kept, times, the host lookup, KeePass
// reference checks and the deletion-record rules.
#include "internal/plugin/ssh/vault/document.h"

#include "gtest/gtest.h"

namespace rorara::plugin::ssh::vault {
namespace {

using namespace std::chrono_literals;

Time T(std::string_view text) {
  auto t = ParseTime(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Time{};
}

TEST(VaultDocument, UnknownKeysAreKeptAndSorted) {
  const std::string in =
      R"({"profiles":[{"name":"web","host":"h","port":0,"user":"u","auth":"agent",)"
      R"("updated_at":"2024-05-01T10:20:30.5+02:00","zeta":{ "a" : [1, 2] },"Name":"W"}],)"
      R"("future":"<x>","kevro":{"format":1}})";
  auto v = DecodeVault(in);
  ASSERT_TRUE(v.ok()) << v.error().text();
  ASSERT_EQ(v->profiles.size(), 1u);
  // The later of "name" and "Name" fills the field; "Name" is also kept as it stands.
  EXPECT_EQ(v->profiles[0].name, "W");
  EXPECT_EQ(v->profiles[0].extra.size(), 2u);
  auto out = EncodeVault(*v);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out,
            R"({"future":"\u003cx\u003e","kevro":{"format":1},"profiles":[{"Name":"W",)"
            R"("auth":"agent","host":"h","name":"W","port":0,)"
            R"("updated_at":"2024-05-01T10:20:30.5+02:00","user":"u","zeta":{"a":[1,2]}}]})");

  // Without unknown keys: field order, a zero time and port 0 written.
  Vault plain;
  plain.profiles.push_back(Profile{.name = "db", .auth = "key", .key_path = "/k"});
  out = EncodeVault(plain);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"profiles":[{"name":"db","host":"","port":0,"user":"","auth":"key",)"
            R"("key_path":"/k","updated_at":"0001-01-01T00:00:00Z"}]})");
  auto back = DecodeVault(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plain);
  EXPECT_FALSE(DecodeVault(R"({"profiles":[{"port":"22"}]})").ok());
  EXPECT_FALSE(DecodeVault(R"({"profiles":[{"updated_at":"yesterday"}]})").ok());
}

TEST(VaultDocument, Times) {
  for (const char* text : {"0001-01-01T00:00:00Z", "2024-02-29T23:59:59.123456789Z",
                           "1969-12-31T23:59:59.5-05:30", "2024-05-01T10:20:30+02:00"}) {
    EXPECT_EQ(FormatTime(T(text)), text);
  }
  EXPECT_EQ(FormatTime(T("2024-05-01T10:20:30.100Z")), "2024-05-01T10:20:30.1Z");
  EXPECT_TRUE(T("2024-05-01T12:00:00+02:00") == T("2024-05-01T10:00:00Z"));
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-05-01 10:20:30Z", "2024-05-01T10:20:30",
                          "2024-05-01T10:20:30.Z", "2024-13-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
}

TEST(VaultDocument, FindCloneAndAccessors) {
  Vault v;
  v.profiles = {Profile{.name = "web"}, Profile{.name = "Web"}, Profile{.name = "Straße"}};
  EXPECT_FALSE(v.Find("WEB"));
  ASSERT_TRUE(v.Find("web"));
  EXPECT_EQ(v.Find("web")->name, "web");
  // Simple case folding: ß stays ß, so only a spelling with ß finds it.
  EXPECT_FALSE(v.Find("STRASSE"));
  ASSERT_TRUE(v.Find("STRAßE"));
  EXPECT_EQ(v.Find("STRAßE")->name, "Straße");
  EXPECT_FALSE(v.Find("none"));
  Vault c = v.Clone();
  c.profiles[0].name = "changed";
  EXPECT_EQ(v.profiles[0].name, "web");
  EXPECT_EQ(*EncodeVault(Vault{}.Clone()), "{}");

  Profile p{.auth = "password", .secret = "pw"};
  EXPECT_EQ(p.SudoSecretEffective(), "pw");
  p.sudo_secret = "sudo";
  EXPECT_EQ(p.SudoSecretEffective(), "sudo");
  Profile key_only{.auth = "key", .secret = "x"};
  EXPECT_EQ(key_only.SudoSecretEffective(), "");
  EXPECT_EQ(Profile{}.PortOr22(), 22);
}

TEST(VaultDocument, KeePassReferences) {
  KeePassRef r{.db = "db1", .entry = std::string(32, 'a'), .field = "password"};
  EXPECT_EQ(r.Check(), "");
  r.title = std::string(200, 't');
  EXPECT_EQ(r.Check(), "");
  KeePassRef upper = r;
  upper.entry = "A" + std::string(31, 'a');
  EXPECT_EQ(upper.Check(), "a KeePass reference needs the entry's id");
  KeePassRef no_db = r;
  no_db.db = "";
  EXPECT_EQ(no_db.Check(), "a KeePass reference needs the database it is in");
  KeePassRef bad_field = r;
  bad_field.field = "custom:";
  EXPECT_EQ(bad_field.Check(),
            "a KeePass field is username, password, url_host, url_port or custom:<name>");
  KeePassRef two_lines = r;
  two_lines.title = "a\nb";
  EXPECT_EQ(two_lines.Check(), "a KeePass entry title is one line of at most 128 characters");

  EXPECT_TRUE(RefKindFits("secret", "password"));
  EXPECT_FALSE(RefKindFits("secret", "username"));
  EXPECT_TRUE(RefKindFits("sudo_secret", "custom:sudo"));
  EXPECT_FALSE(RefKindFits("sudo_secret", "password"));
  EXPECT_EQ(RefKindsFor("user"), "username or custom:<name>");
  EXPECT_TRUE(RefFieldOK("port"));
  EXPECT_FALSE(RefFieldOK("sudo_secret"));

  Profile p;
  p.keepass_refs["secret"].keepass = r;
  p.keepass_refs["user"] = FieldRef{};
  EXPECT_TRUE(p.Ref("secret"));
  EXPECT_FALSE(p.Ref("user"));
  EXPECT_TRUE(p.HasRefs());
  auto text = EncodeProfile(p);
  ASSERT_TRUE(text.ok());
  auto back = DecodeProfile(*text);
  ASSERT_TRUE(back.ok()) << *text;
  EXPECT_EQ(back->keepass_refs, p.keepass_refs);
}

TEST(VaultDocument, Tombstones) {
  const Time now = T("2024-05-01T10:00:00Z");
  std::vector<Tombstone> ts = {{.kind = "host", .name = "web", .at = now.plus(10min)}};
  EXPECT_TRUE(RecreateStamp(ts, "web", now) == now);
  ts[0].at = now.plus(1min);
  EXPECT_EQ(FormatTime(RecreateStamp(ts, "web", now)), "2024-05-01T10:01:00.001Z");
  EXPECT_TRUE(RecreateStamp(ts, "db", now) == now);

  ts = {{.kind = "host", .name = "web", .at = now}, {.kind = "group", .id = "g1", .at = now}};
  EXPECT_TRUE(HasTombstone(ts, "group", "g1"));
  EXPECT_FALSE(HasTombstone(ts, "host", "g1"));
  auto with = WithTombstone(ts, {.kind = "host", .name = "web", .at = now.plus(1s)});
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0].kind, "group");
  EXPECT_TRUE(holdsTombstone(with, {.kind = "host", .name = "web", .at = now}));
  EXPECT_FALSE(holdsTombstone(ts, {.kind = "host", .name = "web", .at = now.plus(1s)}));

  std::vector<Profile> profiles = {Profile{.name = "web", .updated_at = now.plus(1s)},
                                   Profile{.name = "web", .updated_at = now}};
  // The later profile of the name counts: it is not after the deletion.
  EXPECT_EQ(DropSupersededHostTombstones(ts, profiles).size(), 2u);
  std::swap(profiles[0], profiles[1]);
  EXPECT_EQ(DropSupersededHostTombstones(ts, profiles).size(), 1u);
}

}  // namespace
}  // namespace rorara::plugin::ssh::vault
