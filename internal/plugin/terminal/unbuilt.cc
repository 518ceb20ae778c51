// The tools whose operations are not built yet answer that they are not served, with the
// not-ready sentinel, so the spine reports a refusal in the pane's present state and nothing
// runs. Each moves to a file of its own when it is built.
#include "internal/plugin/terminal/terminal.h"

namespace rorara::plugin::terminal {

namespace {
Error NotServed(std::string_view tool) {
  return Errorf("{} is not served yet: {}", tool, ErrNotReady);
}
}  // namespace

rorara::Result<CallResult> Plugin::typeSecret(const CallContext&, const Caller&, std::string_view) {
  return NotServed("terminal_type_secret");
}

rorara::Result<GrantNeed> Plugin::typeSecretNeedsGrant(const Caller&, std::string_view) {
  return NotServed("terminal_type_secret");
}

rorara::Result<plugin::Preview> Plugin::typeSecretPreview(const Caller&, std::string_view) {
  return NotServed("terminal_type_secret");
}

}  // namespace rorara::plugin::terminal
