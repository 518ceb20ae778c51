// Provider profiles' rules, the pasted keys and their owner-only file, and the remembered
// profile of each agent session, on a store over real files.
#include <sys/stat.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "internal/base/log.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/profiles/profiles.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

ProviderProfile Gw(std::string id = "gw2", std::string url = "https://gw2.example/api") {
  return ProviderProfile{.id = std::move(id), .name = "Gateway two", .vendor = "claude",
                         .base_url = std::move(url)};
}

TEST(ProviderProfileRules, TheFirstRefusalOfTheList) {
  struct Case {
    std::function<void(ProviderProfile&)> change;
    std::string message;  // a part of the refusal; empty: accepted
  };
  std::vector<Case> cases = {
      {[](ProviderProfile&) {}, ""},
      {[](ProviderProfile& p) { p.id = std::string(65, 'a'); }, "unique words"},
      {[](ProviderProfile& p) { p.name = "  "; }, "needs a name"},
      {[](ProviderProfile& p) { p.vendor = "other"; }, "unsupported vendor"},
      {[](ProviderProfile& p) { p.key_env = "lower"; }, "needs an environment variable name"},
      {[](ProviderProfile& p) { p.key_env = "ANTHROPIC_API_KEY"; }, "cannot use ANTHROPIC_API_KEY"},
      {[](ProviderProfile& p) { p.key_env = "AWS_KEY"; }, "cannot use AWS_KEY"},
      {[](ProviderProfile& p) { p.key_env = "KEVRO_X"; }, "cannot use KEVRO_X"},
      {[](ProviderProfile& p) { p.model = "-x"; }, "plain model id"},
      {[](ProviderProfile& p) { p.auth_style = "bearer"; }, ""},
      {[](ProviderProfile& p) { p.auth_style = "other"; }, "unsupported auth style"},
      {[](ProviderProfile& p) { p.vendor = "codex"; p.auth_style = "bearer"; }, "unsupported auth style"},
      {[](ProviderProfile& p) { p.base_url = "http://localhost:8080/v1"; }, ""},
      {[](ProviderProfile& p) { p.base_url = "http://127.0.0.1/v1"; }, ""},
      {[](ProviderProfile& p) { p.base_url = "http://gw.example"; }, "needs HTTPS except on loopback"},
      {[](ProviderProfile& p) { p.base_url = "https://gw.example/?q=1"; }, "plain endpoint URL of at most"},
      {[](ProviderProfile& p) { p.base_url = "https://u@gw.example"; }, "needs a plain endpoint URL"},
      {[](ProviderProfile& p) { p.base_url = "https://gw .example"; }, "plain endpoint URL of at most"},
      {[](ProviderProfile& p) { p.base_url = ""; }, "needs a plain endpoint URL"},
      {[](ProviderProfile& p) { p.base_url = "https://api.anthropic.com/"; p.prompt_cache_1h = true; }, ""},
      {[](ProviderProfile& p) { p.base_url = "https://api.anthropic.com:443"; p.prompt_cache_1h = true; }, "1-hour prompt cache"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ProviderProfile p = Gw();
    cases[i].change(p);
    Error err = ValidateProviderProfiles({p});
    if (cases[i].message.empty()) {
      EXPECT_FALSE(err) << i << ": " << err.text();
    } else {
      ASSERT_TRUE(err) << i;
      EXPECT_TRUE(Is(err, ErrBadRequest)) << i;
      EXPECT_NE(err.text().find(cases[i].message), std::string::npos) << i << ": " << err.text();
    }
  }
  EXPECT_TRUE(ValidateProviderProfiles({Gw(), Gw()}));  // one id twice
  EXPECT_TRUE(ValidProviderKey("gw2", "has space"));
  EXPECT_FALSE(ValidProviderKey("gw2", "sk-ok"));
}

TEST(ProviderKeys, ReplacedWithTheListAndKeptOwnerOnly) {
  TempDir tmp;
  const std::string path = tmp.path() + "/state.json";
  const std::string keys = tmp.path() + "/provider-keys.json";
  auto store = Store::FromState(testing::AgentModel(), path, "");
  ASSERT_FALSE(store->ReplaceProviderProfiles({Gw()}, {{"gw2", "sk-one"}}));
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(keys), "{\n  \"gw2\": \"sk-one\"\n}");
  EXPECT_EQ(store->ProviderKey("gw2").value_or(""), "sk-one");
  EXPECT_TRUE(store->GetSettings().provider_profiles.at(0).key_stored);
  EXPECT_EQ(ReadAll(path).find("sk-one"), std::string::npos);

  // The same list again keeps the key and does not write the file again.
  fs::last_write_time(keys, fs::file_time_type{});
  ASSERT_FALSE(store->ReplaceProviderProfiles({Gw()}, {}));
  EXPECT_EQ(fs::last_write_time(keys), fs::file_time_type{});
  EXPECT_EQ(store->ProviderKey("gw2").value_or(""), "sk-one");
  // Another endpoint needs its key again; a key variable with a pasted key is refused.
  Error moved = store->ReplaceProviderProfiles({Gw("gw2", "https://other.example")}, {});
  EXPECT_NE(moved.text().find("paste the key again"), std::string::npos) << moved.text();
  ProviderProfile both = Gw();
  both.key_env = "GW_KEY";
  EXPECT_NE(store->ReplaceProviderProfiles({both}, {}).text().find("keep one"), std::string::npos);
  EXPECT_NE(store->ReplaceProviderProfiles({Gw()}, {{"gw2", ""}}).text().find("needs a key"),
            std::string::npos);

  // A new daemon reads the file; a linked or foreign file is refused.
  auto again = Store::Load(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ((*again)->ProviderKey("gw2").value_or(""), "sk-one");
  EXPECT_TRUE((*again)->GetSettings().provider_profiles.at(0).key_stored);
  // Removing the profile deletes its key.
  ASSERT_FALSE((*again)->ReplaceProviderProfiles({}, {}));
  EXPECT_EQ(ReadAll(keys), "{}");

  // A file that is not an object of texts is logged and gives no keys.
  WriteAll(keys, R"({"gw2":1})");
  LogCapture logs;
  EXPECT_TRUE(ReadProviderKeys(keys).empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0],
            "kevro: provider-keys.json is not a JSON object of keys; stored endpoint keys are "
            "unavailable");
  WriteAll(tmp.path() + "/real.json", R"({"gw2":"sk-real","bad":"has space"})");
  auto valid = ReadProviderKeys(tmp.path() + "/real.json");
  EXPECT_EQ(valid.size(), 1u);  // the key with a space is dropped silently
}

