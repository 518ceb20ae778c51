#include "internal/plugin/manifest.h"

#include <algorithm>

namespace rorara::plugin {

constexpr auto O = json::kOmitEmpty;

RORARA_JSON_FIELDS(Choice, json::Field("value", &S::value), json::Field("label", &S::label));

RORARA_JSON_FIELDS(SettingField, json::Field("key", &S::key), json::Field("kind", &S::kind),
                   json::Field("title", &S::title), json::Field("help", &S::help, O),
                   json::Field("default", &S::default_value, O), json::Field("min", &S::min, O),
                   json::Field("max", &S::max, O), json::Field("choices", &S::choices, O),
                   json::Field("picker", &S::picker, O), json::Field("accept", &S::accept, O),
                   json::Field("unit", &S::unit, O));

RORARA_JSON_FIELDS(Command, json::Field("id", &S::id), json::Field("title", &S::title),
                   json::Field("description", &S::description),
                   json::Field("picker", &S::picker, O), json::Field("scope", &S::scope),
                   json::Field("result", &S::result),
                   json::Field("while_locked", &S::while_locked, O),
                   json::Field("opens", &S::opens, O), json::Field("hidden", &S::hidden, O));

RORARA_JSON_FIELDS(Tool, json::Field("name", &S::name), json::Field("description", &S::description),
                   json::Field("input_schema", &S::input_schema),
                   json::Field("auto_allowed", &S::auto_allowed), json::Field("secret", &S::secret),
                   json::Field("default_policy", &S::default_policy, O));

RORARA_JSON_FIELDS(Action, json::Field("id", &S::id), json::Field("title", &S::title),
                   json::Field("opens", &S::opens, O));

RORARA_JSON_FIELDS(InputField, json::Field("key", &S::key), json::Field("title", &S::title),
                   json::Field("secret", &S::secret), json::Field("detail", &S::detail, O),
                   json::Field("confirm", &S::confirm, O));

RORARA_JSON_FIELDS(Field, json::Field("label", &S::label), json::Field("value", &S::value));

RORARA_JSON_FIELDS(Option, json::Field("id", &S::id), json::Field("label", &S::label),
                   json::Field("meta", &S::meta, O), json::Field("fields", &S::fields, O),
                   json::Field("disabled_reason", &S::disabled_reason, O));

RORARA_JSON_FIELDS(Manifest, json::Field("id", &S::id), json::Field("title", &S::title),
                   json::Field("description", &S::description),
                   json::Field("settings", &S::settings, O),
                   json::Field("workspace_settings", &S::workspace_settings, O),
                   json::Field("commands", &S::commands, O), json::Field("tools", &S::tools, O),
                   json::Field("actions", &S::actions, O), json::Field("unlock", &S::unlock, O),
                   json::Field("skill", &S::skill, O), json::Field("always_on", &S::always_on, O));

RORARA_JSON_FIELDS(Preview, json::Field("command_line", &S::command_line, O),
                   json::Field("fields", &S::fields, O),
                   json::Field("action_label", &S::action_label, O));

RORARA_JSON_FIELDS(Result, json::Field("kind", &S::kind, O), json::Field("argv", &S::argv, O),
                   json::Field("cwd", &S::cwd, O), json::Field("title", &S::title, O),
                   json::Field("value", &S::value, O), json::Field("label", &S::label, O),
                   json::Field("clear_after_seconds", &S::clear_after_seconds, O),
                   json::Field("message", &S::message, O), json::Field("pane", &S::pane, O),
                   json::Field("field", &S::field, O));

RORARA_JSON_FIELDS(CallResult, json::Field("text", &S::text));

RORARA_JSON_FIELDS(Status, json::Field("state", &S::state), json::Field("detail", &S::detail, O),
                   json::Field("looked_at", &S::looked_at, O),
                   json::Field("summary", &S::summary, O),
                   json::Field("unlocked", &S::unlocked, O));

RORARA_JSON_FIELDS(WorkspaceRef, json::Field("id", &S::id), json::Field("name", &S::name));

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

SettingField SecondsSetting(std::string key, std::string title, std::string help, int def,
                            double min, double max) {
  SettingField f;
  f.key = std::move(key);
  f.kind = "number";
  f.title = std::move(title);
  f.help = std::move(help);
  f.default_value = json::Raw{std::to_string(def)};
  f.min = min;
  f.max = max;
  f.unit = "seconds";
  return f;
}

}  // namespace rorara::plugin
