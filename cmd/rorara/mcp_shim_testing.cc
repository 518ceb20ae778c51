// The bodies of the MCP shim test client (mcp_shim_testing.h).
#include "cmd/rorara/mcp_shim_testing.h"

#include <chrono>
#include <filesystem>
#include <fstream>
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

void InstallFakeClaude(const std::string& bin, const std::string& fake, const std::string& script) {
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(fake);
  std::ofstream(script) << "{}";
  std::ofstream(bin + "/claude") << "#!/bin/sh\nFAKE_CLAUDE_DIR=" << fake
                                 << " FAKE_CLAUDE_SCRIPT=" << script << " exec python3 "
                                 << RORARA_SOURCE_DIR
                                 << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
  std::filesystem::permissions(bin + "/claude", std::filesystem::perms::owner_all);
}

AgentShim StartAgentShim(Control& c, const std::string& tab, const std::string& home,
                         const std::string& fake, daemontest::Daemon& d) {
  AgentShim out;
  std::string r = c.Request(
      R"({"type":"pane.create","tab_id":")" + tab +
      R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"}})");
  out.pane_id = Field(r, {"result", "pane", "id"});
  if (out.pane_id.empty()) {
    out.problem = r + d.child().err();
    return out;
  }
  const std::string config = home + "/mcp/" + out.pane_id + ".json";
  if (!WaitFor([&] { return std::filesystem::exists(config); })) {
    out.problem = "no MCP configuration at " + config;
    return out;
  }
  // The CLI runs once it has written its argv; a call needs a running agent.
  if (!WaitFor([&] { return std::filesystem::exists(fake + "/argv.json"); })) {
    out.problem = "the CLI did not start";
    return out;
  }
  out.shim = Shim::FromEntry(daemontest::ReadFile(config));
  return out;
}

}  // namespace rorara::cmd
