// The bodies of the real-CLI support (real_cli_testing.h).
#include "cmd/rorara/real_cli_testing.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"

namespace rorara::cmd {

namespace fs = std::filesystem;

namespace {

std::string Bin() { return std::string(RORARA_SOURCE_DIR) + "/conformance/node_modules/.bin"; }

std::string StringAt(const json::Value& v, std::string_view key) {
  auto f = v.Find(key);
  return f && f->IsString() ? std::string(f->String()) : std::string();
}

std::string RawAt(const json::Value& v, std::string_view key) {
  auto f = v.Find(key);
  return f ? std::string(f->raw()) : std::string();
}

}  // namespace

std::string PinnedCli(const std::string& vendor) {
  std::string path = Bin() + "/" + vendor;
  std::error_code ec;
  return fs::exists(path, ec) ? path : std::string();
}

std::string NotInstalledNote(const std::string& vendor) {
  return "the pinned " + vendor + " CLI is not installed (" + Bin() + "/" + vendor +
         "); install it with: npm ci --prefix conformance";
}

ModelEndpoint::ModelEndpoint(const std::string& script, const std::string& dir,
                             const std::vector<std::pair<std::string, std::string>>& keys)
    : log_(dir + "/endpoint.jsonl") {
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      std::string(RORARA_SOURCE_DIR) + "/conformance/model_endpoint.py",
      "--script",
      script,
      "--log",
      log_};
  for (const auto& [label, value] : keys) {
    argv.push_back("--key");
    argv.push_back(label + "=" + value);
  }
  child_ = std::make_unique<daemontest::Child>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                               /*piped_stdin=*/true);
}

bool ModelEndpoint::Started(std::string* why) {
  constexpr std::string_view kLine = "model endpoint listening on http://127.0.0.1:";
  if (port_ == 0 && child_->WaitForOut("\n", std::chrono::seconds(20))) {
    std::string out = child_->out();
    size_t at = out.find(kLine);
    if (at != std::string::npos) {
      const char* p = out.data() + at + kLine.size();
      uint16_t port = 0;
      auto [end, ec] = std::from_chars(p, out.data() + out.size(), port);
      if (ec == std::errc()) port_ = port;
    }
  }
  if (port_ == 0 && why) *why = child_->out() + child_->err();
  return port_ != 0;
}

std::string ModelEndpoint::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<EndpointRequest> ModelEndpoint::Requests() const {
  std::vector<EndpointRequest> out;
  std::istringstream in(daemontest::ReadFile(log_));
  for (std::string line; std::getline(in, line);) {
    auto doc = json::Document::Parse(line);
    if (!doc.ok()) continue;  // a line still being written
    const json::Value& v = doc->root();
    EndpointRequest r;
    r.method = StringAt(v, "method");
    r.path = StringAt(v, "path");
    r.model = StringAt(v, "model");
    r.rule = StringAt(v, "rule");
    if (auto n = v.Find("reply"); n && n->Int()) r.reply = *n->Int();
    r.answer = RawAt(v, "answer");
    r.key = StringAt(v, "key");
    if (auto tools = v.Find("tools")) {
      for (auto t : tools->items()) r.tools.emplace_back(t.String());
    }
    r.body = RawAt(v, "body");
    out.push_back(std::move(r));
  }
  return out;
}

std::string ModelEndpoint::Summary(size_t from) const {
  std::vector<EndpointRequest> all = Requests();
  std::string out;
  for (size_t i = from; i < all.size(); ++i) {
    const EndpointRequest& r = all[i];
    out += "  " + r.method + " " + r.path;
    if (r.method == "POST") {
      std::string tools;
      for (const std::string& t : r.tools) tools += (tools.empty() ? "" : ",") + t;
      out += " model=" + r.model + " key=" + r.key + " tools=[" + tools + "]";
      out += r.rule.empty()
                 ? " (no rule)"
                 : " rule \"" + r.rule + "\" reply " + std::to_string(r.reply) + ": " + r.answer;
    }
    out += "\n";
  }
  return out;
}

std::vector<std::string> RealCliEnv(const std::string& vendor, const std::string& home,
                                    const std::string& url) {
  std::vector<std::string> env = daemontest::DaemonEnv(home);
  for (auto& e : env) {
    if (e.starts_with("PATH=")) e = "PATH=" + Bin() + ":" + e.substr(5);
  }
  if (vendor == "claude") {
    fs::create_directories(home + "/.claude");
    env.insert(env.end(), {"CLAUDE_CONFIG_DIR=" + home + "/.claude", "ANTHROPIC_BASE_URL=" + url,
                           std::string("ANTHROPIC_API_KEY=") + kEndpointKey,
                           // Else the CLI also asks the network for its news and updates.
                           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"});
    return env;
  }
  const std::string codex_home = home + "/.codex";
  fs::create_directories(codex_home);
  // A model name of the script's own: codex warns that it has no metadata for it and goes on.
  // Without the last three switches it would also look for updates, sync its curated
  // plug-ins from the network and send analytics.
  std::ofstream(codex_home + "/config.toml") << "model = \"scripted\"\n"
                                             << "model_provider = \"scripted\"\n"
                                             << "check_for_update_on_startup = false\n\n"
                                             << "[features]\n"
                                             << "plugins = false\n\n"
                                             << "[analytics]\n"
                                             << "enabled = false\n\n"
                                             << "[model_providers.scripted]\n"
                                             << "name = \"scripted\"\n"
                                             << "base_url = \"" << url << "/v1\"\n"
                                             << "wire_api = \"responses\"\n"
                                             << "env_key = \"" << kCodexKeyEnv << "\"\n";
  env.insert(env.end(),
             {"CODEX_HOME=" + codex_home, std::string(kCodexKeyEnv) + "=" + kEndpointKey});
  return env;
}

std::vector<std::string> CliAlone(const std::string& vendor, const std::string& prompt) {
  if (vendor == "claude") return {PinnedCli(vendor), "-p", prompt};
  return {PinnedCli(vendor), "exec", "--skip-git-repo-check", prompt};
}

}  // namespace rorara::cmd
