// The fleet record between two real daemons on loopback, black-box: create, write, the
// merge's tie-breaks, the refusals, canonical values and the member cap, a join of a second
// machine with the first one's fields, equal digests, leaving, and loading damaged files.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/rorara/ws_testing.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<char*>(md), n));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool IsHex(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One daemon with its own state folder, PKI and remote listener.
struct Machine {
  explicit Machine(const std::string& name)
      : dir("rorara_fleet"), d(RORARA_BINARY, dir.path() + "/home", Env(dir.path() + "/home")) {
    fs::create_directories(dir.path() + "/" + name);
    d.set_state_path(dir.path() + "/" + name + "/state.json");
    pki = dir.path() + "/" + name + "/pki";
  }
  static std::vector<std::string> Env(const std::string& home) {
    fs::create_directories(home);
    auto env = daemontest::DaemonEnv(home);
    env.push_back("TZ=UTC");
    return env;
  }
  bool Start() {
    remote_port = daemontest::FreePort();
    return d.Start({"-pki", pki, "-allow-remote", "-remote-addr",
                    "127.0.0.1:" + std::to_string(remote_port), "-no-cli-check"});
  }
  std::string FleetFile() const { return fs::path(d.StatePath()).parent_path() / "fleet.json"; }

  daemontest::TempDir dir;
  daemontest::Daemon d;
  std::string pki;
  uint16_t remote_port = 0;
};

std::string Rename(Control& c, const std::string& name) {
  return c.Request(R"({"type":"machine.rename","name":")" + name + R"("})");
}

// The digest recomputed from a fleet.get reply: per field in byte order of names, name NUL
// updated_at NUL machine_id NUL hex(SHA-256(value)) LF.
std::string DigestOf(const std::string& reply) {
  auto doc = json::Document::Parse(reply);
  if (!doc.ok()) return "";
  auto fields = doc->root().Find("result")->Find("fleet")->Find("fields");
  std::map<std::string, std::string> lines;
  for (json::Member m : fields->members()) {
    std::string line(m.key);
    line.push_back('\0');
    line += std::string(m.value.Find("updated_at")->raw());
    line.push_back('\0');
    line += std::string(m.value.Find("machine_id")->String());
    line.push_back('\0');
    line += Sha256Hex(m.value.Find("value")->raw());
    line.push_back('\n');
    lines[std::string(m.key)] = line;
  }
  std::string all;
  for (const auto& [k, l] : lines) all += l;
  return Sha256Hex(all).substr(0, 16);
}

std::string Write(const std::string& fields) {
  return R"({"type":"fleet.set","fleet":{"fields":)" + fields + "}}";
}
std::string Stamped(const std::string& name, const std::string& value, int64_t at,
                    const std::string& machine) {
  return "{" + Quoted(name) + R"(:{"value":)" + value + R"(,"updated_at":)" + std::to_string(at) +
         R"(,"machine_id":)" + Quoted(machine) + "}}";
}

