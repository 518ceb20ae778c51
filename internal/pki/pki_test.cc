#include "internal/pki/pki.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"

namespace rorara::pki {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A certificate request for a fresh key of the given kind ("P-256", "P-384", "RSA").
std::string MakeCSR(const std::string& kind, std::string* fingerprint = nullptr,
                    bool break_signature = false) {
  EVP_PKEY* key = kind == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen(kind.c_str());
  X509_REQ* req = X509_REQ_new();
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("ignored"), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, EVP_sha256());
  if (break_signature) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_REQ_get0_signature(req, &sig, nullptr);
    auto* s = const_cast<ASN1_BIT_STRING*>(sig);
    s->data[s->length / 2] ^= 0x55;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  if (fingerprint) {
    Result<std::string> fp = CSRKeyFingerprint(pem);
    *fingerprint = fp.ok() ? *fp : "";
  }
  return pem;
}

X509* ParsePEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

class PkiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pki-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/pki";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<Manager> Open(Clock clock = {}) {
    auto m = Manager::Open(dir_, std::move(clock));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text());
    return m.ok() ? std::move(m).value() : nullptr;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(PkiTest, OpenCreatesOwnerOnlyMaterialAndKeepsItOnReopen) {
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(ModeOf(dir_), 0700);
  EXPECT_EQ(ModeOf(dir_ + "/ca.key"), 0600);
  EXPECT_EQ(ModeOf(dir_ + "/server.key"), 0600);
  EXPECT_EQ(ModeOf(dir_ + "/ca.crt"), 0644);
  EXPECT_EQ(ModeOf(dir_ + "/server.crt"), 0644);
  EXPECT_FALSE(fs::exists(dir_ + "/devices.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/peers.json"));
  std::string fp = m->CAFingerprint();
  EXPECT_TRUE(ValidKeyFingerprint(fp)) << fp;
  std::string server_crt = ReadText(dir_ + "/server.crt");

  X509* leaf = ParsePEM(server_crt);
  ASSERT_NE(leaf, nullptr);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn).rfind("kevro-daemon ", 0), 0u) << cn;
  EXPECT_TRUE(X509_check_host(leaf, "kevro-daemon", 0, 0, nullptr) == 1);
  EXPECT_EQ(X509_check_purpose(leaf, X509_PURPOSE_SSL_SERVER, 0), 1);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf));
  EXPECT_EQ(days, 730);
  EXPECT_EQ(secs, 600);  // five minutes either side of the issue time
  X509_free(leaf);

  m.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CAFingerprint(), fp);
  EXPECT_EQ(ReadText(dir_ + "/server.crt"), server_crt);
}

TEST_F(PkiTest, HalfACANeverReplacesIt) {
  ASSERT_TRUE(Open());
  std::string crt = ReadText(dir_ + "/ca.crt");
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* named;
  } cases[] = {
      {"key deleted", [&] { fs::remove(dir_ + "/ca.key"); }, "ca.key"},
      {"key damaged", [&] { std::ofstream(dir_ + "/ca.key") << "junk"; }, "ca.key"},
      {"certificate damaged",
       [&] { std::ofstream(dir_ + "/ca.crt") << "-----BEGIN X-----\n-----END X-----\n"; },
       "ca.crt"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    ASSERT_TRUE(Open());
    crt = ReadText(dir_ + "/ca.crt");
    c.damage();
    std::string before = ReadText(dir_ + "/ca.crt");
    auto m = Manager::Open(dir_);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_NE(m.error().text().find(dir_ + "/" + c.named), std::string::npos)
        << c.name << ": " << m.error().text();
    EXPECT_EQ(ReadText(dir_ + "/ca.crt"), before) << c.name;
  }
}

