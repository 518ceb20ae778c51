// `rorara mcp`: the MCP server an agent CLI starts for its pane. Serve speaks JSON-RPC 2.0,
// one compact message per line, on the CLI's standard input and output, and relays tool
// requests to the daemon over one control connection (Conn), which attached to the pane
// with its token. The shim keeps no state beyond the requests in flight: it never retries,
// never reconnects and caches no tool list of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::mcpshim {

struct Tool {
  std::string name;
  std::string description;
  json::Raw input_schema;
};

struct CallResult {
  std::string content;
  bool is_error = false;
  json::Raw outcome;  // the daemon's outcome block; empty when it sent none
};

// A coded refusal of the daemon. Its text is the message alone.
struct DaemonError {
  std::string code;
  std::string message;
};
Error MakeDaemonError(std::string code, std::string message);

// "the call never reached the daemon"
extern const Error errNotSent;
// The DaemonError "closed": "the daemon connection ended".
extern const Error errClosed;

struct Notice {};

// The daemon as the stdio server uses it.
class Daemon {
 public:
  virtual ~Daemon() = default;
  // request_id empty: the call carries none.
  virtual Result<CallResult> Call(const Context& ctx, const std::string& name,
                                  std::string_view arguments, const std::string& request_id) = 0;
  // One value per change notice (notices that meet merge); closed when the connection ends.
  virtual Chan<Notice>& Changed() = 0;
  virtual void Close() = 0;
  virtual Result<std::vector<Tool>> Tools(const Context& ctx) = 0;
  // Why the connection ended, once Changed is closed: errClosed, with what the connection
  // knows of the cause.
  virtual Error Ended() { return errClosed; }
};

// What carries the control connection's messages: the WebSocket of `rorara mcp`, or a fake.
class Transport {
 public:
  virtual ~Transport() = default;
  // One text message, given up after ten seconds.
  virtual Error Send(const std::string& text) = 0;
  // The next message; an error once the connection ended (a message over 1 MiB ends it).
  virtual Result<std::string> Read() = 0;
  // Ends the connection at once; a Read waiting returns its error.
  virtual void Close() = 0;
};

// The shim's control connection: hello, the attach with the pane's token, then the tool
// list and tool calls, and the daemon's plugins.changed events as change notices.
class Conn : public Daemon {
 public:
  // Greets, attaches and starts the reader; the transport is closed on every failure.
  static Result<std::unique_ptr<Conn>> Attach(std::unique_ptr<Transport> transport,
                                              const std::string& token);
  ~Conn() override;

  Result<CallResult> Call(const Context& ctx, const std::string& name,
                          std::string_view arguments, const std::string& request_id) override;
  Chan<Notice>& Changed() override { return changed_; }
  void Close() override;
  Result<std::vector<Tool>> Tools(const Context& ctx) override;
  Error Ended() override;

  struct Frame;

 private:
  explicit Conn(std::unique_ptr<Transport> t);
  Result<std::string> exchange(const std::string& type, const std::string& params);
  Result<std::string> request(const Context& ctx, const std::string& type,
                              const std::string& params);
  Error send(int64_t id, const std::string& type, const std::string& params);
  Result<std::string> answerOf(const Frame& f);
  void read();
  void fail(Error cause);

  std::unique_ptr<Transport> t_;
  std::mutex write_mu_;
  std::mutex mu_;  // guards the members below
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Chan<std::shared_ptr<Frame>>>> pending_;
  bool closed_ = false;
  Error cause_;  // the read error that ended the connection
  std::vector<Tool> first_;
  bool has_first_ = false;
  Chan<Notice> changed_{1};
  std::thread reader_;
};

// Serves lines of `in` (a file descriptor) until the input ends (no error), the input
// fails (its error), the daemon connection ends (the daemon's Ended: an agent must not
// lose its tools silently) or ctx ends (no error). Each answer goes to `out` as one line.
using LineWriter = std::function<void(std::string_view line)>;
Error Serve(const Context& ctx, int in, LineWriter out, Daemon& d);

// Exposed for tests.
inline constexpr size_t kMaxLine = 1048576;
inline constexpr std::chrono::seconds kReadWait{60};
bool IsReadOnlyTool(std::string_view name);
// "^[A-Za-z0-9._:-]{1,128}$"
bool ValidRequestID(std::string_view id);
// The request_id of the arguments when valid, else "rq-" and 24 lowercase hex digits.
std::string RequestIDOf(std::string_view arguments);
// The id's JSON text without white space outside strings.
std::string RPCKey(std::string_view id);

}  // namespace rorara::mcpshim
