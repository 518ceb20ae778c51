#include "internal/secretmask/secretmask.h"

#include <gtest/gtest.h>

namespace rorara::secretmask {
namespace {

const std::string M(kMask);

TEST(MaskSecretText, MasksCredentialsAndKeepsProse) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Authorization: Bearer abc.def.ghi", "Authorization: " + M},
      {"send Bearer 0a1b2c3d4e5f6g", "send Bearer " + M},
      {"Bearer realm", "Bearer realm"},
      {"Basic auth required", "Basic auth required"},
      {"Basic abcdefghij", "Basic abcdefghij"},
      {"Basic dXNlcjpwYXNz", "Basic " + M},
      {"password=hunter2 ok", "password=" + M + " ok"},
      {"password: required", "password: required"},
      {"password: abc123", "password: " + M},
      {R"({"password":"x y"})", R"({"password":")" + M + R"("})"},
      {"password=", "password="},
      {"primary_key=abc", "primary_key=abc"},
      {"api_key=abc private-key=def keys=ghi", "api_key=" + M + " private-key=" + M + " keys=" + M},
      {"token ghp_0123456789abcdefABCD used", "token " + M + " used"},
      {"max_tokens=4096", "max_tokens=4096"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskSecretText(c.in), c.want) << c.in;
}

TEST(MaskSecretText, ShowsAddressesWithoutTheirSecrets) {
  EXPECT_EQ(MaskSecretText("see (https://user:pw@example.com/a/b?token=1#f) now"),
            "see (https://example.com/a/b?\xe2\x80\xa6) now");
  EXPECT_EQ(MaskSecretText("at [http://h.example/x]"), "at [http://h.example/x]");
  EXPECT_EQ(MaskSecretText("hook https://hooks.example/services/T0000000000000000000000000x"),
            "hook https://hooks.example/services/" + M);
  EXPECT_EQ(safeMCPURL("http://h/" + M + "/x").value(), "http://h/" + M + "/x");
  EXPECT_EQ(MaskSecretText("bad http://[::1 here"), "bad \xe2\x80\xa6 here");
  auto [addr, tail] = splitURLTail("http://h/a(b))]");
  EXPECT_EQ(addr, "http://h/a(b)");
  EXPECT_EQ(tail, ")]");
}

}  // namespace
}  // namespace rorara::secretmask
