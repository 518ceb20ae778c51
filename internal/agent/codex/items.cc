// Thread items to agent events: every piece of a turn, once when it starts and once when
// it completes.
#include <fmt/format.h>

#include "internal/agent/codex/parser.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"

namespace rorara::agent::codex {
namespace {

Event Make(std::string type, int64_t at) {
  Event ev;
  ev.type = std::move(type);
  ev.at = at;
  return ev;
}

json::Raw Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s, false);
  return json::Raw{std::move(out)};
}

std::optional<json::Document> ParseDoc(std::string_view raw) {
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc.ok()) return std::nullopt;
  return std::move(*doc);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> actionSummaries(const std::vector<CommandAction>& actions) {
  std::vector<std::string> out;
  for (const CommandAction& a : actions) {
    if (!a.query.empty()) {
      out.push_back(a.type + " " + a.query);
    } else if (!a.path.empty()) {
      out.push_back(a.type + " " + a.path);
    } else {
      out.push_back(a.type);
    }
  }
  return out;
}

}  // namespace

ItemKind itemKind(std::string_view type) {
  if (type == "commandExecution" || type == "fileChange" || type == "mcpToolCall" ||
      type == "dynamicToolCall" || type == "webSearch" || type == "sleep") {
    return ItemKind::kToolCall;
  }
  if (type == "userMessage") return ItemKind::kUserMessage;
  if (type == "agentMessage") return ItemKind::kAssistantMessage;
  if (type == "reasoning") return ItemKind::kReasoning;
  if (type == "plan") return ItemKind::kPlan;
  if (type == "functionCallOutput") return ItemKind::kToolOutput;
  if (type == "subAgentActivity") return ItemKind::kSubAgent;
  if (type == "extension" || type == "imageView" || type == "hookPrompt" ||
      type == "imageGeneration" || type == "contextCompaction" || type == "enteredReviewMode" ||
      type == "exitedReviewMode" || type == "collabAgentToolCall") {
    return ItemKind::kIgnored;
  }
  return ItemKind::kUnsupported;
}

bool isToolItem(std::string_view type) { return itemKind(type) == ItemKind::kToolCall; }

std::vector<std::string> contentTexts(std::string_view raw) {
  if (raw.empty()) return {};
  std::optional<json::Document> doc = ParseDoc(raw);
  if (!doc) return {std::string(raw)};
  json::Value v = doc->root();
  if (v.IsString()) return {std::string(v.String())};
  if (v.IsNull()) return {std::string()};
  if (v.IsArray()) {
    std::vector<std::string> out;
    for (json::Value item : v.items()) {
      if (item.IsObject()) {
        std::optional<json::Value> text = item.Find("text");
        if (text && text->IsString() && !text->String().empty()) {
          out.emplace_back(text->String());
          continue;
        }
      }
      out.emplace_back(item.raw());
    }
    return out;
  }
  return {std::string(v.raw())};
}

std::string contentText(std::string_view raw) { return Join(contentTexts(raw), "\n"); }

bool noContentItems(std::string_view raw) {
  if (raw.empty()) return true;
  std::optional<json::Document> doc = ParseDoc(raw);
  if (!doc) return false;
  json::Value v = doc->root();
  return v.IsNull() || (v.IsArray() && v.size() == 0);
}

std::vector<std::string> mcpResultTexts(std::string_view raw) {
  if (raw.empty()) return {};
  std::optional<json::Document> doc = ParseDoc(raw);
  if (doc && doc->root().IsObject()) {
    json::Value v = doc->root();
    std::optional<json::Value> content = v.Find("content");
    std::optional<json::Value> structured = v.Find("structuredContent");
    std::string_view content_raw = content ? content->raw() : std::string_view();
    if (noContentItems(content_raw) && structured && !structured->IsNull()) {
      return {std::string(structured->raw())};
    }
    if (content) return contentTexts(content_raw);
  }
  return contentTexts(raw);
}

std::optional<std::map<std::string, json::Raw>> argumentsObject(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  std::optional<json::Document> doc = ParseDoc(raw);
  if (!doc) return std::nullopt;
  std::map<std::string, json::Raw> out;
  json::Value v = doc->root();
  if (v.IsObject()) {
    for (json::Member m : v.members())
      out[std::string(m.key)] = json::Raw{std::string(m.value.raw())};
  } else {
    out["arguments"] = json::Raw{std::string(v.raw())};
  }
  return out;
}

std::string changePaths(const std::vector<FileChange>& changes) {
  std::vector<std::string> paths;
  for (const FileChange& c : changes) paths.push_back(c.path);
  return Join(paths, ", ");
}

std::string changeDiffs(const std::vector<FileChange>& changes) {
  std::vector<std::string> diffs;
  for (const FileChange& c : changes) {
    if (!c.diff.empty()) diffs.push_back(c.diff);
  }
  return Join(diffs, "\n");
}

