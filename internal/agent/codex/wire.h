// The app server's JSON-RPC records as this adapter writes and reads them, with the files
// the Codex CLI keeps in its home folder. Member names are the app server's (camel case)
// or the CLI's (snake case), exactly. Private to this folder; the field tables live in
// wire_json.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace rorara::agent::codex {

// JSON-RPC frames.

struct RPCError {
  int64_t code = 0;
  std::string message;
  json::Raw data;  // empty: none
};

// Every incoming line: id and the payloads stay raw, so a null id is present ("null") and
// an absent one empty.
struct RPCFrame {
  std::string jsonrpc;
  json::Raw id;
  std::string method;
  json::Raw params;
  json::Raw result;
  std::optional<RPCError> error;
};

struct OutRequest {
  std::string jsonrpc = "2.0";
  uint64_t id = 0;
  std::string method;
  json::Raw params;  // empty: left out
};

struct OutNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  json::Raw params;  // empty: left out
};

struct OutResponse {
  std::string jsonrpc = "2.0";
  json::Raw id;      // the request's id text
  json::Raw result;  // empty: left out
  std::optional<RPCError> error;
};

// Handshake.

struct ClientInfo {
  std::string name;
  std::string title;
  std::string version;
};

struct InitializeParams {
  ClientInfo clientInfo;
  json::Raw capabilities;  // always null
};

struct InitializeResult {
  std::string userAgent;
};

struct ThreadStartParams {
  std::string cwd;
  std::string model;
  std::string sandbox;
  std::string approvalPolicy;
  std::map<std::string, json::Raw> config;
};

struct ThreadResumeParams {
  std::string threadId;
  std::string cwd;
  std::string model;
  std::string sandbox;
  std::string approvalPolicy;
  bool excludeTurns = true;
  std::map<std::string, json::Raw> config;
};

struct WireThread {
  std::string id;
  std::string cliVersion;
  std::string cwd;
  std::string model;
};

struct ThreadStartResult {
  WireThread thread;
  std::string model;
  std::string cwd;
};

struct ModelListParams {
  bool includeHidden = false;
};

// Turns.

// One input item of a turn. text is present for the text kind, even when empty.
struct UserInput {
  std::string type;
  std::optional<std::string> text;
  std::string url;
  std::string path;
  std::string name;
};

struct TurnSandbox {
  std::string type;
};

struct TurnStartParams {
  std::string threadId;
  std::vector<UserInput> input;
  std::string effort;
  std::string model;
  std::string approvalPolicy;
  std::optional<TurnSandbox> sandboxPolicy;
  std::string clientUserMessageId;
};

struct TurnRef {
  std::string id;
};

struct TurnStartResult {
  TurnRef turn;
};

struct TurnInterruptParams {
  std::string threadId;
  std::string turnId;
};

// Notifications.

struct TurnError {
  std::string message;
  json::Raw codexErrorInfo;
  json::Raw additionalDetails;
};

struct ErrorNotification {
  std::string threadId;
  std::string turnId;
  TurnError error;
  bool willRetry = false;
};

struct WarningNotification {
  std::string threadId;
  std::string message;
};

struct CommandAction {
  std::string type;
  std::string path;
  std::string query;
};

struct FileChangeKind {
  std::string type;
  std::string move_path;
};

struct FileChange {
  std::string path;
  FileChangeKind kind;
  std::string diff;
};

// One change of a file-change item as a tool call's input shows it.
struct ChangeInput {
  std::string path;
  std::string kind;
  std::string move_path;
};

struct ItemError {
  std::string message;
};

struct AgentState {
  std::string status;
  std::optional<std::string> message;
};

// One thread item as the app server sends it.
struct ThreadItem {
  std::map<std::string, json::Raw> parsedArguments;  // filled by the saved-session reader
  bool argumentsParsed = false;                      // not on the wire
  std::string id;
  std::string type;
  json::Raw content;
  std::string clientId;
  std::string text;
  std::vector<std::string> summary;
  std::string command;
  std::vector<CommandAction> commandActions;
  std::string cwd;
  std::optional<std::string> aggregatedOutput;
  std::optional<int64_t> exitCode;
  std::string status;
  std::vector<FileChange> changes;
  std::string server;
  std::string tool;
  json::Raw arguments;
  json::Raw result;
  std::optional<bool> success;
  std::optional<ItemError> error;
  std::optional<uint64_t> durationMs;
  std::string query;
  json::Raw results;
  std::string agentThreadId;
  std::string agentPath;
  std::string kind;
  std::string senderThreadId;
  std::vector<std::string> receiverThreadIds;
  std::map<std::string, AgentState> agentsStates;
  std::string prompt;
  std::string name;
  json::Raw output;
};

struct ItemNotification {
  std::string threadId;
  std::string turnId;
  ThreadItem item;
};

struct TurnInfo {
  std::string id;
  std::string status;
  std::optional<TurnError> error;
};

struct TurnNotification {
  std::string threadId;
  TurnInfo turn;
};

struct ThreadStatus {
  std::string type;
};

struct ThreadStatusNotification {
  std::string threadId;
  ThreadStatus status;
};

struct DeltaNotification {
  std::string threadId;
  std::string turnId;
  std::string itemId;
  std::string delta;
};

