#include "internal/server/accountusage/login_usage.h"

#include "internal/agent/procgroup/spawn.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/procenv/procenv.h"
#include "internal/server/agents/agent_account.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

constexpr auto kFirstDelay = std::chrono::seconds(5);
constexpr auto kInterval = std::chrono::minutes(15);
constexpr int64_t kFreshMS = 15 * 60 * 1000;
constexpr int64_t kCooldownS = 60;

int64_t NowS() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool SwitchOn(state::Store& store) {
  return store.GetSettings().claude_login_usage.value_or(true);
}

}  // namespace

LoginUsage::LoginUsage(Server& srv, std::string dir) : srv_(srv) {
  reader.dir = std::move(dir);
  reader.environ = procenv::Environ();
}

LoginUsage::~LoginUsage() { stop(); }

void LoginUsage::start() {
  std::lock_guard lock(mu_);
  if (stopped_ || loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token st) {
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstDelay);
    bool periodic = false;
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      bool woken = cv_.wait_for(lock, wait, [&] { return st.stop_requested() || wake_ || stopped_; });
      if (st.stop_requested() || stopped_) return;
      const bool by_wake = woken && wake_;
      wake_ = false;
      lock.unlock();
      if (due(by_wake ? false : periodic)) (void)read(true);
      if (!by_wake) periodic = true;
      lock.lock();
      wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kInterval);
    }
  });
}

void LoginUsage::stop() {
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stop_.request_stop();
    loop = std::move(loop_);
  }
  cv_.notify_all();
  if (loop.joinable()) {
    loop.request_stop();
    cv_.notify_all();
    loop.join();
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !inflight_; });
}

bool LoginUsage::due(bool periodic) {
  state::Store& store = *srv_.store();
  if (!SwitchOn(store)) return false;
  if (!periodic) return true;
  state::StateSnapshot snap = store.SnapshotRev();
  auto it = snap.state.account.find("claude");
  if (it == snap.state.account.end()) return true;
  if (it->second.source == "stream" || it->second.source == "statusline") {
    return NowMS() - it->second.observed_at >= kFreshMS;
  }
  return true;
}

agent::claude::UsageCLI LoginUsage::findCLI() {
  if (cli) return cli();
  agent::claude::UsageCLI out;
  out.hidden_env.push_back("KEVRO_PROFILE_KEY");
  for (const auto& p : srv_.store()->GetSettings().provider_profiles) {
    if (!p.key_env.empty()) out.hidden_env.push_back(p.key_env);
  }
  if (auto path = agent::procgroup::LookPath("claude", nullptr); path.ok()) out.path = *path;
  return out;
}

Error LoginUsage::read(bool force) {
  auto leave = srv_.nativeAdmission().enterFlag(false);
  struct Leave {
    std::function<void()> fn;
    ~Leave() {
      if (fn) fn();
    }
  } leave_on_return{leave.ok() ? std::move(leave).value() : std::function<void()>()};
  state::Store& store = *srv_.store();
  const Error off = Errorf("reading Claude limits is off: {}", state::ErrInvalidState);
  if (!SwitchOn(store)) return off;
  agent::claude::UsageCLI c = findCLI();
  auto [key, ok] = agent::claude::BuildKey(c.path);
  if (!ok) key = "path:" + c.path;
  for (int pass = 0; pass < 2; ++pass) {
    std::unique_lock lock(mu_);
    if (stopped_) return {};
    if (!SwitchOn(store)) return off;
    if (!halted_.empty() && halted_ == key) {
      return Errorf(
          "Claude limits reads are stopped because /usage reached the model or ran past its 30 "
          "second cap; turn the switch off and on, or update the Claude CLI, to read again: {}",
          state::ErrInvalidState);
    }
    if (!inflight_) {
      if (!force && checked_at_ > 0 && NowS() - checked_at_ < kCooldownS) {
        return Errorf("account limits were read under a minute ago: {}", state::ErrInvalidState);
      }
      runLocked(lock, c, key);
      return {};
    }
    const uint64_t noted = inflight_gen_;
    cv_.wait(lock, [&] { return !inflight_; });
    if (gen_ == noted || pass == 1) return {};
  }
  return {};
}

void LoginUsage::runLocked(std::unique_lock<std::mutex>& lock, const agent::claude::UsageCLI& c,
                           const std::string& key) {
  inflight_ = true;
  inflight_gen_ = gen_;
  const uint64_t gen = gen_;
  Context ctx = Context::Background().WithStopToken(stop_.get_token());
  lock.unlock();
  const int64_t started_ms = NowMS();
  agent::claude::UsageResult r = reader.Read(ctx, c);
  lock.lock();
  bool log_status = false, halted_newly = false;
  if (!ctx.Done() && !stopped_ && gen_ == gen) {
    const int64_t at = NowS();
    srv_.store()->SetAccountCheck("claude", state::AccountCheck{r.status, at});
    if (SwitchOn(*srv_.store())) {
      checked_at_ = at;
      if (r.status == "ok" && r.update) {
        srv_.store()->SetAccountUnlessNewer("claude", started_ms, AccountLimitsFrom(*r.update));
      }
      if (r.model_backed) {
        halted_newly = halted_ != key;
        halted_ = key;
      }
      log_status = r.status != last_status_ && r.err;
      last_status_ = r.status;
    }
  }
  inflight_ = false;
  lock.unlock();
  cv_.notify_all();
  if (log_status) Logf("kevro: claude account usage with /usage: {}: {}", r.status, r.err);
  if (halted_newly) {
    Logf("kevro: claude account usage: /usage reached the model (or ran past its cap), so no "
         "further reads until the switch is toggled or the Claude CLI changes");
  }
  srv_.broadcastState();
  lock.lock();
}

HandlerResult AccountRefreshHandler(ControlHost& host, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("account.refresh requires protocol 2"));
  if (req.vendor != "claude") {
    return Fail(BadRequest(fmt::format("account.refresh supports vendor {} only, got {}",
                                       Quote("claude"), Quote(req.vendor))));
  }
  auto* sh = dynamic_cast<ServerControlHost*>(&host);
  if (!sh || !sh->server()) return Fail(Errorf("account.refresh: no server"));
  if (Error err = sh->server()->loginUsage().read(false)) return Fail(err);
  return Answered(false);
}

}  // namespace rorara::server

namespace rorara::server {

LoginUsage& Server::loginUsage() {
  std::lock_guard lock(mu_);
  if (!login_usage_) login_usage_ = std::make_shared<LoginUsage>(*this, opts_.claude_usage_dir);
  return *login_usage_;
}

void Server::StartLoginUsage() { loginUsage().start(); }

}  // namespace rorara::server
