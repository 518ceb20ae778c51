// The call context: cancellation plus what the host tells a plug-in about the call it runs
// (who asked, the audit run id, which grant or answer approved it). Values are kept in
// private slots of the context, so no other code can collide with them; a reader that finds
// nothing gets the zero value and false.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/plugin/gates.h"

namespace rorara::plugin {

// The download folder a download grant allows.
struct DownloadGrant {
  LoginGate gate;
  std::string folder;
  bool replace = false;
  bool operator==(const DownloadGrant&) const = default;
};

// A session-wide answer the call runs on; unasked when no card was shown this time.
struct SessionAnswer {
  std::string key;
  bool unasked = false;
  bool operator==(const SessionAnswer&) const = default;
};

// A browser login decided by a grant; still_allowed is asked again just before the
// credentials are used.
struct BrowserLoginDecided {
  BrowserLoginKey gate;
  std::function<bool()> still_allowed;
};

class CallContext {
 public:
  CallContext();
  explicit CallContext(Context ctx);

  // The cancellation of the call.
  const Context& ctx() const { return ctx_; }

  struct Values;

 private:
  friend CallContext WithValues(const CallContext&, const std::function<void(Values&)>&);
  friend const Values& ValuesOf(const CallContext&);
  Context ctx_;
  std::shared_ptr<const Values> values_;
};

CallContext WithCaller(const CallContext& ctx, std::string caller);
std::string CallerOf(const CallContext& ctx);  // "" when absent

CallContext WithRunID(const CallContext& ctx, std::string run_id);
std::string RunIDOf(const CallContext& ctx);

CallContext WithReadOnlyGrant(const CallContext& ctx);
bool RanOnReadOnlyGrant(const CallContext& ctx);

// The list is copied when stored and again when read.
CallContext WithHostGrant(const CallContext& ctx, std::vector<LoginGate> gates);
std::optional<std::vector<LoginGate>> HostGrantOf(const CallContext& ctx);

CallContext WithDownloadGrant(const CallContext& ctx, DownloadGrant grant);
std::optional<DownloadGrant> DownloadGrantOf(const CallContext& ctx);

CallContext WithSessionAnswer(const CallContext& ctx, SessionAnswer answer);
std::optional<SessionAnswer> SessionAnswerOf(const CallContext& ctx);

CallContext WithBrowserLoginDecided(const CallContext& ctx, BrowserLoginDecided decided);
std::optional<BrowserLoginDecided> BrowserLoginDecidedOf(const CallContext& ctx);

}  // namespace rorara::plugin
