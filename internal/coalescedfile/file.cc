#include "internal/coalescedfile/file.h"

#include <cstdio>
#include <utility>

#include "internal/fsutil/atomic_write.h"

namespace rorara::coalescedfile {

namespace {
constexpr std::chrono::nanoseconds kDefaultCoalesce = std::chrono::seconds(5);
}  // namespace

std::unique_ptr<File> File::New(std::string path, Options options, SnapshotFunc snapshot) {
  return std::unique_ptr<File>(new File(std::move(path), std::move(options), std::move(snapshot)));
}

File::File(std::string path, Options options, SnapshotFunc snapshot)
    : path_(std::move(path)),
      coalesce_(options.coalesce > std::chrono::nanoseconds::zero() ? options.coalesce
                                                                    : kDefaultCoalesce),
      snapshot_(std::move(snapshot)),
      schedule_(std::move(options.schedule)) {
  if (!schedule_) {
    own_timers_ = std::make_unique<TimerQueue>();
    schedule_ = [queue = own_timers_.get()](std::chrono::nanoseconds delay,
                                            std::function<void()> callback) {
      return queue->Schedule(delay, std::move(callback));
    };
  }
}

File::~File() {
  std::unique_lock lock(mu_);
  closed_ = true;  // no timer is armed from here on
  if (timer_ && timer_->Stop()) --flushing_;
  timer_.reset();
  flushing_done_.wait(lock, [&] { return flushing_ == 0; });
}

void File::MarkDirty() {
  bool closed;
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
    ArmLocked();
    closed = closed_;
  }
  if (closed) (void)Flush();
}

void File::ArmLocked() {
  if (path_.empty() || closed_ || timer_) return;
  ++flushing_;
  timer_ = schedule_(coalesce_, [this] { OnTimer(); });
}

void File::OnTimer() {
  {
    std::lock_guard lock(mu_);
    timer_.reset();
  }
  (void)Flush();
  std::lock_guard lock(mu_);
  if (--flushing_ == 0) flushing_done_.notify_all();
}

Error File::Flush() {
  std::lock_guard flush_lock(flush_mu_);
  {
    std::lock_guard lock(mu_);
    if (!dirty_ || path_.empty()) return {};
    dirty_ = false;
  }
  Error err;
  Result<std::string> text = snapshot_ ? snapshot_() : Result<std::string>(NewError("no snapshot"));
  if (!text.ok()) {
    err = Errorf("encode {}: {}", path_, text.error());
  } else {
    err = fsutil::AtomicWriteFile(path_, *text);
  }
  if (err) {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  return err;
}

Error File::Close() {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    if (timer_ && timer_->Stop()) --flushing_;
    timer_.reset();
    flushing_done_.wait(lock, [&] { return flushing_ == 0; });
  }
  return Flush();
}

void SetAside(const std::string& path, SystemTime now) {
  const std::string aside = path + ".corrupt." + FormatStamp(now);
  (void)std::rename(path.c_str(), aside.c_str());
}

}  // namespace rorara::coalescedfile
