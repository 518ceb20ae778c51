// A Host for tests: panes and driver records the test sets, every other operation refused.
// Its tables are guarded by one mutex.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "internal/plugin/terminal/terminal.h"

namespace rorara::plugin::terminal::testing {

class FakeHost : public Host {
 public:
  void SetPanes(std::vector<terminal::Pane> panes) {
    std::lock_guard lock(mu_);
    panes_ = std::move(panes);
  }
  void SetDriver(const std::string& pane_id, DriverRecord rec) {
    std::lock_guard lock(mu_);
    drivers_[pane_id] = std::move(rec);
  }
  std::vector<std::pair<std::string, std::string>> grants() {
    std::lock_guard lock(mu_);
    return grants_;
  }

  Error CheckSecretPrompt(const std::string&) override { return Unserved(); }
  rorara::Result<std::string> Close(const Caller&, const std::string&) override {
    return Unserved();
  }
  std::pair<terminal::Pane, std::string> CloseCheck(const Caller&, const std::string&) override {
    return {{}, "unknown"};
  }
  DriverRecord Driver(const Caller&, const std::string& pane_id) override {
    std::lock_guard lock(mu_);
    auto it = drivers_.find(pane_id);
    return it == drivers_.end() ? DriverRecord{.state = "free"} : it->second;
  }
  Error Grant(const Caller& c, const std::string& pane_id, const std::string& kind) override {
    std::lock_guard lock(mu_);
    grants_.emplace_back(pane_id, kind);
    drivers_[pane_id] = DriverRecord{.state = "agent", .agent_pane = c.pane_id, .vendor = c.vendor};
    return {};
  }
  Error GrantSecretTyping(const Caller&, const std::string&, const std::string&,
                          const SecretKey&) override {
    return Unserved();
  }
  Error Handoff(const Caller&, const std::string&, const std::string&) override {
    return Unserved();
  }
  rorara::Result<std::string> Open(const Context&, const Caller&, const std::vector<std::string>&,
                                   const std::string&, const std::string&) override {
    return Unserved();
  }
  bool OwnFinished(const Caller&, const std::string&) override { return false; }
  std::optional<terminal::Pane> Pane(const Caller&, const std::string& pane_id) override {
    std::lock_guard lock(mu_);
    for (const auto& p : panes_) {
      if (p.id == pane_id) return p;
    }
    return std::nullopt;
  }
  std::vector<terminal::Pane> Panes(const Caller& c) override {
    if (c.workspace_id.empty()) return {};
    std::lock_guard lock(mu_);
    return panes_;
  }
  std::optional<terminal::Retired> Retired(const Caller&, const std::string&) override {
    return std::nullopt;
  }
  bool SecretElsewhere(const std::string&) override { return false; }
  bool SecretGranted(const Caller&, const std::string&, const std::string&,
                     const SecretKey&) override {
    return false;
  }
  rorara::Result<secretprompt::Prompt> SecretPrompt(const Caller&, const std::string&,
                                                    const std::string&, const std::string&,
                                                    const std::string&) override {
    return Unserved();
  }
  Error Send(const Caller&, const std::string&, std::string_view) override { return Unserved(); }
  rorara::Result<terminal::Snapshot> Snapshot(const Caller&, const std::string&) override {
    return Unserved();
  }
  std::string TerminalGrant(const Caller&) override { return {}; }
  rorara::Result<std::string> TypeAtPrompt(const Context&, const Caller&, const std::string&,
                                           const std::string&, std::chrono::nanoseconds) override {
    return Unserved();
  }
  rorara::Result<std::string> TypeSecret(const Context&, const Caller&, const std::string&,
                                         const std::string&, const std::string&, const std::string&,
                                         const std::string&, std::chrono::nanoseconds) override {
    return Unserved();
  }
  rorara::Result<std::shared_ptr<Chan<std::string>>> Watch(const Context&, const Caller&,
                                                           const std::string&) override {
    return Unserved();
  }

 private:
  static Error Unserved() { return NewError("the fake host does not do that"); }

  std::mutex mu_;
  std::vector<terminal::Pane> panes_;
  std::map<std::string, DriverRecord> drivers_;
  std::vector<std::pair<std::string, std::string>> grants_;
};

}  // namespace rorara::plugin::terminal::testing
