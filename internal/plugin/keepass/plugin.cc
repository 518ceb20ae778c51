// The plug-in record: settings, status, unlock, lock and the idle lock, the manifest.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/coalescedfile/timer.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/keepass/keepass.h"

namespace rorara::plugin::keepass {

namespace {

// A timer of the plug-ins' one timer queue.
class queuedTimer : public Timer {
 public:
  explicit queuedTimer(std::unique_ptr<coalescedfile::TimerHandle> h) : h_(std::move(h)) {}
  void Stop() override { h_->Stop(); }

 private:
  std::unique_ptr<coalescedfile::TimerHandle> h_;
};

std::string HomeOfUser() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::geteuid())) return pw->pw_dir;
  return {};
}

std::string Entries(size_t n) { return n == 1 ? "1 entry" : fmt::format("{} entries", n); }

Error Missing(const std::string& path) {
  if (path.empty()) {
    return Errorf("no KeePass database is chosen: set Database path in the KeePass settings: {}",
                  ErrNotReady);
  }
  return Errorf("there is no KeePass database at {}: {}", path, ErrNotReady);
}

// The file facts of the database path: an empty path and a missing file give ENOENT.
Error StatDatabase(const std::string& path, struct stat& st) {
  if (path.empty()) return Errorf("no KeePass database is chosen: {}", Errno(ENOENT));
  if (::stat(path.c_str(), &st) != 0) return PathErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) {
    return NewError(fmt::format("the KeePass database path {} is a folder, not a .kdbx file", path));
  }
  return {};
}

bool NotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

std::string Modified(const struct stat& st) {
  return "modified " + FormatRFC3339(FromUnixSeconds(st.st_mtim.tv_sec));
}

rorara::Result<std::string> TextSetting(const Values& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return std::string();
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return Errorf("keepass setting {} is not text: {}", key, ErrBadInput);
}

rorara::Result<int64_t> NumberSetting(const Values& values, const std::string& key, int64_t def,
                              int64_t lo, int64_t hi) {
  auto it = values.find(key);
  if (it == values.end()) return def;
  if (const auto* d = std::get_if<double>(&it->second)) {
    if (*d >= static_cast<double>(lo) && *d <= static_cast<double>(hi)) {
      return static_cast<int64_t>(std::trunc(*d));
    }
  }
  return Errorf("keepass setting {} must be a number from {} to {}: {}", key, lo, hi, ErrBadInput);
}

}  // namespace

std::shared_ptr<Timer> SystemAfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  // One thread serves every timer; it lives as long as the process.
  static coalescedfile::TimerQueue* queue = new coalescedfile::TimerQueue();
  return std::make_shared<queuedTimer>(queue->Schedule(d, std::move(fn)));
}

std::string expandHome(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.rfind("~/", 0) == 0) return home + path.substr(1);
  return path;
}

rorara::Result<Plugin::settings> parseSettings(const Values& values, const std::string& home) {
  Plugin::settings s;
  auto trim = [](std::string v) {
    size_t a = v.find_first_not_of(" \t\r\n\v\f");
    if (a == std::string::npos) return std::string();
    size_t b = v.find_last_not_of(" \t\r\n\v\f");
    return v.substr(a, b - a + 1);
  };
  ASSIGN_OR_RETURN(std::string db, TextSetting(values, "database_path"));
  db = trim(db);
  if (!db.empty()) s.db_path = expandHome(db, home);
  ASSIGN_OR_RETURN(std::string kf, TextSetting(values, "key_file"));
  kf = trim(kf);
  if (!kf.empty()) s.key_file = expandHome(kf, home);
  ASSIGN_OR_RETURN(int64_t idle, NumberSetting(values, "idle_seconds", 600, 30, 86400));
  s.idle = std::chrono::seconds(idle);
  ASSIGN_OR_RETURN(s.clear_after, NumberSetting(values, "clipboard_clear_seconds", 30, 5, 600));
  return s;
}

