#include "internal/diagnostics/query.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "internal/base/base64.h"
#include "internal/diagnostics/lines.h"
#include "internal/diagnostics/store.h"

namespace rorara::diagnostics {

constexpr auto O = json::kOmitEmpty;

RORARA_JSON_FIELDS(Coverage, json::Field("store", &S::store),
                   json::Field("oldest_at", &S::oldest_at, O),
                   json::Field("truncated", &S::truncated),
                   json::Field("truncated_why", &S::truncated_why, O),
                   json::Field("withheld", &S::withheld, O),
                   json::Field("withheld_note", &S::withheld_note, O),
                   json::Field("missing_sources", &S::missing_sources));

const Error ErrQuery = Sentinel("incidents query invalid");

namespace {

constexpr std::string_view kOtherMachines =
    "other machines: each machine's daemon keeps its own store, so ask on that machine";
constexpr std::string_view kSilentApps =
    "apps that never reported: an older app, or one that could not reach this daemon, keeps its "
    "errors to itself (Settings > About > Copy diagnostics)";
constexpr std::string_view kStoreOff =
    "everything: the incident store is off, so no incidents are kept";
constexpr std::string_view kStoreUnavailable =
    "recent incidents: the store cannot be written, so new ones are not kept";

Error Refuse(std::string_view detail) { return Errorf("{}: {}", ErrQuery, detail); }

std::vector<std::string> MissingSources(std::string_view store) {
  std::vector<std::string> out{std::string(kOtherMachines), std::string(kSilentApps)};
  if (store == "off") out.emplace_back(kStoreOff);
  if (store == "unavailable") out.emplace_back(kStoreUnavailable);
  return out;
}

bool Matches(const Query& q, const StoredRecord& s) {
  const Record& r = s.record;
  if (q.since && s.filed < *q.since) return false;
  if (!q.severity.empty() && r.severity != q.severity) return false;
  if (!q.component.empty() && r.component != q.component && r.category != q.component) {
    return false;
  }
  if (!q.session.empty() && r.pane_id != q.session) return false;
  if (!q.incident_id.empty() && r.id != q.incident_id) return false;
  if (!q.correlation.empty() && r.correlation_id != q.correlation) return false;
  return true;
}

bool Visible(const Query& q, const Record& r) {
  if (r.pane_id.empty()) return true;
  if (q.workspace.empty() && !q.visible) return true;
  if (!r.workspace_id.empty()) return !q.workspace.empty() && q.workspace == r.workspace_id;
  return !q.visible || q.visible(r.pane_id);
}

}  // namespace

Page OffPage() {
  Page p;
  p.coverage.store = "off";
  p.coverage.missing_sources = MissingSources("off");
  return p;
}

std::string encodeCursor(SystemTime filed, std::string_view id) {
  std::string b = Base64Encode(FormatRFC3339Nano(filed) + "|" + std::string(id));
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

std::optional<Cursor> decodeCursor(std::string_view cursor) {
  if (cursor.empty() || cursor.size() > 128) return std::nullopt;
  std::string b(cursor);
  for (char& c : b) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (b.size() % 4 == 1) return std::nullopt;
  while (b.size() % 4 != 0) b += '=';
  auto text = Base64Decode(b);
  if (!text) return std::nullopt;
  size_t bar = text->find('|');
  if (bar == std::string::npos) return std::nullopt;
  auto filed = ParseRFC3339(std::string_view(*text).substr(0, bar));
  std::string id = text->substr(bar + 1);
  if (!filed.ok() || !ValidIncidentID(id)) return std::nullopt;
  return Cursor{*filed, std::move(id)};
}

Result<ParsedQuery> ParseQuery(std::string_view args) {
  ParsedQuery out;
  std::string_view trimmed = args;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty() || trimmed == "null") return out;
  auto doc = json::Document::Parse(trimmed);
  if (!doc.ok() || !doc->root().IsObject()) return Refuse("the arguments must be an object");
  json::Value obj = doc->root();
  static constexpr std::string_view kTexts[] = {"view",           "since",   "severity",
                                                "component",      "session", "incident_id",
                                                "correlation_id", "cursor"};
  // Present: given with a value other than null.
  auto present = [&](std::string_view key) -> std::optional<json::Value> {
    auto v = obj.Find(key);
    if (!v || v->IsNull()) return std::nullopt;
    return v;
  };
  for (std::string_view key : kTexts) {
    if (auto v = present(key); v && !v->IsString()) {
      return Refuse("the arguments must be an object");
    }
  }
  if (auto v = present("limit"); v && !v->IsNumber()) {
    return Refuse("the arguments must be an object");
  }
  std::string view;
  if (auto v = present("view")) view = std::string(v->String());
  if (!view.empty() && view != "facts" && view != "incidents") {
    return Refuse("view is facts or incidents");
  }
  bool asked = view == "incidents";
  for (std::string_view key : kTexts) {
    if (key != "view" && present(key)) asked = true;
  }
  if (present("limit")) asked = true;
  if (!asked) return out;

  Query& q = out.query;
  auto text = [&](std::string_view key) { return std::string(present(key)->String()); };
  if (present("since")) {
    auto t = ParseFiledTime(text("since"));
    if (!t) return Refuse("since is an RFC 3339 time, such as 2026-10-26T09:00:00Z");
    q.since = *t;
  }
  struct Check {
    std::string_view key;
    std::string Query::*field;
    bool (*valid)(std::string_view);
    std::string_view detail;
  };
  static constexpr Check kChecks[] = {
      {"severity", &Query::severity, ValidSeverity, "severity is fatal, error or warning"},
      {"component", &Query::component, ValidComponent,
       "component is a component name or an incident category"},
      {"session", &Query::session, ValidPaneID, "session is a pane id"},
      {"incident_id", &Query::incident_id, ValidIncidentID,
       "incident_id looks like inc_0a1b2c3d4e"},
      {"correlation_id", &Query::correlation, ValidCorrelation,
       "correlation_id looks like req:0a1b2c3d4e5f:12"},
      {"cursor", &Query::cursor, [](std::string_view s) { return decodeCursor(s).has_value(); },
       "cursor is the next_cursor of an earlier answer"},
  };
  for (const Check& c : kChecks) {
    if (!present(c.key)) continue;
    std::string value = text(c.key);
    if (value.empty() || !c.valid(value)) return Refuse(c.detail);
    q.*c.field = std::move(value);
  }
  if (auto v = present("limit")) {
    auto d = v->Double();
    if (!d || !std::isfinite(*d) || std::floor(*d) != *d || *d < 1) {
      return Refuse(fmt::format("limit is a whole number from 1 to {}", kMaxQueryLimit));
    }
    q.limit = *d > kMaxQueryLimit ? kMaxQueryLimit : static_cast<int>(*d);
  }
  out.incidents = true;
  return out;
}

Page Store::Query(const diagnostics::Query& query) {
  diagnostics::Query q = query;
  if (q.limit < 1 || q.limit > kMaxQueryLimit) q.limit = kDefaultQueryLimit;

  // Under the file lock only open the files and note their sizes: the reading itself runs
  // unlocked, so a long query never stalls the writer. An open descriptor keeps its file's
  // bytes through a rotation.
  struct Opened {
    int fd;
    int64_t size;
  };
  std::vector<Opened> files;
  int64_t unopened = 0;
  bool rotated = false;
  {
    std::lock_guard lock(file_mu_);
    for (std::string_view set : kFileSets) {
      std::string current = dir_ + "/" + std::string(set);
      for (int gen = kGenerations; gen >= 0; --gen) {
        std::string path = gen == 0 ? current : fmt::format("{}.{}", current, gen);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          if (errno != ENOENT) ++unopened;
          continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
          ::close(fd);
          ++unopened;
          continue;
        }
        if (gen == kGenerations) rotated = true;
        files.push_back(Opened{fd, st.st_size});
      }
    }
  }
  std::vector<StoredRecord> all;
  int64_t skipped = 0;
  for (const Opened& f : files) {
    LinesRead got = EachLine(f.fd, f.size, [&](std::string_view line) {
      if (auto r = storedRecord(line, q.known_request, opts_.mask)) {
        all.push_back(std::move(*r));
      } else {
        ++skipped;
      }
    });
    skipped += got.skipped;
    ::close(f.fd);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const StoredRecord& a, const StoredRecord& b) { return a.filed < b.filed; });
  {
    std::unordered_set<std::string> ids;
    std::vector<StoredRecord> unique;
    unique.reserve(all.size());
    for (StoredRecord& r : all) {
      if (ids.insert(r.record.id).second) unique.push_back(std::move(r));
    }
    all = std::move(unique);
  }

  diagnostics::Summary sum = Summary();
  Page page;
  Coverage& c = page.coverage;
  c.store = sum.store;
  c.missing_sources = MissingSources(sum.store);
  if (!all.empty()) c.oldest_at = FormatIncidentTime(all.front().filed);
  if (rotated) {
    c.truncated_why.push_back(
        fmt::format("older records may have been rotated away: the store keeps {} files of {} MiB",
                    kGenerations + 1, kMaxFileBytes / 1048576));
  }
  if (sum.dropped > 0) {
    c.truncated_why.push_back(fmt::format(
        "{} records were lost since the daemon started (a full queue or a failed write)",
        sum.dropped));
  }
  if (skipped > 0) {
    c.truncated_why.push_back(fmt::format(
        "{} stored lines could not be read or failed the record schema and are left out", skipped));
  }
  if (unopened > 0) {
    c.truncated_why.push_back(
        fmt::format("{} store files could not be opened and their records are left out", unopened));
  }
  c.truncated = !c.truncated_why.empty();

  std::vector<const StoredRecord*> taken;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!Matches(q, *it)) continue;
    if (Visible(q, it->record)) {
      taken.push_back(&*it);
    } else {
      ++c.withheld;
    }
  }
  if (c.withheld > 0) {
    c.withheld_note = fmt::format(
        "{} records withheld by scope: they name sessions outside this pane's workspace",
        c.withheld);
  }
  size_t start = 0;
  if (auto cur = decodeCursor(q.cursor)) {
    auto at = std::find_if(taken.begin(), taken.end(),
                           [&](const StoredRecord* r) { return r->record.id == cur->id; });
    if (at != taken.end()) {
      start = static_cast<size_t>(at - taken.begin()) + 1;
    } else {
      auto older = std::find_if(taken.begin(), taken.end(),
                                [&](const StoredRecord* r) { return r->filed < cur->filed; });
      start = static_cast<size_t>(older - taken.begin());
    }
  }
  size_t end = std::min(taken.size(), start + static_cast<size_t>(q.limit));
  for (size_t i = start; i < end; ++i) page.records.push_back(taken[i]->record);
  if (end < taken.size() && end > start) {
    page.next_cursor = encodeCursor(taken[end - 1]->filed, taken[end - 1]->record.id);
  }
  return page;
}

}  // namespace rorara::diagnostics
