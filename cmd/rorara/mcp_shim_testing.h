// One running `rorara mcp` for the black-box tests: JSON-RPC lines in on its standard input,
// answers read from its standard output by id.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/rorara/ws_testing.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {

class Shim {
 public:
  // Runs the built binary's "mcp" with args.
  Shim(const std::vector<std::string>& env, std::vector<std::string> args = {});
  // Runs argv as given (the command and arguments of a pane's MCP entry).
  struct FromArgv {};
  Shim(FromArgv, const std::vector<std::string>& argv, const std::vector<std::string>& env);

  // Starts a pane's MCP server as its MCP entry (the configuration file's text) names it,
  // and greets it.
  static std::unique_ptr<Shim> FromEntry(const std::string& entry);

  void Send(const std::string& line);
  // The answer line whose id is id_json, once it came; empty after 30 s.
  std::string Answer(const std::string& id_json);
  std::string Exchange(const std::string& id_json, const std::string& rest);
  daemontest::Child& child() { return child_; }

 private:
  static std::vector<std::string> Argv(std::vector<std::string> args);
  static std::string Unquote(const std::string& s);
  daemontest::Child child_;
};

// The scripted stand-in for the claude CLI first on PATH: bin/claude runs fake_claude.py with
// its files in fake and the script "{}" at script.
void InstallFakeClaude(const std::string& bin, const std::string& fake, const std::string& script);

// An agent pane in the tab (vendor claude), once its CLI runs, and its started MCP server.
struct AgentShim {
  std::string pane_id;
  std::unique_ptr<Shim> shim;
  std::string problem;  // why there is none
};
// home holds the daemon's mcp/ folder; fake is the fake CLI's folder.
AgentShim StartAgentShim(Control& c, const std::string& tab, const std::string& home,
                         const std::string& fake, daemontest::Daemon& d);

}  // namespace rorara::cmd
