#include "internal/plugin/keepass/keepass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/kdbx/kdbx_testing.h"
#include "internal/plugin/context.h"

namespace rorara::plugin::keepass {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using kdbx::testing::Cli;

class KeePassPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kdbx::testing::HaveCli()) GTEST_SKIP() << "keepassxc-cli is not installed (apt-get install keepassxc)";
    home_ = fs::temp_directory_path() / ("keepass-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_ / "state");
    ASSERT_FALSE(kdbx::testing::ImportFixture(H("fix.kdbx"), "pw-fixture-1"));
    p_ = Plugin::New({.home = home_.string(),
                      .state_dir = (home_ / "state").string(),
                      .now = {},
                      .after_func = [](std::chrono::nanoseconds, std::function<void()>) {
                        return std::shared_ptr<Timer>(std::make_shared<noTimer>());
                      }});
    p_->SetCostsForTest({1 << 20, 2, 1}, {1, 1024, 1});
    ctx_ = WithCaller(CallContext(), "test-client");
  }
  void TearDown() override { fs::remove_all(home_); }
  std::string H(const std::string& name) { return (home_ / name).string(); }
  plugin::Result Act(const std::string& name, const Inputs& in = {}) {
    rorara::Result<plugin::Result> r = p_->Action(ctx_, name, in);
    last_error_ = r.ok() ? "" : r.error().text();
    return r.ok() ? *r : plugin::Result{};
  }
  std::string CallText(const std::string& tool, const std::string& args, const std::string& ws = "") {
    WorkspaceRef ref;
    ref.id = ws;
    rorara::Result<CallResult> r = p_->Call(ctx_, tool, args, ref);
    return r.ok() ? r->text : "error: " + r.error().text();
  }
  struct noTimer : Timer {
    void Stop() override {}
  };
  fs::path home_;
  std::shared_ptr<Plugin> p_;
  CallContext ctx_;
  std::string last_error_;
};

TEST_F(KeePassPluginTest, SettingsStatusUnlockAndLock) {
  EXPECT_EQ(p_->Status(ctx_).summary, "No database chosen");
  EXPECT_EQ(p_->Configure({{"idle_seconds", 29.0}}).text(),
            "keepass setting idle_seconds must be a number from 30 to 86400: bad request");
  EXPECT_EQ(p_->Configure({{"idle_seconds", std::string("600")}}).text(),
            "keepass setting idle_seconds must be a number from 30 to 86400: bad request");
  ASSERT_FALSE(p_->Configure({{"database_path", std::string("  ~/fix.kdbx ")}}));
  plugin::Status st = p_->Status(ctx_);
  EXPECT_EQ(st.state, "locked");
  EXPECT_EQ(st.summary, "Database locked");
  EXPECT_THAT(st.detail, ::testing::MatchesRegex(
                             H("fix.kdbx") + ", modified [0-9-]+T[0-9:]+Z\\. Unlock it with the master password\\."));

  plugin::Result ask = Act("unlock");
  EXPECT_EQ(ask.kind, "needs_input");
  ASSERT_TRUE(ask.field);
  EXPECT_EQ(ask.field->key, "password");
  EXPECT_EQ(ask.field->title, "KeePass master password");
  EXPECT_TRUE(ask.field->secret);
  Act("unlock", {{"password", "nope"}});
  EXPECT_EQ(last_error_, "wrong master password or key file: bad request");
  EXPECT_EQ(p_->UnlockGeneration(), 0u);
  EXPECT_EQ(Act("unlock", {{"password", "pw-fixture-1"}}).message, "KeePass unlocked, 2 entries");
  EXPECT_EQ(p_->UnlockGeneration(), 1u);
  EXPECT_EQ(Act("unlock", {{"password", "pw-fixture-1"}}).message, "KeePass is already unlocked");
  EXPECT_EQ(p_->Status(ctx_).summary, "2 entries");
  // The same settings keep it open; any change locks.
  ASSERT_FALSE(p_->Configure({{"database_path", std::string("~/fix.kdbx")}}));
  EXPECT_EQ(p_->UnlockGeneration(), 1u);
  ASSERT_FALSE(p_->Configure({{"database_path", std::string("~/fix.kdbx")},
                              {"clipboard_clear_seconds", 10.0}}));
  EXPECT_EQ(p_->UnlockGeneration(), 0u);
  Act("unlock", {{"password", "pw-fixture-1"}});
  EXPECT_EQ(p_->UnlockGeneration(), 2u);
  EXPECT_EQ(Act("lock").message, "KeePass locked");
  EXPECT_EQ(Act("lock").message, "KeePass locked");
  Act("x");
  EXPECT_EQ(last_error_, "keepass has no action \"x\": not found");
}

