// The keepass.* requests of a person's client: the entry browser's listing, entry view,
// reveals, copies and writes, the database facts, and the agent groups. Every value that
// leaves is audited first; every write has an intent line before and an outcome line after.
#include "internal/server/keepass/keepass_requests.h"

#include <string.h>

#include "internal/base/format.h"
#include "internal/plugin/audit/audit.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/keepass/browser.h"
#include "internal/plugin/registry.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/plugins/plugin_settings.h"
#include "internal/server/server.h"

namespace rorara::server {

namespace {

using plugin::keepass::Browser;

constexpr char kID[] = "keepass";

Result<Browser*> keepassEntries(Server& srv, std::shared_ptr<plugin::Plugin>& hold) {
  hold = srv.plugins().Get(kID);
  if (hold && !srv.plugins().Enabled(kID)) return Coded("conflict", std::string(kID) + " is disabled");
  auto* b = hold ? dynamic_cast<Browser*>(hold.get()) : nullptr;
  if (!b) return Coded("not_found", fmt::format("no plugin {}", Quote(kID)));
  return b;
}

std::string auditPath(Server& srv) {
  std::shared_ptr<plugin::audit::Log> log = srv.plugins().Audit(kID);
  return log ? log->Path() : "";
}

plugin::audit::Line humanLine(std::string event, std::string summary) {
  plugin::audit::Line l;
  l.event = std::move(event);
  l.plugin = kID;
  l.initiator = "human";
  l.summary = std::move(summary);
  return l;
}

// A value read: one audit line, and the value only when that line was written.
struct readStep {
  std::string answer;
  std::string audit;
};
HandlerResult keepassValue(Server& srv, ControlRequest& req, const std::string& verb,
                           const std::function<Result<readStep>(Browser&)>& read) {
  if (req.entry.empty() || req.field.empty()) return Fail(BadRequest("entry and field are required"));
  std::shared_ptr<plugin::Plugin> hold;
  Result<Browser*> b = keepassEntries(srv, hold);
  if (!b.ok()) return Fail(b.error());
  Result<readStep> r = read(**b);
  if (!r.ok()) return Fail(pluginError(r.error()));
  std::shared_ptr<plugin::audit::Log> log = srv.plugins().Audit(kID);
  if (!log) return Fail(Coded("not_found", fmt::format("no plugin {}", Quote(kID))));
  plugin::audit::Line line = humanLine("browser:" + verb, r->audit);
  line.run = plugin::audit::NewRunID();
  line.exit = 0;
  if (Error e = log->Append(line)) {
    ::explicit_bzero(r->answer.data(), r->answer.size());
    return Fail(Coded("conflict", fmt::format("plugin audit log cannot be written: {}: {}", log->Path(), e)));
  }
  return HandlerResult{std::move(r->answer)};
}

// A write between its intent and outcome lines. The step gives the answer's JSON (with the
// warning slot filled by encode) and the plug-in's summary.
struct writeStep {
  std::function<std::string(const std::string& warning)> encode;
  std::string audit;
};
HandlerResult recordKeePassWrite(Server& srv, const std::string& event, const std::string& intent,
                                 const std::function<Result<writeStep>(Browser&)>& write) {
  std::shared_ptr<plugin::Plugin> hold;
  Result<Browser*> b = keepassEntries(srv, hold);
  if (!b.ok()) return Fail(b.error());
  bool started = false;
  std::optional<writeStep> done;
  Error write_err;
  Error err = srv.plugins().RecordThenRun(kID, humanLine(event, intent), [&] {
    started = true;
    Result<writeStep> r = write(**b);
    plugin::RunOutcome outcome;
    if (!r.ok()) {
      write_err = r.error();
      outcome.exit = 1;
      return std::make_pair(outcome, Error());
    }
    outcome.exit = 0;
    outcome.summary = r->audit;
    done = *std::move(r);
    return std::make_pair(outcome, Error());
  });
  if (!started) {
    return Fail(Coded("conflict", fmt::format("plugin audit log cannot be written: {}: {}", auditPath(srv), err)));
  }
  if (write_err) return Fail(pluginError(write_err));
  std::string warning;
  if (const auto* a = As<plugin::ErrAuditAfterRun>(err)) {
    warning = fmt::format("plugin audit log cannot be written: {}: {}", auditPath(srv), a->err);
  }
  srv.broadcastPluginsChanged(kID);
  return HandlerResult{done->encode(warning)};
}

// A write's record as a step: its summary now, its answer once the warning is known.
template <class T>
Result<writeStep> stepOf(Result<T> r, std::string (*encode)(const T&)) {
  if (!r.ok()) return r.error();
  std::string audit = r->audit;
  return writeStep{[v = *std::move(r), encode](const std::string& warning) mutable {
                     v.audit_warning = warning;
                     return encode(v);
                   },
                   std::move(audit)};
}

plugin::keepass::EntrySave entrySaveOf(const ControlRequest& req, Error* err) {
  plugin::keepass::EntrySave in;
  in.revision = req.revision;
  in.entry = req.entry;
  in.group = req.group;
  in.title = req.title;
  in.otp = req.otp;
  for (const json::Raw& raw : req.fields) {
    plugin::keepass::EntryFieldInput f;
    if (Error e = json::Decode(raw.text, f)) {
      *err = BadRequest("fields must be objects of key, value and protected");
      return in;
    }
    in.fields.push_back(std::move(f));
  }
  return in;
}

}  // namespace

bool IsKeePassRequest(std::string_view type) { return type.starts_with("keepass."); }

HandlerResult KeePassRequest(Server& srv, ControlRequest& req) {
  using namespace plugin::keepass;
  if (req.protocol < 2) return Fail(BadRequest(req.type + " requires protocol 2"));
  const std::string& t = req.type;
  std::shared_ptr<plugin::Plugin> hold;

  if (t == "keepass.entries.list" || t == "keepass.database.info") {
    Result<Browser*> b = keepassEntries(srv, hold);
    if (!b.ok()) return Fail(b.error());
    if (t == "keepass.entries.list") return HandlerResult{EncodeListing((*b)->BrowseList())};
    return HandlerResult{EncodeDatabaseInfo((*b)->DatabaseInfo())};
  }
  if (t == "keepass.entries.get") {
    if (req.entry.empty()) return Fail(BadRequest("entry is required"));
    Result<Browser*> b = keepassEntries(srv, hold);
    if (!b.ok()) return Fail(b.error());
    Result<BrowserEntry> e = (*b)->BrowseGet(req.entry);
    if (!e.ok()) return Fail(pluginError(e.error()));
    return HandlerResult{EncodeEntry(*e)};
  }
  if (t == "keepass.entries.reveal") {
    if (req.purpose == "type") {
      Result<TypeClaim> claim = ParseTypeClaim(req.for_machine, req.for_request);
      if (!claim.ok()) return Fail(Coded("bad_request", claim.error().text()));
      return keepassValue(srv, req, "type", [&](Browser& b) -> Result<readStep> {
        ASSIGN_OR_RETURN(Revealed r, b.BrowseRevealType(req.entry, req.field, *claim));
        return readStep{EncodeRevealed(r), r.audit};
      });
    }
    if (!req.purpose.empty()) return Fail(BadRequest("purpose must be \"type\" when given"));
    if (!req.for_machine.empty() || !req.for_request.empty()) {
      return Fail(BadRequest("for_machine and for_request need purpose \"type\""));
    }
    return keepassValue(srv, req, "reveal", [&](Browser& b) -> Result<readStep> {
      ASSIGN_OR_RETURN(Revealed r, b.BrowseReveal(req.entry, req.field));
      return readStep{EncodeRevealed(r), r.audit};
    });
  }
  if (t == "keepass.entries.copy") {
    return keepassValue(srv, req, "copy", [&](Browser& b) -> Result<readStep> {
      ASSIGN_OR_RETURN(Copied c, b.BrowseCopy(req.entry, req.field));
      return readStep{EncodeCopied(c), c.audit};
    });
  }
  if (t == "keepass.entries.save") {
    if (req.revision.empty()) return Fail(BadRequest("revision is required"));
    Error bad;
    EntrySave in = entrySaveOf(req, &bad);
    if (bad) return Fail(bad);
    return recordKeePassWrite(srv, "browser:save-entry", SaveEntryIntent(in),
                              [&](Browser& b) { return stepOf(b.SaveEntry(in), &EncodeEntrySaved); });
  }
  if (t == "keepass.entries.delete") {
    if (req.revision.empty() || req.entry.empty()) {
      return Fail(BadRequest("revision and entry are required"));
    }
    return recordKeePassWrite(srv, "browser:delete-entry", DeleteEntryIntent(req.entry),
                              [&](Browser& b) { return stepOf(b.DeleteEntry(req.revision, req.entry), &EncodeDeleted); });
  }
  if (t == "keepass.groups.save") {
    if (req.revision.empty()) return Fail(BadRequest("revision is required"));
    GroupSave in{req.revision, req.group, req.parent, req.name};
    return recordKeePassWrite(srv, "browser:save-group", SaveGroupIntent(in),
                              [&](Browser& b) { return stepOf(b.SaveGroup(in), &EncodeGroupSaved); });
  }
  if (t == "keepass.groups.delete") {
    if (req.revision.empty() || req.group.empty()) {
      return Fail(BadRequest("revision and group are required"));
    }
    return recordKeePassWrite(srv, "browser:delete-group", DeleteGroupIntent(req.group),
                              [&](Browser& b) { return stepOf(b.DeleteGroup(req.revision, req.group), &EncodeDeleted); });
  }
  if (t == "keepass.agent_groups.list") {
    Result<Browser*> b = keepassEntries(srv, hold);
    if (!b.ok()) return Fail(b.error());
    Result<AgentGroupListing> l = (*b)->AgentGroups(workspaceNames(srv));
    if (!l.ok()) return Fail(pluginError(l.error()));
    Result<std::string> text = json::Encode(*l);
    if (!text.ok()) return Fail(text.error());
    return HandlerResult{*std::move(text)};
  }
  if (t == "keepass.agent_groups.remove") {
    if (Error e = CheckWorkspaceID(req.workspace_id)) return Fail(pluginError(e));
    std::map<std::string, std::string> names = workspaceNames(srv);
    auto it = names.find(req.workspace_id);
    const std::string name = it == names.end() ? "" : it->second;
    const std::string intent = "remove agent group of workspace " +
                               plugin::callguard::ClipRunes(plugin::callguard::OneLine(req.workspace_id), 200);
    return recordKeePassWrite(srv, "agent:remove-group", intent, [&](Browser& b) -> Result<writeStep> {
      ASSIGN_OR_RETURN(GroupRemoval r, b.RemoveAgentGroup(req.workspace_id, name));
      const bool removed = r.removed;
      return writeStep{[removed](const std::string& w) {
                         json::Writer jw;
                         jw.BeginObject();
                         jw.Key("removed");
                         jw.Bool(removed);
                         if (!w.empty()) {
                           jw.Key("audit_warning");
                           jw.String(w);
                         }
                         jw.EndObject();
                         return jw.Take();
                       },
                       r.message};
    });
  }
  return Fail(Coded("not_found", "unknown request type " + Quote(t)));
}

}  // namespace rorara::server
