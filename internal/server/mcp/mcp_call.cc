// plugins.mcp.call: the checks every tool call passes on the reader, the read lane (at most
// four read-only calls of one connection side by side) and the queue that runs the other
// calls of a connection one at a time, in the order their frames arrived.
#include <map>

#include "internal/base/text.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/plugin.h"
#include "internal/plugin/registry.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/mcp/mcp_ledger.h"
#include "internal/server/mcp/mcp_requests.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/mcp/mcp_tools.h"
#include "internal/server/plugins/plugin_call.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/server.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

constexpr int kMaxArgDepth = 64;
constexpr std::chrono::seconds kReadWait{60};

constexpr std::string_view kRepeatedKey =
    "the arguments repeat a key, or have two keys that differ only in case; nothing was asked "
    "and nothing ran. Send each key once, spelled one way.";
constexpr std::string_view kTooDeep =
    "the arguments are nested too deeply (more than 64 levels); nothing was asked and nothing "
    "ran.";
constexpr std::string_view kReadLaneBusy =
    "Kevro: this connection already runs its limit of read-only calls at once; nothing ran. Call "
    "again once one of them answered.";

// A refusal that nothing ran for: the agent may correct it and call again.
PluginCallOutcome Refusal(std::string_view text) {
  return {.status = "error", .content = std::string(text), .is_error = true};
}

// The first fault of the argument keys: a container opened inside 64 open ones, or a key
// equal to an earlier key of its object after case folding.
std::string_view KeysFault(const json::Value& v, int depth) {
  if (!v.IsObject() && !v.IsArray()) return {};
  if (depth >= kMaxArgDepth) return kTooDeep;
  if (v.IsArray()) {
    for (const json::Value& item : v.items()) {
      if (auto f = KeysFault(item, depth + 1); !f.empty()) return f;
    }
    return {};
  }
  std::vector<std::string> seen;
  for (const json::Member& m : v.members()) {
    std::string folded = FoldCaseSimple(m.key);
    for (const std::string& s : seen) {
      if (s == folded) return kRepeatedKey;
    }
    seen.push_back(std::move(folded));
    if (auto f = KeysFault(m.value, depth + 1); !f.empty()) return f;
  }
  return {};
}

// Arguments that are not valid JSON pass: the tool refuses them itself.
std::string_view ArgKeysCheck(std::string_view args) {
  if (args.empty()) return {};
  auto doc = json::Document::Parse(args);
  if (!doc.ok()) return {};
  return KeysFault(doc->root(), 0);
}

Error BadRequestID() {
  return Coded("bad_request", "request_id must be 1 to 128 letters, digits, '.', '_', ':' or '-'");
}

// The request id: a request_id member of the arguments wins and is taken out of them; else
// the frame's own.
Error SplitRequestID(std::string& args, std::string& id) {
  std::map<std::string, json::Raw> members;
  if (!args.empty() && !json::Decode(args, members) && members.count("request_id")) {
    auto doc = json::Document::Parse(members["request_id"].text);
    if (!doc.ok() || !doc->root().IsString()) return BadRequestID();
    id = std::string(doc->root().String());
    members.erase("request_id");
    ASSIGN_OR_RETURN(args, plugin::callguard::marshalArgs(members));
  }
  if (!id.empty() && !validRequestID(id)) return BadRequestID();
  return {};
}

// A call runs on the read lane when its tool only reads and is the daemon's own or a tool
// that the pane's workspace runs without asking.
bool ReadLane(Server& srv, const McpSession& sess, const std::string& tool) {
  if (!isMCPReadTool(tool)) return false;
  if (isBuiltinMCPTool(tool)) return true;
  auto [workspace, found] = srv.store()->WorkspaceIDForPane(sess.pane_id);
  if (!found) return false;
  plugin::Registry& reg = srv.plugins();
  auto t = reg.FindTool(tool);
  return t && reg.Enabled(t->plugin_id) && reg.Effective(t->plugin_id, tool, workspace) == "auto";
}

void Reply(ControlConnection& conn, int64_t id, const ToolCallContext& call, bool read,
           const PluginCallOutcome& out) {
  conn.post(OkResponse(id, encodeMcpCallResult(call.request_id, read, out)));
}

Task<Result<PluginCallOutcome>> CallTool(Server& srv, const ToolCallContext& call,
                                         const McpSession& sess, const std::string& tool,
                                         const std::string& args) {
  if (auto builtin = callBuiltinMCPTool(srv, call, sess, tool, args)) co_return *builtin;
  co_return co_await callPluginTool(srv, call, sess, tool, args);
}

