#include "internal/agent/claude/loginusage.h"

#include <date/date.h>
#include <date/tz.h>
#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "internal/agent/claude/adapter.h"
#include "internal/agent/claude/parser.h"
#include "internal/agent/contract.h"
#include "internal/agent/procgroup/group.h"
#include "internal/agent/procgroup/spawn.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/procenv/procenv.h"

namespace rorara::agent::claude {
namespace {

constexpr size_t kOutputCap = 1 << 20;
constexpr size_t kMaxExtraWindows = 16;

UsageResult Failed(Error err, bool model_backed = false) {
  return UsageResult{"failed", std::nullopt, std::move(err), model_backed};
}

struct WindowSet {
  std::map<std::string, Window> windows;
  size_t extras = 0;
  void add(const std::string& id, int64_t resets_at, double pct) {
    static const RE2 extra("^seven_day_[a-z0-9_]{1,48}$");
    if (pct < 0 || pct > 100 || windows.count(id)) return;
    if (id != "five_hour" && id != "seven_day") {
      if (!RE2::FullMatch(id, extra) || extras >= kMaxExtraWindows) return;
      ++extras;
    }
    windows[id] = Window{pct, resets_at};
  }
};

std::string Slug(std::string_view name) {
  std::string out;
  bool gap = false;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += '_';
    gap = false;
    out += c;
  }
  return out;
}

std::string WeeklyID(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  if (n.empty() || n == "all models") return "seven_day";
  if (n == "fable") return "seven_day_overage_included";
  return "seven_day_" + Slug(n);
}

struct Message {
  json::Value value;
  bool spent = false;
};

bool Spent(const json::Value& m) {
  for (const char* k : {"total_cost_usd", "num_turns", "duration_api_ms"}) {
    std::optional<json::Value> v = m.Find(k);
    if (v && v->IsNumber() && v->Double().value_or(0) != 0) return true;
  }
  return false;
}

void ReportWindows(const json::Value& report, WindowSet& set) {
  std::optional<json::Value> rl = report.Find("rate_limits");
  if (!rl || !rl->IsObject()) return;
  std::optional<json::Value> limits = rl->Find("limits");
  if (!limits || !limits->IsArray()) return;
  for (json::Value l : limits->items()) {
    if (!l.IsObject()) continue;
    std::optional<json::Value> kind = l.Find("kind");
    std::string k = kind && kind->IsString() ? std::string(kind->String()) : "";
    std::string id;
    if (k == "session") {
      id = "five_hour";
    } else if (k == "weekly_all") {
      id = "seven_day";
    } else if (k == "weekly_scoped") {
      std::optional<json::Value> scope = l.Find("scope");
      std::optional<json::Value> model = scope && scope->IsObject() ? scope->Find("model") : std::nullopt;
      std::optional<json::Value> dn =
          model && model->IsObject() ? model->Find("display_name") : std::nullopt;
      if (!dn || !dn->IsString() || TrimSpace(dn->String()).empty()) continue;
      id = WeeklyID(dn->String());
    } else {
      continue;
    }
    std::optional<json::Value> pct = l.Find("percent");
    if (!pct || !pct->IsNumber()) continue;
    int64_t reset = 0;
    if (std::optional<json::Value> r = l.Find("resets_at"); r && r->IsString()) {
      if (auto t = ParseRFC3339(r->String()); t.ok()) {
        reset = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
      }
    }
    set.add(id, reset, pct->Double().value_or(-1));
  }
}

void TextWindows(std::string_view text, int64_t now_s, WindowSet& set) {
  static const RE2 limit_line(
      R"((?i)^current\s+(session|week\s*\(([^)]*)\))\s*:\s*(\d{1,3})\s*%\s*used\b(.*)$)");
  static const RE2 reset_part(R"((?i)\bresets\s+(.+?)\s*\(([^()]+)\)\s*$)");
  std::istringstream lines{std::string(text)};
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string line(TrimSpace(raw));
    std::string which, inside, pct, rest;
    if (!RE2::FullMatch(line, limit_line, &which, &inside, &pct, &rest)) continue;
    std::string id = ToLower(which) == "session" ? "five_hour" : WeeklyID(inside);
    std::string when, zone;
    int64_t reset = 0;
    if (RE2::PartialMatch(rest, reset_part, &when, &zone)) reset = parseReset(when, zone, now_s);
    set.add(id, reset, std::stod(pct));
  }
}

}  // namespace

