// extproc: external plug-ins, programs a person installed as a folder. The manifest loader,
// the folder digest with its cache, the JSON-RPC client over the program's stdin and stdout,
// the supervisor that starts and restarts the program, the adapter that makes it a plug-in
// and the pane bundle reader. Calls plugin (the contract) and procenv (child environments).
//
// Locking: a Client's write lock comes before its state lock; a Plugin's config lock is held
// across one "configure" call; the supervisor's lock guards its state only and is never held
// while the program is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/plugin.h"

namespace rorara::plugin::extproc {

inline constexpr size_t kMaxManifestBytes = 1048576;
inline constexpr int64_t kMaxTimeoutSeconds = 3600;
inline constexpr size_t kMaxTreeFiles = 10000;
inline constexpr int64_t kMaxTreeBytes = 268435456;
inline constexpr size_t kMaxLineBytes = 1048576;
inline constexpr size_t kMaxBundleFiles = 200;
inline constexpr int64_t kMaxBundleBytes = 2097152;

struct PaneDecl {
  std::string id, title, scope;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &PaneDecl::id), json::Field("title", &PaneDecl::title),
                           json::Field("scope", &PaneDecl::scope, json::kOmitEmpty));
  }
  bool operator==(const PaneDecl&) const = default;
};

// A loaded manifest.json: the contract's manifest plus what only external plug-ins have.
struct Manifest {
  plugin::Manifest plugin;
  std::string exec;
  std::vector<PaneDecl> panes;
  int64_t timeout_seconds = 0;
  // Never read from JSON.
  std::string folder;     // absolute, links resolved
  std::string exec_path;  // the resolved program
  std::string raw_hash;   // SHA-256 of the manifest.json bytes as loaded

  std::chrono::nanoseconds Timeout() const;
  // The declared scope, else "machine" when any command is machine-scoped, else "terminal".
  std::string PaneScope(std::string_view pane_id) const;
  const PaneDecl* FindPane(std::string_view pane_id) const;
};

bool ValidPluginID(std::string_view id);
bool ValidPaneID(std::string_view id);

// Reads and judges <folder>/manifest.json; every refusal is a sentence for the person.
rorara::Result<Manifest> LoadManifest(const std::string& folder);
// The check before every start: the folder is still a folder and exec resolves as loaded.
Error Verify(const Manifest& m);
rorara::Result<std::string> resolveExec(const std::string& folder, const std::string& id,
                                const std::string& exec);

