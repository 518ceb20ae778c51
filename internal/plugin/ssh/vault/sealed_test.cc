// Sealed files against an independent python3 scrypt + AES-GCM fixture both ways, the open
// refusals in their order and wording, and the three writes with their modes.
#include "internal/plugin/ssh/vault/sealed.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"
#include "internal/daemontest/sshd.h"

namespace rorara::plugin::ssh::vault {
namespace {

namespace fs = std::filesystem;
using daemontest::ReadFile;

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The fixture's answer for a file: the payload in hex, "wrong" or "header".
std::string FixtureOpen(const std::string& dir, const std::string& magic,
                        const std::string& pass, const std::string& file) {
  std::string out = dir + "/fixture.out";
  daemontest::RunQuiet({"sh", "-c",
                        "python3 " RORARA_SOURCE_DIR
                        "/internal/plugin/ssh/vault/testdata/seal.py open '" +
                            magic + "' '" + pass + "' '" + file + "' > '" + out + "'"});
  std::string got = ReadFile(out);
  while (!got.empty() && got.back() == '\n') got.pop_back();
  return got;
}

TEST(Sealed, OpensAndSealsLikeTheFixture) {
  daemontest::TempDir dir;
  Vault v;
  v.profiles.push_back(Profile{.name = "web", .host = "10.0.0.5", .auth = "agent"});
  const std::string payload = *EncodeVault(v);
  auto sealed = Seal("pass phrase ü", v);
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  EXPECT_EQ(sealed->size(), payload.size() + 51);
  EXPECT_EQ(sealed->substr(0, 7), "ZSSHV1\n");
  auto again = Seal("pass phrase ü", v);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*sealed, *again);  // a fresh salt and nonce each time
  const std::string file = dir.path() + "/v.enc";
  ASSERT_FALSE(WriteSealed(file, *sealed));
  EXPECT_EQ(FixtureOpen(dir.path(), "ZSSHV1", "pass phrase ü", file), Hex(payload));
  EXPECT_EQ(FixtureOpen(dir.path(), "ZSSHV1", "other", file), "wrong");

  // The fixture seals, we open; an empty secret is a 50-byte envelope.
  const std::string theirs = dir.path() + "/s.enc";
  ASSERT_EQ(daemontest::RunQuiet({"python3",
                                  RORARA_SOURCE_DIR "/internal/plugin/ssh/vault/testdata/seal.py",
                                  "seal", "KVSK1", "team pass", Hex("the team's secret"), theirs}),
            0);
  auto opened = OpenSecret(ReadFile(theirs), "team pass");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, "the team's secret");
  auto empty = SealSecret("p", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 50u);
  auto back = OpenSecret(*empty, "p");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "");
}

TEST(Sealed, OpenRefusals) {
  auto vault = Seal("p", Vault{});
  auto secret = SealSecret("p", "a secret long enough to pass the size check....");
  ASSERT_TRUE(vault.ok() && secret.ok());
  struct Case {
    std::string data;
    bool as_secret;
    const Error* sentinel;
    std::string text;
  } cases[] = {
      {std::string(50, 'x'), false, &ErrTruncated, "read vault: vault file is truncated"},
      {"ZSSHV1\n" + std::string(44, 'x'), false, &ErrWrongPassphrase,
       "unlock vault: wrong passphrase, or the vault file has been altered"},
      {*secret, false, &ErrBadHeader, "read vault: not an zorvi-ssh vault file"},
      {*vault, true, &ErrBadHeader, "read sealed secret: not an zorvi-ssh vault file"},
      {std::string(49, 'x'), true, &ErrTruncated, "read sealed secret: vault file is truncated"},
  };
  for (const Case& c : cases) {
    Error err = c.as_secret ? OpenSecret(c.data, "p").error() : LoadBytes(c.data, "p").error();
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.text(), c.text);
    EXPECT_TRUE(Is(err, *c.sentinel)) << c.text;
  }
  // One flipped bit anywhere after the magic line.
  for (size_t at : {size_t(7), size_t(7 + 16), size_t(7 + 28), vault->size() - 1}) {
    std::string bad = *vault;
    bad[at] ^= 0x01;
    auto r = LoadBytes(bad, "p");
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_TRUE(Is(r.error(), ErrWrongPassphrase)) << at;
  }
  // A payload that is not a vault document.
  auto not_json = SealSecret("p", "x");
  std::string as_vault = "ZSSHV1\n" + not_json->substr(6);
  auto undecodable = LoadBytes(as_vault, "p");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().text().rfind("decode vault payload: ", 0), 0u)
      << undecodable.error().text();
  auto opened = LoadBytes(*vault, "p");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, Vault{});
  auto wrong = OpenSecret(*secret, "q");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(),
            "open sealed secret: wrong passphrase, or the vault file has been altered");
}

mode_t Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

bool NoTemporaries(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".vault-", 0) == 0) return false;
  }
  return true;
}

TEST(Sealed, WritesAndModes) {
  daemontest::TempDir dir;
  // WriteSealed makes the folder; the file is 0600.
  const std::string own = dir.path() + "/a/b/vault.enc";
  ASSERT_FALSE(WriteSealed(own, "one"));
  EXPECT_EQ(ReadFile(own), "one");
  EXPECT_EQ(Mode(own), 0600u);
  EXPECT_EQ(Mode(dir.path() + "/a/b"), 0700u);

  // Replacing a team file keeps the mode it has.
  const std::string team = dir.path() + "/team.enc";
  std::ofstream(team) << "old";
  ::chmod(team.c_str(), 0640);
  ASSERT_FALSE(WriteSealedInExistingDir(team, "new"));
  EXPECT_EQ(ReadFile(team), "new");
  EXPECT_EQ(Mode(team), 0640u);
  Error err = WriteSealedInExistingDir(dir.path() + "/missing/team.enc", "x");
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(dir.path() + "/missing"));
  EXPECT_EQ(err.text().rfind("write vault " + dir.path() + "/missing/team.enc: ", 0), 0u);
  err = WriteSealedInExistingDir(team + "/x.enc", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write vault " + team + "/x.enc: " + team + " is not a folder");

  // Create: a new name is made 0600; an existing one is refused and left as it was.
  const std::string fresh = dir.path() + "/fresh.enc";
  ASSERT_FALSE(CreateSealedInExistingDir(fresh, "first"));
  EXPECT_EQ(ReadFile(fresh), "first");
  EXPECT_EQ(Mode(fresh), 0600u);
  err = CreateSealedInExistingDir(fresh, "second");
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), EEXIST);
  EXPECT_EQ(ReadFile(fresh), "first");
  EXPECT_TRUE(NoTemporaries(dir.path()));
}

}  // namespace
}  // namespace rorara::plugin::ssh::vault