TEST(Fleet, CreateWriteJoinAndLeaveBetweenTwoDaemons) {
  Machine a("A"), b("B");
  ASSERT_TRUE(a.Start()) << a.d.child().err();
  ASSERT_TRUE(b.Start()) << b.d.child().err();
  Control ca(a.d.port()), cb(b.d.port());
  ASSERT_EQ(Field(Rename(ca, "A"), {"result", "name"}), "A");
  ASSERT_EQ(Field(Rename(cb, "B"), {"result", "name"}), "B");

  // Outside a fleet.
  std::string hello = ca.Request(R"({"type":"hello","protocols":[2]})");
  const std::string m = Field(hello, {"result", "machine_id"});
  EXPECT_EQ(Field(hello, {"result", "fleet"}), "{}");
  EXPECT_EQ(Field(ca.Request(R"({"type":"fleet.get"})"), {"result"}), R"({"fleet":null})");
  {
    Control old(a.d.port(), 1);
    EXPECT_EQ(Field(old.Request(R"({"type":"fleet.get"})"), {"error", "message"}),
              "fleet.get requires protocol 2");
  }

  // Create.
  std::string created = ca.Request(Write("{}"));
  ASSERT_EQ(Field(created, {"type"}), "ok") << created;
  const std::string f = Field(created, {"result", "fleet", "id"});
  EXPECT_TRUE(f.starts_with("f_") && IsHex(f.substr(2), 32)) << f;
  EXPECT_EQ(Field(created, {"result", "accepted"}), "{}");
  EXPECT_EQ(Field(created, {"result", "fleet", "rev"}), "1");
  EXPECT_TRUE(IsHex(Field(created, {"result", "fleet", "digest"}), 16));
  const std::string member = "member." + m;
  std::string mine = Field(created, {"result", "fleet", "fields", member});
  EXPECT_EQ(Field(created, {"result", "fleet", "fields", member, "machine_id"}), m);
  std::string ca_fp = Field(created, {"result", "fleet", "fields", member, "value", "ca"});
  EXPECT_TRUE(ca_fp.starts_with("sha256:") && IsHex(ca_fp.substr(7), 64)) << mine;
  EXPECT_EQ(Field(created, {"result", "fleet", "fields", member, "value"}),
            R"({"ca":")" + ca_fp + R"(","name":"A"})");
  EXPECT_EQ(Field(created, {"result", "fleet", "updated_at"}),
            Field(created, {"result", "fleet", "fields", member, "updated_at"}));
  // Reply objects have their keys in byte order.
  std::string result = Field(created, {"result"});
  EXPECT_LT(result.find("\"accepted\""), result.find("\"fleet\""));
  std::string rec = Field(created, {"result", "fleet"});
  EXPECT_LT(rec.find("\"digest\""), rec.find("\"fields\""));
  EXPECT_LT(rec.find("\"id\""), rec.find("\"rev\""));
  EXPECT_LT(rec.find("\"rev\""), rec.find("\"updated_at\":" + Field(rec, {"updated_at"}) + "}"));
  EXPECT_TRUE(a.d.child().WaitForErr("kevro: fleet " + f + ": created, by \"A\""));
  EXPECT_TRUE(a.d.child().WaitForErr("kevro: fleet " + f + ": field \"" + member +
                                     "\" applied, this machine's own member field, stamped on "
                                     "created"));
  std::string file = daemontest::ReadFile(a.FleetFile());
  EXPECT_TRUE(file.starts_with("{\n  \"id\": \"" + f + "\",\n  \"rev\": 1,\n  \"updated_at\": "))
      << file;
  EXPECT_NE(file.find(",\n  \"fields\": {\n    \"" + member + "\": {\n      \"value\": {"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("asks"), std::string::npos);
  EXPECT_EQ(file.back(), '}');
  hello = ca.Request(R"({"type":"hello","protocols":[2]})");
  EXPECT_EQ(Field(hello, {"result", "fleet"}), R"({"id":")" + f + R"(","rev":1,"digest":")" +
                                                   Field(created, {"result", "fleet", "digest"}) +
                                                   R"("})");

  std::string snapshot = ca.Request(R"({"type":"state.get"})");
  EXPECT_EQ(Field(snapshot, {"result", "state", "machine", "fleet", "id"}), f)
      << snapshot.substr(0, 400);
  EXPECT_EQ(Field(snapshot, {"result", "state", "machine", "fleet", "rev"}), "1");

  // The digest recomputed from fleet.get.
  std::string got = ca.Request(R"({"type":"fleet.get"})");
  EXPECT_EQ(DigestOf(got), Field(got, {"result", "fleet", "digest"}));

  // A plain write, then the same frame again.
  const int64_t now = NowMs();
  const std::string home = Write(R"({"name":{"value":"  Home  ","updated_at":)" +
                                 std::to_string(now) + R"(,"machine_id":""}})");
  std::string wrote = ca.Request(home);
  EXPECT_EQ(Field(wrote, {"result", "accepted"}), R"({"name":true})") << wrote;
  EXPECT_EQ(Field(wrote, {"result", "fleet", "fields", "name", "value"}), "Home");
  EXPECT_EQ(Field(wrote, {"result", "fleet", "rev"}), "2");
  const std::string applied =
      "kevro: fleet " + f + ": field \"name\" applied, made by \"A\", carried by \"A\"";
  EXPECT_TRUE(a.d.child().WaitForErr(applied));
  std::string again = ca.Request(home);
  EXPECT_EQ(Field(again, {"result", "accepted"}), R"({"name":true})");
  EXPECT_EQ(Field(again, {"result", "fleet", "rev"}), "2");
  ca.Request(R"({"type":"ping"})");
  EXPECT_EQ(Count(a.d.child().err(), applied), 1u);

  // Tie-breaks within one millisecond: the larger machine id, then the larger value.
  const std::string low = "m_" + std::string(32, '1'), high = "m_" + std::string(32, 'f');
  EXPECT_EQ(Field(ca.Request(Write(Stamped("default.auto_restart", "false", now, low))),
                  {"result", "accepted", "default.auto_restart"}),
            "true");
  EXPECT_EQ(Field(ca.Request(Write(Stamped("default.auto_restart", "true", now, high))),
                  {"result", "accepted", "default.auto_restart"}),
            "true");
  std::string lost = ca.Request(Write(Stamped("default.auto_restart", "false", now, low)));
  EXPECT_EQ(Field(lost, {"result", "accepted", "default.auto_restart"}), "false");
  EXPECT_EQ(Field(lost, {"result", "fleet", "fields", "default.auto_restart", "value"}), "true");

  // Refusals.
  struct Refusal {
    std::string frame, code, message, data;
  } refusals[] = {
      {Write(Stamped("foo", "1", now, "")), "bad_request", "unknown fleet field \"foo\"",
       R"({"field":"foo"})"},
      {Write(Stamped("name", Quoted(std::string(65, 'x')), now, "")), "bad_request",
       "fleet field name: must be one line of 1 to 64 characters", R"({"field":"name"})"},
      {Write(Stamped("name", "\"x\"", 0, "")), "bad_request",
       "fleet field name: updated_at must be a unix millisecond timestamp above 0",
       R"({"field":"name"})"},
      {Write(Stamped("name", "\"x\"", NowMs() + 3600000 + 60000, "")), "bad_request",
       "fleet field name: updated_at is more than one hour ahead of this machine's clock (at most ",
       R"({"field":"name"})"},
      {Write(Stamped("name", "\"x\"", now, "m_X")), "bad_request",
       "fleet field name: machine_id must be m_ and 32 lowercase hex characters",
       R"({"field":"name"})"},
      {R"({"type":"fleet.set","fleet":{"id":"f_1","fields":{}}})", "bad_request",
       "fleet.id must be f_ and 32 lowercase hex characters", ""},
      {R"({"type":"fleet.set"})", "bad_request", "fleet is required", ""},
      {R"({"type":"fleet.set","fleet":{"id":"f_)" + std::string(32, '0') + R"(","fields":{}}})",
       "invalid_state", "this machine belongs to another fleet: invalid state",
       R"({"reason":"other_fleet"})"},
      {R"({"type":"fleet.set","fleet":{"fields":{}},"keep":["auto_restart"]})", "bad_request",
       "keep is allowed only on a join: fleet.id is required", R"({"field":"keep"})"},
      {R"({"type":"fleet.set","fleet":{"id":")" + f + R"("},"keep":["bogus"]})", "bad_request",
       "keep: \"bogus\" is not a setting with a fleet default", R"({"field":"keep"})"},
      {R"({"type":"fleet.set","fleet":{"id":")" + f + R"("},"keep":"auto_restart"})", "bad_request",
       "keep must be a list of settings", R"({"field":"keep"})"},
  };
  for (const auto& r : refusals) {
    std::string reply = ca.Request(r.frame);
    EXPECT_EQ(Field(reply, {"error", "code"}), r.code) << r.frame << " " << reply;
    EXPECT_TRUE(Field(reply, {"error", "message"}).starts_with(r.message)) << reply;
    EXPECT_EQ(Field(reply, {"error", "data"}), r.data) << reply;
  }
  // A keep that passes its checks waits for the settings over fleet defaults.
  EXPECT_EQ(Field(ca.Request(R"({"type":"fleet.set","fleet":{"id":")" + f +
                             R"("},"keep":["auto_restart"]})"),
                  {"error", "message"}),
            "fleet.set with keep is not served yet");
  {
    // The last millisecond inside the hour passes; the one after it is refused with that limit.
    std::string far = ca.Request(Write(Stamped("name", "\"Far\"", NowMs() + 3600000 - 2000, "")));
    EXPECT_EQ(Field(far, {"result", "accepted", "name"}), "true") << far;
    std::string over = ca.Request(Write(Stamped("name", "\"x\"", NowMs() + 7200000, "")));
    std::string msg = Field(over, {"error", "message"});
    int64_t limit = std::stoll(msg.substr(msg.find("(at most ") + 9));
    EXPECT_GE(limit, now + 3600000);
    EXPECT_LT(limit, NowMs() + 3600001);
  }

  // Canonical values.
  std::string canon = ca.Request(Write(Stamped("default.cache_ttl", R"("<b>")", now, "")));
  EXPECT_NE(canon.find(R"("default.cache_ttl":{"machine_id":")" + m + R"(","updated_at":)" +
                       std::to_string(now) + R"(,"value":"\u003cb\u003e"})"),
            std::string::npos)
      << canon;
  std::string days = ca.Request(Write(Stamped("default.auto_settle_days", "7.0", now, "")));
  EXPECT_EQ(Field(days, {"result", "fleet", "fields", "default.auto_settle_days", "value"}), "7.0");

  // Join B with A's fields and their stamps.
  got = ca.Request(R"({"type":"fleet.get"})");
  std::string a_fields = Field(got, {"result", "fleet", "fields"});
  std::string joined =
      cb.Request(R"({"type":"fleet.set","fleet":{"id":")" + f + R"(","fields":)" + a_fields + "}}");
  ASSERT_EQ(Field(joined, {"type"}), "ok") << joined;
  EXPECT_EQ(Field(joined, {"result", "fleet", "rev"}), "1");
  EXPECT_TRUE(b.d.child().WaitForErr("kevro: fleet " + f + ": joined, by \"B\""));
  std::string hello_b = cb.Request(R"({"type":"hello","protocols":[2]})");
  const std::string mb = Field(hello_b, {"result", "machine_id"});
  const std::string b_member = "member." + mb;
  EXPECT_EQ(Field(joined, {"result", "fleet", "fields", b_member, "value", "name"}), "B");
  EXPECT_NE(Field(joined, {"result", "fleet", "digest"}),
            Field(got, {"result", "fleet", "digest"}));
  // A takes B's member field with its stamp: both hold the same fields and digest.
  std::string b_field = Field(joined, {"result", "fleet", "fields", b_member});
  std::string took = ca.Request(Write("{" + Quoted(b_member) + ":" + b_field + "}"));
  EXPECT_EQ(Field(took, {"result", "accepted", b_member}), "true") << took;
  EXPECT_TRUE(a.d.child().WaitForErr("field \"" + b_member + "\" applied, carried by \"A\""));
  std::string on_a = ca.Request(R"({"type":"fleet.get"})");
  std::string on_b = cb.Request(R"({"type":"fleet.get"})");
  EXPECT_EQ(Field(on_a, {"result", "fleet", "fields"}), Field(on_b, {"result", "fleet", "fields"}));
  EXPECT_EQ(Field(on_a, {"result", "fleet", "digest"}), Field(on_b, {"result", "fleet", "digest"}));
  EXPECT_EQ(DigestOf(on_b), Field(on_b, {"result", "fleet", "digest"}));
  EXPECT_NE(Field(on_a, {"result", "fleet", "rev"}), Field(on_b, {"result", "fleet", "rev"}));

  // With 30 members held, ten new member fields: two apply in name order, eight are over_cap.
  auto member_id = [](int i) {
    std::string hex = fmt::format("{:032x}", i);
    return "member.m_" + hex;
  };
  std::string batch = "{";
  for (int i = 1; i <= 28; ++i) {
    batch += (i > 1 ? "," : "") + Quoted(member_id(i)) + R"(:{"value":{"name":"m)" +
             std::to_string(i) + R"("},"updated_at":)" + std::to_string(now) + "}";
  }
  batch += "}";
  ASSERT_EQ(Field(ca.Request(Write(batch)), {"type"}), "ok");
  batch = "{";
  for (int i = 101; i <= 110; ++i) {
    batch += (i > 101 ? "," : "") + Quoted(member_id(i)) + R"(:{"value":{"name":"m)" +
             std::to_string(i) + R"("},"updated_at":)" + std::to_string(now) + "}";
  }
  batch += "}";
  std::string capped = ca.Request(Write(batch));
  for (int i = 101; i <= 110; ++i) {
    EXPECT_EQ(Field(capped, {"result", "accepted", member_id(i)}), i <= 102 ? "true" : "false");
    EXPECT_EQ(Field(capped, {"result", "refused", member_id(i)}), i <= 102 ? "" : "over_cap");
  }

  // Leave, twice.
  std::string left = ca.Request(R"({"type":"fleet.leave"})");
  EXPECT_EQ(Field(left, {"result"}), "{}");
  // name, three defaults and 32 members.
  EXPECT_TRUE(a.d.child().WaitForErr(
      "kevro: fleet " + f +
      ": left, by \"A\"; dropped this machine's copy of the record: 36 "
      "fields, 32 members, 0 devices, 0 revoked devices (the other members keep this machine's "
      "member field)"));
  EXPECT_FALSE(fs::exists(a.FleetFile()));
  EXPECT_EQ(Field(ca.Request(R"({"type":"fleet.leave"})"), {"result"}), "{}");
  EXPECT_EQ(Field(ca.Request(R"({"type":"hello","protocols":[2]})"), {"result", "fleet"}), "{}");
  EXPECT_EQ(Field(ca.Request(R"({"type":"fleet.get"})"), {"result"}), R"({"fleet":null})");
}

