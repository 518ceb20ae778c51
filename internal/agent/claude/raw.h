// The CLI's stream-JSON line records as the parser reads them. Private to this folder's
// .cc files: the parser and the transcript reader share them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"

namespace rorara::agent::claude {

using json::Field;
using json::kOmitEmpty;

struct RawOrigin {
  std::string kind;
  static constexpr auto JsonFields() { return std::make_tuple(Field("kind", &RawOrigin::kind)); }
};

struct RawMCPServer {
  std::string name;
  std::string status;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &RawMCPServer::name),
                           Field("status", &RawMCPServer::status));
  }
};

struct RawPluginError {
  std::string path;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("path", &RawPluginError::path));
  }
};

struct RawPatch {
  std::string status;
  int64_t end_time = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("status", &RawPatch::status),
                           Field("end_time", &RawPatch::end_time));
  }
};

struct RawTaskUse {
  int64_t total_tokens = 0;
  int64_t tool_uses = 0;
  int64_t duration_ms = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("total_tokens", &RawTaskUse::total_tokens),
                           Field("tool_uses", &RawTaskUse::tool_uses),
                           Field("duration_ms", &RawTaskUse::duration_ms));
  }
};

struct RawUnifiedWindow {
  double utilization = 0;
  int64_t resetsAt = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("utilization", &RawUnifiedWindow::utilization),
                           Field("resetsAt", &RawUnifiedWindow::resetsAt));
  }
};

struct RawRateInfo {
  std::string status;
  int64_t resetsAt = 0;
  std::string rateLimitType;
  std::string overageStatus;
  bool isUsingOverage = false;
  std::map<std::string, RawUnifiedWindow> unifiedWindows;
  static constexpr auto JsonFields() {
    using S = RawRateInfo;
    return std::make_tuple(
        Field("status", &S::status), Field("resetsAt", &S::resetsAt),
        Field("rateLimitType", &S::rateLimitType), Field("overageStatus", &S::overageStatus),
        Field("isUsingOverage", &S::isUsingOverage), Field("unifiedWindows", &S::unifiedWindows));
  }
};

struct RawApiErrorParams {
  std::optional<RawRateInfo> rate_limit_info;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("rate_limit_info", &RawApiErrorParams::rate_limit_info));
  }
};

struct RawThinkingDetails {
  int64_t thinking_tokens = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("thinking_tokens", &RawThinkingDetails::thinking_tokens));
  }
};

struct RawCacheCreation {
  int64_t ephemeral_5m_input_tokens = 0;
  int64_t ephemeral_1h_input_tokens = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("ephemeral_5m_input_tokens", &RawCacheCreation::ephemeral_5m_input_tokens),
        Field("ephemeral_1h_input_tokens", &RawCacheCreation::ephemeral_1h_input_tokens));
  }
};

struct RawUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  std::optional<RawThinkingDetails> output_tokens_details;
  std::optional<RawCacheCreation> cache_creation;
  static constexpr auto JsonFields() {
    using S = RawUsage;
    return std::make_tuple(Field("input_tokens", &S::input_tokens),
                           Field("output_tokens", &S::output_tokens),
                           Field("cache_creation_input_tokens", &S::cache_creation_input_tokens),
                           Field("cache_read_input_tokens", &S::cache_read_input_tokens),
                           Field("output_tokens_details", &S::output_tokens_details),
                           Field("cache_creation", &S::cache_creation));
  }
};

struct RawMessage {
  std::string id;
  std::string role;
  std::string model;
  json::Raw content;
  std::optional<RawUsage> usage;
  static constexpr auto JsonFields() {
    using S = RawMessage;
    return std::make_tuple(Field("id", &S::id), Field("role", &S::role), Field("model", &S::model),
                           Field("content", &S::content), Field("usage", &S::usage));
  }
};

struct RawSource {
  std::string type;
  std::string media_type;
  std::string data;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("type", &RawSource::type),
                           Field("media_type", &RawSource::media_type),
                           Field("data", &RawSource::data));
  }
};

struct RawBlock {
  std::string type;
  std::string text;
  std::string thinking;
  std::string id;
  std::string name;
  std::optional<std::map<std::string, json::Raw>> input;
  std::string tool_use_id;
  json::Raw content;
  bool is_error = false;
  std::optional<RawSource> source;
  static constexpr auto JsonFields() {
    using S = RawBlock;
    return std::make_tuple(Field("type", &S::type), Field("text", &S::text),
                           Field("thinking", &S::thinking), Field("id", &S::id),
                           Field("name", &S::name), Field("input", &S::input),
                           Field("tool_use_id", &S::tool_use_id), Field("content", &S::content),
                           Field("is_error", &S::is_error), Field("source", &S::source));
  }
};

