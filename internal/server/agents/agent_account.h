// The account and catalog pumps of an agent session: the person's account limits and the
// CLI's model catalog, carried from the session into the store that every client sees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rorara::agent {
class Session;
struct AccountUpdate;
struct CatalogUpdate;
}  // namespace rorara::agent

namespace rorara::state {
struct AccountLimits;
struct CatalogEntry;
}  // namespace rorara::state

namespace rorara::server {

class Server;
class WaitGroup;

// A used percentage as the store keeps it: the nearest integer, halves away from zero.
int64_t RoundPct(double pct);
state::AccountLimits AccountLimitsFrom(const agent::AccountUpdate& update);
std::vector<state::CatalogEntry> CatalogEntriesFrom(const agent::CatalogUpdate& update);

// Starts one pump per stream the session offers, each counted on `pumps` until its stream
// closes. Account updates of a Codex session on a provider profile are dropped.
void StartAccountPumps(Server& srv, WaitGroup& pumps, const std::string& vendor,
                       const std::shared_ptr<agent::Session>& sess, bool profile);

}  // namespace rorara::server
