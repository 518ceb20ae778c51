#include "internal/term/session.h"

#include <algorithm>
#include <atomic>

#include "internal/term/scanners.h"

namespace rorara::term {

const Error ErrClosed = Sentinel("session is closed");
const Error ErrRunning = Sentinel("session is running");
const Error ErrBusyUnknown = Sentinel("the pane's processes cannot be inspected");

struct Session::Runner {
  std::thread thread;
  std::atomic<bool> done{false};
};

// Answers status queries on the program's input from a task of its own, so the pump never
// waits on a write.
class Session::Replier {
 public:
  Replier(Session* s, std::shared_ptr<PtyProcess> pty) : s_(s), pty_(std::move(pty)) {}
  ~Replier() { Stop(); }

  void Request() {
    if (!budget_.Grant(s_->SteadyNow())) return;
    {
      std::lock_guard lock(mu_);
      pending_ = true;  // signals that arrive while one is pending merge into it
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Loop(); });
    }
    cv_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return pending_ || done_; });
      if (done_) return;
      pending_ = false;
      lock.unlock();
      {
        std::lock_guard input(s_->input_mu_);
        (void)pty_->Write(kStatusQueryReply);  // best effort
      }
      lock.lock();
    }
  }

  Session* s_;
  std::shared_ptr<PtyProcess> pty_;
  ReplyBudget budget_;  // used by the pump only
  std::mutex mu_;       // guards pending_ and done_
  std::condition_variable cv_;
  bool pending_ = false;
  bool done_ = false;
  std::thread thread_;
};

Session::Session(Config cfg) : cfg_(std::move(cfg)), ring_(cfg_.ring_bytes) {
  history_ = cfg_.history;
  repaint_thread_ = std::jthread([this](std::stop_token stop) { RepaintLoop(stop); });
}

Result<std::unique_ptr<Session>> Session::Spawn(Config cfg) {
  std::unique_ptr<Session> s(new Session(std::move(cfg)));
  if (Error err = s->Start()) {
    s->Close();
    return err;
  }
  return s;
}

Session::~Session() {
  Close();
  repaint_thread_.request_stop();
  repaint_cv_.notify_all();
  if (repaint_thread_.joinable()) repaint_thread_.join();
  std::vector<std::unique_ptr<Runner>> runners;
  {
    std::lock_guard lock(runners_mu_);
    runners.swap(runners_);
  }
  for (auto& r : runners) {
    if (!r->thread.joinable()) continue;
    if (r->thread.get_id() == std::this_thread::get_id()) {
      r->thread.detach();
    } else {
      r->thread.join();
    }
  }
}

std::chrono::steady_clock::time_point Session::SteadyNow() {
  return cfg_.steady_now ? cfg_.steady_now() : std::chrono::steady_clock::now();
}

int64_t Session::UnixMs() {
  if (cfg_.unix_ms) return cfg_.unix_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error Session::Start() {
  std::vector<std::string> argv = ResolveCommand(cfg_.command);
  SpawnSpec launch;
  launch.argv = argv;
  launch.cwd = cfg_.cwd;
  {
    std::lock_guard lock(mu_);
    launch.cols = cfg_.cols == 0 ? 80 : cfg_.cols;
    launch.rows = cfg_.rows == 0 ? 24 : cfg_.rows;
  }
  launch.pane_id = cfg_.pane_id;
  launch.shim_bin_dir = cfg_.shim_bin_dir;
  launch.shell_integration_dir = cfg_.shell_integration_dir;
  auto started = cfg_.spawner ? cfg_.spawner(launch) : StartPty(launch);
  if (!started.ok()) return Errorf("start pty for {}: {}", argv[0], started.error());
  std::shared_ptr<PtyProcess> pty = std::move(*started);
  auto echo = std::make_shared<EchoFilter>(launch.cols);
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    pty_ = pty;
    echo_ = echo;
    pid_ = pty->Pid();
    argv_ = argv;
    exited_ = false;
    exit_code_ = 0;
    gen = ++gen_;
    started_at_ = SteadyNow();
  }
  std::lock_guard lock(runners_mu_);
  // Tasks of generations that have ended are joined here so they do not pile up.
  for (auto it = runners_.begin(); it != runners_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = runners_.erase(it);
    } else {
      ++it;
    }
  }
  auto runner = std::make_unique<Runner>();
  Runner* r = runner.get();
  runner->thread = std::thread([this, pty, gen, echo, r] {
    Run(pty, gen, echo);
    r->done.store(true);
  });
  runners_.push_back(std::move(runner));
  return {};
}

