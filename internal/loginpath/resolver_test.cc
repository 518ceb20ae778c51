#include "internal/loginpath/resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/procgroup/spawn.h"

namespace rorara::loginpath {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/loginpath_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/home/.local/bin");
    fs::create_directories(root_ + "/cli");
    env_ = {"PATH=" + root_ + "/bin"};
    hooks_.look_path = [this](const std::string& name) { return LookPath(name, &env_); };
    hooks_.shell = [] { return std::string(); };
    hooks_.install_dirs = [this](const std::string& vendor) {
      std::vector<std::string> dirs;
      if (vendor == "claude" && !home_.empty()) dirs.push_back(home_ + "/.local/bin");
      return dirs;
    };
    hooks_.clock = &clock_;
    home_ = root_ + "/home";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Exe(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::unique_ptr<Resolver> MakePtr() {
    auto r = std::make_unique<Resolver>(
        [this](const std::string& vendor) { return overrides_[vendor]; }, hooks_);
    r->Register("claude", "claude");
    r->Register("codex", "codex");
    return r;
  }

  std::string root_, home_;
  std::vector<std::string> env_;
  Hooks hooks_;
  FakeClock clock_{SystemTime{}};
  std::map<std::string, std::string> overrides_;
  std::unique_ptr<Resolver> r_;
};

TEST_F(ResolverTest, SourcesInOrder) {
  std::string on_path = Exe("bin/codex");
  std::string installed = Exe("home/.local/bin/claude");
  std::string alt = Exe("bin/claude-beta");
  struct Case {
    std::string vendor, override, path, source;
    bool searched_install_dir;
  };
  const Case cases[] = {
      {"codex", "", on_path, "path", false},
      {"claude", "", installed, "install-dir", true},
      {"claude", "/nowhere/claude", "/nowhere/claude", "override", false},  // not checked
      {"claude", "   ", installed, "install-dir", true},                    // blank is none
      {"claude", "claude-beta", alt, "override", false},
      {"claude", "my tools/claude", "", "", false},  // only searched on PATH
  };
  for (const Case& c : cases) {
    overrides_.clear();
    overrides_[c.vendor] = c.override;
    auto r = MakePtr();
    Resolution res = r->Resolve(Context::Background(), c.vendor);
    EXPECT_EQ(res.path, c.path) << c.vendor << " " << c.override;
    EXPECT_EQ(res.source, c.source) << c.vendor << " " << c.override;
    EXPECT_EQ(res.searched_install_dir, c.searched_install_dir) << c.override;
    EXPECT_EQ(res.name, c.vendor);
  }
  home_.clear();
  auto r = MakePtr();
  EXPECT_FALSE(r->Resolve(Context::Background(), "claude").searched_install_dir);
}

TEST_F(ResolverTest, CacheRules) {
  auto r = MakePtr();
  EXPECT_EQ(r->Resolve(Context::Background(), "codex").path, "");
  std::string p = Exe("bin/codex");
  EXPECT_EQ(r->Resolve(Context::Background(), "codex").path, "");  // a miss holds for 60 s
  clock_.Advance(61s);
  EXPECT_EQ(r->Resolve(Context::Background(), "codex").path, p);
  fs::remove(p);
  EXPECT_EQ(r->Resolve(Context::Background(), "codex").path, p);  // a hit is not re-checked
  overrides_["codex"] = "/opt/codex";
  EXPECT_EQ(r->Resolve(Context::Background(), "codex").path, "/opt/codex");
  overrides_["codex"] = "";
  r->Invalidate("codex");
  EXPECT_EQ(r->Resolve(Context::Background(), "codex").path, "");
  EXPECT_EQ(r->Vendors(), (std::vector<std::string>{"claude", "codex"}));
}

TEST_F(ResolverTest, ToolsBesideTheCliAndInvalidation) {
  std::string cli = Exe("cli/codex");
  std::string tool = Exe("cli/codex-helper");
  overrides_["codex"] = cli;
  r_ = MakePtr();
  Resolution res = r_->ResolveTool(Context::Background(), "codex", "codex-helper");
  EXPECT_EQ(res.path, tool);
  EXPECT_EQ(res.source, "cli-dir");
  EXPECT_EQ(res.near, root_ + "/cli");
  r_->Register("codexx", "codexx");
  std::string other = Exe("bin/codexx");
  EXPECT_EQ(r_->Resolve(Context::Background(), "codexx").path, other);
  fs::remove(tool);
  fs::remove(other);
  r_->Invalidate("codex");  // drops codex and its tools, not codexx
  EXPECT_EQ(r_->ResolveTool(Context::Background(), "codex", "codex-helper").path, "");
  EXPECT_EQ(r_->Resolve(Context::Background(), "codexx").path, other);
}

TEST(Names, Checks) {
  EXPECT_TRUE(ValidBinaryName("claude"));
  EXPECT_TRUE(ValidBinaryName("gh@2.1+x_y.z"));
  for (const char* bad : {"", ".", "..", "-x", "a b", "a/b", "é"})
    EXPECT_FALSE(ValidBinaryName(bad)) << bad;
  EXPECT_FALSE(ValidBinaryName(std::string(129, 'a')));
  EXPECT_TRUE(CommandPath("/usr/bin/claude"));
  EXPECT_TRUE(CommandPath(" /opt/my tools/claude "));
  for (const char* bad : {"", "claude", "/a\nb", "/a\tb", "/a\xff"})
    EXPECT_FALSE(CommandPath(bad)) << bad;
  EXPECT_EQ(EntryCount("a::b:", ':'), 2);
  EXPECT_EQ(MergePath("/usr/bin:/opt/x:", "/usr/bin::/home/bin:/opt/x"),
            "/usr/bin:/opt/x:/home/bin");
}

TEST(Platform, ShellLookupFindsACommand) {
  ::setenv("SHELL", "/bin/sh", 1);
  Hooks h = PlatformHooks();
  auto [path, ok] = h.shell_lookup(Context::Background(), "/bin/sh", "sh");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(CommandPath(path)) << path;
  EXPECT_FALSE(h.shell_lookup(Context::Background(), "/bin/sh", "no-such-program-xyz").second);
}

}  // namespace
}  // namespace rorara::loginpath