int64_t parseReset(std::string_view when_in, std::string_view zone_in, int64_t now_s) {
  std::string zone(TrimSpace(zone_in));
  const date::time_zone* tz = nullptr;
  try {
    tz = zone == "Local" ? date::current_zone() : date::locate_zone(zone == "UTC" ? "Etc/UTC" : zone);
  } catch (const std::exception&) {
    return 0;
  }
  std::string when(when_in);
  for (size_t at; (at = when.find(" at ")) != std::string::npos;) when.replace(at, 4, " ");
  std::string norm;
  for (char c : when) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!norm.empty() && norm.back() != ' ') norm += ' ';
    } else {
      norm += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  while (!norm.empty() && norm.back() == ' ') norm.pop_back();
  static const RE2 dated(R"(([A-Z]{3}) (\d{1,2}),? ?(?:(\d{1,2})(?::(\d{2}))?(AM|PM))?)");
  static const RE2 timed(R"((\d{1,2})(?::(\d{2}))?(AM|PM))");
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const auto now = date::sys_seconds{std::chrono::seconds(now_s)};
  const auto local_now = tz->to_local(now);
  const auto today = date::floor<date::days>(local_now);
  const date::year_month_day ymd{today};
  auto to_unix = [&](date::local_seconds t) -> int64_t {
    try {
      return tz->to_sys(t, date::choose::earliest).time_since_epoch().count();
    } catch (const std::exception&) {
      return 0;
    }
  };
  auto hour_of = [](const std::string& h, const std::string& ampm, bool* ok) {
    int v = h.empty() ? 0 : std::stoi(h);
    *ok = h.empty() || (v >= 1 && v <= 12);
    if (ampm.empty()) return 0;
    return (v % 12) + (ampm == "PM" ? 12 : 0);
  };
  std::string mon, day, hour, minute, ampm;
  if (RE2::FullMatch(norm, dated, &mon, &day, &hour, &minute, &ampm)) {
    auto m = std::find(std::begin(kMonths), std::end(kMonths), mon);
    bool ok = false;
    int h = hour_of(hour, ampm, &ok);
    int mi = minute.empty() ? 0 : std::stoi(minute);
    if (m != std::end(kMonths) && ok && mi < 60 && (hour.empty() == ampm.empty())) {
      for (int add = 0; add < 2; ++add) {
        date::year_month_day d{ymd.year() + date::years(add),
                               date::month(static_cast<unsigned>(m - std::begin(kMonths) + 1)),
                               date::day(static_cast<unsigned>(std::stoi(day)))};
        if (!d.ok()) return 0;
        int64_t t = to_unix(date::local_days{d} + std::chrono::hours(h) + std::chrono::minutes(mi));
        if (t >= now_s - 3600 || add == 1) return t;
      }
    }
    return 0;
  }
  if (RE2::FullMatch(norm, timed, &hour, &minute, &ampm)) {
    bool ok = false;
    int h = hour_of(hour, ampm, &ok);
    int mi = minute.empty() ? 0 : std::stoi(minute);
    if (!ok || mi >= 60) return 0;
    int64_t t = to_unix(date::local_seconds{today} + std::chrono::hours(h) + std::chrono::minutes(mi));
    if (t < now_s - 3600) t = to_unix(date::local_seconds{today + date::days(1)} +
                                     std::chrono::hours(h) + std::chrono::minutes(mi));
    return t;
  }
  return 0;
}

std::pair<std::string, bool> BuildKey(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return {"", false};
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return {fmt::format("{}|{}|{}", path, st.st_size, ns), true};
}