void Parser::markQuestionItem(const std::string& item_id) {
  if (item_id.empty() || question_items_.count(item_id)) return;
  if (boundedWorker && question_items_.size() >= kWorkerQuestionItems) {
    questionOverflow = true;
    return;
  }
  question_items_.insert(item_id);
}

bool Parser::questionItem(const ThreadItem& item) {
  if (questionOverflow && (item.type == "dynamicToolCall" || item.type == "functionCallOutput")) {
    return true;
  }
  if (item.tool == "request_user_input" || item.name == "request_user_input") {
    markQuestionItem(item.id);
    return true;
  }
  return !item.id.empty() && question_items_.count(item.id) > 0;
}

std::map<std::string, json::Raw> Parser::itemArguments(const ThreadItem& item) {
  if (item.argumentsParsed) return item.parsedArguments;
  std::optional<std::map<std::string, json::Raw>> obj = argumentsObject(item.arguments.text);
  return obj ? std::move(*obj) : std::map<std::string, json::Raw>{};
}

Event Parser::toolCall(const ThreadItem& item) {
  const bool question = questionItem(item);
  if (item.type == "sleep" && !question) return sleepCall(item);
  Event ev = Make("tool.call", now());
  ev.call_id = item.id;
  if (question) {
    ev.name = "request_user_input";
    ev.summary = "Question";
    return ev;
  }
  if (item.type == "commandExecution") {
    ev.name = "Bash";
    ev.summary = item.command;
    ev.input["command"] = Quoted(item.command);
    if (!item.cwd.empty()) ev.input["cwd"] = Quoted(item.cwd);
    if (!item.commandActions.empty()) {
      Result<std::string> list = json::Encode(actionSummaries(item.commandActions));
      if (list.ok()) ev.input["actions"] = json::Raw{std::move(*list)};
    }
  } else if (item.type == "fileChange") {
    ev.name = "Edit";
    ev.summary = changePaths(item.changes);
    std::vector<ChangeInput> changes;
    for (const FileChange& c : item.changes) {
      changes.push_back(ChangeInput{c.path, c.kind.type, c.kind.move_path});
    }
    Result<std::string> list = json::Encode(changes);
    if (list.ok()) ev.input["changes"] = json::Raw{std::move(*list)};
  } else if (item.type == "mcpToolCall") {
    ev.name = item.server + "/" + item.tool;
    ev.summary = item.tool;
    ev.input = itemArguments(item);
  } else if (item.type == "dynamicToolCall") {
    ev.name = item.tool;
    ev.summary = item.tool;
    ev.input = itemArguments(item);
  } else if (item.type == "webSearch") {
    ev.name = "WebSearch";
    ev.summary = item.query;
    ev.input["query"] = Quoted(item.query);
  }
  return ev;
}

OutputBuffer Parser::takeBuffer(const std::string& id) {
  auto it = outputs_.find(id);
  if (it == outputs_.end()) return {};
  OutputBuffer b = std::move(it->second);
  outputs_.erase(it);
  return b;
}

Event Parser::toolResult(const ThreadItem& item) {
  Event ev = Make("tool.result", now());
  ev.call_id = item.id;
  if (questionItem(item)) {
    ev.ok = true;
    ev.output = "Question answered";
    return ev;
  }
  std::string output;
  bool ok = false;
  bool truncated = false;
  if (item.type == "commandExecution") {
    OutputBuffer buf = takeBuffer(item.id);
    output = item.aggregatedOutput ? *item.aggregatedOutput : buf.text;
    truncated = buf.truncated;
    ok = item.status == "completed" && item.exitCode && *item.exitCode == 0;
    ev.interrupted = item.status == "declined" || item.status == "interrupted";
  } else if (item.type == "fileChange") {
    OutputBuffer buf = takeBuffer(item.id);
    output = changeDiffs(item.changes);
    if (output.empty()) output = buf.text;
    truncated = buf.truncated;
    ok = item.status == "completed";
    ev.interrupted = item.status == "declined";
  } else if (item.type == "mcpToolCall") {
    if (item.error) {
      output = item.error->message;
    } else {
      auto [texts, outcome] =
          SplitOutcome(IsKevroServer(item.server), mcpResultTexts(item.result.text));
      output = Join(texts, "\n");
      ev.tool_outcome = std::move(outcome);
    }
    ok = item.status == "completed" && !item.error;
  } else if (item.type == "dynamicToolCall") {
    output = contentText(item.result.text);
    ok = item.success ? *item.success : item.status == "completed";
  } else if (item.type == "webSearch") {
    output = contentText(item.results.text);
    ok = true;
  } else if (item.type == "sleep") {
    output = "Wait ended";
    ok = true;
  }
  auto [capped, cut] = CapOutput(output);
  ev.output = std::move(capped);
  ev.truncated = truncated || cut;
  ev.ok = ok;
  return ev;
}

