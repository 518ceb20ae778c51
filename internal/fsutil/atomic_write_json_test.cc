#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "internal/fsutil/atomic_write.h"

namespace rorara::fsutil {
namespace {

namespace fs = std::filesystem;

struct Ledger {
  std::string name;
  double total = 0;
  std::map<std::string, std::string> notes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Ledger::name, json::kOmitEmpty),
                           json::Field("total", &Ledger::total),
                           json::Field("notes", &Ledger::notes, json::kOmitEmpty));
  }
};

class AtomicWriteJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fsutil-json-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(AtomicWriteJSONTest, IndentedSortedHTMLSafeWithoutTrailingNewline) {
  const std::map<std::string, std::string> value{{"b", "y"}, {"a", "<x>"}};
  const std::string want = "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": \"y\"\n}";
  ASSERT_TRUE(AtomicWriteJSON(dir_ + "/plain.json", value).ok());
  ASSERT_TRUE(AtomicWriteJSONDurable(dir_ + "/durable.json", value).ok());
  EXPECT_EQ(Read(dir_ + "/plain.json"), want);
  EXPECT_EQ(Read(dir_ + "/durable.json"), want);

  const Ledger ledger{"", 2.5, {{"k", "a & b"}}};
  ASSERT_TRUE(AtomicWriteJSON(dir_ + "/ledger.json", ledger).ok());
  EXPECT_EQ(Read(dir_ + "/ledger.json"),
            "{\n  \"total\": 2.5,\n  \"notes\": {\n    \"k\": \"a \\u0026 b\"\n  }\n}");
}

TEST_F(AtomicWriteJSONTest, EncodingFailureTouchesNothingAndIsNotCounted) {
  const std::string path = dir_ + "/sub/ledger.json";
  const Ledger bad{"x", std::nan(""), {}};
  const int64_t before = PersistFailures().count;

  Error plain = AtomicWriteJSON(path, bad);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.text().rfind("encode " + path + ": ", 0), 0u) << plain.text();
  Error durable = AtomicWriteJSONDurable(path, bad);
  ASSERT_TRUE(durable);
  EXPECT_EQ(durable.text().rfind("encode checkpoint: ", 0), 0u) << durable.text();

  EXPECT_EQ(PersistFailures().count, before);
  EXPECT_FALSE(fs::exists(dir_ + "/sub")) << "no folder is made for a value that cannot be encoded";
}

}  // namespace
}  // namespace rorara::fsutil
