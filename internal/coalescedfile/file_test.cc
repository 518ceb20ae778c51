#include "internal/coalescedfile/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/fsutil/atomic_write.h"

namespace rorara::coalescedfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Timers that fire only when the test says so, each on a thread of its own.
class FakeTimers {
 public:
  struct Armed {
    nanoseconds delay;
    std::function<void()> callback;
    bool started = false;
    bool stopped = false;
  };

  ScheduleFunc Func() {
    return [this](nanoseconds delay, std::function<void()> callback) {
      std::lock_guard lock(mu_);
      armed_.push_back(std::make_shared<Armed>(Armed{delay, std::move(callback)}));
      return std::unique_ptr<TimerHandle>(new Handle(this, armed_.back()));
    };
  }

  size_t count() {
    std::lock_guard lock(mu_);
    return armed_.size();
  }
  nanoseconds delay(size_t i) {
    std::lock_guard lock(mu_);
    return armed_.at(i)->delay;
  }
  bool stopped(size_t i) {
    std::lock_guard lock(mu_);
    return armed_.at(i)->stopped;
  }

  // Starts timer i's callback on a new thread; the timer must be armed and not stopped.
  std::thread FireAsync(size_t i) {
    std::shared_ptr<Armed> timer;
    {
      std::lock_guard lock(mu_);
      timer = armed_.at(i);
      EXPECT_FALSE(timer->stopped) << "firing a stopped timer";
      EXPECT_FALSE(timer->started) << "firing a timer twice";
      timer->started = true;
    }
    return std::thread([timer] { timer->callback(); });
  }
  void Fire(size_t i) { FireAsync(i).join(); }

 private:
  class Handle : public TimerHandle {
   public:
    Handle(FakeTimers* owner, std::shared_ptr<Armed> timer)
        : owner_(owner), timer_(std::move(timer)) {}
    bool Stop() override {
      std::lock_guard lock(owner_->mu_);
      if (timer_->started || timer_->stopped) return false;
      timer_->stopped = true;
      return true;
    }

   private:
    FakeTimers* owner_;
    std::shared_ptr<Armed> timer_;
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<Armed>> armed_;
};

// An owner with one number under its own lock. Its snapshot can be held at a gate, after
// it has read the number, to keep a write in progress.
class Owner {
 public:
  void Set(int n) {
    std::lock_guard lock(mu_);
    n_ = n;
  }
  void HoldNextSnapshot() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Waits until a held snapshot has read the number.
  void AwaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    held_ = false;
    cv_.notify_all();
  }
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  int snapshots() {
    std::lock_guard lock(mu_);
    return snapshots_;
  }