std::shared_ptr<Plugin> Plugin::New(keepass::Options opts) {
  std::shared_ptr<Plugin> p(new Plugin());
  p->self_ = p;
  p->home_ = opts.home.empty() ? HomeOfUser() : opts.home;
  p->state_dir_ = opts.state_dir;
  p->now_ = opts.now ? opts.now : [] { return std::chrono::system_clock::now(); };
  p->after_func_ = opts.after_func ? opts.after_func : AfterFunc(SystemAfterFunc);
  return p;
}

void Plugin::SetCostsForTest(kdbx::KDFCost create, KdfParams seal) {
  create_cost_ = create;
  seal_params_ = seal;
}

Error Plugin::Configure(const Values& values) {
  ASSIGN_OR_RETURN(settings s, parseSettings(values, home_));
  std::lock_guard lock(mu_);
  if (s == s_) return {};
  lockLocked();
  s_ = s;
  return {};
}

Plugin::settings Plugin::snapshot() {
  std::lock_guard lock(mu_);
  return s_;
}

std::shared_ptr<kdbx::DB> Plugin::current() {
  std::lock_guard lock(mu_);
  return db_;
}

uint64_t Plugin::UnlockGeneration() {
  std::lock_guard lock(mu_);
  return db_ ? unlocked_gen_ : 0;
}

plugin::Status Plugin::Status(const CallContext&) {
  settings s = snapshot();
  plugin::Status st;
  if (s.db_path.empty()) {
    st.state = "missing";
    st.summary = "No database chosen";
    st.detail =
        "Choose your .kdbx file under Database path, or type where a new one should go and press "
        "Create database.";
    return st;
  }
  struct stat fst {};
  Error err = StatDatabase(s.db_path, fst);
  lockIfGone(s.db_path, err);
  if (err && NotExist(err)) {
    st.state = "missing";
    st.summary = "No database";
    st.detail = fmt::format(
        "There is no KeePass database at {}. Set Database path to your .kdbx file, or press "
        "Create database to start a new one there.",
        s.db_path);
    st.looked_at = {s.db_path};
    return st;
  }
  if (err) {
    st.state = "error";
    st.summary = "Cannot read the database";
    st.detail = err.text();
    return st;
  }
  if (std::shared_ptr<kdbx::DB> db = current()) {
    st.state = "ready";
    st.summary = Entries(db->Entries().size());
    st.detail = fmt::format("{}, {}.", s.db_path, Modified(fst));
    st.unlocked = true;
    return st;
  }
  st.state = "locked";
  st.summary = "Database locked";
  st.detail = fmt::format("{}, {}. Unlock it with the master password.", s.db_path, Modified(fst));
  return st;
}

// ---- lock and unlock ------------------------------------------------------------------

void Plugin::lockLocked() {
  if (db_) {
    db_->Close();
    db_.reset();
  }
  unlocked_gen_ = 0;
  lock_reason_.clear();
  pending_.reset();
  if (pending_timer_) {
    pending_timer_->Stop();
    pending_timer_.reset();
  }
  ++lock_gen_;
  ++idle_gen_;
  if (idle_) {
    idle_->Stop();
    idle_.reset();
  }
}

void Plugin::armLocked() {
  if (idle_) idle_->Stop();
  const uint64_t g = ++idle_gen_;
  std::weak_ptr<Plugin> weak = self_;
  idle_ = after_func_(s_.idle, [weak, g] {
    if (auto p = weak.lock()) {
      std::lock_guard lock(p->mu_);
      if (p->idle_gen_ == g) p->lockLocked();
    }
  });
}

void Plugin::touch() {
  std::lock_guard lock(mu_);
  if (db_) armLocked();
}

void Plugin::lockIfGone(const std::string& path, const Error& err) {
  if (!err || !NotExist(err)) return;
  std::lock_guard lock(mu_);
  if (db_ && path == s_.db_path) lockLocked();
}

void Plugin::Disabled() {
  std::lock_guard lock(mu_);
  lockLocked();
}

rorara::Result<std::pair<std::shared_ptr<kdbx::DB>, Plugin::settings>> Plugin::openDB() {
  settings s;
  {
    std::lock_guard lock(mu_);
    if (db_) return std::make_pair(db_, s_);
    s = s_;
  }
  struct stat st {};
  Error err = StatDatabase(s.db_path, st);
  if (err && NotExist(err)) return Missing(s.db_path);
  return Errorf("KeePass is locked: {}", ErrNotReady);
}

