#include "internal/weblogin/weblogin.h"

#include <gtest/gtest.h>

namespace rorara::weblogin {
namespace {

TEST(ParseLoginURLTest, Table) {
  const std::string first =
      "the url must be one absolute address of at most 2048 bytes with no "
      "spaces: bad_url";
  const std::string http_only =
      "the url must use https (plain http only for localhost or a loopback address): bad_url";
  const std::string long_ok = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(long_ok.size(), 2048u);
  struct Case {
    std::string url;
    std::string refusal;  // empty: accepted
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://login.example.com/sign-in?x=1", ""},
           {long_ok, ""},
           {long_ok + "a", first},
           {"", first},
           {"https://example.com/a b", first},
           {"https://example.com/\ta", first},
           {"http://localhost:8080/login", ""},
           {"http://127.0.0.1/login", ""},
           {"http://[::1]:3000/", ""},
           {"http://example.com/", http_only},
           {"ftp://example.com/", "the url must use https: bad_url"},
           {"https://user:pw@example.com/",
            "the url must not carry a user name or password: bad_url"},
           {"mailto:someone@example.com", "the url is not an absolute web address: bad_url"},
           {"/relative/path", "the url is not an absolute web address: bad_url"},
           {"https://co.uk/", "the url's host is a public suffix, not a site: bad_url"},
       }) {
    rorara::Result<LoginURL> got = ParseLoginURL(c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.ok()) << c.url << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().text(), c.refusal) << c.url;
      EXPECT_TRUE(Is(got.error(), ErrBadURL));
    }
  }
  rorara::Result<LoginURL> u = ParseLoginURL("HTTPS://Login.Example.com:443/a");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->origin, "https://login.example.com");
  EXPECT_EQ(u->site, "example.com");
  EXPECT_EQ(u->url, "https://Login.Example.com:443/a");
}

TEST(OriginTest, DefaultPortsAndIPv6) {
  const auto origin = [](std::string_view url) { return OriginOf(*ParseURL(url)); };
  EXPECT_EQ(origin("https://a.example.com:443/x"), "https://a.example.com");
  EXPECT_EQ(origin("http://a.example.com:80/x"), "http://a.example.com");
  EXPECT_EQ(origin("https://a.example.com:8443/x"), "https://a.example.com:8443");
  EXPECT_EQ(origin("https://a.example.com:80/"), "https://a.example.com:80");
  EXPECT_EQ(origin("https://[FE80::1]:9000/"), "https://[fe80::1]:9000");
}

TEST(SiteTest, Table) {
  struct Case {
    std::string host, site;  // empty site: refused
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a.b.example.com", "example.com"},
           {"Example.COM.", "example.com"},
           {"someone.github.io", "someone.github.io"},
           {"deep.someone.github.io", "someone.github.io"},
           {"co.uk", ""},
           {"shop.example.co.uk", "example.co.uk"},
           {"intranet", "intranet"},
           {"192.168.1.4", "192.168.1.4"},
           {"[::1]", "[::1]"},
           {"a..example.com", ""},
           {"", ""},
       }) {
    rorara::Result<std::string> got = SiteOf(c.host);
    if (c.site.empty()) {
      EXPECT_FALSE(got.ok()) << c.host;
    } else {
      ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().text();
      EXPECT_EQ(*got, c.site) << c.host;
    }
  }
  EXPECT_EQ(SiteOf("").error().text(), "the url has no host: bad_url");
  EXPECT_TRUE(InSite("example.com", "example.com"));
  EXPECT_TRUE(InSite("a.b.Example.com.", "example.com"));
  EXPECT_FALSE(InSite("badexample.com", "example.com"));
}

TEST(OnThisMachineTest, Table) {
  for (std::string_view yes : {"localhost", "LOCALHOST.", "app.localhost", "127.0.0.2", "0.0.0.0",
                               "::", "[::1]", "::1", "::ffff:127.0.0.1", "127.1", "0x7f000001",
                               "0x", "host.123", "caf\u00e9.example", "a%2e.example"}) {
    EXPECT_TRUE(OnThisMachine(yes)) << yes;
  }
  for (std::string_view no : {"10.0.0.1", "example.com", "192.168.1.1", "::2", "host.12a"}) {
    EXPECT_FALSE(OnThisMachine(no)) << no;
  }
  EXPECT_TRUE(loopbackHost("[::ffff:127.0.0.9]"));
  EXPECT_FALSE(loopbackHost("localhost."));
  EXPECT_FALSE(endsInNumber("example."));
}

}  // namespace
}  // namespace rorara::weblogin
