// terminal_list: every terminal pane of the caller's workspace and who drives it.
#include "internal/plugin/terminal/terminal.h"

namespace rorara::plugin::terminal {

namespace {

struct listEntry {
  std::string pane_id;
  std::string title;
  std::string cwd;
  std::string command;
  bool running = false;
  std::string driver;
  static constexpr auto JsonFields() {
    using S = listEntry;
    return std::make_tuple(json::Field("pane_id", &S::pane_id), json::Field("title", &S::title),
                           json::Field("cwd", &S::cwd), json::Field("command", &S::command),
                           json::Field("running", &S::running), json::Field("driver", &S::driver));
  }
};

}  // namespace

rorara::Result<CallResult> Plugin::list(const Caller& c) {
  std::vector<listEntry> entries;
  for (const terminal::Pane& p : host_->Panes(c)) {
    entries.push_back(listEntry{p.id, p.title, p.cwd, p.command, p.running, p.driver});
  }
  auto text = json::Encode(entries);
  if (!text.ok()) return Errorf("render the answer: {}", text.error());
  return CallResult{.text = *std::move(text)};
}

}  // namespace rorara::plugin::terminal
