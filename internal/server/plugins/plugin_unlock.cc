// Unlock rounds: an agent's call to a locked plug-in raises unlock cards that ask a person for
// one value at a time, hands each answer to the plug-in's unlock action between two audit
// lines, and lets the call go on once the plug-in reports it is no longer locked. The same
// rounds run for another plug-in that a call needs unlocked first. Typed values live only in
// the answer; an unlock card is never an approval of the call itself.
#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/event.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/plugin/audit/audit.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/context.h"
#include "internal/plugin/plugin.h"
#include "internal/plugin/registry.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/panes/tab_gates.h"
#include "internal/server/plugins/plugin_card.h"
#include "internal/server/plugins/plugin_inflight.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/server.h"

namespace rorara::server {

namespace {

constexpr int kMaxUnlockRounds = 4;

using Ended = std::optional<Result<PluginCallOutcome>>;

PluginCallOutcome ErrorText(std::string text) {
  return PluginCallOutcome{.content = std::move(text), .is_error = true};
}

// Control characters removed, then cut to 64 bytes on a character boundary.
std::string Cleaned(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (!IsControl(d.rune)) out.append(s.substr(i, d.size));
    i += d.size;
  }
  return std::string(ClipBytes(out, 64));
}

struct unlockProgress {
  int rounds = 0;
  std::string last_bad_input;
};

struct unlockStep {
  bool done = false;
  bool ready = false;
  PluginCallOutcome outcome;
  agent::UnlockField field;
  std::string retry_reason;
};

struct unlockRound {
  std::optional<plugin::Result> result;
  Error err;
  plugin::Status status;
};

agent::UnlockField FieldOf(const plugin::InputField& f) {
  return agent::UnlockField{f.key, f.title, f.secret, f.detail, f.confirm};
}

// The value the plug-in's unlock action asks for first.
Result<agent::UnlockField> UnlockField(pluginCall& c, const plugin::CallContext& ctx) {
  Result<plugin::Result> r = c.plugin->Action(ctx, "unlock", {});
  if (!r.ok()) {
    if (!Is(r.error(), plugin::ErrNotFound)) return r.error();
  } else if (r->kind == "needs_input" && r->field) {
    return FieldOf(*r->field);
  }
  if (std::optional<plugin::InputField> f = c.plugin->Manifest().unlock) return FieldOf(*f);
  return agent::UnlockField{.key = "passphrase", .title = "Passphrase", .secret = true};
}

PluginCallOutcome UnlockFailed(pluginCall& c, const Error& err) {
  Logf("kevro: plugin {}: cannot be unlocked: {}", c.plugin_id, err);
  finalLine(*c.srv, c, "failed", "");
  return ErrorText(c.plugin_id + " cannot be unlocked: " + pluginMessage(err));
}

PluginCallOutcome AbandonUnlock(pluginCall& c, const unlockProgress& p, const plugin::Status& st) {
  Logf("kevro: plugin {}: unlock abandoned after {} rounds", c.plugin_id, p.rounds);
  finalLine(*c.srv, c, "abandoned", "");
  std::string text = "the plugin kept asking for more values and the unlock was abandoned";
  const std::string& last = !p.last_bad_input.empty() ? p.last_bad_input
                            : !st.detail.empty()      ? st.detail
                                                      : st.summary;
  if (!last.empty()) text += " (last answer: " + last + ")";
  return ErrorText(std::move(text));
}

plugin::audit::Line UnlockLine(pluginCall& c, const std::string& key, const std::string& device) {
  plugin::audit::CommandRun run;
  run.plugin = c.plugin_id;
  run.command = "unlock";
  run.title = unlockSummary(key, device);
  run.initiator = "human";
  run.pane = c.pane_id;
  run.workspace = c.workspaceID();
  run.provider = c.provider;
  plugin::audit::Line line = plugin::audit::ForCommand(run);
  line.run = plugin::audit::NewRunID();
  return line;
}

void UnlockRefusedLine(pluginCall& c, const std::string& key, const std::string& device) {
  std::shared_ptr<plugin::audit::Log> log = c.srv->plugins().Audit(c.plugin_id);
  if (!log) return;
  plugin::audit::Line line = UnlockLine(c, key, device);
  line.decision = "deny";
  if (Error err = log->Append(line)) {
    Logf("kevro: plugin {}: the audit line cannot be written: {}", c.plugin_id, err);
  }
}

// One run of the plug-in's unlock action with the answer's inputs, between its audit lines.
Result<unlockRound> RunUnlockRound(pluginCall& c, const plugin::CallContext& ctx,
                                   const std::string& key, const std::string& device,
                                   const std::map<std::string, std::string>& inputs) {
  // The round runs for the tab the call began in: a move of that tab waits for it.
  std::function<void()> release_tab = [] {};
  if (!c.origin.tab_id.empty()) {
    release_tab = c.srv->tabGates().leaseMembership(nullptr, c.origin.tab_id, false).release;
  }
  struct ReleaseTab {
    std::function<void()>& fn;
    ~ReleaseTab() { fn(); }
  } release_tab_on_return{release_tab};
  if (auto changed = membershipChanged(c)) return NewError(*changed);
  plugin::audit::Line line = UnlockLine(c, key, device);
  std::optional<unlockRound> ran;
  Error err = c.srv->plugins().RecordThenRun(
      c.plugin_id, line, [&]() -> std::pair<plugin::RunOutcome, Error> {
        unlockRound round;
        Result<plugin::Result> r =
            c.plugin->Action(plugin::WithCaller(ctx, device), "unlock", inputs);
        if (r.ok()) {
          round.result = *std::move(r);
        } else {
          round.err = r.error();
        }
        round.status = c.plugin->Status(ctx);
        const bool locked = round.status.state == "locked";
        plugin::RunOutcome o;
        std::string asked;
        if (!round.err && locked && round.result && round.result->kind == "needs_input" &&
            round.result->field) {
          asked = Cleaned(round.result->field->key);
        }
        if (!asked.empty()) {
          o.asked = asked;
          o.summary = unlockSummary(asked, device);
        } else {
          o.exit = round.err || locked ? 1 : 0;
        }
        ran = std::move(round);
        return {o, Error()};
      });
  if (!ran) {
    std::shared_ptr<plugin::audit::Log> log = c.srv->plugins().Audit(c.plugin_id);
    return Errorf("plugin audit log cannot be written: {}: {}", log ? log->Path() : "", err);
  }
  if (err) Logf("kevro: plugin {}: the unlock audit line cannot be written: {}", c.plugin_id, err);
  return *std::move(ran);
}

// One answered card: the round, the card resolved, and what comes next.
unlockStep AnswerUnlockRound(pluginCall& c, const plugin::CallContext& ctx, const pendingCall& card,
                             const std::string& key, unlockProgress& progress,
                             const pluginCallAnswer& a) {
  Result<unlockRound> round = RunUnlockRound(c, ctx, key, a.device, a.inputs);
  resolvePluginCard(*c.srv, card, "allow", "unlocked", "client");
  if (!round.ok()) return unlockStep{.done = true, .outcome = UnlockFailed(c, round.error())};
  ++progress.rounds;
  std::string retry;
  if (round->err) {
    Logf("kevro: plugin {}: unlocking: {}", c.plugin_id, round->err);
    if (!Is(round->err, plugin::ErrBadInput)) {
      return unlockStep{.done = true, .outcome = UnlockFailed(c, round->err)};
    }
    retry = pluginMessage(round->err);
    progress.last_bad_input = retry;
  }
  if (round->status.state != "locked") return unlockStep{.done = true, .ready = true};
  if (progress.rounds >= kMaxUnlockRounds) {
    return unlockStep{.done = true, .outcome = AbandonUnlock(c, progress, round->status)};
  }
  if (!round->err && round->result && round->result->kind == "needs_input" &&
      round->result->field) {
    return unlockStep{.field = FieldOf(*round->result->field)};
  }
  Result<agent::UnlockField> again = UnlockField(c, ctx);
  if (!again.ok()) return unlockStep{.done = true, .outcome = UnlockFailed(c, again.error())};
  return unlockStep{.field = *again, .retry_reason = std::move(retry)};
}

agent::Event UnlockCard(const pluginCall& c, const agent::UnlockField& field,
                        const std::string& retry_reason) {
  agent::Event ev;
  ev.type = "plugin.unlock.requested";
  ev.plugin = c.plugin_id;
  ev.tool = c.tool.name;
  ev.field = field;
  ev.retry_reason = retry_reason;
  return ev;
}

// The late answer of a detached unlock card, in a task of its own: one round, never another
// card; the agent is woken with what came of it.
Task<void> LateUnlockAnswer(std::shared_ptr<pluginCall> call, pendingCall k, pluginCallAnswer a,
                            std::string key, unlockProgress progress) {
  Server& srv = *call->srv;
  k->settled->Wait(Context::Background());
  if (auto now = srv.agents().runIfAny(k->pane_id)) call->run = now;
  const std::string who = k->caller_plugin + "." + k->caller_tool;
  if (a.decision == "deny") {
    resolvePluginCard(srv, k, "deny", "deny", "client");
    UnlockRefusedLine(*call, key, a.device);
    call->answered_by = a.device;
    finalLine(srv, *call, "deny", "");
    wakeApprovalCaller(srv, k->pane_id, pluginWakeDenied(k->request_id, who));
    finishLate(srv, k);
    co_return;
  }
  Context late = srv.pluginCalls().lateContext();
  unlockStep step = AnswerUnlockRound(*call, plugin::CallContext(late), k, key, progress, a);
  for (auto& [name, value] : a.inputs) std::fill(value.begin(), value.end(), '\0');
  a.inputs.clear();
  if (step.ready) {
    wakeApprovalCaller(srv, k->pane_id, pluginWakeAllowed(k->request_id, who));
  } else {
    wakeApprovalCaller(
        srv, k->pane_id,
        fmt::format("Kevro: the person answered approval request {} ({}), but the plugin did not "
                    "unlock with that answer. Nothing ran; call the tool again without "
                    "approval_id to be asked again.",
                    k->request_id, who));
  }
  late.Cancel();
  finishLate(srv, k);
}

}  // namespace

