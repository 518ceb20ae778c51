#include "internal/plugin/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rorara::plugin {
namespace {

SettingField F(std::string key, std::string kind) {
  SettingField f;
  f.key = std::move(key);
  f.kind = std::move(kind);
  f.title = "T";
  return f;
}

std::string Str(size_t n) { return "\"" + std::string(n, 'a') + "\""; }

std::string PickList(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  return out + "]";
}

TEST(CoerceTest, ValuesAndRefusalsTable) {
  SettingField n = F("n", "number");
  n.min = 1;
  n.max = 10;
  SettingField low = F("low", "number");
  low.min = 0.5;
  SettingField high = F("high", "number");
  high.max = 1e6;
  SettingField choice = F("c", "choice");
  choice.choices = {{"fast", "Fast"}, {"safe", "Safe"}};
  const SettingField text = F("t", "text"), path = F("p", "path"), secret = F("s", "secret"),
                     flag = F("b", "bool"), num = F("x", "number"), dur = F("d", "duration"),
                     pick = F("k", "pick"), odd = F("o", "color");

  struct Case {
    const SettingField* field;
    std::string raw;
    std::optional<SettingValue> value;  // expected when the refusal is empty
    std::string refusal;
  };
  using V = SettingValue;
  using L = std::vector<std::string>;
  for (const Case& c : std::initializer_list<Case>{
           {&text, Str(1024), V(std::string(1024, 'a')), ""},
           {&text, Str(1025), {}, R"(bad request: "t" is longer than 1024 bytes)"},
           {&text, R"("")", V(std::string()), ""},
           {&text, "5", {}, R"(bad request: "t" must be text)"},
           {&path, Str(4096), V(std::string(4096, 'a')), ""},
           {&path, Str(4097), {}, R"(bad request: "p" is longer than 4096 bytes)"},
           {&secret, Str(4096), V(std::string(4096, 'a')), ""},
           {&secret, R"("")", std::nullopt, ""},
           {&secret, Str(4097), {}, R"(bad request: "s" is longer than 4096 bytes)"},
           {&flag, "true", V(true), ""},
           {&flag, R"("true")", {}, R"(bad request: "b" must be true or false)"},
           {&flag, "1", {}, R"(bad request: "b" must be true or false)"},
           {&flag, "null", {}, R"(bad request: "b" must be true or false)"},
           {&num, "30", V(30.0), ""},
           {&num, "12", V(12.0), ""},
           {&num, "-2.5e3", V(-2500.0), ""},
           {&num, "true", {}, R"(bad request: "x" must be a number)"},
           {&num, R"("12")", {}, R"(bad request: "x" must be a number)"},
           {&num, "1e999", {}, R"(bad request: "x" must be a number)"},
           {&n, "0", {}, R"(bad request: "n" must be between 1 and 10)"},
           {&n, "11", {}, R"(bad request: "n" must be between 1 and 10)"},
           {&n, "10", V(10.0), ""},
           {&low, "0.25", {}, R"(bad request: "low" must be at least 0.5)"},
           {&high, "2000000", {}, R"(bad request: "high" must be at most 1e+06)"},
           {&dur, R"("90s")", V(std::string("90s")), ""},
           {&dur, R"("1h30m")", V(std::string("1h30m")), ""},
           {&dur, R"("90")", {}, R"(bad request: "d" must be a duration such as "30s", not "90")"},
           {&dur, "90", {}, R"(bad request: "d" must be a duration such as "30s")"},
           {&dur, Str(65), {}, R"(bad request: "d" is longer than 64 bytes)"},
           {&choice, R"("fast")", V(std::string("fast")), ""},
           {&choice, R"("Fast")", {}, R"(bad request: "Fast" is not a choice of "c")"},
           {&choice, "1", {}, R"(bad request: "c" must be one of its choices)"},
           {&pick, R"(["a","b","a"])", V(L{"a", "b"}), ""},
           {&pick, "[]", V(L{}), ""},
           {&pick, PickList(200), V(L{}), ""},
           {&pick, PickList(201), {}, R"(bad request: "k" holds more than 200 entries)"},
           {&pick,
            R"(["a",""])",
            {},
            R"(bad request: every entry of "k" must be a non-empty option id)"},
           {&pick,
            R"(["a",3])",
            {},
            R"(bad request: every entry of "k" must be a non-empty option id)"},
           {&pick, "[" + Str(1025) + "]", {}, R"(bad request: "k" is longer than 1024 bytes)"},
           {&pick, R"("a")", {}, R"(bad request: "k" must be a list of option ids)"},
           {&odd,
            R"("red")",
            {},
            R"(bad request: "o" has kind "color", which the runtime does not know)"},
       }) {
    rorara::Result<std::optional<SettingValue>> got = coerceValue(json::Raw{c.raw}, *c.field);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.ok()) << c.field->key << " " << c.raw << ": " << got.error().text();
      if (c.raw == PickList(200)) {
        EXPECT_EQ(std::get<L>(**got).size(), 200u);
      } else {
        EXPECT_EQ(*got, c.value) << c.field->key << " " << c.raw;
      }
    } else {
      ASSERT_FALSE(got.ok()) << c.field->key << " " << c.raw;
      EXPECT_EQ(got.error().text(), c.refusal);
      EXPECT_TRUE(Is(got.error(), ErrBadInput));
    }
  }
}

TEST(CoerceTest, Bound) {
  struct Case {
    double v;
    std::string text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0.5, "0.5"},
           {250000, "250000"},
           {999999, "999999"},
           {1e6, "1e+06"},
           {1234567, "1.234567e+06"},
           {0.0001, "0.0001"},
           {0.00001, "1e-05"},
           {-3, "-3"},
           {1, "1"},
           {0, "0"},
           {1e100, "1e+100"},
           {std::nan(""), "NaN"},
           {std::numeric_limits<double>::infinity(), "+Inf"},
           {-std::numeric_limits<double>::infinity(), "-Inf"},
       }) {
    EXPECT_EQ(bound(c.v), c.text);
  }
}

TEST(CoerceTest, DefaultsAndStoredForms) {
  SettingField good = F("port", "number");
  good.default_value = json::Raw{"22"};
  SettingField bad = F("mode", "choice");
  bad.choices = {{"a", "A"}};
  bad.default_value = json::Raw{R"("z")"};
  SettingField secret = F("key", "secret");
  secret.default_value = json::Raw{R"("")"};
  SettingField none = F("name", "text");
  const Values d = defaultValues({good, bad, secret, none});
  EXPECT_EQ(d, (Values{{"port", 22.0}}));

  EXPECT_EQ(EncodeValue(30.0).text, "30");
  EXPECT_EQ(EncodeValue(std::vector<std::string>{"a", "b"}).text, R"(["a","b"])");
  EXPECT_EQ(DecodeStoredValue(json::Raw{"30"}), SettingValue(30.0));
  EXPECT_EQ(DecodeStoredValue(json::Raw{R"(["x"])"}), SettingValue(std::vector<std::string>{"x"}));
  EXPECT_FALSE(DecodeStoredValue(json::Raw{R"({"a":1})"}).has_value());
}

}  // namespace
}  // namespace rorara::plugin
