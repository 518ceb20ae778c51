// Enrolment: pre-authorisations, the code path's issue and the pre-authorised path.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/pki/pki.h"
#include "internal/pki/pki_ossl.h"

namespace rorara::pki {

const Error ErrNoPreauth = Sentinel("no preauthorization for this key");
const Error ErrPreauthInvalid = Sentinel("invalid preauthorization");
const Error ErrEnrollKeyMismatch = Sentinel("enroll key is not the csr key");
const Error ErrPreauthIssuer = Sentinel("the writing device may no longer grant these scopes");
const Error ErrPreauthCap = Sentinel("at most 64 preauthorizations may be pending");

bool ValidDeviceName(std::string_view name) {
  if (!ValidUTF8(name)) return false;
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty() || RuneCount(name) > static_cast<size_t>(kMaxDeviceName)) return false;
  std::string_view rest = name;
  while (!rest.empty()) {
    DecodedRune r = DecodeRune(rest);
    rest.remove_prefix(r.size);
    char32_t c = r.rune;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
        IsCategory(c, "Cf")) {
      return false;
    }
  }
  return true;
}

bool Registry::issuerFitsLocked(const Preauth& p) const {
  if (p.issued_by.empty()) return true;
  for (const auto& d : devices_) {
    if (d.serial == p.issued_by) return !d.revoked && IssuerCovers(d.scopes, p);
  }
  return false;
}

Error Registry::swapPreauthsLocked(std::vector<Preauth> next) {
  std::vector<Preauth> prev = std::move(preauths_);
  preauths_ = std::move(next);
  if (Error err = saveLocked()) {
    preauths_ = std::move(prev);
    return err;
  }
  return {};
}

Result<Preauth> Registry::Preauthorize(SystemTime now, Preauth p) {
  if (!ValidKeyFingerprint(p.key)) {
    return Errorf("{}: key must be sha256: and 64 lowercase hex characters", ErrPreauthInvalid);
  }
  if (!ValidDeviceName(p.name)) {
    return Errorf("{}: name must be one line of 1 to {} characters", ErrPreauthInvalid,
                  kMaxDeviceName);
  }
  if (p.expires_at <= now) return Errorf("{}: expires_at must be in the future", ErrPreauthInvalid);
  if (p.expires_at - now > kMaxPreauthAhead) {
    return Errorf("{}: expires_at must be at most 7 days ahead", ErrPreauthInvalid);
  }
  bool has_peer = std::find(p.scopes.begin(), p.scopes.end(), "peer") != p.scopes.end();
  if (has_peer && p.scopes.size() > 1) {
    return Errorf("{}: peer cannot be combined with another scope", ErrPreauthInvalid);
  }
  if (!has_peer) {
    for (const auto& s : p.scopes) {
      if (!IsDeviceScope(s)) return Errorf("{}: unknown scope {}", ErrPreauthInvalid, s);
    }
  }
  p.scopes = NormalizeScopes(p.scopes);
  p.created_at = now;
  std::lock_guard lock(mu_);
  if (!issuerFitsLocked(p)) return ErrPreauthIssuer;
  std::vector<Preauth> next;
  for (const auto& q : preauths_) {
    if (q.key != p.key && q.expires_at > now) next.push_back(q);
  }
  if (next.size() >= static_cast<size_t>(kMaxPreauths)) return ErrPreauthCap;
  next.push_back(p);
  if (Error err = swapPreauthsLocked(std::move(next))) return err;
  return p;
}

std::vector<Preauth> Registry::Preauths(SystemTime now) const {
  std::lock_guard lock(mu_);
  std::vector<Preauth> out;
  for (const auto& p : preauths_) {
    if (p.expires_at > now) out.push_back(p);
  }
  return out;
}

Result<bool> Registry::RevokePreauth(const std::string& key) {
  std::lock_guard lock(mu_);
  std::vector<Preauth> next;
  for (const auto& p : preauths_) {
    if (p.key != key) next.push_back(p);
  }
  if (next.size() == preauths_.size()) return false;
  if (Error err = swapPreauthsLocked(std::move(next))) return err;
  return true;
}

