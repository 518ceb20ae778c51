#include "internal/state/profiles/provider_profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/state/errors.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"
#include "internal/state/test_files.h"

namespace rorara::state {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

ProviderProfile Claude(std::string id, std::string base_url = "https://gw.example.com/v1") {
  ProviderProfile p;
  p.id = std::move(id);
  p.name = "Gateway";
  p.vendor = "claude";
  p.base_url = std::move(base_url);
  p.key_env = "GATEWAY_KEY";
  return p;
}

TEST(ProviderProfiles, ValidationTable) {
  struct Case {
    const char* what;
    std::function<void(std::vector<ProviderProfile>&)> edit;
    std::string refusal;  // empty: passes
  } cases[] = {
      {"plain", [](auto&) {}, ""},
      {"duplicate id", [](auto& l) { l.push_back(l[0]); },
       "provider profile ids must be unique words of at most 64 characters: bad request"},
      {"65-character id", [](auto& l) { l[0].id = std::string(65, 'a'); },
       "provider profile ids must be unique words of at most 64 characters: bad request"},
      {"blank name", [](auto& l) { l[0].name = "  "; },
       "provider profile gw needs a name of at most 100 characters: bad request"},
      {"vendor", [](auto& l) { l[0].vendor = "gemini"; },
       "provider profile gw has an unsupported vendor: bad request"},
      {"lower-case variable", [](auto& l) { l[0].key_env = "gateway_key"; },
       "provider profile gw needs an environment variable name: bad request"},
      {"reserved variable", [](auto& l) { l[0].key_env = "ANTHROPIC_API_KEY"; },
       "provider profile gw cannot use ANTHROPIC_API_KEY as its key variable; name a variable "
       "of its own, such as OPENROUTER_API_KEY: bad request"},
      {"reserved prefix", [](auto& l) { l[0].key_env = "AWS_KEY"; },
       "provider profile gw cannot use AWS_KEY as its key variable; name a variable of its own, "
       "such as OPENROUTER_API_KEY: bad request"},
      {"KEVRO_ prefix", [](auto& l) { l[0].key_env = "KEVRO_X"; }, "cannot use KEVRO_X"},
      {"model", [](auto& l) { l[0].model = "-bad"; },
       "provider profile gw needs a plain model id: bad request"},
      {"model ok", [](auto& l) { l[0].model = "~anthropic/claude-x:1.0"; }, ""},
      {"claude bearer", [](auto& l) { l[0].auth_style = "bearer"; }, ""},
      {"codex bearer",
       [](auto& l) {
         l[0].vendor = "codex";
         l[0].auth_style = "bearer";
       },
       "provider profile gw has an unsupported auth style: bad request"},
      {"http to localhost", [](auto& l) { l[0].base_url = "http://LocalHost:8080/v1"; }, ""},
      {"http to loopback", [](auto& l) { l[0].base_url = "http://127.0.0.2/"; }, ""},
      {"http to ::1", [](auto& l) { l[0].base_url = "http://[::1]:9/"; }, ""},
      {"http elsewhere", [](auto& l) { l[0].base_url = "http://gw.example.com/"; },
       "provider profile gw needs HTTPS except on loopback: bad request"},
      {"ftp", [](auto& l) { l[0].base_url = "ftp://localhost/"; }, "needs HTTPS except"},
      {"query", [](auto& l) { l[0].base_url = "https://gw.example.com/?a=1"; },
       "provider profile gw needs a plain endpoint URL of at most 2048 characters: bad request"},
      {"fragment", [](auto& l) { l[0].base_url = "https://gw.example.com/#x"; }, "at most 2048"},
      {"space", [](auto& l) { l[0].base_url = "https://gw.example.com/a b"; }, "at most 2048"},
      {"no-break space", [](auto& l) { l[0].base_url = "https://gw.example.com/\u00a0"; },
       "at most 2048"},
      {"user", [](auto& l) { l[0].base_url = "https://me@gw.example.com/"; },
       "provider profile gw needs a plain endpoint URL: bad request"},
      {"empty", [](auto& l) { l[0].base_url = ""; }, "needs a plain endpoint URL: bad request"},
      {"prompt cache on the public endpoint",
       [](auto& l) {
         l[0].base_url = "https://api.anthropic.com/";
         l[0].prompt_cache_1h = true;
       },
       ""},
      {"prompt cache with port 443",
       [](auto& l) {
         l[0].base_url = "https://api.anthropic.com:443/";
         l[0].prompt_cache_1h = true;
       },
       "profile gw can ask for the 1-hour prompt cache only on the Anthropic API endpoint: bad "
       "request"},
      {"credit ok",
       [](auto& l) {
         l[0].credit = ProfileCredit{20, 1, "team"};
       },
       ""},
      {"credit on codex",
       [](auto& l) {
         l[0].vendor = "codex";
         l[0].credit = ProfileCredit{20, 1, ""};
       },
       "provider profile gw cannot track a credit: only a claude profile states what a turn "
       "cost: bad request"},
      {"credit zero",
       [](auto& l) {
         l[0].credit = ProfileCredit{0, 1, ""};
       },
       "provider profile gw needs a monthly credit above 0 and at most 1000000: bad request"},
      {"reset day",
       [](auto& l) {
         l[0].credit = ProfileCredit{5, 0, ""};
       },
       "provider profile gw needs a reset day from 1 to 31: bad request"},
      {"pool length",
       [](auto& l) {
         l[0].credit = ProfileCredit{5, 3, std::string(65, 'p')};
       },
       "needs a credit pool name of at most 64 characters"},
      {"pool bidi",
       [](auto& l) {
         l[0].credit = ProfileCredit{5, 3, "a\u202eb"};
       },
       "a credit pool name with a character that cannot be shown safely"},
  };
  for (const Case& c : cases) {
    std::vector<ProviderProfile> list = {Claude("gw")};
    c.edit(list);
    Error err = ValidateProviderProfiles(list);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.text();
    } else {
      EXPECT_NE(err.text().find(c.refusal), std::string::npos) << c.what << ": " << err.text();
      EXPECT_TRUE(Is(err, ErrBadRequest)) << c.what;
    }
  }
}

