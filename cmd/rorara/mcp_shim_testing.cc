// The bodies of the MCP shim test client (mcp_shim_testing.h).
#include "cmd/rorara/mcp_shim_testing.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"

namespace rorara::cmd {

Shim::Shim(const std::vector<std::string>& env, std::vector<std::string> args)
    : child_(Argv(std::move(args)), env, true) {}

Shim::Shim(FromArgv, const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : child_(argv, env, true) {}

std::unique_ptr<Shim> Shim::FromEntry(const std::string& entry) {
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

void Shim::Send(const std::string& line) { ASSERT_TRUE(child_.WriteIn(line + "\n")); }

std::string Shim::Answer(const std::string& id_json) {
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

std::string Shim::Exchange(const std::string& id_json, const std::string& rest) {
  Send(R"({"jsonrpc":"2.0","id":)" + id_json + "," + rest + "}");
  return Answer(id_json);
}

std::vector<std::string> Shim::Argv(std::vector<std::string> args) {
  std::vector<std::string> argv = {RORARA_BINARY, "mcp"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Shim::Unquote(const std::string& s) {
  return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s;
}

}  // namespace rorara::cmd
