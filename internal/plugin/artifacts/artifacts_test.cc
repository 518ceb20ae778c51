#include "internal/plugin/artifacts/artifacts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/ids.h"
#include "internal/plugin/context.h"

namespace rorara::plugin::artifacts {
namespace {

// The server's host in small: the real store in a temporary folder.
class StoreHost : public Host {
 public:
  explicit StoreHost(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  rorara::Result<store::Bundle> Bundle(const std::string& w, const std::string& id,
                                       int64_t v) override {
    return s_->Bundle(w, id, v, "", false);
  }
  Error Delete(const std::string& w, const std::string& id) override { return s_->Delete(w, id); }
  rorara::Result<store::Record> Get(const std::string& w, const std::string& id) override {
    ++gets;
    return s_->Get(w, id);
  }
  rorara::Result<std::vector<store::Record>> List(const std::string& w) override {
    return s_->List(w, "");
  }
  rorara::Result<store::Record> Publish(const store::PublishInput& in) override {
    return s_->Publish(in);
  }
  std::string SessionTitle(const std::string&) override { return "t"; }
  std::string VendorSessionID(const std::string&) override { return "sess-1"; }
  int gets = 0;

 private:
  std::shared_ptr<store::Store> s_;
};

class ArtifactsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rorara-art-" + NewHexId32());
    std::filesystem::create_directories(dir_);
    auto s = store::Store::Open((dir_ / "state.json").string());
    ASSERT_TRUE(s.ok());
    store_ = *s;
    host_ = std::make_shared<StoreHost>(store_);
    plugin_ = Plugin::New(host_, dir_.string());
    ws_.id = "w_1";
    ws_.caller_pane = "p_1";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string call(const std::string& args) {
    CallContext ctx;
    auto r = plugin_->Call(ctx, "artifact_publish", args, ws_);
    return r.ok() ? r->text : r.error().text();
  }
  std::filesystem::path dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<StoreHost> host_;
  std::shared_ptr<Plugin> plugin_;
  WorkspaceRef ws_;
};

TEST_F(ArtifactsPluginTest, PublishRepublishAndConflict) {
  std::string a = call(
      R"({"title":"Sales chart","icon":"chart","files":[{"path":"index.html","content":"<h1>Hi</h1>"}]})");
  auto recs = store_->List("w_1", "");
  ASSERT_EQ(recs.size(), 1u);
  const std::string id = recs[0].id;
  EXPECT_EQ(a, R"({"artifact_id":")" + id + R"(","title":"Sales chart","upload":"local","url":")" +
                   rorara::artifacts::validate::URL(id) + R"(","version":1})");
  EXPECT_EQ(recs[0].owner.pane_id, "p_1");
  EXPECT_EQ(recs[0].owner.vendor_session_id, "sess-1");
  std::ifstream in(dir_ / "artifacts" / id / "v1" / "index.html");
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "<h1>Hi</h1>");
  std::ifstream rec(dir_ / "artifacts" / id / "artifact.json");
  std::string record((std::istreambuf_iterator<char>(rec)), {});
  EXPECT_NE(record.find("\n  \"id\": \"" + id + "\""), std::string::npos);
  EXPECT_NE(record.find("\"sha256\": \"" + Sha256Hex("<h1>Hi</h1>") + "\""), std::string::npos);
  EXPECT_EQ(record.find("remote"), std::string::npos);
  EXPECT_NE(record.back(), '\n');

  const std::string files = R"(,"files":[{"path":"index.html","content":"<h1>Two</h1>"}]})";
  EXPECT_EQ(
      call(R"({"artifact_id":")" + id + "\"" + files),
      R"({"error":"bad_request","message":"base_version is required with artifact_id: read the artifact and pass its current version","field":"base_version"})");
  EXPECT_NE(
      call(R"({"artifact_id":")" + id + R"(","base_version":1)" + files).find(R"("version":2)"),
      std::string::npos);
  std::string conflict = call(R"({"artifact_id":")" + id + R"(","base_version":1)" + files);
  EXPECT_EQ(
      conflict.rfind(
          R"({"error":"conflict","message":"artifact is at version 2; read that version and publish on top of it","current_version":2,"files":[{"path":"index.html","size":12,)",
          0),
      0u)
      << conflict;
}

TEST_F(ArtifactsPluginTest, RefusalsWriteNothing) {
  EXPECT_EQ(
      call(R"({"title":"A","icon":"chart","files":[{"path":"page.htm","content":"x"}]})"),
      R"x({"error":"bad_request","message":"artifact file \"page.htm\": has an extension outside the allowed web types (html, js, mjs, css, json, svg, png, jpg, jpeg, gif, webp, woff2, txt)","path":"page.htm"})x");
  EXPECT_NE(call(R"({"title":"A","icon":"Chart","files":[{"path":"index.html","content":"x"}]})")
                .find(R"("field":"icon")"),
            std::string::npos);
  std::string big(786433, 'x');
  std::string over = call(
      R"({"title":"A","icon":"chart","files":[{"path":"index.html","content":")" + big + "\"}]}");
  EXPECT_NE(over.find(R"("error":"artifact_limit")"), std::string::npos);
  EXPECT_NE(over.find(R"("limit":"tool_publish_bytes","max":786432,"got":786433)"),
            std::string::npos);
  EXPECT_NE(over.find("this one has 769 KiB"), std::string::npos);
  big.pop_back();
  EXPECT_NE(call(R"({"title":"A","icon":"chart","files":[{"path":"index.html","content":")" + big +
                 "\"}]}")
                .find(R"("version":1)"),
            std::string::npos);
  EXPECT_EQ(call(R"({"artifact_id":"art_)" + std::string(32, 'A') +
                 R"(","base_version":1,"files":[{"path":"index.html","content":"x"}]})"),
            R"({"error":"not_found","message":"no such artifact in this workspace"})");
  EXPECT_EQ(host_->gets, 0);
  EXPECT_EQ(
      call("{} x"),
      R"({"error":"bad_request","message":"malformed arguments: {\"error\":\"bad_request\",\"message\":\"trailing data after the arguments\"}"})");
  EXPECT_EQ(store_->List("", "").size(), 1u);
}

TEST(ArtifactsSchemas, SortedTextsAndManifest) {
  EXPECT_EQ(
      idOnlySchema(),
      R"({"additionalProperties":false,"properties":{"artifact_id":{"description":"The artifact's id, from artifact_publish or artifact_list.","pattern":"^art_[0-9a-f]{32}$","type":"string"}},"required":["artifact_id"],"type":"object"})");
  ASSERT_EQ(toolTexts().size(), 13u);
  EXPECT_EQ(*toolTexts()[2].schema, R"({"properties":{},"type":"object"})");
  auto tools = Tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "artifact_publish");
  EXPECT_TRUE(tools[0].auto_allowed);
  EXPECT_EQ(tools[0].input_schema.text.find(
                R"({"additionalProperties":false,"properties":{"artifact_id":)"),
            0u);
}

}  // namespace
}  // namespace rorara::plugin::artifacts
