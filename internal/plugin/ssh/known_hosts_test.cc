// The known_hosts reader against keys made by ssh-keygen: verdicts and pinned keys with the
// lower-case retry, markers, skipped lines and their log, hashed names and patterns checked
// against ssh-keygen -F, the name check, and the append.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "internal/base/log.h"
#include "internal/daemontest/daemontest.h"
#include "internal/daemontest/sshd.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/ssh/ssh.h"

namespace rorara::plugin::ssh {
namespace {

using daemontest::RunQuiet;
using daemontest::Which;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KnownHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Which("ssh-keygen") == "ssh-keygen") GTEST_SKIP() << "ssh-keygen is not installed";
    for (int i = 0; i < 3; ++i) {
      std::string path = dir_ + "/k" + std::to_string(i);
      ASSERT_EQ(RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path}), 0);
      std::string pub = Slurp(path + ".pub");
      line_[i] = pub.substr(0, pub.find(' ', pub.find(' ') + 1));  // "ssh-ed25519 AAAA..."
      size_t sp = line_[i].find(' ');
      auto key = parseHostKey(line_[i].substr(0, sp), line_[i].substr(sp + 1));
      ASSERT_TRUE(key.ok()) << key.error().text();
      key_[i] = *key;
    }
    opts_.home = dir_ + "/home";
    plugin_ = Plugin::New(opts_);
  }

  void Write(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/home/.ssh");
    std::ofstream(plugin_->knownHostsPath(), std::ios::trunc) << text;
  }
  KnownHostsDB Load() {
    auto db = plugin_->loadKnownHosts();
    EXPECT_TRUE(db.ok()) << db.error().text();
    return db.ok() ? std::move(*db) : KnownHostsDB();
  }
  ObservedHostKey Obs(const std::string& addr, const std::string& name, int k) {
    ObservedHostKey o;
    o.addr = addr;
    o.name = name;
    o.key = key_[k];
    return o;
  }

  daemontest::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::string line_[3];
  HostPublicKey key_[3];
  Options opts_;
  std::shared_ptr<Plugin> plugin_;
};

TEST_F(KnownHosts, VerdictsWithTheLowerCaseRetry) {
  struct Case {
    std::string file, addr;
    int key;
    std::string want;  // state, "changed:N" with N pinned keys, or "error:" and a text part
  } cases[] = {
      {"", "build-01:22", 0, "unknown"},
      {"build-01 <0>\n", "Build-01:22", 0, "trusted"},
      {"build-01 <0>\n", "Build-01:22", 1, "changed:1"},
      {"Build-01 <0>\n", "Build-01:22", 0, "trusted"},
      {"Build-01 <1>\n", "Build-01:22", 0, "changed:1"},
      {"Build-01 <1>\n", "build-01:22", 0, "unknown"},
      {"[build-01]:2222 <0>\n", "build-01:2222", 0, "trusted"},
      {"[build-01]:2222 <0>\n", "build-01:22", 0, "unknown"},
      {"build-01 <0>\n", "build-01:2222", 0, "unknown"},
      {"[::1]:2200 <0>\n", "[::1]:2200", 0, "trusted"},
      {"::1 <0>\n", "[::1]:22", 0, "trusted"},
      // One line found by both passes appears once; two lines with one key both appear.
      {"build-01,Build-01 <1>\n", "Build-01:22", 2, "changed:1"},
      {"build-01 <1>\nBuild-01 <1>\n", "Build-01:22", 2, "changed:2"},
      {"*.lan,!bad.lan <0>\n", "db.lan:22", 1, "changed:1"},
      {"*.lan,!bad.lan <0>\n", "bad.lan:22", 1, "unknown"},
      {"h?st <0>\n", "host:22", 0, "trusted"},
      {"h?st <0>\n", "hoost:22", 0, "unknown"},
      {"@cert-authority *.lan <0>\n", "db.lan:22", 1, "error:a certificate authority"},
      {"@cert-authority *.lan <0>\ndb.lan <2>\n", "db.lan:22", 1, "changed:1"},
      {"@revoked nowhere <0>\nany <0>\n", "any:22", 0, "error:marked revoked"},
      {"# a comment\n\n  any <0> a comment\r\n", "any:22", 0, "trusted"},
  };
  for (const Case& c : cases) {
    std::string file = c.file;
    for (int i = 0; i < 3; ++i) {
      // "<" is not base64, so an inserted key never holds a placeholder.
      const std::string mark = "<" + std::to_string(i) + ">";
      for (size_t at; (at = file.find(mark)) != std::string::npos;) file.replace(at, 3, line_[i]);
    }
    Write(file);
    auto v = Load().classify(c.addr, key_[c.key]);
    SCOPED_TRACE(c.file + " / " + c.addr);
    if (c.want.rfind("error:", 0) == 0) {
      ASSERT_FALSE(v.ok());
      EXPECT_NE(v.error().text().find(c.want.substr(6)), std::string::npos) << v.error().text();
      EXPECT_TRUE(Is(v.error(), ErrNotReady));
      // The probe key is never revoked, so only the authority refuses a pinned list.
      EXPECT_EQ(Load().pinned(c.addr).ok(), c.want.find("authority") == std::string::npos);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().text();
    std::string got(hostKeyStateText(v->state));
    if (v->state == HostKeyState::kChanged) got += ":" + std::to_string(v->pinned.size());
    EXPECT_EQ(got, c.want);
    auto pinned = Load().pinned(c.addr);
    ASSERT_TRUE(pinned.ok());
    EXPECT_EQ(pinned->empty(), c.want == "unknown");
  }
}

TEST_F(KnownHosts, MissingFileIsUnknown) {
  KnownHostsDB db = Load();
  EXPECT_FALSE(db.present());
  auto v = db.classify("a:22", key_[0]);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->state, HostKeyState::kUnknown);
}

