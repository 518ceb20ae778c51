#include "internal/state/fleet/fleet.h"

#include <gtest/gtest.h>

#include "internal/state/errors.h"
#include "internal/state/test_files.h"

namespace rorara::state {
namespace {

const std::string kSelf = "m_" + std::string(32, 'a');
const std::string kLow = "m_" + std::string(32, '1');
const std::string kHigh = "m_" + std::string(32, 'f');
const std::string kDev = "device.d_" + std::string(32, 'c');
const std::string kKey = "sha256:" + std::string(64, 'e');

std::string MemberName(int i) { return fmt::format("member.m_{:032x}", i); }

TEST(FleetCanonical, BytesEveryMachineAgreesOn) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"b":1,"a":{"d":[1, 2],"c":null}})", R"({"a":{"c":null,"d":[1,2]},"b":1})"},
      {R"("<a>&b")", R"("\u003ca\u003e\u0026b")"},
      {"\"\\u2028\\u2029\"", R"("\u2028\u2029")"},
      {R"("\b\f\n\r\t\u0001\u001F")", R"("\b\f\n\r\t\u0001\u001f")"},
      {R"("\u00e9\/")", "\"\xc3\xa9/\""},
      {"7.0", "7.0"},
      {"1e3", "1e3"},
      {"-0.50", "-0.50"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"\"\xff\"", "\"\xef\xbf\xbd\""},  // the reader already made it U+FFFD
      {R"({"b":"x","B":"y"})", R"({"B":"y","b":"x"})"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalJSON(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(*CanonicalJSON(*got), *got) << "not idempotent: " << c.in;
  }
  // The preference measure leaves the HTML escapes out: 100 '<' count 102 bytes.
  EXPECT_EQ(unescapedLen("\"" + std::string(100, '<') + "\""), 102u);
}

TEST(FleetFields, ChecksEachFamily) {
  const std::string member = "member." + kSelf;
  struct Case {
    std::string name, value, want, error;
  } cases[] = {
      {"name", R"("  Home  ")", R"("Home")", ""},
      {"name", "null", "null", ""},
      {"name", "\"" + std::string(65, 'x') + "\"", "",
       "fleet field name: must be one line of 1 to 64 characters: fleet field refused"},
      {"name", "\"a\\u200db\"", "", "fleet field name: must be one line of 1 to 64 characters"},
      {"name", "3", "", "fleet field name: value must be a string or null"},
      {"member.m_" + std::string(31, 'a'), R"({"name":"x"})", "",
       "unknown fleet field \"member.m_" + std::string(31, 'a') + "\""},
      {member, "null", "", "fleet field " + member + ": value is required"},
      {member, R"("none")", R"("none")", ""},
      {member, R"("\u006eone")", R"("none")", ""},
      {member, R"({"name":"A","ca":")" + kKey + R"(","endpoint":"[::1]:9701","zz":[ 1 ]})",
       R"({"ca":")" + kKey + R"(","endpoint":"[::1]:9701","name":"A","zz":[1]})", ""},
      {member, R"({"name":"A","asking":true,"ca":")" + kKey + R"(","endpoint":"h:1"})",
       R"({"asking":true,"name":"A"})", ""},
      {member, R"({"name":"A","endpoint":"h:0443"})", "", "endpoint must be host:port"},
      {member, R"({"name":"A","Name":"B"})", "", "key \"Name\" is not a lowercase name"},
      {member, R"({"name":"A","a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1})", "",
       "more than 8 keys this daemon does not know"},
      {member, R"({"name":"A"} {})", "",
       "value must be {name, endpoint?, ca?, asking?, asked_by?} or \"none\""},
      {kDev, R"({"name":"p","scopes":["terminal","agent","terminal"]})",
       R"({"name":"p","scopes":["agent","terminal","view"]})", ""},
      {kDev, R"({"name":"p","revoked":true,"key":")" + kKey + R"(","scopes":["bogus"]})",
       R"({"key":")" + kKey + R"(","name":"p","revoked":true})", ""},
      {kDev,
       R"({"name":"p","scopes":[],"except":{")" + kLow + R"(":["agent"]},"extra":{")" + kLow +
           R"(":["agent"]}})",
       "", "is in both except and extra"},
      {kDev, R"({"name":"p","scopes":["agent"],"extra":{")" + kLow + R"(":["agent","machine"]}})",
       R"({"extra":{")" + kLow + R"(":["machine"]},"name":"p","scopes":["agent","view"]})", ""},
      {kDev, R"({"name":"p","asking":true,"scopes":[],"extra":{"bad":["x"]}})",
       R"({"asking":true,"name":"p","scopes":["view"]})", ""},
      {kDev, R"({"name":"p"})", "", "scopes is required"},
      {"default.auto_restart", " true ", "true", ""},
      {"default.auto_restart", "null", "null", ""},
      {"default.cache_ttl", R"("<b>")", R"("\u003cb\u003e")", ""},
      {"default.auto_settle_days", "7.0", "7.0", ""},
      {"default.auto_restart", "true false", "", "value must be one JSON value"},
      {"default.plugins.p1.tools.run_it.policy", R"("ask")", R"("ask")", ""},
      {"default.claude_tools.servers.my server", "true", "true", ""},
      {"default.plugins.p1.other", "true", "", "unknown fleet field"},
      {"pref.kevro.theme", "\"" + std::string(255, 'x') + "\"", "",
       "257 bytes, over the 256 byte limit"},
      {"pref.other.key", "\"" + std::string(32000, 'x') + "\"",
       "\"" + std::string(32000, 'x') + "\"", ""},
      {"cap.skill.x", R"("none")", "", "unknown fleet field"},
  };
  for (const auto& c : cases) {
    auto got = CheckFleetField(c.name, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << " " << c.value << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name << " " << c.value;
      EXPECT_EQ(*CheckFleetField(c.name, *got), *got) << "not idempotent: " << c.value;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << " " << c.value;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      EXPECT_TRUE(Is(got.error(), ErrFleetField));
    }
  }
}

