// Retired helper panes: a helper pane (opened with keep on by an agent's plug-in call) whose
// command finished is taken out of its tab and kept here in memory for its opener, so the
// opener can still read its last output and a later close answers "already". Calls the
// store, the driver registry and the terminal sessions through the Server.
//
// Locking: `mu_` guards the records only; `add` asks its owner test under it, so the store's
// mutex comes after `mu_`. Retirement runs as: terminal lifecycle mutex, then the driver
// registry's mutex, then `mu_`, then the store's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rorara::server {

struct retiredHelper {
  std::string pane_id;
  std::string owner;
  std::string title;
  std::string output;
  std::optional<int64_t> exit_code;
  std::chrono::system_clock::time_point at{};
};

class retiredHelpers {
 public:
  static constexpr size_t kPerOwner = 32;

  // Adds the record unless owner_alive says its owner is gone; whether it was added. An
  // owner keeps its newest 32 records.
  bool add(const std::function<bool()>& owner_alive, retiredHelper rec);
  void remove(const std::string& owner, const std::string& pane_id);
  std::optional<retiredHelper> lookup(const std::string& owner, const std::string& pane_id);
  void dropOwner(const std::string& owner);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<retiredHelper>> by_owner_;
};

}  // namespace rorara::server
