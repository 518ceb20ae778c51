// The values a tool call and its approval card share: where the call began and a person's
// answer. Apart from the card table so that the stored card (plugin_card.h) needs neither.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace rorara::server {

// The workspace, tab and membership generation of a pane when a call began.
struct membershipRef {
  std::string workspace_id;
  std::string tab_id;
  uint64_t generation = 0;
  bool operator==(const membershipRef&) const = default;
};

// A person's answer to a card.
struct pluginCallAnswer {
  std::string decision;
  std::map<std::string, std::string> inputs;
  std::string device;  // who answered: the connection's label
  bool include_sudo = false;
  bool include_replace = false;
  bool stopped = false;  // the turn that raised the card was stopped; never from a client
};

}  // namespace rorara::server
