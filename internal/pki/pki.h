// pki: this machine's small certificate authority for paired devices and peer machines: the
// CA and the served TLS certificate, the device registry with its pre-authorisations,
// enrolment, the peer key and the links to other machines, all in one owner-only folder.
// It calls nothing of the daemon; the remote listener and the device requests call it.
//
// Locking: the Registry's mu_ guards its lists and its file; the PeerStore's mu_ its links;
// the Manager's server_mu_ the served certificate and peer_mu_ the peer key. None is held
// while another is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

struct X509_req_st;

namespace rorara::pki {

using Clock = std::function<SystemTime()>;

extern const Error ErrUnknownDevice;      // "unknown device"
extern const Error ErrPeerDevice;         // "a peer's scope is fixed; revoke it instead"
extern const Error ErrNotDeviceScope;     // "peer is not a device scope"
extern const Error ErrNoPreauth;          // "no preauthorization for this key"
extern const Error ErrPreauthInvalid;     // "invalid preauthorization"
extern const Error ErrEnrollKeyMismatch;  // "enroll key is not the csr key"
extern const Error ErrPreauthIssuer;      // "the writing device may no longer grant these scopes"
extern const Error ErrPreauthCap;         // "at most 64 preauthorizations may be pending"

inline constexpr int kMaxPreauths = 64;
inline constexpr int kMaxDeviceName = 64;
inline constexpr std::chrono::seconds kMaxPreauthAhead{7 * 24 * 3600};

// The five device scopes in ascending order, and those a code-paired device receives.
const std::vector<std::string>& AllScopes();
const std::vector<std::string>& DefaultScopes();
// ["peer"] when the list names peer, else view plus the known words, sorted, no duplicates.
std::vector<std::string> NormalizeScopes(const std::vector<std::string>& words);
bool IsDeviceScope(std::string_view word);

// One certificate this CA issued, with what it may do.
struct Device {
  std::string serial;
  std::string name;
  SystemTime created_at{};
  bool revoked = false;
  std::vector<std::string> scopes;
  bool grandfathered = false;
  std::vector<std::string> granted;
  std::optional<SystemTime> last_seen;
  std::string enroll_key;
  bool peer = false;
};

// A pending admission of one future device by its key.
struct Preauth {
  std::string key;
  std::string name;
  std::vector<std::string> scopes;
  SystemTime created_at{};
  SystemTime expires_at{};
  std::string issued_by;
};

// A list of scopes S covers p when S holds machine and every scope of p other than peer.
bool IssuerCovers(const std::vector<std::string>& scopes, const Preauth& p);
// validDeviceName: one line of 1 to 64 code points, valid UTF-8, no control or format
// characters, no line or paragraph separator.
bool ValidDeviceName(std::string_view name);

// {"devices": [...]} with each record as devices.json writes it, and its reading back.
Result<std::string> DevicesJSON(const std::vector<Device>& devices);
Result<std::vector<Device>> DecodeDevicesJSON(std::string_view text);

class Registry {
 public:
  // A missing file is an empty registry; an empty path keeps it in memory only.
  static Result<std::unique_ptr<Registry>> Open(const std::string& path);

  std::vector<Device> List() const;
  std::optional<Device> Lookup(const std::string& serial) const;
  bool Allowed(const std::string& serial) const;
  Error Add(Device d);
  Error Revoke(const std::string& serial);
  Error SetScopes(const std::string& serial, const std::vector<std::string>& scopes);
  Result<bool> SetFleetScopes(const std::string& serial, const std::vector<std::string>& tmpl);
  Error MarkSeen(const std::string& serial, SystemTime t);

  Result<Preauth> Preauthorize(SystemTime now, Preauth p);
  std::vector<Preauth> Preauths(SystemTime now) const;
  Result<bool> RevokePreauth(const std::string& key);

  // Enrolment's two halves: the pending entry for key, and its consumption with the record.
  std::optional<Preauth> pendingPreauth(const std::string& key, SystemTime now) const;
  Result<std::vector<std::string>> enroll(const Preauth& seen, Device d, SystemTime now);

 private:
  Error saveLocked();
  Error swapPreauthsLocked(std::vector<Preauth> next);
  std::vector<Preauth> dropIssuerPreauthsLocked(const std::string& serial,
                                                const std::vector<std::string>& scopes,
                                                bool revoked);
  bool issuerFitsLocked(const Preauth& p) const;
  Device* findLocked(const std::string& serial);

