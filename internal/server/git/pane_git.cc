#include "internal/server/git/pane_git.h"

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/git/branches.h"
#include "internal/git/errors.h"
#include "internal/git/runner.h"
#include "internal/git/wip.h"
#include "internal/plugin/audit/audit.h"
#include "internal/plugin/registry.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/git/git_actions.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/store.h"
#include "internal/state/worktrees/disposable.h"
#include "internal/textguard/textguard.h"

namespace rorara::server {

namespace {

struct paneChangeTotals {
  int64_t changed = 0, untracked = 0;
  RORARA_JSON_RECORD(paneChangeTotals);
};
struct paneChangesResult {
  std::vector<std::string> changed, untracked, stays;
  paneChangeTotals total;
  std::string branch, upstream;
  bool truncated = false;
  RORARA_JSON_RECORD(paneChangesResult);
};
struct wipPushResult {
  std::string branch, commit;
  RORARA_JSON_RECORD(wipPushResult);
};

RORARA_JSON_FIELDS(paneChangeTotals, json::Field("changed", &S::changed),
                   json::Field("untracked", &S::untracked));
RORARA_JSON_FIELDS(paneChangesResult, json::Field("changed", &S::changed),
                   json::Field("untracked", &S::untracked), json::Field("stays", &S::stays),
                   json::Field("total", &S::total),
                   json::Field("branch", &S::branch, json::kOmitEmpty),
                   json::Field("upstream", &S::upstream, json::kOmitEmpty),
                   json::Field("truncated", &S::truncated, json::kOmitEmpty));
RORARA_JSON_FIELDS(wipPushResult, json::Field("branch", &S::branch),
                   json::Field("commit", &S::commit));

struct paneAndWorkspace {
  state::Pane pane;
  std::string workspaceID;
};

Result<paneAndWorkspace> paneGitFolder(const state::Store& store, const ControlRequest& req) {
  if (req.pane_id.empty()) return BadRequest("pane_id is required");
  std::optional<state::Pane> pane = store.GetPane(req.pane_id);
  auto [ws, held] = store.WorkspaceIDForPane(req.pane_id);
  if (!pane || !held) return Coded("not_found", "no pane " + req.pane_id);
  if (pane->kind != "agent" || !pane->agent) {
    return BadRequest(fmt::format("pane {} is not an agent pane", req.pane_id));
  }
  return paneAndWorkspace{std::move(*pane), ws};
}

Result<std::string> paneChanges(const Context& ctx, const state::Pane& pane,
                                const state::Settings& settings) {
  paneChangesResult out;
  if (!pane.cwd.empty()) {
    ASSIGN_OR_RETURN(git::PaneChanges pc,
                     git::ReadPaneChanges(ctx, pane.cwd, state::WorktreeDisposableList(settings)));
    out.changed = std::move(pc.Changed);
    out.untracked = std::move(pc.Untracked);
    out.stays = std::move(pc.Stays);
    out.total = {pc.Totals.Changed, pc.Totals.Untracked};
    out.branch = std::move(pc.Branch);
    out.upstream = std::move(pc.Upstream);
    out.truncated = pc.Truncated;
  }
  return json::Encode(out);
}

}  // namespace

bool isPaneGitType(std::string_view type) {
  return type == "pane.changes" || type == "pane.wip.push";
}

std::string wipLine(std::string_view text, std::string_view fallback, size_t limit) {
  std::string spaced;
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    if (textguard::IsControl(d.rune)) {
      spaced.push_back(' ');
    } else {
      AppendRune(spaced, d.rune);  // a bad byte reads as U+FFFD
    }
    i += d.size;
  }
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
    word.clear();
  };
  for (size_t i = 0; i < spaced.size();) {
    DecodedRune d = DecodeRune(std::string_view(spaced).substr(i));
    if (IsSpace(d.rune)) {
      flush();
    } else {
      word.append(spaced, i, d.size);
    }
    i += d.size;
  }
  flush();
  if (RuneCount(joined) > limit) joined = std::string(ClipRunes(joined, limit));
  if (joined.empty()) return std::string(fallback);
  return joined;
}

