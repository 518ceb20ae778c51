// diagnostics: this machine's incident store. The daemon's own incidents and the records
// clients report are checked and cleaned here, written by one writer task to rotating
// JSON-line files, counted, and read back page by page for the agents' diagnostics tool.
//
// The incident record and its checks: every field of a record, whoever filed it, is held to
// a fixed vocabulary or form, both when it is filed and whenever a stored line is read back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace rorara::diagnostics {

struct Window {
  std::string label, run;
  RORARA_JSON_RECORD(Window);
};

struct Versions {
  std::string client, daemon;
  RORARA_JSON_RECORD(Versions);
};

struct Timings {
  std::string stage;
  std::optional<int64_t> generation, request_id;
  std::string connection;
  std::optional<int64_t> queued_ms, waited_ms, daemon_queued_ms, handler_ms;
  RORARA_JSON_RECORD(Timings);
};

struct Via {
  std::string transport, device;
  RORARA_JSON_RECORD(Via);
};

// One stored incident; its JSON form is a line of the store and a record of a query answer.
struct Record {
  std::string id, at, source, severity, category, code, stage;
  std::string error_type;
  std::optional<Window> window;
  std::optional<Versions> versions;
  std::string component, request, reason, bundle;
  int64_t line = 0;
  std::optional<Timings> timings;
  std::string received_at;
  std::optional<Via> via;
  std::string pane_id, workspace_id, correlation_id, message;
  RORARA_JSON_RECORD(Record);
};

// What daemon code files about itself.
struct DaemonIncident {
  std::string category, severity, pane_id, workspace_id, code;
  int64_t request_id = 0;
  std::string connection, message;
};

using Mask = std::function<std::string(std::string_view)>;
using KnownRequest = std::function<bool(std::string_view)>;

// "incident report out of bounds": every refusal of a client report wraps it.
extern const Error ErrReport;

inline constexpr int kMaxReportRecords = 20;
inline constexpr size_t kMaxReportEntryBytes = 4096;

// A client's `incidents` value: the records taken and the number of entries dropped, or
// the refusal of the whole report.
struct ClientReport {
  std::vector<Record> records;
  int dropped = 0;
};
Result<ClientReport> ParseClientReport(std::string_view incidents, const KnownRequest& known);

// The daemon's record of an incident at now; none for a category that is not the daemon's.
std::optional<Record> daemonRecord(const DaemonIncident& in, SystemTime now,
                                   std::string_view version, const Mask& mask);

// "req:CONN:ID", or "req:ID" without a connection.
std::string CorrelationID(std::string_view connection, int64_t request_id);

// A message as one clean line of at most 512 bytes, masked.
std::string cleanMessage(std::string_view text, const Mask& mask);

// A stored line read back under today's checks, with its filed time.
struct StoredRecord {
  Record record;
  SystemTime filed;
};
std::optional<StoredRecord> storedRecord(std::string_view line, const KnownRequest& known,
                                         const Mask& mask);

// "inc_" and ten characters of [0-9a-z] from the cryptographic random source.
std::string newID();
// UTC with exactly three fraction digits and "Z".
std::string FormatIncidentTime(SystemTime t);
// An RFC 3339 time with an optional fraction of a second.
std::optional<SystemTime> ParseFiledTime(std::string_view text);

bool ValidSeverity(std::string_view s);
bool ValidIncidentID(std::string_view s);
bool ValidComponent(std::string_view s);
bool ValidPaneID(std::string_view s);
bool ValidCorrelation(std::string_view s);
bool ValidConnection(std::string_view s);

}  // namespace rorara::diagnostics
