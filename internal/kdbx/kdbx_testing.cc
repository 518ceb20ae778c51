#include "internal/kdbx/kdbx_testing.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/kdbx/internal.h"

namespace rorara::kdbx::testing {

bool HaveCli() { return std::system("keepassxc-cli --version >/dev/null 2>&1") == 0; }

std::pair<int, std::string> Cli(const std::vector<std::string>& args, const std::string& input) {
  char in_name[] = "/tmp/kdbx-cli-in-XXXXXX";
  int in_fd = ::mkstemp(in_name);
  ::write(in_fd, input.data(), input.size());
  ::close(in_fd);
  std::string cmd = "keepassxc-cli";
  for (const std::string& a : args) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + q + "'";
  }
  cmd += std::string(" <") + in_name + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  ::unlink(in_name);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

Error ImportFixture(const std::string& path, const std::string& password) {
  std::string xml = path + ".xml";
  std::ofstream(xml) << R"(<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<KeePassFile><Meta><DatabaseName>fix</DatabaseName></Meta><Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>Root</Name>
<Entry><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID><String><Key>Title</Key><Value>GitHub</Value></String><String><Key>UserName</Key><Value>octo</Value></String><String><Key>Password</Key><Value>hunter2</Value></String><String><Key>otp</Key><Value>otpauth://totp/GitHub:octo?secret=JBSWY3DPEHPK3PXP&amp;period=30&amp;digits=6&amp;issuer=GitHub</Value></String></Entry>
<Group><UUID>AAAAAAAAAAAAAAAAAAAAAw==</UUID><Name>Servers</Name>
<Entry><UUID>AAAAAAAAAAAAAAAAAAAABA==</UUID><String><Key>Title</Key><Value>db1</Value></String><String><Key>UserName</Key><Value>root</Value></String></Entry>
</Group></Group></Root></KeePassFile>
)";
  auto [rc, out] = Cli({"import", "-p", "-t", "100", xml, path}, password + "\n" + password + "\n");
  std::remove(xml.c_str());
  if (rc != 0) return Errorf("keepassxc-cli import: {}", out);
  return {};
}

Error MakeVariant(const std::string& path, const std::string& password, const Variant& v) {
  std::string tmp = path + ".base";
  std::remove(tmp.c_str());
  KDFCost cost{1 << 20, 2, 1};
  Result<bool> made = Create(tmp, password, "", cost);
  if (!made.ok()) return made.error();
  std::ifstream in(tmp, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(tmp.c_str());
  ASSIGN_OR_RETURN(SecretBytes creds, credentials(password, ""));
  ASSIGN_OR_RETURN(std::unique_ptr<Database> db, decode(ss.str(), creds));
  db->minor = v.minor;
  auto le = [](uint64_t x, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(x >> (8 * i));
    return out;
  };
  if (v.kdf == "aes") {
    db->kdf.items = {{0x42, "$UUID", kAesKdfUUID}, {0x05, "R", le(v.rounds, 8)},
                     {0x42, "S", std::string(32, 'x')}};
    db->SetField(kCipherID, kAes256UUID);
  } else if (v.kdf == "argon2id") {
    db->kdf.SetBytes("$UUID", kArgon2idUUID);
  }
  pugi::xml_node root = db->Root().child("Group");
  for (int i = 0; i < v.entries; ++i) {
    pugi::xml_node g = root.child("Group");
    if (i % 100 == 0) {
      g = newGroupNode(*db, root, "Group " + std::to_string(i / 100), 48);
    } else {
      for (pugi::xml_node c : root.children("Group")) g = c;
    }
    pugi::xml_node e = g.prepend_child("Entry");
    e.append_child("UUID").text().set(newUUIDText().c_str());
    std::vector<Value> values = {{"Title", "Entry " + std::to_string(i), false},
                                 {"UserName", "user" + std::to_string(i), false},
                                 {"Password", "secret" + std::to_string(i), true}};
    setEntryValues(e, values);
  }
  reseed(*db);
  ASSIGN_OR_RETURN(std::string bytes, encodeDatabase(*db));
  std::ofstream(path, std::ios::binary) << bytes;
  return {};
}

}  // namespace rorara::kdbx::testing
