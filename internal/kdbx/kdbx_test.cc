#include "internal/kdbx/kdbx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "internal/kdbx/internal.h"
#include "internal/kdbx/kdbx_testing.h"

namespace rorara::kdbx {
namespace {

namespace fs = std::filesystem;
using testing::Cli;
using testing::HaveCli;

constexpr char kPw[] = "pw-fixture-1";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class KdbxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kdbx-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) { return (dir_ / name).string(); }
  void NeedCli() {
    if (!HaveCli()) GTEST_SKIP() << "keepassxc-cli is not installed (apt-get install keepassxc)";
  }
  // What keepassxc-cli lists of the file, one path a line.
  std::string Listed(const std::string& path, const std::string& key_file = "") {
    std::vector<std::string> args = {"ls", "-R", "-f", "-q"};
    if (!key_file.empty()) args.insert(args.end(), {"-k", key_file});
    args.push_back(path);
    auto [rc, out] = Cli(args, std::string(kPw) + "\n");
    return rc == 0 ? out : "failed: " + out;
  }
  fs::path dir_;
};

TEST_F(KdbxTest, OpensWhatKeePassXCImportedWithUniquePathsAndCodes) {
  NeedCli();
  ASSERT_FALSE(testing::ImportFixture(P("fix.kdbx"), kPw));
  Result<std::shared_ptr<DB>> db = DB::Open(P("fix.kdbx"), kPw, "");
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ((*db)->Version(), std::make_pair(3, 1));
  std::vector<Entry> entries = (*db)->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (Entry{"Root/GitHub", {"Root"}, "GitHub", "octo", true}));
  EXPECT_EQ(entries[1], (Entry{"Root/Servers/db1", {"Root", "Servers"}, "db1", "root", false}));
  EXPECT_EQ((*db)->Field("Root/GitHub", "password"), std::make_pair(std::string("hunter2"), true));
  EXPECT_FALSE((*db)->Field("Root/GitHub", "Password").second);
  EXPECT_FALSE((*db)->Field("Root/Servers/db1", "password").second);
  auto [rc, code] = Cli({"show", "-q", "-t", P("fix.kdbx"), "GitHub"}, std::string(kPw) + "\n");
  TOTPCode ours = (*db)->TOTP("Root/GitHub", std::chrono::system_clock::now());
  ASSERT_TRUE(ours.served);
  EXPECT_EQ(ours.code + "\n", code);
  EXPECT_EQ((*db)->Revision(), digest(ReadAll(P("fix.kdbx"))));

  Result<std::shared_ptr<DB>> wrong = DB::Open(P("fix.kdbx"), "nope", "");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(Is(wrong.error(), ErrDecrypt));
  EXPECT_EQ(wrong.error().text(), std::string(ErrDecrypt.text()) + " (" + P("fix.kdbx") + ")");

  (*db)->Close();
  EXPECT_TRUE((*db)->Entries().empty());
  EXPECT_EQ((*db)->Revision(), "");
}

TEST_F(KdbxTest, KeyFilesOfEveryFormOpenOnlyWithTheKey) {
  NeedCli();
  // keepassxc-cli makes its own XML 2.0 key file.
  auto [rc, out] = Cli({"db-create", "-q", "-p", "-t", "100", "--set-key-file", P("k.keyx"), P("k.kdbx")},
                       std::string(kPw) + "\n" + kPw + "\n");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(DB::Open(P("k.kdbx"), kPw, P("k.keyx")).ok());
  Result<std::shared_ptr<DB>> without = DB::Open(P("k.kdbx"), kPw, "");
  EXPECT_TRUE(!without.ok() && Is(without.error(), ErrDecrypt));
  Result<std::shared_ptr<DB>> missing = DB::Open(P("k.kdbx"), kPw, P("none.keyx"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "read key file " + P("none.keyx"));

  // The other forms give the key bytes they hold.
  const std::string key(32, '\x5a');
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {keyFileXML(key), key},
      {"<?xml version=\"1.0\"?><KeyFile><Meta><Version>1.00</Version></Meta><Key><Data>"
       "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=</Data></Key></KeyFile>",
       key},
      {key, key},
      {std::string(64, 'a'), std::string(32, '\xaa')},
      {"any other text", sha256("any other text")},
  };
  for (const Case& c : cases) {
    Result<std::string> got = keyFromKeyFile(c.content);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.content;
  }
  std::string xml = keyFileXML(key);
  EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 11);
  EXPECT_THAT(xml, ::testing::HasSubstr("\t\t\t5A5A5A5A 5A5A5A5A 5A5A5A5A"));
}

