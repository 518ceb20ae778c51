// The per-plug-in audit log: "audit.log" in the plug-in's folder under "plugins" of the
// state folder, one compact JSON object a line (format version 2). This is the one format
// and the one writer of audit lines in the daemon; the file is only ever appended to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace rorara::plugin::audit {

// One line, written with its keys in this order.
struct Line {
  int64_t v = 0;      // always written as 2
  std::string ts;     // RFC 3339 in UTC, whole seconds; filled in when empty
  std::string event;  // tool name, command id or the writer's own event word
  std::string plugin;
  std::string run;        // omitted when empty
  std::string initiator;  // "agent", "human" or "daemon"
  std::string pane;       // omitted when empty, like the fields down to `decision`
  std::string workspace;
  std::string provider;
  std::string device;   // daemon lines: where the change came from
  std::string carrier;  // daemon lines: the peer that carried it here
  std::string summary;  // one sentence for people, written on one line
  std::string decision;
  std::optional<int64_t> exit;  // written when present, 0 included
  std::string asked;
  std::string reason;
  std::string cmd;
  std::vector<std::string> login_grants;
  std::vector<std::string> read_only_grants;
  std::vector<std::string> host_grants;
  std::vector<std::string> download_grants;
  std::vector<std::string> terminal_grants;
  std::vector<std::string> secret_grants;
  std::vector<std::string> browser_login_grants;
  std::vector<std::string> session_grants;

  static constexpr auto JsonFields();  // the table is in audit.cc
  bool operator==(const Line&) const = default;
};

// A person-run command or action, for its audit line. Inputs are never written.
struct CommandRun {
  std::string plugin;
  std::string command;
  std::string title;
  std::string option;
  std::string initiator;
  std::string pane;
  std::string workspace;
  std::string provider;
  std::string cmd;
  std::map<std::string, std::string> inputs;
};

// One plug-in's log. Appends and tail reads of the one file are serialised by its mutex;
// logs of different plug-ins do not block each other.
class Log {
 public:
  Log(std::string path, Clock& clock);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const std::string& Path() const { return path_; }

  // Writes one line: a copy with v = 2 and, when empty, ts = now. The folder chain is
  // created 0700 and the file 0600; anything but a regular file at the path (a folder, a
  // link) gives "PATH is not a regular file". Every failure is returned.
  Error Append(const Line& line);

  // The last n readable lines, newest first. A missing file is empty; blank and damaged
  // lines are skipped and not counted; a last line without its newline is not returned.
  rorara::Result<std::vector<Line>> Tail(int n);

 private:
  const std::string path_;
  Clock* const clock_;
  std::mutex mu_;  // guards the file
};

// The log of a plug-in: <state>/plugins/<id>/audit.log. Touches no disk.
std::shared_ptr<Log> Open(std::string_view state_dir, std::string_view plugin_id,
                          Clock& clock = RealClock());

// 16 lowercase hex digits from 8 random bytes; the time in nanoseconds in hex when the
// random source fails.
std::string NewRunID();

// The line of a person-run command: event = command id, summary = "TITLE: OPTION" (the
// option trimmed; either alone when the other is empty). v and ts are left for Append.
Line ForCommand(const CommandRun& run);

}  // namespace rorara::plugin::audit

template <>
struct rorara::json::Codec<rorara::plugin::audit::Line> {
  static Error Encode(Writer& w, const plugin::audit::Line& v);
  static Error Decode(const Value& v, plugin::audit::Line& out, DecodeState& st);
};
