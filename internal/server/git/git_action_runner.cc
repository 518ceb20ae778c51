// The off-lane runner of long requests: at most four outstanding per connection, each on a
// task of its own that the daemon's close cancels and waits for.
#include <thread>

#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/git/git_actions.h"
#include "internal/server/native_gate.h"
#include "internal/server/server.h"

namespace rorara::server {

Result<gitActionRuns::Started> gitActionRuns::start() {
  std::lock_guard lock(mu_);
  if (stopped_) return errGitShuttingDown();
  if (!ctx_) ctx_ = Context::Background().WithCancel();
  wg_->Add();
  return Started{*ctx_, [wg = wg_] { wg->Done(); }};
}

void gitActionRuns::stop() {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    ctx = ctx_;
  }
  // Cancelling ends the git children through their contexts; each run still sends its reply.
  if (ctx) ctx->Cancel();
  wg_->Wait();
}

Error nativeGo(NativeAdmission& gate, std::function<void()> fn, std::function<void()> after) {
  ASSIGN_OR_RETURN(auto leave, gate.background(Context::Background()));
  std::thread([fn = std::move(fn), leave = std::move(leave), after = std::move(after)] {
    fn();
    leave();
    if (after) after();
  }).detach();
  return {};
}

bool runOffLane(ControlConnection& conn, const ControlRequest& req, offLaneWork work) {
  auto fail = [&](const Error& err) { return AnswerNow(conn, req.id, err); };
  auto* host = dynamic_cast<ServerControlHost*>(&conn.host());
  // Only the daemon's own control host runs git; another host (a test's) has no runner.
  if (host == nullptr) return fail(NotServedYet(req.type));
  Server& srv = *host->server();
  if (conn.gitAsks.fetch_add(1) + 1 > kMaxGitAsks) {
    conn.gitAsks.fetch_sub(1);
    return fail(errTooManyGitAsks());
  }
  auto started = srv.gitActions().start();
  if (!started.ok()) {
    conn.gitAsks.fetch_sub(1);
    return fail(started.error());
  }
  auto self = conn.shared_from_this();
  Context ctx = started->ctx;
  std::function<void()> done = started->done;
  Error err = nativeGo(
      srv.nativeAdmission(),
      [self, id = req.id, ctx, work = std::move(work)] {
        Result<std::string> r = work(ctx);
        // The bound counts git work: it is free again before the reply can reach the
        // client, so a request sent after a reply is never refused for it.
        self->gitAsks.fetch_sub(1);
        (void)self->send(r.ok() ? OkResponse(id, *r) : ErrorResponse(id, r.error()));
      },
      done);
  if (err) {
    done();
    conn.gitAsks.fetch_sub(1);
    return fail(err);
  }
  return false;
}

}  // namespace rorara::server