void Session::Run(std::shared_ptr<PtyProcess> pty, uint64_t gen, std::shared_ptr<EchoFilter> echo) {
  std::mutex drain_mu;
  std::condition_variable drain_cv;
  bool drained = false;
  std::atomic<uint64_t> reads{0};
  std::thread pump([&] {
    Pump(pty, gen, echo, &reads);
    {
      std::lock_guard lock(drain_mu);
      drained = true;
    }
    drain_cv.notify_all();
  });
  int code = pty->Wait();
  {
    // The output left in the terminal is read to its end while the pump keeps reading (a
    // paced subscriber slows it); a terminal that a background child holds open goes quiet.
    std::unique_lock lock(drain_mu);
    for (uint64_t seen = reads.load();;) {
      if (drain_cv.wait_for(lock, kDrainWait, [&] { return drained; })) break;
      const uint64_t now = reads.load();
      if (now == seen) break;
      seen = now;
    }
  }
  pty->Close();
  pump.join();

  bool current = false;
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    if (gen == gen_) {
      current = true;
      exited_ = true;
      exit_code_ = code;
      pid_ = 0;
      dropped = status_.DropTransient();
    }
  }
  if (!current) return;
  if (dropped) PublishStatus();
  Emit(EventKind::kExit, Chunk{}, code, gen);
  if (cfg_.hooks.on_exit_generation) cfg_.hooks.on_exit_generation(code, gen, this);
  if (cfg_.hooks.on_exit) cfg_.hooks.on_exit(code);
}

void Session::Pump(const std::shared_ptr<PtyProcess>& pty, uint64_t gen,
                   const std::shared_ptr<EchoFilter>& echo, std::atomic<uint64_t>* reads) {
  std::string buf(kReadBytes, '\0');
  Replier replier(this, pty);
  StatusScanner statuses;
  MarkScanner marks;
  LineTracker lines(echo);
  int64_t command_started = 0;
  while (true) {
    auto got = pty->Read(buf.data(), buf.size());
    if (!got.ok() || *got == 0) break;
    reads->fetch_add(1);
    std::string_view data(buf.data(), *got);

    StatusScanner::Result found = statuses.Feed(data);
    if (found.queries > 0) replier.Request();
    Chunk chunk = ring_.Append(data);
    Emit(EventKind::kOutput, chunk, 0, gen);
    if (cfg_.hooks.on_output) cfg_.hooks.on_output(chunk.seq);
    for (const ShellMark& mark : marks.Feed(data)) {
      if (mark.kind == MarkKind::kCommandStart) {
        command_started = UnixMs();
      } else if (mark.kind == MarkKind::kCommandEnd) {
        if (cfg_.hooks.on_command_end) {
          cfg_.hooks.on_command_end(mark.status, command_started, UnixMs());
        }
        command_started = 0;
      }
    }
    if (!found.reports.empty()) {
      bool changed = false;
      {
        std::lock_guard lock(mu_);
        for (const StatusReport& report : found.reports) changed |= status_.Apply(report);
      }
      if (changed) PublishStatus();
    }
    if (lines.Feed(data) && cfg_.hooks.on_last_line) cfg_.hooks.on_last_line(lines.last());
  }
  replier.Stop();
}

void Session::Emit(EventKind kind, const Chunk& chunk, int exit_code, uint64_t gen) {
  std::vector<std::shared_ptr<Chan<Event>>> paced;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    for (auto it = subs_.begin(); it != subs_.end();) {
      if ((*it)->TrySend(Event{kind, chunk, exit_code})) {
        ++it;
      } else {
        // Fallen behind: it must subscribe again and catch up from the ring.
        (*it)->Close();
        it = subs_.erase(it);
      }
    }
    paced = paced_;
  }
  // Outside the lock, so that unsubscribing can close a queue this send waits on.
  for (const auto& q : paced) q->Send(Event{kind, chunk, exit_code});
}

void Session::DetachAllLocked() {
  for (auto& q : subs_) q->Close();
  subs_.clear();
  for (auto& q : paced_) q->Close();
  paced_.clear();
}

void Session::PublishStatus() {
  std::lock_guard publish(publish_mu_);
  std::vector<ProgramStatus> snap;
  {
    std::lock_guard lock(mu_);
    snap = status_.Snap();
  }
  if (cfg_.hooks.on_program_status) cfg_.hooks.on_program_status(snap);
}

Sub Session::Subscribe(int capacity) {
  auto q = std::make_shared<Chan<Event>>(capacity > 0 ? capacity : kDefaultQueue);
  std::lock_guard lock(mu_);
  if (closed_) {
    q->Close();
  } else {
    subs_.push_back(q);
  }
  return Sub{q};
}

Sub Session::SubscribePaced(int capacity) {
  auto q = std::make_shared<Chan<Event>>(capacity > 0 ? capacity : kDefaultQueue);
  std::lock_guard lock(mu_);
  if (closed_) {
    q->Close();
  } else {
    paced_.push_back(q);
  }
  return Sub{q};
}

void Session::Unsubscribe(const Sub& sub) {
  std::lock_guard lock(mu_);
  for (auto* list : {&subs_, &paced_}) {
    auto it = std::find(list->begin(), list->end(), sub.C);
    if (it == list->end()) continue;
    (*it)->Close();
    list->erase(it);
    return;
  }
}

Result<size_t> Session::Write(std::string_view data) { return WriteInput(data, false, true); }

Result<size_t> Session::TypeInput(std::string_view data, bool secret) {
  return WriteInput(data, secret, false);
}