TEST(ProviderProfiles, KeysAndBalances) {
  EXPECT_FALSE(ValidProviderKey("gw", "sk-abc_123~!"));
  EXPECT_FALSE(ValidProviderKey("gw", ""));
  for (std::string bad : {std::string("sk abc"), std::string("sk\tabc"), std::string("ключ"),
                          std::string(4097, 'k')}) {
    EXPECT_EQ(ValidProviderKey("gw", bad).text(),
              "profile gw needs a key of at most 4096 bytes of printable ASCII, with no spaces or "
              "control characters: bad request");
  }
  ProviderProfile planned = Claude("gw");
  planned.credit = ProfileCredit{10, 2, ""};
  std::vector<ProviderProfile> list = {planned, Claude("plain")};
  EXPECT_FALSE(ValidateCreditBalances(list, {{"gw", 3.5}}));
  EXPECT_EQ(ValidateCreditBalances(list, {{"plain", 1}}).text(),
            "provider profile plain has a credit balance but no credit plan: bad request");
  EXPECT_EQ(ValidateCreditBalances(list, {{"gw", -1}}).text(),
            "provider profile gw needs a credit balance from 0 to 1000000: bad request");
}

class ProviderKeysStore : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    auto s = Store::LoadWithHome(state_path_, dir_.path());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = *std::move(s);
  }
  std::string KeyFile() const { return dir_.path() + "/provider-keys.json"; }
  ProviderProfile Pasted(std::string id, std::string base_url = "https://gw.example.com/v1") {
    ProviderProfile p = Claude(std::move(id), std::move(base_url));
    p.key_env.clear();
    return p;
  }
  bool KeyStored(const std::string& id) {
    for (const ProviderProfile& p : store_->GetSettings().provider_profiles) {
      if (p.id == id) return p.key_stored;
    }
    ADD_FAILURE() << "no profile " << id;
    return false;
  }

  TempDir dir_;
  std::string state_path_ = dir_.path() + "/state.json";
  std::unique_ptr<Store> store_;
};

