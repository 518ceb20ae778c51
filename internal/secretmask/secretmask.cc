#include "internal/secretmask/secretmask.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <vector>

#include "internal/base/text.h"

namespace rorara::secretmask {

namespace {

constexpr std::string_view kMaskedSegment = "kevro-masked-segment";
constexpr std::string_view kCut = "\xe2\x80\xa6";  // …

constexpr std::array<std::string_view, 8> kTokenPrefixes = {"sk-",   "ghp_",  "github_pat_", "gho_",
                                                            "xoxb-", "xoxp-", "akia",        "eyj"};

constexpr std::array<std::string_view, 26> kCredentialWords = {
    "pass", "password",      "passwd", "passphrase", "pwd",         "pw",     "pat",
    "auth", "authorization", "bearer", "cookie",     "key",         "apikey", "session",
    "jwt",  "token",         "secret", "credential", "credentials", "cred",   "creds",
    "sig",  "signature",     "pin",    "otp",        "hmac"};
constexpr std::array<std::string_view, 14> kCountWords = {
    "max", "min",   "num",    "total",  "limit",      "budget",  "count",
    "per", "input", "output", "prompt", "completion", "context", "sort"};
constexpr std::array<std::string_view, 18> kCredentialParts = {
    "password",  "passphrase", "passwd",      "passcode",   "secret",    "apikey",
    "accesskey", "authkey",    "privatekey",  "credential", "bearer",    "cookie",
    "jwt",       "sessionid",  "accesstoken", "apitoken",   "authtoken", "refreshtoken"};
constexpr std::array<std::string_view, 20> kSchemeProse = {"token",
                                                           "tokens",
                                                           "auth",
                                                           "authentication",
                                                           "authorization",
                                                           "scheme",
                                                           "credentials",
                                                           "required",
                                                           "header",
                                                           "realm",
                                                           "and",
                                                           "or",
                                                           "the",
                                                           "is",
                                                           "was",
                                                           "of",
                                                           "a",
                                                           "an",
                                                           "for",
                                                           "to"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view View(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

// Lower-case words of a name split at "-", ".", "_" and lower-to-upper case changes.
std::vector<std::string> NameWords(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  std::vector<std::string> words;
  std::string cur;
  char prev = 0;
  for (char c : name) {
    if (c == '-' || c == '.' || c == '_') {
      if (!cur.empty()) words.push_back(Lower(cur));
      cur.clear();
      prev = 0;
      continue;
    }
    if (std::isupper(static_cast<unsigned char>(c)) &&
        std::islower(static_cast<unsigned char>(prev)) && !cur.empty()) {
      words.push_back(Lower(cur));
      cur.clear();
    }
    cur += c;
    prev = c;
  }
  if (!cur.empty()) words.push_back(Lower(cur));
  return words;
}

// Replaces every match of re in text through fn (the whole match and its groups).
template <class Fn>
std::string ReplaceEach(std::string_view text, const RE2& re, int groups, Fn fn) {
  std::string out;
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups) + 1);
  re2::StringPiece input = Piece(text);
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), groups + 1)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += fn(m);
    size_t end = start + m[0].size();
    if (end == start) {  // an empty match moves on by one byte
      if (end < text.size()) out += text[end];
      end += 1;
    }
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string MaskPairs(std::string_view text) {
  static const RE2* const pair = new RE2("([\"']?)([A-Za-z0-9_.-]+)([\"']?)\\s*([=:])");
  std::string out;
  size_t write = 0;
  re2::StringPiece m[5];
  re2::StringPiece input = Piece(text);
  size_t pos = 0;
  while (pos < text.size() && pair->Match(input, pos, text.size(), RE2::UNANCHORED, m, 5)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t after = start + m[0].size();
    pos = after;
    if (start < write) continue;
    bool name_quoted = !m[1].empty() && !m[3].empty();
    size_t v = after;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    size_t vstart = v, vend = v;
    bool value_quoted = false;
    if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
      size_t close = text.find(text[v], v + 1);
      if (close != std::string_view::npos) {
        vstart = v + 1;
        vend = close;
        value_quoted = true;
      }
    }
    if (!value_quoted) {
      vend = text.find_first_of(" \t\n\"'&,;", v);
      if (vend == std::string_view::npos) vend = text.size();
    }
    std::string_view value = text.substr(vstart, vend - vstart);
    if (value.empty() || value == kMask || !textCredentialName(View(m[2]))) continue;
    if (View(m[4]) == ":" && !name_quoted && !value_quoted && !credentialShaped(value)) continue;
    out.append(text.substr(write, vstart - write));
    out += kMask;
    write = vend;
    pos = std::max(pos, vend);
  }
  out.append(text.substr(write));
  return out;
}

}  // namespace

