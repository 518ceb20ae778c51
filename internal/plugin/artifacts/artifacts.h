// The artifacts plug-in: the agents' tools over the artifacts of their workspace (so far
// artifact_publish). It keeps no state and reaches the artifact store only through Host,
// which the server implements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifacts/store/store.h"
#include "internal/base/error.h"
#include "internal/plugin/plugin.h"

namespace rorara::plugin::artifacts {

namespace store = rorara::artifacts::store;

// The daemon's side of the plug-in.
class Host {
 public:
  virtual ~Host() = default;
  virtual rorara::Result<store::Bundle> Bundle(const std::string& workspace_id,
                                               const std::string& id, int64_t version) = 0;
  virtual Error Delete(const std::string& workspace_id, const std::string& id) = 0;
  virtual rorara::Result<store::Record> Get(const std::string& workspace_id,
                                            const std::string& id) = 0;
  virtual rorara::Result<std::vector<store::Record>> List(const std::string& workspace_id) = 0;
  virtual rorara::Result<store::Record> Publish(const store::PublishInput& in) = 0;
  virtual std::string SessionTitle(const std::string& pane_id) = 0;
  virtual std::string VendorSessionID(const std::string& pane_id) = 0;
};

// The one refusal record of the tools; its error text is its JSON form.
struct ToolError {
  std::string code;
  std::string message;
  int64_t current_version = 0;
  std::vector<store::FileMeta> files;
  std::string limit;
  int64_t max = 0;
  int64_t got = 0;
  std::string field;
  std::string path;
  std::string reason;
  std::string collection;
  std::string doc_id;
  std::optional<int64_t> rev;
  std::optional<int64_t> size;
  std::string why;
  RORARA_JSON_RECORD(ToolError);
};
Error toolError(ToolError te);
// Any error as the tool error the agent sees.
ToolError toolErr(const Error& err);

// Compact JSON with keys as given, "<", ">" and "&" left as they are, no final line feed.
template <class T>
rorara::Result<std::string> encodeResult(const T& value) {
  return json::Encode(value, json::EncodeOptions{.escape_html = false});
}

// The arguments read strictly: an empty text is "{}", unknown keys and trailing data are
// refused as bad_request "malformed arguments: ...".
template <class T>
Error decode(std::string_view raw, T& out);
Error strictUnmarshalError(std::string_view raw, std::string_view& value);

// Schema texts (object keys in lexical order) and descriptions.
std::string mustSchema(std::string_view schema);
const std::string& idOnlySchema();
struct ToolText {
  std::string_view name;
  const std::string* schema;
  std::string_view description;
};
// All 13 tools in table order.
const std::vector<ToolText>& toolTexts();

class Plugin : public plugin::Plugin, public plugin::Granter, public plugin::ApprovedCaller {
 public:
  Plugin(std::shared_ptr<Host> host, std::string state_dir);
  static std::shared_ptr<Plugin> New(std::shared_ptr<Host> host, std::string state_dir) {
    return std::make_shared<Plugin>(std::move(host), std::move(state_dir));
  }

  rorara::Result<plugin::Result> Action(const CallContext& ctx, const std::string& name,
                                        const Inputs& inputs) override;
  rorara::Result<CallResult> Call(const CallContext& ctx, const std::string& tool,
                                  std::string_view args, const WorkspaceRef& ws) override;
  Error Configure(const Values& values) override;
  plugin::Manifest Manifest() override;
  rorara::Result<std::vector<Option>> Options(const CallContext& ctx, const std::string& picker,
                                              const std::string& query,
                                              const WorkspaceRef& ws) override;
  rorara::Result<plugin::Preview> Preview(const std::string& tool, std::string_view args,
                                          const WorkspaceRef& ws) override;
  rorara::Result<plugin::Result> Run(const CallContext& ctx, const std::string& command,
                                     const std::optional<Option>& option, const Inputs& inputs,
                                     const WorkspaceRef& ws) override;
  plugin::Status Status(const CallContext& ctx) override;

  rorara::Result<GrantNeed> NeedsGrant(const std::string& tool, std::string_view args,
                                       const WorkspaceRef& ws) override;
  Error Grant(const GrantRequest& request, const WorkspaceRef& ws) override;
  rorara::Result<CallResult> CallApproved(const CallContext& ctx, const std::string& tool,
                                          std::string_view args, const WorkspaceRef& ws,
                                          const plugin::Preview& approved) override;

  const std::string& stateDir() const { return state_dir_; }

  // The artifact of the workspace, or the store's not-found error without asking the host.
  rorara::Result<store::Record> lookup(const std::string& id, const WorkspaceRef& ws);

  // artifact_publish.
  rorara::Result<std::string> publish(std::string_view args, const WorkspaceRef& ws);
  rorara::Result<plugin::Preview> previewPublish(std::string_view args, const std::string& cwd);

 private:
  rorara::Result<CallResult> dispatch(const std::string& tool, std::string_view args,
                                      const WorkspaceRef& ws);

  const std::shared_ptr<Host> host_;
  const std::string state_dir_;
};

// The answer of a publish.
struct PublishAnswer {
  std::string artifact_id;
  std::string title;
  std::string upload;
  std::string url;
  int64_t version = 0;
  RORARA_JSON_RECORD(PublishAnswer);
};
PublishAnswer publishResult(const store::Record& rec);

// The tools the manifest lists, fresh on every call.
std::vector<Tool> Tools();

}  // namespace rorara::plugin::artifacts

#include "internal/plugin/artifacts/decode.h"
