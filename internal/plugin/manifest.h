// What a plug-in declares (its Manifest: tools, commands, actions, settings fields, unlock
// input) and the records that cross the plug-in interface. The JSON keys are the form in
// which external plug-ins ship their manifests and answers, and in which settings fields,
// actions and inputs reach clients.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/gates.h"
#include "internal/secretprompt/secretprompt.h"

namespace rorara::plugin {

// A tool policy: "ask", "auto" or "off". A per-workspace override may hold "always".
using Policy = std::string;
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kAuto = "auto";
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kAlways = "always";

// The kind of a settings field: "text", "path", "bool", "pick", "choice", "number",
// "secret", "duration".
using SettingKind = std::string;
// What a command returns: "pane", "clipboard", "text", "pane_view", or "needs_input" for a
// run that stops to ask for one input.
using ResultKind = std::string;
// "ready", "locked", "missing", "error".
using StatusState = std::string;

using Inputs = std::map<std::string, std::string>;

// A setting value as stored and handed to plug-ins: a text, a boolean, a number or a list
// of texts (kind "pick").
using SettingValue = std::variant<std::string, bool, double, std::vector<std::string>>;
// Setting values by field key.
using Values = std::map<std::string, SettingValue>;

struct Choice {
  std::string value;
  std::string label;
  RORARA_JSON_RECORD(Choice);
  bool operator==(const Choice&) const = default;
};

struct SettingField {
  std::string key;
  SettingKind kind;
  std::string title;
  std::string help;
  json::Raw default_value;  // "default"; empty: no default
  std::optional<double> min;
  std::optional<double> max;
  std::vector<Choice> choices;
  std::string picker;               // kind "pick": the command whose picker lists options
  std::vector<std::string> accept;  // kind "path": accepted file extensions
  std::string unit;                 // only "seconds", only on a "number"
  bool audited = false;             // a workspace setting whose change is audited; not JSON
  RORARA_JSON_RECORD(SettingField);
  bool operator==(const SettingField&) const = default;
};

struct Command {
  std::string id;
  std::string title;
  std::string description;
  std::string picker;  // the word passed to Options to list what the command picks from
  std::string scope;   // "terminal" or "machine"
  ResultKind result;
  bool while_locked = false;
  std::string opens;  // the client dialog the command opens
  bool hidden = false;
  RORARA_JSON_RECORD(Command);
  bool operator==(const Command&) const = default;
};

struct Tool {
  std::string name;
  std::string description;
  json::Raw input_schema;  // a JSON Schema object whose "properties" name the arguments
  bool auto_allowed = false;
  std::string ask_reason;       // not JSON: the card's reason when the preview gives none
  bool secret = false;          // the tool hands out a secret
  Policy default_policy;        // empty means "ask"
  bool while_locked = false;    // not JSON
  bool local_approval = false;  // not JSON: never shared with other machines
  RORARA_JSON_RECORD(Tool);
  bool operator==(const Tool&) const = default;
};

struct Action {
  std::string id;
  std::string title;
  std::string opens;
  std::string audit_event;  // not JSON; empty: "action:" + id
  RORARA_JSON_RECORD(Action);
  bool operator==(const Action&) const = default;
};

struct InputField {
  std::string key;
  std::string title;
  bool secret = false;
  std::string detail;
  bool confirm = false;  // a new password the client asks to be typed twice
  RORARA_JSON_RECORD(InputField);
  bool operator==(const InputField&) const = default;
};

struct Field {
  std::string label;
  std::string value;
  RORARA_JSON_RECORD(Field);
  bool operator==(const Field&) const = default;
};

// One picker entry.
struct Option {
  std::string id;
  std::string label;
  std::string meta;
  std::vector<Field> fields;
  std::string disabled_reason;
  RORARA_JSON_RECORD(Option);
  bool operator==(const Option&) const = default;
};

struct Manifest {
  std::string id;
  std::string title;
  std::string description;
  std::vector<SettingField> settings;
  std::vector<SettingField> workspace_settings;
  std::vector<Command> commands;
  std::vector<Tool> tools;
  std::vector<Action> actions;
  std::optional<InputField> unlock;
  std::string skill;
  bool always_on = false;
  bool default_off = false;  // not JSON: off until a person switches it on

  // The checks run before a plug-in is registered or replaced; the first failure is
  // returned, its text meant for people and the log as it is.
  Error Validate() const;

  // The tool with this exact name, or null.
  const Tool* FindTool(std::string_view name) const;

  RORARA_JSON_RECORD(Manifest);
  bool operator==(const Manifest&) const = default;
};

// What the approval card of one call shows, and the gates it passes. Only command_line,
// fields and action_label are JSON; the host's call machinery reads the rest.
struct Preview {
  std::string command_line;
  std::vector<Field> fields;
  std::string action_label;