struct TokenBreakdown {
  int64_t inputTokens = 0;
  int64_t cachedInputTokens = 0;
  int64_t cacheWriteInputTokens = 0;
  int64_t outputTokens = 0;
  int64_t reasoningOutputTokens = 0;
  int64_t totalTokens = 0;
};

struct TokenUsage {
  TokenBreakdown last;
  TokenBreakdown total;
  std::optional<int64_t> modelContextWindow;
};

struct TokenUsageNotification {
  std::string threadId;
  std::string turnId;
  TokenUsage tokenUsage;
};

// Account limits.

struct RateLimitWindow {
  double usedPercent = 0;
  std::optional<int64_t> resetsAt;
  std::optional<int64_t> windowDurationMins;
};

struct RateLimits {
  std::optional<std::string> limitName;
  std::string limitId;
  json::Raw credits;  // checked by hand: absent, null or an object
  std::optional<std::string> planType;
  std::optional<RateLimitWindow> primary;
  std::optional<RateLimitWindow> secondary;
};

struct RateLimitSnapshot {
  RateLimits rateLimits;
};

// Models.

struct ModelEntry {
  std::string id;
  std::string model;
  std::string displayName;
  std::string description;
  bool hidden = false;
  int64_t contextWindow = 0;
};

struct ModelListResponse {
  std::vector<ModelEntry> data;
  json::Raw nextCursor;
};

struct CachedModel {
  std::string slug;
  std::string display_name;
  std::string description;
  std::string visibility;
  int64_t context_window = 0;
};

struct ModelsCache {
  std::vector<CachedModel> models;
};

// The session index.

struct SessionIndexLine {
  std::string id;
  std::string thread_name;
  std::string updated_at;
};

}  // namespace rorara::agent::codex

RORARA_JSON_CODEC(rorara::agent::codex::RPCError);
RORARA_JSON_CODEC(rorara::agent::codex::RPCFrame);
RORARA_JSON_CODEC(rorara::agent::codex::OutRequest);
RORARA_JSON_CODEC(rorara::agent::codex::OutNotification);
RORARA_JSON_CODEC(rorara::agent::codex::OutResponse);
RORARA_JSON_CODEC(rorara::agent::codex::ClientInfo);
RORARA_JSON_CODEC(rorara::agent::codex::InitializeParams);
RORARA_JSON_CODEC(rorara::agent::codex::InitializeResult);
RORARA_JSON_CODEC(rorara::agent::codex::ThreadStartParams);
RORARA_JSON_CODEC(rorara::agent::codex::ThreadResumeParams);
RORARA_JSON_CODEC(rorara::agent::codex::WireThread);
RORARA_JSON_CODEC(rorara::agent::codex::ThreadStartResult);
RORARA_JSON_CODEC(rorara::agent::codex::ModelListParams);
RORARA_JSON_CODEC(rorara::agent::codex::UserInput);
RORARA_JSON_CODEC(rorara::agent::codex::TurnSandbox);
RORARA_JSON_CODEC(rorara::agent::codex::TurnStartParams);
RORARA_JSON_CODEC(rorara::agent::codex::TurnRef);
RORARA_JSON_CODEC(rorara::agent::codex::TurnStartResult);
RORARA_JSON_CODEC(rorara::agent::codex::TurnInterruptParams);
RORARA_JSON_CODEC(rorara::agent::codex::TurnError);
RORARA_JSON_CODEC(rorara::agent::codex::ErrorNotification);
RORARA_JSON_CODEC(rorara::agent::codex::WarningNotification);
RORARA_JSON_CODEC(rorara::agent::codex::CommandAction);
RORARA_JSON_CODEC(rorara::agent::codex::FileChangeKind);
RORARA_JSON_CODEC(rorara::agent::codex::FileChange);
RORARA_JSON_CODEC(rorara::agent::codex::ChangeInput);
RORARA_JSON_CODEC(rorara::agent::codex::ItemError);
RORARA_JSON_CODEC(rorara::agent::codex::AgentState);
RORARA_JSON_CODEC(rorara::agent::codex::ThreadItem);
RORARA_JSON_CODEC(rorara::agent::codex::ItemNotification);
RORARA_JSON_CODEC(rorara::agent::codex::TurnInfo);
RORARA_JSON_CODEC(rorara::agent::codex::TurnNotification);
RORARA_JSON_CODEC(rorara::agent::codex::ThreadStatus);
RORARA_JSON_CODEC(rorara::agent::codex::ThreadStatusNotification);
RORARA_JSON_CODEC(rorara::agent::codex::DeltaNotification);
RORARA_JSON_CODEC(rorara::agent::codex::TokenBreakdown);
RORARA_JSON_CODEC(rorara::agent::codex::TokenUsage);
RORARA_JSON_CODEC(rorara::agent::codex::TokenUsageNotification);
RORARA_JSON_CODEC(rorara::agent::codex::RateLimitWindow);
RORARA_JSON_CODEC(rorara::agent::codex::RateLimits);
RORARA_JSON_CODEC(rorara::agent::codex::RateLimitSnapshot);
RORARA_JSON_CODEC(rorara::agent::codex::ModelEntry);
RORARA_JSON_CODEC(rorara::agent::codex::ModelListResponse);
RORARA_JSON_CODEC(rorara::agent::codex::CachedModel);
RORARA_JSON_CODEC(rorara::agent::codex::ModelsCache);
RORARA_JSON_CODEC(rorara::agent::codex::SessionIndexLine);
