// The KDBX 3.1 and 4.x byte layout: header bounds and settings, the key derivation, the
// outer cipher and block streams, the inner header and the XML with its protected values.
#include <sstream>

#include "internal/base/base64.h"
#include "internal/base/ids.h"
#include "internal/kdbx/crypto.h"
#include "internal/kdbx/internal.h"

namespace rorara::kdbx {

namespace {

std::string UUIDBytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == '-') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

uint64_t LeN(std::string_view b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < b.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  }
  return v;
}

std::string PutLe(uint64_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

constexpr std::string_view kSig1 = "\x03\xd9\xa2\x9a";
constexpr std::string_view kSig2 = "\x67\xfb\x4b\xb5";

struct ParsedHeader {
  int major = 0;
  int minor = 0;
  std::vector<HeaderField> fields;
  size_t end = 0;  // offset after the end field
};

// Parses the outer header; the bounds were checked before.
std::optional<ParsedHeader> ParseHeader(std::string_view b) {
  ParsedHeader h;
  h.minor = static_cast<int>(LeN(b.substr(8), 2));
  h.major = static_cast<int>(LeN(b.substr(10), 2));
  const size_t len_size = h.major >= 4 ? 4 : 2;
  size_t at = 12;
  while (true) {
    if (at + 1 + len_size > b.size()) return std::nullopt;
    uint8_t id = static_cast<uint8_t>(b[at]);
    uint64_t len = LeN(b.substr(at + 1), len_size);
    at += 1 + len_size;
    if (len > b.size() - at) return std::nullopt;
    if (id == kEnd) {
      at += len;
      break;
    }
    h.fields.push_back({id, std::string(b.substr(at, len))});
    at += len;
  }
  h.end = at;
  return h;
}

Error Decrypt() { return ErrDecrypt; }

}  // namespace

const std::string kArgon2dUUID = UUIDBytes("ef636ddf-8c29-444b-91f7-a9a403e30a0c");
const std::string kArgon2idUUID = UUIDBytes("9e298b19-56db-4773-b23d-fc3ec6f0a1e6");
const std::string kAesKdfUUID = UUIDBytes("7c02bb82-79a7-4ac0-927d-114a00648238");
const std::string kAesKdf3UUID = UUIDBytes("c9d9f39a-628a-4460-bf74-0d08c18a4fea");
const std::string kChaCha20UUID = UUIDBytes("d6038a2b-8b6f-4cb5-a524-339a31dbb59a");
const std::string kAes256UUID = UUIDBytes("31c1f2e6-bf71-4350-be58-05216afc5aff");

const VariantItem* VariantDict::Find(std::string_view key) const {
  for (const VariantItem& it : items) {
    if (it.key == key) return &it;
  }
  return nullptr;
}

void VariantDict::SetBytes(std::string_view key, std::string value) {
  for (VariantItem& it : items) {
    if (it.key == key) {
      it.value = std::move(value);
      return;
    }
  }
  items.push_back({0x42, std::string(key), std::move(value)});
}

std::optional<uint64_t> VariantDict::Uint(std::string_view key) const {
  const VariantItem* it = Find(key);
  if (!it) return std::nullopt;
  return LeN(it->value, it->value.size() > 8 ? 8 : it->value.size());
}

std::optional<VariantDict> ParseVariantDict(std::string_view raw) {
  if (raw.size() < 2) return std::nullopt;
  VariantDict d;
  d.version = static_cast<uint16_t>(LeN(raw, 2));
  size_t at = 2;
  while (true) {
    if (at >= raw.size()) return std::nullopt;
    uint8_t type = static_cast<uint8_t>(raw[at++]);
    if (type == 0) return d;
    VariantItem item;
    item.type = type;
    for (int part = 0; part < 2; ++part) {
      if (raw.size() - at < 4) return std::nullopt;
      int32_t len = static_cast<int32_t>(LeN(raw.substr(at), 4));
      at += 4;
      if (len < 0 || static_cast<size_t>(len) > raw.size() - at) return std::nullopt;
      (part == 0 ? item.key : item.value) = std::string(raw.substr(at, len));
      at += len;
    }
    d.items.push_back(std::move(item));
  }
}

std::string EncodeVariantDict(const VariantDict& dict) {
  std::string out = PutLe(dict.version, 2);
  for (const VariantItem& it : dict.items) {
    out.push_back(static_cast<char>(it.type));
    out += PutLe(it.key.size(), 4) + it.key;
    out += PutLe(it.value.size(), 4) + it.value;
  }
  out.push_back('\0');
  return out;
}

