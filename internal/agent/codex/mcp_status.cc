// MCP server start-up states for the start record's observer: which configuration files
// each server came from (read once with "config/read"), and its state from the app
// server's notices, held until the session's thread is known.
#include <fmt/format.h>

#include <filesystem>

#include "internal/agent/codex/session.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/mcp_watch.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {
namespace {

using json::Field;
using json::kOmitEmpty;

constexpr std::chrono::seconds kConfigReadBudget{5};
constexpr size_t kMaxLayers = 32;
constexpr std::string_view kStatusMethod = "mcpServer/startupStatus/updated";

struct ConfigReadParams {
  bool includeLayers = true;
  std::string cwd;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("includeLayers", &ConfigReadParams::includeLayers),
                           Field("cwd", &ConfigReadParams::cwd, kOmitEmpty));
  }
};

struct StartupNoticeParams {
  std::string name;
  std::string status;
  std::string error;
  std::string failureReason;
  std::string threadId;
  static constexpr auto JsonFields() {
    using S = StartupNoticeParams;
    return std::make_tuple(Field("name", &S::name), Field("status", &S::status),
                           Field("error", &S::error), Field("failureReason", &S::failureReason),
                           Field("threadId", &S::threadId));
  }
};

std::string TextOf(const json::Value& v, std::string_view key) {
  std::optional<json::Value> m = v.Find(key);
  return m && m->IsString() ? std::string(m->String()) : std::string();
}

bool Defines(const json::Value& config, std::string_view server) {
  std::optional<json::Value> servers = config.Find("mcp_servers");
  return servers && servers->IsObject() && servers->Find(server).has_value();
}

// Whether a layer without a file can leave a server's start-up unchanged: it may only set
// the effort the session asked for, and no server.
bool Unattributable(const json::Value& config, std::string_view server, std::string_view effort) {
  if (Defines(config, server)) return true;
  for (json::Member m : config.members()) {
    if (m.key == "mcp_servers") continue;
    if (m.key != "model_reasoning_effort") return true;
    if (effort.empty() || !m.value.IsString() || m.value.String() != effort) return true;
  }
  return false;
}

std::string StateOf(const MCPStartupNotice& n) {
  auto auth = [](std::string_view s) {
    return s == "authenticationRequired" || s == "reauthenticationRequired";
  };
  if (auth(n.failure_reason) || auth(n.status)) return "needs_auth";
  if (n.status == "ready" || n.status == "connected") return "connected";
  if (n.status == "failed") return "failed";
  return "unknown";
}

}  // namespace

void CodexSession::prepareMCPStatus(const Context& ctx, const Spec& spec) {
  if (!spec.mcp_observer) return;
  Context rctx = ctx.WithTimeout(kConfigReadBudget);
  json::Raw answer;
  Error err = tr_->CallJSON(rctx, "config/read", ConfigReadParams{true, spec.cwd}, &answer);
  rctx.Cancel();
  if (err) {
    debug(fmt::format("codex: config/read: {}", err.text()));
    return;
  }
  Result<json::Document> doc = json::Document::Parse(answer.text);
  if (!doc.ok() || !doc->root().IsObject()) return;
  std::optional<json::Value> layers = doc->root().Find("layers");
  if (!layers || !layers->IsArray() || layers->size() == 0 || layers->size() > kMaxLayers) return;
  std::map<std::string, std::vector<MCPConfigSource>> sources;
  std::optional<json::Value> config = doc->root().Find("config");
  std::optional<json::Value> servers = config ? config->Find("mcp_servers") : std::nullopt;
  if (servers && servers->IsObject()) {
    for (json::Member server : servers->members()) {
      std::vector<MCPConfigSource> found;
      bool observable = true;
      for (json::Value layer : layers->items()) {
        const std::optional<json::Value> name = layer.Find("name");
        const json::Value lconfig = layer.Find("config").value_or(json::Value());
        std::string path = name ? TextOf(*name, "file") : std::string();
        if (const std::string dot = name ? TextOf(*name, "dotCodexFolder") : std::string();
            !dot.empty()) {
          path = (std::filesystem::path(dot) / "config.toml").string();
        }
        if (!path.empty()) {
          found.push_back(MCPConfigSource{path, name ? TextOf(*name, "profile") : std::string(),
                                          MCPConfigFingerprint(lconfig, server.key)});
        } else if (Unattributable(lconfig, server.key, spec.effort)) {
          observable = false;
          break;
        }
      }
      if (observable && !found.empty()) sources.emplace(server.key, std::move(found));
    }
  }
  std::lock_guard lock(mcp_state_.mu);
  mcp_state_.observer = spec.mcp_observer;
  mcp_state_.sources = std::move(sources);
}

void CodexSession::noteMCPStatus(const std::string& method, std::string_view params) {
  if (method != kStatusMethod) return;
  StartupNoticeParams p;
  if (json::Decode(params.empty() ? std::string_view("null") : params, p) || p.name.empty()) {
    return;
  }
  MCPStartupNotice n{std::move(p.name), std::move(p.status), std::move(p.error),
                     std::move(p.failureReason), std::move(p.threadId)};
  if (redactor_) {
    n.error = redactor_->Redact(n.error);
    n.failure_reason = redactor_->Redact(n.failure_reason);
  }
  {
    std::lock_guard lock(mcp_state_.mu);
    if (!mcp_state_.observer) return;
    if (mcp_state_.thread_id.empty()) {
      if (mcp_state_.pending.size() < MCPObservationState::kMaxPending) {
        mcp_state_.pending.push_back(std::move(n));
      }
      return;
    }
  }
  publishMCPStatus(n);
}

void CodexSession::flushMCPStatus(const std::string& thread) {
  std::vector<MCPStartupNotice> held;
  {
    std::lock_guard lock(mcp_state_.mu);
    mcp_state_.thread_id = thread;
    held.swap(mcp_state_.pending);
  }
  for (const MCPStartupNotice& n : held) publishMCPStatus(n);
}

void CodexSession::publishMCPStatus(const MCPStartupNotice& notice) {
  std::function<void(const MCPObservation&)> observer;
  MCPObservation ob;
  {
    std::lock_guard lock(mcp_state_.mu);
    auto it = mcp_state_.sources.find(notice.name);
    if (!mcp_state_.observer || it == mcp_state_.sources.end()) return;
    if (!notice.thread_id.empty() && notice.thread_id != mcp_state_.thread_id) return;
    observer = mcp_state_.observer;
    ob.sources = it->second;
  }
  ob.name = notice.name;
  ob.state = StateOf(notice);
  ob.detail = notice.error;
  ob.observed_at = nowMS();
  observer(ob);
}

}  // namespace rorara::agent::codex