TEST_F(KdbxTest, CreatedDatabasesAndKeyFilesOpenInKeePassXC) {
  NeedCli();
  ASSERT_TRUE(NewKeyFile(P("Passwords.keyx")).ok());
  Result<bool> made = Create(P("Passwords.kdbx"), kPw, P("Passwords.keyx"), KDFCost{1 << 20, 2, 2});
  ASSERT_TRUE(made.ok()) << made.error().text();
  for (const char* f : {"Passwords.kdbx", "Passwords.keyx"}) {
    struct stat st {};
    ASSERT_EQ(::stat(P(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  auto [rc, info] = Cli({"db-info", "-q", "-k", P("Passwords.keyx"), P("Passwords.kdbx")},
                        std::string(kPw) + "\n");
  EXPECT_EQ(rc, 0) << info;
  EXPECT_THAT(info, ::testing::HasSubstr("Name: Passwords"));
  EXPECT_THAT(info, ::testing::HasSubstr("ChaCha20"));
  EXPECT_THAT(info, ::testing::HasSubstr("Argon2d"));
  Result<std::shared_ptr<DB>> db = DB::Open(P("Passwords.kdbx"), kPw, P("Passwords.keyx"));
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ((*db)->Groups(), (std::vector<std::vector<std::string>>{{"Root"}}));
  Result<bool> again = Create(P("Passwords.kdbx"), kPw, "", KDFCost{1 << 20, 2, 2});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrExists));
}

// Writes one file through every write, then asks keepassxc-cli what it holds.
void WriteAndCheck(KdbxTest& t, const std::string& path, const std::function<std::string()>& listed) {
  SCOPED_TRACE(path);
  Result<std::shared_ptr<DB>> opened = DB::Open(path, kPw, "");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::shared_ptr<DB> db = *opened;
  EntryInput in;
  in.group = {"Root"};
  in.title = "Mail";
  in.fields = {{"UserName", std::string("me"), false}, {"Password", std::string("s3cret"), false},
               {"Custom", std::string("x"), false}};
  Result<EntrySaved> saved = db->SaveEntry(db->Revision(), in);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->path, "Root/Mail");
  EXPECT_TRUE(fs::exists(path + ".session.bak"));
  EXPECT_TRUE(fs::exists(path + ".bak"));

  GroupInput g{{}, {"Root"}, "Work"};
  ASSERT_TRUE(db->SaveGroup(db->Revision(), g).ok());
  // A second entry of the same title gets " #2"; the edit moves the first into Work.
  ASSERT_TRUE(db->SaveEntry(db->Revision(), in).ok());
  EntryInput edit = in;
  edit.path = "Root/Mail";
  edit.group = {"Root", "Work"};
  edit.fields = {{"UserName", std::nullopt, false}, {"Password", std::nullopt, false}};
  Result<EntrySaved> moved = db->SaveEntry(db->Revision(), edit);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_TRUE(moved->moved);
  EXPECT_EQ(moved->changed, std::vector<std::string>{"Custom"});
  EXPECT_EQ(db->Field("Root/Work/Mail", "password").first, "s3cret");

  Result<EntrySaved> stale = db->SaveEntry("old", in);
  EXPECT_TRUE(!stale.ok() && Is(stale.error(), ErrStale));
  Result<GroupSaved> taken = db->SaveGroup(db->Revision(), GroupInput{{}, {"Root"}, "Work"});
  EXPECT_TRUE(!taken.ok() && Is(taken.error(), ErrNameTaken));
  Result<GroupSaved> under = db->SaveGroup(db->Revision(), GroupInput{{"Root", "Work"}, {"Root", "Work"}, "W"});
  ASSERT_FALSE(under.ok());
  EXPECT_EQ(under.error().text(), "a group cannot be moved under itself or one of its own groups");
  Result<EntrySaved> bad = db->SaveEntry(db->Revision(), EntryInput{"", {"Root"}, "a\nb", {}, {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrInvalid));
  EXPECT_EQ(bad.error().text(), "the title must be one line");

  Result<bool> recycled = db->DeleteEntry(db->Revision(), "Root/Mail");
  ASSERT_TRUE(recycled.ok()) << recycled.error().text();
  EXPECT_TRUE(*recycled);
  ASSERT_TRUE(db->SaveGroup(db->Revision(), GroupInput{{"Root", "Work"}, {"Root"}, "Jobs"}).ok());

  std::string got = listed();
  EXPECT_THAT(got, ::testing::HasSubstr("Jobs/Mail"));
  EXPECT_THAT(got, ::testing::HasSubstr("Recycle Bin/Mail"));
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("Work")));
  auto [rc, shown] = Cli({"show", "-q", "-s", path, "Jobs/Mail"}, std::string(kPw) + "\n");
  EXPECT_EQ(rc, 0) << shown;
  EXPECT_THAT(shown, ::testing::HasSubstr("Password: s3cret")) << Cli({"export", "-q", "-f", "xml", path}, std::string(kPw) + "\n").second;
  EXPECT_THAT(shown, ::testing::HasSubstr("UserName: me"));
  // A fresh open agrees with the handle.
  Result<std::shared_ptr<DB>> again = DB::Open(path, kPw, "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Entries(), db->Entries());
  (void)t;
}

TEST_F(KdbxTest, WritesToKdbx31AndKdbx40ReadInKeePassXC) {
  NeedCli();
  ASSERT_FALSE(testing::ImportFixture(P("v3.kdbx"), kPw));
  WriteAndCheck(*this, P("v3.kdbx"), [&] { return Listed(P("v3.kdbx")); });
  ASSERT_FALSE(testing::MakeVariant(P("v4.kdbx"), kPw, {}));
  WriteAndCheck(*this, P("v4.kdbx"), [&] { return Listed(P("v4.kdbx")); });
  ASSERT_FALSE(testing::MakeVariant(P("aes4.kdbx"), kPw, {"aes", 1000, 0, 3}));
  WriteAndCheck(*this, P("aes4.kdbx"), [&] { return Listed(P("aes4.kdbx")); });
}

// A save reads its bytes back before it replaces the file: a value protected wrongly, a
// changed field the listing does not show, or a lost protection flag fails that check.
TEST_F(KdbxTest, AReadBackMustKeepEveryValueAndItsProtection) {
  NeedCli();
  ASSERT_FALSE(testing::ImportFixture(P("fix.kdbx"), kPw));
  auto read = readDatabaseStamped(P("fix.kdbx"));
  ASSERT_TRUE(read.ok());
  auto creds = credentials(kPw, "");
  ASSERT_TRUE(creds.ok());
  auto db = decode(read->first, *creds);
  ASSERT_TRUE(db.ok()) << db.error().text();
  std::unique_ptr<Tree> wanted = newTree(**db);
  struct Case {
    const char* what;
    std::function<void(std::vector<Value>&)> change;
  };
  const Case cases[] = {
      {"unchanged", [](std::vector<Value>&) {}},
      {"password", [](std::vector<Value>& vs) {
         for (Value& v : vs) if (v.key == "Password") v.text = "hunter3";
       }},
      {"notes", [](std::vector<Value>& vs) {
         auto it = std::find_if(vs.begin(), vs.end(), [](const Value& v) { return v.key == "Notes"; });
         if (it == vs.end()) it = vs.insert(vs.end(), Value{"Notes", "", false});
         it->text += " changed";
       }},
      {"protection", [](std::vector<Value>& vs) {
         for (Value& v : vs) if (v.key == "Password") v.is_protected = false;
       }},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Database> copy = (*db)->Clone();
    std::unique_ptr<Tree> t = newTree(*copy);
    pugi::xml_node entry = t->index.at("Root/GitHub");
    std::vector<Value> values = entryValues(entry);
    c.change(values);
    setEntryValues(entry, values);
    EXPECT_EQ(sameContent(*newTree(*copy), *wanted), std::string(c.what) == "unchanged") << c.what;
  }
}

TEST_F(KdbxTest, Argon2idOpensAndKdbx41OpensButRefusesSaves) {
  NeedCli();
  ASSERT_FALSE(testing::MakeVariant(P("id.kdbx"), kPw, {"argon2id", 0, 0, 1}));
  Result<std::shared_ptr<DB>> id = DB::Open(P("id.kdbx"), kPw, "");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_THAT(Listed(P("id.kdbx")), ::testing::HasSubstr("Entry 0"));
  ASSERT_FALSE(testing::MakeVariant(P("41.kdbx"), kPw, {"argon2d", 0, 1, 1}));
  Result<std::shared_ptr<DB>> v41 = DB::Open(P("41.kdbx"), kPw, "");
  ASSERT_TRUE(v41.ok()) << v41.error().text();
  EXPECT_EQ((*v41)->Entries().size(), 1u);
  Result<bool> del = (*v41)->DeleteEntry((*v41)->Revision(), "Root/Group 0/Entry 0");
  ASSERT_FALSE(del.ok());
  EXPECT_THAT(del.error().text(), ::testing::HasSubstr("KDBX 4.1"));
}

TEST_F(KdbxTest, AnOutsideSaveIsNeverOverwritten) {
  NeedCli();
  ASSERT_FALSE(testing::ImportFixture(P("fix.kdbx"), kPw));
  std::shared_ptr<DB> db = *DB::Open(P("fix.kdbx"), kPw, "");
  const std::string rev = db->Revision();
  // Another program saves after the unlock: the save refuses before any backup.
  auto [rc, out] = Cli({"add", "-q", "-u", "x", P("fix.kdbx"), "Outside"}, std::string(kPw) + "\n");
  ASSERT_EQ(rc, 0) << out;
  Result<bool> del = db->DeleteEntry(rev, "Root/GitHub");
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(Is(del.error(), ErrChangedOnDisk));
  EXPECT_FALSE(fs::exists(P("fix.kdbx.bak")));

  // A write that lands after the last check and before the swap is put back.
  std::ofstream(P("plain")) << "ours";
  const std::string before = ReadAll(P("plain"));
  Result<Replaced> r = replaceFileChecked(
      P("plain"), "new bytes", 0600,
      [&]() -> Error {
        std::ofstream(P("plain")) << "theirs";
        return {};
      },
      digest(before));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrChangedOnDisk));
  EXPECT_EQ(ReadAll(P("plain")), "theirs");
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::EndsWith(".tmp")));
  }
}

