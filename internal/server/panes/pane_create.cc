// pane.create: the checks in order, the pane record, and the start of a terminal session.
// Agent panes and worktree folders are started by their own subsystems.
#include "internal/server/panes/pane_create.h"

#include <sys/stat.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/server/workspaces/workspace_create.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/pane_spec.h"
#include "internal/state/store.h"
#include "internal/term/pty.h"
#include "internal/term/session.h"

namespace rorara::server {

namespace {

constexpr int64_t kMaxSide = 65535;
constexpr size_t kFirstMessageLimit = 32768;

struct StartSize {
  int64_t cols = 80;
  int64_t rows = 24;
};

// The start size from the raw request: both or neither, each 1..65535.
Result<StartSize> terminalStartSize(std::string_view raw) {
  std::optional<int64_t> cols, rows;
  if (auto doc = json::Document::Parse(raw); doc.ok()) {
    auto read = [&](std::string_view key, std::optional<int64_t>& out) -> Error {
      auto v = doc->root().Find(key);
      if (!v || v->IsNull()) return {};
      auto n = v->Int();
      if (!n) return BadRequest("cols and rows must be integers");
      out = *n;
      return {};
    };
    RETURN_IF_ERROR(read("cols", cols));
    RETURN_IF_ERROR(read("rows", rows));
  }
  if (!cols && !rows) return StartSize{};
  if (!cols || !rows) return BadRequest("cols and rows go together: send both or neither");
  if (*cols < 1 || *cols > kMaxSide || *rows < 1 || *rows > kMaxSide) {
    return BadRequest(fmt::format("cols and rows must be between 1 and {}", kMaxSide));
  }
  return StartSize{*cols, *rows};
}

Error validCommand(const std::vector<std::string>& command) {
  if (command.empty()) return {};
  if (command[0].empty()) return BadRequest("command[0] must name a program, got an empty string");
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i].find('\0') != std::string::npos) {
      return BadRequest(fmt::format("command[{}] contains a NUL byte", i));
    }
  }
  return {};
}

// The folder of the workspace that holds the tab.
std::pair<std::string, bool> workspaceCwd(const state::Store& store, const std::string& tab_id) {
  auto snap = store.SnapshotRev();
  for (const auto& w : snap.state.workspaces) {
    for (const auto& t : w.tabs) {
      if (t.id == tab_id) return {w.cwd, true};
    }
  }
  return {"", false};
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "this machine";
  return buf;
}

}  // namespace

std::string commandTitle(const std::vector<std::string>& command) {
  std::vector<std::string> argv = term::ResolveCommand(command);
  if (argv.empty()) return "";
  const std::string& first = argv[0];
  size_t slash = first.find_last_of('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

Result<std::string> Server::createPane(const PaneCreateRequest& req) {
  if (req.tab_id.empty()) return BadRequest("tab_id is required");
  if (!req.first_message.empty() && req.kind != state::kKindAgent) {
    return BadRequest("first_message is only for an agent pane");
  }
  if (req.protocol >= 2 && req.first_message.size() > kFirstMessageLimit) {
    return BadRequest(fmt::format("first_message is longer than {} bytes", kFirstMessageLimit));
  }
  RETURN_IF_ERROR(ValidateCwd(req.cwd));
  if (auto [folder, found] = workspaceCwd(*store_, req.tab_id); found && !folder.empty()) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
      return Coded("invalid_state", fmt::format("the folder {} is gone on {}", folder, hostName()),
                   {}, state::ErrInvalidState);
    }
  }
  StartSize size;
  if (req.kind == state::kKindTerminal) {
    ASSIGN_OR_RETURN(size, terminalStartSize(req.raw));
  }
  if (!req.worktree.empty() || !req.agent.empty()) {
    // Managed worktree folders are made by the worktree subsystem, which is not part of
    // this build; refusing keeps a pane from starting in the wrong folder.
    bool asks = false;
    for (const std::string* raw : {&req.worktree, &req.agent}) {
      auto doc = json::Document::Parse(*raw);
      if (!doc.ok()) continue;
      auto root = doc->root();
      if (raw == &req.worktree ? root.IsObject() : root.Find("worktree").has_value()) asks = true;
    }
    if (asks) return BadRequest("worktree panes are not available in this build");
  }
  if (req.kind == state::kKindAgent) return createAgentPane(req);
  if (req.kind != state::kKindTerminal) {
    return BadRequest(fmt::format("unsupported pane kind {}", Quote(req.kind)));
  }

  RETURN_IF_ERROR(validCommand(req.command));
  state::PaneSpec spec;
  spec.kind = std::string(state::kKindTerminal);
  spec.title = commandTitle(req.command);
  spec.cwd = req.cwd;
  spec.cols = size.cols;
  spec.rows = size.rows;
  spec.command = req.command;
  spec.creator_scopes = req.scopes.record();
  if (!req.scopes.all) spec.creator_serial = req.scopes.serial;
  spec.opened_by = req.opened_by;
  spec.helper = req.keep_on_exit;
  ASSIGN_OR_RETURN(state::Pane pane, store_->CreatePane(req.tab_id, spec));
  if (req.keep_on_exit) keepOnExit(pane.id);
  term::Config cfg;
  cfg.command = req.command;
  cfg.cwd = pane.cwd;
  cfg.cols = static_cast<uint16_t>(size.cols);
  cfg.rows = static_cast<uint16_t>(size.rows);
  auto started = spawnSessionWith(pane.id, std::move(cfg));
  if (!started.ok()) {
    (void)store_->DeletePane(pane.id);
    forgetKeepOnExit(pane.id);
    return started.error();
  }
  auto now = store_->GetPane(pane.id);
  if (!now) return Errorf("no pane {}: {}", pane.id, state::ErrNotFound);
  state::Pane reply = *now;
  if (!req.scopes.all) {
    RedactPane(reply, !req.scopes.has("terminal"), !req.scopes.has("agent"),
               !req.scopes.has("machine"));
  }
  json::Writer w;
  w.BeginObject();
  w.Key("pane");
  if (Error err = json::EncodeInto(w, reply)) return err;
  w.EndObject();
  return w.Take();
}

Server* ServerOf(ControlHost& host) {
  auto* s = dynamic_cast<ServerControlHost*>(&host);
  return s ? s->server() : nullptr;
}

HandlerResult PaneCreateHandler(ControlHost& host, ControlRequest& req) {
  Server* srv = ServerOf(host);
  if (!srv) return Fail(Errorf("pane.create needs the daemon"));
  if (Error err = RequireArgvCommand(req.raw)) return Fail(err);
  PaneCreateRequest pr;
  pr.tab_id = req.tab_id;
  pr.kind = req.kind;
  pr.cwd = req.cwd.value_or("");
  pr.command = req.command;
  pr.raw = req.raw;
  pr.first_message = req.first_message;
  pr.worktree = req.worktree.text;
  pr.agent = req.agent.text;
  pr.protocol = req.protocol;
  pr.scopes = req.scope_set;
  auto result = srv->createPane(pr);
  if (!result.ok()) return Fail(result.error());
  HandlerResult r;
  r.result = std::move(result).value();
  r.changed = true;
  return r;
}

HandlerResult PaneRenameHandler(ControlHost& host, ControlRequest& req) {
  Server* srv = ServerOf(host);
  if (!srv) return Fail(Errorf("pane.rename needs the daemon"));
  if (Error err = srv->renamePane(req.pane_id, req.title)) return Fail(err);
  return Answered(true);
}

}  // namespace rorara::server
