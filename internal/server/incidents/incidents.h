// incidents: the server's side of the incident store: where the daemon files incidents about
// itself (spawn, persist, restart, dropped connection, failed or slow request), the budgets
// of the sources that repeat, client.incident.report and the incidents view for agents.
// Calls diagnostics (the store), control (connections, request table) and mcp (sessions).
//
// Everything here is fire-and-forget: filing only queues, and without a store it does
// nothing. Each limiter holds its own mutex for its map work only and calls nothing then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "internal/diagnostics/query.h"
#include "internal/diagnostics/record.h"

namespace rorara::diagnostics {
class Store;
}

namespace rorara::server {

class ControlConnection;
class Server;
struct ControlRequest;
struct McpSession;

inline constexpr int kIncidentRecordsPerMinute = 60;
inline constexpr std::chrono::seconds kSlowRequest{5};

// The once-a-minute rule, keyed by a text.
class dropIncidentTimes {
 public:
  bool allow(const std::string& key, SystemTime now);

 private:
  std::mutex mu_;
  std::map<std::string, SystemTime> last_;  // guarded by mu_
};

// Each control connection's budget of client incident records: 60, refilled one a second.
class incidentLimiter {
 public:
  std::function<SystemTime()> now;  // the system clock when empty
  bool take(const std::string& conn, int count);
  void forget(const std::string& conn);

 private:
  struct dataBucket {
    double tokens = 0;
    SystemTime last;
  };
  std::mutex mu_;
  std::map<std::string, dataBucket> buckets_;  // guarded by mu_
};

// How a control connection's read ended.
struct ControlReadEnd {
  std::optional<int> close_code;  // a close frame's code; 1006 for an end without one
  bool daemon_closed = false;     // the daemon closed the connection itself
};

class ServerIncidents {
 public:
  ServerIncidents(Server* server, std::shared_ptr<diagnostics::Store> store);

  diagnostics::Store* store() const { return store_.get(); }

  // Fills the workspace from the pane when only the pane is given; the caller must not
  // hold the state store's mutex then.
  void recordIncident(diagnostics::DaemonIncident incident);
  // The state store's persist hook: runs with the store's mutex held, so it files without
  // a pane, at most once a minute.
  void persistFailed(const Error& err);
  void recordSpawnFailure(const std::string& pane_id, std::string_view what, const Error& err);
  void noteControlDrop(const ControlConnection& conn, const ControlReadEnd& end);
  // After every request a lane answered within its deadline.
  void noteRequestIncident(const std::string& conn_id, const std::string& type, int64_t request_id,
                           std::chrono::nanoseconds handler, const Error& err);
  void fileRequestIncident(const std::string& conn_id, std::string_view code,
                           std::string_view cause, const std::string& type, int64_t request_id);

  incidentLimiter incidentRate;
  dropIncidentTimes dropIncidents;
  dropIncidentTimes requestIncidents;
  std::function<SystemTime()> now;  // the system clock when empty

 private:
  SystemTime clock() const;

  Server* server_;
  std::shared_ptr<diagnostics::Store> store_;
  std::atomic<int64_t> persistIncidentAt_{0};
};

// Whether the control protocol has the request type.
bool knownRequestType(std::string_view type);

// client.incident.report, answered on the reader; true when queueing the answer failed.
bool connClientIncidentReport(ControlConnection& conn, ControlRequest& req);

// The incidents answer of kevro_diagnostics.
struct IncidentsMachine {
  std::string id, name;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &IncidentsMachine::id),
                           json::Field("name", &IncidentsMachine::name));
  }
};
struct IncidentsAnswer {
  IncidentsMachine machine;
  std::string scope, note;
  std::vector<diagnostics::Record> records;
  std::string next_cursor;
  diagnostics::Coverage coverage;
  static constexpr auto JsonFields() {
    using R = IncidentsAnswer;
    return std::make_tuple(json::Field("machine", &R::machine), json::Field("scope", &R::scope),
                           json::Field("note", &R::note), json::Field("records", &R::records),
                           json::Field("next_cursor", &R::next_cursor, json::kOmitEmpty),
                           json::Field("coverage", &R::coverage));
  }
};
IncidentsAnswer incidentsAnswer(Server& srv, const McpSession& sess, diagnostics::Query q);
// Whether records about a pane are visible to the session: the panes of its workspace,
// fixed from one snapshot when the call starts.
std::function<bool(std::string_view)> incidentVisibility(Server& srv, const McpSession& sess);

}  // namespace rorara::server
