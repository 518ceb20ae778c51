// The manifest: the eight tools with their descriptions, policies and input schemas. The
// schemas are constant JSON Schema objects, written out as the agents read them.
#include "internal/plugin/terminal/terminal.h"

namespace rorara::plugin::terminal {

namespace {

Tool MakeTool(std::string name, std::string description, bool auto_allowed, std::string policy,
              std::string schema) {
  Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = json::Raw{std::move(schema)};
  t.auto_allowed = auto_allowed;
  t.default_policy = std::move(policy);
  return t;
}

constexpr char kListSchema[] = R"({"type":"object","properties":{}})";

constexpr char kOpenSchema[] =
    R"({"type":"object","properties":{)"
    R"("command":{"type":"string","description":"The command line to run, as you would type it. Omit it for a plain shell."},)"
    R"("cwd":{"type":"string","description":"Absolute directory to start in. Omit it for your own directory."},)"
    R"("title":{"type":"string","description":"A short name for the pane."}}})";

constexpr char kReadSchema[] =
    R"({"type":"object","properties":{)"
    R"("pane_id":{"type":"string","description":"The pane to read, from terminal_list or terminal_open."},)"
    R"("what":{"type":"string","enum":["screen","lines"],"default":"screen","description":"The visible screen, or the last lines."},)"
    R"("lines":{"type":"integer","minimum":1,"maximum":500,"default":50,"description":"How many lines a lines read returns."}},)"
    R"("required":["pane_id"]})";

constexpr char kSendSchema[] =
    R"({"type":"object","properties":{)"
    R"("pane_id":{"type":"string","description":"The pane to type into, from terminal_list or terminal_open."},)"
    R"("text":{"type":"string","maxLength":4096,"description":"Text to type; a newline is typed as Enter."},)"
    R"("keys":{"type":"array","items":{"type":"string"},"description":"Keys to press after the text: Enter, Tab, Escape, Backspace, Up, Down, Left, Right, Home, End, PageUp, PageDown, C-a to C-z, F1 to F12."},)"
    R"("enter":{"type":"boolean","description":"Press Enter last. Defaults to true when text is set."},)"
    R"("wait_for":{"type":"string","description":"Wait until this plain text shows in the output."},)"
    R"("idle_ms":{"type":"integer","minimum":100,"maximum":10000,"default":700,"description":"Without wait_for, stop after the output is quiet this long."},)"
    R"("timeout_s":{"type":"integer","minimum":1,"maximum":120,"default":10,"description":"Stop waiting after this many seconds."}},)"
    R"("required":["pane_id"]})";

constexpr char kHandoffSchema[] =
    R"({"type":"object","properties":{)"
    R"("pane_id":{"type":"string","description":"The pane to hand over."},)"
    R"("note":{"type":"string","maxLength":200,"description":"What the person should do, shown in the pane header."}},)"
    R"("required":["pane_id"]})";

constexpr char kTakeoverSchema[] =
    R"({"type":"object","properties":{)"
    R"("pane_id":{"type":"string","description":"The pane to drive."},)"
    R"("reason":{"type":"string","description":"Why, shown to the person on the card."}},)"
    R"("required":["pane_id"]})";

constexpr char kTypeSecretSchema[] =
    R"({"type":"object","properties":{)"
    R"("pane_id":{"type":"string","description":"The pane to type into, one you drive."},)"
    R"("source":{"type":"string","enum":["ssh","keepass"],"default":"ssh","description":"Where the secret is stored: the SSH plugin's vault or the KeePass database."},)"
    R"("entry":{"type":"string","maxLength":200,"description":"For ssh, the SSH host whose secret to type, as the SSH plugin names it. For keepass, the entry's path as keepass_ls prints it. The secret itself is never returned."},)"
    R"("kind":{"type":"string","enum":["password","passphrase","sudo"],"description":"ssh only, and required there: which secret of the host to type."},)"
    R"("field":{"type":"string","description":"keepass only: which field of the entry to type, password (the default), username, or the exact name of a custom string field. The title, URL and notes cannot be typed. The value is never returned."},)"
    R"("prompt":{"type":"string","maxLength":200,"description":"The exact prompt text to type it at, ending in a colon. Omit it for the source's own prompt forms."},)"
    R"("timeout_s":{"type":"integer","minimum":1,"maximum":120,"default":30,"description":"Stop waiting for the prompt after this many seconds."}},)"
    R"("required":["pane_id","entry"]})";

constexpr char kCloseSchema[] =
    R"({"type":"object","properties":{)"
    R"("pane_id":{"type":"string","description":"The terminal pane to close, from terminal_open or terminal_list."},)"
    R"("reason":{"type":"string","maxLength":200,"description":"Why, shown to the person on the card."}},)"
    R"("required":["pane_id"]})";

Tool typeSecretTool() {
  Tool t = MakeTool(
      "terminal_type_secret",
      "Type a stored secret at the named prompt in a terminal pane you drive, after the person "
      "allows it once for that source, entry, secret, pane and prompt, or for that source, "
      "entry, secret and prompt in any pane an agent of this workspace drives on this machine. "
      "The source is the SSH plugin's vault (an SSH host's password, key passphrase or sudo "
      "password) by default, or a KeePass entry (its password, its user name, or a custom "
      "string field; never its title, URL or notes). Waits for the prompt, types the secret "
      "once and never returns it. On a machine without a KeePass database, the person allows "
      "each typing on a card and the value is read from the machine that has it.",
      false, "ask", kTypeSecretSchema);
  t.ask_reason =
      "Typing a stored secret into a pane asks unless you allowed that secret at that prompt for "
      "the workspace, so an agent never types a password unseen.";
  return t;
}

Tool closeTool() {
  return MakeTool(
      "terminal_close",
      "Close a terminal pane you opened with terminal_open once you are done with it, so your "
      "tab holds only your session again (session_archive needs that). Only a terminal you "
      "opened, still drive and that is idle can be closed: a command or background job still "
      "running, or a terminal the person took over, is refused with a reason (unknown, "
      "not_terminal, not_owner, handed_over, busy, already), never killed.",
      true, "ask", kCloseSchema);
}

}  // namespace

std::vector<Tool> Tools() {
  std::vector<Tool> tools;
  tools.push_back(MakeTool(
      "terminal_list",
      "List the terminal panes in your workspace, with each pane's id, title, directory, "
      "command, whether it is running, and who drives it: free, you, other_agent or person.",
      true, "auto", kListSchema));
  tools.push_back(MakeTool(
      "terminal_open",
      "Open a new terminal pane in your own tab, visible to the person, and drive it. With a "
      "command, the pane runs it and keeps its shell open afterwards; without one it opens a "
      "shell. The command runs in sh -c, so it must end as a whole shell command (no trailing "
      "comment or open quote). Returns the new pane_id.",
      true, "ask", kOpenSchema));
  tools.push_back(MakeTool(
      "terminal_read",
      "Read a terminal pane in your workspace: the visible screen, or its last lines including "
      "what scrolled off. A pane you do not drive needs the person's approval once, after which "
      "you drive it and later reads need none; the pane stays visible to the person, who can "
      "take it over at any time.",
      true, "ask", kReadSchema));
  tools.push_back(MakeTool(
      "terminal_send",
      "Type into a terminal pane in your workspace and wait for its answer. Types text "
      "(newlines as Enter), then keys, then Enter when enter is true (the default when text is "
      "set). Then waits until wait_for shows in the output (which includes the echo of what you "
      "typed), the output is quiet for idle_ms (only without wait_for), timeout_s passes, or the "
      "process exits. Returns the output since the send as a terminal shows it (last 200 lines, "
      "at most 16 KB); for a full-screen program call terminal_read. A pane you do not drive "
      "needs the person's approval once.",
      true, "ask", kSendSchema));
  tools.push_back(MakeTool(
      "terminal_handoff",
      "Hand a terminal pane you drive to the person, with a short note saying what they should "
      "do, such as typing a password. You stop driving it; call terminal_takeover when they ask "
      "you to carry on.",
      true, "auto", kHandoffSchema));
  tools.push_back(MakeTool(
      "terminal_takeover",
      "Ask to drive a terminal pane: one that is free, another agent's, or one the person holds. "
      "Taking a pane back from the person always asks them, so only do that when they asked you "
      "to.",
      true, "ask", kTakeoverSchema));
  tools.push_back(typeSecretTool());
  tools.push_back(closeTool());
  return tools;
}

plugin::Manifest Plugin::Manifest() {
  plugin::Manifest m;
  m.id = "terminal";
  m.title = "Terminal";
  m.description = "Lets agents list, open and read the terminal panes of their own workspace.";
  m.always_on = true;
  m.tools = Tools();
  return m;
}

}  // namespace rorara::plugin::terminal
