// The composite key: the SHA-256 of the password and the key of a key file (XML 2.0 and 1.0,
// 32 raw bytes, 64 hex digits, else the hash of the whole file), and new key files.
#include <fstream>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/kdbx/internal.h"

namespace rorara::kdbx {

namespace {

std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = hex[i + k];
      int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<std::string> keyFromKeyFile(std::string_view content) {
  if (content.find("<KeyFile") != std::string_view::npos) {
    pugi::xml_document doc;
    if (doc.load_buffer(content.data(), content.size())) {
      pugi::xml_node kf = doc.child("KeyFile");
      std::string version = kf.child("Meta").child("Version").text().get();
      pugi::xml_node data = kf.child("Key").child("Data");
      if (kf && data) {
        std::string text = data.text().get();
        if (version.rfind("2.", 0) == 0) {
          std::string hex;
          for (char c : text) {
            if (!std::isspace(static_cast<unsigned char>(c))) hex.push_back(c);
          }
          std::optional<std::string> key = FromHex(hex);
          if (!key) return NewError("the key file's data is not hexadecimal");
          std::string want = data.attribute("Hash").value();
          if (!want.empty() && Upper(Hex(sha256(*key).substr(0, 4))) != Upper(want)) {
            return NewError("the key file's hash does not match its data");
          }
          return *key;
        }
        if (version.rfind("1.", 0) == 0) {
          std::optional<std::string> key = Base64Decode(text);
          if (!key) return NewError("the key file's data is not base64");
          return *key;
        }
      }
    }
  }
  if (content.size() == 32) return std::string(content);
  if (content.size() == 64) {
    if (std::optional<std::string> key = FromHex(content)) return *key;
  }
  return sha256(content);
}

Result<SecretBytes> credentials(std::string_view password, const std::string& key_file) {
  std::string parts;
  if (key_file.empty() || !password.empty()) parts = sha256(password);
  if (!key_file.empty()) {
    std::ifstream in(key_file, std::ios::binary);
    std::ostringstream buf;
    if (in) buf << in.rdbuf();
    if (!in || in.bad()) return Errorf("read key file {}", key_file);
    std::string content = buf.str();
    Result<std::string> key = keyFromKeyFile(content);
    cleanse(content);
    if (!key.ok()) return Errorf("read key file {}", key_file);
    parts += *key;
    cleanse(*key);
  }
  SecretBytes out(sha256(parts));
  cleanse(parts);
  return out;
}

std::string keyFileXML(std::string_view key) {
  std::string hex = Upper(Hex(key));
  std::string groups;
  for (size_t i = 0; i < hex.size(); i += 8) {
    if (i) groups.push_back(' ');
    groups += hex.substr(i, 8);
  }
  std::string hash = Upper(Hex(sha256(key).substr(0, 4)));
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<KeyFile>\n";
  out += "\t<Meta>\n";
  out += "\t\t<Version>2.0</Version>\n";
  out += "\t</Meta>\n";
  out += "\t<Key>\n";
  out += "\t\t<Data Hash=\"" + hash + "\">\n";
  out += "\t\t\t" + groups + "\n";
  out += "\t\t</Data>\n";
  out += "\t</Key>\n";
  out += "</KeyFile>\n";
  cleanse(hex);
  cleanse(groups);
  return out;
}

Result<bool> NewKeyFile(const std::string& path) {
  Result<std::string> key = TryRandomBytes(32);
  if (!key.ok()) return Errorf("generate key: {}", key.error());
  std::string text = keyFileXML(*key);
  cleanse(*key);
  Result<bool> r = writeNew(path, text);
  cleanse(text);
  return r;
}

}  // namespace rorara::kdbx
