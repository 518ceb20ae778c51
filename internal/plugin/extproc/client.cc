// The JSON-RPC client of one run of an external plug-in. One writer thread writes whole
// lines in order (a request given up before its turn is never written), one reader thread
// matches answers to calls; the plug-in's own requests are refused with -32601.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/extproc/extproc.h"

namespace rorara::plugin::extproc {

const Error ErrExited = Sentinel("plugin exited");
const Error ErrTimedOut = Sentinel("plugin timed out");

namespace {

constexpr size_t kMaxRefusals = 16;
constexpr int kTimeoutsToEnd = 3;

struct Slot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool answered = false;
  std::string raw;
  bool has_result = false;
  Error err;
  std::atomic<bool> written{false};
  void Put(std::string r, bool has, Error e) {
    std::lock_guard lock(mu);
    if (answered) return;
    answered = true;
    raw = std::move(r);
    has_result = has;
    err = std::move(e);
    cv.notify_all();
  }
};

struct outItem {
  int64_t id = 0;  // a request's id; 0 for refusals and notifications
  std::string line;
  bool refusal = false;
};

Error RemoteErr(int64_t code, std::string message) {
  std::string text = capMessage(message);
  switch (code) {
    case 400:
      return Typed(RemoteError{code, text}, text, {plugin::ErrBadInput});
    case 404:
      return Typed(RemoteError{code, text}, text, {plugin::ErrNotFound});
    case 409:
      return Typed(RemoteError{code, text}, text, {plugin::ErrNotReady});
    default:
      return Typed(RemoteError{code, text}, text);
  }
}

}  // namespace

