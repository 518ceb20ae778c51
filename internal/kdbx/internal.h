// What the files of the kdbx folder share: the decoded database (header fields, the XML
// document with protected values in plain text, the composite key), the path index, the
// crypto primitives and the save steps. Only kdbx's own .cc files include it.
#pragma once

#include <pugixml.hpp>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/kdbx/kdbx.h"

namespace rorara::kdbx {

// Header field ids.
enum : uint8_t {
  kEnd = 0,
  kComment = 1,
  kCipherID = 2,
  kCompression = 3,
  kMasterSeed = 4,
  kTransformSeed = 5,
  kTransformRounds = 6,
  kEncryptionIV = 7,
  kProtectedStreamKey = 8,
  kStreamStartBytes = 9,
  kInnerRandomStreamID = 10,
  kKdfParameters = 11,
  kPublicCustomData = 12,
};

// A KDBX 4 variant dictionary, items in stored order.
struct VariantItem {
  uint8_t type = 0;
  std::string key;
  std::string value;  // raw little-endian bytes
};
struct VariantDict {
  uint16_t version = 0x0100;
  std::vector<VariantItem> items;
  const VariantItem* Find(std::string_view key) const;
  void SetBytes(std::string_view key, std::string value);
  std::optional<uint64_t> Uint(std::string_view key) const;
};
std::optional<VariantDict> ParseVariantDict(std::string_view raw);
std::string EncodeVariantDict(const VariantDict& dict);

struct HeaderField {
  uint8_t id = 0;
  std::string data;
};

// Secret bytes wiped when dropped.
struct SecretBytes {
  std::string bytes;
  SecretBytes() = default;
  explicit SecretBytes(std::string b) : bytes(std::move(b)) {}
  SecretBytes(const SecretBytes& o) : bytes(o.bytes) {}
  SecretBytes& operator=(const SecretBytes& o);
  ~SecretBytes();
};

struct Database {
  int major = 0;
  int minor = 0;
  std::vector<HeaderField> fields;  // outer header, without the end field
  VariantDict kdf;                  // KDBX 4
  uint32_t inner_stream_id = 0;     // KDBX 4 inner header
  SecretBytes inner_stream_key;
  std::vector<std::string> inner_binaries;  // KDBX 4 inner header binaries, flags byte first
  pugi::xml_document xml;                   // protected values held as plain text
  SecretBytes composite;                    // the composite key, SHA-256 of the components

  std::string Field(uint8_t id) const;
  void SetField(uint8_t id, std::string data);
  pugi::xml_node Meta() const;
  pugi::xml_node Root() const;
  bool RecycleBinEnabled() const;
  std::string RecycleBinUUID() const;  // raw 16 bytes, empty when none
  int64_t HistoryMaxItems() const;
  std::unique_ptr<Database> Clone() const;
};

// The key derivation settings of a header.
struct KdfSettings {
  bool kdbx4 = false;
  std::string uuid;
  uint64_t rounds = 0;
  uint64_t memory = 0;
  uint64_t iterations = 0;
  uint32_t parallelism = 0;
  uint32_t version = 0;
  bool operator==(const KdfSettings&) const = default;
};

extern const std::string kArgon2dUUID;
extern const std::string kArgon2idUUID;
extern const std::string kAesKdfUUID;   // KDBX 4
extern const std::string kAesKdf3UUID;  // the KDBX 3 transform
extern const std::string kChaCha20UUID;
extern const std::string kAes256UUID;

// Bounds the header before anything else reads it.
Error headerBounds(std::string_view bytes);
Result<KdfSettings> headerSettings(std::string_view bytes);
Error withinCeiling(const KdfSettings& s);
// Full decode with the composite key; ErrKDFLimit or ErrDecrypt.
Result<std::unique_ptr<Database>> decode(std::string_view bytes, const SecretBytes& composite);
// Encodes with the seeds already in the database.
Result<std::string> encodeDatabase(const Database& db);
void reseed(Database& db);

Result<SecretBytes> credentials(std::string_view password, const std::string& key_file);
Result<std::string> keyFromKeyFile(std::string_view content);

// Crypto.
std::string sha256(std::string_view data);
std::string sha512(std::string_view data);
std::string hmac(int hash, std::string_view key, std::string_view data);
void cleanse(std::string& s);

// XML helpers.
std::string uuidText(std::string_view raw);        // 32 lowercase hex digits
std::string nodeUUID(pugi::xml_node node);          // raw 16 bytes of <UUID>
std::string newUUIDText();                          // base64 of 16 random bytes
std::string timeText(const Database& db, SystemTime t);
SystemTime parseTime(std::string_view text);
std::string childText(pugi::xml_node node, const char* name);
void setChildText(pugi::xml_node node, const char* name, std::string_view text);

// One string value of an entry.
struct Value {
  std::string key;
  std::string text;
  bool is_protected = false;
};
std::vector<Value> entryValues(pugi::xml_node entry);
std::optional<Value> firstValue(pugi::xml_node entry, std::string_view key);
void setEntryValues(pugi::xml_node entry, const std::vector<Value>& values);

struct Tree {
  std::vector<Entry> entries;
  std::unordered_map<std::string, pugi::xml_node> index;
  std::unordered_map<std::string, pugi::xml_node> home;
  std::vector<std::vector<std::string>> groups;
  std::unordered_map<std::string, std::vector<pugi::xml_node>> group_at;
  std::map<pugi::xml_node_struct*, pugi::xml_node> parent;
  std::string recycle_bin;  // raw uuid when the bin is enabled
  pugi::xml_node bin;
  std::vector<std::string> bin_path;
  std::unordered_map<std::string, size_t> row;  // path -> index into entries
};
std::unique_ptr<Tree> newTree(const Database& db);
std::string joinPath(const std::vector<std::string>& names, char sep);
Result<pugi::xml_node> lookupGroup(const Tree& t, const std::vector<std::string>& path);
Result<std::pair<pugi::xml_node, pugi::xml_node>> lookupEntry(const Tree& t,
                                                              const std::string& path);
bool servesTOTP(std::string_view otp);
// What a save's read-back must keep: the listing, the group paths and every entry's values
// with their protection.
bool sameContent(const Tree& a, const Tree& b);

// The file layer of saves.
Result<std::pair<std::string, Stamp>> readDatabaseStamped(const std::string& path);
std::string digest(std::string_view bytes);
Stamp stampOfStat(int64_t size, int64_t mod_ns);
Error writable(const Database& db);
pugi::xml_node ensureBin(Database& db);
struct Replaced {
  Stamp stamp;
  bool without_acl = false;
};
Result<Replaced> replaceFileChecked(const std::string& path, std::string_view bytes,
                                    unsigned mode, const std::function<Error()>& check,
                                    const std::string& expect);
pugi::xml_node newGroupNode(const Database& db, pugi::xml_node parent, std::string_view name,
                            int icon);
Result<bool> ownerOnlyTemp(int fd, const std::string& path);
Result<bool> writeNew(const std::string& path, std::string_view bytes);

struct DBAccess;

}  // namespace rorara::kdbx
