#include "internal/plugin/terminal/open.h"

#include <cctype>

#include "internal/base/text.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/context.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/terminal/terminal.h"
#include "internal/plugin/terminal/tools.h"
#include "internal/textguard/textguard.h"

namespace rorara::plugin::terminal {

namespace {

struct RawOpenArgs {
  std::string command;
  std::string cwd;
  std::string title;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("command", &RawOpenArgs::command),
                           json::Field("cwd", &RawOpenArgs::cwd),
                           json::Field("title", &RawOpenArgs::title));
  }
};

bool absolutePath(std::string_view goos, std::string_view path) {
  if (goos != "windows") return !path.empty() && path.front() == '/';
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      sep(path[2])) {
    return true;
  }
  return path.size() >= 2 && sep(path[0]) && sep(path[1]);
}

}  // namespace

rorara::Result<OpenArgs> parseOpenArgs(std::string_view raw) {
  RawOpenArgs in;
  RETURN_IF_ERROR(decodeArgs(raw, in));
  OpenArgs out{std::string(TrimSpace(in.command)), std::move(in.cwd),
               std::string(TrimSpace(in.title))};
  if (out.command.find('\0') != std::string::npos) {
    return Refused(Errorf("command contains a NUL byte: {}", ErrBadInput),
                   "remove the NUL byte from command");
  }
  if (out.cwd.find('\0') != std::string::npos) {
    return Refused(Errorf("cwd must not contain a NUL byte: {}", ErrBadInput),
                   "remove the NUL byte from cwd");
  }
  if (!out.cwd.empty() && !absolutePath(SystemWord(), out.cwd)) {
    return Refused(Errorf("cwd must be an absolute path: {}", ErrBadInput),
                   "give cwd as an absolute path on this machine, or leave it out to open in "
                   "your own working directory");
  }
  // The pane gets the title as a rename would give it, so the rename's limit refuses here,
  // before anything opens.
  if (auto title = textguard::CleanTitle("title", out.title); !title.ok()) {
    return Refused(Errorf("{}: {}", title.error().text(), ErrBadInput),
                   fmt::format("give a title of at most {} characters, or leave it out",
                               textguard::kMaxTitle));
  }
  return out;
}

Error checkCommand(std::string_view goos, std::string_view command) {
  const bool windows = goos == "windows";
  while (!command.empty()) {
    DecodedRune r = DecodeRune(command);
    command.remove_prefix(r.size);
    if (!windows && (r.rune == '\n' || r.rune == '\t')) continue;
    if (callguard::UnsafeRune(static_cast<int32_t>(r.rune))) return errCommandText();
  }
  // On "windows" the line is typed at a prompt and must also be one typed line; this daemon
  // only runs elsewhere, where the wrapper above carries it.
  return {};
}

Error checkOpenRequest(std::string_view goos, const OpenArgs& args, const FolderGoneFn& gone) {
  if (checkCommand(goos, args.command)) {
    return Refused(errCommandText(), "send the command as one line of plain text");
  }
  if (goos != "windows") {
    RETURN_IF_ERROR(CheckCommandLineOn(goos, "terminal_open", "command", args.command));
  }
  if (args.cwd.empty() || !gone) return {};
  auto [is_gone, known] = gone(args.cwd);
  if (known && is_gone) {
    return Refused(Errorf("terminal_open: cwd is not a folder on this machine: {}", ErrBadInput),
                   "give an existing folder as cwd, or leave it out to open in your own "
                   "working directory");
  }
  return {};
}

}  // namespace rorara::plugin::terminal

namespace rorara::plugin::terminal {

namespace {

struct openAnswer {
  std::string pane_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pane_id", &openAnswer::pane_id));
  }
};

FolderGoneFn folderCheckOf(Host& host) {
  auto* checker = dynamic_cast<FolderChecker*>(&host);
  if (!checker) return {};
  return [checker](const std::string& folder) { return checker->FolderGone(folder); };
}

}  // namespace

rorara::Result<CallResult> Plugin::open(const CallContext& ctx, const Caller& c,
                                        std::string_view args) {
  ASSIGN_OR_RETURN(OpenArgs a, parseOpenArgs(args));
  const std::string folder = a.cwd.empty() ? c.cwd : a.cwd;
  RETURN_IF_ERROR(checkOpenRequest(goos_, a, folderCheckOf(*host_)));
  std::vector<std::string> argv = KeepOpenArgv(goos_, a.command);
  ASSIGN_OR_RETURN(std::string id, host_->Open(ctx.ctx(), c, argv, folder, a.title));
  markMine(c, id);
  // On "windows" the command would be typed at the new shell's first prompt; this daemon
  // runs it under the keep-open wrapper instead.
  return jsonResult(openAnswer{id});
}

rorara::Result<GrantNeed> Plugin::openNeedsGrant(const Caller&, std::string_view args) {
  ASSIGN_OR_RETURN(OpenArgs a, parseOpenArgs(args));
  RETURN_IF_ERROR(checkOpenRequest(goos_, a, folderCheckOf(*host_)));
  return GrantNeed{};
}

rorara::Result<plugin::Preview> Plugin::openPreview(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(OpenArgs a, parseOpenArgs(args));
  RETURN_IF_ERROR(checkOpenRequest(goos_, a, folderCheckOf(*host_)));
  const std::string folder = a.cwd.empty() ? c.cwd : a.cwd;
  const std::string what = a.command.empty() ? "a shell" : a.command;
  plugin::Preview p;
  p.command_line = "open " + what;
  if (!folder.empty()) p.command_line += " in " + folder;
  p.fields.push_back(Field{"Command", what});
  if (goos_ == "windows" && !a.command.empty()) {
    p.fields.push_back(Field{"Runs as", "Typed at the shell prompt"});
  }
  if (!folder.empty()) p.fields.push_back(Field{"Directory", folder});
  if (!a.title.empty()) p.fields.push_back(Field{"Title", a.title});
  return p;
}

}  // namespace rorara::plugin::terminal