std::string answerDevice(const std::string& label) { return label.substr(0, label.find('#')); }

std::string unlockSummary(const std::string& key, const std::string& device) {
  std::string out = "Unlock";
  if (std::string k = Cleaned(key); !k.empty()) out += " " + k;
  if (std::string d = Cleaned(device); !d.empty()) out += " (answered on " + d + ")";
  return out;
}

std::string unlockOtherSummary(const std::string& tool, const std::string& title,
                               const std::string& plugin_id) {
  std::string shown = plugin::callguard::ClipRunes(plugin::callguard::OneLine(title), 64);
  return tool + " needs " + (shown.empty() ? plugin_id : shown) + " unlocked";
}

Task<Ended> unlock(pluginCall& c, const plugin::CallContext& ctx) {
  if (c.call.read_lane) co_return Result<PluginCallOutcome>(ErrorText(std::string(kReadLaneText)));
  Result<agent::UnlockField> first = UnlockField(c, ctx);
  if (!first.ok()) co_return Result<PluginCallOutcome>(UnlockFailed(c, first.error()));
  agent::UnlockField field = *std::move(first);
  unlockProgress progress;
  std::string retry;
  while (true) {
    const std::string key = field.key;
    const unlockProgress so_far = progress;
    Server* srv = c.srv;
    cardInit init = detachable(
        c,
        [srv, key, so_far](const std::shared_ptr<pluginCall>& call, const pendingCall& k,
                           const pluginCallAnswer& a) {
          srv->pluginCalls().spawnApart(LateUnlockAnswer(call, k, a, key, so_far));
        },
        "");
    raisedCard raised = raisePluginCard(c, ctx, "unlock", {init}, UnlockCard(c, field, retry));
    if (!raised.card) co_return Result<PluginCallOutcome>(ErrorText(std::move(raised.refusal)));
    pendingCall card = raised.card;
    pluginCallTable::Ended end = co_await waitForPluginAnswer(c, card);
    if (end.end != WaitEnd::kAnswered) {
      co_return Result<PluginCallOutcome>(endUnanswered(c, card, end.end, ""));
    }
    card->settled->Close();
    pluginCallAnswer a = *std::move(end.answer);
    if (a.decision == "deny") {
      resolvePluginCard(*c.srv, card, "deny", "deny", "client");
      UnlockRefusedLine(c, key, a.device);
      c.answered_by = a.device;
      finalLine(*c.srv, c, "deny", "");
      co_return Result<PluginCallOutcome>(ErrorText("denied by user"));
    }
    unlockStep step = AnswerUnlockRound(c, ctx, card, key, progress, a);
    for (auto& [name, value] : a.inputs) std::fill(value.begin(), value.end(), '\0');
    if (step.done) {
      if (step.ready) co_return std::nullopt;
      co_return Result<PluginCallOutcome>(std::move(step.outcome));
    }
    field = std::move(step.field);
    retry = std::move(step.retry_reason);
  }
}

Task<Ended> unlockOther(pluginCall& c, const plugin::CallContext& ctx) {
  auto* other = dynamic_cast<plugin::OtherUnlocker*>(c.plugin.get());
  if (!other) co_return std::nullopt;
  const std::string id = other->UnlocksFirst(c.tool.name, c.args, workspace(c));
  plugin::Registry& registry = c.srv->plugins();
  if (id.empty() || id == c.plugin_id || !registry.Enabled(id)) co_return std::nullopt;
  std::shared_ptr<plugin::Plugin> p = registry.Get(id);
  if (!p) co_return std::nullopt;
  pluginCall copy = c;
  copy.plugin = p;
  copy.plugin_id = id;
  if (p->Status(ctx).state != "locked") co_return std::nullopt;
  copy.fixed_summary = unlockOtherSummary(c.tool.name, p->Manifest().title, id);
  co_return co_await unlock(copy, ctx);
}

void PluginCalls::spawnApart(Task<void> work) {
  tasks_.Add();
  auto task = std::make_shared<Task<void>>(std::move(work));
  SharedControlWorkers().Submit(
      [this, task] { Start(std::move(*task), [this] { tasks_.Done(); }); });
}

}  // namespace rorara::server
