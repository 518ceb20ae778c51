// plugins.call.respond: a person's answer to an approval card, checked against what the card
// offers and what the answering device may allow, then handed to the waiting call or, for a
// card whose call has returned, carried out as a late answer before the request answers.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/plugins/plugin_approvals.h"
#include "internal/server/plugins/plugin_card.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/server.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

bool Present(const json::Raw& v) { return !v.text.empty() && v.text != "null"; }

// The device may open the vault: it holds every scope or the machine scope.
bool VaultDevice(const ScopeSet& s) { return s.has(kScopeMachine); }

}  // namespace

std::string scopeRefusal(const pendingPluginCall& card, const ScopeSet& scopes) {
  for (const std::string& need : {card.needs_scope, card.also_needs_scope}) {
    if (need.empty()) continue;
    const bool known = need == "agent" || need == "workspace" || need == "machine";
    if (known && scopes.has(need)) continue;
    if (need == "agent") return "allowing this card needs a device with the agent scope";
    if (need == "workspace") return "allowing this card needs a device with the workspace scope";
    return "allowing this card needs a device that can open the vault";
  }
  return {};
}

namespace {

// The answers that store a grant only a device that can open the vault may give.
std::string VaultRefusal(const std::string& decision) {
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {"always_read_only", "allowing read-only queries needs a device that can open the vault"},
      {"always_host", "allowing commands on a host needs a device that can open the vault"},
      {"always_download", "allowing downloads from a host needs a device that can open the vault"},
      {"always_terminal", "allowing finished terminals needs a device that can open the vault"},
      {"always_secret",
       "allowing a secret in this workspace needs a device that can open the vault"},
      {"always_login", "allowing a login in this workspace needs a device that can open the vault"},
      {"remember_login", "remembering a login needs a device that can open the vault"},
  };
  for (const auto& [word, text] : kTexts) {
    if (word == decision) return std::string(text);
  }
  return {};
}

// Who answered, for the audit lines: the connection's label and, when known, its peer.
std::string Device(const ControlRequest& req) {
  std::string device = req.caller;
  if (req.conn && req.conn->admission().peer.pid != 0) {
    device += fmt::format(" pid {}", req.conn->admission().peer.pid);
  }
  return device;
}

}  // namespace

Result<pluginCallAnswer> pluginAnswerFor(const pendingPluginCall& card, const ControlRequest& req) {
  if (Present(req.secret))
    return BadRequest("secret is only for a KeePass card from another machine");
  if (Present(req.served_by)) {
    return BadRequest("served_by is only for a KeePass card from another machine");
  }
  if (req.include_sudo && req.decision != "always_host") {
    return BadRequest("include_sudo goes only with the always_host decision");
  }
  if (req.include_replace && req.decision != "always_download") {
    return BadRequest("include_replace goes only with the always_download decision");
  }
  if (Present(req.relay_result) && card.target_machine.empty()) {
    return BadRequest("relay_result is only for a card for another machine");
  }
  if (!req.machine_id.empty() && !(card.target_machine == "auto" && req.decision == "allow_once")) {
    return BadRequest("machine_id is only for allowing a card whose machine Kevro picks");
  }
  pluginCallAnswer a;
  a.device = Device(req);
  if (card.kind == "unlock") {
    // An unlock round's lines name the device, not the connection.
    a.device = answerDevice(req.caller);
    if (req.decision == "deny") {
      a.decision = "deny";
      return a;
    }
    if (!req.decision.empty()) {
      return BadRequest(fmt::format("an unlock card takes inputs or the deny decision, not {}",
                                    Quote(req.decision)));
    }
    if (req.inputs.empty()) return BadRequest("an unlock card needs inputs");
    a.inputs = req.inputs;
    return a;
  }
  if (!req.inputs.empty()) return BadRequest("a plugin call card takes a decision, not inputs");
  if (std::find(card.decisions.begin(), card.decisions.end(), req.decision) ==
      card.decisions.end()) {
    return BadRequest(fmt::format("{} is not one of the decisions this call offers ({})",
                                  Quote(req.decision), fmt::join(card.decisions, ", ")));
  }
  if (!VaultDevice(req.scope_set)) {
    if (std::string text = VaultRefusal(req.decision); !text.empty()) {
      return Coded("forbidden", std::move(text));
    }
  }
  if (req.decision != "deny") {
    if (std::string text = scopeRefusal(card, req.scope_set); !text.empty()) {
      return Coded("forbidden", std::move(text));
    }
  }
  a.decision = req.decision;
  a.include_sudo = req.include_sudo.value_or(false);
  a.include_replace = req.include_replace.value_or(false);
  return a;
}

namespace {

// A process of the card's own pane can never answer it: the pane-origin rule refuses such
// connections before they get here, and this holds even where the trace was ambiguous.
Error SelfApproval(Server& srv, const ControlRequest& req, const std::string& pane_id) {
  if (!req.conn) return {};
  const ControlAdmission& a = req.conn->admission();
  bool own = a.pane_origin;
  if (!own && a.peer.pid != 0) {
    if (auto pane = srv.store()->GetPane(pane_id); pane && pane->pid > 0) {
      own = a.peer.pid == pane->pid || a.peer.DescendsFrom(static_cast<pid_t>(pane->pid));
    }
  }
  if (!own) return {};
  return Coded("forbidden", "plugins.call.respond is not served to a session's own processes");
}

}  // namespace

HandlerResult respondPluginCall(ControlHost& host, ControlRequest& req) {
  struct Wipe {
    json::Raw& secret;
    ~Wipe() { std::fill(secret.text.begin(), secret.text.end(), '\0'); }
  } wipe{req.secret};
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  if (req.request_id.empty()) return Fail(BadRequest("request_id is required"));
  Server* srv = host.mcpServer();
  if (!srv)
    return Fail(Coded("not_found", fmt::format("no plugin call {} is pending on pane {}",
                                               Quote(req.request_id), req.pane_id)));
  if (Error err = SelfApproval(*srv, req, req.pane_id)) return Fail(err);
  PluginCalls& pc = srv->pluginCalls();
  pluginCallTable::Answered got =
      pc.table.respond(req.pane_id, req.request_id,
                       [&](const pendingPluginCall& card) { return pluginAnswerFor(card, req); });
  if (got.err) return Fail(got.err);
  if (got.late) {
    // A detached card: the answer is carried out here, so this request answers only after
    // the card is resolved and the agent woken. An allowed call keeps its record with the
    // answer; any other answer ends the record.
    if (got.late->has_record) {
      if (got.late->kind == "call" && got.answer.decision != "deny") {
        (void)srv->approvals().markAnswered(
            got.late->request_id,
            approvalRecordAnswer{.decision = got.answer.decision,
                                 .include_sudo = got.answer.include_sudo,
                                 .include_replace = got.answer.include_replace,
                                 .resolved_at = NowMS()});
      } else {
        (void)srv->approvals().drop({got.late->request_id});
      }
    }
    if (got.late->on_late) got.late->on_late(got.late, got.answer);
  }
  return Answered(false);
}

}  // namespace rorara::server
