// The KeePass tools as an agent meets them through `rorara mcp`, with no policy stored: status
// and listing run without a card while the database is unlocked; after a lock the listing
// raises an unlock card that a person answers from a client, a wrong password bringing a
// second card with the plug-in's reason.
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "cmd/rorara/mcp_shim_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"
#include "internal/kdbx/kdbx_testing.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::ReadFile;
using daemontest::TempDir;

constexpr char kWorkspace[] = "w_000000000001";
constexpr char kTab[] = "t_000000000001";

class KeePassToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kdbx::testing::HaveCli()) {
      GTEST_SKIP() << "keepassxc-cli is not installed (apt-get install keepassxc)";
    }
    const std::string home = dir_.path();
    ASSERT_FALSE(kdbx::testing::ImportFixture(home + "/fix.kdbx", "pw-fixture-1"));
    std::vector<std::string> env = daemontest::DaemonEnv(home);
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":" + e.substr(5);
    }
    d_.emplace(RORARA_BINARY, home, env);
    fs::create_directories(home + "/work");
    std::ofstream(d_->StatePath())
        << "{\"version\":1,\"workspaces\":[{\"id\":\"" << kWorkspace
        << "\",\"name\":\"work\",\"cwd\":" << Quoted(home + "/work") << ",\"tabs\":[{\"id\":\""
        << kTab << "\",\"name\":\"main\",\"panes\":[]}]}]}";
    InstallFakeClaude(bin_, fake_, home + "/script.json");
    // The first turn runs probe.sh, which a test writes once it knows the port.
    std::ofstream(home + "/script.json", std::ios::trunc)
        << R"({"turns":[[{"spawn":)" << Quoted("sh " + home + "/probe.sh") << R"(},{"result":{}}]]})";
    ASSERT_TRUE(d_->Start()) << d_->child().err();
    control_.emplace(d_->port());
    AgentShim agent = StartAgentShim(*control_, kTab, home, fake_, *d_);
    ASSERT_TRUE(agent.shim) << agent.problem;
    agent_ = agent.pane_id;
    shim_ = std::move(agent.shim);
    audit_ = fs::path(d_->StatePath()).parent_path().string() + "/plugins/keepass/audit.log";
  }

  std::string Call(const std::string& tool, const std::string& args) {
    return shim_->Exchange(std::to_string(++next_id_),
                           R"("method":"tools/call","params":{"name":")" + tool +
                               R"(","arguments":)" + args + "}");
  }
  std::future<std::string> CallLater(const std::string& tool, const std::string& args) {
    return std::async(std::launch::async, [this, tool, args] { return Call(tool, args); });
  }
  static std::string Text(const std::string& r) {
    return Field(r, {"result", "content", "0", "text"});
  }
  std::string Action(const std::string& action, const std::string& inputs = "{}") {
    return control_->Request(R"({"type":"plugins.action","plugin":"keepass","action":")" + action +
                             R"(","inputs":)" + inputs + "}");
  }
  std::string Respond(const std::string& id, const std::string& answer) {
    return control_->Request(R"({"type":"plugins.call.respond","pane_id":")" + agent_ +
                             R"(","request_id":")" + id + "\"," + answer + "}");
  }
  // The next stream frame that holds part.
  std::optional<std::string> Frame(const std::string& part) {
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (frames_[i].find(part) != std::string::npos) {
        std::string f = frames_[i];
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<long>(i) + 1);
        return f;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = stream_.Read();
      if (!m) return std::nullopt;
      if (m->second.find(part) != std::string::npos) return m->second;
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::string bin_ = dir_.path() + "/bin";
  std::string fake_ = dir_.path() + "/fake";
  std::optional<daemontest::Daemon> d_;
  std::optional<Control> control_;
  std::unique_ptr<Shim> shim_;
  std::string agent_, audit_;
  Ws stream_;
  std::vector<std::string> frames_;
  int next_id_ = 100;
};

