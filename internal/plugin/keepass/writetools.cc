// The two agent write tools: a new test login with a generated password and the import of a
// secret file, each shown on an always-ask card and run through CallApproved once allowed.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fsutil/paths.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/keepass/keepass.h"

namespace rorara::plugin::keepass {

namespace {

constexpr char kSaveTool[] = "keepass_save_test_credential";
constexpr char kImportTool[] = "keepass_import_secret_file";
constexpr char kSaveReason[] =
    "Saving a new login to KeePass always asks, so an agent cannot add entries unseen.";
constexpr char kImportReason[] =
    "Importing a secret file into KeePass always asks, so an agent cannot add entries unseen.";
constexpr char kAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#%+-=?@^_~*";
constexpr char kNoACL[] = "stored on a volume without access control, like the database itself";
constexpr size_t kMaxSecretFile = 65536;


Error errSaveNeedsCard() {
  return Errorf("{} runs only after the person allows it on its card: {}", kSaveTool, ErrBadInput);
}

Error importBad(std::string_view text) {
  return Errorf("{}: {}: {}", kImportTool, text, ErrBadInput);
}

// Valid UTF-8 whose every rune KeePass can store: tab, LF, CR, or U+0020 up without
// surrogates and U+FFFE/U+FFFF.
bool storable(std::string_view s) {
  if (!ValidUTF8(s)) return false;
  return kdbx::xmlText(s);
}


Error checkSaveName(const char* label, const std::string& v) {
  const bool blank = v.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  if (blank || callguard::OneLine(v) != v || !storable(v) || runeCount(v) > 256) {
    return Errorf("{} is required, one line of at most {} characters: {}", label, 256, ErrBadInput);
  }
  return {};
}

Error checkSaveURL(const std::string& u) {
  Error bad = Errorf("url must be an http or https address with a host, at most {} bytes: {}", 2048,
                     ErrBadInput);
  if (u.empty() || u.size() > 2048 || callguard::OneLine(u) != u ||
      u.find_first_of(" \t") != std::string::npos) {
    return bad;
  }
  auto parsed = boost::urls::parse_uri(u);
  std::string scheme, host;
  bool userinfo = false;
  auto take = [&](const boost::urls::url_view& v) {
    scheme = std::string(v.scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    host = std::string(v.encoded_host());
    userinfo = v.has_userinfo();
  };
  if (parsed && !parsed->encoded_host().empty()) {
    take(*parsed);
  } else {
    const std::string with_scheme = "https://" + u;  // the view points into it
    auto second = boost::urls::parse_uri(with_scheme);
    if (!second) return bad;
    take(*second);
  }
  if ((scheme != "http" && scheme != "https") || host.empty() || userinfo) return bad;
  return {};
}

Error checkNotes(const std::string& notes, bool import) {
  if (notes.size() > 4096 || !storable(notes)) {
    if (import) return importBad("notes must be text of at most 4 KiB");
    return Errorf("notes must be text of at most {} KiB: {}", 4, ErrBadInput);
  }
  return {};
}

Error fromAgent(const WorkspaceRef& ws) {
  if (ws.id.empty() || ws.caller_pane.empty()) {
    return Errorf("{} is only for an agent pane in a workspace: {}", kSaveTool, ErrBadInput);
  }
  return {};
}

struct saveArgs {
  std::string title, username, url, notes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("title", &saveArgs::title),
                           json::Field("username", &saveArgs::username),
                           json::Field("url", &saveArgs::url), json::Field("notes", &saveArgs::notes));
  }
};

struct importArgs {
  std::string path, format, password_key, username_key, title, url, notes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &importArgs::path),
                           json::Field("format", &importArgs::format),
                           json::Field("password_key", &importArgs::password_key),
                           json::Field("username_key", &importArgs::username_key),
                           json::Field("title", &importArgs::title),
                           json::Field("url", &importArgs::url),
                           json::Field("notes", &importArgs::notes));
  }
};

