#include "internal/state/statefile.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/coalescedfile/file.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_ops.h"
#include "internal/state/coordination/coordination.h"
#include "internal/state/errors.h"
#include "internal/state/loaded_state.h"
#include "internal/state/schedules/schedules.h"
#include "internal/state/statefile_records.h"

namespace rorara::state {
namespace {

// ---- Patterns and small helpers ------------------------------------------------------------

int64_t UnixMs(SystemTime t) { return UnixMilli(t); }

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The normal form of a card reference ("#123"), or empty when it is not one.
std::string NormalizeCard(std::string_view ref) { return NormalizeWatchCard(ref).value_or(""); }

// ---- Reading -------------------------------------------------------------------------------

struct ReadContext {
  const LoadOptions& options;
  int64_t now_ms = 0;
  int64_t now_s = 0;
};

std::optional<Handoff> FromFileHandoff(const std::optional<FileHandoff>& f) {
  if (!f) return std::nullopt;
  if (f->state == "ready") {
    std::string text = CutHandoff(f->text);
    if (!text.empty()) {
      Handoff h;
      h.state = "ready";
      h.bytes = static_cast<int64_t>(text.size());
      h.text = std::move(text);
      h.written_at = f->written_at;
      h.continued_in = f->continued_in;
      if (f->built_by == "daemon") {
        h.built_by = "daemon";
        h.built_turns = std::max<int64_t>(0, f->built_turns);
        h.edited = f->edited;
      }
      return h;
    }
  }
  if (f->state == "ready" || f->state == "writing" || f->state == "failed") {
    Handoff h;
    h.state = "failed";
    return h;
  }
  return std::nullopt;
}

std::optional<Await> FromFileAwait(const std::optional<FileAwait>& f) {
  if (!f) return std::nullopt;
  Await a;
  a.state = f->state;
  std::set<std::string> seen;
  for (const FileAwaitChild& c : f->children) {
    if (c.pane_id.empty() || !seen.insert(c.pane_id).second) continue;
    AwaitChild out{c.pane_id,
                   c.title,
                   c.status,
                   c.by,
                   {},
                   0,
                   c.resolved_at,
                   c.attached,
                   std::max<int64_t>(1, c.attempt),
                   c.assignment,
                   std::max<int64_t>(0, c.revision),
                   false};
    if (IsOneOf(c.status, {"done", "closed", "failed", "cancelled"})) {
      out.result = CutHandoff(c.result);
      out.result_bytes = static_cast<int64_t>(out.result.size());
    } else if (c.status == "running") {
      out.by.clear();
      out.resolved_at = 0;
      out.awaiting_decision = c.awaiting_decision;
    } else {
      out.status = "closed";
      out.by.clear();
    }
    a.children.push_back(std::move(out));
  }
  return a;
}

// 32 bytes from 64 hexadecimal digits of either case, or empty.
std::string DecodeDigest(std::string_view hex) {
  if (hex.size() != 64) return {};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

ReportEntry FromFileReportEntry(const FileReportEntry& f) {
  ReportEntry e;
  e.status = f.status;
  e.by = f.by;
  e.at = f.at;
  e.attempt = std::max<int64_t>(1, f.attempt);
  e.summary = OneLine(f.summary, kReportSummaryRunes);
  e.delivery = f.delivery.empty() ? "resume" : f.delivery;
  e.reason = f.reason;
  e.assignment = f.assignment;
  e.revision = std::max<int64_t>(0, f.revision);
  e.verified = f.verified;
  return e;
}

std::optional<ChildReport> FromFileAwaitReport(const std::optional<FileAwaitReport>& f) {
  if (!f || f->parent.empty() || f->status.empty()) return std::nullopt;
  std::string sum = DecodeDigest(f->result_sha256);
  if (sum.empty()) return std::nullopt;
  ChildReport r;
  static_cast<ReportEntry&>(r) =
      FromFileReportEntry({f->status, f->by, f->at, f->attempt, f->summary, f->delivery, f->reason,
                           f->assignment, f->revision, f->verified});
  r.parent_id = f->parent;
  r.corrections = std::max<int64_t>(0, f->corrections);
  r.sealed = f->sealed;
  r.result_sum = std::move(sum);
  for (const FileReportEntry& e : f->history) {
    if (!e.status.empty()) r.history.push_back(FromFileReportEntry(e));
  }
  if (r.history.size() > kMaxReportHistory) {
    r.history.erase(r.history.begin(), r.history.end() - kMaxReportHistory);
  }
  return r;
}

std::optional<SessionCard> LoadSessionCard(const std::optional<SessionCard>& c) {
  if (!c) return std::nullopt;
  std::string ref = NormalizeCard(c->ref);
  if (ref.empty()) return std::nullopt;
  SessionCard out = *c;
  out.ref = ref;
  if (out.set_by != "user" && out.set_by != "auto") out.set_by = "agent";
  return out;
}

// Reads the stored day list; anything but distinct days 1..7 is an invalid day set.
void ReadWeekdays(const json::Raw& raw, Schedule& s) {
  s.weekdays.clear();
  s.weekdays_invalid = false;
  if (raw.text.empty()) return;
  std::vector<int64_t> days;
  if (json::Decode(raw.text, days)) {
    s.weekdays_invalid = true;
    return;
  }
  std::set<int64_t> seen;
  for (int64_t d : days) {
    if (d < 1 || d > 7 || !seen.insert(d).second) {
      s.weekdays.clear();
      s.weekdays_invalid = true;
      return;
    }
  }
  for (int64_t d : seen) s.weekdays.push_back(static_cast<int>(d));
}

std::vector<Schedule> FromFileSchedules(const std::vector<FileSchedule>& list,
                                        const std::optional<FileSchedule>& single, int64_t now_ms) {
  std::vector<FileSchedule> in = list;
  if (in.empty() && single) in.push_back(*single);
  std::vector<Schedule> out;
  std::set<std::string> ids;
  for (const FileSchedule& f : in) {
    Schedule s = f;
    ReadWeekdays(f.weekdays_raw, s);
    if (s.awaiting_cache_ttl && s.kind == "keepalive" && !ScheduleEnded(s)) {
      s.next_due = 0;
    } else {
      s.awaiting_cache_ttl = false;
    }
    if (!ScheduleUsable(s)) {
      Logf("kevro: dropping an unusable session schedule {} from the state file", Quote(s.id));
      continue;
    }
    if (!ids.insert(s.id).second) continue;
    TidyLoadedSchedule(s);
    out.push_back(std::move(s));
  }
  // Every record is read before any is reconciled at the present time.
  for (Schedule& s : out) ReconcileSchedule(s, now_ms);
  return out;
}

std::optional<Watch> FromFileWatch(const std::optional<Watch>& f) {
  if (!f) return std::nullopt;
  bool targets = !f->url.empty() || !f->card.empty() || (f->ci && !f->ci->repo.empty()) ||
                 (f->session && !f->session->pane.empty());
  if (f->id.empty() || !IsOneOf(f->status, {"paused", "watching", "attention", "completed"}) ||
      !targets) {
    Logf("kevro: dropping an unusable babysit watch {} from the state file", Quote(f->id));
    return std::nullopt;
  }
  Watch w = *f;
  if (w.by != "user") w.by = "agent";
  w.max_wakeups_per_hour = std::max<int64_t>(0, w.max_wakeups_per_hour);
  w.dropped = std::max<int64_t>(0, w.dropped);
  w.held_by.clear();
  w.coverage.reset();
  w.renewals.clear();
  return w;
}

Pane FromFilePane(const FilePane& f, const ReadContext& cx) {
  Pane p;
  p.id = f.id;
  p.kind = f.kind;
  p.title = f.title;
  p.title_set = f.title_set;
  p.cwd = f.cwd;
  p.cols = f.cols;
  p.rows = f.rows;
  p.command = f.command;
  p.was_running = f.running;
  p.shell_integration = f.shell_integration;
  p.creator_scopes = f.creator_scopes;
  p.creator_serial = f.creator_serial;
  p.plugin = f.plugin;
  p.artifact = f.artifact;
  p.move_to = f.move_to;
  p.settled = f.settled;
  p.snoozed_until = f.snoozed_until;
  p.settled_at = f.settled_at;
  p.exit_seen = f.exit_seen;
  p.pr = f.pr;
  p.seen_open = f.pr ? f.pr_seen_open : false;
  if (f.tag == "done" || f.tag == "question") p.tag = f.tag;
  if (IsOneOf(f.priority, {"low", "medium", "high", "urgent"})) {
    p.priority = f.priority;
    p.priority_by = f.priority_by == "user" ? "user" : "agent";
  }
  p.summary = LoadSummary(f.summary);
  if (p.tag == "question") {
    if (ValidQuestion(f.question, f.question_options)) {
      p.question = f.question;
      p.question_options = f.question_options;
    }
    if (f.question_for == "parent") p.question_for = "parent";
  }
  p.handoff = FromFileHandoff(f.handoff);
  p.awaiting = FromFileAwait(f.awaiting);
  p.awaited_by = f.awaited_by;
  p.report = FromFileAwaitReport(f.await_report);
  p.assignment_state = SanitizeAssignmentState(f.assignment_state);
  p.waiting_for = SanitizeWaitingFor(f.waiting_for);
  p.linked_to = f.linked_to;
  if (f.connected && !f.connected->parent.empty()) {
    p.conn = PaneConn{f.connected->parent, ValidLinkBy(f.connected->by), f.connected->at};
  }
  p.succeeds = f.succeeds;
  p.succeeded_by = f.succeeded_by;
  p.last_viewed_at = f.last_viewed_at < 1 ? cx.now_s : f.last_viewed_at;
  p.settle_notes = f.settle_notes;
  p.opened_by = f.opened_by;
  p.helper = f.helper && f.kind == kKindTerminal && !f.opened_by.empty();
  p.helper_touched = f.helper_touched;

  if (f.agent) {
    const FileAgent& fa = *f.agent;
    AgentInfo a;
    a.vendor = fa.vendor;
    a.profile = fa.profile;
    if (a.profile && a.profile->credit && !std::isfinite(a.profile->credit->monthly_usd)) {
      a.profile->credit.reset();
    }
    a.model = fa.model;
    a.cli_version = fa.cli_version;
    a.session_id = fa.session_id;
    a.permission_mode = fa.permission_mode.empty() ? "manual" : fa.permission_mode;
    a.effort = fa.effort;
    a.speed_mode = fa.speed_mode;
    a.args = fa.args;
    if (fa.cost_usd && std::isfinite(*fa.cost_usd)) a.cost_usd = fa.cost_usd;
    a.tokens = fa.tokens;
    a.turns = fa.turns;
    a.last_active_at = fa.last_active_at;
    a.token_split = fa.token_split;
    a.speed = fa.speed;
    a.transcript_cwd = fa.transcript_cwd;
    a.origins = fa.origins;
    a.incoming_seq = std::max<int64_t>(0, fa.incoming_seq);
    for (const EarlierConversation& e : fa.earlier) {
      if (!e.session_id.empty()) a.earlier.push_back(e);
    }
    if (a.earlier.size() > kMaxEarlier)
      a.earlier.erase(a.earlier.begin(), a.earlier.end() - kMaxEarlier);
    a.turn = "idle";
    if (f.kind == kKindAgent) {
      a.held = fa.held;
      a.queued = QueuedFromHeld(a.held);
    }
    p.agent = std::move(a);
  }
  if (f.kind != kKindAgent && f.agent && !f.agent->held.empty()) {
    Logf("kevro: pane {} is not an agent pane, dropping {} held prompts it cannot deliver", p.id,
         f.agent->held.size());
  }

  std::vector<Pin> stored_pins;
  for (const FilePin& pin : f.pins) {
    stored_pins.push_back(
        {pin.message_id, pin.role, pin.at, pin.pinned_at, pin.text, pin.text_cut, {}});
  }
  p.pins = LoadPins(stored_pins, f.kind);
  p.final_pin = LoadFinalPin(f.final_pin, f.kind);
  if (p.IsAgent()) {
    p.own_note = LoadPaneNote(f.note, p.kind);
    p.watch = FromFileWatch(f.watch);
    if (f.agent_budget) {
      p.agent_budget = f.agent_budget;
      p.agent_budget->wakeups = std::max<int64_t>(0, p.agent_budget->wakeups);
    }
    p.agent_watch_barred = f.agent_watch_barred;
    if (!f.watch_renewals.empty()) {
      std::vector<WatchRenewal> r = f.watch_renewals;
      std::stable_sort(r.begin(), r.end(),
                       [](const WatchRenewal& a, const WatchRenewal& b) { return a.at < b.at; });
      if (r.size() > 100) r.erase(r.begin(), r.end() - 100);
      p.watch_renewals = std::move(r);
    }
    p.card = LoadSessionCard(f.card);
    std::set<std::string> card_refs;
    if (p.card) card_refs.insert(p.card->ref);
    for (const SessionCard& c : f.cards) {
      auto loaded = LoadSessionCard(c);
      if (!loaded || !card_refs.insert(loaded->ref).second) continue;
      if (static_cast<int>(p.cards.size()) >= kMaxExtraCards) break;
      p.cards.push_back(std::move(*loaded));
    }
    std::vector<SessionGrant> stored;
    stored.reserve(f.session_grants.size());
    for (const FileSessionGrant& g : f.session_grants) {
      stored.push_back({"", g.tool, g.label, g.granted_at, g.narrow, g.plugin});
    }
    std::vector<SessionGrant> grants = LoadSessionGrants(stored);
    if (!grants.empty()) p.session_grants = std::move(grants);
    p.agent_schedule_barred = f.agent_schedule_barred;

    p.blocked_by = LoadBlockers(f.blocked_by, p.id);
    p.block_hold = LoadBlockHold(f.block_hold, p.blocked_by);
    std::set<std::string> cards_seen;
    for (const CardBlocker& c : f.blocked_by_cards) {
      if (static_cast<int>(p.blocked_by_cards.size()) >= kMaxCardBlockers) break;
      std::string ref = NormalizeCard(c.card);
      if (ref.empty() || !cards_seen.insert(ref).second ||
          !IsOneOf(c.state, {"pending", "released"})) {
        continue;
      }
      CardBlocker kept = c;
      kept.card = ref;
      kept.url = cx.options.lumetra_web + "/cards/" + ref.substr(1);
      kept.by = c.by == "agent" ? "agent" : "user";
      if (!IsOneOf(c.status, {"open", "done", "unknown"})) kept.status = "unknown";
      p.blocked_by_cards.push_back(std::move(kept));
    }
    bool card_pending = std::any_of(p.blocked_by_cards.begin(), p.blocked_by_cards.end(),
                                    [](const CardBlocker& c) { return c.state == "pending"; });
    p.card_hold = (f.card_hold == "holding" || card_pending) ? "holding" : "";
    p.card_gen = std::max<int64_t>(0, f.card_generation);
    for (const CardBlocker& c : p.blocked_by_cards) p.card_gen = std::max(p.card_gen, c.generation);
    p.schedules = FromFileSchedules(f.schedules, f.schedule, cx.now_ms);
    p.schedule = MirrorSchedule(p.schedules);
    if (p.watch && p.watch->by == "agent" && !p.agent_budget) {
      p.agent_budget = AgentBudget{p.watch->wakeups, p.watch->expires_at, p.watch->last_wakeup_at,
                                   p.watch->wakeup_times};
    }
  }
  // Rules 8-10.
  if (!p.settled) p.snoozed_until = 0;
  if (!p.settled || p.snoozed_until != 0) p.settled_at = 0;
  if (p.kind == kKindPlugin) p.was_running = false;
  if (p.kind == kKindArtifact) {
    p.was_running = false;
    p.status = "running";
  }
  if (p.IsAgent() && f.parked) {
    p.parked = true;
    p.park_stopped = true;
    p.was_running = false;
  }
  return p;
}

Tab FromFileTab(const FileTab& f, const ReadContext& cx) {
  Tab t;
  t.session_receipts = f.session_receipts;
  t.id = f.id;
  t.name = f.name;
  t.auto_name = f.auto_name;
  t.name_source = f.name_source;
  if (!IsOneOf(t.name_source, {kNamePerson, kNameAutomatic, kNameUnknown})) {
    t.name_source = std::string(f.name_set    ? kNamePerson
                                : f.auto_name ? kNameAutomatic
                                              : kNameUnknown);
  }
  for (const FilePane& p : f.panes) t.panes.push_back(FromFilePane(p, cx));
  return t;
}

std::optional<Project> LoadProject(const std::string& workspace_id, const json::Raw& raw,
                                   int64_t now_ms) {
  if (raw.text.empty() || raw.text == "null") return std::nullopt;
  FileProject f;
  if (Error err = json::Decode(raw.text, f)) {
    Logf("kevro: workspace {}: dropping a project block that does not parse: {}", workspace_id,
         err);
    return std::nullopt;
  }
  if (!MatchesProjectID(f.id) || f.rev < 0 || f.updated_at < 0) return std::nullopt;
  static const std::set<std::string> kProjectFields = {"name",          "lumetra",
                                                       "needs_gpu",     "needs_windows_chrome",
                                                       "fixed_machine", "artifacts_no_upload"};
  Project p{f.id, f.rev, f.updated_at, {}, f.values, {}};
  constexpr int64_t kAhead = 3600 * 1000;
  for (const auto& [name, stamp] : f.fields) {
    if (!kProjectFields.count(name)) continue;
    if (stamp.updated_at <= 0 || !MatchesMachineID(stamp.machine_id)) {
      Logf("kevro: workspace {}: dropping project field {}, whose stamp does not validate",
           workspace_id, Quote(name));
      continue;
    }
    ProjectStamp s = stamp;
    if (s.updated_at > now_ms + kAhead) {
      Logf(
          "kevro: workspace {}: project field {} was stamped {}, more than {} ahead of this "
          "clock; clamped to {}",
          workspace_id, Quote(name), s.updated_at, FormatDuration(std::chrono::hours(1)), now_ms);
      s.updated_at = now_ms;
    }
    p.fields[name] = s;
  }
  for (const auto& [key, g] : f.grants) p.grants[key] = g.grant;
  return p;
}

Workspace FromFileWorkspace(const FileWorkspace& f, const ReadContext& cx,
                            std::vector<LegacyStatusline>& legacy) {
  Workspace w;
  w.id = f.id;
  w.name = f.name;
  w.cwd = f.cwd;
  if (f.statusline && !f.cwd.empty()) legacy.push_back({f.id, f.cwd});
  for (const auto& [id, values] : f.plugins) {
    if (!values.empty()) w.plugins[id] = values;
  }
  if (MatchesLumetraSlug(f.lumetra_project)) {
    w.lumetra = WorkspaceLumetra{
        f.lumetra_project, cx.options.lumetra_web + "/projects/" + f.lumetra_project + "/board",
        "signed_out", std::nullopt, std::nullopt};
  }
  w.needs_gpu = f.needs_gpu;
  w.needs_windows_chrome = f.needs_windows_chrome;
  w.icon_path = f.icon_path;
  w.artifacts_no_upload = f.artifacts_no_upload;
  if (!f.fixed_machine.empty()) {
    if (MatchesMachineID(f.fixed_machine)) {
      w.fixed_machine = f.fixed_machine;
    } else {
      Logf("kevro: workspace {}: dropping fixed_machine {}, which is not a machine id", f.id,
           Quote(f.fixed_machine));
    }
  }
  w.project = LoadProject(f.id, f.project, cx.now_ms);
  for (const FileTab& t : f.tabs) w.tabs.push_back(FromFileTab(t, cx));
  w.worktrees = f.worktrees;  // checked once every pane is known
  return w;
}

// Cross-record repairs that need the whole tree.
void ReconcileTree(State& s, int64_t now_ms) {
  std::map<std::string, Pane*> panes;
  for (Workspace& w : s.workspaces)
    for (Tab& t : w.tabs)
      for (Pane& p : t.panes) panes.emplace(p.id, &p);

  // Two workspaces claiming one shared project: the later one is unshared.
  std::map<std::string, std::string> holders;
  for (Workspace& w : s.workspaces) {
    if (!w.project) continue;
    auto [it, fresh] = holders.emplace(w.project->id, w.id);
    if (!fresh) {
      Logf(
          "kevro: workspace {}: project {} is already held by workspace {} on this machine; this "
          "one is unshared",
          w.id, w.project->id, it->second);
      w.project.reset();
    }
  }
  // Worktrees: users and owners must be panes that exist.
  for (Workspace& w : s.workspaces) {
    for (Worktree& wt : w.worktrees) {
      std::erase_if(wt.users, [&](const WorktreeUser& u) { return !panes.count(u.pane_id); });
      if (!wt.owner.empty() && !panes.count(wt.owner)) wt.owner.clear();
    }
  }
  ReconcileAwait(s, now_ms);
  ReconcileLinks(s);
  // Card queues need their workspace.
  if (s.card_queues) {
    std::erase_if(*s.card_queues, [&](const CardQueue& q) {
      return q.id.empty() ||
             std::none_of(s.workspaces.begin(), s.workspaces.end(),
                          [&](const Workspace& w) { return w.id == q.workspace_id; });
    });
  }
}

LoadedState FromFile(const FileState& f, const ReadContext& cx) {
  LoadedState out;
  State& s = out.state;
  for (const auto& [vendor, limits] : f.account) {
    AccountLimits a = limits;
    if (vendor == "codex") a.credits = CreditsSlot{};
    s.account[vendor] = std::move(a);
  }
  s.catalog = f.catalog;
  s.cli_versions = f.cli_versions;
  s.cli_latest = f.cli_latest;
  s.notes = LoadNotes(f.notes);
  std::set<std::pair<std::string, std::string>> sched_seen;
  for (WatchSchedule w : f.watch_schedules) {
    if (w.kind.empty() || w.name.empty() || !sched_seen.insert({w.kind, w.name}).second) continue;
    w.last = std::max<int64_t>(0, w.last);
    w.quiet_since = std::max<int64_t>(0, w.quiet_since);
    w.failures = std::max<int64_t>(0, w.failures);
    s.watch_sched.push_back(std::move(w));
  }
  s.retention_failures = f.retention_failures;
  if (f.settings && !f.settings->IsDefault()) s.settings = f.settings;
  if (!f.settings_overrides.empty()) s.settings_overrides = f.settings_overrides;
  s.fleet_retention_since = f.fleet_retention_since;
  for (const auto& [field, fa] : f.fleet_capability_approvals) {
    FleetCapApproval a;
    a.state = fa.state;
    a.digest = fa.digest;
    a.from = fa.from;
    a.code_over = fa.code_over;
    a.adapted_from = fa.adapted_from;
    if (!fa.rules.text.empty() && json::Decode(fa.rules.text, a.rules)) a.rules.clear();
    if (!fa.code.text.empty()) {
      if (json::Decode(fa.code.text, a.code)) {
        a.code.clear();
        a.code_over = true;
      }
    } else if ((!fa.exec.text.empty() || !fa.exec_over.text.empty()) && fa.state == "approved") {
      a.code_over = true;
    }
    s.fleet_cap_approvals[field] = std::move(a);
  }
  s.fleet_cap_take_updates = f.fleet_capability_take_updates;
  s.fleet_cap_shared = f.fleet_capability_shared;
  s.fleet_outside_setting = f.fleet_outside;
  for (const FileWorkspace& w : f.workspaces) {
    if (w.system) continue;  // the machine tasks workspace is rebuilt, never kept
    s.workspaces.push_back(FromFileWorkspace(w, cx, out.legacy));
  }
  if (!f.card_queues.empty()) {
    s.card_queues.emplace();
    for (const FileCardQueue& q : f.card_queues) s.card_queues->push_back(q);
  }
  ReconcileTree(s, cx.now_ms);
  s.maintenance = f.maintenance;
  return out;
}

}  // namespace

bool MatchesMachineID(std::string_view s) {
  static const RE2 re("m_[0-9a-f]{32}");
  return RE2::FullMatch(s, re);
}
bool MatchesProjectID(std::string_view s) {
  static const RE2 re("p_[0-9a-f]{32}");
  return RE2::FullMatch(s, re);
}
bool MatchesLumetraSlug(std::string_view s) {
  static const RE2 re("[a-z0-9-]{1,100}");
  return RE2::FullMatch(s, re);
}
bool MatchesHex64(std::string_view s) {
  static const RE2 re("[0-9a-f]{64}");
  return RE2::FullMatch(s, re);
}

std::string CutHandoff(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.size() <= kHandoffLimit) return t;
  size_t n = kHandoffLimit;
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  t.resize(n);
  return t;
}

Result<LoadedState> DecodeStateFile(std::string_view text, const LoadOptions& options) {
  FileState f;
  RETURN_IF_ERROR(json::Decode(text, f));
  SystemTime now = options.now == SystemTime{} ? std::chrono::system_clock::now() : options.now;
  ReadContext cx{options, UnixMs(now), UnixSeconds(now)};
  LoadedState out = FromFile(f, cx);
  out.outcome = LoadOutcome::kRead;
  return out;
}

namespace {

std::string_view FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown kind";
}

Error NotRegular(const std::string& path, mode_t mode) {
  return Errorf("state file {} is {}, not a regular file", path, FileKind(mode));
}

// The state file opened for reading, with what fstat says of it; fd -1 when there is none.
// Only a regular file is opened: anything else is refused by its lstat before the open can
// block on a FIFO or wake a device, and the open neither follows a link nor blocks, so a
// file swapped meanwhile is caught by the fstat.
struct OpenedState {
  int fd = -1;
  struct stat st {};
};

Result<OpenedState> OpenStateFile(const std::string& path) {
  OpenedState out;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return PathErrno("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    if (errno == ELOOP) return NotRegular(path, S_IFLNK);
    return PathErrno("open", path, errno);
  }
  if (::fstat(fd, &out.st) != 0) {
    int e = errno;
    ::close(fd);
    return PathErrno("fstat", path, e);
  }
  if (!S_ISREG(out.st.st_mode)) {
    ::close(fd);
    return NotRegular(path, out.st.st_mode);
  }
  out.fd = fd;
  return out;
}

}  // namespace

