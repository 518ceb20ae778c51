#include "internal/git/read.h"

#include <charconv>

#include "internal/base/text.h"

namespace rorara::git {

NetResult readRaw(const Context& ctx, const std::string& top, const Args& args) {
  Args full(std::begin(readPrefix), std::end(readPrefix));
  full.insert(full.end(), args.begin(), args.end());
  return runNetLimit(ctx, localTimeout, top, actionEnv(), readLimit, nullptr, full);
}

void appendDiffFlags(Args& args) {
  args.insert(args.end(), std::begin(diffFlags), std::end(diffFlags));
}

Result<std::string> readGit(const Context& ctx, const std::string& top, const Args& args) {
  NetResult r = readRaw(ctx, top, args);
  if (r.error) return r.error;
  if (r.exit_code != 0) return NewCommandError(gitMessage(r.err));
  return std::move(r.out);
}

Result<ReadOutput> readGitCapped(const Context& ctx, const std::string& top, const Args& args) {
  NetResult r = readRaw(ctx, top, args);
  // A capped run is judged by its output alone, not by its exit code.
  if (r.error && Is(r.error, errOutputCap)) return ReadOutput{std::move(r.out), true};
  if (r.error) return r.error;
  if (r.exit_code != 0) return NewCommandError(gitMessage(r.err));
  return ReadOutput{std::move(r.out), false};
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

namespace {

int64_t Count(std::string_view field) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return v;
}

}  // namespace

std::vector<numstatEntry> parseNumstat(std::string_view out) {
  std::vector<std::string_view> pieces = Split(out, '\0');
  std::vector<numstatEntry> entries;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    size_t t1 = piece.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = piece.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view a = piece.substr(0, t1), r = piece.substr(t1 + 1, t2 - t1 - 1);
    std::string_view path = piece.substr(t2 + 1);
    numstatEntry e;
    if (a == "-" && r == "-") {
      e.binary = true;
    } else {
      e.added = Count(a);
      e.removed = Count(r);
    }
    if (!path.empty()) {
      e.path = std::string(path);
    } else {
      if (i + 2 >= pieces.size()) break;
      e.oldPath = std::string(pieces[i + 1]);
      e.path = std::string(pieces[i + 2]);
      i += 2;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace rorara::git
