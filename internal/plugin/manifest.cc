#include "internal/plugin/manifest.h"

#include <algorithm>

namespace rorara::plugin {

constexpr auto O = json::kOmitEmpty;

constexpr auto Choice::JsonFields() {
  return std::make_tuple(json::Field("value", &Choice::value),
                         json::Field("label", &Choice::label));
}

constexpr auto SettingField::JsonFields() {
  using S = SettingField;
  return std::make_tuple(
      json::Field("key", &S::key), json::Field("kind", &S::kind), json::Field("title", &S::title),
      json::Field("help", &S::help, O), json::Field("default", &S::default_value, O),
      json::Field("min", &S::min, O), json::Field("max", &S::max, O),
      json::Field("choices", &S::choices, O), json::Field("picker", &S::picker, O),
      json::Field("accept", &S::accept, O), json::Field("unit", &S::unit, O));
}

constexpr auto Command::JsonFields() {
  using S = Command;
  return std::make_tuple(json::Field("id", &S::id), json::Field("title", &S::title),
                         json::Field("description", &S::description),
                         json::Field("picker", &S::picker, O), json::Field("scope", &S::scope),
                         json::Field("result", &S::result),
                         json::Field("while_locked", &S::while_locked, O),
                         json::Field("opens", &S::opens, O), json::Field("hidden", &S::hidden, O));
}

constexpr auto Tool::JsonFields() {
  using S = Tool;
  return std::make_tuple(
      json::Field("name", &S::name), json::Field("description", &S::description),
      json::Field("input_schema", &S::input_schema), json::Field("auto_allowed", &S::auto_allowed),
      json::Field("secret", &S::secret), json::Field("default_policy", &S::default_policy, O));
}

constexpr auto Action::JsonFields() {
  return std::make_tuple(json::Field("id", &Action::id), json::Field("title", &Action::title),
                         json::Field("opens", &Action::opens, O));
}

constexpr auto InputField::JsonFields() {
  using S = InputField;
  return std::make_tuple(json::Field("key", &S::key), json::Field("title", &S::title),
                         json::Field("secret", &S::secret), json::Field("detail", &S::detail, O),
                         json::Field("confirm", &S::confirm, O));
}

constexpr auto Field::JsonFields() {
  return std::make_tuple(json::Field("label", &Field::label), json::Field("value", &Field::value));
}

constexpr auto Option::JsonFields() {
  using S = Option;
  return std::make_tuple(json::Field("id", &S::id), json::Field("label", &S::label),
                         json::Field("meta", &S::meta, O), json::Field("fields", &S::fields, O),
                         json::Field("disabled_reason", &S::disabled_reason, O));
}

constexpr auto Manifest::JsonFields() {
  using S = Manifest;
  return std::make_tuple(
      json::Field("id", &S::id), json::Field("title", &S::title),
      json::Field("description", &S::description), json::Field("settings", &S::settings, O),
      json::Field("workspace_settings", &S::workspace_settings, O),
      json::Field("commands", &S::commands, O), json::Field("tools", &S::tools, O),
      json::Field("actions", &S::actions, O), json::Field("unlock", &S::unlock, O),
      json::Field("skill", &S::skill, O), json::Field("always_on", &S::always_on, O));
}

constexpr auto Preview::JsonFields() {
  return std::make_tuple(json::Field("command_line", &Preview::command_line, O),
                         json::Field("fields", &Preview::fields, O),
                         json::Field("action_label", &Preview::action_label, O));
}

constexpr auto Result::JsonFields() {
  using S = Result;
  return std::make_tuple(json::Field("kind", &S::kind, O), json::Field("argv", &S::argv, O),
                         json::Field("cwd", &S::cwd, O), json::Field("title", &S::title, O),
                         json::Field("value", &S::value, O), json::Field("label", &S::label, O),
                         json::Field("clear_after_seconds", &S::clear_after_seconds, O),
                         json::Field("message", &S::message, O), json::Field("pane", &S::pane, O),
                         json::Field("field", &S::field, O));
}

constexpr auto CallResult::JsonFields() {
  return std::make_tuple(json::Field("text", &CallResult::text));
}

constexpr auto Status::JsonFields() {
  using S = Status;
  return std::make_tuple(json::Field("state", &S::state), json::Field("detail", &S::detail, O),
                         json::Field("looked_at", &S::looked_at, O),
                         json::Field("summary", &S::summary, O),
                         json::Field("unlocked", &S::unlocked, O));
}

constexpr auto WorkspaceRef::JsonFields() {
  return std::make_tuple(json::Field("id", &WorkspaceRef::id),
                         json::Field("name", &WorkspaceRef::name));
}

const Tool* Manifest::FindTool(std::string_view name) const {
  for (const Tool& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void Preview::RememberForSession(std::string key, std::string label,
                                 std::vector<std::string> within) {
  if (key.empty()) return;
  session_rememberable = true;
  remember_key = std::move(key);
  session_label = std::move(label);
  remember_within = std::move(within);
}

bool ValidFileExtension(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 17 || ext[0] != '.') return false;
  return std::all_of(ext.begin() + 1, ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool IsBuiltinToolName(std::string_view name) {
  return name == "kevro_diagnostics" || name == "session_watch_status" || name == "message_pin";
}

bool AutoAllowed(const Tool& tool) { return tool.auto_allowed && !tool.secret; }

}  // namespace rorara::plugin

RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::Choice)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::SettingField)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::Command)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::Tool)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::Action)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::InputField)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::Field)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::Option)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::Manifest)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::Preview)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::Result)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::CallResult)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::Status)
RORARA_PLUGIN_DEFINE_JSON(rorara::plugin::WorkspaceRef)
