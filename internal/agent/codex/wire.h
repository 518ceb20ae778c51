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
  RORARA_JSON_RECORD(RPCError);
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
  RORARA_JSON_RECORD(RPCFrame);
};

struct OutRequest {
  std::string jsonrpc = "2.0";
  uint64_t id = 0;
  std::string method;
  json::Raw params;  // empty: left out
  RORARA_JSON_RECORD(OutRequest);
};

struct OutNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  json::Raw params;  // empty: left out
  RORARA_JSON_RECORD(OutNotification);
};

struct OutResponse {
  std::string jsonrpc = "2.0";
  json::Raw id;      // the request's id text
  json::Raw result;  // empty: left out
  std::optional<RPCError> error;
  RORARA_JSON_RECORD(OutResponse);
};

// Handshake.

struct ClientInfo {
  std::string name;
  std::string title;
  std::string version;
  RORARA_JSON_RECORD(ClientInfo);
};

struct InitializeParams {
  ClientInfo clientInfo;
  json::Raw capabilities;  // always null
  RORARA_JSON_RECORD(InitializeParams);
};

struct InitializeResult {
  std::string userAgent;
  RORARA_JSON_RECORD(InitializeResult);
};

struct ThreadStartParams {
  std::string cwd;
  std::string model;
  std::string sandbox;
  std::string approvalPolicy;
  std::map<std::string, json::Raw> config;
  RORARA_JSON_RECORD(ThreadStartParams);
};

struct ThreadResumeParams {
  std::string threadId;
  std::string cwd;
  std::string model;
  std::string sandbox;
  std::string approvalPolicy;
  bool excludeTurns = true;
  std::map<std::string, json::Raw> config;
  RORARA_JSON_RECORD(ThreadResumeParams);
};

struct WireThread {
  std::string id;
  std::string cliVersion;
  std::string cwd;
  std::string model;
  RORARA_JSON_RECORD(WireThread);
};

struct ThreadStartResult {
  WireThread thread;
  std::string model;
  std::string cwd;
  RORARA_JSON_RECORD(ThreadStartResult);
};

struct ModelListParams {
  bool includeHidden = false;
  RORARA_JSON_RECORD(ModelListParams);
};

// Turns.

// One input item of a turn. text is present for the text kind, even when empty.
struct UserInput {
  std::string type;
  std::optional<std::string> text;
  std::string url;
  std::string path;
  std::string name;
  RORARA_JSON_RECORD(UserInput);
};

struct TurnSandbox {
  std::string type;
  RORARA_JSON_RECORD(TurnSandbox);
};

struct TurnStartParams {
  std::string threadId;
  std::vector<UserInput> input;
  std::string effort;
  std::string model;
  std::string approvalPolicy;
  std::optional<TurnSandbox> sandboxPolicy;
  std::string clientUserMessageId;
  RORARA_JSON_RECORD(TurnStartParams);
};

struct TurnRef {
  std::string id;
  RORARA_JSON_RECORD(TurnRef);
};

struct TurnStartResult {
  TurnRef turn;
  RORARA_JSON_RECORD(TurnStartResult);
};

struct TurnSteerParams {
  std::string threadId;
  std::vector<UserInput> input;
  std::string expectedTurnId;
  std::string clientUserMessageId;
  RORARA_JSON_RECORD(TurnSteerParams);
};

struct TurnSteerResult {
  std::string turnId;
  RORARA_JSON_RECORD(TurnSteerResult);
};

struct TurnInterruptParams {
  std::string threadId;
  std::string turnId;
  RORARA_JSON_RECORD(TurnInterruptParams);
};

// Notifications.

struct TurnError {
  std::string message;
  json::Raw codexErrorInfo;
  json::Raw additionalDetails;
  RORARA_JSON_RECORD(TurnError);
};

struct ErrorNotification {
  std::string threadId;
  std::string turnId;
  TurnError error;
  bool willRetry = false;
  RORARA_JSON_RECORD(ErrorNotification);
};

struct WarningNotification {
  std::string threadId;
  std::string message;
  RORARA_JSON_RECORD(WarningNotification);
};

struct CommandAction {
  std::string type;
  std::string path;
  std::string query;
  RORARA_JSON_RECORD(CommandAction);
};

struct FileChangeKind {
  std::string type;
  std::string move_path;
  RORARA_JSON_RECORD(FileChangeKind);
};

struct FileChange {
  std::string path;
  FileChangeKind kind;
  std::string diff;
  RORARA_JSON_RECORD(FileChange);
};

// One change of a file-change item as a tool call's input shows it.
struct ChangeInput {
  std::string path;
  std::string kind;
  std::string move_path;
  RORARA_JSON_RECORD(ChangeInput);
};

