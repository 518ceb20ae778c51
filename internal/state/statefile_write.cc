#include "internal/state/statefile.h"

#include <cmath>
#include <utility>

#include "internal/base/format.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/state/schedules/schedules.h"
#include "internal/state/statefile_records.h"

namespace rorara::state {
namespace {

// Writing: the live model into its stored records, which drop the run-time facts.

FileAgent ToFileAgent(const AgentInfo& a) {
  FileAgent f;
  f.vendor = a.vendor;
  f.profile = a.profile;
  f.model = a.model;
  f.cli_version = a.cli_version;
  f.session_id = a.session_id;
  f.permission_mode = a.permission_mode;
  f.effort = a.effort;
  f.speed_mode = a.speed_mode;
  f.args = a.args;
  if (a.cost_usd && std::isfinite(*a.cost_usd)) f.cost_usd = a.cost_usd;
  f.tokens = a.tokens;
  f.turns = a.turns;
  f.last_active_at = a.last_active_at;
  f.token_split = a.token_split;
  f.speed = a.speed;
  f.held = a.held;
  f.transcript_cwd = a.transcript_cwd;
  f.origins = a.origins;
  f.incoming_seq = a.incoming_seq;
  f.earlier = a.earlier;
  return f;
}

FileSchedule ToFileSchedule(const Schedule& s) {
  FileSchedule f;
  static_cast<Schedule&>(f) = s;
  if (!s.weekdays.empty()) {
    std::vector<int> days = s.weekdays;
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    auto text = json::Encode(days);
    if (text.ok()) f.weekdays_raw.text = *text;
  }
  return f;
}

FileReportEntry ToFileReportEntry(const ReportEntry& e) {
  return {e.status,   e.by,     e.at,         e.attempt,  e.summary,
          e.delivery, e.reason, e.assignment, e.revision, e.verified};
}

std::optional<FileAwaitReport> ToFileAwaitReport(const Box<ChildReport>& r) {
  if (!r) return std::nullopt;
  FileAwaitReport f;
  FileReportEntry e = ToFileReportEntry(*r);
  f.status = e.status;
  f.by = e.by;
  f.at = e.at;
  f.attempt = e.attempt;
  f.summary = e.summary;
  f.delivery = e.delivery;
  f.reason = e.reason;
  f.assignment = e.assignment;
  f.revision = e.revision;
  f.verified = e.verified;
  f.parent = r->parent_id;
  f.result_sha256 = Hex(r->result_sum);
  for (const ReportEntry& h : r->history) f.history.push_back(ToFileReportEntry(h));
  f.corrections = r->corrections;
  f.sealed = r->sealed;
  return f;
}

FilePane ToFilePane(const Pane& p) {
  FilePane f;
  f.settled = p.settled;
  f.snoozed_until = p.snoozed_until;
  f.settled_at = p.settled_at;
  f.exit_seen = p.exit_seen;
  f.parked = p.parked;
  f.pr = p.pr;
  f.pr_seen_open = p.seen_open;
  f.tag = p.tag;
  f.priority = p.priority;
  f.priority_by = p.priority_by;
  f.summary = p.summary;
  f.question = p.question;
  f.question_options = p.question_options;
  f.question_for = p.question_for;
  if (!p.own_note.text.empty()) f.note = p.own_note;
  for (const Pin& pin : p.pins) {
    f.pins.push_back({pin.message_id, pin.role, pin.at, pin.pinned_at, pin.text, pin.text_cut});
  }
  f.final_pin = p.final_pin;
  if (p.watch) {
    Watch w = *p.watch;
    w.held_by.clear();
    w.coverage.reset();
    w.renewals.clear();
    f.watch = std::move(w);
  }
  f.agent_budget = p.agent_budget;
  f.agent_watch_barred = p.agent_watch_barred;
  if (p.watch_renewals) f.watch_renewals = *p.watch_renewals;
  f.card = p.card;
  f.cards = p.cards;
  if (p.session_grants) {
    for (const SessionGrant& g : *p.session_grants) {
      f.session_grants.push_back({g.plugin, g.tool, g.narrow, g.label, g.granted_at});
    }
  }
  const std::vector<Schedule> list = PaneScheduleList(p);
  for (const Schedule& s : list) f.schedules.push_back(ToFileSchedule(s));
  if (auto mirror = MirrorSchedule(list)) f.schedule = ToFileSchedule(*mirror);
  f.agent_schedule_barred = p.agent_schedule_barred;
  if (p.handoff) {
    const Handoff& h = *p.handoff;
    f.handoff = FileHandoff{h.state,    h.text,        h.written_at, h.continued_in,
                            h.built_by, h.built_turns, h.edited};
  }
  if (p.awaiting) {
    FileAwait a{p.awaiting->state, {}};
    for (const AwaitChild& c : p.awaiting->children) {
      a.children.push_back({c.pane_id, c.title, c.status, c.by, c.result, c.resolved_at, c.attached,
                            c.attempt, c.assignment, c.revision, c.awaiting_decision});
    }
    f.awaiting = std::move(a);
  }
  f.awaited_by = p.awaited_by;
  for (Blocker b : p.blocked_by) {
    b.satisfied = false;
    b.unavailable = false;
    f.blocked_by.push_back(std::move(b));
  }
  f.block_hold = p.block_hold;
  f.blocked_by_cards = p.blocked_by_cards;
  f.card_hold = p.card_hold;
  f.card_generation = p.card_gen;
  f.await_report = ToFileAwaitReport(p.report);
  f.assignment_state = p.assignment_state;
  f.waiting_for = p.waiting_for;
  f.linked_to = p.linked_to;
  if (p.conn && !p.conn->parent.empty())
    f.connected = FileConn{p.conn->parent, p.conn->by, p.conn->at};
  f.succeeds = p.succeeds;
  f.succeeded_by = p.succeeded_by;
  f.last_viewed_at = p.last_viewed_at;
  f.settle_notes = p.settle_notes;
  f.opened_by = p.opened_by;
  f.helper = p.helper;
  f.helper_touched = p.helper_touched;
  f.id = p.id;
  f.kind = p.kind;
  f.title = p.title;
  f.title_set = p.title_set;
  f.cwd = p.cwd;
  f.cols = p.cols;
  f.rows = p.rows;
  f.command = p.command;
  f.running = p.was_running;
  f.shell_integration = p.shell_integration;
  if (p.agent && !p.agent->observed) f.agent = ToFileAgent(*p.agent);
  f.creator_scopes = p.creator_scopes;
  f.creator_serial = p.creator_serial;
  f.plugin = p.plugin;
  f.artifact = p.artifact;
  f.move_to = p.move_to;
  return f;
}

FileTab ToFileTab(const Tab& t) {
  FileTab f;
  f.session_receipts = t.session_receipts;
  f.id = t.id;
  f.name = t.name;
  for (const Pane& p : t.panes) f.panes.push_back(ToFilePane(p));
  f.auto_name = t.auto_name;
  f.name_source = t.name_source;
  if (!f.name_source.empty() &&
      !IsOneOf(f.name_source, {kNamePerson, kNameAutomatic, kNameUnknown})) {
    f.name_source = std::string(kNameUnknown);
  }
  f.name_set = t.name_source == kNamePerson;
  return f;
}

json::Raw ToFileProject(const std::optional<Project>& p) {
  if (!p) return {};
  FileProject f{p->id, p->rev, p->updated_at, p->fields, p->values, {}};
  for (const auto& [k, g] : p->grants) f.grants[k] = FileGrant{g};
  auto text = json::Encode(f);
  return text.ok() ? json::Raw{*text} : json::Raw{};
}

FileWorkspace ToFileWorkspace(const Workspace& w, const std::vector<LegacyStatusline>& legacy) {
  FileWorkspace f;
  f.id = w.id;
  f.name = w.name;
  f.cwd = w.cwd;
  f.statusline = std::any_of(legacy.begin(), legacy.end(),
                             [&](const LegacyStatusline& l) { return l.id == w.id; });
  for (const auto& [id, values] : w.plugins) {
    if (!values.empty()) f.plugins[id] = values;
  }
  if (w.lumetra) f.lumetra_project = w.lumetra->project;
  f.needs_gpu = w.needs_gpu;
  f.needs_windows_chrome = w.needs_windows_chrome;
  f.icon_path = w.icon_path;
  f.artifacts_no_upload = w.artifacts_no_upload;
  f.fixed_machine = w.fixed_machine;
  f.project = ToFileProject(w.project);
  f.system = w.system;
  for (const Tab& t : w.tabs) f.tabs.push_back(ToFileTab(t));
  f.worktrees = w.worktrees;
  return f;
}

FileState ToFile(const State& s, const std::vector<LegacyStatusline>& legacy) {
  FileState f;
  for (const Workspace& w : s.workspaces) f.workspaces.push_back(ToFileWorkspace(w, legacy));
  for (const auto& [vendor, limits] : s.account) {
    AccountLimits a = limits;
    a.credits.reset();  // a save never writes credits
    f.account[vendor] = std::move(a);
  }
  f.catalog = s.catalog;
  f.cli_versions = s.cli_versions;
  f.cli_latest = s.cli_latest;
  if (s.settings && !s.settings->IsDefault()) f.settings = s.settings;
  if (s.settings_overrides) f.settings_overrides = *s.settings_overrides;
  f.fleet_retention_since = s.fleet_retention_since;
  for (const auto& [field, a] : s.fleet_cap_approvals) {
    FileCapApproval fa;
    fa.state = a.state;
    fa.digest = a.digest;
    fa.from = a.from;
    if (!a.code.empty()) fa.code.text = json::Encode(a.code).value();
    fa.code_over = a.code_over;
    if (!a.rules.empty()) fa.rules.text = json::Encode(a.rules).value();
    fa.adapted_from = a.adapted_from;
    f.fleet_capability_approvals[field] = std::move(fa);
  }
  f.fleet_capability_take_updates = s.fleet_cap_take_updates;
  f.fleet_capability_shared = s.fleet_cap_shared;
  f.fleet_outside = s.fleet_outside_setting;
  f.notes = s.notes;
  f.watch_schedules = s.watch_sched;
  f.retention_failures = s.retention_failures;
  if (s.card_queues) {
    for (const CardQueue& q : *s.card_queues) {
      FileCardQueue fq;
      static_cast<CardQueue&>(fq) = q;
      f.card_queues.push_back(std::move(fq));
    }
  }
  f.maintenance = s.maintenance;
  return f;
}

}  // namespace

Result<std::string> EncodeStateFile(const State& model,
                                    const std::vector<LegacyStatusline>& legacy) {
  return json::Encode(ToFile(model, legacy), {.indent = 2});
}

Error SaveState(const std::string& path, const State& model,
                const std::vector<LegacyStatusline>& legacy) {
  return fsutil::AtomicWriteJSON(path, ToFile(model, legacy));
}

}  // namespace rorara::state