TEST_F(KeePassPluginTest, CopiesAndAgentToolsNeverShowAValue) {
  ASSERT_FALSE(p_->Configure({{"database_path", std::string("~/fix.kdbx")}}));
  EXPECT_EQ(CallText("keepass_ls", "{}"), "error: KeePass is locked: not ready");
  EXPECT_THAT(CallText("keepass_status", ""), ::testing::MatchesRegex(
                  R"(\{"unlocked":false,"database_present":true,"modified":"[0-9-]+T[0-9:]+Z"\})"));
  Act("unlock", {{"password", "pw-fixture-1"}});
  rorara::Result<plugin::Result> copy =
      p_->Run(ctx_, "copy_password", Option{.id = "Root/GitHub"}, {}, {});
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->kind, "clipboard");
  EXPECT_EQ(copy->value, "hunter2");
  EXPECT_EQ(copy->label, "Password for Root/GitHub");
  EXPECT_EQ(copy->clear_after_seconds, 30);
  EXPECT_EQ(copy->audit_summary, "copied password of Root/GitHub");
  rorara::Result<plugin::Result> none =
      p_->Run(ctx_, "copy_password", Option{.id = "Root/Servers/db1"}, {}, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "Root/Servers/db1 has no password: not found");
  rorara::Result<plugin::Result> code = p_->Run(ctx_, "copy_totp", Option{.id = "Root/GitHub"}, {}, {});
  ASSERT_TRUE(code.ok());
  auto [rc, want] = Cli({"show", "-q", "-t", H("fix.kdbx"), "GitHub"}, "pw-fixture-1\n");
  EXPECT_EQ(code->value + "\n", want);
  EXPECT_LE(code->clear_after_seconds, 30);
  rorara::Result<std::vector<Option>> codes = p_->Options(ctx_, "codes", "", {});
  ASSERT_TRUE(codes.ok());
  ASSERT_EQ(codes->size(), 1u);
  EXPECT_EQ((*codes)[0].fields.back().label, "Code valid for");
  rorara::Result<std::vector<Option>> pws = p_->Options(ctx_, "passwords", "SERVERS", {});
  ASSERT_TRUE(pws.ok());
  ASSERT_EQ(pws->size(), 1u);
  EXPECT_EQ((*pws)[0].disabled_reason, "No password");

  EXPECT_EQ(CallText("keepass_ls", ""), "Root/GitHub\tocto\t[totp]\nRoot/Servers/db1\troot\n");
  EXPECT_EQ(CallText("keepass_ls", R"({"filter":"zz"})"), "no entries match");
  WorkspaceRef ws;
  EXPECT_EQ(p_->Call(ctx_, "keepass_ls", R"({"filter":"zz"})", ws)->audit_summary, "listed 0 entries");
  EXPECT_THAT(CallText("keepass_status", "{}"), ::testing::MatchesRegex(
                  R"(\{"unlocked":true,"database_present":true,"modified":"[0-9-]+T[0-9:]+Z","entries":2\})"));
  EXPECT_EQ(p_->Preview("keepass_ls", R"({"filter":"a\nb"})", ws)->command_line, "keepass_ls a b");
  EXPECT_EQ(CallText("keepass_save_test_credential", "{}"),
            "error: keepass_save_test_credential runs only after the person allows it on its card: "
            "bad request");

  fs::remove(H("fix.kdbx"));
  EXPECT_EQ(CallText("keepass_status", ""), R"({"unlocked":false,"database_present":false})");
  EXPECT_EQ(p_->Status(ctx_).summary, "No database");
  EXPECT_EQ(p_->UnlockGeneration(), 0u);
}