struct ItemError {
  std::string message;
  RORARA_JSON_RECORD(ItemError);
};

struct AgentState {
  std::string status;
  std::optional<std::string> message;
  RORARA_JSON_RECORD(AgentState);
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
  RORARA_JSON_RECORD(ThreadItem);
};

struct ItemNotification {
  std::string threadId;
  std::string turnId;
  ThreadItem item;
  RORARA_JSON_RECORD(ItemNotification);
};

struct TurnInfo {
  std::string id;
  std::string status;
  std::optional<TurnError> error;
  RORARA_JSON_RECORD(TurnInfo);
};

struct TurnNotification {
  std::string threadId;
  TurnInfo turn;
  RORARA_JSON_RECORD(TurnNotification);
};

struct ThreadStatus {
  std::string type;
  RORARA_JSON_RECORD(ThreadStatus);
};

struct ThreadStatusNotification {
  std::string threadId;
  ThreadStatus status;
  RORARA_JSON_RECORD(ThreadStatusNotification);
};

struct DeltaNotification {
  std::string threadId;
  std::string turnId;
  std::string itemId;
  std::string delta;
  RORARA_JSON_RECORD(DeltaNotification);
};

struct TokenBreakdown {
  int64_t inputTokens = 0;
  int64_t cachedInputTokens = 0;
  int64_t cacheWriteInputTokens = 0;
  int64_t outputTokens = 0;
  int64_t reasoningOutputTokens = 0;
  int64_t totalTokens = 0;
  RORARA_JSON_RECORD(TokenBreakdown);
};

struct TokenUsage {
  TokenBreakdown last;
  TokenBreakdown total;
  std::optional<int64_t> modelContextWindow;
  RORARA_JSON_RECORD(TokenUsage);
};

struct TokenUsageNotification {
  std::string threadId;
  std::string turnId;
  TokenUsage tokenUsage;
  RORARA_JSON_RECORD(TokenUsageNotification);
};

// Account limits.

struct RateLimitWindow {
  double usedPercent = 0;
  std::optional<int64_t> resetsAt;
  std::optional<int64_t> windowDurationMins;
  RORARA_JSON_RECORD(RateLimitWindow);
};

struct RateLimits {
  std::optional<std::string> limitName;
  std::string limitId;
  json::Raw credits;  // checked by hand: absent, null or an object
  std::optional<std::string> planType;
  std::optional<RateLimitWindow> primary;
  std::optional<RateLimitWindow> secondary;
  RORARA_JSON_RECORD(RateLimits);
};

struct RateLimitSnapshot {
  RateLimits rateLimits;
  RORARA_JSON_RECORD(RateLimitSnapshot);
};

// Models.

struct ModelEntry {
  std::string id;
  std::string model;
  std::string displayName;
  std::string description;
  bool hidden = false;
  int64_t contextWindow = 0;
  RORARA_JSON_RECORD(ModelEntry);
};

struct ModelListResponse {
  std::vector<ModelEntry> data;
  json::Raw nextCursor;
  RORARA_JSON_RECORD(ModelListResponse);
};

struct CachedModel {
  std::string slug;
  std::string display_name;
  std::string description;
  std::string visibility;
  int64_t context_window = 0;
  RORARA_JSON_RECORD(CachedModel);
};

struct ModelsCache {
  std::vector<CachedModel> models;
  RORARA_JSON_RECORD(ModelsCache);
};

// The session index.

struct SessionIndexLine {
  std::string id;
  std::string thread_name;
  std::string updated_at;
  RORARA_JSON_RECORD(SessionIndexLine);
};

// Rollout lines, as far as listings read them.

struct RolloutLine {
  std::string timestamp;
  std::string type;
  json::Raw payload;
  RORARA_JSON_RECORD(RolloutLine);
};

struct SessionMetaPayload {
  std::string id;
  std::string cwd;
  std::string cli_version;
  RORARA_JSON_RECORD(SessionMetaPayload);
};

struct EventMsgPayload {
  std::string type;
  json::Raw item;
  RORARA_JSON_RECORD(EventMsgPayload);
};

struct SavedText {
  std::string text;
  RORARA_JSON_RECORD(SavedText);
};

struct SavedPromptItem {
  std::string type;
  std::vector<SavedText> content;
  RORARA_JSON_RECORD(SavedPromptItem);
};

// Saved threads.

struct ThreadDeleteParams {
  std::string threadId;
  RORARA_JSON_RECORD(ThreadDeleteParams);
};

struct ThreadSetNameParams {
  std::string threadId;
  std::string name;
  RORARA_JSON_RECORD(ThreadSetNameParams);
};

}  // namespace rorara::agent::codex
