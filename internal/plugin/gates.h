// The login identities that grants and call contexts are keyed by: plain records, apart from
// the manifest so that the call context needs no JSON.
#pragma once

#include <string>

namespace rorara::plugin {

// One login a call would use; the key of remembered-login, read-only and host grants.
struct LoginGate {
  std::string host;
  std::string source;
  std::string target;
  std::string via;
  bool operator==(const LoginGate&) const = default;
};

// The identity of a browser login (apart from workspace and machine).
struct BrowserLoginKey {
  std::string source;
  std::string entry;
  std::string origin;
  std::string deliver;
  bool totp = false;
  std::string user_selector;
  std::string password_selector;
  std::string submit_selector;
  std::string success;
  bool operator==(const BrowserLoginKey&) const = default;
};

}  // namespace rorara::plugin
