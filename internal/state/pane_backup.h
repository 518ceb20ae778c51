// Copies of the panes a store operation is about to change, to put back when its save fails.
// A copy is taken before the first change of a pane; pointers stay valid because the
// operation changes no pane list while it runs.
#pragma once

#include <utility>
#include <vector>

#include "internal/state/pane.h"

namespace rorara::state {

class PaneBackup {
 public:
  void Keep(Pane& p) {
    for (const auto& kept : kept_) {
      if (kept.first == &p) return;
    }
    kept_.emplace_back(&p, p);
  }
  void Restore() {
    for (auto& [live, copy] : kept_) *live = std::move(copy);
    kept_.clear();
  }

 private:
  std::vector<std::pair<Pane*, Pane>> kept_;
};

}  // namespace rorara::state
