// The adapter against the real Codex CLI, pinned in conformance/package.json (or the one
// RORARA_CODEX_CLI names). Signed out and offline, `codex app-server` still answers
// initialize, starts a thread and lists its models; reading the rate limits needs a login,
// and a turn keeps retrying its connection until it is interrupted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/event.h"
#include "internal/agent/procgroup/session.h"
#include "internal/agent/support.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"

namespace rorara::agent::codex {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

fs::path RealCodex() {
  if (const char* cli = std::getenv("RORARA_CODEX_CLI"); cli && *cli) return cli;
  return fs::path(RORARA_CONFORMANCE_DIR) / "node_modules" / ".bin" / "codex";
}

TEST(RealCodex, SignedOutSessionThroughTheAdapter) {
  const fs::path cli = RealCodex();
  if (!fs::exists(cli)) {
    GTEST_SKIP() << "the real codex CLI is not installed (" << cli.string()
                 << "); install it with: npm ci --prefix conformance (or set RORARA_CODEX_CLI)";
  }
  // A home of its own outside the temporary folder, where the CLI refuses its helpers.
  const fs::path home = fs::current_path() / ("real-codex-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "work");
  fs::create_directories(home / ".codex");

  Adapter adapter;
  adapter.binary = cli.string();
  adapter.environ =
      std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(),
                               "CODEX_HOME=" + (home / ".codex").string()};
  adapter.codex_home = (home / ".codex").string();
  std::mutex notes_mu;
  std::vector<std::string> notes;
  adapter.debugf = [&](std::string_view line) {
    std::lock_guard lock(notes_mu);
    notes.emplace_back(line);
  };
  Spec spec;
  spec.cwd = (home / "work").string();
  spec.pane_id = "p_conformance";
  spec.model = "gpt-5-codex";
  Result<std::shared_ptr<Session>> started = adapter.Start(Context::Background(), spec);
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::shared_ptr<Session> s = *started;
  auto* codex = dynamic_cast<CodexSession*>(s.get());
  const pid_t pid = codex->pid();

  std::vector<Event> evs;
  std::string seen;
  auto until = [&](const std::function<bool(const Event&)>& pred, seconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Event> ev = s->Events().RecvFor(milliseconds(200));
      if (!ev) {
        if (s->Events().drained()) return false;
        continue;
      }
      evs.push_back(*ev);
      seen += ev->type + (ev->message.empty() ? "" : "(" + ev->message + ")") + " ";
      if (pred(*ev)) return true;
    }
    return false;
  };
  ASSERT_TRUE(until([](const Event& e) { return e.type == "session.started"; }, seconds(60)))
      << seen;
  const Event start = evs.back();
  EXPECT_TRUE(std::regex_match(
      start.session_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << start.session_id;
  EXPECT_EQ(start.cli_version, "0.169.0");
  EXPECT_EQ(start.cwd, spec.cwd);
  EXPECT_EQ(start.model, "gpt-5-codex");
  EXPECT_TRUE(fs::exists(adapter.codex_home)) << "the Codex home";

  auto* cat = dynamic_cast<CatalogReporter*>(s.get());
  std::optional<CatalogUpdate> models = cat->CatalogUpdates().RecvFor(seconds(60));
  ASSERT_TRUE(models) << "no catalog from model/list";
  EXPECT_FALSE(models->models.empty());
  std::string listed;
  for (const CatalogEntry& m : models->models) listed += m.value + " ";
  std::cout << "real codex models: " << listed << "\n";
  auto* acct = dynamic_cast<AccountReporter*>(s.get());
  std::optional<AccountUpdate> first = acct->AccountUpdates().RecvFor(seconds(10));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->credits_only);
  {
    std::lock_guard lock(notes_mu);
    bool refused = false;
    for (const std::string& n : notes) {
      if (n.starts_with("codex: account/rateLimits/read: codex: rpc error ") &&
          n.find("authentication") != std::string::npos) {
        refused = true;
      }
    }
    EXPECT_TRUE(refused) << "the rate limits were not refused for want of a login";
  }

  // A turn without network: its retries show as session errors until it is interrupted.
  UserMessage msg;
  msg.text = "Say hello.";
  msg.id = *dynamic_cast<MessageIDs*>(s.get())->NewMessageID();
  ASSERT_FALSE(s->Send(msg));
  EXPECT_TRUE(until([](const Event& e) { return e.type == "session.error"; }, seconds(90))) << seen;
  const Event& err = evs.back();
  EXPECT_EQ(err.fatal, std::optional<bool>(false)) << err.message;
  ASSERT_FALSE(s->Interrupt());
  EXPECT_TRUE(until([](const Event& e) { return e.type == "turn.finished"; }, seconds(60))) << seen;
  if (!evs.empty() && evs.back().type == "turn.finished") {
    EXPECT_EQ(evs.back().stop_reason, "interrupted");
  }

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(s->Close());
  const auto took = std::chrono::steady_clock::now() - t0;
  until([](const Event&) { return false; }, seconds(30));
  std::cout << "real codex events: " << seen << "\n";
  {
    // What this build does not read of the real app server's wire, for the record.
    std::lock_guard lock(notes_mu);
    for (const std::string& n : notes) {
      if (n.find("not understood") != std::string::npos ||
          n.find("dropping notification") != std::string::npos ||
          n.find("unknown item type") != std::string::npos) {
        std::cout << "real codex note: " << n << "\n";
      }
    }
  }
  std::cout << "real codex closed in " << std::chrono::duration_cast<milliseconds>(took).count()
            << " ms\n";
  for (const Event& e : evs) {
    EXPECT_FALSE(e.type == "session.error" && e.fatal == std::optional<bool>(true)) << e.message;
  }
  Result<procgroup::ProcStat> st = procgroup::ReadProcStat(pid);
  EXPECT_FALSE(st.ok() && st->Live()) << "the app server outlived Close";
  fs::remove_all(home);
}

}  // namespace
}  // namespace rorara::agent::codex
