// Account limits from the app server's rate-limit snapshots, and the redactor that keeps
// fleet secrets out of every text a session logs or reports.
#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/codex/session.h"
#include "internal/agent/support.h"
#include "internal/base/text.h"

namespace rorara::agent::codex {
namespace {

std::string plural(int64_t count, std::string_view unit) {
  if (count == 1) return fmt::format("1 {}", unit);
  return fmt::format("{} {}s", count, unit);
}

AccountWindow accountWindow(std::string id, const RateLimitWindow& w, std::string_view limit_name) {
  AccountWindow out;
  const int64_t minutes = w.windowDurationMins ? *w.windowDurationMins : 0;
  out.label = windowLabel(id, minutes, limit_name);
  out.id = std::move(id);
  out.used_pct = w.usedPercent;
  out.resets_at = w.resetsAt ? *w.resetsAt : 0;
  out.duration_mins = minutes;
  return out;
}

// The credits of a snapshot: nullopt refuses the snapshot; a present empty value is the
// no-credits state.
std::optional<std::optional<AccountCredits>> Credits(std::string_view raw, int64_t now_ms) {
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc.ok()) return std::nullopt;
  json::Value v = doc->root();
  if (v.IsNull()) return std::optional<AccountCredits>();
  if (!v.IsObject()) return std::nullopt;
  std::optional<json::Value> has = v.Find("hasCredits");
  std::optional<json::Value> unlimited = v.Find("unlimited");
  std::optional<json::Value> balance = v.Find("balance");
  if (!has || !has->IsBool() || !unlimited || !unlimited->IsBool() || !balance) return std::nullopt;
  AccountCredits c;
  c.has_credits = has->AsBool();
  c.unlimited = unlimited->AsBool();
  c.observed_at = now_ms;
  if (balance->IsString()) {
    if (!plausibleBalance(balance->String())) return std::nullopt;
    c.balance = std::string(balance->String());
  } else if (!balance->IsNull()) {
    return std::nullopt;
  }
  return std::optional<AccountCredits>(std::move(c));
}

}  // namespace

std::string windowLabel(std::string_view id, int64_t minutes, std::string_view limit_name) {
  if (minutes > 0) {
    if (minutes % 1440 == 0) return plural(minutes / 1440, "day");
    if (minutes % 60 != 0) return plural(minutes, "minute");
    return plural(minutes / 60, "hour");
  }
  if (!limit_name.empty()) return std::string(limit_name);
  return id == "secondary" ? "Secondary" : "Primary";
}

bool plausibleBalance(std::string_view balance) {
  if (balance.size() > 64 || !ValidUTF8(balance)) return false;
  while (!balance.empty()) {
    DecodedRune r = DecodeRune(balance);
    if (IsControl(r.rune)) return false;
    balance.remove_prefix(r.size);
  }
  return true;
}

std::optional<AccountUpdate> accountUpdate(std::string_view raw, int64_t now_ms) {
  RateLimitSnapshot snap;
  if (raw.empty() || json::Decode(raw, snap)) return std::nullopt;
  const RateLimits& rl = snap.rateLimits;
  AccountUpdate u;
  u.observed_at = now_ms;
  u.source = "stream";
  u.credit_bucket = rl.limitId.empty() ? "codex" : rl.limitId;
  if (!rl.credits.text.empty()) {
    std::optional<std::optional<AccountCredits>> credits = Credits(rl.credits.text, now_ms);
    if (!credits) return std::nullopt;
    u.credits = std::move(*credits);
  }
  if (rl.planType) u.plan = *rl.planType;
  const std::string limit_name = rl.limitName ? *rl.limitName : std::string();
  if (rl.primary) u.windows.push_back(accountWindow("primary", *rl.primary, limit_name));
  if (rl.secondary) u.windows.push_back(accountWindow("secondary", *rl.secondary, limit_name));
  if (u.windows.empty()) {
    if (!u.credits.has_value()) return std::nullopt;
    u.credits_only = true;
  }
  return u;
}

AccountUpdate mergeAccountUpdates(const AccountUpdate& a, const AccountUpdate& b) {
  if (!b.credits_only || (!b.credit_bucket.empty() && b.credit_bucket != a.credit_bucket)) {
    AccountUpdate out = b;
    if (!b.credits.has_value()) {
      out.credits = a.credit_bucket == b.credit_bucket ? a.credits : ClearedCredits();
    }
    return out;
  }
  AccountUpdate out = a;
  out.credits = b.credits;
  if (!b.credit_bucket.empty()) out.credit_bucket = b.credit_bucket;
  return out;
}

SecretRedactor::SecretRedactor(const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    needles_.push_back(s);
    std::string quoted;
    json::AppendQuoted(quoted, s, true);
    needles_.push_back(quoted.substr(1, quoted.size() - 2));
  }
  std::stable_sort(needles_.begin(), needles_.end(),
                   [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  needles_.erase(std::unique(needles_.begin(), needles_.end()), needles_.end());
}

std::string SecretRedactor::Redact(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::string* hit = nullptr;
    for (const std::string& n : needles_) {
      if (text.compare(i, n.size(), n) == 0) {
        hit = &n;
        break;
      }
    }
    if (hit) {
      out += "[redacted]";
      i += hit->size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::shared_ptr<SecretRedactor> fleetSecretRedactor(const MCPServer* server) {
  if (!server || server->fleet_env.empty()) return nullptr;
  std::vector<std::string> secrets;
  for (const auto& [name, value] : server->fleet_env) secrets.push_back(value);
  return std::make_shared<SecretRedactor>(secrets);
}

}  // namespace rorara::agent::codex
