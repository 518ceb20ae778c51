// Message identifiers: the ids the daemon issues for the messages it sends, and the ids
// derived from the app server's thread, turn and item ids, which stay the same whether a
// message comes live or is replayed from the saved rollout file.
#include <cctype>

#include "internal/agent/codex/parser.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"

namespace rorara::agent::codex {
namespace {

constexpr std::string_view kMessagePrefix = "kevro-codex-message-";
constexpr std::string_view kSteerPrefix = "kevro-steer-";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool DecimalFromOne(std::string_view s) {
  if (s.empty() || s[0] == '0' || s.size() > 20) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != n) return false;  // past 18446744073709551615
    n = next;
  }
  return n >= 1;
}

bool Hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> NewMessageID() {
  ASSIGN_OR_RETURN(std::string b, TryRandomBytes(16));
  return std::string(kMessagePrefix) + Hex(b);
}

Result<std::string> NewInstanceText() {
  ASSIGN_OR_RETURN(std::string b, TryRandomBytes(26));
  std::string out;
  for (unsigned char c : b) out.push_back(kBase32[c & 31]);  // 256 is a multiple of 32
  return out;
}

bool ownMessageID(std::string_view id) {
  if (id.substr(0, kSteerPrefix.size()) == kSteerPrefix) {
    std::string_view rest = id.substr(kSteerPrefix.size());
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash != 26) return false;
    for (char c : rest.substr(0, dash)) {
      if (kBase32.find(c) == std::string_view::npos) return false;
    }
    return DecimalFromOne(rest.substr(dash + 1));
  }
  if (id.substr(0, kMessagePrefix.size()) == kMessagePrefix) {
    return Hex32(id.substr(kMessagePrefix.size()));
  }
  return false;
}

std::string codexMessageID(std::string_view thread, std::string_view turn, const ThreadItem& item) {
  if (item.type != "userMessage" && item.type != "agentMessage") return {};
  if (item.type == "userMessage") {
    if (ownMessageID(item.clientId)) return item.clientId;
    if (ownMessageID(item.id)) return item.id;
  }
  if (item.id.empty()) return {};
  std::string key;
  key.reserve(thread.size() + turn.size() + item.type.size() + item.id.size() + 3);
  key.append(thread).push_back('\0');
  key.append(turn).push_back('\0');
  key.append(item.type).push_back('\0');
  key.append(item.id);
  return "codex-" + Sha256Hex(key);
}

void normalizeSavedMessageID(std::map<std::string, json::Raw>& record) {
  auto it = record.find("clientId");
  if (it == record.end()) return;
  std::string client;
  if (it->second.text.empty() || it->second.text[0] != '"') return;
  if (json::Decode(it->second.text, client)) return;
  if (!ownMessageID(client)) return;
  record["id"] = it->second;
}

}  // namespace rorara::agent::codex