FleetWrite W(std::string value, int64_t at, std::string machine = "") {
  return FleetWrite{std::move(value), at, std::move(machine)};
}

TEST(FleetMerge, StampsDecideAndRevocationsWin) {
  Fleet f;
  f.id = NewFleetID();
  EXPECT_EQ(f.Digest(), "e3b0c44298fc1c14");
  FleetMerge m = MergeFleet(&f, {{"name", W(R"("A")", 100)}}, kSelf);
  EXPECT_EQ(m.fleet.fields.at("name").stamp.machine_id, kSelf);
  EXPECT_EQ(m.fleet.rev, 1);
  EXPECT_EQ(m.fleet.updated_at, 100);
  // The same write again: accepted, nothing applied.
  FleetMerge same = MergeFleet(&m.fleet, {{"name", W(R"("A")", 100, kSelf)}}, kSelf);
  EXPECT_TRUE(same.accepted.at("name"));
  EXPECT_TRUE(same.applied.empty());
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.fleet.rev, 1);
  // One millisecond, two machines: the larger id; one machine: the larger value.
  Fleet g = MergeFleet(&m.fleet, {{"name", W(R"("B")", 100, kHigh)}}, kSelf).fleet;
  EXPECT_EQ(g.fields.at("name").value, R"("B")");
  EXPECT_FALSE(MergeFleet(&g, {{"name", W(R"("Z")", 100, kLow)}}, kSelf).accepted.at("name"));
  EXPECT_TRUE(MergeFleet(&g, {{"name", W(R"("C")", 100, kHigh)}}, kSelf).accepted.at("name"));
  EXPECT_FALSE(MergeFleet(&g, {{"name", W(R"("A")", 99, kHigh)}}, kSelf).accepted.at("name"));

  const std::string live = R"({"name":"p","scopes":["view"]})";
  const std::string revoked = R"({"name":"p","revoked":true})";
  const std::string keyed = R"({"key":")" + kKey + R"(","name":"p","revoked":true})";
  Fleet d = MergeFleet(nullptr, {{kDev, W(revoked, 1)}}, kSelf).fleet;
  EXPECT_FALSE(MergeFleet(&d, {{kDev, W(live, 999999)}}, kSelf).changed);
  Fleet l = MergeFleet(nullptr, {{kDev, W(live, 999999)}}, kSelf).fleet;
  EXPECT_TRUE(MergeFleet(&l, {{kDev, W(revoked, 1)}}, kSelf).changed);
  EXPECT_TRUE(MergeFleet(&d, {{kDev, W(keyed, 1)}}, kSelf).changed);
  Fleet k = MergeFleet(nullptr, {{kDev, W(keyed, 1)}}, kSelf).fleet;
  EXPECT_FALSE(MergeFleet(&k, {{kDev, W(revoked, 5)}}, kSelf).changed);
}