TEST_F(PkiTest, ServerCertificateOfAnotherCAOrNearExpiryIsReplaced) {
  ASSERT_TRUE(Open());
  std::string ours = ReadText(dir_ + "/server.crt");
  // Another CA's server files in our folder.
  std::string other = root_ + "/other";
  ASSERT_TRUE(Manager::Open(other).ok());
  fs::copy_file(other + "/server.crt", dir_ + "/server.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(other + "/server.key", dir_ + "/server.key", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(Open());
  std::string replaced = ReadText(dir_ + "/server.crt");
  EXPECT_NE(replaced, ReadText(other + "/server.crt"));
  EXPECT_NE(replaced, ours);

  // 700 days later, ServerTLS renews inside the last 30 days.
  SystemTime t = std::chrono::system_clock::now();
  auto m = Open([&t] { return t; });
  ASSERT_TRUE(m);
  auto first = m->ServerTLS();
  ASSERT_TRUE(first.ok());
  t += std::chrono::hours(24 * 699);
  EXPECT_EQ(m->ServerTLS()->chain_pem, first->chain_pem);
  t += std::chrono::hours(24 * 2);
  EXPECT_NE(m->ServerTLS()->chain_pem, first->chain_pem);
}

TEST_F(PkiTest, CertificateRequestsAreChecked) {
  auto m = Open();
  ASSERT_TRUE(m);
  struct Case {
    std::string csr;
    std::string want;
  } cases[] = {
      {"not pem", "csr is not a CERTIFICATE REQUEST PEM block"},
      {MakeCSR("RSA"), "csr key must be ECDSA P-256"},
      {MakeCSR("P-384"), "csr key must be ECDSA P-256"},
      {MakeCSR("P-256", nullptr, true), "csr signature: "},
  };
  for (const auto& c : cases) {
    auto r = m->IssueDeviceKeyed(c.csr, "phone", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
  }
  for (std::string bad : {std::string(65, 'a'), std::string("   "), std::string("a\nb"),
                          std::string("a\xe2\x80\x8b")}) {
    auto r = m->IssueDeviceKeyed(MakeCSR("P-256"), bad, "");
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_TRUE(m->Devices().List().empty());
}

TEST_F(PkiTest, IssuedDeviceVerifiesUntilRevoked) {
  auto m = Open();
  ASSERT_TRUE(m);
  std::string fp;
  std::string csr = MakeCSR("P-256", &fp);
  auto wrong = m->IssueDeviceKeyed(csr, "phone", std::string("sha256:") + std::string(64, '0'));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(Is(wrong.error(), ErrEnrollKeyMismatch));

  auto issued = m->IssueDeviceKeyed(csr, "  phone ", "");
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  EXPECT_EQ(issued->ca_pem, m->CAPEM());
  X509* cert = ParsePEM(issued->cert_pem);
  ASSERT_NE(cert, nullptr);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "phone");
  EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_CLIENT, 0), 1);
  EXPECT_NE(X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0), 1);
  int der_len = i2d_X509(cert, nullptr);
  std::string der(static_cast<size_t>(der_len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  X509_free(cert);

  auto serial = m->VerifyClient(der);
  ASSERT_TRUE(serial.ok()) << serial.error().text();
  EXPECT_EQ(*serial, issued->serial);
  auto d = m->Devices().Lookup(issued->serial);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "phone");
  EXPECT_EQ(d->scopes, DefaultScopes());
  EXPECT_TRUE(m->Devices().Allowed(issued->serial));
  ASSERT_FALSE(m->Devices().Revoke(issued->serial));
  EXPECT_FALSE(m->Devices().Allowed(issued->serial));
  EXPECT_EQ(ModeOf(dir_ + "/devices.json"), 0600);

  // Another machine's CA does not vouch for our devices.
  auto other = Manager::Open(root_ + "/other");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE((*other)->VerifyClient(der).ok());
}

