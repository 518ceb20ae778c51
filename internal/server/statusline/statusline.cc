#include "internal/server/statusline/statusline.h"

#include <signal.h>

#include <cerrno>
#include <cmath>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/server/agents/agent_account.h"

namespace rorara::server {
namespace {

constexpr int64_t kObservedStaleMS = 600 * 1000;

int64_t WallMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A finite number, or none for an absent, null, non-finite or wrongly typed value; a value
// of the wrong type is an error.
Result<std::optional<double>> Number(const std::optional<json::Value>& v) {
  if (!v || v->IsNull()) return std::optional<double>();
  if (!v->IsNumber()) return Errorf("not a number");
  std::optional<double> d = v->Double();
  if (!d || !std::isfinite(*d)) return std::optional<double>();
  return d;
}

Result<int64_t> Integer(const std::optional<json::Value>& v) {
  if (!v || v->IsNull()) return int64_t{0};
  if (!v->IsNumber()) return Errorf("not a number");
  if (std::optional<int64_t> i = v->Int()) return *i;
  // A whole number written with a fraction or exponent still reads.
  std::optional<double> d = v->Double();
  if (!d || !std::isfinite(*d) || std::abs(*d) > 9.2e18) return int64_t{0};
  return static_cast<int64_t>(*d);
}

Result<std::string> Text(const std::optional<json::Value>& v) {
  if (!v || v->IsNull()) return std::string();
  if (!v->IsString()) return Errorf("not a string");
  return std::string(v->String());
}

Result<std::optional<json::Value>> Object(const json::Value& parent, std::string_view key) {
  std::optional<json::Value> v = parent.Find(key);
  if (!v || v->IsNull()) return std::optional<json::Value>();
  if (!v->IsObject()) return Errorf("{} is not an object", key);
  return v;
}

#define RORARA_TRY(var, expr)  \
  auto var##_r = (expr);       \
  if (!var##_r.ok()) return var##_r.error(); \
  auto var = std::move(var##_r).value()

Result<std::optional<StatuslinePayload::Window>> WindowOf(const json::Value& limits,
                                                          std::string_view key) {
  RORARA_TRY(w, Object(limits, key));
  if (!w) return std::optional<StatuslinePayload::Window>();
  RORARA_TRY(used, Number(w->Find("used_percentage")));
  RORARA_TRY(resets, Integer(w->Find("resets_at")));
  return std::optional<StatuslinePayload::Window>(
      StatuslinePayload::Window{used.value_or(0), resets});
}

}  // namespace

Result<StatuslinePayload> decodeStatusline(std::string_view body) {
  std::string_view trimmed = TrimSpace(body);
  if (!trimmed.starts_with("{")) return Errorf("not a JSON object");
  auto doc = json::Document::Parse(trimmed);
  if (!doc.ok()) return doc.error();
  const json::Value root = doc->root();
  if (!root.IsObject()) return Errorf("not a JSON object");
  StatuslinePayload p;
  RORARA_TRY(sid, Text(root.Find("session_id")));
  p.session_id = sid;
  RORARA_TRY(model, Object(root, "model"));
  if (model) {
    RORARA_TRY(id, Text(model->Find("id")));
    RORARA_TRY(display, Text(model->Find("display_name")));
    p.model = id.empty() ? display : id;
  }
  RORARA_TRY(cost, Object(root, "cost"));
  if (cost) {
    RORARA_TRY(total, Number(cost->Find("total_cost_usd")));
    p.cost_usd = total;
  }
  RORARA_TRY(ctx, Object(root, "context_window"));
  if (ctx) {
    p.has_context = true;
    RORARA_TRY(size, Integer(ctx->Find("context_window_size")));
    RORARA_TRY(pct, Number(ctx->Find("used_percentage")));
    p.context_size = size;
    p.used_percentage = pct.value_or(0);
    RORARA_TRY(cur, Object(*ctx, "current_usage"));
    if (cur) {
      for (const char* k : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
        RORARA_TRY(n, Integer(cur->Find(k)));
        p.context_tokens += n;
      }
      RORARA_TRY(out, Integer(cur->Find("output_tokens")));
      (void)out;
    }
  }
  RORARA_TRY(cache, Object(root, "prompt_cache"));
  if (cache) {
    p.has_cache = true;
    RORARA_TRY(exp, Integer(cache->Find("expires_at")));
    RORARA_TRY(hit, Number(cache->Find("hit_ratio")));
    p.cache_expires_at = exp;
    p.cache_hit_ratio = hit;
  }
  RORARA_TRY(limits, Object(root, "rate_limits"));
  if (limits) {
    RORARA_TRY(five, WindowOf(*limits, "five_hour"));
    RORARA_TRY(seven, WindowOf(*limits, "seven_day"));
    p.five_hour = five;
    p.seven_day = seven;
  }
  RORARA_TRY(pane, Text(root.Find("kevro_pane_id")));
  RORARA_TRY(ppid, Integer(root.Find("kevro_ppid")));
  p.pane_id = pane;
  p.ppid = ppid;
  return p;
}

#undef RORARA_TRY

std::optional<agent::Event> statuslineUsage(const StatuslinePayload& p, int64_t now_ms) {
  agent::Event ev;
  ev.type = "usage";
  ev.at = now_ms;
  bool carries = false;
  if (p.has_context) {
    ev.context_size = p.context_size;
    ev.context_used = p.context_tokens;
    if (ev.context_used == 0 && p.used_percentage > 0 && p.context_size > 0) {
      ev.context_used = static_cast<int64_t>(p.used_percentage / 100 * static_cast<double>(p.context_size));
    }
    carries |= ev.context_size > 0 || ev.context_used > 0;
  }
  if (p.has_cache) {
    ev.cache_expires_at = p.cache_expires_at;
    if (p.cache_expires_at > 0) ev.cache_source = "statusline";
    if (p.cache_hit_ratio) {
      ev.cache_hit_ratio = p.cache_hit_ratio;
      carries = true;
    } else {
      carries |= p.cache_expires_at > 0;
    }
  }
  if (p.cost_usd) {
    ev.cost_usd = p.cost_usd;
    carries = true;
  }
  if (!carries) return std::nullopt;
  return ev;
}

std::optional<state::AccountLimits> statuslineAccount(const StatuslinePayload& p, int64_t now_ms) {
  if (!p.five_hour && !p.seven_day) return std::nullopt;
  state::AccountLimits a;
  if (p.five_hour) {
    const int64_t used = RoundPct(p.five_hour->used_percentage);
    a.five_hour = state::LimitWindow{used, p.five_hour->resets_at};
    a.windows.push_back(state::NamedLimitWindow{"five_hour", "5h", used, p.five_hour->resets_at, 300});
  }
  if (p.seven_day) {
    const int64_t used = RoundPct(p.seven_day->used_percentage);
    a.seven_day = state::LimitWindow{used, p.seven_day->resets_at};
    a.windows.push_back(
        state::NamedLimitWindow{"seven_day", "Weekly", used, p.seven_day->resets_at, 10080});
  }
  a.observed_at = now_ms;
  a.source = "statusline";
  return a;
}

bool processAlive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

ObservedProcesses::ObservedProcesses(std::function<bool(const std::string&)> clear,
                                     std::function<void()> broadcast)
    : clear_(std::move(clear)), broadcast_(std::move(broadcast)) {}

ObservedProcesses::~ObservedProcesses() { stop(); }

void ObservedProcesses::note(const std::string& pane_id, int64_t pid, int64_t now_ms) {
  std::lock_guard lock(mu_);
  entries_[pane_id] = Entry{pid, now_ms};
}

void ObservedProcesses::forget(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  entries_.erase(pane_id);
}

bool ObservedProcesses::sweep(int64_t now_ms) {
  std::map<std::string, Entry> copy;
  {
    std::lock_guard lock(mu_);
    copy = entries_;
  }
  const auto probe = alive ? alive : processAlive;
  bool changed = false;
  for (const auto& [pane, e] : copy) {
    const bool stale = now_ms - e.last_report >= kObservedStaleMS;
    const bool live = !stale && (e.pid <= 0 || probe(e.pid));
    if (live) continue;
    forget(pane);
    changed |= clear_(pane);
  }
  if (changed) broadcast_();
  return changed;
}

void ObservedProcesses::start(std::chrono::milliseconds period) {
  loop_.start(period, [this] { sweep(WallMS()); });
}

void ObservedProcesses::stop() { loop_.stop(); }

}  // namespace rorara::server