std::optional<Preauth> Registry::pendingPreauth(const std::string& key, SystemTime now) const {
  std::lock_guard lock(mu_);
  for (const auto& p : preauths_) {
    if (p.key == key && p.expires_at > now) return p;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> Registry::enroll(const Preauth& seen, Device d, SystemTime now) {
  std::lock_guard lock(mu_);
  size_t at = preauths_.size();
  for (size_t i = 0; i < preauths_.size(); ++i) {
    if (preauths_[i].key == seen.key && preauths_[i].expires_at > now) {
      at = i;
      break;
    }
  }
  if (at == preauths_.size() || preauths_[at].created_at != seen.created_at ||
      !issuerFitsLocked(preauths_[at])) {
    return ErrNoPreauth;
  }
  std::vector<Device> prev_devices = devices_;
  std::vector<Preauth> prev_preauths = preauths_;
  std::vector<std::string> replaced;
  if (d.peer) {
    for (auto& old : devices_) {
      if (old.peer && !old.revoked && old.enroll_key == d.enroll_key) {
        old.revoked = true;
        replaced.push_back(old.serial);
      }
    }
  }
  devices_.push_back(std::move(d));
  preauths_.erase(preauths_.begin() + static_cast<std::ptrdiff_t>(at));
  if (Error err = saveLocked()) {
    devices_ = std::move(prev_devices);
    preauths_ = std::move(prev_preauths);
    return err;
  }
  return replaced;
}

Result<Issued> Manager::IssueDeviceKeyed(const std::string& csr_pem, const std::string& name,
                                         const std::string& enroll_key) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty() || trimmed.size() > static_cast<size_t>(kMaxDeviceName)) {
    return Errorf("device name must be 1 to {} characters", kMaxDeviceName);
  }
  // A code-paired name is held to the pre-authorised names' rule: one printable line.
  if (!ValidDeviceName(trimmed)) {
    return Errorf("device name must be one line of 1 to {} characters", kMaxDeviceName);
  }
  Result<X509_REQPtr> req = ParseCSR(csr_pem);
  if (!req.ok()) return req.error();
  if (!enroll_key.empty()) {
    Result<std::string> fp = PublicKeyFingerprint(X509_REQ_get0_pubkey(req->get()));
    if (!fp.ok()) return fp.error();
    if (*fp != enroll_key) return ErrEnrollKeyMismatch;
  }
  auto signed_cert = SignDevice(req->get(), trimmed);
  if (!signed_cert.ok()) return signed_cert.error();
  Device d;
  d.serial = signed_cert->second;
  d.name = trimmed;
  d.created_at = now_();
  d.enroll_key = enroll_key;
  if (Error err = registry_->Add(std::move(d))) return err;
  return Issued{signed_cert->second, signed_cert->first, ca_pem_, {}};
}

Result<std::pair<Issued, Device>> Manager::Enroll(const std::string& csr_pem,
                                                  const std::string& enroll_key) {
  Result<X509_REQPtr> req = ParseCSR(csr_pem);
  if (!req.ok()) return req.error();
  Result<std::string> fp = PublicKeyFingerprint(X509_REQ_get0_pubkey(req->get()));
  if (!fp.ok()) return fp.error();
  if (*fp != enroll_key) return ErrEnrollKeyMismatch;
  SystemTime now = now_();
  std::optional<Preauth> p = registry_->pendingPreauth(enroll_key, now);
  if (!p) return ErrNoPreauth;
  auto signed_cert = SignDevice(req->get(), p->name);
  if (!signed_cert.ok()) return signed_cert.error();
  Device d;
  d.serial = signed_cert->second;
  d.name = p->name;
  d.created_at = now;
  d.scopes = NormalizeScopes(p->scopes);
  d.granted = d.scopes;
  d.enroll_key = enroll_key;
  d.peer = d.scopes == std::vector<std::string>{"peer"};
  Device copy = d;
  Result<std::vector<std::string>> replaced = registry_->enroll(*p, std::move(d), now);
  if (!replaced.ok()) return replaced.error();
  return std::make_pair(Issued{copy.serial, signed_cert->first, ca_pem_, *replaced}, copy);
}

}  // namespace rorara::pki
