#include "internal/diagnostics/record.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include "internal/base/ids.h"
#include "internal/base/text.h"

namespace rorara::diagnostics {

constexpr auto O = json::kOmitEmpty;

RORARA_JSON_FIELDS(Window, json::Field("label", &S::label), json::Field("run", &S::run));
RORARA_JSON_FIELDS(Versions, json::Field("client", &S::client, O),
                   json::Field("daemon", &S::daemon, O));
RORARA_JSON_FIELDS(Timings, json::Field("stage", &S::stage, O),
                   json::Field("generation", &S::generation, O),
                   json::Field("requestId", &S::request_id, O),
                   json::Field("connection", &S::connection, O),
                   json::Field("queuedMs", &S::queued_ms, O),
                   json::Field("waitedMs", &S::waited_ms, O),
                   json::Field("daemonQueuedMs", &S::daemon_queued_ms, O),
                   json::Field("handlerMs", &S::handler_ms, O));
RORARA_JSON_FIELDS(Via, json::Field("transport", &S::transport),
                   json::Field("device", &S::device, O));
RORARA_JSON_FIELDS(Record, json::Field("id", &S::id), json::Field("at", &S::at),
                   json::Field("source", &S::source), json::Field("severity", &S::severity),
                   json::Field("category", &S::category), json::Field("code", &S::code),
                   json::Field("stage", &S::stage), json::Field("errorType", &S::error_type, O),
                   json::Field("window", &S::window, O), json::Field("versions", &S::versions, O),
                   json::Field("component", &S::component, O),
                   json::Field("request", &S::request, O), json::Field("reason", &S::reason, O),
                   json::Field("bundle", &S::bundle, O), json::Field("line", &S::line, O),
                   json::Field("timings", &S::timings, O),
                   json::Field("received_at", &S::received_at, O), json::Field("via", &S::via, O),
                   json::Field("pane_id", &S::pane_id, O),
                   json::Field("workspace_id", &S::workspace_id, O),
                   json::Field("correlation_id", &S::correlation_id, O),
                   json::Field("message", &S::message, O));

const Error ErrReport = Sentinel("incident report out of bounds");

namespace {

template <size_t N>
using Words = std::array<std::string_view, N>;

template <size_t N>
bool In(const Words<N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr Words<3> kSeverities = {"fatal", "error", "warning"};
constexpr Words<6> kClientCategories = {"window",  "promise",    "react",
                                        "control", "connection", "devtools"};
constexpr Words<9> kClientCodes = {"uncaught",        "unhandled",    "render_failed",
                                   "request_refused", "request_slow", "unhealthy",
                                   "dropped",         "open_failed",  "sync_failed"};
constexpr Words<5> kStages = {"bootstrap", "render", "runtime", "request", "connection"};
constexpr Words<8> kErrorTypes = {"Error",       "TypeError", "ReferenceError", "RangeError",
                                  "SyntaxError", "URIError",  "AggregateError", "ControlError"};
constexpr Words<11> kReasons = {"bad_request",  "forbidden",   "not_found", "invalid_state",
                                "conflict",     "timeout",     "internal",  "unavailable",
                                "unauthorized", "unsupported", "busy"};
constexpr Words<4> kTransports = {"loopback", "native-pipe", "tailscale", "tls"};

struct DaemonKind {
  std::string_view category, code, other_code, stage;
};
constexpr DaemonKind kDaemonKinds[] = {
    {"pane", "spawn_failed", "", "runtime"},
    {"persist", "persist_failed", "", "runtime"},
    {"restart", "restart_capped", "", "runtime"},
    {"connection", "dropped", "", "connection"},
    {"control", "request_failed", "request_slow", "request"},
};

const DaemonKind* KindOf(std::string_view category) {
  for (const DaemonKind& k : kDaemonKinds) {
    if (k.category == category) return &k;
  }
  return nullptr;
}

#define RORARA_PATTERN(name, text)                                    \
  bool name(std::string_view s) {                                     \
    static const RE2* const re = new RE2(text);                       \
    return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), *re); \
  }

RORARA_PATTERN(MatchID, "inc_[0-9a-z]{10}")
RORARA_PATTERN(MatchAt, "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,3})?Z")
RORARA_PATTERN(MatchLabel, "[A-Za-z0-9_-]{1,32}")
RORARA_PATTERN(MatchRun, "[0-9a-z]{8}")
RORARA_PATTERN(MatchComponent, "[A-Za-z_$][A-Za-z0-9_$]{0,47}")
RORARA_PATTERN(MatchVersion, "\\d+\\.\\d+\\.\\d+(-[0-9A-Za-z.-]{1,32})?")
RORARA_PATTERN(MatchBundle, "[A-Za-z0-9_-]{1,40}-[A-Za-z0-9_-]{8}\\.(js|mjs)")
RORARA_PATTERN(MatchPaneID, "[A-Za-z0-9_-]{1,64}")
RORARA_PATTERN(MatchConnection, "[0-9a-f]{12}")
RORARA_PATTERN(MatchDevice, "[0-9A-Za-z:]{1,128}")
RORARA_PATTERN(MatchCorrelation, "req:([0-9a-f]{12}:)?[0-9]{1,18}")
RORARA_PATTERN(MatchRFC3339,
               "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?(Z|[+-]\\d{2}:\\d{2})")

#undef RORARA_PATTERN

// A key counts as text only when its value is a JSON string.
std::optional<std::string> Text(const json::Value& obj, std::string_view key) {
  auto v = obj.Find(key);
  if (!v || !v->IsString()) return std::nullopt;
  return std::string(v->String());
}

// A JSON number that is a whole number in [lo, hi).
std::optional<int64_t> Whole(const json::Value& obj, std::string_view key, double lo, double hi) {
  auto v = obj.Find(key);
  if (!v || !v->IsNumber()) return std::nullopt;
  auto d = v->Double();
  if (!d || !std::isfinite(*d) || std::floor(*d) != *d || *d < lo || *d >= hi) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::optional<Record> clientRecord(const json::Value& obj, const KnownRequest& known) {
  Record r;
  struct Required {
    std::string_view key;
    std::string Record::*field;
    bool (*check)(std::string_view);
  };
  static constexpr Required kRequired[] = {
      {"id", &Record::id, MatchID},
      {"at", &Record::at, MatchAt},
      {"severity", &Record::severity, [](std::string_view s) { return In(kSeverities, s); }},
      {"category", &Record::category, [](std::string_view s) { return In(kClientCategories, s); }},
      {"code", &Record::code, [](std::string_view s) { return In(kClientCodes, s); }},
      {"stage", &Record::stage, [](std::string_view s) { return In(kStages, s); }},
  };
  for (const Required& f : kRequired) {
    auto t = Text(obj, f.key);
    if (!t || !f.check(*t)) return std::nullopt;
    r.*f.field = std::move(*t);
  }
  auto win = obj.Find("window");
  if (!win || !win->IsObject()) return std::nullopt;
  auto label = Text(*win, "label");
  auto run = Text(*win, "run");
  if (!label || !MatchLabel(*label) || !run || !MatchRun(*run)) return std::nullopt;
  r.window = Window{*label, *run};
  auto et = Text(obj, "errorType");
  r.error_type = et && In(kErrorTypes, *et) ? *et : "unknown";
  r.versions = Versions{"unknown", ""};
  if (auto v = obj.Find("versions"); v && v->IsObject()) {
    if (auto c = Text(*v, "client"); c && MatchVersion(*c)) r.versions->client = *c;
  }
  if (auto c = Text(obj, "component"); c && MatchComponent(*c)) r.component = *c;
  if (auto q = Text(obj, "request"); q && q->size() <= 64 && known && known(*q)) r.request = *q;
  if (auto q = Text(obj, "reason"); q && In(kReasons, *q)) r.reason = *q;
  if (auto b = Text(obj, "bundle"); b && MatchBundle(*b)) r.bundle = *b;
  if (auto l = Whole(obj, "line", 1, 1000000)) r.line = *l;
  if (auto t = obj.Find("timings"); t && t->IsObject()) {
    Timings tm;
    bool any = false;
    if (auto s = Text(*t, "stage"); s && (*s == "queued" || *s == "sent")) {
      tm.stage = *s;
      any = true;
    }
    if (auto c = Text(*t, "connection"); c && MatchConnection(*c)) {
      tm.connection = *c;
      any = true;
    }
    struct Num {
      std::string_view key;
      std::optional<int64_t> Timings::*field;
    };
    static constexpr Num kNums[] = {{"generation", &Timings::generation},
                                    {"requestId", &Timings::request_id},
                                    {"queuedMs", &Timings::queued_ms},
                                    {"waitedMs", &Timings::waited_ms},
                                    {"daemonQueuedMs", &Timings::daemon_queued_ms},
                                    {"handlerMs", &Timings::handler_ms}};
    for (const Num& n : kNums) {
      if (auto v = Whole(*t, n.key, 0, 1e9)) {
        tm.*n.field = *v;
        any = true;
      }
    }
    if (any) {
      if (!tm.connection.empty() && tm.request_id) {
        r.correlation_id = CorrelationID(tm.connection, *tm.request_id);
      }
      r.timings = std::move(tm);
    }
  }
  r.source = "client";
  return r;
}

std::optional<Record> storedDaemon(const json::Value& obj, const Mask& mask) {
  Record r;
  auto id = Text(obj, "id");
  auto at = Text(obj, "at");
  auto sev = Text(obj, "severity");
  if (!id || !MatchID(*id) || !at || !MatchAt(*at) || !sev || !In(kSeverities, *sev)) {
    return std::nullopt;
  }
  auto cat = Text(obj, "category");
  const DaemonKind* kind = cat ? KindOf(*cat) : nullptr;
  auto code = Text(obj, "code");
  auto stage = Text(obj, "stage");
  if (!kind || !code || !stage) return std::nullopt;
  if (*code != kind->code && (kind->other_code.empty() || *code != kind->other_code)) {
    return std::nullopt;
  }
  if (*stage != kind->stage) return std::nullopt;
  r.id = *id;
  r.at = *at;
  r.source = "daemon";
  r.severity = *sev;
  r.category = *cat;
  r.code = *code;
  r.stage = *stage;
  if (auto v = obj.Find("versions"); v && v->IsObject()) {
    if (auto d = Text(*v, "daemon"); d && MatchVersion(*d)) r.versions = Versions{"", *d};
  }
  if (auto p = Text(obj, "pane_id"); p && MatchPaneID(*p)) {
    r.pane_id = *p;
    if (auto w = Text(obj, "workspace_id"); w && MatchPaneID(*w)) r.workspace_id = *w;
  }
  if (auto c = Text(obj, "correlation_id"); c && MatchCorrelation(*c)) r.correlation_id = *c;
  if (auto m = Text(obj, "message")) r.message = cleanMessage(*m, mask);
  return r;
}

bool Replaced(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  return IsCategory(r, "Cf") || IsCategory(r, "Zl") || IsCategory(r, "Zp") || IsCategory(r, "Co");
}

}  // namespace

bool ValidSeverity(std::string_view s) { return In(kSeverities, s); }
bool ValidIncidentID(std::string_view s) { return MatchID(s); }
bool ValidComponent(std::string_view s) { return MatchComponent(s); }
bool ValidPaneID(std::string_view s) { return MatchPaneID(s); }
bool ValidCorrelation(std::string_view s) { return MatchCorrelation(s); }
bool ValidConnection(std::string_view s) { return MatchConnection(s); }

std::string CorrelationID(std::string_view connection, int64_t request_id) {
  if (connection.empty()) return fmt::format("req:{}", request_id);
  return fmt::format("req:{}:{}", connection, request_id);
}

std::string newID() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string bytes = RandomBytes(10);
  std::string id = "inc_";
  for (unsigned char b : bytes) id += kAlphabet[b % kAlphabet.size()];
  return id;
}

