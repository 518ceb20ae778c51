#include "internal/plugin/terminal/open.h"

#include <cctype>

#include "internal/base/text.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/terminal/args.h"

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

const Error& errCommandText() {
  static const Error err = Errorf(
      "the command must be one line of text without control, bidi, zero-width, tag or blank "
      "formatting characters: {}",
      ErrBadInput);
  return err;
}

}  // namespace

std::string_view systemWord() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::vector<std::string> KeepOpenArgv(std::string_view goos, std::string_view command) {
  if (command.empty() || goos == "windows") return {};
  std::string line(command);
  line += kKeepOpenSuffix;
  return {"/bin/sh", "-c", std::move(line)};
}

std::pair<std::string, bool> UnwrapKeepOpen(const std::vector<std::string>& argv) {
  if (argv.size() != 3 || argv[0] != "/bin/sh" || argv[1] != "-c" ||
      !argv[2].ends_with(kKeepOpenSuffix)) {
    return {"", false};
  }
  return {argv[2].substr(0, argv[2].size() - kKeepOpenSuffix.size()), true};
}

Result<OpenArgs> parseOpenArgs(std::string_view raw) {
  RawOpenArgs in;
  RETURN_IF_ERROR(decodeArgs(raw, in));
  OpenArgs out{std::string(TrimSpace(in.command)), std::move(in.cwd),
               std::string(TrimSpace(in.title))};
  if (out.command.find('\0') != std::string::npos) {
    return Refused(Errorf("command contains a NUL byte: {}", ErrBadInput),
                   "remove the NUL byte from command");
  }
  if (!out.cwd.empty() && !absolutePath(systemWord(), out.cwd)) {
    return Refused(Errorf("cwd must be an absolute path: {}", ErrBadInput),
                   "give cwd as an absolute path on this machine, or leave it out to open in "
                   "your own working directory");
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
