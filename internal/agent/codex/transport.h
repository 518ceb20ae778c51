// JSON-RPC 2.0 with one running app server over its standard input and output, one JSON
// object a line each way. The transport is a client (Call waits for the response that
// carries its id) and a server (the app server's requests are answered through a
// Handler). It knows nothing of the methods it carries: parameters and results stay raw
// until a caller decodes them.
//
// One reader task reads every line and dispatches it before reading the next, so
// notifications reach the handler one at a time in the app server's order; each server
// request is prepared on the reader and then answered on a task of its own, so a slow
// answer never stops the reader. Locks: write_mu_ before mu_; mu_ is never held while
// writing or while results are handed out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/agent/codex/answer.h"
#include "internal/agent/codex/wire.h"
#include "internal/agent/procwait/process.h"
#include "internal/agent/procwait/waiter.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {

// Every failure of a transport wraps it: "codex: transport closed".
extern const Error ErrTransportClosed;

// An RPCError as an error: "codex: rpc error CODE: MESSAGE", carrying the record.
Error RPCErrorValue(RPCError e);
// The record inside an error chain, or null.
const RPCError* AsRPCError(const Error& err);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Notification(const std::string& method, std::string_view params) = 0;
  virtual Answer Request(std::string_view id, const std::string& method,
                         std::string_view params) = 0;
};

// Optional on a Handler: called on the reader, in line order, before the request's task
// starts; a step it returns answers the request instead of Request.
class RequestPreparer {
 public:
  virtual ~RequestPreparer() = default;
  virtual AnswerStep PrepareRequest(std::string_view id, const std::string& method,
                                    std::string_view params) = 0;
};

// The adapter's one Handler: three optional functions. Empty, it ignores notifications and
// refuses every request with -32601 "kevro does not implement METHOD".
class FuncHandler : public Handler, public RequestPreparer {
 public:
  std::function<void(const std::string&, std::string_view)> on_notification;
  std::function<Answer(std::string_view, const std::string&, std::string_view)> on_request;
  std::function<AnswerStep(std::string_view, const std::string&, std::string_view)>
      on_prepare_request;

  void Notification(const std::string& method, std::string_view params) override;
  Answer Request(std::string_view id, const std::string& method, std::string_view params) override;
  AnswerStep PrepareRequest(std::string_view id, const std::string& method,
                            std::string_view params) override;
};

// Runs under the write lock just before a request line is written: an error stops the
// request unsent; otherwise its release step runs once after the write.
using Guard = std::function<Result<std::function<void()>>()>;

class StdioTransport : public std::enable_shared_from_this<StdioTransport> {
 public:
  // r: the child's standard output; w: the writing end of its standard input. The reader
  // starts at once.
  static std::shared_ptr<StdioTransport> New(std::shared_ptr<procwait::PipeReader> r,
                                             procwait::UniqueFd w, std::shared_ptr<Handler> h);
  ~StdioTransport();
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Sends one request and waits for its response, bounded only by ctx. params: encoded
  // JSON, or none to leave the member out. result: where the raw result goes, or null.
  Error Call(const Context& ctx, std::string_view method, std::optional<std::string> params,
             json::Raw* result);
  Error callGuarded(const Context& ctx, std::string_view method, std::optional<std::string> params,
                    json::Raw* result, const Guard& guard);
  // The same with records: params encoded, the result decoded ("codex: METHOD result: ...").
  template <class P, class R>
  Error CallJSON(const Context& ctx, std::string_view method, const P& params, R* result,
                 const Guard& guard = nullptr);
  Error Notify(std::string_view method, std::optional<std::string> params = std::nullopt);

  // Waits until every server-request task has finished or within has passed.
  void waitRequests(std::chrono::nanoseconds within);
  // Fails every pending and later call and closes the child's standard input, which asks
  // the app server to exit. Does not wait for the reader. Later calls do nothing.
  Error Close();
  // Closes the child's standard input without marking the transport closed by the daemon
  // (after a broken stream); no effect once it is closed.
  void closeInput();

  Error closedErr();
  // Signals: the transport failed or was closed; the reader ended.
  std::stop_token done() const { return done_.get_token(); }
  std::stop_token readDone() const { return read_done_.get_token(); }
  bool WaitDone(std::chrono::nanoseconds within) const;
  bool WaitReadDone(std::chrono::nanoseconds within) const;
  // Whether the reader ended on an over-long line (the app server may still be running).
  bool readOverflow() const { return read_overflow_; }

  // For tests: the ids given out so far.
  uint64_t issuedIDs() const { return next_id_.load(); }

 private:
  struct Pending {
    std::shared_ptr<Chan<std::pair<RPCFrame, Error>>> queue;
  };

  StdioTransport(std::shared_ptr<procwait::PipeReader> r, procwait::UniqueFd w,
                 std::shared_ptr<Handler> h);
  void readLoop();
  void serve(RPCFrame frame);
  void deliver(RPCFrame frame);
  void fail(Error err);
  // One whole line under write_mu_; the guard runs just before it is written. ctx (may be
  // null) bounds a wait for room in the pipe.
  Error writeGuarded(const std::string& line, const Guard& guard, const Context* ctx);
  Error writeAllLocked(const std::string& line, const Context* ctx);
  void closeStdinLocked(Error* err);
  void forget(uint64_t id);

  std::shared_ptr<procwait::PipeReader> r_;
  std::shared_ptr<Handler> h_;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<bool> write_closed_{false};
  std::atomic<bool> read_overflow_{false};

  std::mutex write_mu_;  // a line is always written whole under it; guards w_
  procwait::UniqueFd w_;
  procwait::UniqueFd wake_;  // an eventfd Close signals, so a writer waiting for room leaves

  std::mutex mu_;  // guards pending_, closed_ and fail_err_
  std::map<uint64_t, std::shared_ptr<Chan<std::pair<RPCFrame, Error>>>> pending_;
  bool closed_ = false;
  Error fail_err_;

  std::stop_source done_;
  std::stop_source read_done_;

  std::mutex req_mu_;  // guards requests_
  std::condition_variable req_cv_;
  int requests_ = 0;
};

template <class P, class R>
Error StdioTransport::CallJSON(const Context& ctx, std::string_view method, const P& params,
                               R* result, const Guard& guard) {
  Result<std::string> encoded = json::Encode(params, json::EncodeOptions{.escape_html = false});
  if (!encoded.ok()) return Errorf("codex: encoding a frame: {}", encoded.error());
  json::Raw raw;
  RETURN_IF_ERROR(callGuarded(ctx, method, std::move(*encoded), result ? &raw : nullptr, guard));
  if (result && !raw.text.empty()) {
    if (Error err = json::Decode(raw.text, *result)) {
      return Errorf("codex: {} result: {}", method, err);
    }
  }
  return {};
}

}  // namespace rorara::agent::codex