TEST_F(KdbxTest, ReloadSwapsSameKeyContentAndRefusesAnotherKey) {
  NeedCli();
  ASSERT_FALSE(testing::ImportFixture(P("fix.kdbx"), kPw));
  std::shared_ptr<DB> db = *DB::Open(P("fix.kdbx"), kPw, "");
  Result<std::shared_ptr<DB>> same = db->Reload();
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, nullptr);
  auto [rc, out] = Cli({"add", "-q", "-u", "x", P("fix.kdbx"), "Outside"}, std::string(kPw) + "\n");
  ASSERT_EQ(rc, 0) << out;
  Result<std::shared_ptr<DB>> fresh = db->Reload();
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  ASSERT_NE(*fresh, nullptr);
  EXPECT_EQ((*fresh)->Entries().size(), 3u);
  EXPECT_NE((*fresh)->Revision(), db->Revision());

  auto [rc2, out2] = Cli({"db-edit", "-q", "-p", P("fix.kdbx")},
                         std::string(kPw) + "\nother-pw\nother-pw\n");
  ASSERT_EQ(rc2, 0) << out2;
  Result<std::shared_ptr<DB>> refused = (*fresh)->Reload();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrDecrypt));
  const ReloadError* re = As<ReloadError>(refused.error());
  ASSERT_NE(re, nullptr);
  EXPECT_FALSE(re->repeat);
  EXPECT_TRUE(re->Settled());
  ::utimensat(AT_FDCWD, P("fix.kdbx").c_str(), nullptr, 0);
  Result<std::shared_ptr<DB>> repeat = (*fresh)->Reload();
  ASSERT_FALSE(repeat.ok());
  ASSERT_NE(As<ReloadError>(repeat.error()), nullptr);
  EXPECT_TRUE(As<ReloadError>(repeat.error())->repeat);
  fs::remove(P("fix.kdbx"));
  Result<std::shared_ptr<DB>> gone = (*fresh)->Reload();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(ErrnoOf(gone.error()), ENOENT);
}

