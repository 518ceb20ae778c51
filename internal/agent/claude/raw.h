// The CLI's stream-JSON line records as the parser reads them. Private to this folder's
// .cc files: the parser and the transcript reader share them. Their field tables are in
// raw_json.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace rorara::agent::claude {

struct RawOrigin {
  std::string kind;
  RORARA_JSON_RECORD(RawOrigin);
};

struct RawMCPServer {
  std::string name;
  std::string status;
  RORARA_JSON_RECORD(RawMCPServer);
};

struct RawPluginError {
  std::string path;
  RORARA_JSON_RECORD(RawPluginError);
};

struct RawPatch {
  std::string status;
  int64_t end_time = 0;
  RORARA_JSON_RECORD(RawPatch);
};

struct RawTaskUse {
  int64_t total_tokens = 0;
  int64_t tool_uses = 0;
  int64_t duration_ms = 0;
  RORARA_JSON_RECORD(RawTaskUse);
};

struct RawUnifiedWindow {
  double utilization = 0;
  int64_t resetsAt = 0;
  RORARA_JSON_RECORD(RawUnifiedWindow);
};

struct RawRateInfo {
  std::string status;
  int64_t resetsAt = 0;
  std::string rateLimitType;
  std::string overageStatus;
  bool isUsingOverage = false;
  std::map<std::string, RawUnifiedWindow> unifiedWindows;
  RORARA_JSON_RECORD(RawRateInfo);
};

struct RawApiErrorParams {
  std::optional<RawRateInfo> rate_limit_info;
  RORARA_JSON_RECORD(RawApiErrorParams);
};

struct RawThinkingDetails {
  int64_t thinking_tokens = 0;
  RORARA_JSON_RECORD(RawThinkingDetails);
};

struct RawCacheCreation {
  int64_t ephemeral_5m_input_tokens = 0;
  int64_t ephemeral_1h_input_tokens = 0;
  RORARA_JSON_RECORD(RawCacheCreation);
};

struct RawUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  std::optional<RawThinkingDetails> output_tokens_details;
  std::optional<RawCacheCreation> cache_creation;
  RORARA_JSON_RECORD(RawUsage);
};

struct RawMessage {
  std::string id;
  std::string role;
  std::string model;
  json::Raw content;
  std::optional<RawUsage> usage;
  RORARA_JSON_RECORD(RawMessage);
};

struct RawSource {
  std::string type;
  std::string media_type;
  std::string data;
  RORARA_JSON_RECORD(RawSource);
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
  RORARA_JSON_RECORD(RawBlock);
};

struct RawModelUsage {
  int64_t contextWindow = 0;
  std::string canonicalModel;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t cacheReadInputTokens = 0;
  int64_t cacheCreationInputTokens = 0;
  std::optional<double> costUSD;
  RORARA_JSON_RECORD(RawModelUsage);
};

struct RawRequest {
  std::string subtype;
  std::string tool_name;
  std::string display_name;
  std::optional<std::map<std::string, json::Raw>> input;
  std::string description;
  std::vector<json::Raw> permission_suggestions;
  std::string tool_use_id;
  RORARA_JSON_RECORD(RawRequest);
};

struct RawInitCommand {
  std::string name;
  std::string description;
  std::string argumentHint;
  RORARA_JSON_RECORD(RawInitCommand);
};

struct RawInitModel {
  std::string value;
  std::string displayName;
  std::string description;
  bool supportsFastMode = false;
  RORARA_JSON_RECORD(RawInitModel);
};

struct RawInitResp {
  std::vector<RawInitCommand> commands;
  std::vector<RawInitModel> models;
  RORARA_JSON_RECORD(RawInitResp);
};

struct RawCtrlResp {
  std::string subtype;
  std::string request_id;
  std::optional<RawInitResp> response;
  std::string error;
  json::Raw response_raw;  // the whole "response" payload, filled apart from the table
  RORARA_JSON_RECORD(RawCtrlResp);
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

  RORARA_JSON_RECORD(RawLine);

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
  RORARA_JSON_RECORD(RawResultUsage);
};

struct RawToolRes {
  std::string stdout_text;
  std::string stderr_text;
  bool interrupted = false;
  std::string backgroundTaskId;
  RORARA_JSON_RECORD(RawToolRes);
};

struct RawStreamDelta {
  std::string type;
  std::string text;
  RORARA_JSON_RECORD(RawStreamDelta);
};

struct RawStreamUsage {
  int64_t output_tokens = 0;
  RORARA_JSON_RECORD(RawStreamUsage);
};

struct RawStreamInner {
  std::string type;
  std::optional<RawStreamDelta> delta;
  std::optional<RawStreamUsage> usage;
  RORARA_JSON_RECORD(RawStreamInner);
};

struct RawStreamEvent {
  RawStreamInner event;
  std::optional<std::string> parent_tool_use_id;
  std::optional<int64_t> ttft_ms;
  RORARA_JSON_RECORD(RawStreamEvent);
};

struct RawSuggestionRule {
  std::string toolName;
  std::string ruleContent;
  RORARA_JSON_RECORD(RawSuggestionRule);
};

struct RawSuggestion {
  std::string type;
  std::vector<RawSuggestionRule> rules;
  std::string behavior;
  std::vector<std::string> directories;
  std::string mode;
  std::string destination;
  RORARA_JSON_RECORD(RawSuggestion);
};

}  // namespace rorara::agent::claude