Result<size_t> Session::WriteInput(std::string_view data, bool secret, bool person) {
  std::shared_ptr<PtyProcess> pty;
  std::shared_ptr<EchoFilter> echo;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !pty_) return ErrClosed;
    pty = pty_;
    echo = echo_;
  }
  std::lock_guard input(input_mu_);
  if (secret) {
    echo->Secret();
  } else {
    echo->Typed(data);
  }
  auto wrote = pty->Write(data);
  if (!wrote.ok()) return Errorf("write to pty: {}", wrote.error());
  return wrote;
}

Error Session::Resize(uint16_t cols, uint16_t rows) {
  std::lock_guard size(size_mu_);
  std::shared_ptr<PtyProcess> pty;
  std::shared_ptr<EchoFilter> echo;
  bool closed;
  {
    std::lock_guard lock(mu_);
    cfg_.cols = cols;
    cfg_.rows = rows;
    pty = pty_;
    echo = echo_;
    closed = closed_;
  }
  if (echo) echo->SetCols(cols);
  if (closed || !pty) return ErrClosed;
  if (Error err = pty->Resize(cols, rows)) return Errorf("resize pty: {}", err);
  return {};
}

bool Session::Repaint() {
  if (!ring_.AltScreen()) return false;
  std::lock_guard size(size_mu_);
  std::shared_ptr<PtyProcess> pty;
  uint16_t cols, rows;
  {
    std::lock_guard lock(mu_);
    auto now = SteadyNow();
    cols = cfg_.cols;
    rows = cfg_.rows;
    if (closed_ || exited_ || !pty_ || repainting_ || cols == 0 || rows == 0 ||
        (cols <= 1 && rows <= 1) || (last_repaint_ && now - *last_repaint_ < kRepaintCooldown)) {
      return false;
    }
    repainting_ = true;
    last_repaint_ = now;
    pty = pty_;
  }
  // A size change makes a full-screen program redraw; the size is put back shortly.
  Error err = rows > 1 ? pty->Resize(cols, rows - 1) : pty->Resize(cols - 1, rows);
  std::lock_guard lock(mu_);
  if (err) {
    repainting_ = false;
    return false;
  }
  repaint_due_ = std::chrono::steady_clock::now() + kRepaintNudgeDelay;
  repaint_cv_.notify_all();
  return true;
}

void Session::RepaintLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      repaint_cv_.wait(lock, stop, [this] { return repaint_due_.has_value(); });
      if (stop.stop_requested()) return;
      auto due = *repaint_due_;
      if (repaint_cv_.wait_until(lock, stop, due, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    std::lock_guard size(size_mu_);
    std::shared_ptr<PtyProcess> pty;
    uint16_t cols, rows;
    bool closed;
    {
      std::lock_guard lock(mu_);
      repaint_due_.reset();
      repainting_ = false;
      pty = pty_;
      cols = cfg_.cols;
      rows = cfg_.rows;
      closed = closed_;
    }
    if (!closed && pty) (void)pty->Resize(cols, rows);
  }
}

Error Session::Restart() {
  std::lock_guard lifecycle(lifecycle_mu_);
  bool had_status;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    if (!exited_) return ErrRunning;
    DetachAllLocked();
    history_.reset();
    had_status = status_.Clear();
  }
  if (had_status) PublishStatus();
  ring_.Reset();
  return Start();
}

Error Session::Close() {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::shared_ptr<PtyProcess> pty;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    DetachAllLocked();
    pty = pty_;
  }
  if (pty) (void)pty->Close();
  return {};
}

Result<bool> Session::Busy() {
  std::shared_ptr<PtyProcess> pty;
  {
    std::lock_guard lock(mu_);
    if (exited_ || closed_ || !pty_) return false;
    pty = pty_;
  }
  auto* reporter = dynamic_cast<BusyReporter*>(pty.get());
  if (reporter == nullptr) return ErrBusyUnknown;
  return reporter->Busy();
}

Result<Mode> Session::ConsoleMode() {
  std::shared_ptr<PtyProcess> pty;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !pty_) return ErrModeNoProcess;
    pty = pty_;
  }
  return pty->ConsoleMode();
}

std::shared_ptr<const std::string> Session::History() {
  std::lock_guard lock(mu_);
  return history_;
}

void Session::SetHistory(std::shared_ptr<const std::string> history) {
  std::lock_guard lock(mu_);
  history_ = std::move(history);
}

int Session::Pid() {
  std::lock_guard lock(mu_);
  return pid_;
}

std::vector<std::string> Session::Argv() {
  std::lock_guard lock(mu_);
  return argv_;
}

bool Session::Running() {
  std::lock_guard lock(mu_);
  return !exited_ && !closed_;
}

std::pair<int, bool> Session::ExitCode() {
  std::lock_guard lock(mu_);
  return {exit_code_, exited_};
}

uint64_t Session::Generation() {
  std::lock_guard lock(mu_);
  return gen_;
}

std::vector<ProgramStatus> Session::ProgramStatuses() {
  std::lock_guard lock(mu_);
  return status_.Snap();
}

}  // namespace rorara::term
