#include "internal/agent/codex/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/agent/procwait/line_reader.h"
#include "internal/agent/procwait/no_sigpipe.h"
#include "internal/base/format.h"

namespace rorara::agent::codex {
namespace {

// How often a writer waiting for room in the pipe looks at its caller's context.
constexpr int kWritePollMs = 100;

const json::EncodeOptions kWire{.escape_html = false};

bool WaitStop(const std::stop_source& src, std::chrono::nanoseconds within) {
  std::stop_token tok = src.get_token();
  if (tok.stop_requested()) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return cv.wait_for(lock, tok, within, [] { return false; }) || tok.stop_requested();
}

}  // namespace

const Error ErrTransportClosed = Sentinel("codex: transport closed");

Error RPCErrorValue(RPCError e) {
  std::string text = fmt::format("codex: rpc error {}: {}", e.code, e.message);
  return Typed(std::move(e), std::move(text));
}

const RPCError* AsRPCError(const Error& err) { return As<RPCError>(err); }

void FuncHandler::Notification(const std::string& method, std::string_view params) {
  if (on_notification) on_notification(method, params);
}

Answer FuncHandler::Request(std::string_view id, const std::string& method,
                            std::string_view params) {
  if (on_request) return on_request(id, method, params);
  return Answer{{}, RPCError{-32601, "kevro does not implement " + method, {}}};
}

AnswerStep FuncHandler::PrepareRequest(std::string_view id, const std::string& method,
                                       std::string_view params) {
  if (on_prepare_request) return on_prepare_request(id, method, params);
  return nullptr;
}

StdioTransport::StdioTransport(std::shared_ptr<procwait::PipeReader> r, procwait::UniqueFd w,
                               std::shared_ptr<Handler> h)
    : r_(std::move(r)), h_(std::move(h)), w_(std::move(w)) {
  if (w_.valid()) ::fcntl(w_.get(), F_SETFL, ::fcntl(w_.get(), F_GETFL) | O_NONBLOCK);
  wake_ = procwait::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

StdioTransport::~StdioTransport() = default;

std::shared_ptr<StdioTransport> StdioTransport::New(std::shared_ptr<procwait::PipeReader> r,
                                                    procwait::UniqueFd w,
                                                    std::shared_ptr<Handler> h) {
  std::shared_ptr<StdioTransport> t(new StdioTransport(std::move(r), std::move(w), std::move(h)));
  std::thread([t] { t->readLoop(); }).detach();
  return t;
}

void StdioTransport::readLoop() {
  procwait::LineReader reader(*r_);
  std::string_view line;
  Error cause;
  while (true) {
    Result<bool> more = reader.Next(line);
    if (!more.ok()) {
      cause = more.error();
      break;
    }
    if (!*more) {
      cause = NewError("EOF");
      break;
    }
    RPCFrame frame;
    if (json::Decode(line, frame)) continue;  // not a frame: skipped without a trace
    const bool has_id = !frame.id.text.empty();
    if (!frame.method.empty() && has_id) {
      serve(std::move(frame));
    } else if (!frame.method.empty()) {
      if (h_) h_->Notification(frame.method, frame.params.text);
    } else if (has_id) {
      deliver(std::move(frame));
    }
  }
  fail(Errorf("{}: reading the app server: {}", ErrTransportClosed, cause.text()));
  if (Is(cause, procwait::ErrLineTooLong)) {
    // The stream is broken for good: ask the app server to exit, and keep its output
    // flowing to nowhere so it is never stuck on a full pipe on its way out.
    read_overflow_ = true;
    closeInput();
    reader.Discard();
  }
  read_done_.request_stop();
}

void StdioTransport::serve(RPCFrame frame) {
  AnswerStep step;
  if (auto* prep = dynamic_cast<RequestPreparer*>(h_.get())) {
    step = prep->PrepareRequest(frame.id.text, frame.method, frame.params.text);
  }
  {
    std::lock_guard lock(req_mu_);
    ++requests_;
  }
  std::shared_ptr<StdioTransport> self = shared_from_this();
  std::thread([self, frame = std::move(frame), step = std::move(step)] {
    Answer answer{{}, RPCError{-32601, "codex: no handler for " + frame.method, {}}};
    if (step) {
      answer = step();
    } else if (self->h_) {
      answer = self->h_->Request(frame.id.text, frame.method, frame.params.text);
    }
    OutResponse out;
    out.id = frame.id;
    if (answer.error) {
      out.error = std::move(answer.error);
    } else {
      out.result = answer.result.text.empty() ? json::Raw{"{}"} : std::move(answer.result);
    }
    Result<std::string> line = json::Encode(out, kWire);
    if (line.ok()) (void)self->writeGuarded(*line + "\n", nullptr, nullptr);
    if (answer.after) answer.after();
    std::lock_guard lock(self->req_mu_);
    --self->requests_;
    self->req_cv_.notify_all();
  }).detach();
}

void StdioTransport::deliver(RPCFrame frame) {
  // Only the unsigned integer ids this transport issues wait for an answer; a string id
  // or null (read as 0, never issued) names nobody.
  uint64_t id = 0;
  if (json::Decode(frame.id.text, id) || id == 0) return;
  std::shared_ptr<Chan<std::pair<RPCFrame, Error>>> queue;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    queue = std::move(it->second);
    pending_.erase(it);
  }
  queue->TrySend({std::move(frame), Error()});  // capacity 1: never blocks
}

void StdioTransport::fail(Error err) {
  std::map<uint64_t, std::shared_ptr<Chan<std::pair<RPCFrame, Error>>>> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    fail_err_ = err;
    waiting.swap(pending_);
  }
  for (auto& [id, queue] : waiting) queue->TrySend({RPCFrame{}, err});
  done_.request_stop();
}

