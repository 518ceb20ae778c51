#include "internal/build/build.h"

#include <gtest/gtest.h>

namespace rorara::build {
namespace {

TEST(FromSettings, RevisionAndModified) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string json;
  };
  const Case cases[] = {
      {{}, R"({"version":"1.2.3"})"},
      {{{"vcs.revision", "0123456789abcdef0123456789abcdef01234567"}, {"vcs.modified", "true"}},
       R"({"version":"1.2.3","revision":"0123456","modified":true})"},
      {{{"vcs.revision", "abc1234"}, {"vcs.modified", "false"}},
       R"({"version":"1.2.3","revision":"abc1234"})"},
      {{{"vcs.revision", "abc"}, {"vcs.modified", "TRUE"}},
       R"({"version":"1.2.3","revision":"abc"})"},
  };
  for (const Case& c : cases) {
    Info info = FromSettings("1.2.3", c.settings);
    auto text = json::Encode(info);
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text, c.json);
  }
}

TEST(Current, StableAndVersioned) {
  const Info& a = Current();
  EXPECT_EQ(&a, &Current());
  EXPECT_FALSE(a.version.empty());
  EXPECT_LE(a.revision.size(), 7u);
}

}  // namespace
}  // namespace rorara::build
