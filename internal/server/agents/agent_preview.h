// The one-line preview of an agent pane: the last sentence of the assistant's newest prose,
// taken from the streamed text of the current main-thread message (kept to its last 2048
// bytes) or from a complete message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/event.h"

namespace rorara::server {

inline constexpr size_t kPreviewStreamBytes = 2048;

struct PreviewStep {
  std::string stream;                  // the stream after the event
  std::optional<std::string> preview;  // present when the event gives a preview
};

// Moves the stream on by one event; an event that gives no preview leaves the stream alone
// unless it starts a turn.
PreviewStep nextPreview(std::string stream, const agent::Event& ev);
// The same, in place: appends at most the event's text to stream, so a long streamed answer
// costs work bounded by the cap per piece.
std::optional<std::string> nextPreviewInPlace(std::string& stream, const agent::Event& ev);

std::string lastSentence(std::string_view text);
std::string lastProseLine(std::string_view text);
std::string stripLineMarker(std::string_view line);

}  // namespace rorara::server
