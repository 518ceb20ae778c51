// Where the agent CLIs and their tool programs live: the person's command setting for a
// vendor, then PATH, then the login shell's own look-up, then the vendor's default install
// folder, and for a tool the folder of the vendor's CLI. Answers are cached: a found path
// until Invalidate or a change of the command setting, a miss for 60 s.
//
// Locking: `mu_` guards names_ and cache_ and is held across a whole resolution, the
// override call included. The daemon's override reads the store's settings, so the lock
// order is resolver, then store: never resolve while holding the store's mutex.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace rorara::loginpath {

struct Resolution {
  std::string vendor;
  std::string name;
  std::string path;    // empty: not found
  std::string source;  // "override", "path", "shell", "install-dir", "cli-dir"; empty: not found
  std::string shell;   // base name of the login shell consulted
  bool searched_install_dir = false;
  std::string near;  // for a tool: the folder of the vendor's CLI that was searched
  bool operator==(const Resolution&) const = default;
};

// What the server sees of the resolver.
class BinaryResolver {
 public:
  virtual ~BinaryResolver() = default;
  virtual void Invalidate(const std::string& vendor) = 0;
  virtual Resolution Resolve(const Context& ctx, const std::string& vendor) = 0;
  virtual Resolution ResolveTool(const Context& ctx, const std::string& vendor,
                                 const std::string& tool) = 0;
  virtual std::vector<std::string> Vendors() = 0;
};

// The platform operations a resolution uses; tests replace them.
struct Hooks {
  std::function<Result<std::string>(const std::string& name)> look_path;
  std::function<std::string()> shell;
  std::function<std::pair<std::string, bool>(const Context&, const std::string& shell,
                                             const std::string& name)>
      shell_lookup;
  std::function<std::vector<std::string>(const std::string& vendor)> install_dirs;  // may be empty
  Clock* clock = nullptr;
};

// The PATH search of env (the process's own when null): a name with "/" must name an
// executable regular file itself.
Result<std::string> LookPath(const std::string& name, const std::vector<std::string>* env);

// The real hooks: PATH search of the process environment, $SHELL, `$SHELL -l -c
// 'command -v -- NAME'` under a time limit, and $HOME/.local/bin for claude.
Hooks PlatformHooks();

class Resolver : public BinaryResolver {
 public:
  using Override = std::function<std::string(const std::string& vendor)>;
  explicit Resolver(Override override, Hooks hooks = PlatformHooks());

  void Register(const std::string& vendor, const std::string& name);
  std::vector<std::string> Vendors() override;
  Resolution Resolve(const Context& ctx, const std::string& vendor) override;
  Resolution ResolveTool(const Context& ctx, const std::string& vendor,
                         const std::string& tool) override;
  void Invalidate(const std::string& vendor) override;
  // Resolve with a background context, returning only the path.
  std::function<std::string()> Lookup(const std::string& vendor);

 private:
  struct Cached {
    std::string override;
    Resolution res;
    std::chrono::steady_clock::time_point at;
  };
  bool usableLocked(const Cached& c) const;
  Resolution resolveVendorLocked(const Context& ctx, const std::string& vendor,
                                 const std::string& override);
  Resolution resolveLocked(const Context& ctx, const std::string& vendor, const std::string& name,
                           const std::string& override, const std::string& near);
  std::string executableIn(const std::string& dir, const std::string& name);

  Override override_;
  Hooks hooks_;
  std::mutex mu_;
  std::map<std::string, std::string> names_;
  std::map<std::string, Cached> cache_;
};

// An absolute, printable path of at most 4096 bytes.
bool CommandPath(std::string_view path);
// 1 to 128 bytes of ASCII letters, digits and "-_.+@", not "." or "..", not starting "-".
bool ValidBinaryName(std::string_view name);
// Non-empty entries between separators.
int EntryCount(std::string_view list, char sep);

// Entries of `login` (the login shell's PATH) then `current`, empty ones skipped, each kept
// the first time it appears (compared exactly), joined with ":".
std::string MergePath(std::string_view login, std::string_view current);
// Sets the process PATH to the login shell's PATH merged with the current one. Returns the
// new value, or empty when nothing changed.
std::string RefreshPath();

}  // namespace rorara::loginpath
