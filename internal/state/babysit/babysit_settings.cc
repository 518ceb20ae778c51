#include "internal/state/babysit/babysit_settings.h"

#include <fmt/format.h>

#include <tuple>

#include "internal/base/format.h"
#include "internal/state/errors.h"

namespace rorara::state {

namespace {

struct Limit {
  std::string_view name;
  std::optional<int64_t> BabysitSettings::*stored;
  int64_t BabysitValues::*value;
  int64_t def, least, greatest;
};

constexpr Limit kLimits[] = {
    {"pr_interval_s", &BabysitSettings::pr_interval_s, &BabysitValues::pr_interval_s, 180, 60,
     3600},
    {"backoff_max_s", &BabysitSettings::backoff_max_s, &BabysitValues::backoff_max_s, 1800, 60,
     7200},
    {"batch_s", &BabysitSettings::batch_s, &BabysitValues::batch_s, 60, 0, 600},
    {"cooldown_s", &BabysitSettings::cooldown_s, &BabysitValues::cooldown_s, 300, 0, 3600},
    {"max_wakeups", &BabysitSettings::max_wakeups, &BabysitValues::max_wakeups, 100, 1, 200},
    {"max_wakeups_per_hour", &BabysitSettings::max_wakeups_per_hour,
     &BabysitValues::max_wakeups_per_hour, 6, 1, 60},
    {"max_hours", &BabysitSettings::max_hours, &BabysitValues::max_hours, 24, 1, 720},
    {"quiet_max_s", &BabysitSettings::quiet_max_s, &BabysitValues::quiet_max_s, 3600, 60, 3600},
};

constexpr size_t kMaxGHCommand = 512;

bool ShellFree(std::string_view word) {
  static constexpr std::string_view kRefused = "|&;<>()$`\\\"'*?[]{}!#~";
  for (unsigned char c : word) {
    if (c < 0x21 || c == 0x7f) return false;
    if (kRefused.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

using json::Field;
RORARA_JSON_FIELDS(BabysitValues, Field("pr_interval_s", &S::pr_interval_s),
                   Field("backoff_max_s", &S::backoff_max_s), Field("batch_s", &S::batch_s),
                   Field("cooldown_s", &S::cooldown_s), Field("max_wakeups", &S::max_wakeups),
                   Field("max_wakeups_per_hour", &S::max_wakeups_per_hour),
                   Field("max_hours", &S::max_hours), Field("quiet_max_s", &S::quiet_max_s),
                   Field("lifetime", &S::lifetime),
                   Field("gh_command", &S::gh_command, json::kOmitEmpty));

bool ValidGHCommand(std::string_view line) {
  if (line.empty() || line.size() > kMaxGHCommand) return false;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t sp = line.find(' ', start);
    std::string_view word =
        line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (first ? !ValidProviderCommand(word) : (word.empty() || !ShellFree(word))) return false;
    first = false;
    if (sp == std::string_view::npos) return true;
    start = sp + 1;
  }
}

BabysitValues BabysitEffective(const Settings& s) {
  BabysitValues v;
  if (!s.babysit) return v;
  const BabysitSettings& b = *s.babysit;
  for (const Limit& l : kLimits) {
    const auto& stored = b.*l.stored;
    if (stored && *stored >= l.least && *stored <= l.greatest) v.*l.value = *stored;
  }
  v.backoff_max_s = std::max(v.backoff_max_s, v.pr_interval_s);
  v.quiet_max_s = std::max(v.quiet_max_s, v.pr_interval_s);
  if (b.gh_command && ValidGHCommand(*b.gh_command)) v.gh_command = *b.gh_command;
  if (b.lifetime) v.lifetime = *b.lifetime == "until_done" ? "until_done" : "limited";
  return v;
}

Error ValidateBabysit(const Settings& current, const BabysitSettings& change) {
  if (change.gh_command && !change.gh_command->empty() && !ValidGHCommand(*change.gh_command)) {
    return Errorf(
        "babysit.gh_command must be a program (one word or one absolute path) and its "
        "arguments, separated by single spaces, with no shell characters, at most {} "
        "characters: {}",
        kMaxGHCommand, ErrBadRequest);
  }
  if (change.lifetime && *change.lifetime != "until_done" && *change.lifetime != "limited") {
    return Errorf("babysit.lifetime must be {} or {}: {}", Quote("until_done"), Quote("limited"),
                  ErrBadRequest);
  }
  for (const Limit& l : kLimits) {
    const auto& v = change.*l.stored;
    if (v && (*v < l.least || *v > l.greatest)) {
      return Errorf("babysit.{} must be between {} and {}: {}", l.name, l.least, l.greatest,
                    ErrBadRequest);
    }
  }
  std::optional<int64_t> backoff = change.backoff_max_s;
  if (!backoff && current.babysit) backoff = current.babysit->backoff_max_s;
  if (backoff) {
    int64_t interval =
        change.pr_interval_s ? *change.pr_interval_s : BabysitEffective(current).pr_interval_s;
    if (*backoff < interval) {
      return Errorf("babysit.backoff_max_s ({}) must be at least babysit.pr_interval_s ({}): {}",
                    *backoff, interval, ErrBadRequest);
    }
  }
  return {};
}

std::optional<BabysitSettings> MergeBabysit(const std::optional<BabysitSettings>& stored,
                                            const BabysitSettings& change) {
  BabysitSettings out = stored.value_or(BabysitSettings{});
  for (const Limit& l : kLimits) {
    const auto& v = change.*l.stored;
    if (!v) continue;
    if (*v == l.def) {
      (out.*l.stored).reset();
    } else {
      out.*l.stored = *v;
    }
  }
  if (change.lifetime) {
    if (*change.lifetime == "until_done") {
      out.lifetime.reset();
    } else {
      out.lifetime = change.lifetime;
    }
  }
  if (change.gh_command) {
    if (change.gh_command->empty()) {
      out.gh_command.reset();
    } else {
      out.gh_command = change.gh_command;
    }
  }
  if (out.Empty()) return std::nullopt;
  return out;
}

}  // namespace rorara::state