bool tokenPrefix(std::string_view word) {
  std::string lower = Lower(word);
  for (std::string_view p : kTokenPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

bool namedCredential(std::string_view name, bool plural) {
  std::vector<std::string> words = NameWords(name);
  for (const std::string& w : words) {
    if (In(kCredentialWords, w)) return true;
  }
  if (plural) {
    bool counted = std::any_of(words.begin(), words.end(),
                               [](const std::string& w) { return In(kCountWords, w); });
    bool has = std::any_of(words.begin(), words.end(),
                           [](const std::string& w) { return w == "tokens" || w == "keys"; });
    if (has && !counted) return true;
  }
  std::string flat;
  for (char c : name) {
    if (c != '-' && c != '_' && c != '.')
      flat += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view part : kCredentialParts) {
    if (flat.find(part) != std::string::npos) return true;
  }
  for (std::string_view drop : {"tokenizer", "tokenize", "tokens"}) {
    for (size_t at; (at = flat.find(drop)) != std::string::npos;) flat.erase(at, drop.size());
  }
  return flat.find("token") != std::string::npos;
}

bool textCredentialName(std::string_view name) {
  if (!namedCredential(name, true)) return false;
  static const RE2* const key_word = new RE2("(?i)(?:^|[_.-])keys?(?:[_.-]|$)");
  static const RE2* const key_only = new RE2(
      "(?i)^(?:(?:api|secret|access|private|auth|client|license|signing|encryption)[_.-])?keys?$");
  std::string changed(name);
  RE2::GlobalReplace(&changed, *key_word, "-");
  if (changed == name) return true;
  if (namedCredential(changed, true)) return true;
  return RE2::FullMatch(Piece(name), *key_only);
}

bool credentialShaped(std::string_view word) {
  if (word.size() >= 16) return true;
  bool digit = false, letter = false;
  for (size_t i = 0; i < word.size();) {
    DecodedRune d = DecodeRune(word.substr(i));
    if (d.rune >= '0' && d.rune <= '9') digit = true;
    if (IsLetter(d.rune)) letter = true;
    i += std::max<size_t>(1, d.size);
  }
  return digit && letter;
}

bool looksLikeBasicCredential(std::string_view word) {
  if (word.size() < 8) return false;
  for (char c : word) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' ||
          c == '_' || c == '-')) {
      return false;
    }
  }
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '=') return true;
    if (i > 0 && std::isupper(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool opaque(std::string_view word) {
  if (word.size() < 24) return false;
  if (word.find_first_of(" /\\.$:{}") != std::string_view::npos) return false;
  bool digit = false, letter = false;
  for (char c : word) {
    if (std::isdigit(static_cast<unsigned char>(c))) digit = true;
    if (std::isalpha(static_cast<unsigned char>(c))) letter = true;
  }
  return digit && letter;
}

std::string maskSecretText(std::string_view text) {
  static const RE2* const auth = new RE2(
      "(?i)\\b(authorization\\s*[:=]\\s*)(?:(?:bearer|basic|token|digest|negotiate)\\s+)?"
      "[^\\s\"',;]+");
  static const RE2* const scheme = new RE2("(?i)\\b(bearer|basic)(\\s+)([^\\s\"',;]+)");
  static const RE2* const word = new RE2("[A-Za-z0-9_-]+(?:\\.[A-Za-z0-9_-]+)*");
  std::string s = ReplaceEach(text, *auth, 1, [](const std::vector<re2::StringPiece>& m) {
    return std::string(View(m[1])) + std::string(kMask);
  });
  s = ReplaceEach(s, *scheme, 3, [](const std::vector<re2::StringPiece>& m) {
    std::string_view value = View(m[3]);
    if (In(kSchemeProse, Lower(value)) || value == kMask) return std::string(View(m[0]));
    if (Lower(View(m[1])) == "basic" && !looksLikeBasicCredential(value)) {
      return std::string(View(m[0]));
    }
    return std::string(View(m[1])) + std::string(View(m[2])) + std::string(kMask);
  });
  s = MaskPairs(s);
  return ReplaceEach(s, *word, 0, [](const std::vector<re2::StringPiece>& m) {
    std::string_view w = View(m[0]);
    if (tokenPrefix(w) && credentialShaped(w)) return std::string(kMask);
    return std::string(w);
  });
}

std::pair<std::string_view, std::string_view> splitURLTail(std::string_view matched) {
  size_t end = matched.size();
  while (end > 0) {
    char c = matched[end - 1];
    if (c != ')' && c != ']') break;
    char open = c == ')' ? '(' : '[';
    std::string_view upto = matched.substr(0, end);
    auto opens = std::count(upto.begin(), upto.end(), open);
    auto closes = std::count(upto.begin(), upto.end(), c);
    if (opens >= closes) break;
    --end;
  }
  return {matched.substr(0, end), matched.substr(end)};
}

std::optional<std::string> safeMCPURL(std::string_view url) {
  if (url.empty()) return std::nullopt;
  std::string text(url);
  for (size_t at; (at = text.find(kMask)) != std::string::npos;) {
    text.replace(at, kMask.size(), kMaskedSegment);
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  bool had_query = u.has_query();
  std::vector<std::string> segs;
  bool changed = false;
  for (auto seg : u.segments()) {
    std::string s(seg);
    if (!s.empty() && (tokenPrefix(s) || opaque(s))) {
      s = kMaskedSegment;
      changed = true;
    }
    segs.push_back(std::move(s));
  }
  if (changed) {
    auto out = u.segments();
    out.assign(segs.begin(), segs.end());
  }
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  std::string shown(u.buffer());
  for (size_t at; (at = shown.find(kMaskedSegment)) != std::string::npos;) {
    shown.replace(at, kMaskedSegment.size(), kMask);
  }
  if (had_query) shown += kCut;  // "?…" once the "?" is put back below
  if (had_query) shown.insert(shown.size() - kCut.size(), "?");
  return shown;
}

std::string scrubURLs(std::string_view text) {
  static const RE2* const url = new RE2("(?i)\\b[a-z][a-z0-9+.\\-]*://[^\\s\"'<>]+");
  return ReplaceEach(text, *url, 0, [](const std::vector<re2::StringPiece>& m) {
    auto [addr, tail] = splitURLTail(View(m[0]));
    auto shown = safeMCPURL(addr);
    return (shown ? *shown : std::string(kCut)) + std::string(tail);
  });
}

std::string MaskSecretText(std::string_view text) { return maskSecretText(scrubURLs(text)); }

}  // namespace rorara::secretmask
