// Program status reports: a program in a pane prints OSC 7501 with a state, progress and
// texts; the session keeps them per report id and publishes the sorted table on change.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rorara::term {

// "idle", "working", "done", "error" or "blocked".
using ProgramState = std::string;

struct ProgramStatus {
  std::string id;
  ProgramState state;
  std::string kind;   // with "blocked" only: "question", "permission" or "auth"
  int progress = -1;  // 0..100, -1 when not given
  std::string app;
  std::string title;
  std::string msg;
  bool operator==(const ProgramStatus&) const = default;
};

struct StatusReport {
  bool clear = false;          // remove reports (by id prefix; all for an empty id)
  bool command_ended = false;  // the shell finished a command or shows its prompt again
  ProgramStatus status;
};

// The answer to the status query, written on the program's input.
inline constexpr std::string_view kStatusQueryReply = "\x1b]7501;?\x1b\\";

// Reads the payload after "7501;"; nullopt when the report is invalid.
std::optional<StatusReport> ParseStatusReport(std::string_view payload);

// Urgency of a state: blocked 5, error 4, done 3, working 2, idle 1; 0 for others.
int StatusUrgency(std::string_view state);

class StatusScanner {
 public:
  static constexpr size_t kMaxSequence = 4096;
  struct Result {
    std::vector<StatusReport> reports;
    int queries = 0;
  };
  Result Feed(std::string_view chunk);

 private:
  std::string carry_;
};

// The per-session table of reports, at most 256 entries. Not locked: the session's mu
// guards it.
class StatusRecords {
 public:
  static constexpr size_t kMaxEntries = 256;
  bool Apply(const StatusReport& report);
  // Sorted by id; an entry without an app inherits the nearest ancestor's.
  std::vector<ProgramStatus> Snap() const;
  // Deletes entries whose state is neither "done" nor "error"; true when any went.
  bool DropTransient();
  // Deletes every entry; true when there were any.
  bool Clear();

 private:
  struct Entry {
    ProgramStatus status;
    uint64_t updated = 0;
  };
  std::map<std::string, Entry> recs_;
  uint64_t tick_ = 0;
};

// Bounds answers to status queries: two at once, then one every 5 seconds, at most 256 per
// start of the process.
class ReplyBudget {
 public:
  static constexpr int kMaxAnswers = 256;
  bool Grant(std::chrono::steady_clock::time_point now);

 private:
  double tokens_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
  int sent_ = 0;
};

}  // namespace rorara::term