struct RawModelUsage {
  int64_t contextWindow = 0;
  std::string canonicalModel;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t cacheReadInputTokens = 0;
  int64_t cacheCreationInputTokens = 0;
  std::optional<double> costUSD;
  static constexpr auto JsonFields() {
    using S = RawModelUsage;
    return std::make_tuple(
        Field("contextWindow", &S::contextWindow), Field("canonicalModel", &S::canonicalModel),
        Field("inputTokens", &S::inputTokens), Field("outputTokens", &S::outputTokens),
        Field("cacheReadInputTokens", &S::cacheReadInputTokens),
        Field("cacheCreationInputTokens", &S::cacheCreationInputTokens),
        Field("costUSD", &S::costUSD));
  }
};

struct RawRequest {
  std::string subtype;
  std::string tool_name;
  std::string display_name;
  std::optional<std::map<std::string, json::Raw>> input;
  std::string description;
  std::vector<json::Raw> permission_suggestions;
  std::string tool_use_id;
  static constexpr auto JsonFields() {
    using S = RawRequest;
    return std::make_tuple(Field("subtype", &S::subtype), Field("tool_name", &S::tool_name),
                           Field("display_name", &S::display_name), Field("input", &S::input),
                           Field("description", &S::description),
                           Field("permission_suggestions", &S::permission_suggestions),
                           Field("tool_use_id", &S::tool_use_id));
  }
};

struct RawInitCommand {
  std::string name;
  std::string description;
  std::string argumentHint;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &RawInitCommand::name),
                           Field("description", &RawInitCommand::description),
                           Field("argumentHint", &RawInitCommand::argumentHint));
  }
};

struct RawInitModel {
  std::string value;
  std::string displayName;
  std::string description;
  bool supportsFastMode = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("value", &RawInitModel::value),
                           Field("displayName", &RawInitModel::displayName),
                           Field("description", &RawInitModel::description),
                           Field("supportsFastMode", &RawInitModel::supportsFastMode));
  }
};

struct RawInitResp {
  std::vector<RawInitCommand> commands;
  std::vector<RawInitModel> models;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("commands", &RawInitResp::commands),
                           Field("models", &RawInitResp::models));
  }
};

struct RawCtrlResp {
  std::string subtype;
  std::string request_id;
  std::optional<RawInitResp> response;
  std::string error;
  json::Raw response_raw;  // the whole "response" payload, filled apart from the table
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("subtype", &RawCtrlResp::subtype), Field("request_id", &RawCtrlResp::request_id),
        Field("response", &RawCtrlResp::response), Field("error", &RawCtrlResp::error));
  }
};

struct RawLine {
  std::string kevro;  // "_kevro"
  std::string type;
  std::string subtype;
  std::optional<RawOrigin> origin;
  bool isReplay = false;
  std::string uuid;
  bool isSynthetic = false;
  std::vector<RawMCPServer> mcp_servers;
  std::vector<RawPluginError> plugin_errors;
  std::string cwd;
  std::string parent_tool_use_id;
  std::string session_id;
  std::string model;
  std::string claude_code_version;
  int64_t estimated_tokens = 0;
  std::string task_id;
  std::string task_type;
  bool is_backgrounded = false;
  std::string output_file;
  std::string tool_use_id;
  std::string description;
  std::string subagent_type;
  int64_t spawn_depth = 0;
  std::string status;
  std::string summary;
  std::string last_tool_name;
  std::optional<RawPatch> patch;
  std::optional<RawTaskUse> usage;
  std::optional<RawRateInfo> rate_limit_info;
  std::optional<RawMessage> message;
  json::Raw tool_use_result;  // read as a record only when it is an object
  std::optional<RawRequest> request;
  std::string request_id;
  std::optional<RawCtrlResp> response;
  std::string result;
  bool is_error = false;
  std::string key;
  std::string text;
  std::string error;
  std::optional<RawRateInfo> quotaLimits;
  std::optional<RawApiErrorParams> apiErrorParams;
  std::string stop_reason;
  double total_cost_usd = 0;
  int64_t duration_ms = 0;
  std::string workflow_name;
  json::Raw workflow_progress;
  std::map<std::string, RawModelUsage> modelUsage;
  // Result lines: "usage" read a second time in its result shape.
  std::optional<RawUsage> result_usage;

