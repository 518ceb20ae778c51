// The CA, the served certificate, device certificates, request checks and fingerprints.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/base/ids.h"
#include "internal/base/text.h"
#include "internal/pki/pki.h"
#include "internal/pki/pki_ossl.h"

namespace rorara::pki {

namespace {

constexpr auto kSkew = std::chrono::minutes(5);
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256Fingerprint(std::string_view data) { return "sha256:" + Sha256Hex(data); }

Result<std::string> ReadFile(const std::string& path, bool* missing) {
  *missing = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      *missing = true;
      return Errorf("{} does not exist", path);
    }
    return PathErrno("stat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return Errorf("{} is a symbolic link", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return PathErrno("open", path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "localhost";
  return buf;
}

std::string CommonName(std::string cn) {
  // OpenSSL refuses a common name over 64 bytes; the SAN keeps the whole host name.
  return std::string(ClipBytes(cn, 64));
}

SystemTime FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Error AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return Errorf("extension {}: {}", OBJ_nid2sn(nid), LastSSLError());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

struct Profile {
  std::string cn;
  std::chrono::hours days;
  std::vector<std::pair<int, std::string>> exts;
};

// Builds and signs a certificate for key; issuer null: self-signed.
Result<X509Ptr> MakeCert(const Profile& p, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                         SystemTime now) {
  Result<BIGNUMPtr> serial = DrawSerial();
  if (!serial.ok()) return serial.error();
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  BN_to_ASN1_INTEGER(serial->get(), X509_get_serialNumber(cert.get()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = CommonName(p.cn);
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.data()),
                                  static_cast<int>(cn.size()), -1, 0)) {
    return Errorf("common name: {}", LastSSLError());
  }
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  time_t t = std::chrono::system_clock::to_time_t(now);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), t - 300);
  ASN1_TIME_adj(X509_getm_notAfter(cert.get()), t, static_cast<int>(p.days.count() / 24), 300);
  X509_set_pubkey(cert.get(), key);
  X509* iss = issuer ? issuer : cert.get();
  for (const auto& [nid, value] : p.exts) {
    if (Error err = AddExt(cert.get(), iss, nid, value.c_str())) return err;
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return Errorf("{}", LastSSLError());
  return cert;
}

// The first PEM block of text: its type and its bytes; false when there is none.
bool FirstPEMBlock(std::string_view text, std::string& type, std::string& der) {
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  type = name;
  der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  OPENSSL_free(data);
  return true;
}

Result<X509Ptr> ParseCertPEM(std::string_view pem) {
  Result<std::string> der = CertDER(pem);
  if (!der.ok()) return der.error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return Errorf("parse certificate: {}", LastSSLError());
  return cert;
}

Result<EVP_PKEYPtr> ParseKeyPEM(std::string_view pem) {
  std::string type, der;
  if (!FirstPEMBlock(pem, type, der)) return Errorf("not a PEM block");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  OPENSSL_cleanse(der.data(), der.size());
  if (!info) return Errorf("parse private key: {}", LastSSLError());
  EVP_PKEYPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return Errorf("parse private key: {}", LastSSLError());
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return Errorf("private key is not ECDSA");
  return key;
}

}  // namespace

std::string LastSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<BIGNUMPtr> DrawSerial() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return Errorf("kevro: no entropy for certificate serials: {}", LastSSLError());
  }
  BIGNUMPtr bn(BN_bin2bn(raw, sizeof raw, nullptr));
  BN_add_word(bn.get(), 1);
  return bn;
}

Result<EVP_PKEYPtr> NewP256Key() {
  EVP_PKEYPtr key(EVP_EC_gen("P-256"));
  if (!key) return Errorf("{}", LastSSLError());
  return key;
}

