#include "internal/server/agents/agent_preview.h"

#include <vector>

namespace rorara::server {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only spaces and at least three copies of one of "*", "-", "_".
bool IsRuleLine(std::string_view line) {
  char mark = 0;
  int count = 0;
  for (char c : line) {
    if (c == ' ') continue;
    if (c != '*' && c != '-' && c != '_') return false;
    if (mark != 0 && c != mark) return false;
    mark = c;
    ++count;
  }
  return count >= 3;
}

std::string JoinedText(const agent::Event& ev) {
  std::string text;
  bool first = true;
  for (const agent::Block& b : ev.blocks) {
    if (b.kind != "text" || b.text.empty()) continue;
    if (!first) text += '\n';
    text += b.text;
    first = false;
  }
  return text;
}

// Keeps the last kPreviewStreamBytes bytes, starting on a character.
void CapStream(std::string& stream) {
  if (stream.size() <= kPreviewStreamBytes) return;
  size_t from = stream.size() - kPreviewStreamBytes;
  while (from < stream.size() && (static_cast<unsigned char>(stream[from]) & 0xC0) == 0x80) ++from;
  stream.erase(0, from);
}

}  // namespace

std::string stripLineMarker(std::string_view line) {
  if (line.starts_with("#")) {
    while (!line.empty() && (line.front() == '#' || line.front() == ' ')) line.remove_prefix(1);
    return std::string(line);
  }
  if (line.starts_with(">")) {
    while (!line.empty() && (line.front() == '>' || line.front() == ' ')) line.remove_prefix(1);
    return std::string(line);
  }
  if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) {
    return std::string(line.substr(2));
  }
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i > 0 && i + 1 < line.size() && (line[i] == '.' || line[i] == ')') && line[i + 1] == ' ') {
    return std::string(line.substr(i + 2));
  }
  return std::string(line);
}

std::string lastProseLine(std::string_view text) {
  std::string_view prose, fallback;
  bool have_prose = false, have_fallback = false, fenced = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("```") || line.starts_with("~~~")) {
      fenced = !fenced;
    } else if (!line.empty() && !IsRuleLine(line)) {
      fallback = line;
      have_fallback = true;
      if (!fenced) {
        prose = line;
        have_prose = true;
      }
    }
    if (end == text.size()) break;
  }
  if (have_prose) return std::string(prose);
  return have_fallback ? std::string(fallback) : std::string();
}

std::string lastSentence(std::string_view text) {
  std::string line = stripLineMarker(lastProseLine(text));
  std::string_view l = Trim(line);
  // From the second-to-last byte back, so a closing "." is no break.
  for (size_t i = l.size() >= 2 ? l.size() - 1 : 0; i-- > 0;) {
    if ((l[i] == '.' || l[i] == '!' || l[i] == '?') && l[i + 1] == ' ') {
      return std::string(Trim(l.substr(i + 1)));
    }
  }
  return std::string(l);
}

std::optional<std::string> nextPreviewInPlace(std::string& stream, const agent::Event& ev) {
  if (ev.type == "turn.started") {
    stream.clear();
    return std::nullopt;
  }
  if (ev.type != "message.assistant" || !agent::MainConversation(ev)) return std::nullopt;
  std::string text = JoinedText(ev);
  if (text.empty()) return std::nullopt;
  std::string preview;
  if (ev.streaming.value_or(false)) {
    stream += text;
    CapStream(stream);
    preview = lastSentence(stream);
  } else {
    stream.clear();
    preview = lastSentence(text);
  }
  if (preview.empty()) return std::nullopt;
  return preview;
}

PreviewStep nextPreview(std::string stream, const agent::Event& ev) {
  PreviewStep step;
  step.preview = nextPreviewInPlace(stream, ev);
  step.stream = std::move(stream);
  return step;
}

}  // namespace rorara::server
