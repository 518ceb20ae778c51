// The known_hosts trust store: our own reader of the OpenSSH known_hosts format (markers,
// patterns, hashed names), verdicts on a presented key, the keys pinned for an address, and
// the one append. Used by the in-process client and the host-key tools; calls nothing.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace rorara::plugin::ssh {

// A public key as SSH sends it: its type name and its wire form.
struct HostPublicKey {
  std::string type;
  std::string blob;

  bool isCertificate() const;
  // "TYPE BASE64", the form of a known_hosts line's key fields.
  std::string authorizedForm() const;
};

// "SHA256:" and the unpadded base64 of the SHA-256 digest of the wire form.
std::string fingerprintSHA256(const HostPublicKey& key);
// The key of a line's type and base64 fields; the error says why it does not parse.
rorara::Result<HostPublicKey> parseHostKey(std::string_view type, std::string_view base64);
// A key from the base64 of its wire form alone, its type read from that form.
rorara::Result<HostPublicKey> parseWireKey(std::string_view base64);
// A key that matches no real key: asks which keys are pinned without presenting one.
const HostPublicKey& probeKey();

// A key that stands in the file, with where it stands (1-based line).
struct PinnedKey {
  HostPublicKey key;
  std::string file;
  int line = 0;
};

struct KnownHostsLine {
  std::string marker;  // "", "cert-authority" or "revoked"
  std::vector<std::string> patterns;
  HostPublicKey key;
  std::string comment;
  int line = 0;
};

// A line that does not parse; it is skipped as OpenSSH skips it.
struct SkippedLine {
  int line = 0;
  std::string reason;
};

struct KnownHostsFile {
  std::string path;
  std::vector<KnownHostsLine> lines;
  std::vector<SkippedLine> skipped;
};

// Every line of data: blank and "#" lines ignored, text from a carriage return on ignored.
KnownHostsFile parseKnownHosts(std::string_view data, std::string path);
// One line; nothing for a blank or comment line, an error for a line that does not parse.
rorara::Result<std::optional<KnownHostsLine>> parseKnownHostsLine(std::string_view line,
                                                                  int number);

// What the checker says of one presented key for one host:port.
struct KeyCheck {
  enum Kind { kOK, kRevoked, kMismatch, kOther };
  Kind kind = kMismatch;
  PinnedKey revoked;           // kRevoked
  std::vector<PinnedKey> want;  // kMismatch: the keys matching lines pin, in file order
  std::string message;          // kOther
};
// One failure of two (the lower-case pass's first), lists joined once per file line.
KeyCheck mergeHostKeyErrors(KeyCheck a, KeyCheck b);

enum class HostKeyState { kTrusted, kChanged, kUnknown };
std::string_view hostKeyStateText(HostKeyState state);

struct Verdict {
  HostKeyState state = HostKeyState::kUnknown;
  std::vector<PinnedKey> pinned;  // filled only for kChanged
};

// The loaded file. Without a file every verdict is "unknown".
class KnownHostsDB {
 public:
  KnownHostsDB() = default;
  explicit KnownHostsDB(KnownHostsFile file);

  bool present() const { return file_.has_value(); }
  // The checker for "host:port" (brackets allowed), with the lower-case retry.
  KeyCheck check(std::string_view host_port, const HostPublicKey& key) const;
  rorara::Result<Verdict> classify(std::string_view addr, const HostPublicKey& key) const;
  rorara::Result<std::vector<PinnedKey>> pinned(std::string_view addr) const;

 private:
  KeyCheck checkExact(std::string_view host_port, const HostPublicKey& key) const;

  std::optional<KnownHostsFile> file_;
  std::set<std::string> cas_;  // wire forms of the keys on @cert-authority lines
};

// The known_hosts form of "host:port": the host alone for port 22, else "[host]:port".
std::string knownHostsForm(std::string_view host_port);
bool colonsAllowed(std::string_view name);
Error validateKnownHostsName(std::string_view name);
// Appends line to the file at path (folder 0700, new file 0600, one write, after a line
// feed when the file does not end in one).
Error appendLine(const std::string& path, std::string_view line);

// A host key read over the network.
struct ObservedHostKey {
  std::string addr;  // dial address
  std::string name;  // known_hosts name
  HostPublicKey key;
  std::string fp;
  HostKeyState state = HostKeyState::kUnknown;
  std::vector<PinnedKey> pinned;
};

}  // namespace rorara::plugin::ssh
