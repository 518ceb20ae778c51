#include "internal/remoteurl/remoteurl.h"

#include <gtest/gtest.h>

namespace rorara::remoteurl {
namespace {

struct Good {
  std::string remote;
  Parts want;
  bool strip = false;
};

TEST(Parse, AcceptedFormsAndTheirParts) {
  const Good cases[] = {
      {"https://github.example/o/r.git", {"https", "", "github.example", "", "/o/r.git"}},
      {"HTTPS://Host.Example/Owner/Repo", {"https", "", "host.example", "", "/Owner/Repo"}},
      {"  https://h.example/o/r\n", {"https", "", "h.example", "", "/o/r"}},
      {"https://User:tok@GitHub.Example:443/Owner/Repo.git",
       {"https", "", "github.example", "443", "/Owner/Repo.git"},
       true},
      {"ssh://git@Host.X:2222/o/r.git", {"ssh", "git", "host.x", "2222", "/o/r.git"}},
      {"ssh://git:pw@h.example/o/r", {"ssh", "git", "h.example", "", "/o/r"}, true},
      {"ssh://git@h.example:65535/o/r", {"ssh", "git", "h.example", "65535", "/o/r"}},
      {"ssh://git@h.example:0022/o/r", {"ssh", "git", "h.example", "0022", "/o/r"}},
      {"ssh://git@[::1]:22/o/r", {"ssh", "git", "[::1]", "22", "/o/r"}},
      {"ssh://git@[FE80::1]/o/r", {"ssh", "git", "[fe80::1]", "", "/o/r"}},
      {"git@h.example:o/r.git", {"scp", "git", "h.example", "", "o/r.git"}},
      {"git@[::1]:o/r", {"scp", "git", "[::1]", "", "o/r"}},
      {"git@h.example:a/.../b", {"scp", "git", "h.example", "", "a/.../b"}},
      {"https://h.example/a..b/c", {"https", "", "h.example", "", "/a..b/c"}},
      {"https://h.example/" + std::string(2048 - 18, 'a'),
       {"https", "", "h.example", "", "/" + std::string(2048 - 18, 'a')}},
  };
  for (const Good& c : cases) {
    auto got = Parse(c.remote, {.strip_credentials = c.strip});
    ASSERT_TRUE(got.ok()) << c.remote << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.remote;
  }
}

TEST(Parse, RefusalsSayWhatToWrite) {
  const std::string spaces = "the remote must not contain spaces or control characters";
  const std::string path = "the remote needs a repository path after the host";
  const std::string user = "the user name in the remote has characters git hosts do not use";
  const std::string port = "the port in the remote is not a number";
  const std::string host = "the host in the remote is not valid";
  const std::string scheme =
      "only https:// and ssh:// remotes are supported (file:// and local paths are not)";
  struct Bad {
    std::string remote;
    std::string want;
    bool strip = false;
  } cases[] = {
      {"https://h.example/" + std::string(2048 - 17, 'a'),
       "the remote is too long (at most 2048 bytes)"},
      {"https://h.example/\xff", "the remote is not valid text"},
      {"https://h.example/o\tr", spaces},
      {"https://h.example/o r", spaces},
      {"\u200bhttps://h.example/o/r", spaces},
      {"https://h.example/o/r\u200f", spaces},
      {"https://h.example/o/r\u0085", spaces},
      {" \n ", "the remote is empty"},
      {"https://h.example/o/r?x=1", "the remote must not contain % ? # or \\"},
      {"https://h.example/o%20r", "the remote must not contain % ? # or \\"},
      {"C:\\code\\repo", "the remote must not contain % ? # or \\"},
      {"ext::sh -c touch% /tmp/x", spaces},
      {"ext::ssh-evil", "transport prefixes such as ext:: are not allowed in a remote"},
      {"fd::17", "transport prefixes such as ext:: are not allowed in a remote"},
      {"file:///tmp/repo", scheme},
      {"http://h.example/o/r", scheme},
      {"git://h.example/o/r", scheme},
      {"https://h.example", path},
      {"https://h.example/", path},
      {"https://h.example///", path},
      {"https://u:tok@h.example/o/r",
       "put the token in your git credential helper, not in the URL"},
      {"ssh://h.example/o/r", "an ssh:// remote needs a user, as in ssh://git@host/path"},
      {"ssh://git:pw@h.example/o/r", user},
      {"ssh://-git@h.example/o/r", user},
      {"ssh://git@h.example:0/o/r", port},
      {"ssh://git@h.example:65536/o/r", port},
      {"ssh://git@h.example:222222/o/r", port},
      {"ssh://git@h.example:/o/r", port},
      {"ssh://git@[1.2.3.4]/o/r", host},
      {"ssh://git@fe80::1/o/r", host},
      {"ssh://git@[::1/o/r", host},
      {"ssh://git@-h.example/o/r", host},
      {"ssh://git@h_x/o/r", host},
      {"/srv/git/repo.git", "use https://host/path, ssh://user@host/path or user@host:path"},
      {"git@h.example", "use https://host/path, ssh://user@host/path or user@host:path"},
      {"git@[::1]o/r", "use https://host/path, ssh://user@host/path or user@host:path"},
      {"git@c:repo", "a one-letter host looks like a Windows drive; use ssh://user@host/path"},
      {"git@h.example:../r", "the remote path must not contain .."},
      {"https://h.example/o/../r", "the remote path must not contain .."},
      {"git@h.example:/", path},
  };
  for (const Bad& c : cases) {
    auto got = Parse(c.remote, {.strip_credentials = c.strip});
    ASSERT_FALSE(got.ok()) << c.remote;
    EXPECT_EQ(got.error().text(), c.want) << c.remote;
  }
  EXPECT_TRUE(Is(Parse("git@h.example").error(), ErrBadRemote));
  EXPECT_TRUE(Is(Parse("ssh://git@[::1/o").error(), errBadHost));
}

}  // namespace
}  // namespace rorara::remoteurl
