// The supervisor of one external plug-in's program (internal to extproc).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/procwait/process.h"
#include "internal/plugin/extproc/extproc.h"

namespace rorara::plugin::extproc {

// stderr.log capped at 256 KiB (one older file beside it) and the last 20 lines in memory.
// fmu_ guards the file, tmu_ the tail.
class stderrLog {
 public:
  explicit stderrLog(std::string dir) : dir_(std::move(dir)) {}
  std::string path() const { return dir_ + "/stderr.log"; }
  void Open();
  void Close();
  void Write(std::string_view chunk);
  std::vector<std::string> Tail() const;

 private:
  const std::string dir_;
  std::mutex fmu_;
  int fd_ = -1;
  int64_t size_ = 0;
  mutable std::mutex tmu_;
  std::deque<std::string> tail_;
  std::string partial_;
};

class process {
 public:
  // Runs after every handshake with the start's context; must call publish last.
  using OnStart = std::function<Error(const Context&, Client&, const std::function<Error()>&)>;
  process(const Manifest& m, Config cfg, OnStart on_start);
  ~process();
  void begin();
  // Cancels the supervisor and waits until the program has ended.
  void stop();
  rorara::Result<std::shared_ptr<Client>> clientOrErr() const;
  Health health() const;
  plugin::Status downStatus() const;

 private:
  struct runEnd {
    int code = -1;
    std::string reason;
    bool fatal = false;
  };
  void loop(std::stop_token stop);
  runEnd runOnce(std::stop_token stop);
  rorara::Result<int> checkedProgram();
  bool pause(std::chrono::nanoseconds d, std::stop_token stop);
  std::vector<std::string> pluginEnv() const;
  std::string downReasonLocked() const;

  const Manifest m_;
  Config cfg_;
  const OnStart on_start_;
  stderrLog stderr_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any wake_cv_;
  std::string state_ = "starting";
  std::shared_ptr<Client> client_;
  int cur_pid_ = 0;
  int exit_code_ = -1;
  std::string reason_;
  bool fatal_ = false;
  std::deque<std::chrono::steady_clock::time_point> crashes_;
  std::jthread thread_;
};

}  // namespace rorara::plugin::extproc