  mutable std::mutex mu_;
  std::string path_;
  std::vector<Device> devices_;
  std::vector<Preauth> preauths_;
  std::map<std::string, SystemTime> seen_writes_;
};

struct PeerLink {
  std::string machine_id;
  std::string name;
  std::string endpoint;
  std::string ca;
  std::string ca_pem;
  std::string cert_pem;
  SystemTime linked_at{};
};

class PeerStore {
 public:
  static Result<std::unique_ptr<PeerStore>> Open(const std::string& path);
  std::vector<PeerLink> List() const;
  std::optional<PeerLink> Get(const std::string& machine_id) const;
  Error Put(const PeerLink& link);
  Result<bool> Remove(const std::string& machine_id);

 private:
  Error swapLocked(std::vector<PeerLink> next);
  mutable std::mutex mu_;
  std::string path_;
  std::vector<PeerLink> links_;
};

// What an enrolment returns.
struct Issued {
  std::string serial;
  std::string cert_pem;
  std::string ca_pem;
  std::vector<std::string> replaced;
};

// The served TLS certificate: leaf then CA, as PEM, with the key as PKCS#8 PEM.
struct ServerCert {
  std::string chain_pem;
  std::string key_pem;
  SystemTime not_after{};
  std::shared_ptr<const void> native;  // the parsed leaf, CA and key, for ApplyServerCert
};

// Puts cert on an OpenSSL SSL handle (passed as void* so this header stays free of
// OpenSSL); false when OpenSSL refused it.
bool ApplyServerCert(void* ssl, const ServerCert& cert);

class Manager {
 public:
  // Opens or creates the folder. A CA is created only when ca.key and ca.crt are both
  // absent; one file without the other, or a file that does not parse, fails naming it.
  static Result<std::unique_ptr<Manager>> Open(const std::string& dir, Clock now = {});
  ~Manager();

  const std::string& dir() const { return dir_; }
  std::string CAFingerprint() const { return ca_fingerprint_; }
  std::string CAPEM() const { return ca_pem_; }
  Registry& Devices() { return *registry_; }
  PeerStore& Peers() { return *peers_; }
  // Renewed at the first call inside its last 30 days.
  Result<ServerCert> ServerTLS();
  std::vector<std::string> PrivateKeyFiles() const;

  // Checks a client certificate (DER) against the CA alone, client-auth purpose; the
  // certificate's serial on success.
  Result<std::string> VerifyClient(std::string_view der) const;

  Result<Issued> IssueDeviceKeyed(const std::string& csr_pem, const std::string& name,
                                  const std::string& enroll_key);
  Result<std::pair<Issued, Device>> Enroll(const std::string& csr_pem,
                                           const std::string& enroll_key);

  Result<std::string> PeerKeyPEM();
  Result<std::string> PeerKeyFingerprint();
  // A request for the peer key with name as its common name, and the key's fingerprint.
  Result<std::pair<std::string, std::string>> PeerCSR(const std::string& name);

  struct Impl;

 private:
  Manager() = default;
  Result<ServerCert> issueServerLocked();
  // signDevice: the certificate PEM and its serial.
  Result<std::pair<std::string, std::string>> SignDevice(X509_req_st* req,
                                                         const std::string& name);

  std::string dir_;
  Clock now_;
  std::unique_ptr<Impl> impl_;  // the parsed CA and its key
  std::string ca_pem_;
  std::string ca_fingerprint_;
  std::mutex server_mu_;
  std::optional<ServerCert> server_;  // guarded by server_mu_
  std::mutex peer_mu_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<PeerStore> peers_;
};

// $XDG_STATE_HOME/kevro/pki, else ~/.local/state/kevro/pki.
Result<std::string> DefaultDir();

std::string SerialString(std::string_view big_endian_bytes);
bool ValidKeyFingerprint(std::string_view text);
std::string ShortFingerprint(std::string_view text);
// The "sha256:" fingerprint of a request's key once the request passes the checks.
Result<std::string> CSRKeyFingerprint(const std::string& csr_pem);
// The "sha256:" fingerprint of a certificate's DER.
std::string CertFingerprint(std::string_view der);
// The DER of the first CERTIFICATE block of pem.
Result<std::string> CertDER(std::string_view pem);

std::vector<std::string> WordsFor(std::string_view bytes);
std::vector<std::string> FingerprintWords(std::string_view fingerprint);
std::string FingerprintWordsLine(std::string_view fingerprint);

// Owner-only files: 0600 (0700 for folders), owned by the daemon's user, never through a
// symbolic link. atomicWrite goes through an O_EXCL temporary named from pattern, fsyncs
// it, renames it into place and fsyncs the folder.
Error RestrictToOwner(const std::string& path);
Error AtomicWrite(const std::string& path, std::string_view data, std::string_view pattern,
                  int mode = 0600);

}  // namespace rorara::pki