TEST_F(PkiTest, RegistryFileRoundTripsAndGrandfathersOldRecords) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/devices.json") << R"({"version":1,"devices":[
    {"serial":"a1","name":"old","created_at":"2024-01-02T03:04:05+02:00","revoked":false},
    {"serial":"b2","name":"empty","created_at":"2024-01-02T03:04:05Z","revoked":false,"scopes":[]}]})";
  auto reg = Registry::Open(dir_ + "/devices.json");
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  auto old = (*reg)->Lookup("a1");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->grandfathered);
  EXPECT_EQ(old->scopes, AllScopes());
  EXPECT_EQ(old->granted, AllScopes());
  EXPECT_EQ((*reg)->Lookup("b2")->scopes, std::vector<std::string>{"view"});
  ASSERT_FALSE((*reg)->SetScopes("a1", {"agent"}));
  EXPECT_FALSE((*reg)->Lookup("a1")->grandfathered);
  EXPECT_TRUE(Is((*reg)->SetScopes("zz", {}), ErrUnknownDevice));
  EXPECT_TRUE(Is((*reg)->SetScopes("a1", {"peer"}), ErrNotDeviceScope));
  Device peer;
  peer.serial = "c3";
  peer.scopes = {"peer"};
  EXPECT_TRUE(Is((*reg)->Add(peer), ErrNotDeviceScope));
  peer.peer = true;
  ASSERT_FALSE((*reg)->Add(peer));
  EXPECT_TRUE(Is((*reg)->SetScopes("c3", {"view"}), ErrPeerDevice));

  std::string text = ReadText(dir_ + "/devices.json");
  EXPECT_EQ(text.substr(0, 18), "{\n  \"version\": 1,\n");
  EXPECT_NE(text.back(), '\n');
  auto back = Registry::Open(dir_ + "/devices.json");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->Lookup("a1")->scopes, (std::vector<std::string>{"agent", "view"}));
  EXPECT_TRUE((*back)->Lookup("c3")->peer);

  std::ofstream(dir_ + "/devices.json") << "{not json";
  EXPECT_FALSE(Registry::Open(dir_ + "/devices.json").ok());
}

TEST_F(PkiTest, MarkSeenWritesAtMostOncePerMinute) {
  auto reg = Registry::Open(dir_ + "/devices.json");
  ASSERT_TRUE(reg.ok());
  Device d;
  d.serial = "s1";
  ASSERT_FALSE((*reg)->Add(d));
  SystemTime t0 = std::chrono::system_clock::now();
  ASSERT_FALSE((*reg)->MarkSeen("s1", t0));
  std::string first = ReadText(dir_ + "/devices.json");
  ASSERT_FALSE((*reg)->MarkSeen("s1", t0 + std::chrono::seconds(59)));
  EXPECT_EQ(ReadText(dir_ + "/devices.json"), first);
  EXPECT_EQ((*reg)->Lookup("s1")->last_seen, t0 + std::chrono::seconds(59));
  ASSERT_FALSE((*reg)->MarkSeen("s1", t0 + std::chrono::seconds(60)));
  EXPECT_NE(ReadText(dir_ + "/devices.json"), first);
  EXPECT_TRUE(Is((*reg)->MarkSeen("nope", t0), ErrUnknownDevice));
}