TEST_F(KnownHosts, SkipsBadLinesAndLogsThemOncePerChange) {
  std::string bad =
      "not a known_hosts line\n"
      "good " + line_[0].substr(0, line_[0].find(' ')) + " !!!\n"
      "@bogus good " + line_[1] + "\n"
      "[good]:22x " + line_[1] + "\n"
      "!,good " + line_[1] + "\n"
      "good ssh-rsa " + line_[1].substr(line_[1].find(' ') + 1) + "\n"
      "good ssh-unknown AAAA\n";
  Write(bad + "good " + line_[0] + "\n");
  LogCapture log;
  auto v = Load().classify("good:22", key_[0]);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->state, HostKeyState::kTrusted);
  auto pinned = Load().pinned("good:22");
  ASSERT_TRUE(pinned.ok());
  ASSERT_EQ(pinned->size(), 1u);
  EXPECT_EQ((*pinned)[0].line, 8);
  EXPECT_EQ((*pinned)[0].file, plugin_->knownHostsPath());
  EXPECT_EQ(log.lines().size(), 7u);  // two loads, logged once
  EXPECT_TRUE(log.Contains("rorara: ssh: skipped " + plugin_->knownHostsPath() + ":1: "));
  EXPECT_TRUE(log.Contains(":6: key type \"ssh-rsa\" does not match the key's own type"));
  Write(bad + "good " + line_[1] + "\n");
  Load();
  EXPECT_EQ(log.lines().size(), 14u);
}

// ssh-keygen -F finds a name through hashed lines and patterns; so must we.
TEST_F(KnownHosts, AgreesWithSshKeygenOnHashedNamesAndPatterns) {
  const std::string file =
      "plain.example " + line_[0] + "\n"
      "[ported.example]:2222 " + line_[1] + "\n"
      "*.lan,!bad.lan " + line_[0] + "\n"
      "h?st " + line_[1] + "\n";
  // Lower-case names and patterns only: ssh-keygen folds the case of patterns too, which
  // the checker leaves to the append's case-variant scan.
  const char* names[] = {"plain.example", "[ported.example]:2222", "ported.example",
                         "db.lan", "bad.lan", "host", "hoost", "none"};
  for (bool hashed : {false, true}) {
    Write(file);
    if (hashed) {
      ASSERT_EQ(RunQuiet({"ssh-keygen", "-q", "-H", "-f", plugin_->knownHostsPath()}), 0);
      ASSERT_EQ(Slurp(plugin_->knownHostsPath()).rfind("|1|", 0), 0u);
    }
    KnownHostsDB db = Load();
    for (const char* name : names) {
      std::string n = name;
      std::string addr = n[0] == '[' ? n.substr(1, n.find(']') - 1) + n.substr(n.find(']') + 1)
                                     : n + ":22";
      KeyCheck c = db.check(addr, probeKey());
      bool ours = c.kind == KeyCheck::kMismatch && !c.want.empty();
      bool theirs = RunQuiet({"ssh-keygen", "-F", n, "-f", plugin_->knownHostsPath()}) == 0;
      EXPECT_EQ(ours, theirs) << name << (hashed ? " hashed" : " plain");
    }
  }
}

