// settle: the settle mark of panes (active, settled, snoozed), its notes, automatic settling
// and the retention of settled sessions. The store operations live in store_settle.cc as
// methods of Store; this header holds the records they share with the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/state/coordination/session_records.h"

namespace rorara::state {

struct Pane;

inline constexpr int64_t kMaxSnoozeMs = int64_t{366} * 24 * 3600 * 1000;
inline constexpr int kMaxSettleNotes = 50;

// One saved settle or unsettle, as the settle observer hears of it.
struct SettleTransition {
  std::string pane_id;
  SettleNote note;
};

// What a settling operation remembers of a pane before it changes it: enough to pick the
// note to stage and to put everything back when the save fails.
struct SettleMark {
  bool settled = false;
  int64_t snoozed = 0;
  std::vector<SettleNote> notes;
  std::optional<PanePR> pr;
};
SettleMark SettleMarkOf(const Pane& p);

// Whether the pane waits for the person: a driven agent part that awaits permission, has a
// pending plug-in call, or tracks source-action waits (or their overflow).
bool NeedsPerson(const Pane& p);

}  // namespace rorara::state