Error wipAudit(plugin::Registry& plugins, const std::string& run, const std::string& pane_id,
               const std::string& workspace_id, const std::string& summary,
               std::optional<int64_t> exit) {
  std::shared_ptr<plugin::audit::Log> log = plugins.Audit("session");
  if (!log) return Coded("not_found", fmt::format("no plugin {}", Quote("session")));
  plugin::audit::Line line;
  line.event = "wip_push";
  line.plugin = "session";
  line.initiator = "human";
  line.run = run;
  line.pane = pane_id;
  line.workspace = workspace_id;
  line.summary = git::redactURLUsers(summary);
  line.exit = exit;
  if (Error err = log->Append(line)) {
    Logf("kevro: WIP push: the audit line cannot be written: {}", err);
    return Coded("conflict", fmt::format("plugin audit log cannot be written: {}: {}", log->Path(),
                                         err.text()));
  }
  return {};
}

Result<std::string> paneWIPPush(const Context& ctx, const state::Pane& pane,
                                const std::string& workspace_id, const std::string& branch,
                                const wipPushSetup& setup) {
  if (pane.cwd.empty()) return Errorf("pane {} has no folder: {}", pane.id, git::ErrNotRepo);
  const std::string machine = wipLine(setup.machine, "this machine", 100);
  const std::string title = wipLine(pane.title, "session " + pane.id, 100);
  const std::string message = fmt::format("WIP from {}: {}", machine, title);
  const std::string run = "wip-" + plugin::audit::NewRunID();
  std::string commit;
  bool first_written = false;
  auto before = [&](const std::string& c) -> Error {
    RETURN_IF_ERROR(wipAudit(*setup.plugins, run, pane.id, workspace_id,
                             fmt::format("push WIP commit {} to origin/{}", c, branch),
                             std::nullopt));
    commit = c;
    first_written = true;
    return {};
  };
  auto pushed = git::PushWIP(ctx, pane.cwd, branch, message, before);
  if (first_written) {
    // Only logged when it fails: the push is over either way.
    if (pushed.ok()) {
      (void)wipAudit(*setup.plugins, run, pane.id, workspace_id,
                     fmt::format("pushed WIP commit {} to origin/{}", commit, branch), 0);
    } else {
      (void)wipAudit(
          *setup.plugins, run, pane.id, workspace_id,
          fmt::format("WIP push of {} to origin/{} failed: {}", commit, branch,
                      wipLine(git::redactURLUsers(pushed.error().text()), "unknown error", 2000)),
          1);
    }
  }
  if (!pushed.ok()) return pushed.error();
  return json::Encode(wipPushResult{branch, *pushed});
}

Error paneGitError(const Error& err) {
  if (Is(err, git::ErrNoOrigin)) {
    return Coded("bad_request", "This checkout has no origin remote to push a WIP branch to", {},
                 err);
  }
  if (Is(err, git::ErrNothingToPush)) {
    return Coded("bad_request", "nothing uncommitted to push", {}, err);
  }
  if (Is(err, git::ErrWIPTooLarge)) {
    const git::Refusal* r = As<git::Refusal>(err);
    return Coded("bad_request", r ? r->Reason : err.text(), {}, err);
  }
  return gitActionError(err);
}

bool connPaneGit(ControlConnection& conn, ControlRequest& req) {
  state::Store& store = *conn.host().store();
  auto found = paneGitFolder(store, req);
  if (!found.ok()) return AnswerNow(conn, req.id, found.error());
  gitActionParams params;
  if (Error err = json::Decode(req.raw, params)) {
    return AnswerNow(conn, req.id, BadRequest("malformed " + req.type + ": " + err.text()));
  }
  if (req.type == "pane.wip.push" && params.Branch.empty()) {
    return AnswerNow(conn, req.id, BadRequest("branch is required"));
  }
  if (req.type == "pane.changes") {
    return runOffLane(conn, req,
                      [p = std::move(found->pane),
                       settings = store.GetSettings()](const Context& ctx) -> Result<std::string> {
                        auto r = paneChanges(ctx, p, settings);
                        if (!r.ok()) return paneGitError(r.error());
                        return r;
                      });
  }
  auto* host = dynamic_cast<ServerControlHost*>(&conn.host());
  wipPushSetup setup{conn.host().machineName(),
                     host != nullptr ? &host->server()->plugins() : nullptr};
  return runOffLane(
      conn, req,
      [p = std::move(found->pane), ws = std::move(found->workspaceID),
       branch = std::move(params.Branch), setup](const Context& ctx) -> Result<std::string> {
        auto r = paneWIPPush(ctx, p, ws, branch, setup);
        if (!r.ok()) return paneGitError(r.error());
        return r;
      });
}

}  // namespace rorara::server
