// OpenSSL handles of package pki, for its own .cc files only.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/pki/pki.h"

namespace rorara::pki {

struct OsslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using X509Ptr = std::unique_ptr<X509, OsslFree>;
using EVP_PKEYPtr = std::unique_ptr<EVP_PKEY, OsslFree>;
using X509_REQPtr = std::unique_ptr<X509_REQ, OsslFree>;
using X509_STOREPtr = std::unique_ptr<X509_STORE, OsslFree>;
using BIOPtr = std::unique_ptr<BIO, OsslFree>;
using BIGNUMPtr = std::unique_ptr<BIGNUM, OsslFree>;

struct Manager::Impl {
  X509Ptr ca;
  EVP_PKEYPtr key;
  X509_STOREPtr store;  // the CA alone
};

std::string LastSSLError();
Result<BIGNUMPtr> DrawSerial();
Result<EVP_PKEYPtr> NewP256Key();
Result<std::string> KeyPEM(EVP_PKEY* key);
std::string CertPEMOf(X509* cert);
std::string CertDEROf(X509* cert);
std::string SerialOf(X509* cert);
Result<std::string> PublicKeyFingerprint(EVP_PKEY* key);
// parseCSR: a CERTIFICATE REQUEST block, a PKCS#10 request whose signature verifies, and a
// P-256 key.
Result<X509_REQPtr> ParseCSR(std::string_view pem);

}  // namespace rorara::pki