TEST_F(KeePassPluginTest, AgentGroupsOfOtherWorkspacesStayHidden) {
  // An agents' folder with two workspace groups, written by keepassxc-cli.
  for (const char* g : {"Kevro agents", "Kevro agents/ws one", "Kevro agents/ws two"}) {
    ASSERT_EQ(Cli({"mkdir", "-q", H("fix.kdbx"), g}, "pw-fixture-1\n").first, 0);
  }
  ASSERT_EQ(Cli({"add", "-q", "-u", "a", H("fix.kdbx"), "Kevro agents/ws one/login"}, "pw-fixture-1\n").first, 0);
  ASSERT_EQ(Cli({"add", "-q", "-u", "b", H("fix.kdbx"), "Kevro agents/ws two/login"}, "pw-fixture-1\n").first, 0);
  fs::create_directories(home_ / "state/plugins/keepass");
  std::ofstream(H("state/plugins/keepass/agent-groups.json"))
      << R"({"version":1,"groups":[{"workspace_id":"w1","workspace_name":"ws one","database":")"
      << H("fix.kdbx") << R"(","group":["Root","Kevro agents","ws one"],"created":"2024-01-01T00:00:00Z"}]})";
  ASSERT_FALSE(p_->Configure({{"database_path", H("fix.kdbx")}}));
  Act("unlock", {{"password", "pw-fixture-1"}});
  EXPECT_THAT(CallText("keepass_ls", "", "w1"), HasSubstr("Root/Kevro agents/ws one/login\ta\n"));
  EXPECT_THAT(CallText("keepass_ls", "", "w1"), ::testing::Not(HasSubstr("ws two")));
  EXPECT_THAT(CallText("keepass_ls", "", ""), ::testing::Not(HasSubstr("Kevro agents")));
  EXPECT_THAT(CallText("keepass_status", "", "w1"), HasSubstr("\"entries\":3"));
}

