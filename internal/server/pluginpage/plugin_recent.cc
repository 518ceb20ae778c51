// Recent runs: the lines of one run (start, pending, decision, asked, completion) folded
// into one row holding its latest line.
#include <ctime>

#include "internal/server/pluginpage/plugin_page.h"

namespace rorara::server {

namespace {

struct foldRow {
  plugin::audit::Line line;
  bool closed = false;
};

bool SameRunKey(const plugin::audit::Line& a, const plugin::audit::Line& b) {
  return a.event == b.event && a.initiator == b.initiator && a.pane == b.pane &&
         a.workspace == b.workspace && a.summary == b.summary;
}

// The newest row that is still open for the line.
int OpenMatch(const std::vector<foldRow>& rows, const plugin::audit::Line& line,
              bool pending_only = false) {
  for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i) {
    const foldRow& r = rows[i];
    if (r.closed || r.line.exit) continue;
    if (pending_only && r.line.decision != "pending") continue;
    if (!line.run.empty() ? r.line.run == line.run
                          : r.line.run.empty() && SameRunKey(r.line, line)) {
      return i;
    }
  }
  return -1;
}

// The newest row that stopped to ask and has the line's run key.
int AskedMatch(const std::vector<foldRow>& rows, const plugin::audit::Line& line) {
  for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i) {
    const foldRow& r = rows[i];
    if (r.closed && !r.line.asked.empty() && !r.line.exit && SameRunKey(r.line, line)) return i;
  }
  return -1;
}

}  // namespace

std::vector<plugin::audit::Line> foldAuditRuns(const std::vector<plugin::audit::Line>& lines,
                                               int max) {
  if (max <= 0) return {};
  std::vector<foldRow> rows;
  auto take = [&](int i) {
    plugin::audit::Line l = std::move(rows[i].line);
    rows.erase(rows.begin() + i);
    return l;
  };
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    plugin::audit::Line line = *it;
    if (!line.asked.empty()) {
      if (int i = OpenMatch(rows, line); i >= 0) take(i);
      rows.push_back({std::move(line), true});
    } else if (line.exit) {
      if (int i = AskedMatch(rows, line); i >= 0) line.asked = take(i).asked;
      if (int i = OpenMatch(rows, line); i >= 0) {
        plugin::audit::Line open = take(i);
        if (line.asked.empty()) line.asked = open.asked;
      }
      rows.push_back({std::move(line), true});
    } else if (line.decision.empty() || line.decision == "pending") {
      if (int i = AskedMatch(rows, line); i >= 0) line.asked = take(i).asked;
      rows.push_back({std::move(line), false});
    } else {
      if (int i = OpenMatch(rows, line, true); i >= 0) take(i);
      rows.push_back({std::move(line), false});
    }
  }
  std::vector<plugin::audit::Line> out;
  for (auto it = rows.rbegin(); it != rows.rend() && static_cast<int>(out.size()) < max; ++it) {
    out.push_back(std::move(it->line));
  }
  return out;
}

std::vector<plugin::audit::Line> recentAuditRows(
    const std::function<Result<std::vector<plugin::audit::Line>>(int)>& tail) {
  constexpr int kRows = 20, kMaxLines = 2000;
  for (int n = 60;; n = std::min(n * 2, kMaxLines)) {
    Result<std::vector<plugin::audit::Line>> lines = tail(n);
    if (!lines.ok()) return {};
    std::vector<plugin::audit::Line> rows = foldAuditRuns(*lines, kRows + 1);
    if (static_cast<int>(rows.size()) > kRows) {
      rows.resize(kRows);
      return rows;
    }
    if (static_cast<int>(lines->size()) < n || n == kMaxLines) return rows;
  }
}

int64_t auditMillis(const plugin::audit::Line& line) {
  // RFC 3339: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM).
  const std::string& s = line.ts;
  std::tm tm{};
  int consumed = 0;
  if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
             &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19 || (s[10] != 'T' && s[10] != 't')) {
    return 0;
  }
  size_t i = 19;
  int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 3) millis = millis * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return 0;
    for (int d = digits; d < 3; ++d) millis *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int hh = 0, mm = 0;
    if (sscanf(s.c_str() + i + 1, "%2d:%2d", &hh, &mm) != 2) return 0;
    offset = (hh * 3600 + mm * 60) * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return 0;
  }
  if (i != s.size()) return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  time_t secs = timegm(&tm);
  return (static_cast<int64_t>(secs) - offset) * 1000 + millis;
}

}  // namespace rorara::server