Error headerBounds(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != kSig1 || b.substr(4, 4) != kSig2) return Decrypt();
  const uint64_t major = LeN(b.substr(10), 2);
  if (major > 4) return Decrypt();
  const size_t len_size = major >= 4 ? 4 : 2;
  size_t at = 12;
  while (true) {
    if (b.size() - at < 1 + len_size) return Decrypt();
    uint8_t id = static_cast<uint8_t>(b[at]);
    uint64_t len = LeN(b.substr(at + 1), len_size);
    at += 1 + len_size;
    if (len > b.size() - at) return Decrypt();
    if (id == kEnd) return {};
    if (id == kKdfParameters || id == kPublicCustomData) {
      std::string_view f = b.substr(at, len);
      if (f.size() < 2) return Decrypt();
      size_t p = 2;
      while (true) {
        if (p >= f.size()) return Decrypt();
        if (f[p++] == 0) break;
        for (int part = 0; part < 2; ++part) {
          if (f.size() - p < 4) return Decrypt();
          int32_t l = static_cast<int32_t>(LeN(f.substr(p), 4));
          p += 4;
          if (l < 0 || static_cast<size_t>(l) > f.size() - p) return Decrypt();
          p += l;
        }
      }
    }
    at += len;
  }
}

Result<KdfSettings> headerSettings(std::string_view b) {
  if (Error e = headerBounds(b)) return e;
  std::optional<ParsedHeader> h = ParseHeader(b);
  if (!h) return Decrypt();
  KdfSettings s;
  s.kdbx4 = h->major == 4;
  auto find = [&](uint8_t id) -> const std::string* {
    for (const HeaderField& f : h->fields) {
      if (f.id == id) return &f.data;
    }
    return nullptr;
  };
  if (s.kdbx4) {
    const std::string* raw = find(kKdfParameters);
    if (!raw) return Decrypt();
    std::optional<VariantDict> d = ParseVariantDict(*raw);
    if (!d) return Decrypt();
    if (const VariantItem* u = d->Find("$UUID")) s.uuid = u->value;
    s.rounds = d->Uint("R").value_or(0);
    s.memory = d->Uint("M").value_or(0);
    s.iterations = d->Uint("I").value_or(0);
    s.parallelism = static_cast<uint32_t>(d->Uint("P").value_or(0));
    s.version = static_cast<uint32_t>(d->Uint("V").value_or(0));
  } else {
    const std::string* r = find(kTransformRounds);
    if (!r) return Decrypt();
    s.rounds = LeN(*r, 8);
  }
  return s;
}

Error withinCeiling(const KdfSettings& s) {
  const bool argon = s.kdbx4 && (s.uuid == kArgon2dUUID || s.uuid == kArgon2idUUID);
  if (!argon) {
    if (s.rounds > 500000000) return Errorf("{}: AES-KDF rounds over {}", ErrKDFLimit, 500000000);
    return {};
  }
  if (s.memory > 1073741824) return Errorf("{}: Argon2 memory over {} MiB", ErrKDFLimit, 1024);
  if (s.iterations > 100000) return Errorf("{}: Argon2 iterations over {}", ErrKDFLimit, 100000);
  if (s.iterations != 0 && 68719476736ULL / s.iterations < s.memory) {
    return Errorf("{}: Argon2 memory times iterations over {} GiB", ErrKDFLimit, 64);
  }
  if (s.parallelism > 64) return Errorf("{}: Argon2 parallelism over {}", ErrKDFLimit, 64);
  return {};
}

// ---- Database ------------------------------------------------------------------------

std::string Database::Field(uint8_t id) const {
  for (const HeaderField& f : fields) {
    if (f.id == id) return f.data;
  }
  return {};
}

void Database::SetField(uint8_t id, std::string data) {
  for (HeaderField& f : fields) {
    if (f.id == id) {
      f.data = std::move(data);
      return;
    }
  }
  fields.push_back({id, std::move(data)});
}

pugi::xml_node Database::Meta() const { return xml.child("KeePassFile").child("Meta"); }
pugi::xml_node Database::Root() const { return xml.child("KeePassFile").child("Root"); }

bool Database::RecycleBinEnabled() const {
  std::string v = Meta().child("RecycleBinEnabled").text().get();
  return v == "True" || v == "true";
}

std::string Database::RecycleBinUUID() const {
  std::optional<std::string> raw = Base64Decode(Meta().child("RecycleBinUUID").text().get());
  if (!raw || raw->size() != 16 || *raw == std::string(16, '\0')) return {};
  return *raw;
}

