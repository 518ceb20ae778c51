// Child reports: an awaited child resolves its parent's entry with a report; the person can
// mark it. A child may correct its own report a few times, also after its parent was resumed.
#include <algorithm>

#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/state/pane.h"
#include "internal/state/pane_backup.h"
#include "internal/state/statefile.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

Error StaleRevision(const ChildReport* report, std::string_view parent, int64_t attempt,
                    const AwaitReportIn& in) {
  if (!report || in.revision == 0 || report->parent_id != parent) return {};
  int64_t highest = 0;
  auto consider = [&](const ReportEntry& e) {
    if (e.attempt == attempt && e.assignment == in.assignment)
      highest = std::max(highest, e.revision);
  };
  consider(*report);
  for (const ReportEntry& e : report->history) consider(e);
  if (in.revision < highest) return NewAwaitRevisionStaleError(in.revision, highest);
  return {};
}

Error StaleAssignmentReport(const AssignmentState* record, int64_t attempt,
                            const AwaitReportIn& in) {
  if (in.revision == 0) return {};
  int64_t highest = AssignmentHighest(record, attempt, in.assignment);
  if (in.revision < highest) return NewAwaitRevisionStaleError(in.revision, highest);
  return {};
}

Error Stale(const ChildReport* report, const AssignmentState* record, std::string_view parent,
            int64_t attempt, const AwaitReportIn& in) {
  if (Error err = StaleRevision(report, parent, attempt, in)) return err;
  return StaleAssignmentReport(record, attempt, in);
}

bool ReportHasIdentity(const ChildReport* report, const AwaitReportIn& in) {
  if (!report) return in.assignment.empty() && in.revision == 0 && !in.verified;
  return report->assignment == in.assignment && report->revision == in.revision &&
         report->verified == in.verified;
}

bool CorrectionsSpent(const ChildReport* report, std::string_view parent, int64_t attempt) {
  return report && report->parent_id == parent && report->attempt == attempt &&
         report->corrections >= kMaxCorrections;
}

const ChildReport* ReportOf(const Pane& p) { return p.report ? &*p.report : nullptr; }
const AssignmentState* AssignmentOf(const Pane& p) {
  return p.assignment_state ? &*p.assignment_state : nullptr;
}

}  // namespace

Error NewAwaitResolvedError(std::string status, std::string by) {
  std::string text =
      by == "person"
          ? fmt::format("the user already marked this session {}; this report was not used", status)
          : fmt::format(
                "this session already reported {}; send correction: true to replace it "
                "with a verified new outcome",
                status);
  return Typed(AwaitResolvedError{std::move(status), std::move(by)}, std::move(text),
               {ErrInvalidState});
}

Error NewAwaitStaleError(int64_t attempt) {
  return Typed(AwaitStaleError{attempt},
               fmt::format("attempt {} is in progress; report it with session_complete", attempt),
               {ErrInvalidState});
}

Error NewAwaitRevisionStaleError(int64_t revision, int64_t highest) {
  return Typed(AwaitRevisionStaleError{revision, highest},
               fmt::format("revision {} is older than revision {} already reported for this "
                           "assignment; nothing changed",
                           revision, highest),
               {ErrInvalidState});
}

Error NewAwaitCorrectionLimitError() {
  return Typed(AwaitCorrectionLimitError{},
               fmt::format("this attempt was already corrected {} times; the parent must wait for "
                           "a new attempt",
                           kMaxCorrections),
               {ErrInvalidState});
}

std::string OneLine(std::string_view text, size_t max) {
  std::string out;
  size_t count = 0;
  bool pending_space = false;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.size);
    char32_t r = d.rune;
    if (IsSpace(r)) {
      if (count > 0) pending_space = true;
      continue;
    }
    if (IsControl(r) || IsCategory(r, "Cf")) continue;
    if (pending_space) {
      if (count + 1 >= max) break;
      out.push_back(' ');
      ++count;
    }
    if (count >= max) break;
    AppendRune(out, r);
    ++count;
    pending_space = false;
  }
  return out;
}

std::string ResultSum(std::string_view result) { return Sha256(CutHandoff(result)); }

ChildReport NextReport(const ChildReport* previous, const std::string& parent, int64_t attempt,
                       const AwaitReportIn& in, int64_t now_ms, std::string delivery,
                       std::string reason) {
  ChildReport r;
  r.status = in.status;
  r.by = in.by;
  r.at = now_ms;
  r.attempt = attempt;
  r.summary = OneLine(in.result, kReportSummaryRunes);
  r.delivery = std::move(delivery);
  r.reason = std::move(reason);
  r.assignment = in.assignment;
  r.revision = in.revision;
  r.verified = in.verified;
  r.parent_id = parent;
  r.result_sum = ResultSum(in.result);
  bool same_parent = previous && previous->parent_id == parent;
  r.corrections =
      in.correction && same_parent && previous->attempt == attempt ? previous->corrections + 1 : 0;
  if (same_parent) {
    r.history = previous->history;
    ReportEntry earlier = *previous;
    if (earlier.delivery == "pending") {
      earlier.delivery = "superseded";
      earlier.reason.clear();
    }
    r.history.push_back(std::move(earlier));
    if (r.history.size() > kMaxReportHistory) {
      r.history.erase(r.history.begin(), r.history.end() - kMaxReportHistory);
    }
  }
  return r;
}

ChildReport TakenReport(const ChildReport* report, const std::string& parent,
                        const AwaitChild& entry, const std::string& delivery,
                        const std::string& reason) {
  int64_t attempt = AttemptOf(entry);
  if (report && report->parent_id == parent && report->attempt == attempt &&
      report->status == entry.status && report->by == entry.by) {
    ChildReport same = *report;
    if (same.delivery == "pending") {
      same.delivery = delivery;
      same.reason = reason;
    }
    return same;
  }
  // The daemon closed the entry, or the report belongs to another parent, attempt or status.
  AwaitReportIn in;
  in.status = entry.status;
  in.result = entry.result;
  in.by = entry.by;
  return NextReport(report, parent, attempt, in, entry.resolved_at, delivery, reason);
}

