// pane.context: how full an agent pane's context window is. The CLI is asked on a task of its
// own, so a slow CLI never holds up the connection's reader; each connection has at most four
// asks outstanding.
#include "internal/server/panes/pane_context.h"

#include <thread>

#include "internal/agent/contract.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr int kMaxContextAsks = 4;
constexpr auto kContextTimeout = std::chrono::seconds(10);

// {"context":{"available":false,"reason":R,"total_tokens":0,"max_tokens":0,"percentage":0}}
std::string Unavailable(std::string_view reason) {
  json::Writer w;
  w.BeginObject();
  w.Key("context");
  w.BeginObject();
  w.Key("available");
  w.Bool(false);
  w.Key("reason");
  w.String(reason);
  for (const char* k : {"total_tokens", "max_tokens", "percentage"}) {
    w.Key(k);
    w.Int(0);
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

bool Post(ControlConnection& conn, int64_t id, const Error& err, std::string_view result) {
  Error werr = conn.post(ResponseFrame(id, err, result, std::nullopt));
  return werr && (Is(werr, errControlClosed) || Is(werr, errControlOverflow));
}

struct Reporter {
  std::shared_ptr<agent::Session> sess;  // keeps the reporter alive
  agent::ContextReporter* reporter = nullptr;
  std::string ready;  // a reason word when no ask is made
};

Result<Reporter> PaneContextReporter(Server& srv, const std::string& pane_id) {
  auto pane = srv.store()->GetPane(pane_id);
  if (!pane) return Coded("not_found", "no pane " + pane_id);
  Reporter r;
  if (pane->agent && pane->agent->observed) {
    r.ready = "observed";
    return r;
  }
  if (pane->kind != "agent" || !pane->agent) {
    return Coded("invalid_state", "pane " + pane_id + " is not an agent pane");
  }
  auto run = srv.agents().runIfAny(pane_id);
  std::optional<ReservedSend> live = run ? run->sessionWithGen() : std::nullopt;
  if (!live) {
    r.ready = "not_running";
    return r;
  }
  r.sess = live->sess;
  r.reporter = dynamic_cast<agent::ContextReporter*>(live->sess.get());
  if (!r.reporter) r.ready = "unsupported_vendor";
  return r;
}

}  // namespace

Result<std::string> contextDetail(const std::string& detail) {
  if (detail.empty()) return std::string("summary");
  if (detail == "summary" || detail == "full") return detail;
  return BadRequest(fmt::format("detail must be {} or {}, got {}", Quote("summary"), Quote("full"),
                                Quote(detail)));
}

bool connPaneContext(ControlConnection& conn, ControlRequest& req) {
  if (req.protocol < 2) {
    return Post(conn, req.id, BadRequest("pane.context requires protocol 2"), {});
  }
  if (req.pane_id.empty()) return Post(conn, req.id, BadRequest("pane_id is required"), {});
  auto detail = contextDetail(req.detail);
  if (!detail.ok()) return Post(conn, req.id, detail.error(), {});
  Server* srv = conn.host().mcpServer();
  if (!srv) return Post(conn, req.id, Coded("internal", "no agent panes here"), {});
  auto reporter = PaneContextReporter(*srv, req.pane_id);
  if (!reporter.ok()) return Post(conn, req.id, reporter.error(), {});
  if (!reporter->ready.empty()) return Post(conn, req.id, {}, Unavailable(reporter->ready));
  if (conn.contextAsks.fetch_add(1) + 1 > kMaxContextAsks) {
    conn.contextAsks.fetch_sub(1);
    return Post(conn, req.id,
                Coded("conflict", "too many context reports are outstanding on this connection"),
                {});
  }
  auto leave = conn.host().enterGate(true);
  if (!leave.ok()) {
    conn.contextAsks.fetch_sub(1);
    return Post(conn, req.id, leave.error(), {});
  }
  auto self = conn.shared_from_this();
  srv->agents().pumps.Add();
  std::thread([self, srv, id = req.id, pane_id = req.pane_id, detail = *detail,
               rep = std::move(reporter).value(), leave = std::move(leave).value()] {
    Context ctx = self->context().WithTimeout(kContextTimeout);
    auto usage = rep.reporter->ContextUsage(ctx, detail);
    // The tool usage ledger takes the report here once it exists.
    if (!self->context().Done()) {
      if (!usage.ok()) {
        if (ctx.Err() == ErrDeadlineExceeded || Is(usage.error(), ErrDeadlineExceeded)) {
          Post(*self, id, {}, Unavailable("timeout"));
        } else {
          Logf("kevro: agent pane {}: the {} context report failed: {}", pane_id, detail,
               usage.error());
          WireError we = WireErrorOf(usage.error());
          Post(*self, id, Coded(we.code, "the context report failed: " + usage.error().text()), {});
        }
      } else {
        json::Writer w;
        w.BeginObject();
        w.Key("context");
        Error err = json::EncodeInto(w, *usage);
        w.EndObject();
        Post(*self, id, err, err ? std::string() : w.Take());
      }
    }
    ctx.Cancel();
    self->contextAsks.fetch_sub(1);
    leave();
    srv->agents().pumps.Done();
  }).detach();
  return false;
}

}  // namespace rorara::server