std::string FormatIncidentTime(SystemTime t) {
  int64_t ms = UnixMilli(t);
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - secs * 1000);
  std::string whole = FormatRFC3339(FromUnixSeconds(secs));  // "…:05Z"
  whole.pop_back();
  return fmt::format("{}.{:03d}Z", whole, millis);
}

std::optional<SystemTime> ParseFiledTime(std::string_view text) {
  if (!MatchRFC3339(text)) return std::nullopt;
  auto t = ParseRFC3339(text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::string cleanMessage(std::string_view text, const Mask& mask) {
  std::string valid = ToValidUTF8Runs(text, "?");
  std::string cut(ClipBytes(valid, 4096));
  std::string spaced;
  spaced.reserve(cut.size());
  for (size_t i = 0; i < cut.size();) {
    DecodedRune d = DecodeRune(std::string_view(cut).substr(i));
    size_t n = std::max<size_t>(1, d.size);
    if (Replaced(d.rune)) {
      spaced += ' ';
    } else {
      spaced.append(cut, i, n);
    }
    i += n;
  }
  std::string masked = mask ? mask(spaced) : spaced;
  std::string_view clipped = ClipBytes(masked, 512);
  return std::string(TrimSpace(clipped));
}

std::optional<Record> daemonRecord(const DaemonIncident& in, SystemTime now,
                                   std::string_view version, const Mask& mask) {
  const DaemonKind* kind = KindOf(in.category);
  if (!kind) return std::nullopt;
  Record r;
  r.id = newID();
  r.at = FormatIncidentTime(now);
  r.source = "daemon";
  r.severity = In(kSeverities, in.severity) ? in.severity : "error";
  r.category = in.category;
  r.code = !kind->other_code.empty() && in.code == kind->other_code ? kind->other_code : kind->code;
  r.stage = kind->stage;
  r.message = cleanMessage(in.message, mask);
  if (MatchVersion(version)) r.versions = Versions{"", std::string(version)};
  if (MatchPaneID(in.pane_id)) {
    r.pane_id = in.pane_id;
    if (MatchPaneID(in.workspace_id)) r.workspace_id = in.workspace_id;
  }
  if (in.request_id > 0) {
    if (MatchConnection(in.connection)) {
      r.correlation_id = CorrelationID(in.connection, in.request_id);
    } else if (in.connection.empty()) {
      r.correlation_id = CorrelationID("", in.request_id);
    }
  }
  return r;
}

Result<ClientReport> ParseClientReport(std::string_view incidents, const KnownRequest& known) {
  auto doc = json::Document::Parse(incidents);
  if (!doc.ok() || !doc->root().IsArray()) {
    return Errorf("{}: incidents must be a list of objects", ErrReport);
  }
  json::Value list = doc->root();
  if (list.size() < 1 || list.size() > static_cast<size_t>(kMaxReportRecords)) {
    return Errorf("{}: incidents holds 1 to {} records", ErrReport, kMaxReportRecords);
  }
  ClientReport out;
  int index = 0;
  for (json::Value entry : list.items()) {
    if (entry.raw().size() > kMaxReportEntryBytes) {
      return Errorf("{}: incident {} is over {} bytes", ErrReport, index, kMaxReportEntryBytes);
    }
    if (!entry.IsObject()) return Errorf("{}: incident {} is not an object", ErrReport, index);
    if (auto r = clientRecord(entry, known)) {
      out.records.push_back(std::move(*r));
    } else {
      ++out.dropped;
    }
    ++index;
  }
  return out;
}

std::optional<StoredRecord> storedRecord(std::string_view line, const KnownRequest& known,
                                         const Mask& mask) {
  auto doc = json::Document::Parse(line);
  if (!doc.ok() || !doc->root().IsObject()) return std::nullopt;
  json::Value obj = doc->root();
  auto source = Text(obj, "source");
  if (!source) return std::nullopt;
  std::optional<Record> r;
  if (*source == "client") {
    r = clientRecord(obj, known);
    if (!r) return std::nullopt;
    if (auto t = Text(obj, "received_at"); t && MatchAt(*t)) r->received_at = *t;
    if (auto v = obj.Find("versions"); v && v->IsObject()) {
      if (auto d = Text(*v, "daemon"); d && MatchVersion(*d)) r->versions->daemon = *d;
    }
    if (auto v = obj.Find("via"); v && v->IsObject()) {
      if (auto t = Text(*v, "transport"); t && In(kTransports, *t)) {
        Via via{*t, ""};
        if (auto d = Text(*v, "device"); d && MatchDevice(*d)) via.device = *d;
        r->via = std::move(via);
      }
    }
  } else if (*source == "daemon") {
    r = storedDaemon(obj, mask);
    if (!r) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto filed = ParseFiledTime(r->received_at.empty() ? r->at : r->received_at);
  if (!filed) return std::nullopt;
  return StoredRecord{std::move(*r), *filed};
}

}  // namespace rorara::diagnostics
