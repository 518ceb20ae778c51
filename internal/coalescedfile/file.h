// A JSON file written at most once per delay however often its owner changes it. The
// owner keeps its records in memory under its own lock, marks the file dirty after each
// change, and supplies a snapshot callback; one write of the snapshot follows one delay
// after the first unwritten mark, and Close writes whatever is still pending. The file is
// never read back here.
//
// Owners call MarkDirty, Flush and Close without holding the lock their snapshot takes:
// a flush calls the snapshot on the calling thread (also the one MarkDirty runs after
// Close).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/coalescedfile/timer.h"

namespace rorara::coalescedfile {

struct Options {
  // Delay from the first unwritten mark to the write; zero or negative means 5 s.
  std::chrono::nanoseconds coalesce{0};
  // Arms the write timer; empty means a timer thread of the file's own.
  ScheduleFunc schedule;
};

// Produces the file's content at write time: the encoded JSON document. A failure is
// returned by the flush as "encode PATH: ..." and leaves the file dirty.
using SnapshotFunc = std::function<Result<std::string>()>;

// A snapshot that returns a value to encode rather than the encoded text.
template <class F>
concept ValueSnapshot = std::is_invocable_v<F> && !std::is_convertible_v<F, SnapshotFunc>;

class File {
 public:
  // A clean file with no timer. An empty path keeps the file in memory only: it is never
  // written and never arms a timer.
  static std::unique_ptr<File> New(std::string path, Options options, SnapshotFunc snapshot);

  // The same with a snapshot that returns any value the JSON layer encodes (a record with
  // JsonFields, a map, a vector); it is encoded with a two-space indent at write time.
  template <ValueSnapshot F>
  static std::unique_ptr<File> New(std::string path, Options options, F snapshot) {
    return New(std::move(path), std::move(options),
               SnapshotFunc([snapshot = std::move(snapshot)]() -> Result<std::string> {
                 return json::Encode(snapshot(), json::EncodeOptions{.indent = 2});
               }));
  }

  // Stops a pending timer and waits for a running timer write, without writing: owners
  // that want the last changes on disk call Close first.
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // After every change the owner wants on disk. Arms the timer when none is armed; after
  // Close it writes at once, on the calling thread, and ignores the result.
  void MarkDirty();
  // Writes now if dirty. A failed write leaves the file dirty.
  Error Flush();
  // Cancels a pending timer, waits for a running timer write, then flushes once more.
  // Later marks write synchronously.
  Error Close();

  const std::string& path() const { return path_; }

 private:
  File(std::string path, Options options, SnapshotFunc snapshot);
  void ArmLocked();
  void OnTimer();

  const std::string path_;
  const std::chrono::nanoseconds coalesce_;
  const SnapshotFunc snapshot_;
  std::unique_ptr<TimerQueue> own_timers_;  // when no schedule was given
  ScheduleFunc schedule_;

  // Lock order: flush_mu_ before mu_; mu_ is taken alone or inside flush_mu_.
  std::mutex flush_mu_;                    // held for a whole flush (snapshot and write)
  std::mutex mu_;                          // guards the fields below
  std::condition_variable flushing_done_;  // signalled when flushing_ drops to zero
  int flushing_ = 0;                       // armed timers whose callback has not finished
  bool dirty_ = false;
  bool closed_ = false;
  std::unique_ptr<TimerHandle> timer_;
};

// Moves an unreadable file out of the way: path becomes path + ".corrupt." + the UTC stamp
// of now ("state.json.corrupt.20260314T093000Z"). A failed rename is ignored; the owner's
// next write replaces the file anyway.
void SetAside(const std::string& path, SystemTime now);

}  // namespace rorara::coalescedfile
