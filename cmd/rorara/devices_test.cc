// The pure parts of the pair and devices subcommands: scope specs, the device table and
// its times, the countdown and the QR drawing. The commands against a daemon and against
// devices.json run in RemotePairing.
#include "cmd/rorara/devices.h"

#include <gtest/gtest.h>

namespace rorara::cmd {
namespace {

using namespace std::chrono_literals;
using Scopes = std::vector<std::string>;

TEST(ApplyScopeSpec, AdjustsReplacesAndRefuses) {
  const Scopes current{"agent", "view", "workspace"};
  struct Case {
    std::string spec;
    Scopes want;
    std::string error;
  } cases[] = {
      {"+machine -workspace", {"agent", "machine", "view"}, ""},
      {"+machine,-workspace", {"agent", "machine", "view"}, ""},
      {"view,terminal", {"terminal", "view"}, ""},
      {"terminal", {"terminal", "view"}, ""},  // view is always kept
      {"-agent", {"view", "workspace"}, ""},
      {"+machine,terminal",
       {},
       "mix of \"terminal\" and a replacement list: use either +scope -scope or a plain list"},
      {"terminal,+machine",
       {},
       "mix of \"+machine\" and a replacement list: use either +scope -scope or a plain list"},
      {"-view", {}, "view cannot be removed; revoke the device instead"},
      {"Terminal",
       {},
       "unknown scope \"Terminal\", known scopes are agent, machine, terminal, view, workspace"},
      {"peer",
       {},
       "unknown scope \"peer\", known scopes are agent, machine, terminal, view, workspace"},
      {" , ", {}, "no scopes given"},
  };
  for (const auto& c : cases) {
    Result<Scopes> got = applyScopeSpec(current, c.spec);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.spec << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.spec;
    } else {
      ASSERT_FALSE(got.ok()) << c.spec;
      EXPECT_EQ(got.error().text(), c.error) << c.spec;
    }
  }
}

TEST(DeviceTable, TimesAndColumns) {
  const SystemTime now = FromUnixSeconds(1800000000);
  struct Case {
    std::optional<SystemTime> seen;
    std::string want;
  } cases[] = {
      {std::nullopt, "never"},         {SystemTime{}, "never"},
      {now + 5s, "just now"},          {now - 59s, "just now"},
      {now - 90s, "1 min ago"},        {now - 59min, "59 min ago"},
      {now - 1h, "1 h ago"},           {now - 23h - 59min, "23 h ago"},
      {now - 24h, "1 d ago"},          {now - 36h, "1 d ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relativeSince(c.seen, now), c.want) << (c.seen ? UnixSeconds(*c.seen) : -1);
  }

  EXPECT_EQ(fprintDevices({}, now), "no paired devices\n");
  pki::Device phone;
  phone.serial = "a1";
  phone.name = "phone";
  phone.created_at = FromUnixSeconds(1767225600);  // 2026-01-01
  phone.scopes = {"agent", "view"};
  phone.last_seen = now - 2h;
  pki::Device lap = phone;
  lap.serial = "b2c3d4e5";
  lap.name = "lap";
  lap.revoked = true;
  lap.last_seen.reset();
  EXPECT_EQ(fprintDevices({phone, lap}, now),
            "SERIAL    NAME   LAST SEEN  CREATED     STATUS   SCOPES\n"
            "a1        phone  2 h ago    2026-01-01  active   agent,view\n"
            "b2c3d4e5  lap    never      2026-01-01  revoked  agent,view\n");
}

TEST(PairOutput, CountdownDialLinesAndQR) {
  EXPECT_EQ(countdownLine(61200ms), "expires in 1:02");
  EXPECT_EQ(countdownLine(0s), "expired, run kevrod pair again");
  EXPECT_EQ(countdownLine(-1s), "expired, run kevrod pair again");

  SystemTime t = FromUnixSeconds(1000);
  const SystemTime expiry = t + 2500ms;
  std::string out;
  int sleeps = 0;
  countdown(
      [&](std::string_view s) { out += s; }, expiry, [&] { return t; },
      [&](std::chrono::nanoseconds d) {
        ++sleeps;
        t += d;
      });
  EXPECT_EQ(out, "\rexpires in 0:03\rexpires in 0:02\rexpires in 0:01\rexpired, run kevrod pair again\n");
  EXPECT_EQ(sleeps, 3);

  EXPECT_EQ(pairDialLines("box.ts.net", 9701,
                          {{"BOX.ts.net", "tailscale"}, {"10.0.0.2", "lan"}, {"", "lan"},
                           {"10.0.0.2", "lan"}}),
            "host:         box.ts.net\nport:         9701\nother hosts:  10.0.0.2, 10.0.0.2\n");
  EXPECT_EQ(pairDialLines("", 0, {}), "");

  std::vector<std::string> rows(21, std::string(21, '1'));
  rows[0][0] = '0';
  std::string qr = renderQR(rows);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = qr.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(qr.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 13u);
  auto cells = [](const std::string& l) {
    size_t n = 0;
    for (size_t i = 0; i < l.size();) {
      unsigned char c = static_cast<unsigned char>(l[i]);
      i += c < 0x80 ? 1 : 3;  // the blocks are three bytes in UTF-8
      ++n;
    }
    return n;
  };
  for (const auto& l : lines) EXPECT_EQ(cells(l), 25u) << l;
  EXPECT_EQ(lines[0], std::string(25, ' '));  // two quiet rows
  // Data rows 0 and 1 share line 1 behind two quiet modules: the cleared first module of
  // row 0 leaves only the bottom half dark, the next module is dark in both.
  EXPECT_EQ(lines[1].substr(0, 8), "  \u2584\u2588");
  EXPECT_EQ(lines[11].substr(0, 5), "  \u2580");  // the last data row over a quiet one
  EXPECT_EQ(lines[12], std::string(25, ' '));
  EXPECT_EQ(renderQR({}), "");
}

}  // namespace
}  // namespace rorara::cmd
