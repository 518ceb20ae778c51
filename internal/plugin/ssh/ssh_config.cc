// Reading ~/.ssh/config: one host per literal name of a Host block, with its address, port,
// user and identity file. Forgiving: a malformed value drops only its own block, since the
// system ssh reads the same file itself.
#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/plugin/ssh/ssh.h"

namespace rorara::plugin::ssh {

namespace {

constexpr size_t kMaxLine = 1 << 20;

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string_view s) { return asciiLower(s); }

struct ConfigBlock {
  std::vector<std::string> patterns;
  std::string host_name, user, identity;
  int64_t port = 0;
  bool invalid = false;
};

void Finish(std::optional<ConfigBlock>& block, const std::string& home,
            std::vector<Profile>& out) {
  if (!block) return;
  if (!block->invalid) {
    for (const std::string& pattern : block->patterns) {
      if (isWildcardPattern(pattern)) continue;
      Profile p;
      p.name = pattern;
      p.host = block->host_name.empty() ? pattern : block->host_name;
      p.port = block->port;
      p.user = block->user;
      p.auth = block->identity.empty() ? "agent" : "key";
      if (!block->identity.empty()) {
        const std::string& id = block->identity;
        if (id == "~") {
          p.key_path = home;
        } else if (id.starts_with("~/")) {
          p.key_path = home + id.substr(1);
        } else {
          p.key_path = id;
        }
      }
      out.push_back(std::move(p));
    }
  }
  block.reset();
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (Blank(s[i]) || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t start = i;
    while (i < s.size() && !(Blank(s[i]) || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

Directive splitDirective(std::string_view line) {
  size_t cut = line.find_first_of(" \t=");
  if (cut == std::string_view::npos) return {std::string(line), ""};
  std::string_view rest = line.substr(cut);
  size_t i = 0;
  while (i < rest.size() && (Blank(rest[i]) || rest[i] == '=')) ++i;
  return {std::string(line.substr(0, cut)), std::string(TrimSpace(rest.substr(i)))};
}

std::pair<std::string, bool> directiveValue(std::string_view value) {
  value = TrimSpace(value);
  size_t quotes = 0;
  for (char c : value) quotes += c == '"';
  if (quotes == 0) {
    std::vector<std::string> words = Words(value);
    return {words.empty() ? "" : words[0], true};
  }
  if (quotes == 2 && value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return {std::string(value.substr(1, value.size() - 2)), true};
  }
  return {"", false};
}

bool isWildcardPattern(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos || pattern.starts_with("!");
}

rorara::Result<std::vector<Profile>> parseSSHConfig(std::string_view data, const std::string& home) {
  std::vector<Profile> out;
  std::optional<ConfigBlock> block;
  bool match_mode = false;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > kMaxLine) return NewError("a line is longer than 1048576 bytes");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    Directive d = splitDirective(line);
    std::string key = Lower(d.keyword);
    if (key == "host") {
      Finish(block, home, out);
      block.emplace();
      block->patterns = Words(d.value);
      match_mode = false;
    } else if (key == "match") {
      Finish(block, home, out);
      match_mode = true;
    } else if (key == "hostname" || key == "port" || key == "user" || key == "identityfile") {
      if (!block || match_mode) continue;
      auto [value, ok] = directiveValue(d.value);
      if (!ok) {
        block->invalid = true;
        continue;
      }
      if (key == "hostname") {
        block->host_name = value;
      } else if (key == "user") {
        block->user = value;
      } else if (key == "identityfile") {
        block->identity = value;
      } else {
        int64_t port = 0;
        bool digits = !value.empty() && value.size() < 10;
        for (char c : value) digits = digits && c >= '0' && c <= '9';
        if (digits) port = std::stoll(value);
        block->port = port;
      }
    }
  }
  Finish(block, home, out);
  return out;
}

rorara::Result<std::vector<Profile>> loadSSHConfig(const std::string& home) {
  std::string path = home + "/.ssh/config";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    if (e == ENOENT) return std::vector<Profile>{};
    return PathErrno("open", path, e);
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return PathErrno("read", path, EIO);
  return parseSSHConfig(buf.str(), home);
}

}  // namespace rorara::plugin::ssh
