#include "internal/secretprompt/secretprompt.h"

#include <gtest/gtest.h>

#include "internal/term/scanners.h"

namespace rorara::secretprompt {
namespace {

TEST(FormTest, MatchTable) {
  const Form words = AnyPasswordPromptForms().front();
  const std::vector<Form> ssh = PasswordForms("root", "web-1");
  ASSERT_EQ(ssh.size(), 2u);
  const Form exact = ssh[0];
  const Form interactive = ssh[1];
  struct Case {
    const Form* form;
    std::string line;
    bool match;
  };
  for (const Case& c : std::initializer_list<Case>{
           {&words, "Enter the vault password:   ", true},
           {&words, "Enter the vault PASSWORD:", true},
           {&words, "Enter the vault password", false},
           {&words, "Key passphrase:", true},
           {&exact, "root@web-1's password:  ", true},
           {&exact, "  root@web-1's password:", true},
           {&exact, "admin@web-1's password:", false},
           {&interactive, "(root@web-1) Password:", true},
           {&interactive, "(root@web-1) pAsSwOrD :", true},
           {&interactive, "(root@web-1) Password again:", false},
           {&interactive, "(root@web-1) Password", false},
       }) {
    EXPECT_EQ(c.form->Matches(c.line), c.match) << c.line;
  }
  EXPECT_FALSE(Form{}.Matches(""));
  EXPECT_FALSE(Form{}.Matches(":"));
  EXPECT_FALSE(Prompt{}.Matches("password:"));
  EXPECT_TRUE(Prompt{.forms = ssh}.Matches("(root@web-1) password:"));
}

TEST(FormTest, BuildersRefuseWhatCannotBeAPrompt) {
  EXPECT_TRUE(PasswordForms("", "h").empty());
  EXPECT_TRUE(PasswordForms("u", "").empty());
  EXPECT_TRUE(PasswordForms("u@x", "h").empty());
  EXPECT_TRUE(PasswordForms("u", "h@x").empty());
  for (std::string_view user : {"", "a b", "a:b", "a\tb", "a\u200bb"}) {
    EXPECT_TRUE(SudoForms(user).empty()) << user;
  }
  ASSERT_EQ(SudoForms("deploy").size(), 1u);
  EXPECT_TRUE(SudoForms("deploy")[0].Matches("[sudo] password for deploy: "));
  EXPECT_FALSE(SudoForms("deploy")[0].Matches("[sudo] password for root:"));

  const std::string path = "/home/u/" + std::string(142, 'k');
  ASSERT_EQ(path.size(), 150u);
  const std::vector<Form> pass = PassphraseForms(path);
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0].prefix, "Enter passphrase for key '" + path.substr(0, 100) + "'");
  EXPECT_TRUE(pass[0].Matches("Enter passphrase for key '" + path.substr(0, 100) + "': "));
  EXPECT_FALSE(pass[0].Matches("Enter passphrase for key '" + path.substr(0, 100) + "'"));

  EXPECT_EQ(KindWord("passphrase"), "key passphrase");
  EXPECT_EQ(KindWord("sudo"), "sudo password");
  EXPECT_EQ(KindWord("password"), "password");
  EXPECT_FALSE(KindWord("username").has_value());
}

TEST(AgentPromptTest, Table) {
  const auto shell = [](std::string_view line) { return term::LooksLikeShellPrompt(line); };
  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted
  };
  for (const Case& c : std::initializer_list<Case>{
           {"PIN:", ""},
           {"  Enter token: ", ""},
           {"user@host:~$", "the prompt looks like a shell prompt"},
           {"root#:", "the prompt looks like a shell prompt"},
           {"50%: :", "the prompt looks like a shell prompt"},
           {"C:\\>", "the prompt looks like a shell prompt"},
           {"Enter token", "the prompt must end in a colon"},
           {":", "the prompt must have at least 2 characters before its colon"},
           {"x:", "the prompt must have at least 2 characters before its colon"},
           {std::string(200, 'p') + ":", "the prompt must be at most 200 characters"},
           {"a\tb:", "the prompt must not hold control or invisible formatting characters"},
           {"   ", "the prompt is empty"},
           {"bad \xFF:", "the prompt must be valid UTF-8 text"},
       }) {
    rorara::Result<std::vector<Form>> forms = AgentPromptForms(c.text, shell);
    if (c.refusal.empty()) {
      ASSERT_TRUE(forms.ok()) << c.text << ": " << forms.error().text();
      ASSERT_EQ(forms->size(), 1u);
      EXPECT_TRUE((*forms)[0].exact);
      EXPECT_TRUE((*forms)[0].Matches(c.text));
      EXPECT_FALSE((*forms)[0].Matches("Other " + c.text));
    } else {
      ASSERT_FALSE(forms.ok()) << c.text;
      EXPECT_EQ(forms.error().text(), c.refusal) << c.text;
    }
  }
  EXPECT_TRUE(AgentPromptForms(std::string(199, 'p') + ":", shell).ok());
  EXPECT_TRUE(AgentPromptForms("root#:", nullptr).ok());  // no shell test given
}

}  // namespace
}  // namespace rorara::secretprompt