rorara::Result<std::shared_ptr<kdbx::DB>> Plugin::openWith(const settings& s, const std::string& pw) {
  rorara::Result<std::shared_ptr<kdbx::DB>> db = kdbx::DB::Open(s.db_path, pw, s.key_file);
  if (db.ok()) return db;
  if (Is(db.error(), kdbx::ErrDecrypt)) {
    return Errorf("wrong master password or key file: {}", ErrBadInput);
  }
  return Errorf("unlock KeePass: {}", db.error());
}

rorara::Result<plugin::Result> Plugin::unlock(const Inputs& inputs) {
  settings s;
  {
    std::lock_guard lock(mu_);
    if (db_) return plugin::Result{.kind = "text", .message = "KeePass is already unlocked"};
    s = s_;
  }
  struct stat st {};
  if (Error err = StatDatabase(s.db_path, st)) {
    if (NotExist(err)) return Missing(s.db_path);
    return Errorf("{}: {}", err, ErrNotReady);
  }
  auto pw = inputs.find("password");
  if (pw == inputs.end()) {
    plugin::Result r;
    r.kind = "needs_input";
    r.field = InputField{.key = "password", .title = "KeePass master password", .secret = true};
    return r;
  }
  std::lock_guard slow(unlock_mu_);
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (db_) return plugin::Result{.kind = "text", .message = "KeePass is already unlocked"};
    s = s_;
    gen = lock_gen_;
  }
  ASSIGN_OR_RETURN(std::shared_ptr<kdbx::DB> db, openWithSecret(s, pw->second));
  std::lock_guard lock(mu_);
  if (lock_gen_ != gen) {
    db->Close();
    return Errorf("KeePass was locked or reconfigured while it was opening, unlock again: {}",
                  ErrNotReady);
  }
  db_ = db;
  lock_reason_.clear();
  unlocked_gen_ = ++unlock_seq_;
  armLocked();
  return plugin::Result{.kind = "text", .message = "KeePass unlocked, " + Entries(db->Entries().size())};
}

rorara::Result<plugin::Result> Plugin::Action(const CallContext& ctx, const std::string& name,
                                      const Inputs& inputs) {
  if (name == "lock") {
    std::lock_guard lock(mu_);
    lockLocked();
    return plugin::Result{.kind = "text", .message = "KeePass locked"};
  }
  if (name == "browse") {
    return plugin::Result{.kind = "text", .message = "Update Kevro to browse your KeePass entries."};
  }
  if (name == "unlock") return unlock(inputs);
  if (name == "set_passphrase") return setPassphrase(ctx, inputs);
  if (name == "forget_passphrase") return forgetPassphrase();
  if (name == "create_database") return createDatabase(inputs);
  return Errorf("keepass has no action {}: {}", Quote(name), ErrNotFound);
}

// ---- manifest -------------------------------------------------------------------------