TEST(FleetMerge, CapsRefuseTheLaterNamesOfABatch) {
  Fleet f;
  FleetWrites batch;
  for (int i = 0; i < 30; ++i) batch[MemberName(i)] = W(R"({"name":"m"})", 5);
  f = MergeFleet(&f, batch, kSelf).fleet;
  batch.clear();
  for (int i = 100; i < 110; ++i) batch[MemberName(i)] = W(R"({"name":"m"})", 5);
  FleetMerge m = MergeFleet(&f, batch, kSelf);
  for (int i = 100; i < 110; ++i) {
    EXPECT_EQ(m.accepted.at(MemberName(i)), i < 102) << i;
    EXPECT_EQ(m.refused.count(MemberName(i)), i < 102 ? 0u : 1u) << i;
  }
  EXPECT_EQ(m.applied.size(), 2u);
  // Over the member cap, a replacement still passes and a tombstone of a held name too.
  Fleet full = m.fleet;
  EXPECT_TRUE(MergeFleet(&full, {{MemberName(1), W(R"({"name":"n"})", 6)}}, kSelf).changed);
  EXPECT_TRUE(MergeFleet(&full, {{MemberName(1), W(R"("none")", 6)}}, kSelf).changed);

  // 256 live fields: a new default is refused, a same-size replacement passes.
  Fleet live;
  batch.clear();
  for (int i = 0; i < 256; ++i) batch[fmt::format("default.plugins.p{}.enabled", i)] = W("true", 5);
  live = MergeFleet(&live, batch, kSelf).fleet;
  ASSERT_EQ(live.fields.size(), 256u);
  FleetMerge over = MergeFleet(&live, {{"default.auto_restart", W("true", 6)}}, kSelf);
  EXPECT_EQ(over.refused.at("default.auto_restart"), "over_cap");
  EXPECT_TRUE(MergeFleet(&live, {{"default.plugins.p1.enabled", W("null", 6)}}, kSelf).changed);
  EXPECT_TRUE(MergeFleet(&live, {{"default.plugins.p2.enabled", W("false", 6)}}, kSelf).changed);

  // Preference sizes: the key, the value and 4.
  fleetCounts c;
  c.add("pref.kevro.theme", FleetField{R"("dark")", {}}, +1);
  EXPECT_EQ(c.prefSize, int64_t(std::string("kevro.theme").size() + 6 + 4));
  EXPECT_EQ(c.prefViewSize, c.prefSize);
  c.add("pref.kevro.handoff.auto", FleetField{"true", {}}, +1);
  EXPECT_EQ(c.prefViewSize, int64_t(std::string("kevro.theme").size() + 6 + 4));
}

