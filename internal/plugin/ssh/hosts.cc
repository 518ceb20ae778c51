// The host set an agent sees and its list lines. Without the vaults the set holds the
// ~/.ssh/config hosts alone (when include_ssh_config is on); precedence and the list line
// are those of the merged set, so vault hosts slot in ahead of them later.
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/ssh/ssh.h"

namespace rorara::plugin::ssh {

bool unsafeRune(char32_t r) {
  if (r == 0x2800 || r == 0x2028 || r == 0x2029) return true;
  if (callguard::UnsafeRune(static_cast<int32_t>(r))) return true;
  return HasProperty(r, "Default_Ignorable_Code_Point");
}

std::string oneLine(std::string_view text) {
  std::string out;
  bool space = false;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    std::string_view piece = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (IsSpace(d.rune)) {
      space = true;
      continue;
    }
    if (unsafeRune(d.rune)) continue;
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.append(piece);
  }
  return out;
}

std::string listName(std::string_view name) {
  std::string clean = oneLine(name);
  if (clean.find_first_of(" \"\\") == std::string::npos) return clean;
  return Quote(clean);
}

int noteLines(std::string_view notes) {
  std::string t;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (notes[i] == '\r' && i + 1 < notes.size() && notes[i + 1] == '\n') continue;
    t.push_back(notes[i]);
  }
  while (!t.empty() && t.back() == '\n') t.pop_back();
  if (t.empty()) return 0;
  int n = 1;
  for (char c : t) n += c == '\n';
  return n;
}

std::string notesMarker(std::string_view notes) {
  std::string_view first = notes.substr(0, notes.find('\n'));
  std::string text = oneLine(first);
  if (RuneCount(text) > 80) text = std::string(ClipRunes(text, 80)) + "...";
  int lines = noteLines(notes);
  if (lines <= 1) return text;
  return fmt::format("{} (+{} lines)", text, lines - 1);
}

std::string Host::listLine() const {
  const Profile& p = profile;
  std::string out = listName(p.name) + "  ";
  if (!p.user.empty()) out += oneLine(p.user) + "@";
  out += fmt::format("{}:{}", oneLine(p.host), p.port < 1 ? 22 : p.port);
  out += "  auth=" + oneLine(p.auth);
  if (!p.dir.empty()) out += " dir=" + oneLine(p.dir);
  if (!p.sudo_mode.empty()) out += " sudo=" + oneLine(p.sudo_mode);
  if (p.confirm) out += " confirm-required";
  if (!p.credentials_from.empty()) out += " linked=" + listName(p.credentials_from);
  if (!p.jump_host.empty()) out += " jump=" + listName(p.jump_host);
  if (!p.tags.empty()) {
    std::string tags;
    for (const std::string& t : p.tags) tags += (tags.empty() ? "" : ",") + oneLine(t);
    out += " tags=" + tags;
  }
  if (!p.notes.empty()) out += " notes=" + notesMarker(p.notes);
  out += "  source=" + source;
  if (!group_name.empty()) out += "  group=" + oneLine(group_name);
  return out;
}

HostSet HostSet::filter(std::string_view query) const {
  std::string q = ToLower(TrimSpace(query));
  if (q.empty()) return *this;
  HostSet out;
  for (const Host& h : hosts) {
    bool match = ToLower(h.profile.name).find(q) != std::string::npos;
    for (const std::string& t : h.profile.tags) {
      match = match || ToLower(t).find(q) != std::string::npos;
    }
    if (match) out.hosts.push_back(h);
  }
  return out;
}

std::vector<std::string> attachedIDs(const Values& values) {
  auto it = values.find("hosts");
  if (it == values.end()) return {};
  if (const auto* list = std::get_if<std::vector<std::string>>(&it->second)) return *list;
  return {};
}

rorara::Result<HostSet> Plugin::hostsResolved() {
  HostSet set;
  if (!includeConfig()) return set;
  rorara::Result<std::vector<Profile>> config = loadSSHConfig(home_);
  if (!config.ok()) return Errorf("read {}/.ssh/config: {}", home_, config.error());
  std::vector<std::string> taken;
  for (Profile& p : *config) {
    if (std::find(taken.begin(), taken.end(), p.name) != taken.end()) continue;
    taken.push_back(p.name);
    set.hosts.push_back(Host{.profile = std::move(p), .source = "ssh_config"});
  }
  return set;
}

namespace {
bool Attached(const Host& h, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (!h.profile.group.empty() && id == "group:" + h.profile.group) return true;
    if (id == "host:" + h.profile.name) return true;
  }
  return false;
}
}  // namespace

rorara::Result<HostSet> Plugin::scopedHosts(const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(HostSet set, hostsResolved());
  std::vector<std::string> ids = attachedIDs(ws.values);
  if (ids.empty()) return set;
  HostSet out;
  for (const Host& h : set.hosts) {
    if (Attached(h, ids)) out.hosts.push_back(h);
  }
  return out;
}

rorara::Result<Host> Plugin::lookupHost(const std::string& name, const WorkspaceRef& ws) {
  std::vector<std::string> ids = attachedIDs(ws.values);
  ASSIGN_OR_RETURN(HostSet set, hostsResolved());
  for (const Host& h : set.hosts) {
    if (h.profile.name == name && (ids.empty() || Attached(h, ids))) return h;
  }
  if (!ids.empty()) {
    for (const Host& h : set.hosts) {
      if (h.profile.name == name) {
        return Errorf(
            "{} is not attached to this workspace; ask the person to attach it in the "
            "workspace's SSH settings: {}",
            oneLine(name), ErrBadInput);
      }
    }
  }
  return Errorf("no host called {}: {}", Quote(name), ErrNotFound);
}

rorara::Result<CallResult> Plugin::callListHosts(std::string_view raw, const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(ListArgs args, decodeListArgs(raw));
  std::vector<std::string> ids = attachedIDs(ws.values);
  bool marked = args.all && !ids.empty();
  HostSet set;
  if (marked) {
    ASSIGN_OR_RETURN(set, hostsResolved());
  } else {
    ASSIGN_OR_RETURN(set, scopedHosts(ws));
  }
  set = set.filter(args.filter);
  CallResult r;
  if (set.hosts.empty()) {
    r.text = "no hosts match";
    return r;
  }
  for (size_t i = 0; i < set.hosts.size(); ++i) {
    const Host& h = set.hosts[i];
    if (i > 0) r.text += "\n";
    r.text += h.listLine();
    if (marked) r.text += Attached(h, ids) ? "  attached" : "  not-attached";
  }
  return r;
}

}  // namespace rorara::plugin::ssh