TEST_F(PkiTest, PreauthorizationRules) {
  auto reg = Registry::Open(dir_ + "/devices.json");
  ASSERT_TRUE(reg.ok());
  Registry& r = **reg;
  SystemTime now = std::chrono::system_clock::now();
  std::string key = "sha256:" + std::string(64, 'a');
  auto p = [&](std::string k, std::string name, std::vector<std::string> scopes,
               std::chrono::nanoseconds ahead, std::string issuer = "") {
    return Preauth{k, name, scopes, {}, now + std::chrono::duration_cast<SystemTime::duration>(ahead), issuer};
  };
  struct Case {
    Preauth pa;
    std::string want;  // empty: accepted
  } cases[] = {
      {p("sha256:" + std::string(64, 'A'), "lap", {}, std::chrono::hours(1)),
       "invalid preauthorization: key must be sha256: and 64 lowercase hex characters"},
      {p(key, "a\tb", {}, std::chrono::hours(1)),
       "invalid preauthorization: name must be one line of 1 to 64 characters"},
      {p(key, "ok\xe2\x80\x8b", {}, std::chrono::hours(1)),
       "invalid preauthorization: name must be one line of 1 to 64 characters"},
      {p(key, "lap", {}, -std::chrono::seconds(1)),
       "invalid preauthorization: expires_at must be in the future"},
      {p(key, "lap", {}, kMaxPreauthAhead + std::chrono::nanoseconds(1000)),
       "invalid preauthorization: expires_at must be at most 7 days ahead"},
      {p(key, "lap", {"peer", "view"}, std::chrono::hours(1)),
       "invalid preauthorization: peer cannot be combined with another scope"},
      {p(key, "lap", {"root"}, std::chrono::hours(1)), "invalid preauthorization: unknown scope root"},
      {p(key, "lap", {"agent"}, kMaxPreauthAhead), ""},
      {p(key, std::string(60, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", {"peer"}, std::chrono::hours(1)), ""},
  };
  for (const auto& c : cases) {
    auto got = r.Preauthorize(now, c.pa);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().text();
    } else {
      ASSERT_FALSE(got.ok()) << c.want;
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_TRUE(Is(got.error(), ErrPreauthInvalid));
    }
  }
  auto pending = r.Preauths(now);
  ASSERT_EQ(pending.size(), 1u);  // the same key was written twice: the later one stays
  EXPECT_EQ(pending[0].scopes, std::vector<std::string>{"peer"});

  // The cap counts unexpired entries for other keys; rewriting a pending key is fine.
  for (int i = 1; i < kMaxPreauths; ++i) {
    std::string k = fmt::format("sha256:{:064x}", i);
    ASSERT_TRUE(r.Preauthorize(now, p(k, "n", {}, std::chrono::hours(1))).ok()) << i;
  }
  auto over = r.Preauthorize(now, p("sha256:" + std::string(64, 'f'), "n", {}, std::chrono::hours(1)));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(Is(over.error(), ErrPreauthCap));
  EXPECT_EQ(over.error().text(), "at most 64 preauthorizations may be pending");
  EXPECT_TRUE(r.Preauthorize(now, p(key, "again", {}, std::chrono::hours(1))).ok());
  EXPECT_TRUE(*r.RevokePreauth(key));
  EXPECT_FALSE(*r.RevokePreauth(key));
}

TEST_F(PkiTest, DeviceIssuedPreauthorizationsFollowTheirIssuer) {
  auto reg = Registry::Open(dir_ + "/devices.json");
  ASSERT_TRUE(reg.ok());
  Registry& r = **reg;
  Device d;
  d.serial = "issuer";
  d.scopes = {"machine", "agent"};
  ASSERT_FALSE(r.Add(d));
  SystemTime now = std::chrono::system_clock::now();
  auto write = [&](char fill, std::vector<std::string> scopes) {
    return r.Preauthorize(now, Preauth{"sha256:" + std::string(64, fill), "x", scopes, {},
                                       now + std::chrono::hours(1), "issuer"});
  };
  ASSERT_TRUE(write('1', {"agent"}).ok());
  ASSERT_TRUE(write('2', {"peer"}).ok());
  auto lacks = write('3', {"terminal"});
  ASSERT_FALSE(lacks.ok());
  EXPECT_TRUE(Is(lacks.error(), ErrPreauthIssuer));
  ASSERT_FALSE(r.SetScopes("issuer", {"machine"}));  // agent gone: its agent offer goes
  ASSERT_EQ(r.Preauths(now).size(), 1u);
  EXPECT_EQ(r.Preauths(now)[0].scopes, std::vector<std::string>{"peer"});
  ASSERT_FALSE(r.Revoke("issuer"));
  EXPECT_TRUE(r.Preauths(now).empty());
  ASSERT_FALSE(r.Revoke("issuer"));  // again: nothing changes
}

TEST_F(PkiTest, EnrollConsumesThePreauthorizationOnce) {
  auto m = Open();
  ASSERT_TRUE(m);
  std::string fp;
  std::string csr = MakeCSR("P-256", &fp);
  auto none = m->Enroll(csr, fp);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrNoPreauth));
  SystemTime now = std::chrono::system_clock::now();
  ASSERT_TRUE(m->Devices()
                  .Preauthorize(now, Preauth{fp, "lap", {"agent"}, {}, now + std::chrono::hours(1), ""})
                  .ok());
  auto mismatch = m->Enroll(MakeCSR("P-256"), fp);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(Is(mismatch.error(), ErrEnrollKeyMismatch));
  auto got = m->Enroll(csr, fp);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->second.name, "lap");
  EXPECT_EQ(got->second.scopes, (std::vector<std::string>{"agent", "view"}));
  EXPECT_EQ(got->second.enroll_key, fp);
  EXPECT_TRUE(m->Devices().Preauths(now).empty());
  EXPECT_TRUE(Is(m->Enroll(csr, fp).error(), ErrNoPreauth));

  // A peer that links again revokes its earlier certificate.
  std::string peer_fp;
  std::string peer_csr = MakeCSR("P-256", &peer_fp);
  std::vector<std::string> serials;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m->Devices()
                    .Preauthorize(now, Preauth{peer_fp, "box", {"peer"}, {}, now + std::chrono::hours(1), ""})
                    .ok());
    auto peer = m->Enroll(peer_csr, peer_fp);
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    EXPECT_TRUE(peer->second.peer);
    if (i == 1) EXPECT_EQ(peer->first.replaced, serials);
    serials.push_back(peer->first.serial);
  }
  EXPECT_FALSE(m->Devices().Allowed(serials[0]));
  EXPECT_TRUE(m->Devices().Allowed(serials[1]));
}