std::vector<Event> Parser::userMessage(const ThreadItem& item) {
  if (!item.clientId.empty()) return {};
  std::vector<std::string> texts;
  if (!item.content.text.empty()) {
    std::optional<json::Document> doc = ParseDoc(item.content.text);
    if (!doc || !(doc->root().IsArray() || doc->root().IsNull())) {
      debug("codex: user message content not an array");
      return {};
    }
    for (json::Value part : doc->root().items()) {
      if (!part.IsObject()) continue;
      std::optional<json::Value> type = part.Find("type");
      std::optional<json::Value> text = part.Find("text");
      if (type && type->IsString() && type->String() == "text" && text && text->IsString()) {
        texts.emplace_back(text->String());
      }
    }
  }
  if (texts.empty()) return {};
  Event ev = Make("message.user", now());
  ev.text = Join(texts, "\n");
  return {std::move(ev)};
}

std::string Parser::reasoningText(const ThreadItem& item) {
  if (!item.summary.empty()) return Join(item.summary, "\n");
  if (item.content.text.empty()) return {};
  std::optional<json::Document> doc = ParseDoc(item.content.text);
  if (doc && doc->root().IsNull()) return {};
  std::vector<std::string> parts;
  bool ok = doc && doc->root().IsArray();
  if (ok) {
    for (json::Value v : doc->root().items()) {
      if (!v.IsString()) {
        ok = false;
        break;
      }
      parts.emplace_back(v.String());
    }
  }
  if (!ok) {
    debug("codex: reasoning content not an array of strings");
    return {};
  }
  return Join(parts, "\n");
}

std::vector<Event> Parser::completedBlock(const std::string& kind, const std::string& text) {
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return {};
  Event ev = Make("message.assistant", now());
  ev.blocks.push_back(Block{kind, text, 0});
  ev.streaming = false;
  return {std::move(ev)};
}

std::vector<Event> Parser::functionCallOutput(const ThreadItem& item) {
  if (questionItem(item)) return {};
  auto it = calls_.find(item.id);
  if (it == calls_.end()) {
    debug(fmt::format("codex: functionCallOutput {} for {} answers no call this thread opened",
                      item.id, Quote(item.name)));
    return {};
  }
  calls_.erase(it);
  Event ev = Make("tool.result", now());
  ev.call_id = item.id;
  ev.ok = true;
  auto [capped, cut] = CapOutput(contentText(item.output.text));
  ev.output = std::move(capped);
  ev.truncated = cut;
  return {std::move(ev)};
}

std::vector<Event> Parser::subAgent(const ThreadItem& item) {
  if (item.kind == "started") {
    Event ev = Make("subagent.started", now());
    ev.task_id = item.agentThreadId;
    ev.description = item.agentPath;
    return {std::move(ev)};
  }
  if (item.kind == "completed" || item.kind == "interrupted") {
    Event ev = Make("subagent.finished", now());
    ev.task_id = item.agentThreadId;
    ev.status = item.kind;
    return {std::move(ev)};
  }
  debug(fmt::format("codex: dropping subagent activity kind {}", Quote(item.kind)));
  return {};
}

std::vector<Event> Parser::itemStarted(const ThreadItem& item) {
  if (!isToolItem(item.type)) return {};
  Event ev = toolCall(item);
  calls_[item.id] = ev.summary;
  return {std::move(ev)};
}

std::vector<Event> Parser::itemCompleted(const ThreadItem& item) {
  switch (itemKind(item.type)) {
    case ItemKind::kToolCall: {
      std::vector<Event> out{toolResult(item)};
      calls_.erase(item.id);
      mcp_calls_.erase(item.id);
      if (item.type == "commandExecution" && item.status == "failed" && !item.exitCode &&
          !sandbox_reported_) {
        std::string_view output = item.aggregatedOutput ? std::string_view(*item.aggregatedOutput)
                                                        : std::string_view(out[0].output);
        if (sandboxSetupError(output)) {
          sandbox_reported_ = true;
          out.push_back(sandboxSetupFailure(false));
        }
      }
      return out;
    }
    case ItemKind::kUserMessage:
      return userMessage(item);
    case ItemKind::kAssistantMessage: {
      Event ev = Make("message.assistant", now());
      ev.blocks.push_back(Block{"text", item.text, 0});
      ev.streaming = false;
      return {std::move(ev)};
    }
    case ItemKind::kReasoning:
      return completedBlock("thinking", reasoningText(item));
    case ItemKind::kPlan:
      return completedBlock("thinking", item.text);
    case ItemKind::kToolOutput:
      return functionCallOutput(item);
    case ItemKind::kSubAgent:
      return subAgent(item);
    case ItemKind::kIgnored:
      return {};
    case ItemKind::kUnsupported:
      debug(fmt::format("codex: dropping unknown item type {}", Quote(item.type)));
      return {};
  }
  return {};
}

}  // namespace rorara::agent::codex