  static constexpr auto JsonFields() {
    using S = RawLine;
    return std::make_tuple(
        Field("_kevro", &S::kevro), Field("type", &S::type), Field("subtype", &S::subtype),
        Field("origin", &S::origin), Field("isReplay", &S::isReplay), Field("uuid", &S::uuid),
        Field("isSynthetic", &S::isSynthetic), Field("mcp_servers", &S::mcp_servers),
        Field("plugin_errors", &S::plugin_errors), Field("cwd", &S::cwd),
        Field("parent_tool_use_id", &S::parent_tool_use_id), Field("session_id", &S::session_id),
        Field("model", &S::model), Field("claude_code_version", &S::claude_code_version),
        Field("estimated_tokens", &S::estimated_tokens), Field("task_id", &S::task_id),
        Field("task_type", &S::task_type), Field("is_backgrounded", &S::is_backgrounded),
        Field("output_file", &S::output_file), Field("tool_use_id", &S::tool_use_id),
        Field("description", &S::description), Field("subagent_type", &S::subagent_type),
        Field("spawn_depth", &S::spawn_depth), Field("status", &S::status),
        Field("summary", &S::summary), Field("last_tool_name", &S::last_tool_name),
        Field("patch", &S::patch), Field("usage", &S::usage),
        Field("rate_limit_info", &S::rate_limit_info), Field("message", &S::message),
        Field("tool_use_result", &S::tool_use_result), Field("request", &S::request),
        Field("request_id", &S::request_id), Field("response", &S::response),
        Field("result", &S::result), Field("is_error", &S::is_error), Field("key", &S::key),
        Field("text", &S::text), Field("error", &S::error), Field("quotaLimits", &S::quotaLimits),
        Field("apiErrorParams", &S::apiErrorParams), Field("stop_reason", &S::stop_reason),
        Field("total_cost_usd", &S::total_cost_usd), Field("duration_ms", &S::duration_ms),
        Field("workflow_name", &S::workflow_name),
        Field("workflow_progress", &S::workflow_progress), Field("modelUsage", &S::modelUsage));
  }

  // The rate information of an assistant line with error "rate_limit".
  const RawRateInfo* AssistantRateInfo() const {
    if (error != "rate_limit") return nullptr;
    if (quotaLimits) return &*quotaLimits;
    if (apiErrorParams && apiErrorParams->rate_limit_info) return &*apiErrorParams->rate_limit_info;
    return nullptr;
  }
};

struct RawResultUsage {
  std::optional<RawUsage> usage;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("usage", &RawResultUsage::usage));
  }
};

struct RawToolRes {
  std::string stdout_text;
  std::string stderr_text;
  bool interrupted = false;
  std::string backgroundTaskId;
  static constexpr auto JsonFields() {
    using S = RawToolRes;
    return std::make_tuple(Field("stdout", &S::stdout_text), Field("stderr", &S::stderr_text),
                           Field("interrupted", &S::interrupted),
                           Field("backgroundTaskId", &S::backgroundTaskId));
  }
};

struct RawStreamDelta {
  std::string type;
  std::string text;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("type", &RawStreamDelta::type),
                           Field("text", &RawStreamDelta::text));
  }
};

struct RawStreamUsage {
  int64_t output_tokens = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("output_tokens", &RawStreamUsage::output_tokens));
  }
};

struct RawStreamInner {
  std::string type;
  std::optional<RawStreamDelta> delta;
  std::optional<RawStreamUsage> usage;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("type", &RawStreamInner::type),
                           Field("delta", &RawStreamInner::delta),
                           Field("usage", &RawStreamInner::usage));
  }
};

struct RawStreamEvent {
  RawStreamInner event;
  std::optional<std::string> parent_tool_use_id;
  std::optional<int64_t> ttft_ms;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("event", &RawStreamEvent::event),
                           Field("parent_tool_use_id", &RawStreamEvent::parent_tool_use_id),
                           Field("ttft_ms", &RawStreamEvent::ttft_ms));
  }
};

struct RawSuggestionRule {
  std::string toolName;
  std::string ruleContent;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("toolName", &RawSuggestionRule::toolName),
                           Field("ruleContent", &RawSuggestionRule::ruleContent));
  }
};

struct RawSuggestion {
  std::string type;
  std::vector<RawSuggestionRule> rules;
  std::string behavior;
  std::vector<std::string> directories;
  std::string mode;
  std::string destination;
  static constexpr auto JsonFields() {
    using S = RawSuggestion;
    return std::make_tuple(Field("type", &S::type), Field("rules", &S::rules),
                           Field("behavior", &S::behavior), Field("directories", &S::directories),
                           Field("mode", &S::mode), Field("destination", &S::destination));
  }
};

}  // namespace rorara::agent::claude
