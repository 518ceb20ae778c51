#include "internal/state/agent/agent_create.h"

#include <re2/re2.h>

#include <algorithm>
#include <tuple>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/settings.h"

namespace rorara::state {

RORARA_JSON_FIELDS(AgentRequest, json::Field("vendor", &S::vendor),
                   json::Field("profile_id", &S::profile_id), json::Field("model", &S::model),
                   json::Field("permission_mode", &S::permission_mode),
                   json::Field("effort", &S::effort), json::Field("speed_mode", &S::speed_mode),
                   json::Field("resume", &S::resume), json::Field("args", &S::args),
                   json::Field("prompt_cache_1h", &S::prompt_cache_1h),
                   json::Field("worktree", &S::worktree, json::kOmitEmpty));

namespace {

// The public host of the vendor's API that the prompt-cache choice is offered on.
constexpr std::string_view kAnthropicAPIHost = "api.anthropic.com";
constexpr size_t kMaxExtraArgs = 16;
constexpr size_t kMaxArgBytes = 200;
constexpr size_t kMaxModelBytes = 200;

Error BadRequest(std::string message) {
  return Coded("bad_request", std::move(message), "", ErrBadRequest);
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

bool Contains(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

Error ValidCLIWord(std::string_view field, std::string_view value) {
  if (value.empty()) return {};
  if (value.front() == '-') {
    return BadRequest(fmt::format("{} must not start with a dash, got {}", field, Quote(value)));
  }
  if (value.find_first_of(std::string_view("/\\\0\n\r", 5)) != value.npos) {
    return BadRequest(fmt::format("{} contains an illegal character: {}", field, Quote(value)));
  }
  return {};
}

Error ValidEndpointModel(std::string_view field, std::string_view value) {
  if (value.empty()) return {};
  static const RE2 re("[~A-Za-z0-9][~A-Za-z0-9._:/-]*");
  if (value.size() > kMaxModelBytes || !RE2::FullMatch(value, re)) {
    return BadRequest(fmt::format("{} must be a plain provider model id", field));
  }
  return {};
}

Error ValidPermissionMode(std::string_view vendor, std::string_view mode,
                          const std::vector<std::string>& offered) {
  if (offered.empty()) {
    return BadRequest(
        fmt::format("agent.permission_mode cannot be validated: {} has no catalog", vendor));
  }
  if (!Contains(offered, mode)) {
    return BadRequest(fmt::format("agent.permission_mode {} is not a mode {} offers; it offers {}",
                                  Quote(mode), vendor, Join(offered)));
  }
  return {};
}

Error ValidEffort(std::string_view vendor, std::string_view level,
                  const std::vector<std::string>& levels) {
  if (level.empty()) return {};
  if (levels.empty()) {
    return BadRequest(fmt::format("agent.effort is not a setting {} takes", vendor));
  }
  if (!Contains(levels, level)) {
    return BadRequest(fmt::format("agent.effort {} is not a level {} takes; {} takes {}",
                                  Quote(level), vendor, vendor, Join(levels)));
  }
  return {};
}

Error ValidSpeed(std::string_view vendor, std::string_view speed) {
  if (speed.empty()) return {};
  if (vendor != "claude") {
    return BadRequest(fmt::format("agent.speed_mode is not a setting {} takes", vendor));
  }
  static const std::vector<std::string> kSpeeds = {"normal", "fast"};
  if (!Contains(kSpeeds, speed)) {
    return BadRequest(fmt::format("agent.speed_mode {} is not a speed {} takes; {} takes {}",
                                  Quote(speed), vendor, vendor, Join(kSpeeds)));
  }
  return {};
}

Error ValidExtraArgs(const std::vector<std::string>& args,
                     const std::vector<std::string>& reserved) {
  if (args.size() > kMaxExtraArgs) {
    return BadRequest(
        fmt::format("agent.args takes at most {} flags, got {}", kMaxExtraArgs, args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) return BadRequest(fmt::format("agent.args[{}] is empty", i));
    if (a.size() > kMaxArgBytes) {
      return BadRequest(
          fmt::format("agent.args[{}] is longer than {} characters", i, kMaxArgBytes));
    }
    for (std::string_view s = a; !s.empty();) {
      DecodedRune d = DecodeRune(s);
      if (IsSpace(d.rune)) {
        return BadRequest(fmt::format(
            "agent.args[{}] contains whitespace, so it is more than one flag: {}", i, Quote(a)));
      }
      s.remove_prefix(d.size);
    }
    if (a.find_first_of("|&;<>()$`\\\"'") != a.npos) {
      return BadRequest(fmt::format(
          "agent.args[{}] contains a shell character, and no shell runs the CLI: {}", i, Quote(a)));
    }
    std::string_view name = std::string_view(a).substr(0, a.find('='));
    auto pinned = [&](std::string_view flag) {
      return BadRequest(
          fmt::format("agent.args[{}]: {} is set by the daemon and cannot be pinned", i, flag));
    };
    if (const std::string* flag = agent::ReservedFlagOf(name, reserved)) return pinned(*flag);
    if (reserved.empty() && name.starts_with("--dangerously")) return pinned(name);
  }
  return {};
}

namespace {

// The catalog entry of a model, or of "default" when none is named.
const CatalogEntry* CatalogEntryOf(std::string_view model,
                                   const std::vector<CatalogEntry>& models) {
  std::string_view want = model.empty() ? "default" : model;
  for (const CatalogEntry& m : models) {
    if (m.value == want) return &m;
  }
  return nullptr;
}

bool OffersFast(std::string_view model, const std::vector<CatalogEntry>& models) {
  const CatalogEntry* e = CatalogEntryOf(model, models);
  return !e || Contains(e->speeds, "fast");  // a model the catalog does not know may be fast
}

}  // namespace

Error FastModeRefusal(const AgentInfo* agent, const std::vector<CatalogEntry>& models) {
  if (!agent) return Errorf("the pane has no agent session");
  if (agent->profile) return Errorf("fast mode is not offered on a provider profile");
  if (!OffersFast(agent->model, models)) return Errorf("this model has no fast mode");
  return {};
}

std::string SpeedForSpawn(std::string_view vendor, std::string_view model, std::string_view speed,
                          bool with_profile, const std::vector<CatalogEntry>& models) {
  if (speed != "fast" || ValidSpeed(vendor, speed) || with_profile) return "";
  return OffersFast(model, models) ? "fast" : "";
}

const std::vector<std::string>& AgentEffortWords(std::string_view vendor) {
  static const std::vector<std::string> kClaude = {"low", "medium", "high", "xhigh", "max"};
  static const std::vector<std::string> kCodex = {"low",   "medium", "high",
                                                  "xhigh", "max",    "ultra"};
  static const std::vector<std::string> kNone;
  if (vendor == "claude") return kClaude;
  if (vendor == "codex") return kCodex;
  return kNone;
}

bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '-' || id.front() == '_') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool AnthropicAPIEndpoint(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !EqualFoldASCII(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find_first_of("?#@") != rest.npos) return false;  // query, fragment, user
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == rest.npos ? std::string_view() : rest.substr(slash);
  if (host.find(':') != host.npos) return false;  // an explicit port, even 443
  return EqualFoldASCII(host, kAnthropicAPIHost) && (path.empty() || path == "/");
}

Error ApplyPromptCacheChoice(AgentInfo& agent, std::optional<bool> prompt_cache_1h) {
  if (!prompt_cache_1h) return {};
  if (*prompt_cache_1h && !(agent.profile && AnthropicAPIEndpoint(agent.profile->base_url))) {
    return BadRequest(
        "the 1-hour prompt cache is offered only on an Anthropic API endpoint profile");
  }
  if (agent.profile) agent.profile->prompt_cache_1h = *prompt_cache_1h;
  return {};
}

Result<AgentInfo> AgentInfoFrom(const std::optional<AgentRequest>& agent,
                                const AgentCreateContext& context) {
  if (!agent || agent->vendor.empty()) {
    return BadRequest("agent.vendor is required for an agent pane");
  }
  const AgentRequest& r = *agent;
  auto offer = context.vendors.find(r.vendor);
  if (offer == context.vendors.end()) {
    return BadRequest(fmt::format("unsupported agent vendor {}", Quote(r.vendor)));
  }
  if (!r.resume.empty() && context.deleting && context.deleting(r.vendor, r.resume)) {
    return Coded("conflict", "this saved conversation is being deleted");
  }
  std::string mode =
      r.permission_mode.empty() || r.permission_mode == "default" ? "manual" : r.permission_mode;
  bool with_profile = !r.profile_id.empty();
  RETURN_IF_ERROR(with_profile ? ValidEndpointModel("agent.model", r.model)
                               : ValidCLIWord("agent.model", r.model));
  RETURN_IF_ERROR(ValidCLIWord("agent.permission_mode", mode));
  RETURN_IF_ERROR(ValidPermissionMode(r.vendor, mode, offer->second.permission_modes));
  RETURN_IF_ERROR(ValidEffort(r.vendor, r.effort, offer->second.effort_levels));
  RETURN_IF_ERROR(ValidSpeed(r.vendor, r.speed_mode));
  if (with_profile && r.speed_mode == "fast") {
    return BadRequest(
        "agent.speed_mode fast is not offered on a provider profile: fast mode runs only on the "
        "vendor's own service");
  }
  if (!r.resume.empty() && !ValidSessionID(r.resume)) {
    return BadRequest(fmt::format("agent.resume {} is not a session id", Quote(r.resume)));
  }
  RETURN_IF_ERROR(ValidExtraArgs(r.args, offer->second.reserved_flags));

  AgentInfo a;
  a.vendor = r.vendor;
  a.model = r.model;
  a.turn = "idle";
  a.permission_mode = mode;
  if (with_profile) {
    auto found = std::find_if(context.profiles.begin(), context.profiles.end(),
                              [&](const ProviderProfile& p) { return p.id == r.profile_id; });
    if (found == context.profiles.end()) {
      return BadRequest(fmt::format("unknown provider profile {}", Quote(r.profile_id)));
    }
    if (found->vendor != r.vendor) {
      return BadRequest(fmt::format("provider profile {} is for {}, not {}", Quote(r.profile_id),
                                    found->vendor, r.vendor));
    }
    RETURN_IF_ERROR(ValidEndpointModel("agent.profile.model", found->model));
    ProviderProfile copy = *found;
    copy.credit.reset();
    copy.hide_cost_footer = false;
    copy.hide_cost_sidebar = false;
    if (a.model.empty()) a.model = copy.model;
    a.profile = std::move(copy);
  }
  RETURN_IF_ERROR(ApplyPromptCacheChoice(a, r.prompt_cache_1h));
  a.effort = r.effort;
  a.speed_mode = r.speed_mode == "fast" ? "fast" : "";
  a.session_id = r.resume;
  a.args = r.args;
  return a;
}

}  // namespace rorara::state
