#include <fmt/format.h>

#include <variant>

#include "internal/agent/codex/review.h"
#include "internal/agent/support.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace rorara::agent::codex {
namespace {

constexpr std::string_view kFallbackSummary = "Codex action";

// One member of a core action: a text to encode, or JSON kept as received.
struct CoreMember {
  std::string key;
  std::string value;
  bool raw = false;
};

class Action {
 public:
  explicit Action(json::Value root) : root_(root) {}

  // The member's JSON text as received; empty when it is missing.
  std::string Raw(std::string_view key) const {
    std::optional<json::Value> v = root_.Find(key);
    return v ? std::string(v->raw()) : std::string();
  }
  bool Has(std::string_view key) const { return root_.Find(key).has_value(); }
  // The member as a JSON string; empty when it is missing or not a string.
  std::string Text(std::string_view key) const {
    std::optional<json::Value> v = root_.Find(key);
    return v && v->IsString() ? std::string(v->String()) : std::string();
  }
  std::optional<std::vector<std::string>> List(std::string_view key) const {
    std::optional<json::Value> v = root_.Find(key);
    if (!v || !v->IsArray()) return std::nullopt;
    std::vector<std::string> out;
    for (json::Value item : v->items()) {
      if (!item.IsString()) return std::nullopt;
      out.emplace_back(item.String());
    }
    return out;
  }

 private:
  json::Value root_;
};

// The core object encoded, or none when a required member is missing.
std::optional<std::string> encodeCore(const std::vector<CoreMember>& members) {
  json::Writer w(json::EncodeOptions{.escape_html = false});
  w.BeginObject();
  for (const CoreMember& m : members) {
    if (m.value.empty()) return std::nullopt;
    w.Key(m.key);
    if (!m.raw) {
      w.String(m.value);
    } else if (w.RawValue(m.value)) {
      return std::nullopt;
    }
  }
  w.EndObject();
  return w.Take();
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string summaryLine(std::string_view text) {
  std::string line = DisplayLine(text, 0);
  if (RuneCount(line) <= static_cast<size_t>(kReviewSummaryMax)) return line;
  std::string cut(ClipRunes(line, kReviewSummaryMax - 1));
  cut += "\u2026";
  return cut;
}

std::string patchSummary(const std::vector<std::string>& files) {
  if (files.empty()) return "Edit files";
  if (files.size() == 1) return "Edit 1 file: " + files.front();
  return fmt::format("Edit {} files: {}", files.size(), files.front());
}

std::string snakeCase(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    text.remove_prefix(r.size);
    if (IsCategory(r.rune, "Lu")) {
      out += '_';
      AppendRune(out, LowerRune(r.rune));
    } else {
      AppendRune(out, r.rune);
    }
  }
  return out;
}

std::string jsonList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "null";
  json::Writer w(json::EncodeOptions{.escape_html = false});
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
  return w.Take();
}

ReviewedAction reviewAction(std::string_view raw) {
  ReviewedAction out;
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc.ok() || !doc->root().IsObject()) {
    out.summary = kFallbackSummary;
    return out;
  }
  const Action a(doc->root());
  const std::string kind = a.Text("type");
  std::string summary;
  std::vector<std::string> lines;
  std::optional<std::vector<CoreMember>> core;
  if (kind == "execve") {
    const std::optional<std::vector<std::string>> argv = a.List("argv");
    summary = argv ? joined(*argv, " ") : std::string();
    if (summary.empty()) summary = a.Text("program");
    lines = {a.Text("program"), jsonList(argv)};
    core = {{"type", "execve"},
            {"source", snakeCase(a.Text("source"))},
            {"program", a.Raw("program"), true},
            {"argv", a.Raw("argv"), true},
            {"cwd", a.Raw("cwd"), true}};
  } else if (kind == "command") {
    summary = a.Text("command");
    lines = {a.Text("command")};
    core = {{"type", "command"},
            {"source", snakeCase(a.Text("source"))},
            {"command", a.Raw("command"), true},
            {"cwd", a.Raw("cwd"), true}};
  } else if (kind == "applyPatch") {
    const std::vector<std::string> files = a.List("files").value_or(std::vector<std::string>{});
    summary = patchSummary(files);
    lines = {"Edit files:\n" + joined(files, "\n")};
    core = {{"type", "apply_patch"}, {"cwd", a.Raw("cwd"), true}, {"files", a.Raw("files"), true}};
  } else if (kind == "writeStdin") {
    summary = "Input to a running command";
  } else if (kind == "mcpToolCall") {
    summary = a.Text("server") + "/" + a.Text("toolName");
    lines = {"Server: " + a.Text("server"), "Tool: " + a.Text("toolName")};
    if (a.Has("arguments")) lines.push_back("Arguments: " + a.Raw("arguments"));
    auto orNull = [&](std::string_view key) {
      std::string v = a.Raw(key);
      return v.empty() ? std::string("null") : v;
    };
    core = {{"type", "mcp_tool_call"},
            {"server", a.Raw("server"), true},
            {"tool_name", a.Raw("toolName"), true},
            {"connector_id", orNull("connectorId"), true},
            {"connector_name", orNull("connectorName"), true},
            {"tool_title", orNull("toolTitle"), true}};
  } else if (kind == "networkAccess") {
    summary = a.Text("host");
    lines = {"Protocol: " + a.Text("protocol"), "Host: " + a.Text("host"), "Port: " + a.Raw("port"),
             "Target: " + a.Text("target")};
    core = {{"type", "network_access"},
            {"target", a.Raw("target"), true},
            {"host", a.Raw("host"), true},
            {"port", a.Raw("port"), true},
            {"protocol", snakeCase(a.Text("protocol"))}};
  } else if (kind == "requestPermissions") {
    summary = "Request permissions";
  } else {
    summary = kFallbackSummary;
  }
  out.summary = summaryLine(summary);
  if (out.summary.empty()) out.summary = kFallbackSummary;
  if (const std::string cwd = a.Text("cwd"); !cwd.empty() && !lines.empty()) {
    lines.push_back("in " + cwd);
  }
  std::tie(out.detail, out.whole) = DisplayBlock(joined(lines, "\n"), kReviewDetailMax);
  if (core) out.core = encodeCore(*core);
  out.ok = true;
  return out;
}

}  // namespace rorara::agent::codex