TEST(FleetStore, CreateJoinRefusalsAndLeave) {
  testing::TempDir dir;
  const std::string state = dir.path() + "/state.json";
  auto store = FleetStore::Open(state, 1000);
  FleetSet set;
  set.self = kSelf;
  set.self_name = "A";
  set.now = 1000;
  set.carry = true;
  EXPECT_TRUE(Is(store->Set(set).error(), ErrFleetNotMember));
  set.carry = false;
  set.id = "f_" + std::string(32, '1');
  EXPECT_TRUE(Is(store->Set(set).error(), ErrFleetCreateScope));
  set.may_create = true;
  set.keep = true;
  set.writes[MemberName(1)] = W(R"({"name":"x"})", 5);
  for (int i = 2; i <= 33; ++i) set.writes[MemberName(i)] = W(R"({"name":"x"})", 5);
  auto refused = store->Set(set);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "the join was refused as a whole: 1 of its fields would be refused");
  EXPECT_FALSE(store->Summary());

  // A join whose member field for this machine is a tombstone stamped at 7: restamped at 8.
  set.keep = false;
  set.writes = {{"member." + kSelf, W(R"("none")", 7, kLow)}};
  set.now = 3;
  auto joined = store->Set(set);
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_EQ(joined->began, "joined");
  EXPECT_TRUE(joined->self_stamped);
  EXPECT_EQ(joined->fleet.rev, 1);
  EXPECT_EQ(joined->fleet.fields.at("member." + kSelf).stamp.updated_at, 8);
  EXPECT_EQ(joined->fleet.fields.at("member." + kSelf).value, R"({"name":"A"})");

  set.id = "f_" + std::string(32, '2');
  EXPECT_TRUE(Is(store->Set(set).error(), ErrFleetOther));
  set.id.clear();
  set.keep = true;
  EXPECT_TRUE(Is(store->Set(set).error(), ErrFleetKeepJoinOnly));
  set.keep = false;
  // Writes that only repeat what is held write nothing.
  set.writes = {{"member." + kSelf, W(R"({"name":"A"})", 8, kSelf)}};
  auto same = store->Set(set);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(store->Summary()->rev, 1);

  // A new CA restamps the member field; an endpoint already there stays.
  EXPECT_TRUE(*store->StampSelfMember(kSelf, kKey, "h:1", 50));
  EXPECT_FALSE(*store->StampSelfMember(kSelf, kKey, "other:2", 60));
  Fleet now = *store->Get();
  EXPECT_EQ(now.rev, 2);
  EXPECT_EQ(now.fields.at("member." + kSelf).value,
            R"({"ca":")" + kKey + R"(","endpoint":"h:1","name":"A"})");
  EXPECT_EQ(now.fields.at("member." + kSelf).stamp.updated_at, 50);

  // The file reads back the same record.
  auto reopened = FleetStore::Open(state, 1000);
  ASSERT_TRUE(reopened->Get());
  EXPECT_EQ(reopened->Get()->fields.size(), now.fields.size());
  EXPECT_EQ(reopened->Summary()->digest, store->Summary()->digest);

  // Leave twice; a file already gone is no error.
  std::remove(FleetPath(state).c_str());
  auto left = store->Leave();
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(*left);
  EXPECT_FALSE(*store->Leave());
  EXPECT_FALSE(store->Get());
}

TEST(FleetStore, LoadKeepsRevocationsOfDamagedDeviceFields) {
  testing::TempDir dir;
  const std::string state = dir.path() + "/state.json";
  const std::string id = "f_" + std::string(32, '3');
  testing::WriteAll(
      FleetPath(state),
      R"({"id":")" + id + R"(","rev":2,"fields":{
    ")" + kDev +
          R"(":{"value":{"name":"bad\u0007","revoked":true},"updated_at":0,"machine_id":"m_X"},
    "device.d_)" +
          std::string(32, 'd') +
          R"(":{"value":{"name":"bad\u0007","scopes":[]},"updated_at":5,"machine_id":")" + kLow +
          R"("},
    "name":{"value":"Home","updated_at":"5","machine_id":")" +
          kLow + R"("},
    "unknown.x":{"value":1,"updated_at":5,"machine_id":")" +
          kLow + R"("}}})");
  testing::LogCapture log;
  auto store = FleetStore::Open(state, 1000);
  ASSERT_TRUE(store->Get());
  Fleet f = *store->Get();
  ASSERT_EQ(f.fields.size(), 1u);
  EXPECT_EQ(f.fields.at(kDev).value, R"({"name":"revoked device","revoked":true})");
  EXPECT_EQ(f.fields.at(kDev).stamp.updated_at, 1);
  EXPECT_EQ(f.fields.at(kDev).stamp.machine_id, "m_" + std::string(32, '0'));
  std::string all;
  for (const auto& l : log.lines) all += l + "\n";
  EXPECT_NE(all.find("kevro: WARNING: fleet " + id + ": device field \"" + kDev +
                     "\" is revoked but its stamp does not validate; kept as a minimal revoked "
                     "value so the device stays revoked"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("dropping field \"name\", which does not parse"), std::string::npos) << all;
  EXPECT_NE(all.find("dropping field \"unknown.x\": unknown fleet field"), std::string::npos)
      << all;
}

}  // namespace
}  // namespace rorara::state