Result<AwaitOutcome> Store::ReportAwait(const std::string& child_id, const AwaitReportIn& in,
                                        SystemTime now) {
  std::lock_guard lock(mu_);
  int64_t now_ms = UnixMilli(now);
  AwaitPair pair = awaitPairLocked(child_id);
  if (pair.err) {
    if (pair.child && Is(pair.err, ErrAwaitNotLinked)) {
      return reportAfterTakeLocked(*pair.child, in, now_ms);
    }
    return pair.err;
  }
  Pane& child = *pair.child;
  Pane& parent = *pair.parent;
  AwaitChild& entry = *pair.entry;
  int64_t attempt = AttemptOf(entry);
  const ChildReport* report = ReportOf(child);
  if (entry.status == "running") {
    RETURN_IF_ERROR(Stale(report, AssignmentOf(child), parent.id, attempt, in));
    if (in.correction) return NewAwaitStaleError(attempt);
    return applyInBlockLocked(child, parent, entry, in, now_ms);
  }
  if (in.status == entry.status && in.by == entry.by &&
      ResultSum(entry.result) == ResultSum(in.result) && ReportHasIdentity(report, in)) {
    return AwaitOutcome{parent.id, true, attempt, report ? report->delivery : "pending",
                        std::nullopt};
  }
  RETURN_IF_ERROR(Stale(report, AssignmentOf(child), parent.id, attempt, in));
  if (entry.by != "agent") return NewAwaitResolvedError(entry.status, entry.by);
  if (in.by == "agent") {
    if (!in.correction) return NewAwaitResolvedError(entry.status, entry.by);
    if (CorrectionsSpent(report, parent.id, attempt)) return NewAwaitCorrectionLimitError();
  }
  return applyInBlockLocked(child, parent, entry, in, now_ms);
}

Result<AwaitOutcome> Store::applyInBlockLocked(Pane& child, Pane& parent, AwaitChild& entry,
                                               const AwaitReportIn& in, int64_t now_ms) {
  PaneBackup backup;
  backup.Keep(parent);
  backup.Keep(child);
  entry.status = in.status;
  entry.by = in.by;
  entry.result = in.result;
  entry.result_bytes = static_cast<int64_t>(in.result.size());
  entry.resolved_at = now_ms;
  entry.attempt = AttemptOf(entry);
  entry.awaiting_decision = false;
  int64_t attempt = entry.attempt;
  if (in.status == "cancelled" && in.by == "person") child.linked_to.clear();
  child.report = NextReport(ReportOf(child), parent.id, attempt, in, now_ms, "pending", "");
  child.assignment_state = ReportedAssignment(AssignmentOf(child), attempt, in, now_ms);
  std::string parent_id = parent.id;
  RETURN_IF_ERROR(commitPanesLocked(backup));
  return AwaitOutcome{parent_id, false, attempt, "pending", std::nullopt};
}

Result<AwaitOutcome> Store::reportAfterTakeLocked(Pane& child, const AwaitReportIn& in,
                                                  int64_t now_ms) {
  if (!child.report) return ErrAwaitNotLinked;
  const ChildReport r = *child.report;
  const std::string& parent = r.parent_id;
  bool gone = findPaneLocked(parent) == nullptr;
  bool same = in.status == r.status && in.by == r.by && ResultSum(in.result) == r.result_sum &&
              ReportHasIdentity(&r, in);
  bool correction = in.by == "agent" && in.correction;
  if (gone && !correction) return ErrAwaitNotLinked;
  if (same) return AwaitOutcome{parent, true, r.attempt, r.delivery, std::nullopt};
  if (r.sealed) return ErrAwaitNotLinked;
  RETURN_IF_ERROR(Stale(&r, AssignmentOf(child), parent, r.attempt, in));
  if (r.by != "agent" || !correction) return NewAwaitResolvedError(r.status, r.by);
  if (r.corrections >= kMaxCorrections) return NewAwaitCorrectionLimitError();
  std::string delivery = "pending";
  std::string reason;
  if (gone) {
    delivery = "dropped";
    reason = "parent_gone";
  } else if (child.linked_to != parent && !(child.conn && child.conn->parent == parent)) {
    delivery = "dropped";
    reason = "disconnected";
  }
  PaneBackup backup;
  backup.Keep(child);
  child.report = NextReport(&r, parent, r.attempt, in, now_ms, delivery, reason);
  child.assignment_state = ReportedAssignment(AssignmentOf(child), r.attempt, in, now_ms);
  RETURN_IF_ERROR(commitPanesLocked(backup));
  AwaitOutcome out{parent, false, child.report->attempt, delivery, std::nullopt};
  if (delivery == "pending") {
    out.update =
        AwaitUpdate{parent, child.id, child.title, in.status, r.status, in.result, *child.report};
  }
  return out;
}

bool Store::SetAwaitDelivery(const std::string& child_id, const AwaitUpdate& update,
                             const std::string& delivery, const std::string& reason) {
  std::lock_guard lock(mu_);
  Pane* child = findPaneLocked(child_id);
  // A newer report is never overwritten: every new report differs from the one before.
  if (!child || !child->report || *child->report != update.report) return false;
  ChildReport next = *child->report;
  next.delivery = delivery;
  next.reason = reason;
  child->report = std::move(next);
  commitOutsideFactLocked("await delivery");
  return true;
}

}  // namespace rorara::state