plugin::Manifest Plugin::Manifest() {
  plugin::Manifest m;
  m.id = "keepass";
  m.title = "KeePass";
  m.description = "Copy passwords, user names and one-time codes from your KeePass database.";
  m.unlock = InputField{.key = "password", .title = "KeePass master password", .secret = true};
  SettingField db;
  db.key = "database_path";
  db.kind = "path";
  db.title = "Database path";
  db.help = "The .kdbx file to open. To start a new database, type where it should go and press "
            "Create database.";
  db.accept = {".kdbx"};
  SettingField kf;
  kf.key = "key_file";
  kf.kind = "path";
  kf.title = "Key file";
  kf.help = "Optional. A file the database needs besides its master password; Create database "
            "makes a new one here when none exists yet. To open KeePass with a password of your "
            "own instead, use Set unlock passphrase.";
  m.settings = {db, kf,
                SecondsSetting("idle_seconds", "Lock after idle",
                       "The database locks again after this long without your own use in the "
                       "palette or the entry browser. Agent tool calls do not keep it open.",
                       600, 30, 86400),
                SecondsSetting("clipboard_clear_seconds", "Clear clipboard after",
                       "A copied value is cleared from the clipboard after this long.", 30, 5, 600)};
  auto cmd = [](std::string id, std::string title, std::string desc, std::string picker,
                std::string result, bool while_locked, std::string opens = "") {
    Command c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.description = std::move(desc);
    c.picker = std::move(picker);
    c.scope = "machine";
    c.result = std::move(result);
    c.while_locked = while_locked;
    c.opens = std::move(opens);
    return c;
  };
  m.commands = {
      cmd("copy_password", "Copy password", "Copy an entry's password to the clipboard.",
          "passwords", "clipboard", false),
      cmd("copy_username", "Copy user name", "Copy an entry's user name to the clipboard.",
          "usernames", "clipboard", false),
      cmd("copy_totp", "Copy one-time code",
          "Copy an entry's current one-time code to the clipboard.", "codes", "clipboard", false),
      cmd("unlock", "Unlock", "Open the KeePass database with its master password.", "", "text",
          true),
      cmd("lock", "Lock", "Close the KeePass database.", "", "text", true),
      cmd("set_passphrase", "Set unlock passphrase",
          "Keep the master password on this machine, encrypted under a passphrase that then "
          "unlocks KeePass too.",
          "", "text", true),
      cmd("forget_passphrase", "Forget unlock passphrase",
          "Delete the master password kept under the unlock passphrase.", "", "text", true),
      cmd("browse", "Browse entries", "Browse your KeePass entries, reveal a field or copy it.", "",
          "text", true, "keepass.browser"),
  };
  m.actions = {{"browse", "Browse entries", "keepass.browser", ""},
               {"unlock", "Unlock", "", ""},
               {"lock", "Lock", "", ""},
               {"create_database", "Create database", "", ""},
               {"set_passphrase", "Set unlock passphrase", "", ""},
               {"forget_passphrase", "Forget unlock passphrase", "", ""}};
  Tool status;
  status.name = "keepass_status";
  status.description =
      "Report whether the KeePass database is present and unlocked, when it was last modified, "
      "and how many entries it has. Never returns a value.";
  status.input_schema = json::Raw{R"({"type":"object","properties":{}})"};
  status.auto_allowed = true;
  status.while_locked = true;
  // Reads of names run without a card; without a default the policy would ask.
  status.default_policy = std::string(kAuto);
  Tool ls;
  ls.name = "keepass_ls";
  ls.description =
      "List KeePass entries as path, user name and a [totp] flag. Names only, never a password "
      "or a code. Optional case-insensitive filter terms.";
  ls.input_schema = json::Raw{
      R"({"type":"object","properties":{"filter":{"type":"string","description":"whitespace-separated terms; every term must match the entry path or user name"}}})"};
  ls.auto_allowed = true;
  ls.default_policy = std::string(kAuto);
  Tool save;
  save.name = "keepass_save_test_credential";
  save.description =
      "Save a NEW login you created for testing (title, username, site URL, optional notes) in "
      "this workspace's own KeePass group. Kevro generates the password, stores it and never "
      "shows it to you; the answer is the entry path, to use later with browser_login or "
      "terminal_type_secret. The person approves every save. It never edits or replaces an "
      "entry; a title the group already has is refused.";
  save.input_schema = json::Raw{
      R"({"type":"object","properties":{"title":{"type":"string"},"username":{"type":"string"},"url":{"type":"string"},"notes":{"type":"string"}},"required":["title","username","url"]})"};
  save.ask_reason = "Saving a new login to KeePass always asks, so an agent cannot add entries unseen.";
  Tool import;
  import.name = "keepass_import_secret_file";
  import.description =
      "Save a secret a pipeline wrote to a private file in your working folder (an API key a "
      "provider issued, say) as a NEW entry in this workspace's own KeePass group, without the "
      "value ever reaching you. Name the file, its format (raw, env or json), the key holding "
      "the password for env and json, an optional key for the user name, and the entry title. "
      "The person approves every import on a card that names the file, keys and destination, "
      "never the values. The answer is the entry path. It never edits or replaces an entry, and "
      "it does not capture secrets from a web page.";
  import.input_schema = json::Raw{
      R"({"type":"object","properties":{"path":{"type":"string"},"format":{"type":"string","enum":["raw","env","json"]},"password_key":{"type":"string"},"username_key":{"type":"string"},"title":{"type":"string"},"url":{"type":"string"},"notes":{"type":"string"}},"required":["path","format","title"]})"};
  import.ask_reason =
      "Importing a secret file into KeePass always asks, so an agent cannot add entries unseen.";
  m.tools = {status, ls, save, import};
  m.skill =
      "## Kevro KeePass tools\n\n"
      "This plug-in reads the person's KeePass database on this machine. You only ever see entry "
      "names: no tool returns a password or a one-time code, and none ever will.\n\n"
      "When a command in a terminal pane you drive asks for a stored password (sudo, ssh, a "
      "database client), call terminal_type_secret with source \"keepass\", the entry path "
      "exactly as keepass_ls prints it and the pane; the person allows it once on a card and the "
      "value is typed at the prompt, unseen. The field is the password by default, or the user "
      "name, or the exact name of a custom field, and anything but the password also needs the "
      "exact prompt text; without a prompt the password goes to the next prompt that reads a "
      "password; nothing is ever typed where the terminal echoes.\n\n"
      "To log in to a website call browser_login with the login page, the entry path and a "
      "one-line purpose; the person allows it on a card; the login runs in a hidden browser and "
      "the logged-in session is handed to the person's Chrome. Never type a KeePass value into a "
      "web page. Refusals start with a code: page_load_failed (check the url), browser_failed and "
      "no_answer_after_submit (call again), login_failed (the login was sent but the page never "
      "became a logged-in page, which may also be a success hint that did not match: check the "
      "selectors and success hint, then ask the person).\n\n"
      "For anything else ask the person to copy the value from the palette (Copy password, Copy "
      "user name, Copy one-time code), and never to paste it into the chat.\n\n"
      "keepass_save_test_credential takes title, username, url (http or https) and optional "
      "notes, never a password; the password is generated, stored in the workspace's own group "
      "\"Kevro agents/\" followed by the workspace name, and never shown; the answer is only the "
      "entry path; every save is allowed on a card; it only adds a NEW entry (a title the group "
      "already has is refused) and never edits or deletes. To sign up, save first, then type or "
      "fill the password with terminal_type_secret or browser_login. Later sessions of the same "
      "workspace find the entry with keepass_ls; groups of other workspaces are never listed or "
      "usable, and once the person removes the workspace's group in Settings its entries are not "
      "either.\n\n"
      "keepass_import_secret_file takes the path (absolute and clean, no \".\" or \"..\" parts or "
      "trailing slash, at most 200 characters, inside the working folder, a regular file of at "
      "most 64 KiB, no links), format raw, env or json (env and json need password_key and may "
      "name username_key), title, optional url and notes; the card names the file, keys and "
      "destination, never the values; the answer is only the new entry's path; capturing a key "
      "from a web page is not supported.\n\n"
      "There are four tools.\n"
      "- keepass_status: whether the file is present and unlocked, when it was last modified "
      "(UTC), and the entry count while unlocked; it answers while locked.\n"
      "- keepass_ls: one line per entry, the path, a tab and the user name when there is one, "
      "and a tab and [totp] when it has a one-time code; optional filter terms must all match "
      "the path or user name, in any case; \"no entries match\" when none does; names are shown "
      "on one line, line breaks and tabs turned into spaces; at most 200 entries, then a last "
      "line saying how many more matched.\n"
      "- keepass_save_test_credential: answers a JSON object whose key \"entry\" holds the new "
      "entry's path, with a \"warning\" when the database sits on a drive without access control "
      "(the entry is still saved).\n"
      "- keepass_import_secret_file: answers the same way.\n\n"
      "When the database is locked, a keepass_ls call raises an unlock card and the person types "
      "the master password or the unlock passphrase there; never ask for either and never ask "
      "the person to paste a password into the chat. A declined card answers \"denied by "
      "user\": report it and do not retry.\n\n"
      "Every call is written to an audit log the person reads.\n";
  return m;
}

}  // namespace rorara::plugin::keepass