  SnapshotFunc Snapshot() {
    return [this]() -> Result<std::string> {
      std::unique_lock lock(mu_);
      ++snapshots_;
      if (fail_) return fail_;
      const int n = n_;
      if (hold_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
      return "{\n  \"n\": " + std::to_string(n) + "\n}";
    };
  }

  static std::string Text(int n) { return "{\n  \"n\": " + std::to_string(n) + "\n}"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  bool hold_ = false;
  bool held_ = false;
  int snapshots_ = 0;
  Error fail_;
};

class CoalescedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "coalesced-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/usage.json";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<File> NewFile(nanoseconds coalesce = milliseconds(1500)) {
    return File::New(path_, Options{coalesce, timers_.Func()}, owner_.Snapshot());
  }

  static std::optional<std::string> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string path_;
  FakeTimers timers_;
  Owner owner_;
};

TEST_F(CoalescedFileTest, ManyMarksWithinTheDelayGiveOneWriteOfTheLastState) {
  auto file = NewFile();
  for (int n = 1; n <= 10; ++n) {
    owner_.Set(n);
    file->MarkDirty();
  }
  ASSERT_EQ(timers_.count(), 1u);
  EXPECT_EQ(timers_.delay(0), milliseconds(1500));
  EXPECT_EQ(Read(path_), std::nullopt);

  timers_.Fire(0);
  EXPECT_EQ(Read(path_), Owner::Text(10));
  EXPECT_EQ(owner_.snapshots(), 1);

  // Clean again: nothing to flush, and the next mark arms a new timer.
  EXPECT_TRUE(file->Flush().ok());
  EXPECT_EQ(owner_.snapshots(), 1);
  owner_.Set(11);
  file->MarkDirty();
  ASSERT_EQ(timers_.count(), 2u);
  timers_.Fire(1);
  EXPECT_EQ(Read(path_), Owner::Text(11));
  EXPECT_TRUE(file->Close().ok());
  EXPECT_EQ(owner_.snapshots(), 2);
}

TEST_F(CoalescedFileTest, DelayDefaultsToFiveSeconds) {
  const struct {
    nanoseconds given, want;
  } cases[] = {{nanoseconds(0), std::chrono::seconds(5)},
               {milliseconds(-1), std::chrono::seconds(5)},
               {milliseconds(250), milliseconds(250)}};
  for (const auto& c : cases) {
    FakeTimers timers;
    auto file = File::New(path_, Options{c.given, timers.Func()}, owner_.Snapshot());
    file->MarkDirty();
    ASSERT_EQ(timers.count(), 1u);
    EXPECT_EQ(timers.delay(0), c.want);
    EXPECT_TRUE(file->Close().ok());
  }
}

TEST_F(CoalescedFileTest, MarkDuringAWriteGivesASecondWrite) {
  auto file = NewFile();
  owner_.Set(1);
  file->MarkDirty();
  owner_.HoldNextSnapshot();
  std::thread first = timers_.FireAsync(0);
  owner_.AwaitHeld();  // the timer write has read 1 and is in progress

  owner_.Set(2);
  file->MarkDirty();
  EXPECT_EQ(timers_.count(), 2u) << "a mark during a write must arm a new timer";
  owner_.Release();
  first.join();
  EXPECT_EQ(Read(path_), Owner::Text(1));

  timers_.Fire(1);
  EXPECT_EQ(Read(path_), Owner::Text(2));
  EXPECT_EQ(owner_.snapshots(), 2);
  EXPECT_TRUE(file->Close().ok());
}

TEST_F(CoalescedFileTest, CloseWithATimerPendingWritesOnceAtOnce) {
  auto file = NewFile();
  owner_.Set(3);
  file->MarkDirty();
  EXPECT_TRUE(file->Close().ok());
  EXPECT_TRUE(timers_.stopped(0));
  EXPECT_EQ(Read(path_), Owner::Text(3));
  EXPECT_EQ(owner_.snapshots(), 1);

  // Closed: a mark writes before it returns and arms nothing.
  owner_.Set(4);
  file->MarkDirty();
  EXPECT_EQ(Read(path_), Owner::Text(4));
  EXPECT_EQ(timers_.count(), 1u);
  EXPECT_TRUE(file->Close().ok());
  EXPECT_EQ(owner_.snapshots(), 2);
}

TEST_F(CoalescedFileTest, CloseWaitsForARunningTimerWriteThenWritesWhatIsLeft) {
  auto file = NewFile();
  owner_.Set(1);
  file->MarkDirty();
  owner_.HoldNextSnapshot();
  std::thread timer_write = timers_.FireAsync(0);
  owner_.AwaitHeld();
  owner_.Set(2);
  file->MarkDirty();  // arms timer 1, which Close must cancel
  ASSERT_EQ(timers_.count(), 2u);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(file->Close().ok());
    closed = true;
  });
  // Close cannot finish while the timer write holds the snapshot.
  EXPECT_FALSE(closed.load());
  owner_.Release();
  closer.join();
  timer_write.join();
  EXPECT_TRUE(timers_.stopped(1));
  EXPECT_EQ(Read(path_), Owner::Text(2));
  EXPECT_EQ(owner_.snapshots(), 2);
}

TEST_F(CoalescedFileTest, CloseDuringATimerWriteWithNothingNewWritesOnce) {
  auto file = NewFile();
  owner_.Set(1);
  file->MarkDirty();
  owner_.HoldNextSnapshot();
  std::thread timer_write = timers_.FireAsync(0);
  owner_.AwaitHeld();
  std::thread closer([&] { EXPECT_TRUE(file->Close().ok()); });
  owner_.Release();
  closer.join();
  timer_write.join();
  EXPECT_EQ(Read(path_), Owner::Text(1));
  EXPECT_EQ(owner_.snapshots(), 1);
}

TEST_F(CoalescedFileTest, EmptyPathNeverWrites) {
  auto file = File::New("", Options{milliseconds(10), timers_.Func()}, owner_.Snapshot());
  file->MarkDirty();
  file->MarkDirty();
  EXPECT_EQ(timers_.count(), 0u);
  EXPECT_TRUE(file->Flush().ok());
  EXPECT_TRUE(file->Close().ok());
  file->MarkDirty();
  EXPECT_EQ(owner_.snapshots(), 0);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CoalescedFileTest, FailedWriteStaysDirtyAndTheNextMarkWrites) {
  const std::string blocker = dir_ + "/blocked";
  path_ = blocker + "/usage.json";
  ASSERT_TRUE(fsutil::AtomicWriteFile(blocker, "a file where the folder goes").ok());
  auto file = NewFile();
  const int64_t failures_before = fsutil::PersistFailures().count;

  owner_.Set(1);
  file->MarkDirty();
  timers_.Fire(0);  // fails quietly
  EXPECT_EQ(fsutil::PersistFailures().count, failures_before + 1);
  EXPECT_EQ(timers_.count(), 1u) << "a failure arms no timer by itself";
  Error err = file->Flush();
  EXPECT_EQ(err.text(), "create directory " + blocker + ": mkdir " + blocker + ": not a directory");

  ASSERT_TRUE(fs::remove(blocker));
  owner_.Set(2);
  file->MarkDirty();
  ASSERT_EQ(timers_.count(), 2u);
  timers_.Fire(1);
  EXPECT_EQ(Read(path_), Owner::Text(2));
  EXPECT_TRUE(file->Close().ok());
}