int64_t Database::HistoryMaxItems() const {
  pugi::xml_node n = Meta().child("HistoryMaxItems");
  if (!n) return 10;
  return n.text().as_llong(10);
}

std::unique_ptr<Database> Database::Clone() const {
  auto c = std::make_unique<Database>();
  c->major = major;
  c->minor = minor;
  c->fields = fields;
  c->kdf = kdf;
  c->inner_stream_id = inner_stream_id;
  c->inner_stream_key = inner_stream_key;
  c->inner_binaries = inner_binaries;
  c->xml.reset(xml);
  c->composite = composite;
  return c;
}

// ---- decode ---------------------------------------------------------------------------

namespace {

Result<std::string> TransformKey(const Database& db, const std::string& composite) {
  if (db.major < 4) {
    return aesKdf(composite, db.Field(kTransformSeed), LeN(db.Field(kTransformRounds), 8));
  }
  const VariantItem* u = db.kdf.Find("$UUID");
  if (!u) return NewError("no KDF");
  const VariantItem* salt = db.kdf.Find("S");
  if (!salt) return NewError("no KDF salt");
  if (u->value == kArgon2dUUID || u->value == kArgon2idUUID) {
    const VariantItem* k = db.kdf.Find("K");
    const VariantItem* a = db.kdf.Find("A");
    return argon2(u->value == kArgon2idUUID, composite, salt->value,
                  static_cast<uint32_t>(db.kdf.Uint("I").value_or(0)),
                  static_cast<uint32_t>(db.kdf.Uint("M").value_or(0) / 1024),
                  static_cast<uint32_t>(db.kdf.Uint("P").value_or(1)),
                  static_cast<uint32_t>(db.kdf.Uint("V").value_or(0x13)),
                  k ? std::string_view(k->value) : std::string_view(),
                  a ? std::string_view(a->value) : std::string_view());
  }
  return aesKdf(composite, salt->value, db.kdf.Uint("R").value_or(0));
}

Result<std::string> Cipher(const Database& db, std::string_view key, std::string_view in,
                           bool encrypt) {
  std::string id = db.Field(kCipherID);
  std::string iv = db.Field(kEncryptionIV);
  if (id == kChaCha20UUID) return chacha20(key, iv, in);
  if (id == kAes256UUID) return aesCBC(key, iv, in, encrypt);
  return NewError("unsupported cipher");
}

std::string BlockKey(std::string_view hmac_key, uint64_t index) {
  return sha512(PutLe(index, 8) + std::string(hmac_key));
}

bool IsTrue(const char* v) {
  std::string_view s(v);
  return s == "True" || s == "true" || s == "TRUE";
}

// Applies the inner stream to every protected value in document order: decoding turns
// base64 into plain text, encoding the other way.
bool WalkProtected(pugi::xml_node node, InnerStream& stream, bool decoding) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (IsTrue(child.attribute("Protected").value())) {
      std::string text = child.text().get();
      if (decoding) {
        std::optional<std::string> raw = Base64Decode(text);
        if (!raw || !stream.Apply(*raw)) return false;
        child.text().set(raw->c_str());
        cleanse(*raw);
      } else {
        if (!stream.Apply(text)) return false;
        child.text().set(Base64Encode(text).c_str());
      }
      cleanse(text);
      continue;
    }
    if (!WalkProtected(child, stream, decoding)) return false;
  }
  return true;
}

