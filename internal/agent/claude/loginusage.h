// The Claude account's limits read by running the CLI once in print mode with its local
// `/usage` command, under the person's own login: the command line, environment, folder and
// time limit of the run, and the forms of its answer that are understood. A run that
// reached the model (or ran past its limit) is reported, so the caller stops spending quota.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/support.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace rorara::agent::claude {

struct UsageCLI {
  std::string path;                     // empty when no CLI was found
  std::vector<std::string> hidden_env;  // names removed from the child's environment
};

struct UsageResult {
  std::string status;  // "ok", "unsupported" or "failed"
  std::optional<AccountUpdate> update;
  Error err;
  bool model_backed = false;
};

class UsageReader {
 public:
  using Runner = std::function<std::pair<std::string, Error>(
      const Context& ctx, const std::string& path, const std::string& dir,
      const std::vector<std::string>& env)>;
  std::string dir;
  std::chrono::milliseconds timeout{30000};
  bool windows_rules = false;
  std::function<int64_t()> now_ms;  // the wall clock when empty
  std::vector<std::string> environ;
  Runner run;  // runUsageCLI when empty

  UsageResult Read(const Context& ctx, const UsageCLI& cli) const;
};

// path|size|mtime-ns of the CLI executable; false when it cannot be examined.
std::pair<std::string, bool> BuildKey(const std::string& path);
std::pair<std::string, Error> runUsageCLI(const Context& ctx, const std::string& path,
                                          const std::string& dir,
                                          const std::vector<std::string>& env);
UsageResult parseUsageOutput(std::string_view output, int64_t now_ms);
// Unix seconds of a reset such as "Jan 5, 3pm" or "3:30pm" in the named zone; 0 when unknown.
int64_t parseReset(std::string_view when, std::string_view zone, int64_t now_s);

}  // namespace rorara::agent::claude
