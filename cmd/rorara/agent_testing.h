// The black-box fixture of agent panes: the built daemon with the fake claude first on PATH
// (scripted per test), a pane stream client that keeps every event it saw, and readers of a
// pane's record in state.changed frames. Bodies live in agent_testing.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {

inline constexpr char kTab[] = "t_000000000001";

// One event frame's or entry's fields.
struct Ev {
  uint64_t seq = 0;
  std::string type;
  std::string json;  // the event object
};

// A stream client that keeps every event it saw, from snapshots and live frames.
class Stream {
 public:
  int Open(uint16_t port, const std::string& pane_id, const std::string& since = "");
  // Reads frames until an event satisfies pred; the frames other than events are kept too.
  std::optional<Ev> Until(const std::function<bool(const Ev&)>& pred,
                          std::chrono::seconds limit = std::chrono::seconds(30));
  std::optional<Ev> Type(const std::string& type,
                         std::chrono::seconds limit = std::chrono::seconds(30));
  // Reads until a frame holds part.
  std::optional<std::string> Frame(const std::string& part,
                                   std::chrono::seconds limit = std::chrono::seconds(30));
  void Send(const std::string& frame) { ws_.SendText(frame); }
  // Forgets what was read so far: a new session generation numbers its events from 1.
  void Forget();
  Ws& ws() { return ws_; }

  std::vector<Ev> events;
  std::vector<std::string> frames;

 private:
  Ws ws_;
  std::set<uint64_t> used_;
};

// The pane's record in a state.changed frame, or empty.
std::string PaneIn(const std::string& frame, const std::string& pane_id);
// The id of the first queued prompt of a pane record, or empty.
std::string FirstQueued(const std::string& pane);
// The MCP token of a pane's configuration file, once the file is there.
std::string TokenOf(const std::string& config);

class AgentPaneFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // The fake claude first on PATH; script (JSON) changes what it does.
  void InstallFake(const std::string& script = "{}");
  // workspaces: more workspace objects after the first one, each with a leading comma.
  void Start(const std::string& settings = "{}", const std::string& panes = "",
             const std::string& workspaces = "");
  std::string Create(Control& c, const std::string& first = "hi", std::string* reply = nullptr);
  // Waits until the fake's standard input holds part.
  bool FakeRead(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits for a state.changed whose record of the pane satisfies pred.
  bool WaitPane(Control& c, const std::string& pane_id,
                const std::function<bool(const std::string&)>& pred);

  daemontest::TempDir dir_;
  std::string bin_, fake_;
  std::vector<std::string> extra_env_;  // added to the daemon's environment by Start
  std::optional<daemontest::Daemon> d_;
};

}  // namespace rorara::cmd
