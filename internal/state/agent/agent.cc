#include "internal/state/agent/agent.h"

#include <algorithm>

template class rorara::Box<rorara::state::PendingPluginCall>;
template class rorara::Box<rorara::state::AgentInfo>;

namespace rorara::state {

void TokenSplit::RecordModel(const std::string& model, const TokenParts& parts) {
  Add(parts);
  auto find = [&](const std::string& name) {
    return std::find_if(by_model.begin(), by_model.end(),
                        [&](const ModelTokenParts& r) { return r.model == name; });
  };
  std::string name = model;
  auto it = find(name);
  if (it == by_model.end() && by_model.size() >= kMaxNamedModels) {
    name.clear();  // every further model shares one unnamed row
    it = find(name);
  }
  if (it != by_model.end()) {
    it->Add(parts);
    it->turns++;
    return;
  }
  ModelTokenParts row;
  row.model = name;
  row.Add(parts);
  row.turns = 1;
  by_model.push_back(std::move(row));
}

void TokenSplit::Record(const TurnTokens& turn) {
  if (turn.by_model.empty()) {
    RecordModel(turn.model, turn.parts);
    return;
  }
  TokenParts sum;
  for (const ModelTurnTokens& m : turn.by_model) {
    RecordModel(m.model, m.parts);
    sum.Add(m.parts);
  }
  TokenParts share{std::max<int64_t>(0, sum.input - turn.parts.input),
                   std::max<int64_t>(0, sum.output - turn.parts.output),
                   std::max<int64_t>(0, sum.cache_write - turn.parts.cache_write),
                   std::max<int64_t>(0, sum.cache_read - turn.parts.cache_read)};
  if (share.Zero()) return;
  if (!subagents) subagents.emplace();
  subagents->Add(share);
}

bool SameHeld(const std::vector<HeldPrompt>& a, const std::vector<HeldPrompt>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const HeldPrompt& x = a[i];
    const HeldPrompt& y = b[i];
    if (x.id != y.id || x.text != y.text || x.images != y.images || x.ref != y.ref ||
        x.steer != y.steer || x.origin != y.origin || x.sent_id != y.sent_id ||
        x.fresh != y.fresh || x.skills != y.skills) {
      return false;
    }
  }
  return true;
}

std::vector<QueuedPrompt> QueuedFromHeld(const std::vector<HeldPrompt>& held) {
  std::vector<QueuedPrompt> out;
  out.reserve(held.size());
  for (const HeldPrompt& h : held) {
    out.push_back({h.id, h.display.empty() ? h.text : h.display, h.images, h.skills, h.origin});
  }
  return out;
}

AgentInfo CloneAgent(const AgentInfo& a) { return a; }

}  // namespace rorara::state
