// The pane git requests: pane.changes lists what an agent pane's checkout has not
// committed, pane.wip.push saves it to a wip/ branch of origin with the session plug-in's
// audit lines. Run off the lanes like the other git requests (runOffLane, gitActionError).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/state/pane.h"

namespace rorara::plugin {
class Registry;
}  // namespace rorara::plugin

namespace rorara::server {

class ControlConnection;
struct ControlRequest;

bool isPaneGitType(std::string_view type);

// Answers a pane git request on the reader; true when the connection must close.
bool connPaneGit(ControlConnection& conn, ControlRequest& req);

// The wire form of a pane git error.
Error paneGitError(const Error& err);

// text on one line: control and direction characters as spaces, white space runs as one
// space, at most limit characters; fallback when nothing is left.
std::string wipLine(std::string_view text, std::string_view fallback, size_t limit);

// One wip_push line of the session plug-in's log; exit absent on the line before the push.
Error wipAudit(plugin::Registry& plugins, const std::string& run, const std::string& pane_id,
               const std::string& workspace_id, const std::string& summary,
               std::optional<int64_t> exit);

// What a WIP push needs besides the pane.
struct wipPushSetup {
  std::string machine;  // the machine's display name
  plugin::Registry* plugins = nullptr;
};
Result<std::string> paneWIPPush(const Context& ctx, const state::Pane& pane,
                                const std::string& workspace_id, const std::string& branch,
                                const wipPushSetup& setup);

}  // namespace rorara::server