TEST_F(KeePassToolsTest, ReadsRunWithoutACardAndALockedListingAsksToUnlock) {
  std::string r = control_->Request(
      R"({"type":"plugins.settings","plugin":"keepass","values":{"database_path":"~/fix.kdbx"}})");
  ASSERT_EQ(Field(r, {"result"}), "{}") << r;
  r = Action("unlock", R"({"password":"pw-fixture-1"})");
  ASSERT_EQ(Field(r, {"result", "result", "message"}), "KeePass unlocked, 2 entries") << r;

  r = Call("keepass_status", R"({"reason":"is it open"})");
  std::string status = Text(r);
  EXPECT_EQ(Field(status, {"unlocked"}), "true") << r;
  EXPECT_EQ(Field(status, {"database_present"}), "true");
  EXPECT_EQ(Field(status, {"entries"}), "2");
  EXPECT_TRUE(Field(status, {"modified"}).ends_with("Z")) << status;
  r = Call("keepass_ls", R"({"reason":"see the names"})");
  EXPECT_EQ(Text(r), "Root/GitHub\tocto\t[totp]\nRoot/Servers/db1\troot\n") << r;
  EXPECT_EQ(Text(Call("keepass_ls", R"({"reason":"r","filter":"zz"})")), "no entries match");
  EXPECT_NE(ReadFile(audit_).find("listed 0 entries"), std::string::npos) << ReadFile(audit_);

  r = Action("lock");
  ASSERT_EQ(Field(r, {"result", "result", "message"}), "KeePass locked") << r;
  ASSERT_EQ(stream_.Open(d_->port(), "/ws/panes/" + agent_), 101);
  ASSERT_TRUE(Frame(R"("type":"snapshot")"));
  auto listing = CallLater("keepass_ls", R"({"reason":"see the names"})");
  auto card = Frame("plugin.unlock.requested");
  ASSERT_TRUE(card);
  std::string event = Field(*card, {"event"});
  EXPECT_EQ(Field(event, {"plugin"}), "keepass") << event;
  EXPECT_EQ(Field(event, {"tool"}), "keepass_ls");
  EXPECT_EQ(Field(event, {"field"}),
            R"({"key":"password","title":"KeePass master password","secret":true})");
  EXPECT_EQ(Field(event, {"retry_reason"}), "");
  const std::string first = Field(event, {"request_id"});
  std::string state = control_->Request(R"({"type":"state.get"})");
  EXPECT_NE(state.find(R"("pending_plugin_call":{"kind":"unlock","request_id":")" + first),
            std::string::npos)
      << state;

  // A decision is not an answer to an unlock card.
  r = Respond(first, R"("decision":"allow_once")");
  EXPECT_EQ(Field(r, {"error", "message"}),
            "an unlock card takes inputs or the deny decision, not \"allow_once\"")
      << r;
  r = Respond(first, R"("inputs":{"password":"nope"})");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  auto resolved = Frame("plugin.call.resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(Field(*resolved, {"event", "decision"}), "unlocked");
  card = Frame("plugin.unlock.requested");
  ASSERT_TRUE(card);
  event = Field(*card, {"event"});
  EXPECT_EQ(Field(event, {"retry_reason"}), "wrong master password or key file") << event;
  EXPECT_EQ(Field(event, {"field", "key"}), "password");
  r = Respond(Field(event, {"request_id"}), R"("inputs":{"password":"pw-fixture-1"})");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  r = listing.get();
  EXPECT_EQ(Text(r), "Root/GitHub\tocto\t[totp]\nRoot/Servers/db1\troot\n") << r;

  // The rounds' lines name who answered, never what was typed.
  std::string log = ReadFile(audit_);
  EXPECT_EQ(log.find("pw-fixture-1"), std::string::npos);
  EXPECT_EQ(log.find("nope"), std::string::npos);
  EXPECT_NE(log.find(R"x("summary":"Unlock password (answered on local)")x"), std::string::npos)
      << log;
}

// The last audit lines, one JSON object each.
std::vector<std::string> AuditLines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = ReadFile(path), line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A person's client browses, reveals, copies and edits the database; every value that leaves
// and every write is in the audit log, and keepassxc-cli reads what was written.
TEST_F(KeePassToolsTest, TheEntryBrowserReadsAndWritesThroughAuditedRequests) {
  const std::string db = dir_.path() + "/fix.kdbx";
  auto [url_rc, url_out] =
      kdbx::testing::Cli({"edit", "-q", "--url", "https://github.com", db, "GitHub"}, "pw-fixture-1\n");
  ASSERT_EQ(url_rc, 0) << url_out;
  std::string r = control_->Request(
      R"({"type":"plugins.settings","plugin":"keepass","values":{"database_path":"~/fix.kdbx"}})");
  ASSERT_EQ(Field(r, {"result"}), "{}") << r;
  r = control_->Request(R"({"type":"keepass.entries.list"})");
  EXPECT_EQ(Field(r, {"result", "locked"}), "true") << r;
  EXPECT_EQ(Field(r, {"result", "database", "file"}), "fix.kdbx") << r;
  EXPECT_EQ(Field(r, {"result", "revision"}), "");
  r = Action("unlock", R"({"password":"pw-fixture-1"})");
  ASSERT_EQ(Field(r, {"result", "result", "message"}), "KeePass unlocked, 2 entries") << r;

  r = control_->Request(R"({"type":"keepass.database.info"})");
  EXPECT_EQ(Field(r, {"result", "state"}), "unlocked") << r;
  EXPECT_EQ(Field(r, {"result", "type_reveal"}), "true");
  EXPECT_EQ(Field(r, {"result", "file"}), "fix.kdbx");
  EXPECT_EQ(Field(r, {"result", "size"}), std::to_string(fs::file_size(db)));
  EXPECT_GT(std::stoll(Field(r, {"result", "modified"})), 1600000000000LL);

  r = control_->Request(R"({"type":"keepass.entries.list"})");
  EXPECT_EQ(Field(r, {"result", "locked"}), "false") << r;
  EXPECT_EQ(Field(r, {"result", "groups"}), R"([["Root"],["Root","Servers"]])");
  EXPECT_EQ(Field(r, {"result", "entries", "0"}),
            R"({"id":"Root/GitHub","title":"GitHub","group":["Root"],"username":"octo","has_totp":true,"url":"https://github.com","has_password":true})");
  EXPECT_EQ(Field(r, {"result", "entries", "1", "id"}), "Root/Servers/db1");
  const std::string rev = Field(r, {"result", "revision"});
  ASSERT_EQ(rev.size(), 64u) << r;

  r = control_->Request(R"({"type":"keepass.entries.get","entry":"Root/GitHub"})");
  EXPECT_NE(Field(r, {"result", "fields"}).find(R"({"key":"Password","label":"Password","protected":true})"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("hunter2"), std::string::npos) << r;

  r = control_->Request(R"({"type":"keepass.entries.reveal","entry":"Root/GitHub","field":"Password"})");
  EXPECT_EQ(Field(r, {"result"}), R"({"value":"hunter2"})") << r;
  std::string line = AuditLines(audit_).back();
  EXPECT_EQ(Field(line, {"event"}), "browser:reveal") << line;
  EXPECT_EQ(Field(line, {"initiator"}), "human");
  EXPECT_EQ(Field(line, {"summary"}), "revealed password of Root/GitHub");
  EXPECT_EQ(Field(line, {"exit"}), "0");
  r = control_->Request(R"({"type":"keepass.entries.copy","entry":"Root/GitHub","field":"Password"})");
  EXPECT_EQ(Field(r, {"result", "label"}), "Password for Root/GitHub") << r;
  EXPECT_EQ(Field(r, {"result", "clear_after_seconds"}), "30");
  EXPECT_EQ(Field(AuditLines(audit_).back(), {"event"}), "browser:copy");

  r = control_->Request(
      R"({"type":"keepass.entries.save","revision":")" + rev +
      R"(","group":["Root","Servers"],"title":"db2","fields":[{"key":"UserName","value":"admin","protected":false},{"key":"Password","value":"pw-2","protected":true}]})");
  EXPECT_EQ(Field(r, {"result", "entry", "id"}), "Root/Servers/db2") << r;
  const std::string rev2 = Field(r, {"result", "revision"});
  EXPECT_NE(rev2, rev);
  EXPECT_EQ(r.find("pw-2"), std::string::npos) << r;
  std::vector<std::string> lines = AuditLines(audit_);
  ASSERT_GE(lines.size(), 2u);
  const std::string intent = lines[lines.size() - 2], outcome = lines.back();
  EXPECT_EQ(Field(intent, {"summary"}), "create entry db2 in Root/Servers") << intent;
  EXPECT_EQ(Field(outcome, {"summary"}), "created entry Root/Servers/db2") << outcome;
  EXPECT_EQ(Field(intent, {"run"}), Field(outcome, {"run"}));
  EXPECT_EQ(Field(outcome, {"event"}), "browser:save-entry");
  EXPECT_TRUE(control_->WaitEvent(R"("plugin":"keepass")"));
  for (const char* bak : {"/fix.kdbx.session.bak", "/fix.kdbx.bak"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() + bak).c_str(), &st), 0) << bak;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << bak;
  }
  auto [rc, shown] = kdbx::testing::Cli({"show", "-q", "-s", db, "Servers/db2"}, "pw-fixture-1\n");
  EXPECT_EQ(rc, 0) << shown;
  EXPECT_NE(shown.find("admin"), std::string::npos) << shown;
  EXPECT_NE(shown.find("pw-2"), std::string::npos) << shown;

  // The old revision is refused, and its outcome line keeps the intent.
  r = control_->Request(R"({"type":"keepass.entries.save","revision":")" + rev +
                        R"(","group":["Root"],"title":"late","fields":[]})");
  EXPECT_EQ(Field(r, {"error", "code"}), "conflict") << r;
  EXPECT_EQ(Field(r, {"error", "message"}), "the database changed since you opened it; reload it");
  EXPECT_EQ(Field(AuditLines(audit_).back(), {"exit"}), "1");
  EXPECT_EQ(Field(AuditLines(audit_).back(), {"summary"}), "create entry late in Root");

  r = control_->Request(R"({"type":"keepass.groups.save","revision":")" + rev2 +
                        R"(","parent":["Root"],"name":"Staging"})");
  EXPECT_EQ(Field(r, {"result", "group"}), R"(["Root","Staging"])") << r;
  const std::string rev3 = Field(r, {"result", "revision"});
  r = control_->Request(R"({"type":"keepass.entries.delete","revision":")" + rev3 +
                        R"(","entry":"Root/Servers/db2"})");
  EXPECT_EQ(Field(r, {"result", "recycled"}), "true") << r;
  EXPECT_EQ(Field(AuditLines(audit_).back(), {"summary"}), "deleted entry Root/Servers/db2");

  struct refusal {
    std::string request, code, message;
  };
  for (const refusal& c : std::vector<refusal>{
           {R"({"type":"keepass.entries.get"})", "bad_request", "entry is required"},
           {R"({"type":"keepass.entries.reveal","entry":"Root/GitHub"})", "bad_request",
            "entry and field are required"},
           {R"({"type":"keepass.entries.save","title":"x"})", "bad_request", "revision is required"},
           {R"({"type":"keepass.entries.reveal","entry":"Root/GitHub","field":"Password","purpose":"copy"})",
            "bad_request", "purpose must be \"type\" when given"},
           {R"({"type":"keepass.entries.get","entry":"Root/nope"})", "not_found",
            "there is no KeePass entry Root/nope"},
       }) {
    r = control_->Request(c.request);
    EXPECT_EQ(Field(r, {"error", "code"}), c.code) << c.request << " " << r;
    EXPECT_EQ(Field(r, {"error", "message"}), c.message) << c.request;
  }
  Control old(d_->port(), 1);
  r = old.Request(R"({"type":"keepass.entries.list"})");
  EXPECT_EQ(Field(r, {"error", "message"}), "keepass.entries.list requires protocol 2") << r;
  EXPECT_EQ(ReadFile(audit_).find("hunter2"), std::string::npos);
  EXPECT_EQ(ReadFile(audit_).find("pw-2"), std::string::npos);
}