  bool always_ask = false;
  std::string always_ask_reason;
  struct AskControl {
    std::string kind;
    std::string host;
    std::string key;
    bool operator==(const AskControl&) const = default;
  };
  std::optional<AskControl> ask_control;
  std::string needs_scope;
  std::string also_needs_scope;
  std::string remember_key;
  std::string session_label;
  bool session_rememberable = false;
  std::vector<std::string> remember_within;
  bool degraded = false;
  bool preauthorized = false;
  bool workspace_messaging = false;
  bool workspace_spawning = false;
  bool own_session = false;
  bool watch_renewal = false;
  std::string workspace_switch;
  std::string binding;
  std::vector<LoginGate> logins;
  std::optional<LoginGate> read_only;
  std::vector<LoginGate> host_gates;
  bool host_sudo = false;
  bool sudo_asks = false;
  bool outside_asks = false;
  struct Download {
    LoginGate gate;
    std::string dest;
    std::string folder;
    bool replace = false;
    bool sensitive = false;
    bool operator==(const Download&) const = default;
  };
  std::optional<Download> download;
  struct BrowserLogin {
    BrowserLoginKey key;
    std::string entry_id;
    bool operator==(const BrowserLogin&) const = default;
  };
  std::optional<BrowserLogin> browser_login;
  std::string entry_id;

  // A person may answer for the rest of the agent session under key and label, covering
  // the wider keys of within too. An empty key changes nothing.
  void RememberForSession(std::string key, std::string label, std::vector<std::string> within);

  RORARA_JSON_RECORD(Preview);
  bool operator==(const Preview&) const = default;
};

// What Run and Action return. Only the JSON fields reach clients.
struct Result {
  ResultKind kind;
  std::vector<std::string> argv;  // kind "pane": a new terminal pane
  std::string cwd;
  std::string title;
  std::string value;  // kind "clipboard"
  std::string label;
  int64_t clear_after_seconds = 0;
  std::string message;                               // kind "text"
  std::string pane;                                  // kind "pane_view"
  std::optional<InputField> field;                   // kind "needs_input"
  std::string audit_summary;                         // not JSON: the completion line's summary
  std::string type_at_prompt;                        // not JSON
  std::vector<secretprompt::Prompt> secret_prompts;  // not JSON: typed into the new pane
  RORARA_JSON_RECORD(Result);
  bool operator==(const Result&) const = default;
};

// What Call returns. Only the text is JSON.
struct CallResult {
  std::string text;  // the answer the agent reads
  bool changed = false;
  std::string audit_summary;
  std::optional<int64_t> audit_exit;
  std::optional<Execution> execution;
  RORARA_JSON_RECORD(CallResult);
  bool operator==(const CallResult&) const = default;
};

struct Status {
  StatusState state;
  std::string detail;
  std::vector<std::string> looked_at;
  std::string summary;
  bool unlocked = false;
  RORARA_JSON_RECORD(Status);
  bool operator==(const Status&) const = default;
};

// The workspace a call or command runs for.
struct WorkspaceRef {
  std::string id;
  std::string name;
  Values values;            // not JSON: this workspace's values of the plug-in's workspace settings
  std::string caller_cwd;   // not JSON: the calling agent pane's folder,
  std::string caller_pane;  // pane id
  std::string caller_vendor;  // and agent vendor; empty outside an agent pane
  RORARA_JSON_RECORD(WorkspaceRef);
  bool operator==(const WorkspaceRef&) const = default;
};

// What NeedsGrant asks a person to grant.
struct GrantRequest {
  std::string pane_id;
  std::string kind;  // the plug-in's word for the grant, such as "grant" or "secret"
  plugin::Preview preview;
  std::string needs_scope;
  std::string secret_key;
  struct Supply {
    std::string source;
    std::string entry;
    std::string field;
    bool operator==(const Supply&) const = default;
  };
  std::optional<Supply> supply;
  struct WorkspaceSecret {
    std::string source;
    std::string entry;
    std::string secret;
    std::string prompt;
    bool operator==(const WorkspaceSecret&) const = default;
  };
  std::optional<WorkspaceSecret> workspace_secret;
  std::string workspace_secret_entry_id;
  bool secret_confirm_every_use = false;
  bool own_finished = false;
  bool grant_only = false;
  bool operator==(const GrantRequest&) const = default;
};

// The result of running a program in a terminal pane for a plug-in.
struct PaneRun {
  std::string pane_id;
  bool exited = false;
  int exit_code = 0;
  std::string output;
  bool operator==(const PaneRun&) const = default;
};

// A login entry of a login source.
struct LoginEntry {
  std::string ref;
  std::string entry_id;
  std::string path;
  std::string title;
  std::string url;
  std::string username;
  bool has_totp = false;
  bool operator==(const LoginEntry&) const = default;
};

// A stored entry an entry-field source found.
struct EntryFieldRef {
  std::string db;
  std::string entry;
  std::string title;
  bool operator==(const EntryFieldRef&) const = default;
};

// Whether a "path" field accepts this extension: a dot and 1 to 16 ASCII letters or digits.
bool ValidFileExtension(std::string_view extension);
// "kevro_diagnostics", "session_watch_status" and "message_pin": the host's own tools.
bool IsBuiltinToolName(std::string_view name);
// Auto-allowed and not secret: only such a tool may run on "auto".
bool AutoAllowed(const Tool& tool);

// A "number" setting counted in seconds, with its default and bounds.
SettingField SecondsSetting(std::string key, std::string title, std::string help, int def,
                            double min, double max);

}  // namespace rorara::plugin