TEST_F(KeePassPluginTest, UnlockPassphraseSealsTheMasterPassword) {
  ASSERT_FALSE(p_->Configure({{"database_path", std::string("~/fix.kdbx")}}));
  Act("set_passphrase", {{"passphrase", "abcdefg"}});
  EXPECT_EQ(last_error_, "the unlock passphrase must be at least 8 characters: bad request");
  plugin::Result first = Act("set_passphrase");
  ASSERT_TRUE(first.field);
  EXPECT_EQ(first.field->key, "password");
  plugin::Result second = Act("set_passphrase", {{"password", "pw-fixture-1"}});
  ASSERT_TRUE(second.field) << last_error_;
  EXPECT_EQ(second.field->key, "passphrase");
  EXPECT_TRUE(second.field->confirm);
  EXPECT_EQ(Act("set_passphrase", {{"passphrase", "correct horse"}}).message,
            "Unlock passphrase set: Unlock now takes it or the master password");
  struct stat st {};
  ASSERT_EQ(::stat(H("state/plugins/keepass/sealed-password.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(H("state/plugins/keepass/sealed-password.enc"));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(), HasSubstr(R"("kdf":"argon2id")"));
  EXPECT_THAT(ss.str(), ::testing::Not(HasSubstr("pw-fixture-1")));
  EXPECT_EQ(Act("unlock", {{"password", "correct horse"}}).message, "KeePass unlocked, 2 entries");
  Act("lock");
  EXPECT_EQ(Act("unlock", {{"password", "pw-fixture-1"}}).message, "KeePass unlocked, 2 entries");
  // A seal for another path is not used.
  EXPECT_FALSE(unsealPassword(ss.str(), "correct horse", H("other.kdbx")));
  EXPECT_EQ(Act("forget_passphrase").message,
            "Unlock passphrase forgotten: Unlock takes the master password only");
  EXPECT_EQ(Act("forget_passphrase").message, "There was no unlock passphrase to forget");
}

TEST_F(KeePassPluginTest, CreateDatabaseMakesBothFilesOnceAndNeverReplaces) {
  ASSERT_FALSE(p_->Configure({{"database_path", std::string("new/Passwords.kdbx")}}));
  Act("create_database");
  EXPECT_EQ(last_error_, "the Database path must be a full path, such as ~/Passwords.kdbx: not ready");
  fs::create_directories(home_ / "new");
  ASSERT_FALSE(p_->Configure({{"database_path", std::string("~/new/Passwords.kdbx")},
                              {"key_file", std::string("~/new/Passwords.keyx")}}));
  plugin::Result ask = Act("create_database");
  ASSERT_TRUE(ask.field) << last_error_;
  EXPECT_EQ(ask.field->key, "new_password");
  EXPECT_TRUE(ask.field->confirm);
  EXPECT_THAT(ask.field->detail, HasSubstr(H("new/Passwords.kdbx")));
  EXPECT_THAT(ask.field->detail, HasSubstr(H("new/Passwords.keyx")));
  plugin::Result made = Act("create_database", {{"new_password", "pw-new-1"}});
  EXPECT_EQ(made.message,
            "Created a new KeePass database at " + H("new/Passwords.kdbx") +
                "; unlock it with the master password. The key file is at " +
                H("new/Passwords.keyx") + "; keep a copy, the database cannot be opened without it")
      << last_error_;
  auto [rc, info] = Cli({"db-info", "-q", "-k", H("new/Passwords.keyx"), H("new/Passwords.kdbx")},
                        "pw-new-1\n");
  EXPECT_EQ(rc, 0) << info;
  EXPECT_THAT(info, HasSubstr("Name: Passwords"));
  Act("create_database", {{"new_password", "pw-new-1"}});
  EXPECT_EQ(last_error_, "there is already a file at " + H("new/Passwords.kdbx") +
                             ", and Create database never replaces one: not ready");
  EXPECT_EQ(Act("unlock", {{"password", "pw-new-1"}}).message, "KeePass unlocked, 0 entries");
}

// Every timer runs on one shared thread, never the caller's; a stopped one never runs.
TEST(KeePassTimers, OneThreadServesEveryTimer) {
  std::promise<std::thread::id> first, second;
  std::atomic<bool> stopped_ran{false};
  std::shared_ptr<Timer> stopped =
      SystemAfterFunc(std::chrono::milliseconds(50), [&] { stopped_ran = true; });
  stopped->Stop();
  std::shared_ptr<Timer> a = SystemAfterFunc(std::chrono::milliseconds(100), [&] {
    first.set_value(std::this_thread::get_id());
  });
  std::shared_ptr<Timer> b = SystemAfterFunc(std::chrono::milliseconds(110), [&] {
    second.set_value(std::this_thread::get_id());
  });
  std::thread::id one = first.get_future().get();
  std::thread::id two = second.get_future().get();
  EXPECT_NE(one, std::this_thread::get_id());
  EXPECT_EQ(one, two);
  EXPECT_FALSE(stopped_ran);
}

}  // namespace
}  // namespace rorara::plugin::keepass

namespace rorara::plugin::keepass {
namespace {

TEST(KeePassSecretFiles, EnvLinesPasswordsAndConfinedReads) {
  std::map<std::string, std::string> env = parseEnv(
      "# API_KEY=commented\r\nexport API_KEY=\"k-1\"\nSPACE= lead\nAPI_KEY='k-2'\nnoequals\n");
  EXPECT_EQ(env["API_KEY"], "k-2");
  EXPECT_EQ(env["SPACE"], " lead");
  EXPECT_EQ(env.count("noequals"), 0u);
  for (int i = 0; i < 50; ++i) {
    rorara::Result<std::string> pw = generatePassword();
    ASSERT_TRUE(pw.ok());
    ASSERT_EQ(pw->size(), 24u);
    EXPECT_EQ(pw->find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#%+-=?@^_~*"),
              std::string::npos);
  }

  fs::path dir = fs::temp_directory_path() / ("keepass-secret-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "real");
  std::ofstream(dir / "real/key.txt") << "k";
  std::ofstream(dir / "big") << std::string(65537, 'x');
  std::ofstream(dir / "exact") << std::string(65536, 'x');
  fs::create_directory_symlink(dir / "real", dir / "linked");
  const std::string d = dir.string();
  struct tc {
    std::string cwd, path, want;
  };
  for (const tc& c : std::vector<tc>{
           {d, d + "/real/key.txt", "k"},
           {d, d + "/linked/key.txt", "the path holds a link, which is refused"},
           {d, d + "/big", "the file is larger than 64 KiB"},
           {d, d, "the file must lie inside the working folder"},
           {d + "/real", d + "/big", "the file must lie inside the working folder"},
           {d, d + "/real", "the path is not a regular file"},
           {d, d + "/none", "the file cannot be read"},
           {"", d + "/big", "this pane has no working folder to read the file from"},
       }) {
    rorara::Result<std::string> r = readSecretFile(c.cwd, c.path);
    EXPECT_EQ(r.ok() ? *r : r.error().text(),
              r.ok() ? c.want : "keepass_import_secret_file: " + c.want + ": bad request")
        << c.path;
  }
  EXPECT_EQ(readSecretFile(d, d + "/exact")->size(), 65536u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rorara::plugin::keepass

namespace rorara::plugin::keepass {
namespace {

// Records whose root name is stale still reach their group, and the next store mends them;
// a card's destination binds its approval; unreadable records refuse until mended.
TEST_F(KeePassPluginTest, AgentGroupRecordsSurviveARenamedRootAndBindTheCard) {
  const std::string records = H("state/plugins/keepass/agent-groups.json");
  fs::create_directories(home_ / "state/plugins/keepass");
  std::ofstream(records) << "{";
  ASSERT_FALSE(p_->Configure({{"database_path", H("fix.kdbx")}}));
  for (const char* g : {"Kevro agents", "Kevro agents/Shop - Front"}) {
    ASSERT_EQ(Cli({"mkdir", "-q", H("fix.kdbx"), g}, "pw-fixture-1\n").first, 0);
  }
  ASSERT_EQ(Cli({"add", "-q", "-u", "u1", H("fix.kdbx"), "Kevro agents/Shop - Front/Old"},
                "pw-fixture-1\n").first, 0);
  Act("unlock", {{"password", "pw-fixture-1"}});
  rorara::Result<AgentGroupListing> bad = p_->AgentGroups({});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "the KeePass agent group records cannot be read: not ready");

  std::ofstream(records, std::ios::trunc)
      << R"({"version":1,"groups":[{"workspace_id":"w1","workspace_name":"Shop / Front","database":")"
      << H("fix.kdbx")
      << R"(","group":["Old root","Kevro agents","Shop - Front"],"created":"2024-01-01T00:00:00Z"}]})";
  WorkspaceRef ws;
  ws.id = "w1";
  ws.name = "Shop / Front";
  ws.caller_pane = "p_1";
  EXPECT_THAT(CallText("keepass_ls", "", "w1"), HasSubstr("Root/Kevro agents/Shop - Front/Old\tu1"));
  const std::string args = R"({"title":"New","username":"qa","url":"staging.example.com/login"})";
  rorara::Result<plugin::Preview> pv = p_->Preview("keepass_save_test_credential", args, ws);
  ASSERT_TRUE(pv.ok()) << pv.error().text();
  EXPECT_EQ(pv->command_line, "keepass_save_test_credential New in Root/Kevro agents/Shop - Front");
  plugin::Preview unmarked = *pv;
  unmarked.always_ask = false;
  EXPECT_EQ(p_->CallApproved(ctx_, "keepass_save_test_credential", args, ws, unmarked).error().text(),
            "keepass_save_test_credential runs only after the person allows it on its card: bad request");
  rorara::Result<CallResult> saved = p_->CallApproved(ctx_, "keepass_save_test_credential", args, ws, *pv);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->text, R"({"entry":"Root/Kevro agents/Shop - Front/New"})");
  // Another workspace's first save stores the records, the mended root with them.
  WorkspaceRef other = ws;
  other.id = "w2";
  other.name = "Other";
  rorara::Result<plugin::Preview> pv2 = p_->Preview("keepass_save_test_credential", args, other);
  ASSERT_TRUE(pv2.ok()) << pv2.error().text();
  ASSERT_TRUE(p_->CallApproved(ctx_, "keepass_save_test_credential", args, other, *pv2).ok());
  std::ifstream in(records);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(), HasSubstr("\"Root\",\n        \"Kevro agents\""));
  EXPECT_THAT(ss.str(), ::testing::Not(HasSubstr("Old root")));

  // Removing the record between card and approval moves the destination.
  const std::string again = R"({"title":"Newer","username":"qa","url":"https://staging.example.com"})";
  pv = p_->Preview("keepass_save_test_credential", again, ws);
  ASSERT_TRUE(pv.ok());
  rorara::Result<GroupRemoval> removed = p_->RemoveAgentGroup("w1", "");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->message, "removed agent group Root/Kevro agents/Shop - Front of workspace Shop / Front");
  rorara::Result<CallResult> late = p_->CallApproved(ctx_, "keepass_save_test_credential", again, ws, *pv);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "the destination changed since the card was shown; call again: not ready");
  EXPECT_EQ(p_->Preview("keepass_save_test_credential", again, ws)->command_line,
            "keepass_save_test_credential Newer in Root/Kevro agents/Shop - Front 2");
  EXPECT_EQ(p_->Preview("keepass_save_test_credential", R"({"title":"a/b","username":"qa","url":"https://x.example"})", ws)
                .error().text(),
            "title must not contain \"/\", which separates the parts of an entry path: bad request");
  EXPECT_EQ(p_->Preview("keepass_save_test_credential", R"({"title":"t","username":"qa","url":"ftp://x.example"})", ws)
                .error().text(),
            "url must be an http or https address with a host, at most 2048 bytes: bad request");
}

}  // namespace
}  // namespace rorara::plugin::keepass

