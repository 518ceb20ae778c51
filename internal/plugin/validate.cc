// Manifest validation: a pure function of the manifest, run before a plug-in is registered
// or replaced.
#include <set>

#include "internal/base/format.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/values.h"

namespace rorara::plugin {
namespace {

constexpr size_t kMaxToolName = 64;
constexpr size_t kMaxAccept = 8;

std::string Q(std::string_view s) { return Quote(s); }

bool KnownKind(std::string_view kind) {
  for (std::string_view k :
       {"text", "path", "secret", "bool", "number", "duration", "choice", "pick"}) {
    if (kind == k) return true;
  }
  return false;
}

bool ToolNameChars(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

struct SchemaKeys {
  std::map<std::string, json::Raw> properties;
};

// Whether the input schema's top-level properties name the key. A schema that is empty or
// does not read as an object with properties declares nothing.
bool SchemaDeclares(const json::Raw& schema, std::string_view key) {
  if (schema.text.empty()) return false;
  rorara::Result<json::Document> doc = json::Document::Parse(schema.text);
  if (!doc.ok() || !doc->root().IsObject()) return false;
  std::optional<json::Value> props = doc->root().Find("properties");
  if (!props || !props->IsObject()) return false;
  for (json::Member m : props->members()) {
    if (m.key == key) return true;
  }
  return false;
}

Error CheckFields(const Manifest& m, const std::vector<SettingField>& fields,
                  std::string_view what) {
  const std::string id = Q(m.id);
  const std::string w(what);
  std::set<std::string> seen;
  for (size_t i = 0; i < fields.size(); ++i) {
    const SettingField& f = fields[i];
    const std::string key = Q(f.key);
    if (f.key.empty()) return Errorf("plugin {}: {} {} has no key", id, w, i);
    if (!seen.insert(f.key).second) return Errorf("plugin {}: two {}s are called {}", id, w, key);
    if (!KnownKind(f.kind)) {
      return Errorf("plugin {}: {} {} has kind {}, which the runtime does not know", id, w, key,
                    Q(f.kind));
    }
    if (f.kind == "choice" && f.choices.empty()) {
      return Errorf("plugin {}: {} {} is a choice with no choices", id, w, key);
    }
    if (f.kind == "pick") {
      if (f.picker.empty()) return Errorf("plugin {}: {} {} is a pick with no picker", id, w, key);
      bool found = false;
      for (const Command& c : m.commands) found = found || c.id == f.picker;
      if (!found) {
        return Errorf("plugin {}: {} {} names no command {} to pick from", id, w, key, Q(f.picker));
      }
    }
    if (!f.accept.empty()) {
      if (f.kind != "path") {
        return Errorf("plugin {}: {} {} lists accepted extensions but is not a path", id, w, key);
      }
      if (f.accept.size() > kMaxAccept) {
        return Errorf("plugin {}: {} {} lists {} accepted extensions, at most {}", id, w, key,
                      f.accept.size(), kMaxAccept);
      }
      for (const std::string& ext : f.accept) {
        if (!ValidFileExtension(ext)) {
          return Errorf("plugin {}: {} {} accepts {}, which is not an extension like \".enc\"", id,
                        w, key, Q(ext));
        }
      }
    }
    if (!f.unit.empty()) {
      if (f.unit == "seconds") {
        if (f.kind != "number") {
          return Errorf("plugin {}: {} {} has unit {} but is not a number", id, w, key, Q(f.unit));
        }
      } else {
        return Errorf("plugin {}: {} {} has unit {}, which the runtime does not know", id, w, key,
                      Q(f.unit));
      }
    }
    if (!f.default_value.text.empty()) {
      rorara::Result<std::optional<SettingValue>> v = coerceValue(f.default_value, f);
      if (!v.ok()) {
        return Errorf("plugin {}: {} {} has a default the field itself refuses: {}", id, w, key,
                      v.error());
      }
    }
  }
  return {};
}

}  // namespace

Error Manifest::Validate() const {
  if (id.empty()) return NewError("plugin id is empty");
  const std::string pid = Q(id);
  RETURN_IF_ERROR(CheckFields(*this, settings, "setting"));
  for (const SettingField& f : settings) {
    if (f.audited) {
      return Errorf("plugin {}: setting {} is audited, but only a workspace setting can be audited",
                    pid, Q(f.key));
    }
  }
  RETURN_IF_ERROR(CheckFields(*this, workspace_settings, "workspace setting"));

  std::set<std::string> seen;
  for (size_t i = 0; i < commands.size(); ++i) {
    const Command& c = commands[i];
    if (c.id.empty()) return Errorf("plugin {}: command {} has no id", pid, i);
    const std::string cid = Q(c.id);
    if (!seen.insert(c.id).second) return Errorf("plugin {}: two commands are called {}", pid, cid);
    if (c.scope != "terminal" && c.scope != "machine") {
      return Errorf("plugin {}: command {} has scope {}, which is not {} or {}", pid, cid,
                    Q(c.scope), Q("terminal"), Q("machine"));
    }
    if (c.result != "pane" && c.result != "clipboard" && c.result != "text" &&
        c.result != "pane_view") {
      return Errorf("plugin {}: command {} has result {}, which is not {}, {}, {} or {}", pid, cid,
                    Q(c.result), Q("pane"), Q("clipboard"), Q("text"), Q("pane_view"));
    }
    if (!c.opens.empty() && c.result != "text") {
      return Errorf(
          "plugin {}: command {} opens a client dialog and has result {}, which is not {}", pid,
          cid, Q(c.result), Q("text"));
    }
  }

  seen.clear();
  for (size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    if (t.name.empty()) return Errorf("plugin {}: tool {} has no name", pid, i);
    const std::string name = Q(t.name);
    if (t.name.size() > kMaxToolName || !ToolNameChars(t.name)) {
      return Errorf(
          "plugin {}: tool {} may only use letters, digits, _ and -, at most 64 characters", pid,
          name);
    }
    if (IsBuiltinToolName(t.name)) {
      return Errorf(
          "plugin {}: tool {} has the name of a built-in Kevro tool, which a plugin cannot declare",
          pid, name);
    }
    if (!seen.insert(t.name).second) return Errorf("plugin {}: two tools are called {}", pid, name);
    if (t.secret && t.auto_allowed) {
      return Errorf("plugin {}: tool {} hands out a secret and cannot be auto allowed", pid, name);
    }
    if (SchemaDeclares(t.input_schema, "approval_id")) {
      return Errorf(
          "plugin {}: tool {} declares {}, an argument Kevro reserves for continuing an approval",
          pid, name, "approval_id");
    }
    if (!t.default_policy.empty() && t.default_policy != kAsk && t.default_policy != kOff &&
        t.default_policy != kAuto) {
      return Errorf("plugin {}: tool {} has default policy {}, which is not {}, {} or {}", pid,
                    name, Q(t.default_policy), Q(kAsk), Q(kAuto), Q(kOff));
    }
    if (t.default_policy == kAuto && !AutoAllowed(t)) {
      return Errorf("plugin {}: tool {} is not auto allowed and cannot default to auto", pid, name);
    }
  }

  if (unlock && unlock->key.empty()) {
    return Errorf("plugin {}: the unlock field has no key", pid);
  }
  seen.clear();
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].id.empty()) return Errorf("plugin {}: action {} has no id", pid, i);
    if (!seen.insert(actions[i].id).second) {
      return Errorf("plugin {}: two actions are called {}", pid, Q(actions[i].id));
    }
  }
  return {};
}

}  // namespace rorara::plugin
