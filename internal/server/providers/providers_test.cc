// The wording of where the resolver looked, the catalog record, the sign-in parsers and the
// account mask, and the CLI runner's output cap and cancellation on real children.
#include "internal/server/providers/providers.h"

#include "gtest/gtest.h"

namespace rorara::server {
namespace {

loginpath::Resolution Missing(std::string vendor, std::string name, std::string shell,
                              bool install_dir, std::string near = "") {
  loginpath::Resolution r;
  r.vendor = std::move(vendor);
  r.name = std::move(name);
  r.shell = std::move(shell);
  r.searched_install_dir = install_dir;
  r.near = std::move(near);
  return r;
}

TEST(ProviderWording, PlacesAndErrors) {
  EXPECT_EQ(joinPlaces({}), "nowhere");
  EXPECT_EQ(joinPlaces({"a"}), "a");
  EXPECT_EQ(joinPlaces({"a", "b", "c"}), "a, b and c");
  EXPECT_EQ(missingBinaryError(Missing("codex", "codex", "", true)).text(),
            "codex not found. Looked in the daemon PATH and in the codex CLI's default install "
            "folder. Set the command under Settings, Providers.");
  EXPECT_EQ(missingBinaryError(Missing("codex", "codex", "sh", false)).text(),
            "codex not found. Looked in the daemon PATH and in your interactive shell (sh). Set "
            "the command under Settings, Providers.");
  EXPECT_EQ(missingUpdaterToolError("codex", Missing("codex", "npm", "", true, "/x")).text(),
            "npm not found. Looked in the daemon PATH, in the codex CLI's default install folder "
            "and next to the codex CLI. Install npm so the codex update can run it.");
  EXPECT_EQ(shellOrPath(Missing("claude", "claude", "bash", true)),
            "the bash interactive shell and the vendor's default install folder");
  EXPECT_EQ(shellOrPath(Missing("codex", "codex", "", false)), "nothing else");

  state::CommandInfo missing = commandInfo("codex", Missing("codex", "codex", "sh", false));
  EXPECT_TRUE(missing.missing);
  ASSERT_TRUE(missing.install);
  EXPECT_TRUE(missing.install->argv.empty());
  EXPECT_FALSE(commandInfo("other", Missing("other", "other", "", false)).install);
  loginpath::Resolution found;
  found.path = "/bin/claude";
  found.source = "override";
  EXPECT_EQ(commandInfo("claude", found), (state::CommandInfo{.resolved = "/bin/claude",
                                                              .source = "override"}));
}

TEST(ProviderSignIn, ParsersAndMask) {
  struct Case {
    std::string email, want;
  } masks[] = {{"alice@Example.COM", "al\u2022\u2022\u2022@example.com"},
               {"bob@x.io", "b\u2022\u2022\u2022@x.io"},
               {"al@x.io", "a\u2022\u2022\u2022@x.io"},
               {"a@x.io", "\u2022\u2022\u2022@x.io"},
               {"", ""},
               {"no-at", ""},
               {"a@b@c.io", ""},
               {"a b@c.io", ""},
               {"a@nodot", ""},
               {std::string(250, 'a') + "@x.io", ""}};
  for (const Case& c : masks) EXPECT_EQ(maskAccount(c.email), c.want) << c.email;

  auto a = parseClaudeAuth(R"({"loggedIn":true,"authMethod":"oauth","email":"alice@example.com"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (state::CatalogAuth{.signed_in = true, .method = "oauth",
                                    .account = "al\u2022\u2022\u2022@example.com"}));
  a = parseClaudeAuth(R"({"loggedIn":true,"authMethod":")" + std::string(33, 'a') + R"("})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->method, "");
  a = parseClaudeAuth(R"({"loggedIn":false,"authMethod":"oauth","email":"alice@example.com"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, state::CatalogAuth{});
  // What the pinned claude 2.1.328 prints, signed out, under a fresh HOME.
  a = parseClaudeAuth(R"({
  "loggedIn": false,
  "authMethod": "none",
  "apiProvider": "firstParty",
  "analyticsDisabled": false,
  "loginExpiresAt": null,
  "consoleProfileSignInOffered": true
})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, state::CatalogAuth{});
  EXPECT_FALSE(parseClaudeAuth(R"({"loggedIn":null})"));
  EXPECT_FALSE(parseClaudeAuth(R"({"authMethod":"oauth"})"));
  EXPECT_FALSE(parseClaudeAuth("Logged in"));

  EXPECT_EQ(parseCodexAuth(" Logged in using ChatGPT\n", 0)->method, "chatgpt");
  EXPECT_EQ(parseCodexAuth("Logged in using an API key - sk-***", 0)->method, "api-key");
  EXPECT_FALSE(parseCodexAuth("Not logged in", 1)->signed_in);
  EXPECT_FALSE(parseCodexAuth("Not logged in", 0));
  EXPECT_FALSE(parseCodexAuth("Logged in using ChatGPT", 1));
  EXPECT_FALSE(parseCodexAuth("Logged in using an API key - x\nmore", 0));
}

TEST(CLIRunner, CapsOutputAndStopsWithTheContext) {
  CLIOutput o = runCLIOutputIn(Context::Background(), "/bin/sh", "/tmp", 5,
                               {"-c", "pwd; echo the rest is dropped; exit 3"});
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.out, "/tmp\n");
  EXPECT_EQ(o.code, 3);
  // The folder of the program comes first on PATH.
  o = runCLIOutputIn(Context::Background(), "/bin/sh", "", 4096, {"-c", "echo $PATH"});
  EXPECT_EQ(o.out.rfind("/bin:", 0), 0u) << o.out;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  o = runCLIOutputIn(ctx, "/bin/sh", "", 4096, {"-c", "sleep 30"});
  EXPECT_TRUE(Is(o.err, ErrCanceled));
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace rorara::server