std::pair<std::string, Error> runUsageCLI(const Context& ctx, const std::string& path,
                                          const std::string& dir,
                                          const std::vector<std::string>& env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {"", Errorf("pipe: {}", std::strerror(errno))};
  procgroup::Command cmd;
  cmd.path = path;
  cmd.args = {path, "-p", "/usage", "--output-format", "json", "--no-session-persistence",
              "--strict-mcp-config", "--setting-sources", "project"};
  cmd.env = env;
  cmd.dir = dir;
  cmd.stdout_fd = out[1];
  auto proc = procgroup::Spawn(cmd);
  close(out[1]);
  if (!proc.ok()) {
    close(out[0]);
    return {"", proc.error()};
  }
  const pid_t pgid = (*proc)->pid();
  std::string output;
  char buf[65536];
  bool killed = false;
  std::optional<std::chrono::steady_clock::time_point> grace;
  while (true) {
    if (!killed && ctx.Done()) {
      kill(-pgid, SIGKILL);
      killed = true;
      grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    if (grace && std::chrono::steady_clock::now() > *grace) break;
    struct pollfd p {out[0], POLLIN, 0};
    int r = poll(&p, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // What comes past the cap is read and dropped, so the child never sees a write error.
    if (output.size() < kOutputCap) {
      output.append(buf, std::min(static_cast<size_t>(n), kOutputCap - output.size()));
    }
  }
  close(out[0]);
  kill(-pgid, SIGKILL);
  auto status = (*proc)->Wait();
  if (ctx.Done()) return {output, ctx.Err()};
  if (!status.ok()) return {output, status.error()};
  if (!status->Success()) return {output, NewError(status->String())};
  return {output, {}};
}

UsageResult parseUsageOutput(std::string_view output_in, int64_t now_ms) {
  std::string_view output = TrimSpace(output_in);
  auto doc = json::Document::Parse(output.empty() ? std::string_view("null") : output);
  const Error unparsable = NewError("claude /usage answer does not parse");
  if (!doc.ok()) return Failed(unparsable);
  std::vector<json::Value> messages;
  if (output.starts_with("[")) {
    if (!doc->root().IsArray()) return Failed(unparsable);
    for (json::Value m : doc->root().items()) {
      if (!m.IsObject()) return Failed(unparsable);
      messages.push_back(m);
    }
  } else {
    if (!doc->root().IsObject()) return Failed(unparsable);
    messages.push_back(doc->root());
  }
  std::optional<json::Value> result, report;
  for (const json::Value& m : messages) {
    std::optional<json::Value> type = m.Find("type");
    if (type && type->IsString() && type->String() == "result") result = m;
    if (std::optional<json::Value> r = m.Find("usage_report"); r && !r->IsNull()) report = r;
  }
  if (!result) return Failed(NewError("claude /usage printed no result"));
  if (Spent(*result)) {
    return Failed(NewError("claude /usage reached the model instead of answering locally"), true);
  }
  if (std::optional<json::Value> e = result->Find("is_error"); e && e->AsBool()) {
    return Failed(NewError("claude /usage reported an error"));
  }
  std::string text;
  if (std::optional<json::Value> r = result->Find("result"); r && r->IsString()) text = r->String();
  std::string first;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!TrimSpace(line).empty()) {
      first = std::string(TrimSpace(line));
      break;
    }
  }
  if (first.empty()) return Failed(NewError("claude /usage answered nothing"));
  if (ToLower(first).find("subscription") == std::string::npos) {
    return UsageResult{"unsupported", std::nullopt,
                       NewError("the Claude CLI is not using a subscription"), false};
  }
  WindowSet set;
  if (report && report->IsObject()) ReportWindows(*report, set);
  if (set.windows.empty()) TextWindows(text, now_ms / 1000, set);
  if (set.windows.empty()) return Failed(NewError("claude /usage named no limit this daemon can read"));
  return UsageResult{"ok", AccountFromWindows(set.windows, now_ms, "login"), {}, false};
}

UsageResult UsageReader::Read(const Context& ctx, const UsageCLI& cli) const {
  if (ctx.Done()) return Failed(ctx.Err());
  if (cli.path.empty()) return Failed(NewError("Claude CLI not found"));
  if (windows_rules) {
    std::string ext = ToLower(std::filesystem::path(cli.path).extension().string());
    if (ext != ".exe" && ext != ".bat" && ext != ".cmd") {
      return Failed(Errorf("the Claude CLI at {} is not a Windows program",
                           std::filesystem::path(cli.path).filename().string()));
    }
  }
  if (dir.empty()) return Failed(NewError("no working folder for the Claude CLI"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failed(Errorf("create the Claude CLI's working folder: {}", ec.message()));
  (void)chmod(dir.c_str(), 0700);
  std::vector<std::string> extra;
  if (windows_rules) extra = {"MSYS_NO_PATHCONV=1", "MSYS2_ARG_CONV_EXCL=*"};
  std::vector<std::string> env = procenv::Build(environ, extra);
  std::vector<std::string> hidden = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"};
  hidden.insert(hidden.end(), cli.hidden_env.begin(), cli.hidden_env.end());
  env = WithoutAnthropicRouting(WithoutProfileKeys(env, hidden));
  env = procenv::WithProgramDir(env, cli.path);
  Context run_ctx = ctx.WithTimeout(timeout);
  auto [output, err] = run ? run(run_ctx, cli.path, dir, env) : runUsageCLI(run_ctx, cli.path, dir, env);
  run_ctx.Cancel();
  if (err) {
    if (ctx.Done()) return Failed(Errorf("run claude /usage: {}", ctx.Err()));
    if (run_ctx.Err() == ErrDeadlineExceeded) {
      return Failed(Errorf("claude /usage did not answer within {}, which a local answer does; "
                           "treated as reaching the model",
                           FormatDuration(timeout)),
                    true);
    }
    UsageResult parsed = parseUsageOutput(output, 0);
    if (parsed.model_backed) return Failed(Errorf("claude /usage reached the model and then failed: {}", err), true);
    return Failed(Errorf("run claude /usage: {}", err));
  }
  const int64_t now = now_ms ? now_ms() : UnixMilli(std::chrono::system_clock::now());
  return parseUsageOutput(output, now);
}

}  // namespace rorara::agent::claude
