// Host resolution: a stored host becomes the host to dial, with its borrowed credentials,
// the hops before it (machine route first, then its jump chain) and the reason a needed
// route is broken. One resolver per top-level call keeps the chain being resolved, to
// refuse cycles, and counts every host entered, to bound the work.
#include <fmt/format.h>

#include <set>

#include "internal/base/format.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/ssh/vault/document.h"

namespace rorara::plugin::ssh::vault {

namespace {

constexpr int kMaxSteps = 64;

// A hop's own hops already stand before it in the list, so it carries none of its own: a
// chain of n hosts stays n profiles rather than doubling with every level.
void Flatten(std::vector<Profile>& hops) {
  for (Profile& h : hops) h.jumps.clear();
}

class Resolver {
 public:
  Resolver(const Vault& v, bool routes) : v_(v), routes_(routes) {}

  Result<Profile> resolve(std::string_view name, std::string self);

 private:
  Result<Profile> credentialsRoot(const Profile& host);
  std::vector<Profile> buildRoute(Profile& eff, const std::string& self);

  const Vault& v_;
  const bool routes_;
  std::set<std::string> path_;
  int steps_ = 0;
};

Result<Profile> Resolver::credentialsRoot(const Profile& host) {
  std::set<std::string> seen = {host.name};
  Profile cur = host;
  while (!cur.credentials_from.empty()) {
    std::optional<Profile> next = v_.Find(cur.credentials_from);
    if (!next) {
      return Errorf("profile {} borrows credentials from {}, which does not exist",
                    Quote(cur.name), Quote(cur.credentials_from));
    }
    if (!seen.insert(next->name).second) {
      return Errorf(
          "credentials cycle: profile {} borrows credentials from {}, which is already in the "
          "chain",
          Quote(cur.name), Quote(next->name));
    }
    cur = std::move(*next);
  }
  return cur;
}

std::vector<Profile> Resolver::buildRoute(Profile& eff, const std::string& self) {
  auto entry = v_.machines.find(eff.local_to);
  std::string shown = eff.local_to_name;
  if (shown.empty() && entry != v_.machines.end()) shown = entry->second.name;
  if (shown.empty()) shown = eff.local_to;
  shown = Quote(callguard::Echo(shown));
  if (entry == v_.machines.end() || entry->second.ssh_host.empty()) {
    eff.route_error = fmt::format(
        "other machines can't reach {} yet: no host is set to reach that machine over SSH", shown);
    return {};
  }
  const std::string& via = entry->second.ssh_host;
  Result<Profile> route = resolve(via, self);
  if (!route.ok()) {
    eff.route_error =
        fmt::format("the route to {} through {} is broken: {}", shown, Quote(via), route.error().text());
    return {};
  }
  if (!route->route_error.empty()) {
    eff.route_error =
        fmt::format("the route to {} through {} is broken: {}", shown, Quote(via), route->route_error);
    return {};
  }
  std::vector<Profile> hops = std::move(route->jumps);
  std::string route_name = route->name;
  hops.push_back(std::move(*route));
  Flatten(hops);
  eff.route = LocalRoute{eff.local_to, route_name, static_cast<int>(hops.size())};
  return hops;
}

Result<Profile> Resolver::resolve(std::string_view name, std::string self) {
  std::optional<Profile> found = v_.Find(name);
  if (!found) return Errorf("no host profile named {}", Quote(name));
  if (path_.count(found->name)) return Errorf("jump host cycle through {}", Quote(found->name));
  if (++steps_ > kMaxSteps) {
    return Errorf("the jump chain of {} is too long (over {} hops)", Quote(name), kMaxSteps);
  }
  path_.insert(found->name);
  struct Leave {
    std::set<std::string>& path;
    std::string name;
    ~Leave() { path.erase(name); }
  } leave{path_, found->name};

  Profile eff = *found;
  if (!found->credentials_from.empty()) {
    Result<Profile> root = credentialsRoot(*found);
    if (!root.ok()) return root.error();
    eff.host = root->host;
    eff.port = root->port;
    eff.user = root->user;
    eff.auth = root->auth;
    eff.key_path = root->key_path;
    eff.secret = root->secret;
    eff.sudo_mode = root->sudo_mode;
    eff.sudo_secret = root->sudo_secret;
    eff.keepass_refs = root->keepass_refs;
  }
  std::vector<Profile> route_hops;
  if (routes_ && !found->local_to.empty()) {
    if (found->local_to != self) route_hops = buildRoute(eff, self);
    // The hops after the route are dialled from that machine's side.
    self = found->local_to;
  }
  std::vector<Profile> jump_hops;
  if (!found->jump_host.empty()) {
    Result<Profile> jump = resolve(found->jump_host, self);
    if (!jump.ok()) {
      return Errorf("resolve jump host {} for {}: {}", Quote(found->jump_host), Quote(name),
                    jump.error());
    }
    if (!jump->route_error.empty() && eff.route_error.empty()) {
      eff.route_error = fmt::format("jump host {}: {}", jump->name, jump->route_error);
    }
    jump_hops = std::move(jump->jumps);
    jump_hops.push_back(std::move(*jump));
    Flatten(jump_hops);
  }
  if (!route_hops.empty() || !jump_hops.empty()) {
    eff.jumps = std::move(route_hops);
    for (Profile& j : jump_hops) eff.jumps.push_back(std::move(j));
  }
  return eff;
}

}  // namespace

Result<Profile> Vault::Resolve(std::string_view name) const {
  return Resolver(*this, false).resolve(name, "");
}

Result<Profile> Vault::ResolveOn(std::string_view name, std::string_view self) const {
  return Resolver(*this, true).resolve(name, std::string(self));
}

Result<Profile> Vault::ResolveDirect(std::string_view name, std::string_view self) const {
  std::string from(self);
  if (std::optional<Profile> p = Find(name); p && !p->local_to.empty()) from = p->local_to;
  return Resolver(*this, true).resolve(name, from);
}

Result<Profile> Vault::ResolveShared(std::string_view name) const {
  Result<Profile> p = Resolve(name);
  if (!p.ok()) return p;
  const Profile* local = nullptr;
  for (const Profile& j : p->jumps) {
    if (!j.local_to.empty()) {
      local = &j;
      break;
    }
  }
  if (!local && !p->local_to.empty()) local = &*p;
  if (local) {
    const std::string& shown = local->local_to_name.empty() ? local->local_to : local->local_to_name;
    p->route_error = fmt::format("routes are personal; this team host is marked local to {}",
                                 Quote(callguard::Echo(shown)));
  }
  return p;
}

}  // namespace rorara::plugin::ssh::vault