TEST_F(CoalescedFileTest, SnapshotFailureIsAnEncodeErrorAndStaysDirty) {
  auto file = NewFile();
  const int64_t failures_before = fsutil::PersistFailures().count;
  owner_.FailWith(NewError("json: unsupported value: NaN"));
  file->MarkDirty();
  Error err = file->Flush();
  EXPECT_EQ(err.text(), "encode " + path_ + ": json: unsupported value: NaN");
  EXPECT_EQ(fsutil::PersistFailures().count, failures_before) << "not a write failure";
  EXPECT_EQ(Read(path_), std::nullopt);

  owner_.FailWith(Error());
  owner_.Set(7);
  EXPECT_TRUE(file->Close().ok());  // still dirty, so Close writes it
  EXPECT_EQ(Read(path_), Owner::Text(7));
}

TEST_F(CoalescedFileTest, RealTimerWritesAfterTheDelay) {
  auto file = File::New(path_, Options{milliseconds(20), nullptr}, owner_.Snapshot());
  owner_.Set(9);
  file->MarkDirty();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Read(path_) != Owner::Text(9) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(Read(path_), Owner::Text(9));
  EXPECT_TRUE(file->Close().ok());
  EXPECT_EQ(owner_.snapshots(), 1);
}

TEST_F(CoalescedFileTest, RealTimerPendingAtCloseOrDestructionNeverFiresLater) {
  {
    auto file = File::New(path_, Options{std::chrono::hours(1), nullptr}, owner_.Snapshot());
    owner_.Set(5);
    file->MarkDirty();
    EXPECT_TRUE(file->Close().ok());
    EXPECT_EQ(Read(path_), Owner::Text(5));
  }
  {
    // Destroyed without Close: the timer is dropped and nothing is written.
    auto file =
        File::New(dir_ + "/other.json", Options{std::chrono::hours(1), nullptr}, owner_.Snapshot());
    file->MarkDirty();
  }
  EXPECT_FALSE(fs::exists(dir_ + "/other.json"));
  EXPECT_EQ(owner_.snapshots(), 1);
}

struct Usage {
  std::string model;
  std::map<std::string, int64_t> tokens;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("model", &Usage::model),
                           json::Field("tokens", &Usage::tokens, json::kOmitEmpty));
  }
};

TEST_F(CoalescedFileTest, TypedSnapshotIsEncodedAtWriteTime) {
  std::mutex mu;
  Usage usage{"m<1>", {}};
  auto file = File::New(path_, Options{milliseconds(10), timers_.Func()}, [&] {
    std::lock_guard lock(mu);
    return usage;
  });
  file->MarkDirty();
  {
    std::lock_guard lock(mu);
    usage.tokens = {{"out", 7}, {"in", 12}};
  }
  timers_.Fire(0);
  EXPECT_EQ(Read(path_),
            "{\n  \"model\": \"m\\u003c1\\u003e\",\n  \"tokens\": {\n    \"in\": 12,\n"
            "    \"out\": 7\n  }\n}");

  auto bad = File::New(dir_ + "/bad.json", Options{milliseconds(10), timers_.Func()},
                       [] { return std::vector<double>{std::nan("")}; });
  bad->MarkDirty();
  Error err = bad->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("encode " + dir_ + "/bad.json: ", 0), 0u) << err.text();
  EXPECT_TRUE(file->Close().ok());
}

TEST_F(CoalescedFileTest, SetAsideRenamesWithTheUTCStamp) {
  ASSERT_TRUE(fsutil::AtomicWriteFile(path_, "not json").ok());
  const SystemTime when = FromUnixSeconds(1773480600);  // 2026-03-14 09:30:00 UTC
  SetAside(path_, when);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(Read(path_ + ".corrupt.20260314T093000Z"), "not json");

  SetAside(dir_ + "/missing.json", when);  // nothing to move: no error, nothing made
  EXPECT_FALSE(fs::exists(dir_ + "/missing.json.corrupt.20260314T093000Z"));
}

}  // namespace
}  // namespace rorara::coalescedfile
