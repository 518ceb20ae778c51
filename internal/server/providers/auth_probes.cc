// Who is signed in to each agent CLI: one probe task per vendor at most, requests during a
// probe folded into one more probe, answers stored in the catalog.
#include <fmt/format.h>

#include <thread>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/providers/providers.h"
#include "internal/server/server.h"
#include "internal/state/store.h"
#include "re2/re2.h"

namespace rorara::server {

namespace {

struct ClaudeAuthJSON {
  std::optional<bool> logged_in;
  std::string auth_method;
  std::string email;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("loggedIn", &ClaudeAuthJSON::logged_in),
                           json::Field("authMethod", &ClaudeAuthJSON::auth_method),
                           json::Field("email", &ClaudeAuthJSON::email));
  }
};

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool PlainEmail(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string maskAccount(std::string_view email) {
  email = TrimSpace(email);
  if (email.empty() || email.size() >= 255 || !PlainEmail(email)) return "";
  size_t at = email.rfind('@');
  if (at == std::string_view::npos || at == 0 || email.find('@') != at) return "";
  std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos || domain.front() == '.' ||
      domain.back() == '.') {
    return "";
  }
  size_t keep = local.size() > 3 ? 2 : local.size() >= 2 ? 1 : 0;
  std::string lower(domain);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string(local.substr(0, keep)) + "\u2022\u2022\u2022@" + lower;
}

std::optional<state::CatalogAuth> parseClaudeAuth(std::string_view out) {
  ClaudeAuthJSON j;
  if (Error err = json::Decode(TrimSpace(out), j); err || !j.logged_in) return std::nullopt;
  state::CatalogAuth a;
  a.signed_in = *j.logged_in;
  if (a.signed_in) {
    static const RE2 method("^[a-z0-9._-]{1,32}$");
    if (RE2::FullMatch(j.auth_method, method)) a.method = j.auth_method;
    a.account = maskAccount(j.email);
  }
  return a;
}

std::optional<state::CatalogAuth> parseCodexAuth(std::string_view out, int code) {
  std::string_view t = TrimSpace(out);
  state::CatalogAuth a;
  if (code == 0 && t == "Logged in using ChatGPT") {
    a.signed_in = true;
    a.method = "chatgpt";
    return a;
  }
  if (code == 0 && (t == "Logged in using an API key" ||
                    (t.starts_with("Logged in using an API key - ") &&
                     t.find('\n') == std::string_view::npos))) {
    a.signed_in = true;
    a.method = "api-key";
    return a;
  }
  if (code == 1 && t == "Not logged in") return a;
  return std::nullopt;
}

// ---- probes ------------------------------------------------------------------------------

ProviderCommands::ProviderCommands(Server& srv) : srv_(srv) {}

ProviderCommands::~ProviderCommands() { stopAuthProbes(); }

void ProviderCommands::setAuthRunners(AuthRunner claude, CodexAuthRunner codex) {
  std::lock_guard lock(mu_);
  auth_run_ = std::move(claude);
  codex_auth_run_ = std::move(codex);
}

void ProviderCommands::setProbeGap(std::chrono::nanoseconds gap) {
  std::lock_guard lock(mu_);
  gap_ = gap;
}

void ProviderCommands::requestAuthProbe(const std::string& vendor) {
  if (vendor != "claude" && vendor != "codex") return;
  auto leave = srv_.nativeAdmission().background(Context::Background());
  if (!leave.ok()) return;
  struct Leave {
    NativeAdmission::Leave fn;
    ~Leave() {
      if (fn) fn();
    }
  } leave_on_return{std::move(*leave)};
  {
    std::lock_guard lock(mu_);
    if (auth_stopped_) return;
    ProbeState& st = probes_[vendor];
    if (st.running) {
      st.pending = true;
      return;
    }
    st.running = true;
    if (!auth_ctx_) auth_ctx_ = Context::Background().WithCancel();
    ++running_tasks_;
  }
  std::thread([this, vendor] { probeLoop(vendor); }).detach();
}

void ProviderCommands::probeLoop(const std::string& vendor) {
  Context ctx;
  {
    std::lock_guard lock(mu_);
    ctx = *auth_ctx_;
  }
  for (;;) {
    {
      auto ticket = srv_.nativeAdmission().background(ctx);
      if (ticket.ok()) {
        bool changed = probeAuth(ctx, vendor);
        (*ticket)();
        if (changed && !ctx.Done()) srv_.broadcastState();
      }
    }
    std::chrono::nanoseconds gap;
    {
      std::lock_guard lock(mu_);
      ProbeState& st = probes_[vendor];
      if (!st.pending || ctx.Done()) {
        st.running = false;
        st.pending = false;
        if (--running_tasks_ == 0) tasks_done_.notify_all();
        return;
      }
      st.pending = false;
      gap = gap_;
    }
    ctx.WaitFor(gap);
  }
}

bool ProviderCommands::probeAuth(const Context& ctx, const std::string& vendor) {
  state::Store* store = srv_.store();
  std::string path = store->CatalogCommandPath(vendor);
  if (path.empty()) return store->SetCatalogAuth(vendor, std::nullopt);
  if (vendor == "codex") return probeCodexAuth(ctx, path);
  AuthRunner run;
  {
    std::lock_guard lock(mu_);
    run = auth_run_;
  }
  std::pair<std::string, Error> got;
  if (run) {
    got = run(ctx, path);
  } else {
    CLIOutput o = runCLIOutputIn(ctx.WithTimeout(std::chrono::seconds(10)), path, "", 65536,
                                 {"auth", "status", "--json"});
    got = {std::move(o.out), o.err};
  }
  if (ctx.Done()) return false;
  if (got.second) {
    Logf("rorara: {} auth status: {}", vendor, got.second);
    return store->SetCatalogAuth(vendor, std::nullopt);
  }
  std::optional<state::CatalogAuth> auth = parseClaudeAuth(got.first);
  if (auth) auth->checked_at = NowUnix();
  return store->SetCatalogAuth(vendor, auth);
}

bool ProviderCommands::probeCodexAuth(const Context& ctx, const std::string& path) {
  CodexAuthRunner run;
  {
    std::lock_guard lock(mu_);
    run = codex_auth_run_;
  }
  CLIOutput o;
  if (run) {
    o = run(ctx, path);
  } else {
    o = runCLIOutputIn(ctx.WithTimeout(std::chrono::seconds(10)), path, "", 65536,
                       {"login", "status"}, true);
    if (!o.err && o.out.size() >= 65536) o.err = Errorf("status output exceeded the limit");
  }
  if (ctx.Done()) return false;
  std::optional<state::CatalogAuth> auth;
  if (!o.err) auth = parseCodexAuth(o.out, o.code);
  if (auth) auth->checked_at = NowUnix();
  return srv_.store()->SetCatalogAuth("codex", auth);
}

void ProviderCommands::stopAuthProbes() {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu_);
    auth_stopped_ = true;
    ctx = auth_ctx_;
  }
  if (ctx) ctx->Cancel();
  std::unique_lock lock(mu_);
  tasks_done_.wait(lock, [this] { return running_tasks_ == 0; });
}

}  // namespace rorara::server
