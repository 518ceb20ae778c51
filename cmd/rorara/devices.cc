#include "cmd/rorara/devices.h"

#include <algorithm>
#include <thread>

#include "cmd/rorara/flags.h"
#include "cmd/rorara/rename.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace rorara::cmd {

namespace {

constexpr std::string_view kDefaultAddr = "127.0.0.1:9700";

struct PairReply {
  std::string code;
  std::string expires_at;
  std::string ca_fingerprint;
  std::string host;
  int port = 0;
  std::string uri;
  struct QR {
    int size = 0;
    std::vector<std::string> rows;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("size", &QR::size), json::Field("rows", &QR::rows));
    }
  } qr;
  struct Addr {
    std::string host;
    std::string kind;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("host", &Addr::host), json::Field("kind", &Addr::kind));
    }
  };
  std::vector<Addr> addresses;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &PairReply::code),
                           json::Field("expires_at", &PairReply::expires_at),
                           json::Field("ca_fingerprint", &PairReply::ca_fingerprint),
                           json::Field("host", &PairReply::host),
                           json::Field("port", &PairReply::port), json::Field("uri", &PairReply::uri),
                           json::Field("qr", &PairReply::qr),
                           json::Field("addresses", &PairReply::addresses));
  }
};

struct ScopesReply {
  std::optional<bool> fleet_kept;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("fleet_kept", &ScopesReply::fleet_kept));
  }
};

