// The machine's peer key (peer.key) and its links to other machines (peers.json).
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/pki/pki.h"
#include "internal/pki/pki_ossl.h"

namespace rorara::pki {

namespace {

struct PeerLinkFile {
  std::string machine_id, name, endpoint, ca, ca_pem, cert_pem, linked_at;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("machine_id", &PeerLinkFile::machine_id),
                           json::Field("name", &PeerLinkFile::name),
                           json::Field("endpoint", &PeerLinkFile::endpoint),
                           json::Field("ca", &PeerLinkFile::ca),
                           json::Field("ca_pem", &PeerLinkFile::ca_pem),
                           json::Field("cert_pem", &PeerLinkFile::cert_pem),
                           json::Field("linked_at", &PeerLinkFile::linked_at));
  }
};

struct PeersFile {
  int version = 1;
  std::vector<PeerLinkFile> peers;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &PeersFile::version),
                           json::Field("peers", &PeersFile::peers));
  }
};

bool ReadAll(const std::string& path, std::string& out, int& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = errno;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

Result<EVP_PKEYPtr> ReadPeerKey(const std::string& path) {
  std::string text;
  int err = 0;
  if (!ReadAll(path, text, err)) return Errorf("read {}: {}", path, Errno(err));
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  EVP_PKEYPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  OPENSSL_cleanse(text.data(), text.size());
  if (!key) return Errorf("parse {}: parse private key: {}", path, LastSSLError());
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) {
    return Errorf("parse {}: private key is not ECDSA", path);
  }
  return key;
}

}  // namespace

Result<std::unique_ptr<PeerStore>> PeerStore::Open(const std::string& path) {
  std::unique_ptr<PeerStore> s(new PeerStore());
  s->path_ = path;
  std::string text;
  int err = 0;
  if (!ReadAll(path, text, err)) {
    if (err == ENOENT) return s;
    return Errorf("read peer links {}: {}", path, Errno(err));
  }
  PeersFile file;
  if (Error e = json::Decode(text, file)) return Errorf("parse peer links {}: {}", path, e);
  for (auto& f : file.peers) {
    PeerLink l{f.machine_id, f.name, f.endpoint, f.ca, f.ca_pem, f.cert_pem, {}};
    if (!f.linked_at.empty()) {
      Result<SystemTime> t = ParseRFC3339(f.linked_at);
      if (!t.ok()) return Errorf("parse peer links {}: {}", path, t.error());
      l.linked_at = *t;
    }
    s->links_.push_back(std::move(l));
  }
  return s;
}

std::vector<PeerLink> PeerStore::List() const {
  std::lock_guard lock(mu_);
  return links_;
}

std::optional<PeerLink> PeerStore::Get(const std::string& machine_id) const {
  std::lock_guard lock(mu_);
  for (const auto& l : links_) {
    if (l.machine_id == machine_id) return l;
  }
  return std::nullopt;
}

Error PeerStore::swapLocked(std::vector<PeerLink> next) {
  PeersFile file;
  for (const auto& l : next) {
    file.peers.push_back({l.machine_id, l.name, l.endpoint, l.ca, l.ca_pem, l.cert_pem,
                          FormatRFC3339Nano(l.linked_at)});
  }
  json::EncodeOptions opts;
  opts.indent = 2;
  Result<std::string> text = json::Encode(file, opts);
  if (!text.ok()) return Errorf("encode peer links: {}", text.error());
  if (Error err = AtomicWrite(path_, *text, ".peers-*.json", 0600)) return err;
  links_ = std::move(next);
  return {};
}

Error PeerStore::Put(const PeerLink& link) {
  if (link.machine_id.empty()) return Errorf("a peer link needs a machine id");
  std::lock_guard lock(mu_);
  std::vector<PeerLink> next = links_;
  bool found = false;
  for (auto& l : next) {
    if (l.machine_id == link.machine_id) {
      l = link;
      found = true;
    }
  }
  if (!found) next.push_back(link);
  return swapLocked(std::move(next));
}

Result<bool> PeerStore::Remove(const std::string& machine_id) {
  std::lock_guard lock(mu_);
  std::vector<PeerLink> next;
  for (const auto& l : links_) {
    if (l.machine_id != machine_id) next.push_back(l);
  }
  if (next.size() == links_.size()) return false;
  if (Error err = swapLocked(std::move(next))) return err;
  return true;
}

Result<std::string> Manager::PeerKeyPEM() {
  std::lock_guard lock(peer_mu_);
  std::string path = dir_ + "/peer.key";
  std::string text;
  int err = 0;
  if (!ReadAll(path, text, err)) {
    if (err != ENOENT) return Errorf("read {}: {}", path, Errno(err));
    Result<EVP_PKEYPtr> key = NewP256Key();
    if (!key.ok()) return Errorf("generate peer key: {}", key.error());
    Result<std::string> pem = KeyPEM(key->get());
    if (!pem.ok()) return pem.error();
    if (Error e = AtomicWrite(path, *pem, ".peer-*.key", 0600)) return e;
    return pem;
  }
  OPENSSL_cleanse(text.data(), text.size());
  Result<EVP_PKEYPtr> key = ReadPeerKey(path);
  if (!key.ok()) return key.error();
  return KeyPEM(key->get());
}

namespace {

// The peer key parsed from its PEM, which is wiped once read.
Result<EVP_PKEYPtr> ParsedPeerKey(Result<std::string> pem) {
  if (!pem.ok()) return pem.error();
  BIOPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  EVP_PKEYPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) return Errorf("parse peer key: {}", LastSSLError());
  return key;
}

}  // namespace

Result<std::string> Manager::PeerKeyFingerprint() {
  ASSIGN_OR_RETURN(EVP_PKEYPtr key, ParsedPeerKey(PeerKeyPEM()));
  return PublicKeyFingerprint(key.get());
}

Result<std::pair<std::string, std::string>> Manager::PeerCSR(const std::string& name) {
  ASSIGN_OR_RETURN(EVP_PKEYPtr key, ParsedPeerKey(PeerKeyPEM()));
  X509_REQPtr req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.data()),
                             static_cast<int>(name.size()), -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return Errorf("create peer csr: {}", LastSSLError());
  }
  BIOPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(out.get(), req.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  Result<std::string> fp = PublicKeyFingerprint(key.get());
  if (!fp.ok()) return fp.error();
  return std::make_pair(std::string(data, static_cast<size_t>(n)), *fp);
}

}  // namespace rorara::pki