TEST_F(PkiTest, PeerKeyAndLinks) {
  auto m = Open();
  ASSERT_TRUE(m);
  auto fp = m->PeerKeyFingerprint();
  ASSERT_TRUE(fp.ok()) << fp.error().text();
  EXPECT_EQ(ModeOf(dir_ + "/peer.key"), 0600);
  EXPECT_EQ(*m->PeerKeyFingerprint(), *fp);
  auto csr = m->PeerCSR("box");
  ASSERT_TRUE(csr.ok());
  EXPECT_EQ(csr->second, *fp);
  EXPECT_EQ(*CSRKeyFingerprint(csr->first), *fp);
  EXPECT_EQ(m->PrivateKeyFiles(),
            (std::vector<std::string>{dir_ + "/ca.key", dir_ + "/server.key", dir_ + "/peer.key"}));

  PeerStore& s = m->Peers();
  EXPECT_EQ(s.Put(PeerLink{}).text(), "a peer link needs a machine id");
  ASSERT_FALSE(s.Put(PeerLink{"m_a", "A", "", "", "", "", {}}));
  ASSERT_FALSE(s.Put(PeerLink{"m_b", "B", "", "", "", "", {}}));
  ASSERT_FALSE(s.Put(PeerLink{"m_a", "A2", "", "", "", "", {}}));
  auto list = s.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "A2");
  std::string before = ReadText(dir_ + "/peers.json");
  EXPECT_FALSE(*s.Remove("m_zz"));
  EXPECT_EQ(ReadText(dir_ + "/peers.json"), before);
  EXPECT_TRUE(*s.Remove("m_a"));
  auto reopened = PeerStore::Open(dir_ + "/peers.json");
  ASSERT_TRUE(reopened.ok());
  ASSERT_EQ((*reopened)->List().size(), 1u);
  EXPECT_EQ((*reopened)->List()[0].machine_id, "m_b");
}

TEST(PkiText, FingerprintsSerialsAndWords) {
  EXPECT_EQ(SerialString(std::string("\xff", 1)), "ff");
  EXPECT_EQ(SerialString(std::string("\x00\x01", 2)), "1");
  std::string big(17, '\0');
  big[0] = 1;
  EXPECT_EQ(SerialString(big), "1" + std::string(32, '0'));
  std::string fp = "sha256:" + std::string("00ff") + std::string(60, '1');
  EXPECT_EQ(ShortFingerprint(fp), "sha256:00ff11111111");
  EXPECT_EQ(ShortFingerprint("abcdefabcdefabcdef"), "sha256:abcdefabcdef");
  auto words = FingerprintWords(fp);
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(words[0], "aardvark");
  EXPECT_EQ(words[1], "Yucatan");
  EXPECT_EQ(FingerprintWordsLine(fp).substr(0, 17), "aardvark YUCATAN ");
  EXPECT_TRUE(FingerprintWords("sha256:xyz").empty());
  EXPECT_EQ(FingerprintWordsLine("nothex"), "");
  EXPECT_EQ(WordsFor(std::string("\x09\x0a\xff", 3)),
            (std::vector<std::string>{"Algol", "Apollo", "Zulu"}));
  EXPECT_EQ(NormalizeScopes({}), std::vector<std::string>{"view"});
  EXPECT_EQ(NormalizeScopes({"workspace", "agent", "agent", "bogus"}),
            (std::vector<std::string>{"agent", "view", "workspace"}));
}

TEST(PkiText, DefaultDirFollowsXdgStateHome) {
  const char* had = std::getenv("XDG_STATE_HOME");
  std::string saved = had ? had : "";
  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(*DefaultDir(), "/x/state/kevro/pki");
  ::unsetenv("XDG_STATE_HOME");
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(*DefaultDir(), "/h/.local/state/kevro/pki");
  ::setenv("HOME", home.c_str(), 1);
  if (had) ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace rorara::pki