Result<std::unique_ptr<Database>> DecodeInner(std::string_view b, const SecretBytes& composite) {
  std::optional<ParsedHeader> h = ParseHeader(b);
  if (!h) return Decrypt();
  auto db = std::make_unique<Database>();
  db->major = h->major;
  db->minor = h->minor;
  db->fields = h->fields;
  db->composite = composite;
  if (db->major >= 4) {
    std::optional<VariantDict> d = ParseVariantDict(db->Field(kKdfParameters));
    if (!d) return Decrypt();
    db->kdf = *d;
  }
  Result<std::string> transformed = TransformKey(*db, composite.bytes);
  if (!transformed.ok()) return Decrypt();
  const std::string seed = db->Field(kMasterSeed);
  SecretBytes master(sha256(seed + *transformed));
  std::string payload;
  if (db->major < 4) {
    Result<std::string> plain = Cipher(*db, master.bytes, b.substr(h->end), false);
    if (!plain.ok()) return Decrypt();
    std::string start = db->Field(kStreamStartBytes);
    if (plain->size() < 32 || plain->compare(0, 32, start) != 0) return Decrypt();
    std::string_view s(*plain);
    size_t at = 32;
    while (true) {
      if (s.size() - at < 40) return Decrypt();
      std::string_view hash = s.substr(at + 4, 32);
      uint64_t size = LeN(s.substr(at + 36), 4);
      at += 40;
      if (size > s.size() - at) return Decrypt();
      if (size == 0) break;
      std::string_view data = s.substr(at, size);
      if (sha256(data) != hash) return Decrypt();
      payload.append(data);
      at += size;
    }
    db->inner_stream_id = static_cast<uint32_t>(LeN(db->Field(kInnerRandomStreamID), 4));
    db->inner_stream_key = SecretBytes(db->Field(kProtectedStreamKey));
  } else {
    std::string_view rest = b.substr(h->end);
    if (rest.size() < 64) return Decrypt();
    if (sha256(b.substr(0, h->end)) != rest.substr(0, 32)) return Decrypt();
    SecretBytes hkey(sha512(seed + *transformed + std::string(1, '\x01')));
    if (hmac(256, BlockKey(hkey.bytes, UINT64_MAX), b.substr(0, h->end)) != rest.substr(32, 32)) {
      return Decrypt();
    }
    std::string cipher;
    size_t at = 64;
    for (uint64_t index = 0;; ++index) {
      if (rest.size() - at < 36) return Decrypt();
      std::string_view mac = rest.substr(at, 32);
      int64_t size = static_cast<int32_t>(LeN(rest.substr(at + 32), 4));
      if (size < 0 || static_cast<size_t>(size) > rest.size() - at - 36) return Decrypt();
      std::string_view data = rest.substr(at + 36, size);
      std::string msg = PutLe(index, 8) + std::string(rest.substr(at + 32, 4));
      msg.append(data);
      if (hmac(256, BlockKey(hkey.bytes, index), msg) != mac) return Decrypt();
      at += 36 + size;
      if (size == 0) break;
      cipher.append(data);
    }
    Result<std::string> plain = Cipher(*db, master.bytes, cipher, false);
    if (!plain.ok()) return Decrypt();
    payload = std::move(*plain);
  }
  cleanse(*transformed);
  if (LeN(db->Field(kCompression), 4) == 1) {
    Result<std::string> raw = gunzip(payload, 4 * static_cast<size_t>(kMaxBytes));
    if (!raw.ok()) return Decrypt();
    payload = std::move(*raw);
  }
  size_t xml_at = 0;
  if (db->major >= 4) {
    std::string_view p(payload);
    while (true) {
      if (p.size() - xml_at < 5) return Decrypt();
      uint8_t id = static_cast<uint8_t>(p[xml_at]);
      int64_t len = static_cast<int32_t>(LeN(p.substr(xml_at + 1), 4));
      xml_at += 5;
      if (len < 0 || static_cast<size_t>(len) > p.size() - xml_at) return Decrypt();
      std::string_view data = p.substr(xml_at, len);
      xml_at += len;
      if (id == 0) break;
      if (id == 1) db->inner_stream_id = static_cast<uint32_t>(LeN(data, 4));
      if (id == 2) db->inner_stream_key = SecretBytes(std::string(data));
      if (id == 3) db->inner_binaries.emplace_back(data);
    }
  }
  pugi::xml_parse_result pr = db->xml.load_buffer(payload.data() + xml_at, payload.size() - xml_at,
                                                  pugi::parse_default | pugi::parse_ws_pcdata_single,
                                                  pugi::encoding_utf8);
  cleanse(payload);
  if (!pr || !db->xml.child("KeePassFile")) return Decrypt();
  InnerStream stream(db->inner_stream_id, db->inner_stream_key.bytes);
  if (!WalkProtected(db->xml.child("KeePassFile"), stream, true)) return Decrypt();
  return db;
}

}  // namespace

Result<std::unique_ptr<Database>> decode(std::string_view bytes, const SecretBytes& composite) {
  if (Error e = headerBounds(bytes)) return e;
  Result<KdfSettings> s = headerSettings(bytes);
  if (!s.ok()) return s.error();
  if (Error e = withinCeiling(*s)) return e;
  try {
    return DecodeInner(bytes, composite);
  } catch (const std::exception&) {
    return Decrypt();
  }
}

// ---- encode ---------------------------------------------------------------------------