Result<std::string> KeyPEM(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("encode private key: {}", LastSSLError());
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPEMOf(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertDEROf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

Result<std::string> PublicKeyFingerprint(EVP_PKEY* key) {
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return Errorf("marshal public key: {}", LastSSLError());
  std::string der(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(key, &p);
  return Sha256Fingerprint(der);
}

Result<X509_REQPtr> ParseCSR(std::string_view pem) {
  std::string type, der;
  if (!FirstPEMBlock(pem, type, der) || type != "CERTIFICATE REQUEST") {
    return Errorf("csr is not a CERTIFICATE REQUEST PEM block");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) return Errorf("parse csr: {}", LastSSLError());
  EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
  if (!key || X509_REQ_verify(req.get(), key) != 1) {
    return Errorf("csr signature: {}", LastSSLError());
  }
  char group[64] = {};
  size_t glen = 0;
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &glen) != 1 ||
      std::string_view(group) != "prime256v1") {
    ERR_clear_error();
    return Errorf("csr key must be ECDSA P-256");
  }
  return req;
}

std::string SerialString(std::string_view bytes) {
  std::string hex = Hex(bytes);
  size_t nz = hex.find_first_not_of('0');
  if (nz == std::string::npos) return bytes.empty() ? "<nil>" : "0";
  return hex.substr(nz);
}

std::string SerialOf(X509* cert) {
  const ASN1_INTEGER* s = X509_get0_serialNumber(cert);
  if (!s) return "<nil>";
  return SerialString(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                       static_cast<size_t>(ASN1_STRING_length(s))));
}

