#include <gtest/gtest.h>

#include "cmd/rorara/app.h"
#include "cmd/rorara/flags.h"

namespace rorara::cmd {
namespace {

using namespace std::chrono_literals;

TEST(FinalSaveRetry, RetriesUntilTheDeadline) {
  struct Case {
    int fail_times;  // -1: always
    int calls;
    bool logged;
  };
  const Case cases[] = {{0, 1, false}, {3, 4, false}, {-1, 21, true}};
  for (const Case& c : cases) {
    auto t = std::chrono::steady_clock::time_point{};
    std::vector<std::string> lines;
    FinalSaveRetry r;
    r.now = [&] { return t; };
    r.sleep = [&](std::chrono::nanoseconds d) { t += d; };
    r.logf = [&](const std::string& l) { lines.push_back(l); };
    int calls = 0;
    Error err = r.persist(
        [&]() -> Error {
          ++calls;
          if (c.fail_times < 0 || calls <= c.fail_times) return NewError("disk full");
          return {};
        },
        "/s/state.json");
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(static_cast<bool>(err), c.logged);
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(lines[0],
                "rorara: ERROR: final persist of /s/state.json failed after 21 attempts over "
                "5s: disk full");
    }
  }
}

TEST(CheckLoopbackAddr, HostsAndLookups) {
  auto resolves = [](std::vector<std::string> ips) {
    return [ips](const std::string&) -> Result<std::vector<std::string>> { return ips; };
  };
  struct Case {
    std::string addr;
    HostLookup lookup;
    std::string reason;  // empty: passes
  };
  const Case cases[] = {
      {"127.0.0.2:9700", nullptr, ""},
      {"[::1]:9700", nullptr, ""},
      {"[::ffff:127.0.0.1]:9700", nullptr, ""},
      {"localhost:9700", resolves({"127.0.0.1", "::1"}), ""},
      {"localhost:9700", resolves({"127.0.0.1", "192.168.1.5"}),
       "localhost resolves to 192.168.1.5 on this machine"},
      {"localhost:9700", resolves({}), "localhost resolves to no address at all"},
      {"localhost:9700",
       [](const std::string&) -> Result<std::vector<std::string>> { return NewError("no dns"); },
       "localhost does not resolve: no dns"},
      {"10.0.0.1:9700", nullptr, "it is not a loopback IP"},
      {"example.com:9700", nullptr, "it is not a loopback IP"},
  };
  for (const Case& c : cases) {
    Error err = checkLoopbackAddrWith(c.addr, c.lookup);
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << c.addr << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), notLoopbackErr(c.addr, c.reason).text()) << c.addr;
    }
  }
}

TEST(CheckUpdateFeed, SchemesAndHosts) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {{"https://feed.example/m.json", true},
                        {"http://127.0.0.1:8080/m", true},
                        {"http://LocalHost/m", true},
                        {"http://[::1]:80/m", true},
                        {"http://example.com/m", false},
                        {"ftp://127.0.0.1/m", false},
                        {"/just/a/path", false}};
  for (const Case& c : cases) EXPECT_EQ(!checkUpdateFeed(c.url), c.ok) << c.url;
}

TEST(FlagSet, GoSyntax) {
  std::string out;
  FlagSet fs("t", FlagSet::Mode::kContinue, [&](const std::string& s) { out += s; });
  std::string* s = fs.String("name", "x", "a name");
  bool* b = fs.Bool("on", false, "a switch");
  ASSERT_FALSE(fs.Parse({"--name=y", "-on", "rest", "-name", "z"}));
  EXPECT_EQ(*s, "y");
  EXPECT_TRUE(*b);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-name", "z"}));
  ASSERT_FALSE(fs.Parse({"-on=false", "--name", "w", "--", "-on"}));
  EXPECT_FALSE(*b);
  EXPECT_EQ(*s, "w");
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-on"}));
  ASSERT_FALSE(fs.Parse({"-", "-on"}));
  EXPECT_FALSE(*b);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(Is(fs.Parse({"-help"}), ErrHelp));
  EXPECT_EQ(out,
            "Usage of t:\n  -name string\n    \ta name (default \"x\")\n  -on\n    \ta switch\n");
  EXPECT_EQ(fs.Parse({"---x"}).text(), "bad flag syntax: ---x");
}

}  // namespace
}  // namespace rorara::cmd
