// The prompts held for an agent session until they can be delivered. Records of the agent
// family (their field tables are in agent_json.cc), in a header of their own so that the
// coordination records that queue a prompt take them without the whole agent record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace rorara::state {

struct HeldSkill {
  std::string name;
  bool bundled = false;
  RORARA_JSON_RECORD(HeldSkill);
  bool operator==(const HeldSkill&) const = default;
};

// A prompt held until it can be delivered; kept in the state file.
struct HeldPrompt {
  std::string id;
  std::string text;
  int64_t images = 0;
  std::string ref;
  std::vector<HeldSkill> skills;
  bool steer = false;
  std::string display;
  std::string origin;
  std::string sent_id;
  bool fresh = false;
  RORARA_JSON_RECORD(HeldPrompt);
  bool operator==(const HeldPrompt&) const = default;
};

// Whether two held lists are the same for delivery: display texts are not compared.
bool SameHeld(const std::vector<HeldPrompt>& a, const std::vector<HeldPrompt>& b);

}  // namespace rorara::state