bool ValidKeyFingerprint(std::string_view text) {
  if (text.size() != 71 || text.substr(0, 7) != "sha256:") return false;
  for (char c : text.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ShortFingerprint(std::string_view text) {
  if (text.substr(0, 7) == "sha256:") text.remove_prefix(7);
  return "sha256:" + std::string(text.substr(0, 12));
}

Result<std::string> CSRKeyFingerprint(const std::string& csr_pem) {
  Result<X509_REQPtr> req = ParseCSR(csr_pem);
  if (!req.ok()) return req.error();
  return PublicKeyFingerprint(X509_REQ_get0_pubkey(req->get()));
}

std::string CertFingerprint(std::string_view der) { return Sha256Fingerprint(der); }

Result<std::string> CertDER(std::string_view pem) {
  std::string type, der;
  if (!FirstPEMBlock(pem, type, der) || type != "CERTIFICATE") {
    return Errorf("not a CERTIFICATE PEM block");
  }
  return der;
}

Result<std::string> DefaultDir() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/kevro/pki";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Errorf("neither XDG_STATE_HOME nor HOME is set (pass -pki explicitly)");
  return std::string(home) + "/.local/state/kevro/pki";
}

struct ServerNative {
  X509Ptr leaf;
  X509Ptr ca;
  EVP_PKEYPtr key;
};

bool ApplyServerCert(void* ssl_handle, const ServerCert& cert) {
  auto* ssl = static_cast<SSL*>(ssl_handle);
  auto native = std::static_pointer_cast<const ServerNative>(cert.native);
  if (!native) return false;
  if (SSL_use_certificate(ssl, native->leaf.get()) != 1) return false;
  if (SSL_use_PrivateKey(ssl, native->key.get()) != 1) return false;
  SSL_clear_chain_certs(ssl);
  return SSL_add1_chain_cert(ssl, native->ca.get()) == 1;
}

Manager::~Manager() = default;

Result<std::unique_ptr<Manager>> Manager::Open(const std::string& dir, Clock now) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("create pki directory {}: {}", dir, ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Errorf("tighten pki directory {}: {}", dir, Errno(errno));
  }
  if (Error err = RestrictToOwner(dir)) return Errorf("restrict pki directory {}: {}", dir, err);
  for (const char* f : {"ca.key", "ca.crt", "server.key", "server.crt", "devices.json",
                        "peer.key", "peers.json"}) {
    std::string p = dir + "/" + f;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Errorf("stat {}: {}", p, Errno(errno));
    }
    if (Error err = RestrictToOwner(p)) return Errorf("restrict {}: {}", p, err);
  }

  std::unique_ptr<Manager> m(new Manager());
  m->dir_ = dir;
  m->now_ = std::move(now);
  m->impl_ = std::make_unique<Impl>();
  std::string key_path = dir + "/ca.key";
  std::string crt_path = dir + "/ca.crt";
  bool key_missing = false;
  bool crt_missing = false;
  Result<std::string> key_text = ReadFile(key_path, &key_missing);
  Result<std::string> crt_text = ReadFile(crt_path, &crt_missing);
  if (key_missing && crt_missing) {
    // A new CA only in an empty folder: replacing a damaged one would unpair every device.
    SystemTime t = m->now_();
    Result<EVP_PKEYPtr> key = NewP256Key();
    if (!key.ok()) return Errorf("generate CA key: {}", key.error());
    Profile p{"kevro-ca " + HostName(),
              std::chrono::hours(24 * 3650),
              {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
               {NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"},
               {NID_subject_key_identifier, "hash"}}};
    Result<X509Ptr> cert = MakeCert(p, key->get(), nullptr, key->get(), t);
    if (!cert.ok()) return Errorf("self-sign CA: {}", cert.error());
    Result<std::string> kpem = KeyPEM(key->get());
    if (!kpem.ok()) return kpem.error();
    std::string cpem = CertPEMOf(cert->get());
    Error werr = AtomicWrite(key_path, *kpem, ".ca-*.key", 0600);
    OPENSSL_cleanse(kpem->data(), kpem->size());
    if (werr) return werr;
    if (Error err = AtomicWrite(crt_path, cpem, ".ca-*.crt", 0644)) return err;
    crt_text = cpem;
  } else {
    if (key_missing || crt_missing) {
      const std::string& gone = key_missing ? key_path : crt_path;
      const std::string& kept = key_missing ? crt_path : key_path;
      return Errorf(
          "pki: {} is missing while {} exists; refusing to replace the CA (restore the file, "
          "or remove both to start a new CA and pair every device again)",
          gone, kept);
    }
    if (!key_text.ok()) return Errorf("read {}: {}", key_path, key_text.error());
    if (!crt_text.ok()) return Errorf("read {}: {}", crt_path, crt_text.error());
  }
  Result<X509Ptr> ca = ParseCertPEM(*crt_text);
  if (!ca.ok()) return Errorf("CA certificate {}: {}", crt_path, ca.error());
  Result<std::string> kt = key_missing ? Result<std::string>(std::string()) : key_text;
  if (key_missing) {
    bool miss = false;
    kt = ReadFile(key_path, &miss);
    if (!kt.ok()) return Errorf("read {}: {}", key_path, kt.error());
  }
  Result<EVP_PKEYPtr> ca_key = ParseKeyPEM(*kt);
  if (!ca_key.ok()) return Errorf("CA key {}: {}", key_path, ca_key.error());
  if (X509_check_private_key(ca->get(), ca_key->get()) != 1) {
    ERR_clear_error();
    return Errorf("CA key {} does not belong to the certificate in {}", key_path, crt_path);
  }
  m->impl_->store.reset(X509_STORE_new());
  if (X509_STORE_add_cert(m->impl_->store.get(), ca->get()) != 1) {
    return Errorf("CA certificate at {} is not usable as a trust root", dir);
  }
  m->ca_pem_ = *crt_text;
  m->ca_fingerprint_ = Sha256Fingerprint(CertDEROf(ca->get()));
  m->impl_->ca = std::move(ca).value();
  m->impl_->key = std::move(ca_key).value();

  {
    std::lock_guard lock(m->server_mu_);
    bool miss = false;
    Result<std::string> sc = ReadFile(dir + "/server.crt", &miss);
    Result<std::string> sk = ReadFile(dir + "/server.key", &miss);
    if (sc.ok() && sk.ok()) {
      Result<X509Ptr> leaf = ParseCertPEM(*sc);
      Result<EVP_PKEYPtr> key = ParseKeyPEM(*sk);
      if (leaf.ok() && key.ok() && X509_check_private_key(leaf->get(), key->get()) == 1 &&
          X509_verify(leaf->get(), X509_get0_pubkey(m->impl_->ca.get())) == 1 &&
          FromASN1(X509_get0_notAfter(leaf->get())) - m->now_() > kRenewBefore) {
        auto native = std::make_shared<ServerNative>();
        ServerCert cert;
        cert.chain_pem = CertPEMOf(leaf->get()) + m->ca_pem_;
        cert.key_pem = *sk;
        cert.not_after = FromASN1(X509_get0_notAfter(leaf->get()));
        X509_up_ref(m->impl_->ca.get());
        native->ca.reset(m->impl_->ca.get());
        native->leaf = std::move(leaf).value();
        native->key = std::move(key).value();
        cert.native = native;
        m->server_ = std::move(cert);
      }
      ERR_clear_error();
    }
    if (!m->server_) {
      Result<ServerCert> issued = m->issueServerLocked();
      if (!issued.ok()) return issued.error();
      m->server_ = std::move(issued).value();
    }
  }

  Result<std::unique_ptr<Registry>> reg = Registry::Open(dir + "/devices.json");
  if (!reg.ok()) return reg.error();
  m->registry_ = std::move(reg).value();
  Result<std::unique_ptr<PeerStore>> peers = PeerStore::Open(dir + "/peers.json");
  if (!peers.ok()) return peers.error();
  m->peers_ = std::move(peers).value();
  return m;
}