rorara::Result<saveArgs> parseSave(std::string_view args) {
  saveArgs a;
  if (args.empty() || json::Decode(args, a, {.strict = true})) {
    return Errorf("{} takes title, username, url and optional notes: {}", kSaveTool, ErrBadInput);
  }
  if (Error e = checkSaveName("title", a.title)) return e;
  if (a.title.find('/') != std::string::npos) {
    return Errorf("title must not contain \"/\", which separates the parts of an entry path: {}",
                  ErrBadInput);
  }
  if (Error e = checkSaveName("username", a.username)) return e;
  if (Error e = checkSaveURL(a.url)) return e;
  if (!storable(a.url)) {
    return Errorf("url must not hold control or noncharacter code points: {}", ErrBadInput);
  }
  if (Error e = checkNotes(a.notes, false)) return e;
  return a;
}

rorara::Result<importArgs> parseImport(std::string_view args) {
  importArgs a;
  if (args.empty() || json::Decode(args, a, {.strict = true})) {
    return importBad("takes path, format, title and optional password_key, username_key, url and notes");
  }
  if (a.path.empty() || a.path[0] != '/' || callguard::OneLine(a.path) != a.path ||
      a.path.find('\0') != std::string::npos) {
    return importBad("path must be an absolute path on this machine");
  }
  if (fsutil::CleanPath(a.path) != a.path || runeCount(a.path) > 200) {
    return importBad("path must be a clean absolute path of at most 200 characters");
  }
  if (a.format == "raw") {
    if (!a.password_key.empty() || !a.username_key.empty()) {
      return importBad("format raw takes no keys: the whole file is the password");
    }
  } else if (a.format == "env" || a.format == "json") {
    if (Error e = checkSaveName("password_key", a.password_key)) return e;
    if (!a.username_key.empty()) {
      if (Error e = checkSaveName("username_key", a.username_key)) return e;
    }
  } else {
    return importBad("format must be raw, env or json");
  }
  if (Error e = checkSaveName("title", a.title)) return e;
  if (a.title.find('/') != std::string::npos) {
    return importBad("title must not contain \"/\", which separates the parts of an entry path");
  }
  if (!a.url.empty()) {
    if (Error e = checkSaveURL(a.url)) return e;
  }
  if (Error e = checkNotes(a.notes, true)) return e;
  return a;
}

struct secretValues {
  std::string password, username;
};

rorara::Result<secretValues> extractSecret(const importArgs& a, const std::string& content) {
  if (!ValidUTF8(content)) return importBad("the file is not UTF-8 text");
  secretValues v;
  if (a.format == "raw") {
    v.password = content;
    if (!v.password.empty() && v.password.back() == '\n') v.password.pop_back();
    if (!v.password.empty() && v.password.back() == '\r') v.password.pop_back();
  } else if (a.format == "env") {
    std::map<std::string, std::string> env = parseEnv(content);
    auto pw = env.find(a.password_key);
    if (pw == env.end()) return importBad("the file has no key " + previewName(a.password_key));
    v.password = pw->second;
    if (!a.username_key.empty()) {
      auto u = env.find(a.username_key);
      if (u == env.end()) return importBad("the file has no key " + previewName(a.username_key));
      v.username = u->second;
    }
  } else {
    rorara::Result<json::Document> doc = json::Document::Parse(std::string_view(content));
    if (!doc.ok() || !doc->root().IsObject()) return importBad("the file is not a JSON object");
    auto read = [&](const std::string& key, std::string& out) -> Error {
      std::optional<json::Value> val = doc->root().Find(key);
      if (!val) return importBad("the file has no key " + previewName(key));
      if (!val->IsString()) return importBad("the value of key " + previewName(key) + " is not a string");
      out = std::string(val->String());
      return {};
    };
    if (Error e = read(a.password_key, v.password)) return e;
    if (!a.username_key.empty()) {
      if (Error e = read(a.username_key, v.username)) return e;
    }
  }
  if (v.password.empty()) return importBad("the password in the file is empty");
  if (!storable(v.password) || !storable(v.username) || callguard::OneLine(v.username) != v.username) {
    return importBad("a value in the file holds characters KeePass cannot store");
  }
  return v;
}

