// What the store answers about the receipt of an earlier session request.
#pragma once

#include "internal/state/model.h"

namespace rorara::state {

// Copies of the receipt, its workspace and the tab holding it; found false when no receipt
// counts.
struct FoundReceipt {
  SessionReceipt receipt;
  Workspace workspace;
  Tab tab;
  bool found = false;
};

}  // namespace rorara::state
