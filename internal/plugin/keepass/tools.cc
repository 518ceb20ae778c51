// What agents and people run: the two read tools, the copy commands and their pickers, and
// the reach rule that hides other workspaces' agent groups.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/keepass/keepass.h"

namespace rorara::plugin::keepass {

namespace {

struct lsArgs {
  std::string filter;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("filter", &lsArgs::filter)); }
};

struct statusReport {
  bool unlocked = false;
  bool database_present = false;
  std::optional<std::string> modified;
  std::optional<int64_t> entries;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("unlocked", &statusReport::unlocked),
                           json::Field("database_present", &statusReport::database_present),
                           json::Field("modified", &statusReport::modified, json::kOmitEmpty),
                           json::Field("entries", &statusReport::entries, json::kOmitEmpty));
  }
};

rorara::Result<std::string> parseLs(std::string_view args) {
  if (args.empty()) return std::string();
  lsArgs a;
  if (Error e = json::Decode(args, a)) {
    return Errorf("keepass_ls arguments: {}: {}", e.text(), ErrBadInput);
  }
  return a.filter;
}

std::string CountText(size_t n) { return n == 1 ? "1 entry" : fmt::format("{} entries", n); }

std::string lsLine(const kdbx::Entry& e) {
  std::string line = callguard::OneLine(e.path);
  std::string user = callguard::OneLine(e.username);
  if (!user.empty()) line += "\t" + user;
  if (e.has_totp) line += "\t[totp]";
  return line + "\n";
}

rorara::Result<std::string> optionPath(const std::optional<Option>& option) {
  if (!option || option->id.empty()) {
    return Errorf("choose a KeePass entry to copy from: {}", ErrBadInput);
  }
  return option->id;
}

}  // namespace

rorara::Result<CallResult> Plugin::statusCall(const WorkspaceRef& ws) {
  settings s = snapshot();
  statusReport rep;
  struct stat st {};
  bool present = false;
  if (!s.db_path.empty()) {
    if (::stat(s.db_path.c_str(), &st) == 0) {
      present = !S_ISDIR(st.st_mode);
    } else if (errno == ENOENT) {
      lockIfGone(s.db_path, PathErrno("stat", s.db_path, ENOENT));
    }
  }
  rep.database_present = present;
  if (present) rep.modified = FormatRFC3339(FromUnixSeconds(st.st_mtim.tv_sec));
  if (std::shared_ptr<kdbx::DB> db = current()) {
    rep.unlocked = true;
    int64_t n = 0;
    for (const kdbx::Entry& e : db->Entries()) n += entryReachable(s.db_path, e, ws) ? 1 : 0;
    rep.entries = n;
  }
  rorara::Result<std::string> text = json::Encode(rep);
  if (!text.ok()) return Errorf("keepass_status: {}", text.error());
  CallResult r;
  r.text = *text;
  return r;
}

rorara::Result<CallResult> Plugin::lsCall(const std::string& filter, const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(auto opened, openDB());
  auto& [db, s] = opened;
  std::vector<kdbx::Entry> visible;
  for (kdbx::Entry& e : db->Entries()) {
    if (entryReachable(s.db_path, e, ws)) visible.push_back(std::move(e));
  }
  std::vector<kdbx::Entry> matches = kdbx::FilterEntries(visible, filter);
  CallResult r;
  r.audit_summary = "listed " + CountText(matches.size());
  if (matches.empty()) {
    r.text = "no entries match";
    return r;
  }
  for (size_t i = 0; i < matches.size() && i < 200; ++i) r.text += lsLine(matches[i]);
  if (matches.size() > 200) r.text += fmt::format("... {} more, narrow the filter\n", matches.size() - 200);
  return r;
}

rorara::Result<CallResult> Plugin::Call(const CallContext&, const std::string& tool, std::string_view args,
                                const WorkspaceRef& ws) {
  if (tool == "keepass_ls") {
    ASSIGN_OR_RETURN(std::string filter, parseLs(args));
    return lsCall(filter, ws);
  }
  if (tool == "keepass_status") return statusCall(ws);
  if (tool == "keepass_import_secret_file" || tool == "keepass_save_test_credential") {
    return Errorf("{} runs only after the person allows it on its card: {}",
                  "keepass_save_test_credential", ErrBadInput);
  }
  return Errorf("keepass has no tool {}: {}", Quote(tool), ErrNotFound);
}

