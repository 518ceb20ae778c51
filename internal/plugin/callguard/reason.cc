// The reason argument that every plug-in tool an agent sees requires.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/plugin/callguard/callguard.h"

namespace rorara::plugin::callguard {
namespace {

struct SchemaProperty {
  json::Raw type;
};
struct SchemaProperties {
  std::map<std::string, SchemaProperty> properties;
};

using RawMap = std::map<std::string, json::Raw>;

bool IsNullText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text == "null";
}

// Decodes a JSON object into a map of raw members; false when it is not one. null gives
// an empty map.
bool DecodeRawMap(std::string_view text, RawMap& out) {
  out.clear();
  return !json::Decode(text, out);
}

// The decoded text of a raw JSON string; false for anything else (null reads as "").
bool DecodeString(const json::Raw& raw, std::string& out) {
  out.clear();
  return !json::Decode(raw.text.empty() ? std::string_view("null") : raw.text, out);
}

}  // namespace
}  // namespace rorara::plugin::callguard

template <>
struct rorara::json::Codec<rorara::plugin::callguard::SchemaProperty> {
  static Error Encode(Writer& w, const plugin::callguard::SchemaProperty& v) {
    return EncodeInto(w, v.type);
  }
  static Error Decode(const Value& v, plugin::callguard::SchemaProperty& out, DecodeState& st) {
    if (v.IsNull()) return {};
    if (!v.IsObject()) {
      st.WrongType(v, "object");
      return {};
    }
    if (std::optional<Value> type = v.Find("type")) out.type.text.assign(type->raw());
    return {};
  }
};

template <>
struct rorara::json::Codec<rorara::plugin::callguard::SchemaProperties> {
  static Error Encode(Writer& w, const plugin::callguard::SchemaProperties& v) {
    return EncodeInto(w, v.properties);
  }
  static Error Decode(const Value& v, plugin::callguard::SchemaProperties& out, DecodeState& st) {
    if (v.IsNull()) return {};
    if (!v.IsObject()) {
      st.WrongType(v, "object");
      return {};
    }
    if (std::optional<Value> props = v.Find("properties")) {
      st.PushKey("properties");
      Error err = DecodeInto(*props, out.properties, st);
      st.Pop();
      return err;
    }
    return {};
  }
};

namespace rorara::plugin::callguard {

const std::string& agentReasonProperty() {
  static const std::string kProperty = [] {
    json::Writer w;
    w.BeginObject();
    w.Key("description");
    w.String(
        "One or two short sentences for the person who may have to approve this call: what it "
        "will do and why you need it. Shown on the approval card above the command when the "
        "call asks. Required on every call.");
    w.Key("maxLength");
    w.Int(int64_t(kMaxReasonRunes));
    w.Key("type");
    w.String("string");
    w.EndObject();
    return w.Take();
  }();
  return kProperty;
}

std::pair<bool, bool> reasonProperty(std::string_view schema) {
  SchemaProperties decoded;
  if (json::Decode(schema, decoded)) return {false, false};
  auto it = decoded.properties.find("reason");
  if (it == decoded.properties.end()) return {false, false};
  std::string type;
  const bool is_string = DecodeString(it->second.type, type) && type == "string";
  return {true, is_string};
}

std::string withReasonArgument(std::string_view schema) {
  const std::string unchanged(schema);
  const auto [declared, is_string] = reasonProperty(schema);
  if (declared && !is_string) return unchanged;  // the tool owns that argument
  RawMap top;
  if (!DecodeRawMap(schema, top) || IsNullText(schema)) return unchanged;
  if (!declared) {
    RawMap props;
    auto it = top.find("properties");
    if (it != top.end()) {
      if (IsNullText(it->second.text) || !DecodeRawMap(it->second.text, props)) return unchanged;
    }
    props["reason"] = json::Raw{agentReasonProperty()};
    rorara::Result<std::string> encoded = json::Encode(props);
    if (!encoded.ok()) return unchanged;
    top["properties"] = json::Raw{*std::move(encoded)};
  }
  std::vector<std::string> required;
  if (auto it = top.find("required"); it != top.end()) {
    if (json::Decode(it->second.text, required)) return unchanged;
  }
  if (std::find(required.begin(), required.end(), "reason") == required.end()) {
    required.push_back("reason");
  }
  rorara::Result<std::string> list = json::Encode(required);
  if (!list.ok()) return unchanged;
  top["required"] = json::Raw{*std::move(list)};
  rorara::Result<std::string> out = json::Encode(top);
  if (!out.ok()) return unchanged;
  return *std::move(out);
}

std::vector<std::string> reasonKeys(const RawMap& args) {
  static const std::string kFolded = FoldCaseSimple("reason");
  std::vector<std::string> keys;
  for (const auto& [key, value] : args) {
    if (FoldCaseSimple(key) == kFolded) keys.push_back(key);
  }
  // std::map already gives byte order; the exact spelling goes first.
  std::stable_partition(keys.begin(), keys.end(),
                        [](const std::string& k) { return k == "reason"; });
  return keys;
}

bool checkAgentReason(std::string_view schema, std::string_view args) {
  const auto [declared, is_string] = reasonProperty(schema);
  if (declared && !is_string) return true;
  RawMap decoded;
  if (!DecodeRawMap(args, decoded)) return false;
  const std::vector<std::string> keys = reasonKeys(decoded);
  if (keys.empty()) return false;
  std::string reason;
  if (!DecodeString(decoded[keys.front()], reason)) return false;
  const std::string line = OneLine(reason);
  return !line.empty() && RuneCount(line) <= kMaxReasonRunes;
}

SplitReason splitAgentReason(std::string_view schema, std::string_view args) {
  SplitReason unchanged{std::string(args), {}};
  RawMap decoded;
  if (!DecodeRawMap(args, decoded)) return unchanged;
  const std::vector<std::string> keys = reasonKeys(decoded);
  if (keys.empty()) return unchanged;
  std::string reason;
  const bool is_text = DecodeString(decoded[keys.front()], reason);
  const auto [declared, is_string] = reasonProperty(schema);
  if (!declared) {
    for (const std::string& key : keys) decoded.erase(key);
    rorara::Result<std::string> rest = marshalArgs(decoded);
    if (!rest.ok()) return unchanged;
    return {*std::move(rest), is_text ? cleanAgentReason(reason) : std::string()};
  }
  if (is_string && is_text) return {std::string(args), cleanAgentReason(reason)};
  return unchanged;
}

std::string cleanAgentReason(std::string_view reason) {
  return ClipRunes(OneLine(reason), kMaxReasonRunes);
}

rorara::Result<std::string> marshalArgs(const RawMap& args) {
  return json::Encode(args, json::EncodeOptions{.escape_html = false});
}

}  // namespace rorara::plugin::callguard
