// One running `rorara mcp` for the black-box tests: JSON-RPC lines in on its standard input,
// answers read from its standard output by id.
#pragma once

#include <chrono>
#include <memory>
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

  // Starts a pane's MCP server as its MCP entry (the configuration file's text) names it,
  // and greets it.
  static std::unique_ptr<Shim> FromEntry(const std::string& entry) {
    std::vector<std::string> argv = {Field(entry, {"mcpServers", "kevro", "command"})};
    for (int i = 0;; ++i) {
      std::string a = Field(entry, {"mcpServers", "kevro", "args", std::to_string(i)});
      if (a.empty()) break;
      argv.push_back(a);
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* key : {"KEVRO_MCP_ADDR", "KEVRO_MCP_TOKEN"}) {
      env.push_back(std::string(key) + "=" + Field(entry, {"mcpServers", "kevro", "env", key}));
    }
    auto shim = std::make_unique<Shim>(FromArgv{}, argv, env);
    std::string r = shim->Exchange(
        "0",
        R"("method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}})");
    EXPECT_FALSE(Field(r, {"result", "protocolVersion"}).empty()) << r << shim->child().err();
    shim->Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return shim;
  }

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