class SessionProfilesTest : public testing::StoreAgentTest {};

TEST_F(SessionProfilesTest, RememberedPerSessionAndForgottenWhenGone) {
  const std::string file = folder_ + "/state.json.session-profiles.json";
  store_->SetAgentSession("p_a", "s1");
  EXPECT_FALSE(fs::exists(file));  // no profile, nothing to remember
  ASSERT_FALSE(store_->SetAgentProfile("p_a", Gw()));
  EXPECT_EQ(ReadAll(file), "[\n  {\n    \"session_id\": \"s1\",\n    \"profile_id\": \"gw2\"\n  }\n]");
  store_->SetAgentSession("p_a", "s2");
  auto list = store_->RememberedSessionProfiles();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].session_id, "s2");
  // Back to the person's own login: the session loses its entry.
  ASSERT_FALSE(store_->SetAgentProfile("p_a", std::nullopt));
  EXPECT_EQ(store_->RememberedSessionProfiles().size(), 1u);

  // A complete listing forgets a session of its scope that no pane holds and it did not list.
  EXPECT_EQ(store_->SessionProfiles("claude", "/w/", {"s1"}, true).at("s1"), "gw2");
  EXPECT_EQ(store_->RememberedSessionProfiles().size(), 1u);
  EXPECT_TRUE(store_->SessionProfiles("claude", "/w", {}, true).empty());
  EXPECT_TRUE(store_->RememberedSessionProfiles().empty());
}

TEST(SessionProfilesFile, LoadKeepsTheNewestAndMovesBadFilesAside) {
  TempDir tmp;
  const std::string state = tmp.path() + "/state.json";
  const std::string file = state + ".session-profiles.json";
  WriteAll(file, R"([{"session_id":"a","profile_id":"x"},{"session_id":"b","profile_id":""},)"
                 R"({"session_id":"a","profile_id":"y"}])");
  auto [list, ok] = LoadSessionProfiles(state);
  EXPECT_TRUE(ok);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].profile_id, "y");

  for (std::string bad : {std::string("not json"), "[" + std::string(1048576, ' ') + "]"}) {
    WriteAll(file, bad);
    LogCapture logs;
    auto [none, moved] = LoadSessionProfiles(state);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(moved);
    EXPECT_TRUE(fs::exists(file + ".corrupt"));
    EXPECT_FALSE(fs::exists(file));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0],
              "kevro: state.json.session-profiles.json is unreadable; moved to "
              "state.json.session-profiles.json.corrupt and starting with no remembered endpoints");
  }
  fs::remove(file + ".corrupt");
  fs::create_directory(file);  // not a regular file
  auto [dir_list, dir_ok] = LoadSessionProfiles(state);
  EXPECT_TRUE(dir_list.empty());
  EXPECT_TRUE(dir_ok);
}

}  // namespace
}  // namespace rorara::state
