// Incident queries: the arguments of the diagnostics tool's incidents view, and the page of
// records, newest first, with a cursor and a coverage block that says how complete it is.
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
#include "internal/diagnostics/record.h"

namespace rorara::diagnostics {

// "incidents query invalid": every refusal of ParseQuery wraps it.
extern const Error ErrQuery;

inline constexpr int kDefaultQueryLimit = 20;
inline constexpr int kMaxQueryLimit = 100;

struct Query {
  std::optional<SystemTime> since;
  std::string severity, component, session, incident_id, correlation;
  int limit = kDefaultQueryLimit;
  std::string cursor;
  // Filled by the server, never by the arguments: the calling pane's workspace, whether a
  // pane's records are visible to the caller, and the request types the daemon knows.
  std::string workspace;
  std::function<bool(std::string_view)> visible;
  KnownRequest known_request;
};

struct Coverage {
  std::string store;
  std::string oldest_at;
  bool truncated = false;
  std::vector<std::string> truncated_why;
  int64_t withheld = 0;
  std::string withheld_note;
  std::vector<std::string> missing_sources;
  RORARA_JSON_RECORD(Coverage);
};

struct Page {
  std::vector<Record> records;
  std::string next_cursor;
  Coverage coverage;
};

// The tool's arguments: the query, and whether the incidents view is asked for (otherwise
// the daemon facts are).
struct ParsedQuery {
  Query query;
  bool incidents = false;
};
Result<ParsedQuery> ParseQuery(std::string_view args);

// The page a missing store answers.
Page OffPage();

// The cursor that names a record filed at filed, and its reading back.
std::string encodeCursor(SystemTime filed, std::string_view id);
struct Cursor {
  SystemTime filed;
  std::string id;
};
std::optional<Cursor> decodeCursor(std::string_view cursor);

}  // namespace rorara::diagnostics