Error CheckStateFile(const std::string& path) {
  ASSIGN_OR_RETURN(OpenedState opened, OpenStateFile(path));
  if (opened.fd >= 0) ::close(opened.fd);
  return {};
}

Result<LoadedState> LoadState(const std::string& path, const LoadOptions& options) {
  SystemTime now = options.now == SystemTime{} ? std::chrono::system_clock::now() : options.now;
  auto fallback = [&](LoadOutcome outcome) {
    LoadedState out;
    out.state = DefaultState(options.home);
    out.outcome = outcome;
    return out;
  };
  ASSIGN_OR_RETURN(OpenedState opened, OpenStateFile(path));
  if (opened.fd < 0) return fallback(LoadOutcome::kNoFile);
  const int fd = opened.fd;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathErrno("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto decoded = DecodeStateFile(text, options);
  if (decoded.ok()) return decoded;
  // Only the regular file just read is set aside, never what may stand at the path now.
  struct stat st;
  bool same = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_dev == opened.st.st_dev && st.st_ino == opened.st.st_ino;
  // SetAside does not report a failed rename: a file still standing at path means it failed.
  if (same) coalescedfile::SetAside(path, now);
  if (!same || ::lstat(path.c_str(), &st) == 0) {
    Logf(
        "kevro: state file {} is unusable ({}) and cannot be set aside; changes will not be "
        "saved until the daemon restarts",
        path, decoded.error());
    return fallback(LoadOutcome::kKeptUnusable);
  }
  Logf("kevro: state file {} is unusable ({}); set it aside and started from the default state",
       path, decoded.error());
  return fallback(LoadOutcome::kSetAside);
}

}  // namespace rorara::state
