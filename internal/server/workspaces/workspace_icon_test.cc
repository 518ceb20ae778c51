#include "internal/server/workspaces/workspace_icon.h"

#include <gtest/gtest.h>

namespace rorara::server {
namespace {

TEST(CleanIconPath, CleansOrRefuses) {
  const std::string inside = "icon_path must be a path inside the workspace folder";
  const std::string kind = "icon_path must be a png, ico or svg file";
  const std::string size = "icon_path is too long or holds a NUL byte";
  struct Case {
    std::string raw, want, refusal;
  } cases[] = {
      {"", "", ""},
      {"none", "none", ""},
      {"public\\img\\Logo.PNG", "public/img/Logo.PNG", ""},
      {"./assets//icon.svg", "assets/icon.svg", ""},
      {"a/../favicon.ico", "favicon.ico", ""},
      {"../outside.png", "", inside},
      {"a/../../outside.png", "", inside},
      {"..", "", inside},
      {"/etc/icon.png", "", inside},
      {"photo.jpg", "", kind},
      {"icons.png/readme", "", kind},
      {"png", "", kind},
      {std::string("a\0b.png", 7), "", size},
      {std::string(509, 'a') + ".png", "", size},
  };
  for (const Case& c : cases) {
    Result<std::string> got = CleanIconPath(c.raw);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.ok()) << c.raw << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.raw;
    } else {
      ASSERT_FALSE(got.ok()) << c.raw << " -> " << *got;
      EXPECT_EQ(got.error().text(), c.refusal) << c.raw;
    }
  }
  EXPECT_TRUE(CleanIconPath(std::string(508, 'a') + ".png").ok());
}

}  // namespace
}  // namespace rorara::server