TEST(KnownHostsNames, Validation) {
  for (const char* ok : {"[::1]:2200", "::1", "build-01", "[build-01]:2222", "10.0.0.1"}) {
    EXPECT_FALSE(validateKnownHostsName(ok)) << ok;
  }
  for (const char* bad : {"[fe80::1]:22x", "a:b", "*.lan", "a,b", "Build-01", "a b", "|1|x",
                          "", "[a]", "fe80::1%eth0"}) {
    Error err = validateKnownHostsName(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(Is(err, ErrBadInput));
  }
  EXPECT_EQ(validateKnownHostsName("*.lan").text(),
            "the address \"*.lan\" cannot be written to ~/.ssh/known_hosts: it holds a character "
            "that would make the entry match other hosts: bad request");
}

TEST_F(KnownHosts, AppendsOneLineAndRefusesChangedKeys) {
  // A missing folder is made 0700 and the file 0600.
  auto r = plugin_->appendKnownHost(Obs("[127.0.0.1]:2200", "[127.0.0.1]:2200", 0));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/home/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(plugin_->knownHostsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(plugin_->knownHostsPath()), "[127.0.0.1]:2200 " + line_[0] + "\n");
  // Already trusted: nothing written.
  r = plugin_->appendKnownHost(Obs("[127.0.0.1]:2200", "[127.0.0.1]:2200", 0));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Slurp(plugin_->knownHostsPath()), "[127.0.0.1]:2200 " + line_[0] + "\n");
  // Another key: the changed-key refusal, file untouched.
  r = plugin_->appendKnownHost(Obs("[127.0.0.1]:2200", "[127.0.0.1]:2200", 1));
  ASSERT_FALSE(r.ok());
  ASSERT_NE(As<HostKeyRefusal>(r.error()), nullptr);
  EXPECT_TRUE(As<HostKeyRefusal>(r.error())->changed);
  // A line without its line feed: the new one starts on a line of its own.
  Write("other " + line_[1]);
  r = plugin_->appendKnownHost(Obs("build-01:22", "build-01", 0));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Slurp(plugin_->knownHostsPath()),
            "other " + line_[1] + "\nbuild-01 " + line_[0] + "\n");
  // Build-01 pins another key: "unknown" to the checker, changed to the append.
  Write("Build-02 " + line_[1] + "\n");
  auto v = Load().classify("build-02:22", key_[0]);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->state, HostKeyState::kUnknown);
  r = plugin_->appendKnownHost(Obs("build-02:22", "build-02", 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("host key for build-02 changed: ", 0), 0u);
  // An empty file gets no leading line feed; a bad name writes nothing.
  Write("");
  ASSERT_TRUE(plugin_->appendKnownHost(Obs("a:22", "a", 2)).ok());
  EXPECT_EQ(Slurp(plugin_->knownHostsPath()), "a " + line_[2] + "\n");
  EXPECT_FALSE(plugin_->appendKnownHost(Obs("*:22", "*", 2)).ok());
  EXPECT_EQ(Slurp(plugin_->knownHostsPath()), "a " + line_[2] + "\n");
}

TEST_F(KnownHosts, FingerprintAgreesWithSshKeygen) {
  std::string out_path = dir_ + "/fp";
  ASSERT_EQ(RunQuiet({"sh", "-c", "ssh-keygen -l -f " + dir_ + "/k0.pub > " + out_path}), 0);
  std::string out = Slurp(out_path);
  EXPECT_NE(out.find(fingerprintSHA256(key_[0])), std::string::npos) << out;
  EXPECT_EQ(fingerprintSHA256(key_[0]).size(), 7u + 43u);
}

}  // namespace
}  // namespace rorara::plugin::ssh