TEST(KdbxLimits, HeaderBoundsAndCeilings) {
  EXPECT_TRUE(Is(headerBounds(std::string(11, '\0')), ErrDecrypt));
  std::string kp1 = std::string("\x03\xd9\xa2\x9a\x65\xfb\x4b\xb5\x00\x00\x01\x00", 12);
  EXPECT_TRUE(Is(headerBounds(kp1 + std::string("\0\0\0", 3)), ErrDecrypt));
  // A KDBX 4 parameters field that ends before its end marker.
  std::string v4 = std::string("\x03\xd9\xa2\x9a\x67\xfb\x4b\xb5\x00\x00\x04\x00", 12);
  std::string dict("\x00\x01\x04\x01\x00\x00\x00R", 8);
  std::string field = std::string(1, kKdfParameters) + std::string("\x08\x00\x00\x00", 4) + dict;
  EXPECT_TRUE(Is(headerBounds(v4 + field + std::string("\0\0\0\0\0", 5)), ErrDecrypt));

  struct Case {
    KdfSettings s;
    std::string err;
  } cases[] = {
      {{false, "", 500000000}, ""},
      {{false, "", 500000001}, "AES-KDF rounds over 500000000"},
      {{true, kArgon2dUUID, 0, 1073741824, 64, 2, 0x13}, ""},
      {{true, kArgon2dUUID, 0, 1073741824, 65, 2, 0x13}, "Argon2 memory times iterations over 64 GiB"},
      {{true, kArgon2idUUID, 0, 1073741825, 1, 2, 0x13}, "Argon2 memory over 1024 MiB"},
      {{true, kArgon2dUUID, 0, 1024, 100001, 2, 0x13}, "Argon2 iterations over 100000"},
      {{true, kArgon2idUUID, 0, 1024, 1, 65, 0x13}, "Argon2 parallelism over 64"},
  };
  for (const Case& c : cases) {
    Error e = withinCeiling(c.s);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << e.text();
    } else {
      EXPECT_TRUE(Is(e, ErrKDFLimit));
      EXPECT_EQ(e.text(), std::string(ErrKDFLimit.text()) + ": " + c.err);
    }
  }
}

