// Decoding the tools' arguments, with refusals that tell the agent which parameters a tool
// takes and what to send instead.
#include <algorithm>
#include <map>

#include "internal/base/text.h"
#include "internal/plugin/ssh/ssh.h"
#include "re2/re2.h"

namespace rorara::plugin::ssh {

RORARA_JSON_FIELDS(RunArgs, json::Field("host", &S::host), json::Field("command", &S::command),
                   json::Field("sudo", &S::sudo), json::Field("in_pane", &S::in_pane));
RORARA_JSON_FIELDS(ListArgs, json::Field("filter", &S::filter), json::Field("all", &S::all));

namespace {

const std::vector<std::string>& RunParams() {
  static const std::vector<std::string> params = {"host", "command", "sudo", "in_pane"};
  return params;
}
const std::vector<std::string>& ListParams() {
  static const std::vector<std::string> params = {"filter", "all"};
  return params;
}

const std::map<std::string, std::string>& RunParamHints() {
  static const auto* hints = [] {
    auto* m = new std::map<std::string, std::string>;
    const std::string timeout =
        "ssh_run has no time limit argument: it uses the plugin's Timeout setting; run longer "
        "work with in_pane=true, or use ssh_run_fleet, which takes timeout_seconds";
    const std::string cwd =
        "ssh_run runs in the host's working directory setting; to run elsewhere, start the "
        "command with cd <dir> &&";
    for (const char* k : {"timeout", "timeout_seconds", "timeout_ms"}) (*m)[k] = timeout;
    for (const char* k : {"cwd", "dir", "workdir", "working_directory"}) (*m)[k] = cwd;
    (*m)["env"] =
        "ssh_run takes no environment: set variables in the command itself (VAR=value command)";
    (*m)["hosts"] = "ssh_run runs on one host; use ssh_run_fleet to run on several";
    return m;
  }();
  return *hints;
}

const RE2& ParamNamePattern() {
  static const RE2 re("^[A-Za-z0-9_.-]{1,40}$");
  return re;
}

bool Empty(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  return t.empty() || t == "null";
}

template <class T>
Error decodeToolArgs(const std::string& tool, std::string_view raw, T& out,
                     const std::vector<std::string>& known,
                     const std::map<std::string, std::string>& hints) {
  if (Empty(raw)) return {};
  if (Error err = json::Decode(raw, out)) {
    return Refused(Errorf("read the tool arguments: {}: {}", err.text(), ErrBadInput),
                   "send the arguments as one JSON object with the parameters " + tool +
                       " lists");
  }
  rorara::Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc.ok() || !doc->root().IsObject()) return {};
  std::vector<std::string> rejected;
  for (const json::Member& m : doc->root().members()) {
    if (knownParam(m.key, known)) continue;
    if (RE2::FullMatch(std::string(m.key), ParamNamePattern())) {
      rejected.emplace_back(m.key);
    } else {
      rejected.emplace_back("a parameter with an unusual name");
    }
  }
  if (rejected.empty()) return {};
  std::sort(rejected.begin(), rejected.end());
  std::string next = tool + " takes ";
  for (size_t i = 0; i < known.size(); ++i) next += (i ? ", " : "") + known[i];
  auto hint = hints.find(asciiLower(rejected.front()));
  if (hint != hints.end()) next = hint->second;
  std::string names;
  for (size_t i = 0; i < rejected.size(); ++i) names += (i ? ", " : "") + rejected[i];
  return Refused(Errorf("{} does not take {}: {}", tool, names, ErrBadInput), next);
}

}  // namespace

bool knownParam(std::string_view name, const std::vector<std::string>& known) {
  std::string lower = asciiLower(name);
  if (lower == "reason" || lower == "request_id" || lower == "approval_id") return true;
  std::string folded = FoldCaseSimple(name);
  for (const std::string& k : known) {
    if (FoldCaseSimple(k) == folded) return true;
  }
  return false;
}

rorara::Result<RunArgs> decodeRunArgs(std::string_view raw) {
  RunArgs args;
  RETURN_IF_ERROR(decodeToolArgs("ssh_run", raw, args, RunParams(), RunParamHints()));
  if (TrimSpace(args.host).empty() || TrimSpace(args.command).empty()) {
    return Refused(Errorf("host and command are required: {}", ErrBadInput),
                   "give host (a name from ssh_list_hosts) and a non-empty command");
  }
  // The Windows limit holds everywhere, so the refusal texts agree across platforms.
  RETURN_IF_ERROR(CheckCommandLineOn("windows", "ssh_run", "command", args.command));
  return args;
}

rorara::Result<ListArgs> decodeListArgs(std::string_view raw) {
  ListArgs args;
  if (Empty(raw)) return args;
  if (Error err = json::Decode(raw, args)) {
    return Errorf("read the tool arguments: {}: {}", err.text(), ErrBadInput);
  }
  return args;
}

Error refusedBeforeRun(Error err) {
  if ((Is(err, ErrBadInput) || Is(err, ErrNotFound)) && !ExecutionOf(err)) {
    return Refused(std::move(err), "");
  }
  return err;
}

}  // namespace rorara::plugin::ssh