// Outside changes: keepassxc-cli adds an entry (the listing swaps in the new file) and then
// changes the master password (the listing locks with the reason).
TEST_F(KeePassToolsTest, TheListingFollowsOutsideChangesOfTheFile) {
  const std::string db = dir_.path() + "/fix.kdbx";
  control_->Request(
      R"({"type":"plugins.settings","plugin":"keepass","values":{"database_path":"~/fix.kdbx"}})");
  Action("unlock", R"({"password":"pw-fixture-1"})");
  ASSERT_EQ(kdbx::testing::Cli({"add", "-q", "-u", "x", db, "Outside"}, "pw-fixture-1\n").first, 0);
  std::string r = control_->Request(R"({"type":"keepass.entries.list"})");
  EXPECT_NE(r.find(R"("id":"Root/Outside")"), std::string::npos) << r;
  EXPECT_TRUE(WaitFor([&] {
    return d_->child().err().find("kevro: keepass: the database file changed on disk: revision ") !=
           std::string::npos;
  })) << d_->child().err();
  EXPECT_NE(d_->child().err().find(", swapped"), std::string::npos);
  ASSERT_EQ(kdbx::testing::Cli({"db-edit", "-q", "-p", db}, "pw-fixture-1\nother-pw\nother-pw\n").first, 0);
  r = control_->Request(R"({"type":"keepass.entries.list"})");
  EXPECT_EQ(Field(r, {"result", "locked"}), "true") << r;
  EXPECT_EQ(Field(r, {"result", "reason"}),
            "The database file changed and no longer opens with the master password held here. "
            "Unlock it again.");
}

