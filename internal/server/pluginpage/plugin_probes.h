// Bounded status probes of the plug-in list: at most one question per plug-in under way, a
// late answer replaced by the last known status (not fresh) without waiting further.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/plugin/manifest.h"

namespace rorara::server {

class Server;

class pluginProbes {
 public:
  ~pluginProbes();
  // The status and whether it is fresh.
  std::pair<plugin::Status, bool> bounded(Server& srv, const std::string& id);
  std::chrono::nanoseconds budget{0};  // zero or less: 2 s

 private:
  std::mutex mu_;  // guards running_ and tasks_
  std::set<std::string> running_;
  std::vector<std::future<void>> tasks_;
};

}  // namespace rorara::server
