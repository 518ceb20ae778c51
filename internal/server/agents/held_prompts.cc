// Held prompts across a daemon restart: the stored lists are rebuilt into the agent runs at
// construction, undeliverable ones are reported when a session starts or when the resume
// pass did not start the pane, and agent panes take part in the resume pass.
#include <charconv>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/loginpath/resolver.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr size_t kQuoteRunes = 80;
constexpr size_t kMaxRefRunes = 64;

// Decodes one UTF-8 sequence at s[i]; the code point, or -1 for an invalid byte.
int32_t NextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  int32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc >> 6) != 2) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += static_cast<size_t>(len);
  return cp;
}

bool Printable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return false;
  if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x200b && cp <= 0x200f) || cp == 0xfeff) return false;
  return true;
}

}  // namespace

std::string QuotePrompt(std::string_view text) {
  bool cut = RuneCount(text) > kQuoteRunes;
  std::string_view body = cut ? ClipRunes(text, kQuoteRunes) : text;
  std::string out = "\"";
  for (size_t i = 0; i < body.size();) {
    size_t start = i;
    int32_t cp = NextRune(body, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(body[start]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!Printable(cp)) {
      out += cp < 0x80 ? fmt::format("\\x{:02x}", cp)
                       : cp <= 0xffff ? fmt::format("\\u{:04x}", cp) : fmt::format("\\U{:08x}", cp);
    } else {
      out.append(body.substr(start, i - start));
    }
  }
  if (cut) out += "…";
  out += "\"";
  return out;
}

std::optional<int> PromptSeq(std::string_view id) {
  if (!id.starts_with("q_")) return std::nullopt;
  std::string_view digits = id.substr(2);
  if (digits.empty() || digits[0] == '0') return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n > 2147483647) {
    return std::nullopt;
  }
  return static_cast<int>(n);
}

namespace {

std::vector<HeldPromptItem> RestoredPrompts(const std::string& pane_id, const std::string& vendor,
                                            const std::vector<state::HeldPrompt>& stored) {
  std::vector<HeldPromptItem> out;
  for (state::HeldPrompt rec : stored) {
    if (rec.images < 0) rec.images = 0;
    bool skills = !rec.skills.empty() && vendor == "codex";
    if (rec.text.empty() && rec.images == 0 && !skills) {
      Logf("kevro: agent pane {}: dropping an empty stored prompt", pane_id);
      continue;
    }
    HeldPromptItem p;
    p.id = rec.id;
    p.msg.text = rec.text;
    p.msg.steer = rec.steer;
    p.msg.origin = rec.origin;
    p.msg.sent_id = rec.sent_id;
    p.display = rec.display;
    p.fresh = rec.fresh;
    if (RuneCount(rec.ref) <= kMaxRefRunes) p.msg.ref = rec.ref;
    const std::string& shown = rec.display.empty() ? rec.text : rec.display;
    if (rec.images > 0) {
      p.fail_reason = fmt::format(
          "the daemon restarted before it was sent, and the {} image(s) it carried are not kept "
          "across a restart: {}",
          rec.images, QuotePrompt(shown));
    } else if (skills) {
      // Codex skill folders are resolved by the skill resolver, which this build has not.
      p.fail_reason = fmt::format(
          "the daemon restarted before it was sent, and its skills could not be found again ({}): "
          "{}",
          "skills are not resolved by this daemon", QuotePrompt(shown));
    }
    p.restored_from = std::move(rec);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

void AgentPanes::restoreHeldPrompts() {
  for (auto& [pane_id, stored] : srv.store_->HeldPrompts()) {
    auto pane = srv.store_->GetPane(pane_id);
    if (!pane || pane->kind != state::kKindAgent || !pane->agent) {
      Logf("kevro: pane {} is not an agent pane, dropping {} held prompts it cannot deliver",
           pane_id, stored.size());
      srv.store_->SetAgentHeld(pane_id, {});
      continue;
    }
    std::shared_ptr<AgentRun> run = runFor(pane_id);
    run->restoreHeld(RestoredPrompts(pane_id, pane->agent->vendor, stored));
    publishQueued(run);
  }
}

void AgentPanes::failUnresumedHeld() {
  std::vector<std::shared_ptr<AgentRun>> runs;
  {
    std::lock_guard lock(srv.mu_);
    if (srv.closing_) return;
    for (auto& [id, run] : srv.agents_map_) runs.push_back(run);
  }
  for (auto& run : runs) {
    // Seeding the log with the saved conversation first is the history reader's (seam).
    if (run->failRestoredIfIdle(nullptr)) publishQueued(run);
  }
}

bool AgentPanes::resumePane(const state::Pane& pane) {
  if (!pane.agent) return false;
  Error err = restartPane(pane.id, true);
  if (err) {
    Logf("kevro: resume agent pane {}: {}", pane.id, err);
    return false;
  }
  return true;
}

}  // namespace rorara::server