rorara::Result<plugin::Preview> Plugin::Preview(const std::string& tool, std::string_view args,
                                        const WorkspaceRef& ws) {
  plugin::Preview pv;
  if (tool == "keepass_ls") {
    ASSIGN_OR_RETURN(std::string filter, parseLs(args));
    filter = callguard::ClipRunes(callguard::OneLine(filter), 200);
    pv.command_line = filter.empty() ? "keepass_ls" : "keepass_ls " + filter;
    if (!filter.empty()) pv.fields = {{"Filter", filter}};
    return pv;
  }
  if (tool == "keepass_status") {
    pv.command_line = "keepass_status";
    return pv;
  }
  if (tool == "keepass_save_test_credential" || tool == "keepass_import_secret_file") {
    // A refusal here ends the call before any card: nothing was asked, nothing ran.
    rorara::Result<plugin::Preview> card =
        tool == "keepass_save_test_credential" ? savePreview(args, ws) : importPreview(args, ws);
    if (!card.ok()) return Refused(card.error(), "nothing was saved; mend what the refusal names and call again");
    return card;
  }
  return Errorf("keepass has no tool {}: {}", Quote(tool), ErrNotFound);
}

// ---- people's commands ----------------------------------------------------------------

rorara::Result<plugin::Result> Plugin::copyField(const std::optional<Option>& option,
                                         const std::string& field, const std::string& label) {
  ASSIGN_OR_RETURN(std::string path, optionPath(option));
  ASSIGN_OR_RETURN(auto opened, openDB());
  auto [value, served] = opened.first->Field(path, field);
  const std::string shown = callguard::OneLine(path);
  if (!served) {
    return Errorf("{} has no {}: {}", shown, field == "password" ? "password" : "user name",
                  ErrNotFound);
  }
  touch();
  plugin::Result r;
  r.kind = "clipboard";
  r.value = std::move(value);
  r.label = label + " for " + shown;
  r.clear_after_seconds = opened.second.clear_after;
  r.audit_summary = "copied " + field + " of " + shown;
  return r;
}

rorara::Result<plugin::Result> Plugin::copyTOTP(const std::optional<Option>& option) {
  ASSIGN_OR_RETURN(std::string path, optionPath(option));
  ASSIGN_OR_RETURN(auto opened, openDB());
  kdbx::TOTPCode code = opened.first->TOTP(path, now_());
  const std::string shown = callguard::OneLine(path);
  if (!code.served) return Errorf("{} has no usable one-time code: {}", shown, ErrNotFound);
  touch();
  plugin::Result r;
  r.kind = "clipboard";
  r.value = code.code;
  r.label = "One-time code for " + shown;
  r.clear_after_seconds = std::min<int64_t>(code.seconds_left, opened.second.clear_after);
  r.audit_summary = "copied totp of " + shown;
  return r;
}

rorara::Result<plugin::Result> Plugin::Run(const CallContext& ctx, const std::string& command,
                                   const std::optional<Option>& option, const Inputs& inputs,
                                   const WorkspaceRef&) {
  if (command == "lock" || command == "unlock" || command == "browse") {
    return Action(ctx, command, inputs);
  }
  if (command == "copy_totp") return copyTOTP(option);
  if (command == "copy_password") return copyField(option, "password", "Password");
  if (command == "copy_username") return copyField(option, "username", "User name");
  if (command == "set_passphrase") return setPassphrase(ctx, inputs);
  if (command == "forget_passphrase") return forgetPassphrase();
  return Errorf("keepass has no command {}: {}", Quote(command), ErrNotFound);
}

rorara::Result<std::vector<Option>> Plugin::Options(const CallContext&, const std::string& picker,
                                            const std::string& query, const WorkspaceRef&) {
  if (picker != "passwords" && picker != "usernames" && picker != "codes") {
    return Errorf("keepass has no picker {}: {}", Quote(picker), ErrNotFound);
  }
  ASSIGN_OR_RETURN(auto opened, openDB());
  touch();
  const auto now = now_();
  std::shared_ptr<kdbx::DB> db = opened.first;
  std::vector<Option> out;
  for (const kdbx::Entry& e : kdbx::FilterEntries(db->Entries(), query)) {
    if (picker == "codes" && !e.has_totp) continue;
    Option o;
    o.id = e.path;
    o.label = callguard::OneLine(e.title);
    std::string meta;
    for (size_t i = 0; i < e.group.size(); ++i) meta += (i ? "/" : "") + e.group[i];
    o.meta = callguard::OneLine(meta);
    std::string user = callguard::OneLine(e.username);
    if (!user.empty()) o.fields.push_back({"User name", user});
    if (picker == "codes") {
      kdbx::TOTPCode c = db->TOTP(e.path, now);
      if (c.served) {
        o.fields.push_back({"Code valid for", fmt::format("{}s", c.seconds_left)});
      } else {
        o.disabled_reason = "The one-time code setup cannot be read";
      }
    } else if (picker == "passwords" && !db->Field(e.path, "password").second) {
      o.disabled_reason = "No password";
    } else if (picker == "usernames" && e.username.empty()) {
      o.disabled_reason = "No user name";
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace rorara::plugin::keepass
