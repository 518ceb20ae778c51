#include "internal/plugin/context.h"

namespace rorara::plugin {

struct CallContext::Values {
  std::optional<std::string> caller;
  std::optional<std::string> run_id;
  bool read_only_grant = false;
  std::optional<std::vector<LoginGate>> host_grant;
  std::optional<DownloadGrant> download_grant;
  std::optional<SessionAnswer> session_answer;
  std::optional<BrowserLoginDecided> browser_login;
};

namespace {
const CallContext::Values& EmptyValues() {
  static const CallContext::Values kEmpty;
  return kEmpty;
}
}  // namespace

CallContext::CallContext() : ctx_(Context::Background()) {}
CallContext::CallContext(Context ctx) : ctx_(std::move(ctx)) {}

const CallContext::Values& ValuesOf(const CallContext& c) {
  return c.values_ ? *c.values_ : EmptyValues();
}

CallContext WithValues(const CallContext& c, const std::function<void(CallContext::Values&)>& set) {
  auto next = std::make_shared<CallContext::Values>(ValuesOf(c));
  set(*next);
  CallContext out = c;
  out.values_ = std::move(next);
  return out;
}

CallContext WithCaller(const CallContext& ctx, std::string caller) {
  return WithValues(ctx, [&](CallContext::Values& v) { v.caller = std::move(caller); });
}
std::string CallerOf(const CallContext& ctx) { return ValuesOf(ctx).caller.value_or(""); }

CallContext WithRunID(const CallContext& ctx, std::string run_id) {
  return WithValues(ctx, [&](CallContext::Values& v) { v.run_id = std::move(run_id); });
}
std::string RunIDOf(const CallContext& ctx) { return ValuesOf(ctx).run_id.value_or(""); }

CallContext WithReadOnlyGrant(const CallContext& ctx) {
  return WithValues(ctx, [](CallContext::Values& v) { v.read_only_grant = true; });
}
bool RanOnReadOnlyGrant(const CallContext& ctx) { return ValuesOf(ctx).read_only_grant; }

CallContext WithHostGrant(const CallContext& ctx, std::vector<LoginGate> gates) {
  return WithValues(ctx, [&](CallContext::Values& v) { v.host_grant = std::move(gates); });
}
std::optional<std::vector<LoginGate>> HostGrantOf(const CallContext& ctx) {
  return ValuesOf(ctx).host_grant;  // a copy
}

CallContext WithDownloadGrant(const CallContext& ctx, DownloadGrant grant) {
  return WithValues(ctx, [&](CallContext::Values& v) { v.download_grant = std::move(grant); });
}
std::optional<DownloadGrant> DownloadGrantOf(const CallContext& ctx) {
  return ValuesOf(ctx).download_grant;
}

CallContext WithSessionAnswer(const CallContext& ctx, SessionAnswer answer) {
  return WithValues(ctx, [&](CallContext::Values& v) { v.session_answer = std::move(answer); });
}
std::optional<SessionAnswer> SessionAnswerOf(const CallContext& ctx) {
  return ValuesOf(ctx).session_answer;
}

CallContext WithBrowserLoginDecided(const CallContext& ctx, BrowserLoginDecided decided) {
  return WithValues(ctx, [&](CallContext::Values& v) { v.browser_login = std::move(decided); });
}
std::optional<BrowserLoginDecided> BrowserLoginDecidedOf(const CallContext& ctx) {
  return ValuesOf(ctx).browser_login;
}

}  // namespace rorara::plugin