// Per-folder content hashes kept between digests.
class DigestCache {
 public:
  struct Entry {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::string key;
    std::string sum;
  };
  bool get(const std::string& rel, int64_t size, int64_t mtime_ns, const std::string& key,
           bool usable, std::string& sum) const;
  void put(std::map<std::string, Entry> entries);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

struct Tree {
  std::string digest;    // 64 lowercase hex
  std::string manifest;  // the content hash of the top-level manifest.json; empty when none
  std::map<std::string, std::string> sums;  // relative path to content hash
};

// One digest over every regular file: path, execute mark and content hash, sorted lines.
rorara::Result<Tree> TreeDigest(const std::string& folder, DigestCache* cache);

// Opens a path that must be a regular file, without following a link; O_CLOEXEC is the
// caller's to add.
rorara::Result<int> openRegular(const std::string& path, int flags, int mode = 0600);

// A served file of a plug-in pane.
struct BundleFile {
  std::string path, type, data;
};
extern const Error ErrNoPaneBundle;  // "no pane bundle"
rorara::Result<std::vector<BundleFile>> ReadPaneBundle(const std::string& folder,
                                               const std::string& pane_id);

// The client's sentinels.
extern const Error ErrExited;    // "plugin exited"
extern const Error ErrTimedOut;  // "plugin timed out"

// An error answer of the plug-in; wraps the framework sentinel of its code (400, 404, 409).
struct RemoteError {
  int64_t code = 0;
  std::string message;
};
std::string capMessage(std::string_view text);

// The daemon's end of the conversation: one JSON-RPC request per line on the program's
// stdin, one message per line read from its stdout. Plug-in requests are refused.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Takes both descriptors over.
  static std::shared_ptr<Client> New(int read_fd, int write_fd);
  ~Client();
  // Sends method with params (a JSON object text; empty sends {}) and waits for the answer,
  // the end of ctx or the end of the client. The answer's raw result goes to *result.
  Error Call(const Context& ctx, const std::string& method, std::string_view params,
             std::string* result);
  void Close(Error reason);
  Error Err() const;
  bool Done() const;
  // Blocks until the client ended or d passed; true when ended.
  bool WaitDone(std::chrono::nanoseconds d) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The opening exchange of every run.
Error handshake(const Context& ctx, Client& c, const std::string& daemon_version);

struct Health {
  std::string state;  // "starting", "running", "restarting", "halted", "stopped"
  int exit_code = -1;
  std::string reason;
  int crashes = 0;
  std::vector<std::string> stderr_tail;
  int pid = 0;
};

struct Config {
  std::string daemon_version;
  std::vector<std::string> base_env;  // empty: the daemon's own
  std::optional<std::vector<std::string>> hide_env;
  std::string log_dir;
  // Run before every start with the folder's digest as it is now; a refusal halts.
  std::function<Error(const Tree&)> verify;
  std::chrono::nanoseconds stop_grace{0};
  // The pause between runs; returns false when stopped meanwhile. Empty: a real sleep.
  std::function<bool(std::chrono::nanoseconds, std::stop_token)> sleep;
  std::vector<std::chrono::nanoseconds> backoffs;  // empty: 1, 2, 4, 8, 30 s
};

class process;

// A running external plug-in: the contract's operations as calls to its program.
class Plugin : public plugin::Plugin {
 public:
  static rorara::Result<std::shared_ptr<Plugin>> Start(const extproc::Manifest& m, Config cfg);
  ~Plugin() override;

  rorara::Result<plugin::Result> Action(const CallContext& ctx, const std::string& name,
                                        const Inputs& inputs) override;
  rorara::Result<CallResult> Call(const CallContext& ctx, const std::string& tool,
                                  std::string_view args, const WorkspaceRef& ws) override;
  Error Configure(const Values& values) override;
  plugin::Manifest Manifest() override { return m_.plugin; }
  rorara::Result<std::vector<Option>> Options(const CallContext& ctx, const std::string& picker,
                                              const std::string& query,
                                              const WorkspaceRef& ws) override;
  rorara::Result<plugin::Preview> Preview(const std::string& tool, std::string_view args,
                                          const WorkspaceRef& ws) override;
  rorara::Result<plugin::Result> Run(const CallContext& ctx, const std::string& command,
                                     const std::optional<Option>& option, const Inputs& inputs,
                                     const WorkspaceRef& ws) override;
  plugin::Status Status(const CallContext& ctx) override;

  rorara::Result<std::string> PaneCall(const Context& ctx, const std::string& pane_id,
                               const std::string& method, std::string_view params);
  Health health() const;
  // Stops the supervisor; returns once the program has ended.
  void Stop();
  const extproc::Manifest& manifest() const { return m_; }

 private:
  Plugin(extproc::Manifest m) : m_(std::move(m)) {}
  rorara::Result<std::string> call(const Context& ctx, std::chrono::nanoseconds limit,
                           const std::string& method, std::string_view params);
  Error reconfigure(const Context& ctx, Client& c);

  const extproc::Manifest m_;
  std::shared_ptr<process> proc_;
  std::mutex config_mu_;  // serialises Configure with the configure step of each start
  std::optional<std::string> values_;  // the last values as a JSON object text
};

// Checks a run or action answer against the allowed kinds and the bounds.
rorara::Result<plugin::Result> decodeResult(std::string_view raw, const std::vector<std::string>& allowed);

}  // namespace rorara::plugin::extproc
