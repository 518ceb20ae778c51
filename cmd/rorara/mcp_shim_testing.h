// One running `rorara mcp` for the black-box tests: JSON-RPC lines in on its standard input,
// answers read from its standard output by id.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {

class Shim {
 public:
  // Runs the built binary's "mcp" with args.
  Shim(const std::vector<std::string>& env, std::vector<std::string> args = {})
      : child_(Argv(std::move(args)), env, true) {}
  // Runs argv as given (the command and arguments of a pane's MCP entry).
  struct FromArgv {};
  Shim(FromArgv, const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : child_(argv, env, true) {}

  void Send(const std::string& line) { ASSERT_TRUE(child_.WriteIn(line + "\n")); }
  // The answer line whose id is id_json, once it came; empty after 30 s.
  std::string Answer(const std::string& id_json) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(child_.out());
      for (std::string l; std::getline(in, l);) {
        if (Field(l, {"id"}) == Unquote(id_json) &&
            l.find("\"id\":" + id_json) != std::string::npos) {
          return l;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
  std::string Exchange(const std::string& id_json, const std::string& rest) {
    Send(R"({"jsonrpc":"2.0","id":)" + id_json + "," + rest + "}");
    return Answer(id_json);
  }
  daemontest::Child& child() { return child_; }

 private:
  static std::vector<std::string> Argv(std::vector<std::string> args) {
    std::vector<std::string> argv = {RORARA_BINARY, "mcp"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static std::string Unquote(const std::string& s) {
    return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s;
  }
  daemontest::Child child_;
};

}  // namespace rorara::cmd