namespace rorara::plugin::keepass {
namespace {

// Other plug-ins take single values by reference; every check runs again when a value is
// read, so a lock, a second entry at the path or another workspace gets nothing.
TEST_F(KeePassPluginTest, SecretSourcesCheckAgainWhenTheValueIsRead) {
  ASSERT_EQ(Cli({"edit", "-q", "--url", "ssh://root@db1.example:2222/x", H("fix.kdbx"), "Servers/db1"},
                "pw-fixture-1\n").first, 0);
  ASSERT_EQ(Cli({"edit", "-q", "-p", H("fix.kdbx"), "Servers/db1"}, "pw-fixture-1\ns3cret\n").first, 0);
  ASSERT_FALSE(p_->Configure({{"database_path", H("fix.kdbx")}}));
  Act("unlock", {{"password", "pw-fixture-1"}});
  plugin::SecretSource& source = *p_;
  WorkspaceRef ws;
  ws.id = "w1";
  rorara::Result<secretprompt::Prompt> prompt = source.EntryPrompt("Root/GitHub", "Password", ws);
  ASSERT_TRUE(prompt.ok()) << prompt.error().text();
  EXPECT_EQ(prompt->kind, "password");
  EXPECT_EQ(prompt->ref.find("hunter2"), std::string::npos);
  EXPECT_EQ(source.PromptSecret(prompt->ref), "hunter2");
  EXPECT_EQ(source.EntryPrompt("Root/GitHub", "URL", ws).error().text(),
            "the url of a KeePass entry cannot be typed, only its password, username or a custom "
            "field: bad request");
  EXPECT_EQ(source.EntryPrompt("Root/nope", "", ws).error().text(),
            "no KeePass entry Root/nope; list them with keepass_ls: bad request");

  plugin::LoginSource& logins = *p_;
  rorara::Result<plugin::LoginEntry> login = logins.LoginEntry("Root/GitHub", ws);
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->username, "octo");
  EXPECT_TRUE(login->has_totp);
  EXPECT_EQ(logins.LoginSecret(login->ref, "username"), "octo");
  EXPECT_EQ(logins.LoginSecret(login->ref, "totp")->size(), 6u);
  EXPECT_FALSE(logins.LoginSecret(login->ref, "Password"));

