// The real agent CLIs pinned under conformance/ and the scripted model endpoint they talk to
// (conformance/model_endpoint.py): where each CLI is installed, the environment that points
// it at the endpoint with a throw-away home (never at the network), and the endpoint's log
// of what the CLI asked. Shared by the conformance tests and the turn-latency benchmark, so
// it uses neither GoogleTest nor Beast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {

// The key placed where each CLI reads it. It is a placeholder: the endpoint takes any key.
inline constexpr char kEndpointKey[] = "scripted-endpoint-key";
// The variable codex reads the key from, named by its provider entry.
inline constexpr char kCodexKeyEnv[] = "SCRIPTED_MODEL_KEY";

// The pinned CLI of vendor ("claude" or "codex"), or empty when it is not installed.
std::string PinnedCli(const std::string& vendor);
// Why a test of vendor does not run, when the pinned CLI is not installed.
std::string NotInstalledNote(const std::string& vendor);

// One request the endpoint served, as its log line says.
struct EndpointRequest {
  std::string method;
  std::string path;
  std::string model;
  std::string rule;                // the script rule it matched; empty when none did
  int64_t reply = 0;               // which of the rule's replies answered
  std::string answer;              // that reply (JSON)
  std::string key;                 // the label of the key it carried, "none" or "unknown"
  std::vector<std::string> tools;  // the tool names it offered
  std::string body;                // the request body (JSON)
};

// The scripted model endpoint as a child process on a free loopback port. It stops when
// this is destroyed (its standard input closes, and it is killed if still there).
class ModelEndpoint {
 public:
  // script: the script file; dir: where its log goes; keys: label and value of each key the
  // log should name.
  ModelEndpoint(const std::string& script, const std::string& dir,
                const std::vector<std::pair<std::string, std::string>>& keys = {});
  // False when it did not come up; why says what it printed.
  bool Started(std::string* why = nullptr);
  uint16_t port() const { return port_; }
  // http://127.0.0.1:PORT
  std::string Url() const;
  std::vector<EndpointRequest> Requests() const;
  // One line per request from the from-th on: method, path, model, key, offered tools,
  // rule and reply.
  std::string Summary(size_t from = 0) const;

 private:
  std::string log_;
  std::unique_ptr<daemontest::Child> child_;
  uint16_t port_ = 0;
};

// The argv that runs vendor's CLI alone for one prompt (claude -p, codex exec).
std::vector<std::string> CliAlone(const std::string& vendor, const std::string& prompt);

// The environment of a daemon or a lone CLI that points vendor's CLI at the endpoint at url:
// DaemonEnv(home) with the pinned CLIs first on PATH, home as the throw-away home of the CLI
// (the codex configuration is written below it), the key, and no traffic but the model's.
std::vector<std::string> RealCliEnv(const std::string& vendor, const std::string& home,
                                    const std::string& url);

}  // namespace rorara::cmd
