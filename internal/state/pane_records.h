// The pane kinds and the smaller records of a pane: pins, session grants, hand-offs, awaits,
// links, holds, the last run, plug-in and artifact parts, the driver and the program status.
// Records of the pane.h family (their field tables are in pane_json.cc), in a header of their
// own so that the headers that take or give them need not define the whole pane record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace rorara::state {

inline constexpr std::string_view kKindTerminal = "terminal";
inline constexpr std::string_view kKindAgent = "agent";
inline constexpr std::string_view kKindPlugin = "plugin";
inline constexpr std::string_view kKindArtifact = "artifact";

// The most bytes of a hand-off text or an await result the store keeps.
inline constexpr size_t kHandoffLimit = 32768;

// A pinned message. Clients see a preview; the store keeps the full text.
struct Pin {
  std::string message_id;
  std::string role;
  int64_t at = 0;
  int64_t pinned_at = 0;
  std::string text;  // full text, kept by the state file
  bool text_cut = false;
  std::string preview;
  RORARA_JSON_RECORD(Pin);
  bool operator==(const Pin&) const = default;
};

// A standing grant of one session: a tool allowed for the rest of the session, optionally
// only within a narrowing key. `key` is worked out from tool and narrowing, never taken from
// outside; clients see neither the narrowing nor the plug-in.
struct SessionGrant {
  std::string key;
  std::string tool;
  std::string label;
  int64_t granted_at = 0;
  std::string narrow;
  std::string plugin;
  RORARA_JSON_RECORD(SessionGrant);
  bool operator==(const SessionGrant&) const = default;
};

// The session's connection to a parent.
struct PaneConn {
  std::string parent;
  std::string by;
  int64_t at = 0;
  bool operator==(const PaneConn&) const = default;
};

// A hand-off between sessions. Clients see the size of the text, not the text.
struct Handoff {
  std::string state;
  std::string text;
  int64_t bytes = 0;
  int64_t written_at = 0;
  std::string continued_in;
  std::string built_by;
  int64_t built_turns = 0;
  bool edited = false;
  RORARA_JSON_RECORD(Handoff);
  bool operator==(const Handoff&) const = default;
};

// One session this one waits for. Clients see the size of the result, not the result.
struct AwaitChild {
  std::string pane_id;
  std::string title;
  std::string status;
  std::string by;
  std::string result;  // never sent; kept by the state file
  int64_t result_bytes = 0;
  int64_t resolved_at = 0;
  bool attached = false;
  int64_t attempt = 0;
  std::string assignment;
  int64_t revision = 0;
  bool awaiting_decision = false;
  RORARA_JSON_RECORD(AwaitChild);
  bool operator==(const AwaitChild&) const = default;
};

struct Await {
  std::string state;
  std::vector<AwaitChild> children;
  RORARA_JSON_RECORD(Await);
  bool operator==(const Await&) const = default;
};

// A session's place in the session trees, as clients see it: its connected parent and
// children (each with the connection's kind) and its succession marks.
struct LinkRef {
  std::string pane_id;
  std::string by;
  RORARA_JSON_RECORD(LinkRef);
  bool operator==(const LinkRef&) const = default;
};

struct PaneLinks {
  std::optional<LinkRef> parent;
  std::vector<LinkRef> children;
  std::string succeeds;
  std::string succeeded_by;
  RORARA_JSON_RECORD(PaneLinks);
  bool operator==(const PaneLinks&) const = default;
};

// A dependent's hold on its blockers, as clients see it.
struct BlockHold {
  std::string reason;
  std::string state;
  int64_t remaining = 0;
  RORARA_JSON_RECORD(BlockHold);
  bool operator==(const BlockHold&) const = default;
};

struct CardHold {
  std::string reason;
  std::string state;
  int64_t remaining = 0;
  int64_t generation = 0;
  RORARA_JSON_RECORD(CardHold);
  bool operator==(const CardHold&) const = default;
};

struct LastRun {
  std::optional<int64_t> exit_code;
  int64_t started_at = 0;
  RORARA_JSON_RECORD(LastRun);
  bool operator==(const LastRun&) const = default;
};

struct PanePlugin {
  std::string id;
  std::string pane;
  RORARA_JSON_RECORD(PanePlugin);
  bool operator==(const PanePlugin&) const = default;
};

struct PaneArtifact {
  std::string id;
  RORARA_JSON_RECORD(PaneArtifact);
  bool operator==(const PaneArtifact&) const = default;
};

// Who drives a terminal pane.
struct PaneDriver {
  std::string state;
  std::string agent_pane;
  std::string vendor;
  int64_t since = 0;
  std::string note;
  RORARA_JSON_RECORD(PaneDriver);
  bool operator==(const PaneDriver&) const = default;
};

// What the program running in a terminal pane reports about itself through the status escape
// sequence. The states "blocked", "done" and "error" call for attention.
struct PaneProgramStatus {
  std::string state;
  std::string kind;
  std::optional<int64_t> progress;
  std::string app;
  std::string title;
  std::string msg;
  RORARA_JSON_RECORD(PaneProgramStatus);
  bool operator==(const PaneProgramStatus&) const = default;
};

}  // namespace rorara::state
