// Copies of the panes a store operation is about to change, to put back when its save fails.
// A copy is taken before the first change of a pane; pointers stay valid because the
// operation changes no pane list while it runs.
#pragma once

#include <utility>
#include <vector>

namespace rorara::state {

struct Pane;

// Defined in pane.cc, where the pane record is complete.
class PaneBackup {
 public:
  PaneBackup();
  ~PaneBackup();

  void Keep(Pane& p);
  void Restore();

 private:
  std::vector<std::pair<Pane*, Pane>> kept_;
};

}  // namespace rorara::state