TEST(KdbxTOTP, StandardVectorsAndRefusals) {
  // The RFC 6238 vectors, 8 digits.
  const std::string k1 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const std::string k256 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";
  const std::string k512 =
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA";
  struct Case {
    int64_t t;
    std::string sha1, sha256, sha512;
  } cases[] = {{59, "94287082", "46119246", "90693936"},
               {1111111109, "07081804", "68084774", "25091201"},
               {2000000000, "69279037", "90698825", "38618901"}};
  for (const Case& c : cases) {
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(c.t));
    EXPECT_EQ(totpFromURL("otpauth://totp/x?digits=8&secret=" + k1, at)->code, c.sha1);
    EXPECT_EQ(totpFromURL("otpauth://totp/x?digits=8&algorithm=sha256&secret=" + k256, at)->code, c.sha256);
    EXPECT_EQ(totpFromURL("otpauth://TOTP/x?digits=8&algorithm=SHA512&secret=" + k512, at)->code, c.sha512);
  }
  auto boundary = std::chrono::system_clock::time_point(std::chrono::seconds(60));
  EXPECT_EQ(totpFromURL("otpauth://totp/x?secret=" + k1, boundary)->seconds_left, 30);
  EXPECT_EQ(parseTOTP("otpauth://totp/x?secret=gezd%20gnbv==")->key,
            parseTOTP("otpauth://totp/x?secret=GEZDGNBV")->key);
  struct Bad {
    std::string url, err;
  } bad[] = {
      {"otpauth://hotp/x?secret=GEZDGNBV", "unsupported otp attribute (want otpauth://totp/...)"},
      {"otpauth://totp/x?secret===", "otp attribute has no secret"},
      {"otpauth://totp/x", "otp attribute has no secret"},
      {"otpauth://totp/x?secret=GEZDGNBV&digits=5", "unsupported otp digits \"5\""},
      {"otpauth://totp/x?secret=GEZDGNBV&period=0", "unsupported otp period \"0\""},
      {"otpauth://totp/x?secret=GEZDGNBV&algorithm=md5", "unsupported otp algorithm \"md5\""},
  };
  for (const Bad& b : bad) {
    Result<TOTPSpec> r = parseTOTP(b.url);
    ASSERT_FALSE(r.ok()) << b.url;
    EXPECT_EQ(r.error().text(), b.err);
  }
  EXPECT_EQ(hotp(1, "12345678901234567890", 1, 10).size(), 10u);
}

TEST(KdbxNames, CheckName) {
  EXPECT_FALSE(checkName("title", std::string(256, 'a')));
  EXPECT_EQ(checkName("title", std::string(257, 'a')).text(), "the title is longer than 256 characters");
  EXPECT_FALSE(checkName("title", "a\tb"));
  EXPECT_EQ(checkName("title", "a\x01").text(), "the title holds a character a KeePass file cannot store");
  EXPECT_EQ(checkName("title", "a\xef\xbf\xbe").text(),
            "the title holds a character a KeePass file cannot store");
  EXPECT_EQ(checkName("group name", "   ").text(), "the group name is required");
}

}  // namespace
}  // namespace rorara::kdbx