CallResult saveAnswer(const std::string& path, bool without_acl) {
  json::Writer w;
  w.BeginObject();
  w.Key("entry");
  w.String(path);
  if (without_acl) {
    w.Key("warning");
    w.String(kNoACL);
  }
  w.EndObject();
  CallResult r;
  r.text = w.Take();
  r.changed = true;
  r.audit_summary = "created entry " + callguard::OneLine(path);
  if (without_acl) r.audit_summary += std::string(" (") + kNoACL + ")";
  return r;
}

void addCardText(plugin::Preview& pv, const std::string& name, std::string_view text) {
  std::string shown = callguard::ClipRunes(callguard::OneLine(text), 200);
  if (!shown.empty()) pv.fields.push_back({name, shown});
}

}  // namespace

std::string savePlan::commandLine(const std::string& prefix) const {
  return prefix + " in " + groupPath(group);
}

std::map<std::string, std::string> parseEnv(std::string_view content) {
  std::map<std::string, std::string> out;
  auto trim = [](std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r\n\v\f");
    if (a == std::string_view::npos) return std::string_view();
    size_t b = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(a, b - a + 1);
  };
  size_t at = 0;
  while (at <= content.size()) {
    size_t nl = content.find('\n', at);
    std::string_view line = content.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    std::string value(line.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    out[key] = value;
  }
  return out;
}

rorara::Result<std::string> generatePassword() {
  constexpr size_t n = sizeof(kAlphabet) - 1;  // 74
  // The largest multiple of 74 below 256: bytes from it up are drawn again.
  constexpr unsigned limit = 256 - 256 % n;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string pw;
    while (pw.size() < 24) {
      unsigned char buf[64];
      ssize_t got = ::getrandom(buf, sizeof buf, 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return NewError("could not generate a password");
      }
      for (ssize_t i = 0; i < got && pw.size() < 24; ++i) {
        if (buf[i] < limit) pw += kAlphabet[buf[i] % n];
      }
      ::explicit_bzero(buf, sizeof buf);
    }
    bool lower = false, upper = false, digit = false, symbol = false;
    for (char c : pw) {
      lower |= c >= 'a' && c <= 'z';
      upper |= c >= 'A' && c <= 'Z';
      digit |= c >= '0' && c <= '9';
      symbol |= std::string_view("!#%+-=?@^_~*").find(c) != std::string_view::npos;
    }
    if (lower && upper && digit && symbol) return pw;
  }
  return NewError("could not generate a password");
}

