#include "internal/state/agent/agent_profile.h"

#include <gtest/gtest.h>

#include "internal/state/errors.h"
#include "internal/state/provider_profile.h"

namespace rorara::state {
namespace {

TEST(ProfileEndpoint, KeySources) {
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ACME_KEY") return "sk-env";
    if (name == "EMPTY_KEY") return "";
    return std::nullopt;
  };
  auto stored = [](const std::string& id) -> std::optional<std::string> {
    if (id == "kept") return "sk-stored";
    return std::nullopt;
  };
  ProviderProfile p{.id = "acme", .name = "Acme", .vendor = "claude",
                    .base_url = "https://acme.example", .key_env = "ACME_KEY",
                    .auth_style = "api_key"};
  auto got = ResolveProfileEndpoint("p_1", "claude", stored, env, p);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->base_url, "https://acme.example");
  EXPECT_EQ(got->key_env, "ACME_KEY");
  EXPECT_EQ(got->key_value, "sk-env");

  ProviderProfile s = p;
  s.id = "kept";
  s.key_env.clear();
  s.key_stored = true;
  got = ResolveProfileEndpoint("p_1", "claude", stored, env, s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->key_env, "KEVRO_PROFILE_KEY");
  EXPECT_EQ(got->key_value, "sk-stored");

  struct Row {
    ProviderProfile profile;
    std::string vendor, message;
    bool bad_request;
  };
  ProviderProfile both = p, empty = p, gone = s;
  both.key_stored = true;
  empty.key_env = "EMPTY_KEY";
  gone.id = "other";
  std::vector<Row> rows = {
      {p, "codex", "pane p_1 has a saved provider profile for claude, not codex: bad request",
       true},
      {both, "claude",
       "pane p_1 has a saved provider profile without exactly one key source: bad request", true},
      {empty, "claude",
       "provider profile Acme requires nonempty environment variable EMPTY_KEY; set it where the "
       "daemon starts and restart the pane",
       false},
      {gone, "claude",
       "the key saved for endpoint profile Acme was removed; add it again in Settings", false},
  };
  for (const Row& r : rows) {
    auto e = ResolveProfileEndpoint("p_1", r.vendor, stored, env, r.profile);
    ASSERT_FALSE(e.ok()) << r.message;
    EXPECT_EQ(e.error().text(), r.message);
    EXPECT_EQ(Is(e.error(), ErrBadRequest), r.bad_request) << r.message;
  }
}

}  // namespace
}  // namespace rorara::state