Error StdioTransport::closedErr() {
  std::lock_guard lock(mu_);
  return fail_err_ ? fail_err_ : ErrTransportClosed;
}

void StdioTransport::forget(uint64_t id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

Error StdioTransport::Call(const Context& ctx, std::string_view method,
                           std::optional<std::string> params, json::Raw* result) {
  return callGuarded(ctx, method, std::move(params), result, nullptr);
}

Error StdioTransport::callGuarded(const Context& ctx, std::string_view method,
                                  std::optional<std::string> params, json::Raw* result,
                                  const Guard& guard) {
  if (guard && ctx.Done()) return ctx.Err();
  const uint64_t id = ++next_id_;
  auto queue = std::make_shared<Chan<std::pair<RPCFrame, Error>>>(1);
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail_err_;
    pending_[id] = queue;
  }
  OutRequest req;
  req.id = id;
  req.method = std::string(method);
  if (params) req.params.text = std::move(*params);
  Result<std::string> line = json::Encode(req, kWire);
  if (!line.ok()) {
    forget(id);
    return Errorf("codex: encoding a frame: {}", line.error());
  }
  if (Error err = writeGuarded(*line + "\n", guard, &ctx)) {
    forget(id);
    return err;
  }
  std::optional<std::pair<RPCFrame, Error>> got = queue->Recv(ctx.token());
  if (!got) {
    forget(id);
    return ctx.Err() ? ctx.Err() : ErrTransportClosed;
  }
  if (got->second) return got->second;
  RPCFrame& frame = got->first;
  if (frame.error) return RPCErrorValue(std::move(*frame.error));
  if (result) *result = std::move(frame.result);
  return {};
}

Error StdioTransport::Notify(std::string_view method, std::optional<std::string> params) {
  OutNotification n;
  n.method = std::string(method);
  if (params) n.params.text = std::move(*params);
  Result<std::string> line = json::Encode(n, kWire);
  if (!line.ok()) return Errorf("codex: encoding a frame: {}", line.error());
  return writeGuarded(*line + "\n", nullptr, nullptr);
}

Error StdioTransport::writeGuarded(const std::string& line, const Guard& guard,
                                   const Context* ctx) {
  std::lock_guard lock(write_mu_);
  if (write_closed_) return closedErr();
  std::function<void()> release;
  if (guard) {
    Result<std::function<void()>> r = guard();
    if (!r.ok()) return r.error();
    release = std::move(*r);
  }
  Error err = writeAllLocked(line, ctx);
  if (release) release();
  return err;
}

Error StdioTransport::writeAllLocked(const std::string& line, const Context* ctx) {
  if (!w_.valid()) return closedErr();
  procwait::NoSigpipe no_sigpipe;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(w_.get(), line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      return Errorf("codex: write to the app server: {}", Errno(errno));
    }
    // The pipe is full: wait for room, for Close, or for the caller's context.
    if (ctx && ctx->Done()) {
      if (done == 0) return ctx->Err();
      // Half a line would garble everything after it: the stream is over.
      closeStdinLocked(nullptr);
      return Errorf("codex: write to the app server: {} with the line half written", ctx->Err());
    }
    pollfd fds[2] = {{w_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    int rc = ::poll(fds, wake_.valid() ? 2 : 1, ctx ? kWritePollMs : -1);
    if (rc > 0 && (fds[1].revents & POLLIN)) {
      return Errorf("codex: write to the app server: {}", closedErr());
    }
  }
  return {};
}

void StdioTransport::closeStdinLocked(Error* err) {
  write_closed_ = true;
  if (!w_.valid()) return;
  if (::close(w_.release()) != 0 && errno != EBADF && errno != EPIPE && err) {
    *err = Errorf("codex: close stdin: {}", Errno(errno));
  }
}

void StdioTransport::closeInput() {
  if (wake_.valid()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  std::lock_guard lock(write_mu_);
  closeStdinLocked(nullptr);
}

Error StdioTransport::Close() {
  const bool first = !write_closed_.exchange(true);
  fail(Errorf("{}: closed by the daemon", ErrTransportClosed));
  if (!first) return {};
  // A writer waiting for room in the pipe leaves at once, so the lock below is free soon.
  if (wake_.valid()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  Error err;
  std::lock_guard lock(write_mu_);
  closeStdinLocked(&err);
  return err;
}

void StdioTransport::waitRequests(std::chrono::nanoseconds within) {
  std::unique_lock lock(req_mu_);
  req_cv_.wait_for(lock, within, [&] { return requests_ == 0; });
}

bool StdioTransport::WaitDone(std::chrono::nanoseconds within) const {
  return WaitStop(done_, within);
}

bool StdioTransport::WaitReadDone(std::chrono::nanoseconds within) const {
  return WaitStop(read_done_, within);
}

}  // namespace rorara::agent::codex
