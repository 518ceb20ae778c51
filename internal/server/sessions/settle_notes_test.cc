// Settle notes merged by time into event lists: an event at a note's time comes first, and a
// truncated list drops the notes from before its first event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/agent/event.h"
#include "internal/server/sessions/settle.h"
#include "internal/state/settle/settle.h"

namespace rorara::server {
namespace {

std::vector<agent::Event> Events(std::vector<int64_t> ats) {
  std::vector<agent::Event> out;
  for (int64_t at : ats) {
    agent::Event e;
    e.type = "message.assistant";
    e.at = at;
    out.push_back(e);
  }
  return out;
}

// "type@at" of each event, with the reason of a note.
std::string Shape(const std::vector<agent::Event>& events) {
  std::string out;
  for (const agent::Event& e : events) {
    if (!out.empty()) out += " ";
    out += e.type + "@" + std::to_string(e.at);
    if (!e.reason.empty()) out += "/" + e.reason;
  }
  return out;
}

TEST(SettleNotes, MergedByTime) {
  const state::SettleNote at5{true, 5, "person"}, at20{false, 20, "agent"};
  const state::SettleNote at90{true, 90, "inactivity"}, at100{false, 100, "person"};
  struct Case {
    std::string name;
    std::vector<int64_t> events;
    std::vector<state::SettleNote> notes;
    bool truncated;
    std::string want;
  } cases[] = {
      {"no notes", {1, 5}, {}, false, "message.assistant@1 message.assistant@5"},
      {"interleaved, an equal time first",
       {1, 5, 10, 30},
       {at5, at20},
       false,
       "message.assistant@1 message.assistant@5 session.settled@5/person message.assistant@10 "
       "session.unsettled@20/agent message.assistant@30"},
      {"truncated drops the earlier note",
       {100, 110},
       {at90, at100},
       true,
       "message.assistant@100 session.unsettled@100/person message.assistant@110"},
      {"not truncated keeps both",
       {100, 110},
       {at90, at100},
       false,
       "session.settled@90/inactivity message.assistant@100 session.unsettled@100/person "
       "message.assistant@110"},
      {"no events keeps every note", {}, {at90}, true, "session.settled@90/inactivity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shape(withSettleNotes(Events(c.events), c.notes, c.truncated)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace rorara::server