// The agent saves a test login and imports a secret file, each behind an always-ask card
// that a person allows; the entries land in the workspace's own group and keepass_ls finds
// them until the person removes the group.
TEST_F(KeePassToolsTest, AgentWritesGoThroughCardsIntoTheWorkspaceGroup) {
  const std::string db = dir_.path() + "/fix.kdbx";
  control_->Request(
      R"({"type":"plugins.settings","plugin":"keepass","values":{"database_path":"~/fix.kdbx"}})");
  Action("unlock", R"({"password":"pw-fixture-1"})");
  ASSERT_EQ(stream_.Open(d_->port(), "/ws/panes/" + agent_), 101);
  ASSERT_TRUE(Frame(R"("type":"snapshot")"));
  const std::string args =
      R"({"reason":"test login","title":"Staging","username":"qa@example.com","url":"https://staging.example.com"})";
  auto saved = CallLater("keepass_save_test_credential", args);
  auto card = Frame("plugin.call.requested");
  ASSERT_TRUE(card);
  std::string event = Field(*card, {"event"});
  EXPECT_EQ(Field(event, {"command_line"}),
            "keepass_save_test_credential Staging in Root/Kevro agents/work")
      << event;
  EXPECT_NE(event.find(R"({"label":"Password","value":"generated by Kevro, never shown to the agent"})"),
            std::string::npos)
      << event;
  EXPECT_EQ(Field(event, {"always_ask_reason"}),
            "Saving a new login to KeePass always asks, so an agent cannot add entries unseen.");
  std::string r = Respond(Field(event, {"request_id"}), R"("decision":"allow_once")");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  r = saved.get();
  EXPECT_EQ(Text(r), R"({"entry":"Root/Kevro agents/work/Staging"})") << r;

  auto [rc, shown] = kdbx::testing::Cli({"show", "-q", "-s", "-a", "Password", db, "Kevro agents/work/Staging"},
                                        "pw-fixture-1\n");
  ASSERT_EQ(rc, 0) << shown;
  std::string pw = shown.substr(0, shown.find('\n'));
  EXPECT_EQ(pw.size(), 24u) << shown;
  EXPECT_NE(pw.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_NE(pw.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_NE(pw.find_first_of("0123456789"), std::string::npos);
  EXPECT_NE(pw.find_first_of("!#%+-=?@^_~*"), std::string::npos);
  EXPECT_EQ(ReadFile(audit_).find(pw), std::string::npos);
  EXPECT_EQ(r.find(pw), std::string::npos);
  const std::string records = fs::path(d_->StatePath()).parent_path().string() +
                              "/plugins/keepass/agent-groups.json";
  std::string file = ReadFile(records);
  EXPECT_TRUE(file.starts_with("{\n  \"version\": 1,")) << file;
  EXPECT_FALSE(file.ends_with("\n"));
  EXPECT_NE(file.find(kWorkspace), std::string::npos);
  EXPECT_EQ(fs::status(records).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(Text(Call("keepass_ls", R"({"reason":"r"})"))
                .find("Root/Kevro agents/work/Staging\tqa@example.com"),
            std::string::npos);
  r = Call("keepass_save_test_credential", args);
  EXPECT_EQ(Text(r),
            "an entry titled Staging already exists in Root/Kevro agents/work; choose another "
            "title")
      << r;

  // The import reads the file in the pane's folder; a link is refused before any card.
  const std::string work = dir_.path() + "/work";
  std::ofstream(work + "/.env") << "# keys\nAPI_KEY=\"k-123\"\n";
  fs::create_symlink(work + "/.env", work + "/link.env");
  r = Call("keepass_import_secret_file",
           R"({"reason":"r","path":)" + Quoted(work + "/link.env") +
               R"(,"format":"env","password_key":"API_KEY","title":"Provider"})");
  EXPECT_EQ(Text(r),
            "keepass_import_secret_file: the path holds a link, which is refused")
      << r;
  auto imported = CallLater("keepass_import_secret_file",
                            R"({"reason":"r","path":)" + Quoted(work + "/.env") +
                                R"(,"format":"env","password_key":"API_KEY","title":"Provider"})");
  card = Frame("plugin.call.requested");
  ASSERT_TRUE(card);
  event = Field(*card, {"event"});
  EXPECT_EQ(Field(event, {"command_line"}),
            "keepass_import_secret_file " + work + "/.env as Provider in Root/Kevro agents/work")
      << event;
  EXPECT_EQ(event.find("k-123"), std::string::npos);
  Respond(Field(event, {"request_id"}), R"("decision":"allow_once")");
  EXPECT_EQ(Text(imported.get()), R"({"entry":"Root/Kevro agents/work/Provider"})");
  auto [rc2, key] = kdbx::testing::Cli({"show", "-q", "-s", "-a", "Password", db, "Kevro agents/work/Provider"},
                                       "pw-fixture-1\n");
  EXPECT_EQ(key, "k-123\n") << rc2;

  r = control_->Request(R"({"type":"keepass.agent_groups.list"})");
  EXPECT_EQ(Field(r, {"result", "groups", "0", "group"}), R"(["Root","Kevro agents","work"])") << r;
  EXPECT_EQ(Field(r, {"result", "groups", "0", "entries", "1", "id"}), "Root/Kevro agents/work/Staging");
  r = control_->Request(R"({"type":"keepass.agent_groups.remove","workspace_id":")" +
                        std::string(kWorkspace) + "\"}");
  EXPECT_EQ(Field(r, {"result"}), R"({"removed":true})") << r;
  EXPECT_EQ(Field(AuditLines(audit_).back(), {"summary"}),
            "removed agent group Root/Kevro agents/work of workspace work");
  EXPECT_EQ(Text(Call("keepass_ls", R"({"reason":"r"})")).find("Staging"), std::string::npos);
}

// The browser requests hand out passwords, so a session's own processes are refused them.
TEST_F(KeePassToolsTest, ASessionsOwnProcessCannotRevealAValue) {
  control_->Request(
      R"({"type":"plugins.settings","plugin":"keepass","values":{"database_path":"~/fix.kdbx"}})");
  Action("unlock", R"({"password":"pw-fixture-1"})");
  const std::string answers = dir_.path() + "/answers";
  const std::string probe = dir_.path() + "/probe.sh";
  std::ofstream(probe) << "exec python3 " << RORARA_SOURCE_DIR
                       << "/cmd/rorara/testdata/control_probe.py " << d_->port() << " " << answers
                       << " '[{\"type\":\"keepass.entries.reveal\",\"entry\":\"Root/GitHub\","
                          "\"field\":\"Password\"}]'\n";
  ASSERT_EQ(stream_.Open(d_->port(), "/ws/panes/" + agent_), 101);
  ASSERT_TRUE(Frame(R"("type":"snapshot")"));
  stream_.SendText(R"({"type":"send","text":"reveal it"})");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(answers); })) << d_->child().err();
  std::string got = ReadFile(answers);
  EXPECT_NE(got.find(R"("code":"forbidden")"), std::string::npos) << got;
  EXPECT_NE(got.find("keepass.entries.reveal is not served to a session's own processes"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("hunter2"), std::string::npos);
  EXPECT_EQ(ReadFile(audit_).find("browser:reveal"), std::string::npos);
}

}  // namespace
}  // namespace rorara::cmd
