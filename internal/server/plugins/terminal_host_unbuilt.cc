// The host operations whose tools are not built yet: each answers that it is not served,
// and changes nothing. They move to files of their own as their tools are built.
#include "internal/server/plugins/terminal_host.h"

namespace rorara::server {

namespace {
Error NotServed(std::string_view op) {
  return Errorf("the terminal host's {} is not served yet: {}", op, plugin::ErrNotReady);
}
}  // namespace

Error terminalHost::CheckSecretPrompt(const std::string&) { return NotServed("prompt check"); }
Error terminalHost::GrantSecretTyping(const terminal::Caller&, const std::string&,
                                      const std::string&, const plugin::SecretKey&) {
  return NotServed("secret grant");
}
bool terminalHost::SecretElsewhere(const std::string&) { return false; }
bool terminalHost::SecretGranted(const terminal::Caller&, const std::string&, const std::string&,
                                 const plugin::SecretKey&) {
  return false;
}
Result<secretprompt::Prompt> terminalHost::SecretPrompt(const terminal::Caller&, const std::string&,
                                                        const std::string&, const std::string&,
                                                        const std::string&) {
  return NotServed("secret prompt");
}
Result<std::string> terminalHost::TypeAtPrompt(const Context&, const terminal::Caller&,
                                               const std::string&, const std::string&,
                                               std::chrono::nanoseconds) {
  return NotServed("typing at a prompt");
}
Result<std::string> terminalHost::TypeSecret(const Context&, const terminal::Caller&,
                                             const std::string&, const std::string&,
                                             const std::string&, const std::string&,
                                             const std::string&, std::chrono::nanoseconds) {
  return NotServed("secret typing");
}

}  // namespace rorara::server
