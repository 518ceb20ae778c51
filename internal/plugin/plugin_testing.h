// A plug-in for tests: its manifest is set by the test, and it records what the registry
// asked of it. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "internal/plugin/plugin.h"

namespace rorara::plugin::testing {

class FakePlugin : public Plugin, public SettingsValidator, public Disabler, public Closer {
 public:
  explicit FakePlugin(plugin::Manifest m) : manifest_(std::move(m)) {}

  void SetManifest(plugin::Manifest m) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(m);
  }
  // Runs inside Configure (without the registry's lock); an error refuses the values.
  void OnConfigure(std::function<Error(const Values&)> f) {
    std::lock_guard lock(mu_);
    on_configure_ = std::move(f);
  }
  void OnValidate(std::function<Error(const Values&)> f) {
    std::lock_guard lock(mu_);
    on_validate_ = std::move(f);
  }
  Values configured() const {
    std::lock_guard lock(mu_);
    return configured_;
  }
  int configures() const { return configures_; }
  int validations() const { return validations_; }
  int disabled() const { return disabled_; }
  int closed() const { return closed_; }

  rorara::Result<plugin::Result> Action(const CallContext&, const std::string&,
                                        const Inputs&) override {
    return plugin::Result{};
  }
  rorara::Result<CallResult> Call(const CallContext&, const std::string&, std::string_view,
                                  const WorkspaceRef&) override {
    return CallResult{};
  }
  Error Configure(const Values& values) override {
    std::function<Error(const Values&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_configure_;
    }
    if (hook) RETURN_IF_ERROR(hook(values));
    std::lock_guard lock(mu_);
    configured_ = values;
    ++configures_;
    return {};
  }
  plugin::Manifest Manifest() override {
    std::lock_guard lock(mu_);
    return manifest_;
  }
  rorara::Result<std::vector<Option>> Options(const CallContext&, const std::string&,
                                              const std::string&, const WorkspaceRef&) override {
    return std::vector<Option>{};
  }
  rorara::Result<plugin::Preview> Preview(const std::string&, std::string_view,
                                          const WorkspaceRef&) override {
    return plugin::Preview{};
  }
  rorara::Result<plugin::Result> Run(const CallContext&, const std::string&,
                                     const std::optional<Option>&, const Inputs&,
                                     const WorkspaceRef&) override {
    return plugin::Result{};
  }
  plugin::Status Status(const CallContext&) override { return plugin::Status{.state = "ready"}; }

  Error ValidateSettings(const Values& values) override {
    ++validations_;
    std::lock_guard lock(mu_);
    return on_validate_ ? on_validate_(values) : Error();
  }
  void Disabled() override { ++disabled_; }
  void Close() override { ++closed_; }

 private:
  mutable std::mutex mu_;
  plugin::Manifest manifest_;
  std::function<Error(const Values&)> on_configure_;
  std::function<Error(const Values&)> on_validate_;
  Values configured_;
  std::atomic<int> configures_{0};
  std::atomic<int> validations_{0};
  std::atomic<int> disabled_{0};
  std::atomic<int> closed_{0};
};

}  // namespace rorara::plugin::testing
