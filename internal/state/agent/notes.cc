// Session notes: a person's note on an agent conversation, filed under the vendor and the
// conversation's session id so that it follows the conversation from pane to pane. A pane
// that has no session id yet holds the note itself until the id arrives.
#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_ops.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {

std::string NoteKey(std::string_view vendor, std::string_view session_id) {
  std::string key;
  key.reserve(vendor.size() + 1 + session_id.size());
  key.append(vendor).append(":").append(session_id);
  return key;
}

Result<std::string> CleanNote(std::string_view text) {
  auto too_long = [] {
    return Errorf("note is longer than {} characters: {}", kNoteMaxRunes, ErrBadRequest);
  };
  if (text.size() > kNoteMaxBytes) return too_long();
  std::string out;
  out.reserve(text.size());
  size_t keep = 0;  // length of out up to its last character that is not white space
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    std::string_view bytes = text.substr(0, d.size);
    text.remove_prefix(d.size);
    char32_t r = d.rune;
    if (r == kRuneError && d.size == 1) continue;  // invalid bytes are dropped
    bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F);
    if ((control && r != '\n' && r != '\t') || IsCategory(r, "Cf")) continue;
    out.append(bytes);
    if (!IsSpace(r)) keep = out.size();
  }
  out.resize(keep);
  if (RuneCount(out) > kNoteMaxRunes) return too_long();
  return out;
}

void CapNotes(std::map<std::string, Note>& notes) {
  if (notes.size() <= kMaxNotes) return;
  std::vector<std::pair<int64_t, std::string>> order;
  order.reserve(notes.size());
  for (const auto& [key, note] : notes) order.emplace_back(note.at, key);
  std::sort(order.begin(), order.end());
  size_t drop = notes.size() - kMaxNotes;
  for (size_t i = 0; i < drop; ++i) notes.erase(order[i].second);
}

std::map<std::string, Note> LoadNotes(const std::map<std::string, Note>& stored) {
  std::map<std::string, Note> out;
  for (const auto& [key, note] : stored) {
    if (key.empty()) continue;
    auto text = CleanNote(note.text);
    if (!text.ok() || text->empty()) continue;
    out[key] = Note{std::move(*text), note.at};
  }
  CapNotes(out);
  return out;
}

Note LoadPaneNote(const std::optional<Note>& stored, std::string_view kind) {
  if (!stored || kind != kKindAgent) return {};
  auto text = CleanNote(stored->text);
  if (!text.ok() || text->empty()) return {};
  return Note{std::move(*text), stored->at};
}

void Store::storeNoteLocked(const std::string& key, const std::string& text, int64_t at_ms) {
  if (text.empty()) {
    state_.notes.erase(key);
    return;
  }
  state_.notes[key] = Note{text, at_ms};
  CapNotes(state_.notes);
}

void Store::adoptPaneNoteLocked(Pane& p) {
  if (p.own_note.text.empty() || !p.agent || p.agent->session_id.empty()) return;
  std::string key = NoteKey(p.agent->vendor, p.agent->session_id);
  auto it = state_.notes.find(key);
  if (it == state_.notes.end() || it->second.at <= p.own_note.at) {
    storeNoteLocked(key, p.own_note.text, p.own_note.at);
  }
  p.own_note = {};
}

void Store::forkNoteLocked(Pane& p, const std::string& previous_session_id) {
  auto armed = note_forks_.find(p.id);
  if (armed == note_forks_.end()) return;
  std::string from = std::move(armed->second);
  note_forks_.erase(armed);  // an armed fork is used up by any session change
  if (from.empty() || from != previous_session_id || !p.agent) return;
  auto old_note = state_.notes.find(NoteKey(p.agent->vendor, from));
  std::string new_key = NoteKey(p.agent->vendor, p.agent->session_id);
  if (old_note == state_.notes.end() || state_.notes.count(new_key)) return;
  Note copy = old_note->second;
  storeNoteLocked(new_key, copy.text, copy.at);
}

Error Store::SetNote(const std::string& pane_id, std::string_view text, int64_t now_ms) {
  ASSIGN_OR_RETURN(std::string cleaned, CleanNote(text));
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  if (!p.IsAgent()) return Errorf("notes are for agent sessions: {}", ErrBadRequest);
  if (!p.agent->session_id.empty()) {
    storeNoteLocked(NoteKey(p.agent->vendor, p.agent->session_id), cleaned, now_ms);
  } else if (cleaned.empty()) {
    p.own_note = {};
  } else {
    p.own_note = Note{cleaned, now_ms};
  }
  // The note stays in memory when the file cannot be written; the caller sees why.
  return commitLocked();
}

void Store::ArmNoteFork(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  const Pane* p = agentPaneLocked(pane_id);
  if (!p || p->agent->session_id.empty()) return;
  note_forks_[pane_id] = p->agent->session_id;
}

void Store::DisarmNoteFork(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  note_forks_.erase(pane_id);
}

void Store::ForgetNote(const std::string& vendor, const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (state_.notes.erase(NoteKey(vendor, session_id)) == 0) return;
  commitOutsideFactLocked("note");
}

}  // namespace rorara::state
