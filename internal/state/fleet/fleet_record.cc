// The record's merge rule, growth caps, id and digest.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/state/fleet/fleet.h"

namespace rorara::state {

namespace {

// Fetched once: an implicit fetch per call costs more than hashing a short value.
const EVP_MD* Sha256MD() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, Sha256MD(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

bool IsAsking(std::string_view value) {
  auto doc = json::Document::Parse(value);
  if (!doc.ok() || !doc->root().IsObject()) return false;
  auto a = doc->root().Find("asking");
  return a && a->IsBool() && a->AsBool();
}

bool PrefViewCounted(std::string_view name) {
  const auto& keys = FleetPrefKeys();
  auto it = keys.find(name.substr(5));
  return it == keys.end() || !it->second.agent;
}

}  // namespace

std::string NewFleetID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    char buf[256] = "unknown error";
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    std::fprintf(stderr, "kevro: read random bytes for fleet id: %s\n", buf);
    std::exit(1);
  }
  return "f_" + Hex(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

std::string Fleet::Digest() const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, Sha256MD(), nullptr);
  std::string line;
  for (const auto& [name, f] : fields) {
    line.clear();
    line.append(name);
    line.push_back('\0');
    line.append(std::to_string(f.stamp.updated_at));
    line.push_back('\0');
    line.append(f.stamp.machine_id);
    line.push_back('\0');
    line.append(Hex(Sha256(f.value)));
    line.push_back('\n');
    EVP_DigestUpdate(ctx, line.data(), line.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return Hex(std::string_view(reinterpret_cast<char*>(md), n)).substr(0, 16);
}

int fleetKindOf(std::string_view name, std::string_view value) {
  if (isFleetTombstone(name, value)) return 2;
  if (name.starts_with("device.") && fleetDeviceRevoked(value)) return 1;
  return 0;
}

void fleetCounts::add(std::string_view name, const FleetField& f, int sign) {
  const int kind = fleetKindOf(name, f.value);
  const int64_t len = int64_t(f.value.size());
  if (kind == 2) {
    tombs += sign;
    return;
  }
  if (kind == 1) {
    revoked += sign;
    return;
  }
  if (name.starts_with("pref.")) {
    prefs += sign;
    const int64_t share = int64_t(name.size()) + len - 1;
    prefSize += sign * share;
    if (PrefViewCounted(name)) prefViewSize += sign * share;
    return;
  }
  if (name.starts_with("cap.")) {
    caps += sign;
    capSize += sign * len;
    return;
  }
  live += sign;
  size += sign * len;
  if (name.starts_with("member.")) {
    members += sign;
    if (IsAsking(f.value)) asking += sign;
  } else if (name.starts_with("device.")) {
    devices += sign;
  }
}

bool fleetCounts::growsPastCap(std::string_view name, const FleetField* held,
                               const FleetField& cand) const {
  fleetCounts after = *this;
  if (held) after.add(name, *held, -1);
  after.add(name, cand, +1);
  const int kind = fleetKindOf(name, cand.value);
  if (kind == 1) return !held && after.revoked > 256;
  if (kind == 2) return !held && after.tombs > 1024;
  auto past = [](int64_t before, int64_t now, int64_t limit) {
    return now > before && now > limit;
  };
  return past(live, after.live, 256) || past(members, after.members, 32) ||
         past(asking, after.asking, 8) || past(devices, after.devices, 64) ||
         past(size, after.size, 65536) || past(prefs, after.prefs, 256) ||
         past(prefSize, after.prefSize, 65535) || past(prefViewSize, after.prefViewSize, 45055) ||
         past(caps, after.caps, 384) || past(capSize, after.capSize, 262144);
}

bool fleetWins(std::string_view name, const FleetField& candidate, const FleetField& held) {
  if (name.starts_with("device.")) {
    const bool cr = fleetDeviceRevoked(candidate.value), hr = fleetDeviceRevoked(held.value);
    if (cr != hr) return cr;
    if (cr && hr) {
      const bool ck = fleetRevokedHasKey(candidate.value), hk = fleetRevokedHasKey(held.value);
      if (ck != hk) return ck;
    }
  }
  if (candidate.stamp.updated_at != held.stamp.updated_at) {
    return candidate.stamp.updated_at > held.stamp.updated_at;
  }
  if (candidate.stamp.machine_id != held.stamp.machine_id) {
    return candidate.stamp.machine_id > held.stamp.machine_id;
  }
  return candidate.value > held.value;
}

FleetMerge MergeFleet(const Fleet* held, const FleetWrites& writes, const std::string& self) {
  FleetMerge out;
  if (held) out.fleet = *held;
  Fleet& copy = out.fleet;
  fleetCounts counts;
  for (const auto& [name, f] : copy.fields) counts.add(name, f, +1);
  for (const auto& [name, w] : writes) {
    FleetField cand{w.value, {w.updated_at, w.machine_id.empty() ? self : w.machine_id}};
    auto it = copy.fields.find(name);
    const FleetField* cur = it == copy.fields.end() ? nullptr : &it->second;
    if (!cur || fleetWins(name, cand, *cur)) {
      // The member-ask cap comes with member asks; until then no ask is past it.
      if (counts.growsPastCap(name, cur, cand)) {
        out.refused[name] = "over_cap";
        out.accepted[name] = false;
        continue;
      }
      if (cur) counts.add(name, *cur, -1);
      counts.add(name, cand, +1);
      copy.fields.insert_or_assign(name, std::move(cand));
      out.accepted[name] = true;
      out.applied.push_back(name);
      out.changed = true;
    } else {
      out.accepted[name] = cur->stamp.updated_at == cand.stamp.updated_at &&
                           cur->stamp.machine_id == cand.stamp.machine_id &&
                           cur->value == cand.value;
    }
  }
  if (out.changed) ++copy.rev;
  copy.updated_at = 0;
  for (const auto& [name, f] : copy.fields)
    copy.updated_at = std::max(copy.updated_at, f.stamp.updated_at);
  return out;
}

FleetDroppedCounts FleetDropped(const Fleet& f) {
  fleetCounts c;
  for (const auto& [name, field] : f.fields) c.add(name, field, +1);
  return {int64_t(f.fields.size()), c.members, c.devices, c.revoked};
}

}  // namespace rorara::state