// Only a refused connection proves that no daemon runs: after a time-out the daemon may
// still be up and would overwrite the file, losing the change.
bool NoDaemon(const Error& err) {
  const Unreachable* u = err ? As<Unreachable>(err) : nullptr;
  return u && u->refused;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string SerialBody(const std::string& serial, const std::vector<std::string>* scopes) {
  json::Writer w;
  w.BeginObject();
  w.Key("serial");
  w.String(serial);
  if (scopes) {
    w.Key("scopes");
    w.BeginArray();
    for (const auto& s : *scopes) w.String(s);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Result<std::unique_ptr<pki::Registry>> registryFromDisk(std::string folder) {
  if (folder.empty()) {
    ASSIGN_OR_RETURN(folder, pki::DefaultDir());
  }
  return pki::Registry::Open(folder + "/devices.json");
}

Result<std::vector<pki::Device>> listDevices(const std::string& addr, const std::string& folder) {
  std::string text;
  Error err = callDaemon("GET", addr, "/devices", "", &text);
  if (NoDaemon(err)) {
    ASSIGN_OR_RETURN(auto reg, registryFromDisk(folder));
    return reg->List();
  }
  if (err) return err;
  Result<std::vector<pki::Device>> devices = pki::DecodeDevicesJSON(text);
  if (!devices.ok()) return Errorf("decode daemon reply: {}", devices.error());
  return devices;
}

Result<std::vector<std::string>> deviceScopes(const std::string& addr, const std::string& folder,
                                              const std::string& serial) {
  ASSIGN_OR_RETURN(std::vector<pki::Device> devices, listDevices(addr, folder));
  for (const auto& d : devices) {
    if (d.serial == serial) return d.scopes;
  }
  return NewError(fmt::format("no device {}", serial));
}

struct DeviceFlags {
  std::unique_ptr<FlagSet> fs;
  std::string* addr = nullptr;
  std::string* pki = nullptr;
};

DeviceFlags NewDeviceFlags(const std::string& name) {
  DeviceFlags f;
  f.fs = std::make_unique<FlagSet>(name, FlagSet::Mode::kExit,
                                   [](const std::string& t) { LogLine(t); });
  f.addr = f.fs->String("addr", std::string(kDefaultAddr), "local daemon address");
  f.pki = f.fs->String("pki", "", "PKI directory used when no daemon is running");
  return f;
}

Error runRevoke(const std::vector<std::string>& args, const Writer& out) {
  DeviceFlags f = NewDeviceFlags("rorara devices revoke");
  RETURN_IF_ERROR(f.fs->Parse(args));
  if (f.fs->Args().size() != 1) return NewError("usage: kevrod devices revoke <serial>");
  const std::string serial = f.fs->Args()[0];
  Error err = callDaemon("POST", *f.addr, "/devices/revoke", SerialBody(serial, nullptr));
  if (NoDaemon(err)) {
    ASSIGN_OR_RETURN(auto reg, registryFromDisk(*f.pki));
    RETURN_IF_ERROR(reg->Revoke(serial));
    out(fmt::format("revoked {} (daemon not running, flag written to devices.json)\n", serial));
    return {};
  }
  if (err) return err;
  out(fmt::format("revoked {}\n", serial));
  return {};
}

Error runScopes(const std::vector<std::string>& args, const Writer& out) {
  DeviceFlags f = NewDeviceFlags("rorara devices scopes");
  RETURN_IF_ERROR(f.fs->Parse(args));
  const std::vector<std::string>& rest = f.fs->Args();
  if (rest.empty()) {
    return NewError("usage: kevrod devices scopes <serial> [view,terminal | +machine -workspace]");
  }
  const std::string serial = rest[0];
  const std::string spec = Join(std::vector<std::string>(rest.begin() + 1, rest.end()), ",");
  ASSIGN_OR_RETURN(std::vector<std::string> current, deviceScopes(*f.addr, *f.pki, serial));
  if (spec.empty()) {
    out(fmt::format("{}\t{}\n", serial, Join(current, ",")));
    return {};
  }
  ASSIGN_OR_RETURN(std::vector<std::string> next, applyScopeSpec(current, spec));
  std::string text;
  Error err = callDaemon("POST", *f.addr, "/devices/scopes", SerialBody(serial, &next), &text);
  if (NoDaemon(err)) {
    ASSIGN_OR_RETURN(auto reg, registryFromDisk(*f.pki));
    RETURN_IF_ERROR(reg->SetScopes(serial, next));
    out(fmt::format("{} scopes: {} (daemon not running, written to devices.json)\n", serial,
                    Join(next, ",")));
    return {};
  }
  if (err) return err;
  ScopesReply reply;
  if (Error derr = json::Decode(text, reply)) return Errorf("decode daemon reply: {}", derr);
  out(fmt::format("{} scopes: {}\n", serial, Join(next, ",")));
  if (reply.fleet_kept && !*reply.fleet_kept) {
    out("Scopes set on this machine, but not kept in the fleet record: the fleet may narrow "
        "them again. See the daemon log.\n");
  }
  return {};
}

}  // namespace

std::string pairDialLines(const std::string& host, int port, const std::vector<PairAddr>& addrs) {
  std::string out;
  if (!host.empty()) out += fmt::format("host:         {}\n", host);
  if (port > 0) out += fmt::format("port:         {}\n", port);
  std::vector<std::string> others;
  for (const auto& a : addrs) {
    if (!a.host.empty() && !EqualFoldASCII(a.host, host)) others.push_back(a.host);
  }
  if (!others.empty()) out += "other hosts:  " + Join(others, ", ") + "\n";
  return out;
}

std::string renderQR(const std::vector<std::string>& rows) {
  if (rows.empty()) return "";
  const size_t width = rows.front().size();
  std::vector<std::string> padded(2, std::string(width + 4, '0'));
  for (const auto& r : rows) padded.push_back("00" + r + "00");
  padded.insert(padded.end(), 2, std::string(width + 4, '0'));
  if (padded.size() % 2 == 1) padded.push_back(std::string(width + 4, '0'));
  auto dark = [](const std::string& row, size_t x) { return x < row.size() && row[x] == '1'; };
  std::string out;
  for (size_t y = 0; y + 1 < padded.size(); y += 2) {
    for (size_t x = 0; x < width + 4; ++x) {
      bool top = dark(padded[y], x), bottom = dark(padded[y + 1], x);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += "\n";
  }
  return out;
}

std::string countdownLine(std::chrono::nanoseconds remaining) {
  if (remaining <= std::chrono::nanoseconds::zero()) return "expired, run kevrod pair again";
  auto secs = std::chrono::ceil<std::chrono::seconds>(remaining).count();
  return fmt::format("expires in {}:{:02d}", secs / 60, secs % 60);
}

void countdown(const Writer& out, SystemTime expiry, const std::function<SystemTime()>& now,
               const std::function<void(std::chrono::nanoseconds)>& sleep) {
  for (;;) {
    auto remaining = expiry - now();
    if (remaining <= std::chrono::nanoseconds::zero()) break;
    out("\r" + countdownLine(remaining));
    sleep(std::chrono::seconds(1));
  }
  out("\r" + countdownLine(std::chrono::nanoseconds::zero()) + "\n");
}

Result<std::vector<std::string>> applyScopeSpec(const std::vector<std::string>& current,
                                                const std::string& spec) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : spec + ",") {
    if (c == ',' || c == ' ') {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  if (tokens.empty()) return NewError("no scopes given");
  auto adjusts = [](const std::string& t) { return t.starts_with('+') || t.starts_with('-'); };
  const bool adjusting = adjusts(tokens.front());
  std::vector<std::string> set = adjusting ? current : std::vector<std::string>{};
  for (const auto& t : tokens) {
    std::string_view name = t;
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.starts_with('-')) name.remove_prefix(1);
    if (adjusts(t) != adjusting) {
      return NewError(fmt::format(
          "mix of {} and a replacement list: use either +scope -scope or a plain list", Quote(t)));
    }
    if (!pki::IsDeviceScope(name)) {
      return NewError(fmt::format("unknown scope {}, known scopes are {}", Quote(name),
                                  Join(pki::AllScopes(), ", ")));
    }
    if (t.starts_with('-')) {
      if (name == "view") return NewError("view cannot be removed; revoke the device instead");
      std::erase(set, std::string(name));
    } else {
      set.emplace_back(name);
    }
  }
  return pki::NormalizeScopes(set);
}

std::string relativeSince(const std::optional<SystemTime>& seen, SystemTime now) {
  if (!seen || *seen == SystemTime{}) return "never";
  auto d = now - *seen;
  using namespace std::chrono;
  if (d < seconds(60)) return "just now";
  if (d < hours(1)) return fmt::format("{} min ago", duration_cast<minutes>(d).count());
  if (d >= hours(24)) return fmt::format("{} d ago", duration_cast<hours>(d).count() / 24);
  return fmt::format("{} h ago", duration_cast<hours>(d).count());
}

std::string fprintDevices(const std::vector<pki::Device>& devices, SystemTime now) {
  if (devices.empty()) return "no paired devices\n";
  std::vector<std::vector<std::string>> rows{
      {"SERIAL", "NAME", "LAST SEEN", "CREATED", "STATUS", "SCOPES"}};
  for (const auto& d : devices) {
    rows.push_back({d.serial, d.name, relativeSince(d.last_seen, now),
                    FormatRFC3339(d.created_at).substr(0, 10), d.revoked ? "revoked" : "active",
                    Join(d.scopes, ",")});
  }
  std::vector<size_t> width(rows.front().size(), 0);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out += std::string(width[i] + 2 - r[i].size(), ' ');
    }
    out += "\n";
  }
  return out;
}