TEST_F(ProviderKeysStore, PastedKeysLiveOnlyInTheOwnerOnlyKeyFile) {
  ASSERT_FALSE(store_->ReplaceProviderProfiles({Pasted("b"), Pasted("a"), Claude("env")},
                                               {{"b", "sk-bbb"}, {"a", "sk-aaa"}}));
  EXPECT_EQ(ReadAll(KeyFile()), "{\n  \"a\": \"sk-aaa\",\n  \"b\": \"sk-bbb\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(ReadAll(state_path_).find("sk-"), std::string::npos);
  EXPECT_TRUE(KeyStored("a"));
  EXPECT_FALSE(KeyStored("env"));
  EXPECT_EQ(store_->ProviderKey("b"), "sk-bbb");
  EXPECT_EQ(store_->ProviderKey("env"), std::nullopt);

  // A restart reads them back, and sweeps a write that a crash left behind.
  WriteAll(dir_.path() + "/.provider-keys.json-123.tmp", "{}");
  Open();
  EXPECT_EQ(store_->ProviderKey("a"), "sk-aaa");
  EXPECT_TRUE(KeyStored("b"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/.provider-keys.json-123.tmp"));
}

TEST_F(ProviderKeysStore, KeysFollowTheListAndNeverMoveToAnotherEndpoint) {
  ASSERT_FALSE(store_->ReplaceProviderProfiles({Pasted("a"), Pasted("b")},
                                               {{"a", "sk-aaa"}, {"b", "sk-bbb"}}));
  // The same list without keys keeps them and does not rewrite the file.
  auto before = fs::last_write_time(KeyFile());
  fs::last_write_time(KeyFile(), before - std::chrono::hours(1));
  before = fs::last_write_time(KeyFile());
  ASSERT_FALSE(store_->ReplaceProviderProfiles({Pasted("a"), Pasted("b")}, {}));
  EXPECT_EQ(fs::last_write_time(KeyFile()), before);
  EXPECT_EQ(store_->ProviderKey("a"), "sk-aaa");

  Error moved = store_->ReplaceProviderProfiles(
      {Pasted("a", "https://elsewhere.example.com/"), Pasted("b")}, {});
  EXPECT_EQ(moved.text(), "profile a changed its endpoint; paste the key again: bad request");
  EXPECT_EQ(store_->ProviderKey("a"), "sk-aaa");

  Error keyless = store_->ReplaceProviderProfiles({Pasted("a"), Pasted("b")}, {{"a", ""}});
  EXPECT_EQ(keyless.text(),
            "profile a needs a key: paste one or name an environment variable: bad request");

  ProviderProfile both = Pasted("a");
  both.key_env = "GATEWAY_KEY";
  EXPECT_EQ(store_->ReplaceProviderProfiles({both}, {}).text(),
            "profile a has both a pasted key and an environment variable; keep one: bad request");

  // Dropping b deletes its key from the file.
  ASSERT_FALSE(store_->ReplaceProviderProfiles({Pasted("a")}, {}));
  EXPECT_EQ(ReadAll(KeyFile()), "{\n  \"a\": \"sk-aaa\"\n}");
  EXPECT_EQ(store_->ProviderKey("b"), std::nullopt);
}

TEST_F(ProviderKeysStore, AKeyFileThatCannotBeWrittenChangesNothing) {
  fs::create_directory(KeyFile());  // a rename cannot replace a folder
  Error err = store_->ReplaceProviderProfiles({Pasted("a")}, {{"a", "sk-aaa"}});
  EXPECT_EQ(err.text(), "could not save the endpoint key file");
  EXPECT_TRUE(store_->GetSettings().provider_profiles.empty());
  EXPECT_EQ(store_->ProviderKey("a"), std::nullopt);
}

TEST_F(ProviderKeysStore, ABadKeyFileLoadsTheKeysThatAreValid) {
  WriteAll(KeyFile(), R"({"a":"sk-aaa","b":"has space","c":""})");
  {
    testing::LogCapture logs;
    Open();
    EXPECT_TRUE(logs.lines.empty());
  }
  EXPECT_EQ(store_->ProviderKey("a"), "sk-aaa");
  EXPECT_EQ(store_->ProviderKey("b"), std::nullopt);
  WriteAll(KeyFile(), "[1]");
  testing::LogCapture logs;
  Open();
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_NE(logs.lines[0].find("provider-keys.json is not a JSON object of keys"),
            std::string::npos);
  EXPECT_EQ(store_->ProviderKey("a"), std::nullopt);
}

}  // namespace
}  // namespace rorara::state
