// terminal_close: the agent closes an idle terminal it opened, still drives and that is in
// its own tab. Every refusal is an answer with a reason word; nothing is ever killed.
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/plugin/terminal/tools.h"

namespace rorara::plugin::terminal {

namespace {

constexpr size_t kCloseShownRunes = 200;

struct CloseArgs {
  std::string pane_id;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pane_id", &CloseArgs::pane_id),
                           json::Field("reason", &CloseArgs::reason));
  }
};

struct CloseRefusalText {
  bool closed = false;
  std::string message;
  std::string pane_id;
  std::string reason;
  static constexpr auto JsonFields() {
    using S = CloseRefusalText;
    return std::make_tuple(json::Field("closed", &S::closed), json::Field("message", &S::message),
                           json::Field("pane_id", &S::pane_id), json::Field("reason", &S::reason));
  }
};

struct Closed {
  bool closed = true;
  std::string pane_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("closed", &Closed::closed),
                           json::Field("pane_id", &Closed::pane_id));
  }
};

std::string_view closeMessage(std::string_view word) {
  if (word == "unknown") return "there is no terminal pane with this id in your workspace";
  if (word == "not_terminal") {
    return "this is not a terminal pane; terminal_close only closes a terminal you opened";
  }
  if (word == "not_owner") {
    return "you did not open this terminal, it left your tab, or another agent drives it now; "
           "leave it as it is";
  }
  if (word == "handed_over") {
    return "the person holds this terminal or it was released from you; do not close it unless "
           "they ask, and then let them close it";
  }
  if (word == "busy") {
    return "something is still running in this terminal (a command, a background job, or a "
           "secret waiting for its prompt); let it finish, then call terminal_close again";
  }
  if (word == "already") return "this terminal is already closed";
  return "";
}

// The refusal's text is the JSON object the agent reads; it wraps no sentinel, so no word is
// stripped from it.
Error refuseClose(const std::string& word, const std::string& pane_id) {
  auto text = json::Encode(CloseRefusalText{.message = std::string(closeMessage(word)),
                                            .pane_id = pane_id,
                                            .reason = word});
  return NewError(text.ok() ? *text : word);
}

rorara::Result<CloseArgs> parseCloseArgs(std::string_view raw) {
  CloseArgs a;
  RETURN_IF_ERROR(decodeArgs(raw, a));
  if (a.pane_id.empty()) return Errorf("pane_id is required: {}", ErrBadInput);
  return a;
}

}  // namespace

std::pair<terminal::Pane, std::string> Plugin::closeCheck(const Caller& c,
                                                          const std::string& pane_id) {
  auto [pane, word] = host_->CloseCheck(c, pane_id);
  if (word == "unknown" && isMine(c, pane_id)) word = "already";
  return {pane, word};
}

rorara::Result<CallResult> Plugin::close(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(CloseArgs a, parseCloseArgs(args));
  ASSIGN_OR_RETURN(std::string word, host_->Close(c, a.pane_id));
  if (word == "unknown" && isMine(c, a.pane_id)) word = "already";
  if (!word.empty()) return refuseClose(word, a.pane_id);
  markMine(c, a.pane_id);
  return jsonResult(Closed{.pane_id = a.pane_id});
}

rorara::Result<GrantNeed> Plugin::closeNeedsGrant(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(CloseArgs a, parseCloseArgs(args));
  auto [pane, word] = closeCheck(c, a.pane_id);
  if (!word.empty()) return refuseClose(word, a.pane_id);
  if (host_->Driver(c, a.pane_id).state != "free") return GrantNeed{};
  ASSIGN_OR_RETURN(plugin::Preview pv, closePreview(c, args));
  GrantRequest req;
  req.pane_id = a.pane_id;
  req.kind = "grant";
  req.preview = std::move(pv);
  req.own_finished = true;
  req.grant_only = true;
  return GrantNeed{.request = std::move(req), .needed = true};
}

rorara::Result<plugin::Preview> Plugin::closePreview(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(CloseArgs a, parseCloseArgs(args));
  auto [pane, word] = closeCheck(c, a.pane_id);
  if (!word.empty()) return refuseClose(word, a.pane_id);
  plugin::Preview pv{.command_line = "close " + pane.title};
  pv.fields = {Field{"Pane", pane.title}, Field{"Directory", pane.cwd},
               Field{"Command", pane.command.empty() ? "shell" : pane.command},
               Field{"Running", pane.running ? "nothing, the shell is idle"
                                             : "nothing, the process has exited"}};
  if (!a.reason.empty()) {
    pv.fields.push_back(Field{"Reason", std::string(ClipRunes(a.reason, kCloseShownRunes))});
  }
  return pv;
}

}  // namespace rorara::plugin::terminal
