#include "internal/plugin/terminal/terminal_testing.h"

namespace rorara::plugin::terminal::testing {

void FakeHost::SetPanes(std::vector<terminal::Pane> panes) {
  std::lock_guard lock(mu_);
  panes_ = std::move(panes);
}

void FakeHost::SetDriver(const std::string& pane_id, DriverRecord rec) {
  std::lock_guard lock(mu_);
  drivers_[pane_id] = std::move(rec);
}

std::vector<std::pair<std::string, std::string>> FakeHost::grants() {
  std::lock_guard lock(mu_);
  return grants_;
}

Error FakeHost::CheckSecretPrompt(const std::string&) { return Unserved(); }

rorara::Result<std::string> FakeHost::Close(const Caller&, const std::string&) {
  return Unserved();
}

std::pair<terminal::Pane, std::string> FakeHost::CloseCheck(const Caller&, const std::string&) {
  return {{}, "unknown"};
}

DriverRecord FakeHost::Driver(const Caller&, const std::string& pane_id) {
  std::lock_guard lock(mu_);
  auto it = drivers_.find(pane_id);
  return it == drivers_.end() ? DriverRecord{.state = "free"} : it->second;
}

Error FakeHost::Grant(const Caller& c, const std::string& pane_id, const std::string& kind) {
  std::lock_guard lock(mu_);
  grants_.emplace_back(pane_id, kind);
  drivers_[pane_id] = DriverRecord{.state = "agent", .agent_pane = c.pane_id, .vendor = c.vendor};
  return {};
}

Error FakeHost::GrantSecretTyping(const Caller&, const std::string&, const std::string&,
                                  const SecretKey&) {
  return Unserved();
}

Error FakeHost::Handoff(const Caller&, const std::string&, const std::string&) {
  return Unserved();
}

rorara::Result<std::string> FakeHost::Open(const Context&, const Caller&,
                                           const std::vector<std::string>&, const std::string&,
                                           const std::string&) {
  return Unserved();
}

bool FakeHost::OwnFinished(const Caller&, const std::string&) { return false; }

std::optional<terminal::Pane> FakeHost::Pane(const Caller&, const std::string& pane_id) {
  std::lock_guard lock(mu_);
  for (const auto& p : panes_) {
    if (p.id == pane_id) return p;
  }
  return std::nullopt;
}

std::vector<terminal::Pane> FakeHost::Panes(const Caller& c) {
  if (c.workspace_id.empty()) return {};
  std::lock_guard lock(mu_);
  return panes_;
}

std::optional<terminal::Retired> FakeHost::Retired(const Caller&, const std::string&) {
  return std::nullopt;
}

bool FakeHost::SecretElsewhere(const std::string&) { return false; }

bool FakeHost::SecretGranted(const Caller&, const std::string&, const std::string&,
                             const SecretKey&) {
  return false;
}

rorara::Result<secretprompt::Prompt> FakeHost::SecretPrompt(const Caller&, const std::string&,
                                                            const std::string&, const std::string&,
                                                            const std::string&) {
  return Unserved();
}

Error FakeHost::Send(const Caller&, const std::string&, std::string_view) { return Unserved(); }

rorara::Result<terminal::Snapshot> FakeHost::Snapshot(const Caller&, const std::string&) {
  return Unserved();
}

std::string FakeHost::TerminalGrant(const Caller&) { return {}; }

rorara::Result<std::string> FakeHost::TypeAtPrompt(const Context&, const Caller&,
                                                   const std::string&, const std::string&,
                                                   std::chrono::nanoseconds) {
  return Unserved();
}

rorara::Result<std::string> FakeHost::TypeSecret(const Context&, const Caller&, const std::string&,
                                                 const std::string&, const std::string&,
                                                 const std::string&, const std::string&,
                                                 std::chrono::nanoseconds) {
  return Unserved();
}

rorara::Result<std::shared_ptr<Chan<std::string>>> FakeHost::Watch(const Context&, const Caller&,
                                                                   const std::string&) {
  return Unserved();
}

Error FakeHost::Unserved() { return NewError("the fake host does not do that"); }

}  // namespace rorara::plugin::terminal::testing