  plugin::EntryFieldSource& fields = *p_;
  EXPECT_EQ(fields.DatabaseID(), "fix.kdbx");
  rorara::Result<EntryFieldRef> ref = fields.EntryByPath("Root/Servers/db1");
  ASSERT_TRUE(ref.ok()) << ref.error().text();
  EXPECT_EQ(ref->title, "db1");
  EXPECT_EQ(*fields.EntryField("fix.kdbx", ref->entry, "url_host", {}), "db1.example");
  EXPECT_EQ(*fields.EntryField("fix.kdbx", ref->entry, "url_port", {}), "2222");
  EXPECT_EQ(*fields.EntryField("fix.kdbx", ref->entry, "password", {}), "s3cret");
  EXPECT_EQ(fields.EntryField("fix.kdbx", ref->entry, "custom:Title", {}).error().text(),
            "field invalid: the KeePass value cannot be used here (unknown field)");
  const Error elsewhere_err = fields.EntryField("other.kdbx", ref->entry, "password", {}).error();
  const plugin::EntryRefError* elsewhere = As<plugin::EntryRefError>(elsewhere_err);
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_EQ(elsewhere->kind, "database_not_here");

  // Once the file changes under it the reference gives nothing; keepassxc-cli's save also
  // changes the key derivation, so the listing locks.
  EXPECT_NE(p_->UnlockGeneration(), 0u);
  ASSERT_EQ(Cli({"rm", "-q", H("fix.kdbx"), "GitHub"}, "pw-fixture-1\n").first, 0);
  (void)p_->BrowseList();
  EXPECT_FALSE(source.PromptSecret(prompt->ref));
  EXPECT_EQ(p_->UnlockGeneration(), 0u);
  EXPECT_FALSE(logins.LoginSecret(login->ref, "username"));
}

}  // namespace
}  // namespace rorara::plugin::keepass