void reseed(Database& db) {
  db.SetField(kMasterSeed, RandomBytes(32));
  db.SetField(kEncryptionIV, RandomBytes(db.Field(kCipherID) == kChaCha20UUID ? 12 : 16));
  if (db.major >= 4) {
    db.kdf.SetBytes("S", RandomBytes(32));
    size_t n = db.inner_stream_key.bytes.empty() ? 64 : db.inner_stream_key.bytes.size();
    db.inner_stream_key = SecretBytes(RandomBytes(n));
  } else {
    db.SetField(kTransformSeed, RandomBytes(32));
    db.SetField(kProtectedStreamKey, RandomBytes(32));
    db.inner_stream_key = SecretBytes(db.Field(kProtectedStreamKey));
    db.SetField(kStreamStartBytes, RandomBytes(32));
  }
}

Result<std::string> encodeDatabase(const Database& db) {
  try {
    // The header, serialised afresh from the fields.
    std::string header(kSig1);
    header += kSig2;
    header += PutLe(static_cast<uint64_t>(db.minor), 2) + PutLe(static_cast<uint64_t>(db.major), 2);
    const size_t len_size = db.major >= 4 ? 4 : 2;
    for (const HeaderField& f : db.fields) {
      std::string data = f.id == kKdfParameters && db.major >= 4 ? EncodeVariantDict(db.kdf) : f.data;
      header.push_back(static_cast<char>(f.id));
      header += PutLe(data.size(), len_size) + data;
    }
    header.push_back('\0');
    header += PutLe(4, len_size) + "\r\n\r\n";

    pugi::xml_document doc;
    doc.reset(db.xml);
    pugi::xml_node file = doc.child("KeePassFile");
    if (db.major < 4) {
      pugi::xml_node meta = file.child("Meta");
      pugi::xml_node hh = meta.child("HeaderHash");
      if (!hh) hh = meta.prepend_child("HeaderHash");
      hh.text().set(Base64Encode(sha256(header)).c_str());
    }
    InnerStream stream(db.inner_stream_id,
                       db.major >= 4 ? db.inner_stream_key.bytes : db.Field(kProtectedStreamKey));
    if (!WalkProtected(file, stream, false)) return NewError("protect values: unknown inner stream");
    std::ostringstream xml_out;
    doc.save(xml_out, "", pugi::format_raw, pugi::encoding_utf8);
    std::string payload;
    if (db.major >= 4) {
      auto field = [&](uint8_t id, std::string_view data) {
        payload.push_back(static_cast<char>(id));
        payload += PutLe(data.size(), 4);
        payload.append(data);
      };
      field(1, PutLe(db.inner_stream_id, 4));
      field(2, db.inner_stream_key.bytes);
      for (const std::string& b : db.inner_binaries) field(3, b);
      field(0, "");
    }
    payload += xml_out.str();
    if (LeN(db.Field(kCompression), 4) == 1) {
      ASSIGN_OR_RETURN(payload, gzip(payload));
    }
    ASSIGN_OR_RETURN(std::string transformed, TransformKey(db, db.composite.bytes));
    const std::string seed = db.Field(kMasterSeed);
    SecretBytes master(sha256(seed + transformed));
    std::string out = header;
    if (db.major < 4) {
      std::string blocks = db.Field(kStreamStartBytes);
      constexpr size_t kBlock = 1 << 20;
      uint32_t index = 0;
      for (size_t at = 0; at < payload.size(); at += kBlock, ++index) {
        std::string_view data = std::string_view(payload).substr(at, kBlock);
        blocks += PutLe(index, 4) + sha256(data) + PutLe(data.size(), 4);
        blocks.append(data);
      }
      blocks += PutLe(index, 4) + std::string(32, '\0') + PutLe(0, 4);
      ASSIGN_OR_RETURN(std::string cipher, Cipher(db, master.bytes, blocks, true));
      out += cipher;
    } else {
      ASSIGN_OR_RETURN(std::string cipher, Cipher(db, master.bytes, payload, true));
      SecretBytes hkey(sha512(seed + transformed + std::string(1, '\x01')));
      out += sha256(header);
      out += hmac(256, BlockKey(hkey.bytes, UINT64_MAX), header);
      constexpr size_t kBlock = 1 << 20;
      uint64_t index = 0;
      size_t at = 0;
      while (true) {
        std::string_view data = std::string_view(cipher).substr(std::min(at, cipher.size()), kBlock);
        std::string size = PutLe(data.size(), 4);
        std::string msg = PutLe(index, 8) + size;
        msg.append(data);
        out += hmac(256, BlockKey(hkey.bytes, index), msg) + size;
        out.append(data);
        ++index;
        at += kBlock;
        if (data.empty()) break;
      }
    }
    cleanse(transformed);
    return out;
  } catch (const std::exception& e) {
    return Errorf("encode: {}", e.what());
  }
}

}  // namespace rorara::kdbx
