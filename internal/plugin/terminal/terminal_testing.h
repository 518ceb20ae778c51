// A Host for tests: panes and driver records the test sets, every other operation refused.
// Its tables are guarded by one mutex. The bodies are in terminal_testing.cc.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "internal/plugin/terminal/terminal.h"

namespace rorara::plugin::terminal::testing {

class FakeHost : public Host {
 public:
  void SetPanes(std::vector<terminal::Pane> panes);
  void SetDriver(const std::string& pane_id, DriverRecord rec);
  std::vector<std::pair<std::string, std::string>> grants();

  Error CheckSecretPrompt(const std::string&) override;
  rorara::Result<std::string> Close(const Caller&, const std::string&) override;
  std::pair<terminal::Pane, std::string> CloseCheck(const Caller&, const std::string&) override;
  DriverRecord Driver(const Caller&, const std::string& pane_id) override;
  Error Grant(const Caller& c, const std::string& pane_id, const std::string& kind) override;
  Error GrantSecretTyping(const Caller&, const std::string&, const std::string&,
                          const SecretKey&) override;
  Error Handoff(const Caller&, const std::string&, const std::string&) override;
  rorara::Result<std::string> Open(const Context&, const Caller&, const std::vector<std::string>&,
                                   const std::string&, const std::string&) override;
  bool OwnFinished(const Caller&, const std::string&) override;
  std::optional<terminal::Pane> Pane(const Caller&, const std::string& pane_id) override;
  std::vector<terminal::Pane> Panes(const Caller& c) override;
  std::optional<terminal::Retired> Retired(const Caller&, const std::string&) override;
  bool SecretElsewhere(const std::string&) override;
  bool SecretGranted(const Caller&, const std::string&, const std::string&,
                     const SecretKey&) override;
  rorara::Result<secretprompt::Prompt> SecretPrompt(const Caller&, const std::string&,
                                                    const std::string&, const std::string&,
                                                    const std::string&) override;
  Error Send(const Caller&, const std::string&, std::string_view) override;
  rorara::Result<terminal::Snapshot> Snapshot(const Caller&, const std::string&) override;
  std::string TerminalGrant(const Caller&) override;
  rorara::Result<std::string> TypeAtPrompt(const Context&, const Caller&, const std::string&,
                                           const std::string&, std::chrono::nanoseconds) override;
  rorara::Result<std::string> TypeSecret(const Context&, const Caller&, const std::string&,
                                         const std::string&, const std::string&, const std::string&,
                                         const std::string&, std::chrono::nanoseconds) override;
  rorara::Result<std::shared_ptr<Chan<std::string>>> Watch(const Context&, const Caller&,
                                                           const std::string&) override;

 private:
  static Error Unserved();

  std::mutex mu_;
  std::vector<terminal::Pane> panes_;
  std::map<std::string, DriverRecord> drivers_;
  std::vector<std::pair<std::string, std::string>> grants_;
};

}  // namespace rorara::plugin::terminal::testing