rorara::Result<std::string> readSecretFile(const std::string& cwd_in, const std::string& path) {
  if (cwd_in.empty() || cwd_in[0] != '/') {
    return importBad("this pane has no working folder to read the file from");
  }
  const std::string cwd = fsutil::CleanPath(cwd_in);
  std::string rel;
  if (cwd == "/") {
    rel = path.substr(1);
  } else if (path.size() > cwd.size() && path.compare(0, cwd.size(), cwd) == 0 &&
             path[cwd.size()] == '/') {
    rel = path.substr(cwd.size() + 1);
  }
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) {
    return importBad("the file must lie inside the working folder");
  }
  int root = ::open(cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return importBad("the working folder cannot be opened");
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
    }
  } root_closer{root};
  for (size_t at = rel.find('/');; at = rel.find('/', at + 1)) {
    const std::string prefix = rel.substr(0, at);
    struct stat st {};
    if (::fstatat(root, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return importBad("the file cannot be read");
    }
    if (S_ISLNK(st.st_mode)) return importBad("the path holds a link, which is refused");
    if (at == std::string::npos) {
      if (!S_ISREG(st.st_mode)) return importBad("the path is not a regular file");
      break;
    }
  }
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
  if (fd < 0) return importBad("the file cannot be read");
  closer file_closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return importBad("the path is not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxSecretFile)) return importBad("the file is larger than 64 KiB");
  std::string content(kMaxSecretFile + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return importBad("the file cannot be read");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxSecretFile) return importBad("the file is larger than 64 KiB");
  content.resize(got);
  return content;
}

// ---- the destination plan -------------------------------------------------------------

rorara::Result<savePlan> Plugin::planEntryLocked(const std::string& title, const std::string& username,
                                                 const std::string& url, const std::string& notes,
                                                 const WorkspaceRef& ws) {
  if (Error e = fromAgent(ws)) return e;
  ASSIGN_OR_RETURN(auto opened, openDB());
  savePlan plan{.title = title, .username = username, .url = url, .notes = notes,
                .db = opened.first, .db_path = opened.second.db_path, .group = {}, .record = {}};
  ASSIGN_OR_RETURN(agentGroupsFile f, loadAgentsLocked());
  if (std::optional<std::vector<std::string>> g = reachForLocked(f, plan.db_path, ws.id, plan.db)) {
    plan.group = *g;
  } else {
    ASSIGN_OR_RETURN(plan.group, newAgentGroup(*plan.db, f, plan.db_path, ws.name));
    plan.record = agentGroupRecord{.workspace_id = ws.id,
                                   .workspace_name = callguard::OneLine(ws.name),
                                   .database = plan.db_path,
                                   .group = plan.group,
                                   .created = ""};
  }
  const std::string folded = FoldCaseSimple(title);
  for (const kdbx::Entry& e : plan.db->Entries()) {
    if (e.group == plan.group && FoldCaseSimple(e.title) == folded) {
      return Errorf("an entry titled {} already exists in {}; choose another title: {}",
                    previewName(title), groupPath(plan.group), ErrBadInput);
    }
  }
  return plan;
}

rorara::Result<CallResult> Plugin::writeAgentEntry(savePlan& plan, const std::string& password,
                                                   bool import) {
  auto failed = [import](const Error& e) {
    return import ? Errorf("import failed, nothing was saved: {}", e) : e;
  };
  if (Error e = ensureAgentGroup(plan)) return failed(e);
  kdbx::EntryInput in;
  in.group = plan.group;
  in.title = plan.title;
  in.fields = {{"UserName", plan.username, false},
               {"Password", password, true},
               {"URL", plan.url, false},
               {"Notes", plan.notes, false}};
  rorara::Result<kdbx::EntrySaved> saved = plan.db->SaveEntry(plan.db->Revision(), in);
  if (!saved.ok()) return failed(writeErrorFor(plan.db, saved.error()));
  return saveAnswer(saved->path, saved->without_acl);
}

// ---- the save tool --------------------------------------------------------------------

rorara::Result<plugin::Preview> Plugin::savePreview(std::string_view args, const WorkspaceRef& ws) {
  std::lock_guard lock(agent_mu_);
  ASSIGN_OR_RETURN(saveArgs a, parseSave(args));
  ASSIGN_OR_RETURN(savePlan plan, planEntryLocked(a.title, a.username, a.url, a.notes, ws));
  plugin::Preview pv;
  pv.fields.push_back({"Destination group", groupPath(plan.group)});
  pv.fields.push_back({"Title", previewName(a.title)});
  pv.fields.push_back({"User name", previewName(a.username)});
  addCardText(pv, "Site", a.url);
  addCardText(pv, "Notes", a.notes);
  pv.fields.push_back({"Password", "generated by Kevro, never shown to the agent"});
  pv.command_line = plan.commandLine(std::string(kSaveTool) + " " + previewName(a.title));
  pv.always_ask = true;
  pv.always_ask_reason = kSaveReason;
  pv.needs_scope = "machine";
  return pv;
}

rorara::Result<CallResult> Plugin::saveCredential(std::string_view args, const WorkspaceRef& ws,
                                                  const std::string& approved_line) {
  std::lock_guard lock(agent_mu_);
  ASSIGN_OR_RETURN(saveArgs a, parseSave(args));
  ASSIGN_OR_RETURN(savePlan plan, planEntryLocked(a.title, a.username, a.url, a.notes, ws));
  if (plan.commandLine(std::string(kSaveTool) + " " + previewName(a.title)) != approved_line) {
    return Errorf("the destination changed since the card was shown; call again: {}", ErrNotReady);
  }
  ASSIGN_OR_RETURN(std::string password, generatePassword());
  rorara::Result<CallResult> r = writeAgentEntry(plan, password, false);
  ::explicit_bzero(password.data(), password.size());
  return r;
}

// ---- the import tool ------------------------------------------------------------------

namespace {

struct readImportResult {
  importArgs args;
  secretValues values;
};

rorara::Result<readImportResult> readImport(std::string_view raw, const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(importArgs a, parseImport(raw));
  if (Error e = fromAgent(ws)) return e;
  ASSIGN_OR_RETURN(std::string content, readSecretFile(ws.caller_cwd, a.path));
  rorara::Result<secretValues> v = extractSecret(a, content);
  ::explicit_bzero(content.data(), content.size());
  if (!v.ok()) return v.error();
  return readImportResult{std::move(a), *std::move(v)};
}

std::string importLine(const importArgs& a) {
  return std::string(kImportTool) + " " + previewName(a.path) + " as " + previewName(a.title);
}

}  // namespace

rorara::Result<plugin::Preview> Plugin::importPreview(std::string_view args, const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(readImportResult in, readImport(args, ws));
  ::explicit_bzero(in.values.password.data(), in.values.password.size());
  const importArgs& a = in.args;
  std::lock_guard lock(agent_mu_);
  ASSIGN_OR_RETURN(savePlan plan, planEntryLocked(a.title, in.values.username, a.url, a.notes, ws));
  plugin::Preview pv;
  pv.fields.push_back({"File", previewName(a.path)});
  pv.fields.push_back({"Format", a.format});
  if (!a.password_key.empty()) pv.fields.push_back({"Password key", previewName(a.password_key)});
  if (!a.username_key.empty()) pv.fields.push_back({"User name key", previewName(a.username_key)});
  pv.fields.push_back({"Destination group", groupPath(plan.group)});
  pv.fields.push_back({"Title", previewName(a.title)});
  addCardText(pv, "Site", a.url);
  addCardText(pv, "Notes", a.notes);
  pv.fields.push_back({"Password", "read from the file by Kevro, never shown to the agent"});
  pv.command_line = plan.commandLine(importLine(a));
  pv.always_ask = true;
  pv.always_ask_reason = kImportReason;
  pv.needs_scope = "machine";
  return pv;
}

rorara::Result<CallResult> Plugin::importSecretFile(std::string_view args, const WorkspaceRef& ws,
                                                    const std::string& approved_line) {
  ASSIGN_OR_RETURN(readImportResult in, readImport(args, ws));
  std::lock_guard lock(agent_mu_);
  rorara::Result<savePlan> plan =
      planEntryLocked(in.args.title, in.values.username, in.args.url, in.args.notes, ws);
  rorara::Result<CallResult> r = plan.error();
  if (plan.ok()) {
    if (plan->commandLine(importLine(in.args)) != approved_line) {
      r = Errorf("the destination changed since the card was shown; call again: {}", ErrNotReady);
    } else {
      r = writeAgentEntry(*plan, in.values.password, true);
    }
  }
  ::explicit_bzero(in.values.password.data(), in.values.password.size());
  return r;
}

rorara::Result<CallResult> Plugin::CallApproved(const CallContext& ctx, const std::string& tool,
                                                std::string_view args, const WorkspaceRef& ws,
                                                const plugin::Preview& approved) {
  if (tool != kSaveTool && tool != kImportTool) return Call(ctx, tool, args, ws);
  if (!approved.always_ask) return errSaveNeedsCard();
  if (tool == kImportTool) return importSecretFile(args, ws, approved.command_line);
  return saveCredential(args, ws, approved.command_line);
}

}  // namespace rorara::plugin::keepass