Result<ServerCert> Manager::issueServerLocked() {
  Result<EVP_PKEYPtr> key = NewP256Key();
  if (!key.ok()) return Errorf("generate server key: {}", key.error());
  std::string host = HostName();
  Profile p{"kevro-daemon " + host,
            std::chrono::hours(24 * 730),
            {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
             {NID_ext_key_usage, "serverAuth"},
             {NID_subject_alt_name, "DNS:" + host + ",DNS:kevro-daemon"},
             {NID_authority_key_identifier, "keyid:always"}}};
  Result<X509Ptr> leaf = MakeCert(p, key->get(), impl_->ca.get(), impl_->key.get(), now_());
  if (!leaf.ok()) return Errorf("sign server certificate: {}", leaf.error());
  Result<std::string> kpem = KeyPEM(key->get());
  if (!kpem.ok()) return kpem.error();
  std::string lpem = CertPEMOf(leaf->get());
  if (Error err = AtomicWrite(dir_ + "/server.key", *kpem, ".server-*.key", 0600)) return err;
  if (Error err = AtomicWrite(dir_ + "/server.crt", lpem, ".server-*.crt", 0644)) return err;
  ServerCert cert;
  cert.chain_pem = lpem + ca_pem_;
  cert.key_pem = std::move(kpem).value();
  cert.not_after = FromASN1(X509_get0_notAfter(leaf->get()));
  auto native = std::make_shared<ServerNative>();
  X509_up_ref(impl_->ca.get());
  native->ca.reset(impl_->ca.get());
  native->leaf = std::move(leaf).value();
  native->key = std::move(key).value();
  cert.native = native;
  return cert;
}

Result<ServerCert> Manager::ServerTLS() {
  std::lock_guard lock(server_mu_);
  if (server_ && server_->not_after - now_() > kRenewBefore) return *server_;
  Result<ServerCert> issued = issueServerLocked();
  if (!issued.ok()) return issued.error();
  server_ = *issued;
  return issued;
}

std::vector<std::string> Manager::PrivateKeyFiles() const {
  return {dir_ + "/ca.key", dir_ + "/server.key", dir_ + "/peer.key"};
}

Result<std::string> Manager::VerifyClient(std::string_view der) const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return Errorf("client certificate does not parse");
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, impl_->store.get(), cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  int ok = X509_verify_cert(ctx);
  int code = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  if (ok != 1) return Errorf("client certificate: {}", X509_verify_cert_error_string(code));
  return SerialOf(cert.get());
}

Result<std::pair<std::string, std::string>> Manager::SignDevice(X509_REQ* req,
                                                                const std::string& name) {
  Profile p{name,
            std::chrono::hours(24 * 730),
            {{NID_key_usage, "critical,digitalSignature"},
             {NID_ext_key_usage, "clientAuth"},
             {NID_authority_key_identifier, "keyid:always"}}};
  Result<X509Ptr> cert =
      MakeCert(p, X509_REQ_get0_pubkey(req), impl_->ca.get(), impl_->key.get(), now_());
  if (!cert.ok()) return Errorf("sign device certificate: {}", cert.error());
  return std::make_pair(CertPEMOf(cert->get()), SerialOf(cert->get()));
}

}  // namespace rorara::pki
