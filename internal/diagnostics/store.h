// The incident store: one writer task per store does every write behind a bounded queue, so
// no caller waits for the disk. Records become JSON lines in the folder "incidents" of the
// state folder, in two file sets (the daemon's records in "incidents.jsonl", clients' in
// "clients.jsonl"), each a current file and two older generations of at most 2 MiB.
//
// Locking: `file_mu_` covers every access to the files (appends with their rotation, and the
// opening of the files a query reads); `mu_` guards the counters of Summary. They are never
// held together. The remembered ids belong to the writer task alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/diagnostics/query.h"
#include "internal/diagnostics/record.h"

namespace rorara::diagnostics {

inline constexpr size_t kQueueSize = 256;
inline constexpr int kMaxClientPending = 128;
inline constexpr int64_t kMaxFileBytes = 2097152;
inline constexpr int kGenerations = 2;  // older files kept beside the current one
inline constexpr size_t kSeenIDs = 2048;
inline constexpr size_t kMaxRecent = 10000;

struct Options {
  Mask mask;                        // secret masking of messages; none: no masking
  std::string version;              // stamped into daemon records
  std::function<SystemTime()> now;  // the system clock when empty
  std::optional<std::string> home;  // the system's home folder when not given
};

struct Summary {
  int64_t count_24h = 0;
  std::string last_severity, last_at, store;
  int64_t dropped = 0;
  std::string file;
  RORARA_JSON_RECORD(Summary);
};

// The summary of a missing store.
Summary OffSummary();

// The masking every daemon message passes: the home folder and WSL user folders as "~",
// then mask.
Mask homeMask(std::string home, Mask mask);

// The user's home folder: $HOME, else the password database; empty when neither tells.
std::string SystemHome();

class Store {
 public:
  // Never fails and touches no file; starts the writer task.
  static std::shared_ptr<Store> Open(const std::string& state_dir, Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Files a daemon incident; a category that is not the daemon's files nothing.
  void Record(const DaemonIncident& incident);
  // Offers records already checked by ParseClientReport and stamped by the daemon.
  void Append(std::vector<diagnostics::Record> records);
  // Waits up to limit for room for a marker, then up to limit for the writer to reach it.
  void Flush(std::chrono::nanoseconds limit);
  void Close();
  diagnostics::Summary Summary();
  std::string Path() const;
  const std::string& dir() const { return dir_; }
  Page Query(const diagnostics::Query& q);

 private:
  struct Job {
    std::optional<diagnostics::Record> record;
    std::shared_ptr<std::promise<void>> ack;  // a flush marker
  };

  Store(std::string dir, Options options);
  void enqueue(diagnostics::Record r);
  void dropped();
  void run(std::stop_token stop);
  void write(const diagnostics::Record& r);
  Error appendLine(bool client, std::string_view line);
  void failed(const Error& err);
  void noted(const diagnostics::Record& r);
  void remember(const std::string& id);
  void seed();
  void trimRecentLocked(SystemTime now);
  SystemTime now() const;

  const std::string dir_;
  Options opts_;

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;  // a job or room arrived
  std::deque<Job> queue_;                 // guarded by queue_mu_
  bool writer_done_ = false;              // guarded by queue_mu_
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  std::atomic<int> client_pending_{0};

  std::unordered_set<std::string> seen_;  // the writer task's own
  std::deque<std::string> seen_order_;

  std::mutex file_mu_;

  std::mutex mu_;
  // Guarded by mu_.
  std::deque<SystemTime> recent_;
  std::string last_sev_, last_at_;
  std::string health_ = "ok";
  int64_t dropped_ = 0;
  bool reported_ = false;

  std::jthread writer_;  // last: started once every other member is built
};

}  // namespace rorara::diagnostics