std::string capMessage(std::string_view text) {
  // Invalid UTF-8 becomes U+FFFD through a round trip of the JSON writer's rule.
  json::Writer w;
  w.String(text);
  std::string quoted = w.Take();
  auto doc = json::Document::Parse(quoted);
  std::string clean = doc.ok() ? std::string(doc->root().String()) : std::string(text);
  std::string out;
  for (size_t i = 0; i < clean.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(clean[i]);
    if (c < 0x20 && c != '\n') continue;
    if (c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < clean.size()) {
      unsigned char n = static_cast<unsigned char>(clean[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  if (out.size() <= 1024) return out;
  size_t cut = 1024;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
  return out.substr(0, cut) + "...";
}

struct Client::Impl {
  int rfd = -1, wfd = -1;
  int wake = -1;  // an eventfd that ends the reader when the client is destroyed
  std::mutex mu;  // guards the fields below; taken inside wmu
  int64_t next = 0;
  std::map<int64_t, std::shared_ptr<Slot>> pending;
  int timeouts = 0;
  Error err;
  bool done = false;
  mutable std::condition_variable_any done_cv;
  std::deque<outItem> out;
  size_t refusals = 0;
  std::condition_variable_any out_cv;
  std::jthread reader, writer;

  void Close(Error reason) {
    std::map<int64_t, std::shared_ptr<Slot>> taken;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = reason ? reason : ErrExited;
      taken.swap(pending);
      out_cv.notify_all();
      done_cv.notify_all();
    }
    for (auto& [id, slot] : taken) slot->Put("", false, ErrExited);
  }

  void Enqueue(outItem item) {
    std::lock_guard lock(mu);
    if (done) return;
    if (item.refusal) {
      if (refusals >= kMaxRefusals) return;
      ++refusals;
    }
    out.push_back(std::move(item));
    out_cv.notify_all();
  }

  void WriteLoop(std::stop_token stop) {
    // A plug-in that exits leaves a closed pipe: the write fails with EPIPE instead of
    // ending the daemon, whatever its own SIGPIPE setting.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    for (;;) {
      outItem item;
      std::shared_ptr<Slot> slot;
      {
        std::unique_lock lock(mu);
        out_cv.wait(lock, stop, [&] { return done || !out.empty(); });
        if (done || stop.stop_requested()) return;
        item = std::move(out.front());
        out.pop_front();
        if (item.refusal) --refusals;
        if (item.id != 0) {
          auto it = pending.find(item.id);
          if (it == pending.end()) continue;  // given up before its turn
          slot = it->second;
          slot->written = true;
        }
      }
      item.line.push_back('\n');
      size_t off = 0;
      while (off < item.line.size()) {
        ssize_t n = write(wfd, item.line.data() + off, item.line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (slot) {
            {
              std::lock_guard lock(mu);
              pending.erase(item.id);
            }
            slot->Put("", false, ErrExited);
          }
          break;
        }
        off += static_cast<size_t>(n);
      }
    }
  }

  void Handle(std::string_view line) {
    auto doc = json::Document::Parse(line);
    if (!doc.ok() || !doc->root().IsObject()) return;
    json::Value root = doc->root();
    std::optional<json::Value> idv = root.Find("id");
    if (!idv || idv->IsNull()) return;
    std::optional<int64_t> id = idv->Int();
    if (!id) return;
    std::string method;
    if (auto m = root.Find("method")) {
      if (!m->IsString()) return;
      method = m->String();
    }
    if (!method.empty()) {
      json::Writer w;
      w.BeginObject();
      w.Key("error");
      w.BeginObject();
      w.Key("code");
      w.Int(-32601);
      w.Key("message");
      w.String(fmt::format("the daemon answers no method {}", Quote(method)));
      w.EndObject();
      w.Key("id");
      w.Int(*id);
      w.Key("jsonrpc");
      w.String("2.0");
      w.EndObject();
      Enqueue({0, w.Take(), true});
      return;
    }
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(*id);
      if (it == pending.end()) return;
      slot = it->second;
      pending.erase(it);
      timeouts = 0;
    }
    std::optional<json::Value> ev = root.Find("error");
    if (ev && ev->IsObject()) {
      int64_t code = 0;
      std::string message;
      if (auto c = ev->Find("code")) code = c->Int().value_or(0);
      if (auto m = ev->Find("message")) message = m->String();
      slot->Put("", false, RemoteErr(code, message));
      return;
    }
    std::optional<json::Value> rv = root.Find("result");
    slot->Put(rv ? std::string(rv->raw()) : "", rv.has_value(), Error());
  }

  void ReadLoop() {
    std::string buf;
    char chunk[65536];
    Error end;
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        if (nl + 1 > kMaxLineBytes) break;
        std::string_view line(buf.data(), nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        Handle(line);
        buf.erase(0, nl + 1);
      }
      if ((nl != std::string::npos && nl + 1 > kMaxLineBytes) ||
          (nl == std::string::npos && buf.size() >= kMaxLineBytes)) {
        end = Errorf("{}: it sent a line longer than {} bytes", ErrExited, kMaxLineBytes);
        break;
      }
      pollfd fds[2] = {{rfd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        end = Errorf("{}: {}", ErrExited, Errno(errno));
        break;
      }
      if (fds[1].revents) {
        end = ErrExited;
        break;
      }
      ssize_t n = read(rfd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        end = Errorf("{}: {}", ErrExited, Errno(errno));
        break;
      }
      if (n == 0) {
        if (!buf.empty()) {
          std::string_view line(buf);
          if (line.ends_with('\r')) line.remove_suffix(1);
          Handle(line);
        }
        end = ErrExited;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    Close(end);
  }
};

std::shared_ptr<Client> Client::New(int read_fd, int write_fd) {
  auto impl = std::make_shared<Impl>();
  impl->rfd = read_fd;
  impl->wfd = write_fd;
  impl->wake = eventfd(0, EFD_CLOEXEC);
  Impl* raw = impl.get();
  impl->reader = std::jthread([raw] { raw->ReadLoop(); });
  impl->writer = std::jthread([raw](std::stop_token st) { raw->WriteLoop(st); });
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() {
  impl_->Close(ErrExited);
  impl_->writer.request_stop();
  if (impl_->writer.joinable()) impl_->writer.join();
  uint64_t one = 1;
  if (write(impl_->wake, &one, sizeof one) < 0) {
    // The reader then ends with the plug-in's output.
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  close(impl_->wake);
  close(impl_->rfd);
  close(impl_->wfd);
}

Error Client::Call(const Context& ctx, const std::string& method, std::string_view params,
                   std::string* result) {
  auto slot = std::make_shared<Slot>();
  int64_t id;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->done) return ErrExited;
    id = ++impl_->next;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.Int(id);
  w.Key("method");
  w.String(method);
  w.Key("params");
  if (Error err = w.RawValue(params.empty() ? std::string_view("{}") : params)) {
    return Errorf("encoding {}: {}", method, err);
  }
  w.EndObject();
  std::string line = w.Take();
  if (line.size() + 1 > kMaxLineBytes) {
    return Errorf("{}: the request is larger than {} bytes", plugin::ErrBadInput, kMaxLineBytes);
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->done) return ErrExited;
    impl_->pending[id] = slot;
  }
  impl_->Enqueue({id, std::move(line), false});
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, ctx.token(), [&] { return slot->answered; });
  if (!slot->answered) {
    lock.unlock();
    {
      std::lock_guard l(impl_->mu);
      impl_->pending.erase(id);
    }
    if (slot->written) {
      json::Writer n;
      n.BeginObject();
      n.Key("jsonrpc");
      n.String("2.0");
      n.Key("method");
      n.String("cancel");
      n.Key("params");
      n.BeginObject();
      n.Key("id");
      n.Int(id);
      n.EndObject();
      n.EndObject();
      impl_->Enqueue({0, n.Take(), false});
    }
    Error cause = ctx.Err();
    if (!Is(cause, ErrDeadlineExceeded)) return cause;
    bool end = false;
    {
      std::lock_guard l(impl_->mu);
      end = ++impl_->timeouts >= kTimeoutsToEnd;
    }
    if (end) impl_->Close(Errorf("{}: {} calls in a row timed out", ErrExited, kTimeoutsToEnd));
    return ErrTimedOut;
  }
  if (slot->err) return slot->err;
  if (!result) return {};
  if (!slot->has_result) {
    return Errorf("the plugin's answer to {} is not the expected shape: {}", method,
                  Errorf("it has no result"));
  }
  *result = slot->raw;
  return {};
}

void Client::Close(Error reason) { impl_->Close(std::move(reason)); }

Error Client::Err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

bool Client::Done() const {
  std::lock_guard lock(impl_->mu);
  return impl_->done;
}

bool Client::WaitDone(std::chrono::nanoseconds d) const {
  std::unique_lock lock(impl_->mu);
  return impl_->done_cv.wait_for(lock, std::stop_token(), d, [&] { return impl_->done; });
}

Error handshake(const Context& ctx, Client& c, const std::string& daemon_version) {
  json::Writer w;
  w.BeginObject();
  w.Key("protocol");
  w.Int(1);
  if (!daemon_version.empty()) {
    w.Key("daemon_version");
    w.String(daemon_version);
  }
  w.EndObject();
  std::string raw;
  if (Error err = c.Call(ctx, "initialize", w.Take(), &raw)) return Errorf("initialize: {}", err);
  auto doc = json::Document::Parse(raw);
  int64_t protocol = 0;
  if (doc.ok()) {
    if (auto p = doc->root().Find("protocol")) protocol = p->Int().value_or(0);
  }
  if (protocol != 1) {
    return Errorf("the plugin speaks protocol {}, the daemon speaks protocol {}", protocol, 1);
  }
  return {};
}

}  // namespace rorara::plugin::extproc