Error runPair(const std::vector<std::string>& args, const Writer& out) {
  FlagSet fs("rorara pair", FlagSet::Mode::kExit, [](const std::string& t) { LogLine(t); });
  std::string* addr = fs.String("addr", std::string(kDefaultAddr), "local daemon address");
  bool* no_wait = fs.Bool("no-wait", false, "print the code once and exit, for scripts");
  bool* qr = fs.Bool("qr", false, "draw the pairing link as a QR, for a phone to scan");
  std::string* host = fs.String(
      "host", "",
      "the host a pairing device should dial this machine on (default the first address the "
      "daemon finds: Tailscale, then the local network, then this machine's hostname)");
  RETURN_IF_ERROR(fs.Parse(args));
  std::string body;
  if (!host->empty()) {
    json::Writer w;
    w.BeginObject();
    w.Key("host");
    w.String(*host);
    w.EndObject();
    body = w.Take();
  }
  std::string text;
  RETURN_IF_ERROR(callDaemon("POST", *addr, "/pair/code", body, &text));
  PairReply p;
  if (Error err = json::Decode(text, p)) return Errorf("decode daemon reply: {}", err);
  std::vector<PairAddr> addrs;
  for (const auto& a : p.addresses) addrs.push_back({a.host, a.kind});
  std::string s = fmt::format("pairing code: {}\nexpires at:   {}\n", p.code, p.expires_at);
  s += pairDialLines(p.host, p.port, addrs);
  if (*qr) {
    if (!p.qr.rows.empty()) s += "\n" + renderQR(p.qr.rows);
    if (!p.uri.empty()) s += p.uri + "\n";
    s += "\nAnyone who photographs this screen before the code expires can pair.\n";
  }
  if (std::string words = pki::FingerprintWordsLine(p.ca_fingerprint); !words.empty()) {
    s += "CA words:     " + words + "\n";
  }
  s += "CA:           " + p.ca_fingerprint + "\n";
  s += "\nOn the remote device enter the host, port and code, and check that the six words "
       "match.\n";
  out(s);
  if (*no_wait) return {};
  Result<SystemTime> expiry = ParseRFC3339(p.expires_at);
  if (!expiry.ok()) return {};
  countdown(
      out, *expiry, [] { return std::chrono::system_clock::now(); },
      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
  return {};
}

Error runDevices(const std::vector<std::string>& args, const Writer& out) {
  if (!args.empty() && args[0] == "revoke") {
    return runRevoke(std::vector<std::string>(args.begin() + 1, args.end()), out);
  }
  if (!args.empty() && args[0] == "scopes") {
    return runScopes(std::vector<std::string>(args.begin() + 1, args.end()), out);
  }
  DeviceFlags f = NewDeviceFlags("rorara devices");
  RETURN_IF_ERROR(f.fs->Parse(args));
  ASSIGN_OR_RETURN(std::vector<pki::Device> devices, listDevices(*f.addr, *f.pki));
  out(fprintDevices(devices, std::chrono::system_clock::now()));
  return {};
}

}  // namespace rorara::cmd
