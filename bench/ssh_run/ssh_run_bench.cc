// ssh_run true through the ssh plug-in against the plain `ssh -o BatchMode=yes -p P
// user@127.0.0.1 true` on the same loopback sshd: what the plug-in adds to each run (argument
// decoding, the host set read from ~/.ssh/config, the spawn and the poll loop). Compare the
// two medians.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "internal/agent/procgroup/spawn.h"
#include "internal/daemontest/sshd.h"
#include "internal/plugin/context.h"
#include "internal/plugin/ssh/ssh.h"

namespace {

using namespace rorara;

struct Rig {
  daemontest::TempDir dir;
  std::unique_ptr<daemontest::LoopbackSSHD> sshd;
  std::shared_ptr<plugin::ssh::Plugin> plugin;
  Rig() {
    sshd = std::make_unique<daemontest::LoopbackSSHD>(dir.path());
    std::ofstream(sshd->home() + "/.ssh/known_hosts")
        << sshd->knownHostsName() << " " << sshd->hostKey() << "\n";
    plugin::ssh::Options opts;
    opts.home = sshd->home();
    opts.resolve_ssh = [](const Context&) {
      return agent::procgroup::LookPath("ssh", nullptr);
    };
    plugin = plugin::ssh::Plugin::New(std::move(opts));
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig;
  return *rig;
}

void BM_PluginSSHRunTrue(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.sshd->problem().empty()) return state.SkipWithError(rig.sshd->problem().c_str());
  for (auto _ : state) {
    auto r = rig.plugin->Call(plugin::CallContext(), "ssh_run",
                              R"({"host":"local","command":"true"})", plugin::WorkspaceRef{});
    if (!r.ok()) return state.SkipWithError(r.error().text().c_str());
  }
}

void BM_PlainSSHTrue(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.sshd->problem().empty()) return state.SkipWithError(rig.sshd->problem().c_str());
  const std::string home = rig.sshd->home();
  for (auto _ : state) {
    int rc = daemontest::RunQuiet(
        {"ssh", "-F", home + "/.ssh/config", "-o", "BatchMode=yes", "-o",
         "UserKnownHostsFile=" + home + "/.ssh/known_hosts",
         "-i", home + "/.ssh/id_ed25519", "-p", std::to_string(rig.sshd->port()),
         rig.sshd->user() + "@127.0.0.1", "true"});
    if (rc != 0) return state.SkipWithError("plain ssh failed");
  }
}

BENCHMARK(BM_PluginSSHRunTrue)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_PlainSSHTrue)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
