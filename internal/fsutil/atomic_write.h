// Whole-file replacement: every file of the state folder is written to a temporary file
// beside it, flushed, closed and renamed over the target, so a crash leaves the old file
// or the new one and never a torn mix. Failed writes are counted in one process-wide
// record that the diagnostics report shows.
//
// The writes hold no lock of their own; two writes of one path race and the last rename
// wins, so callers that need ordering serialise their own writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace rorara::fsutil {

// Creates dir and its missing parents with mode 0700; folders that exist are left alone.
// A non-folder in the way fails with "mkdir DIR: not a directory".
Error MkdirAll(const std::string& dir);

// Replaces path with data: folder chain created 0700, file 0600. Errors read
// "create directory DIR: ...", "create temp file for PATH: ...", "write temp file for
// PATH: ...", "sync temp file for PATH: ...", "close temp file for PATH: ..." or
// "rename temp file into PATH: ...". Failures are counted in PersistFailures().
Error AtomicWriteFile(const std::string& path, std::string_view data);

// Wrapped by a durable write whose rename succeeded but whose folder could not be flushed:
// readers already see the new file, so callers may treat the write as done.
extern const Error ErrReplacedNotSynced;  // "replaced, not synced"

// As AtomicWriteFile, but the rename itself is made durable (the folder is flushed after
// it) before the call returns. Its errors carry no path: "create checkpoint directory: ...",
// "create checkpoint temp file: ...", "write checkpoint temp file: ...", "sync checkpoint
// temp file: ...", "close checkpoint temp file: ..." or "durable checkpoint replacement: ...".
Error AtomicWriteFileDurable(const std::string& path, std::string_view data);

// Encodes value as JSON (two-space indent, no trailing newline, map keys sorted, "<" ">" "&"
// escaped) and writes it with AtomicWriteFile. An encoding failure returns "encode PATH:
// ..." at once, touches no file and is not counted as a failed write.
template <class T>
Error AtomicWriteJSON(const std::string& path, const T& value) {
  Result<std::string> text = json::Encode(value, json::EncodeOptions{.indent = 2});
  if (!text.ok()) return Errorf("encode {}: {}", path, text.error());
  return AtomicWriteFile(path, *text);
}

// As AtomicWriteJSON through AtomicWriteFileDurable; an encoding failure reads
// "encode checkpoint: ...".
template <class T>
Error AtomicWriteJSONDurable(const std::string& path, const T& value) {
  Result<std::string> text = json::Encode(value, json::EncodeOptions{.indent = 2});
  if (!text.ok()) return Errorf("encode checkpoint: {}", text.error());
  return AtomicWriteFileDurable(path, *text);
}

// Whether name (a bare file name) has the form of this process's own write temporaries:
// "." + target + "-" + digits + ".tmp", or "-checkpoint-" in place of "-" for the durable
// flavour.
bool IsWriteTemporaryName(std::string_view name);

// Removes from dir (not its subfolders) the temporaries a killed process left behind: names
// of exactly the IsWriteTemporaryName form that are regular files owned by the effective
// user. Anything else is left alone. Returns how many were removed; a file that cannot be
// removed is skipped, and an unreadable folder is an error.
Result<int> RemoveLeftoverTemporaries(const std::string& dir);

// The record of failed writes since the process started.
struct PersistFailureStats {
  int64_t count = 0;
  std::string last_file;   // base name of the last failed target, no folder
  std::string last_error;  // text of the innermost cause of the last failure
  SystemTime last_time{};  // when it failed; the epoch means never

  // The diagnostics report's form (table in atomic_write.cc). last_time is RFC 3339 text in
  // UTC with up to nine fraction digits, which needs the JSON layer's time codec.
  RORARA_JSON_RECORD(PersistFailureStats);
};

// A copy, taken under the record's mutex.
PersistFailureStats PersistFailures();

// How a refused rename is retried.
struct renameRetry {
  std::function<bool(const Error&)> retryable;
  std::function<void(std::chrono::nanoseconds)> sleep;
  int attempts = 10;  // the first included
  std::chrono::nanoseconds first_delay = std::chrono::milliseconds(20);
  std::chrono::nanoseconds max_delay = std::chrono::milliseconds(500);
  std::chrono::nanoseconds budget = std::chrono::seconds(3);  // most total waiting
};

// The policy every write uses: isRetryableRename, the real sleep, 10 attempts, 20 ms
// doubling to 500 ms, 3 s budget.
renameRetry defaultRenameRetry();

// A rename worth another try: the target is busy (EBUSY, ETXTBSY). Anything else, a missing
// folder included, is final.
bool isRetryableRename(const Error& err);

// Runs rename(from, to) under the policy: it returns the first success, the first error
// that is not retryable, or the last error once the attempts or the budget run out.
using RenameFunc = std::function<Error(const std::string& from, const std::string& to)>;
Error RenameWithRetry(const renameRetry& policy, const std::string& from, const std::string& to,
                      const RenameFunc& rename);

// rename(2) as an Error: "rename FROM TO: TEXT", unwrapping to the system error.
Error Rename(const std::string& from, const std::string& to);

}  // namespace rorara::fsutil