TEST(Fleet, DamagedFilesAreSetAsideAndFieldsCheckedOnLoad) {
  Machine a("A");
  const std::string path = a.FleetFile();
  const std::string id = "f_" + std::string(32, 'a');
  const std::string mid = "m_" + std::string(32, 'b');
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  auto asides = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
      if (e.path().filename().string().starts_with("fleet.json.corrupt.")) out.push_back(e.path());
    }
    return out;
  };

  write(R"({"id":")" + id + R"(","rev":-1,"fields":{}})");
  ASSERT_TRUE(a.Start()) << a.d.child().err();
  std::vector<std::string> first = asides();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(a.d.child().err().find("kevro: WARNING: fleet record " + path +
                                   " does not parse or has a bad id or revision (); set aside as " +
                                   first[0] + ", running outside a fleet."),
            std::string::npos)
      << a.d.child().err();
  {
    Control c(a.d.port());
    EXPECT_EQ(Field(c.Request(R"({"type":"fleet.get"})"), {"result"}), R"({"fleet":null})");
  }
  a.d.Stop();

  // A second damaged file keeps the first one set aside.
  write("{not json");
  ASSERT_TRUE(a.Start()) << a.d.child().err();
  EXPECT_EQ(asides().size(), 2u);
  EXPECT_EQ(daemontest::ReadFile(first[0]), R"({"id":")" + id + R"(","rev":-1,"fields":{}})");
  a.d.Stop();

  // Fields: a stamp two hours ahead is clamped, a notification preference is dropped.
  const int64_t ahead = NowMs() + 7200000;
  write(R"({"id":")" + id + R"(","rev":4,"fields":{"name":{"value":"Home","updated_at":)" +
        std::to_string(ahead) + R"(,"machine_id":")" + mid +
        R"("},"pref.kevro.notify.x":{"value":true,"updated_at":5,"machine_id":")" + mid +
        R"("}}})");
  const int64_t before = NowMs();
  ASSERT_TRUE(a.Start()) << a.d.child().err();
  std::string err = a.d.child().err();
  EXPECT_NE(err.find("kevro: fleet " + id + ": field \"name\" was stamped " +
                     std::to_string(ahead) + ", more than 1h0m0s ahead of this clock; clamped to "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("kevro: fleet " + id +
                     ": dropping field \"pref.kevro.notify.x\", a "
                     "notification preference, which is per device"),
            std::string::npos);
  Control c(a.d.port());
  std::string got = c.Request(R"({"type":"fleet.get"})");
  int64_t at = std::stoll(Field(got, {"result", "fleet", "fields", "name", "updated_at"}));
  EXPECT_GE(at, before);
  EXPECT_LT(at, ahead - 3600000);
  EXPECT_EQ(Field(got, {"result", "fleet", "fields", "pref.kevro.notify.x"}), "");
  EXPECT_EQ(Field(got, {"result", "fleet", "rev"}), "4");
  EXPECT_EQ(Field(got, {"result", "fleet", "id"}), id);
}

}  // namespace
}  // namespace rorara::cmd