// One admitted call: the daemon's own tools answer here, plug-in tools go through the
// plug-in call path; the ledger record runs and finishes with the answer's status.
Task<void> runMCPCall(std::shared_ptr<ControlConnection> conn, ToolCallContext call,
                      std::shared_ptr<McpSession> sess, std::string tool, std::string args,
                      int64_t frame_id) {
  Server& srv = *conn->host().mcpServer();
  mcpLedger& ledger = srv.pluginCalls().ledger;
  const std::string& id = call.request_id;
  if (!id.empty()) ledger.update(sess->pane_id, id, [](mcpCallRecord& r) { r.phase = "running"; });
  bool read = isMCPReadTool(tool);
  Result<PluginCallOutcome> out = co_await CallTool(srv, call, *sess, tool, args);
  if (!out.ok()) {
    if (!id.empty()) ledger.finish(sess->pane_id, id, "error", "", RealClock().Now());
    conn->post(ErrorResponse(frame_id, out.error()));
    co_return;
  }
  // A result whose own end is unknown stays in progress, so a repeat reads as such.
  if (!id.empty() && out->status != "unknown") {
    std::optional<McpOutcome> block = mcpOutcomeOf(id, read, *out);
    if (out->execution && out->execution->phase == "running") {
      std::string handle = out->execution->handle;
      ledger.update(sess->pane_id, id, [&](mcpCallRecord& r) { r.running_in = handle; });
    }
    ledger.finish(sess->pane_id, id, block ? block->status : "ok", out->approval_id,
                  RealClock().Now());
  }
  Reply(*conn, frame_id, call, read, *out);
}

}  // namespace

bool connMCPCall(ControlConnection& conn, ControlRequest& req) {
  Server* srv = conn.host().mcpServer();
  std::shared_ptr<McpSession> sess = conn.mcp().session();
  if (!srv || !sess) return postMCPAnswer(conn, req.id, errMCPNotAttached(), {});
  const std::string tool = req.name;
  const bool lane = ReadLane(*srv, *sess, tool);
  const bool read = isMCPReadTool(tool);
  ToolCallContext call{conn.context(), "", lane};

  std::string args = req.arguments.text;
  if (std::string_view fault = ArgKeysCheck(args); !fault.empty()) {
    return postMCPAnswer(conn, req.id, {}, encodeMcpCallResult("", read, Refusal(fault)));
  }
  std::string id = req.request_id;
  if (Error err = SplitRequestID(args, id)) return postMCPAnswer(conn, req.id, err, {});
  call.request_id = id;

  std::function<void()> release_read = [] {};
  if (lane) {
    release_read = conn.mcp().acquireRead();
    if (!release_read) {
      return postMCPAnswer(conn, req.id, {}, encodeMcpCallResult(id, true, Refusal(kReadLaneBusy)));
    }
  }

  // A call with a request id is recorded: a repeat of a recorded call is answered from its
  // record and a request id used for another call is refused; nothing runs for either.
  mcpLedger& ledger = srv->pluginCalls().ledger;
  if (!id.empty()) {
    mcpCallRecord rec;
    rec.request_id = id;
    rec.tool = tool;
    rec.digest = mcpCallDigest(tool, args);
    rec.read = read;
    rec.lane = lane;
    mcpLedger::Begun begun = ledger.begin(sess->pane_id, RealClock().Now(), std::move(rec));
    if (begun.verdict != mcpLedger::Verdict::kRun) {
      release_read();
      PluginCallOutcome answer = begun.verdict == mcpLedger::Verdict::kRepeat
                                     ? mcpRepeatOutcome(*begun.prior)
                                     : mcpConflictOutcome(*begun.prior);
      return postMCPAnswer(conn, req.id, {}, encodeMcpCallResult(id, false, answer));
    }
  }
  // A call that never runs (its connection ended first) finishes as cancelled.
  auto cancelled = [srv, pane = sess->pane_id, id] {
    if (!id.empty()) srv->pluginCalls().ledger.finish(pane, id, "cancelled", "", RealClock().Now());
  };

  auto pending = conn.host().enterGate(true);
  if (!pending.ok()) {
    release_read();
    if (!id.empty()) ledger.finish(sess->pane_id, id, "error", "", RealClock().Now());
    return postMCPAnswer(conn, req.id, pending.error(), {});
  }
  auto self = std::static_pointer_cast<ControlConnection>(conn.shared_from_this());
  std::function<void()> leave = std::move(pending).value();
  int64_t frame_id = req.id;
  if (lane) {
    conn.host().workers().Submit(
        [self, call, sess, tool, args, frame_id, release_read, leave, cancelled] {
          ToolCallContext timed = call;
          timed.ctx = call.ctx.WithTimeout(kReadWait);
          auto end = [timed, release_read, leave] {
            timed.ctx.Cancel();  // drops its deadline entry
            release_read();
            leave();
          };
          // A connection that has ended finishes the call as cancelled, unanswered.
          if (call.ctx.Done()) {
            cancelled();
            end();
            return;
          }
          Start(runMCPCall(self, timed, sess, tool, args, frame_id), end);
        });
    return false;
  }
  // The call's turn: it runs once the calls ahead of it ended, then hands the turn on. A
  // call whose connection ended before its turn finishes as cancelled, unanswered.
  std::function<void()> start = [self, call, sess, tool, args, frame_id, leave, cancelled] {
    auto next = [self, leave] {
      leave();
      if (std::function<void()> n = self->mcp().nextCall()) {
        self->host().workers().Submit(std::move(n));
      }
    };
    if (call.ctx.Done()) {
      cancelled();
      next();
      return;
    }
    Start(runMCPCall(self, call, sess, tool, args, frame_id), next);
  };
  if (std::function<void()> now = self->mcp().queueCall(std::move(start))) {
    conn.host().workers().Submit(std::move(now));
  }
  return false;
}

}  // namespace rorara::server
