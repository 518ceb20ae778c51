// Saved Codex conversations as the person sees them: the workspace listing, the machine's
// inventory and deletion through a short-lived app server, all read from the rollout
// files the Codex CLI writes. Nothing is kept between calls.
#include "internal/agent/codex/saved_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/app_server.h"
#include "internal/agent/codex/rollout.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/codex/wire.h"
#include "internal/agent/contract.h"
#include "internal/fsutil/paths.h"

namespace rorara::agent::codex {
namespace {

constexpr int kListCap = 30;
constexpr size_t kHeadLineMax = 8 * 1024 * 1024;
constexpr int kInventoryEntries = 4096;
constexpr size_t kFolderEntries = 16384;
constexpr int64_t kInventoryIndexBytes = 1048576;

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of a folder, at most max of them in the order read; an error when the folder
// cannot be opened or read.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir, size_t max) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathErrno("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return PathErrno("opendir", dir, e);
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (out.size() < max) {
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{std::string(name), e->d_type};
    if (de.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        de.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                  : S_ISLNK(st.st_mode) ? DT_LNK : DT_CHR;
      }
    }
    out.push_back(std::move(de));
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return PathErrno("readdir", dir, e);
  return out;
}

// Sub-folders (not links to one) in descending name order.
Result<std::vector<std::string>> newestFirstDirs(const std::string& dir) {
  ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(dir, SIZE_MAX));
  std::vector<std::string> out;
  for (DirEntry& e : entries) {
    if (e.type == DT_DIR) out.push_back(std::move(e.name));
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

int64_t modTimeMillis(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Rollout paths newest first, stopping after the day folder that brings the distinct ids
// to bound.
Result<std::vector<std::string>> rolloutFiles(const Context& ctx, const std::string& home,
                                              size_t bound, SessionListingCoverage* coverage) {
  const std::string root = JoinPath(home, "sessions");
  std::vector<std::string> paths;
  Result<std::vector<std::string>> years = newestFirstDirs(root);
  if (!years.ok()) {
    if (const SysError* se = As<SysError>(years.error()); se && se->errnum == ENOENT) return paths;
    return Errorf("codex: walk rollouts: {}", years.error());
  }
  std::set<std::string> ids;
  for (const std::string& y : *years) {
    Result<std::vector<std::string>> months = newestFirstDirs(JoinPath(root, y));
    if (!months.ok()) {
      IncompleteSessionListing(coverage);
      continue;
    }
    for (const std::string& m : *months) {
      Result<std::vector<std::string>> days = newestFirstDirs(JoinPath(JoinPath(root, y), m));
      if (!days.ok()) {
        IncompleteSessionListing(coverage);
        continue;
      }
      for (const std::string& d : *days) {
        if (ctx.Done()) return Errorf("codex: walk rollouts: {}", ctx.Err());
        const std::string day = JoinPath(JoinPath(JoinPath(root, y), m), d);
        Result<std::vector<DirEntry>> entries = ReadDir(day, SIZE_MAX);
        if (!entries.ok()) {
          IncompleteSessionListing(coverage);
          continue;
        }
        std::sort(entries->begin(), entries->end(),
                  [](const DirEntry& a, const DirEntry& b) { return a.name > b.name; });
        for (const DirEntry& e : *entries) {
          std::string id = rolloutIDFromPath(e.name);
          if (id.empty()) continue;
          if (e.type == DT_REG) {
            paths.push_back(JoinPath(day, e.name));
            ids.insert(id);
          } else {
            IncompleteSessionListing(coverage);
          }
        }
        if (ids.size() >= bound) return paths;
      }
    }
  }
  return paths;
}

// The prompt text of an "event_msg" payload, when it is a user prompt.
std::optional<std::string> userPrompt(std::string_view payload) {
  EventMsgPayload ev;
  if (json::Decode(payload, ev) || ev.type != "item_completed") return std::nullopt;
  SavedPromptItem item;
  if (json::Decode(ev.item.text, item)) return std::nullopt;
  std::string type = item.type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type != "usermessage") return std::nullopt;
  std::string text;
  for (const SavedText& t : item.content) {
    if (t.text.empty()) continue;
    if (!text.empty()) text.push_back('\n');
    text += t.text;
  }
  return text;
}

std::map<std::string, SessionIndexEntry> IndexByID(std::vector<SessionIndexEntry> entries) {
  std::map<std::string, SessionIndexEntry> out;
  for (SessionIndexEntry& e : entries) out.try_emplace(e.id, std::move(e));
  return out;
}

int64_t UnixMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SessionSummary summaryFromHead(const std::string& id, const SessionIndexEntry* entry,
                               const RolloutHead& head, const std::string& path) {
  SessionSummary s;
  s.session_id = id;
  s.turns = head.prompts;
  s.capabilities = {"delete_saved"};
  if (entry) s.title = DisplayLine(entry->name, 120);
  if (s.title.empty()) s.title = DisplayLine(head.first_prompt, 120);
  s.updated_at = entry && entry->updated_at != SystemTime{} ? UnixMillis(entry->updated_at)
                                                            : modTimeMillis(path);
  return s;
}

}  // namespace

bool IsThreadID(std::string_view id) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= id.size() || id[at] != '-') return false;
      ++at;
    }
    for (int i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= id.size() || !IsHex(id[at])) return false;
    }
  }
  return at == id.size();
}

std::string folderKey(std::string_view path) { return fsutil::CleanPath(path); }

std::string rolloutIDFromPath(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  constexpr std::string_view kPrefix = "rollout-", kSuffix = ".jsonl";
  if (base.substr(0, kPrefix.size()) != kPrefix || base.size() < kSuffix.size() ||
      base.substr(base.size() - kSuffix.size()) != kSuffix) {
    return {};
  }
  std::string_view stem = base.substr(0, base.size() - kSuffix.size());
  if (stem.size() <= 45) return {};
  std::string_view id = stem.substr(stem.size() - 36);
  if (stem[stem.size() - 37] != '-' || !IsThreadID(id)) return {};
  return std::string(id);
}

std::pair<RolloutHead, HeadResult> readHeadIn(const std::string& path, int64_t max_read,
                                              const FolderMatch& match) {
  RolloutHead head;
  Result<procwait::UniqueFd> fd = openRolloutFile(path);
  if (!fd.ok()) return {head, HeadResult::kUnreadable};
  std::string data;
  data.reserve(64 * 1024);
  char buf[64 * 1024];
  while (static_cast<int64_t>(data.size()) < max_read) {
    size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(max_read - int64_t(data.size())));
    ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  bool matched = false;
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kHeadLineMax) continue;
    RolloutLine rec;
    if (json::Decode(line, rec)) continue;
    if (!matched) {
      if (rec.type != "session_meta") continue;
      SessionMetaPayload meta;
      if (json::Decode(rec.payload.text, meta) || meta.cwd.empty()) {
        return {head, HeadResult::kUnreadable};
      }
      std::optional<std::string> folder = match(meta.cwd);
      if (!folder) return {head, HeadResult::kElsewhere};
      head.folder = std::move(*folder);
      matched = true;
      continue;
    }
    if (rec.type != "event_msg") continue;
    if (std::optional<std::string> prompt = userPrompt(rec.payload.text)) {
      ++head.prompts;
      if (head.first_prompt.empty()) head.first_prompt = std::move(*prompt);
    }
  }
  return {head, matched ? HeadResult::kMatched : HeadResult::kUnreadable};
}

Result<std::pair<std::map<std::string, std::vector<SessionSummary>>, bool>> listSessionsIn(
    const Listing& l, const Context& ctx, const std::vector<std::string>& folders, int limit,
    SessionListingCoverage* coverage) {
  std::map<std::string, std::vector<SessionSummary>> answer;
  bool more = false;
  std::map<std::string, std::string> wanted;
  for (const std::string& f : folders) {
    if (!Blank(f)) wanted[folderKey(f)] = f;
  }
  if (wanted.empty()) return std::make_pair(answer, more);
  SessionIndexRead index;
  RETURN_IF_ERROR(readSessionIndexBounded(l.home, 0, index, ctx));
  std::map<std::string, SessionIndexEntry> names = IndexByID(std::move(index.entries));
  ASSIGN_OR_RETURN(std::vector<std::string> paths,
                   rolloutFiles(ctx, l.home, size_t(l.max_files) + 1, coverage));
  const size_t cap = limit >= 1 && limit <= kListCap ? size_t(limit) : size_t(kListCap);
  std::set<std::string> seen;
  int read = 0;
  FolderMatch match = [&](const std::string& cwd) -> std::optional<std::string> {
    if (auto it = wanted.find(folderKey(cwd)); it != wanted.end()) return it->second;
    return std::nullopt;
  };
  for (const std::string& path : paths) {
    if (ctx.Done()) return Errorf("codex: list sessions: {}", ctx.Err());
    std::string id = rolloutIDFromPath(path);
    if (id.empty() || !seen.insert(id).second) continue;
    if (read >= l.max_files) {
      more = true;
      break;
    }
    auto [head, result] = readHeadIn(path, l.max_read, match);
    ++read;
    if (result == HeadResult::kMatched) {
      std::vector<SessionSummary>& list = answer[head.folder];
      if (list.size() < cap) {
        auto it = names.find(id);
        list.push_back(summaryFromHead(id, it == names.end() ? nullptr : &it->second, head, path));
      } else {
        more = true;
      }
    } else if (result == HeadResult::kUnreadable) {
      IncompleteSessionListing(coverage);
    }
  }
  for (auto& [folder, list] : answer) {
    std::stable_sort(list.begin(), list.end(), [](const SessionSummary& a, const SessionSummary& b) {
      return a.updated_at > b.updated_at;
    });
  }
  return std::make_pair(answer, more);
}

namespace {

struct InventoryWalk {
  const Context& ctx;
  int budget = kInventoryEntries;
  ConversationInventory& inv;
  std::vector<std::string> paths;

  void walk(const std::string& dir) {
    if (ctx.Done() || budget <= 0) {
      inv.truncated = true;
      return;
    }
    Result<std::vector<DirEntry>> entries = ReadDir(dir, kFolderEntries + 1);
    if (!entries.ok()) {
      inv.incomplete = true;
      return;
    }
    if (entries->size() > kFolderEntries) {
      entries->resize(kFolderEntries);
      inv.truncated = true;
    }
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name > b.name; });
    if (size_t(budget) < entries->size()) {
      entries->resize(size_t(budget));
      inv.truncated = true;
    }
    budget -= int(entries->size());
    for (const DirEntry& e : *entries) {
      if (ctx.Done()) return;
      const std::string path = JoinPath(dir, e.name);
      if (e.type == DT_DIR) {
        walk(path);
      } else if (e.type == DT_REG && !rolloutIDFromPath(e.name).empty()) {
        paths.push_back(path);
      } else {
        inv.incomplete = true;  // a link, a stray file, a device
      }
    }
  }
};

}  // namespace

Result<ConversationInventory> listConversations(const Listing& l, const Context& ctx) {
  ConversationInventory inv;
  inv.source = "codex_home_sessions";
  const std::string root = JoinPath(l.home, "sessions");
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return inv;
    return NewError("Codex history root is unavailable");
  }
  if (!S_ISDIR(st.st_mode)) return NewError("Codex history root is unavailable");
  SessionIndexRead index;
  if (readSessionIndexBounded(l.home, kInventoryIndexBytes, index, ctx)) {
    inv.incomplete = true;
    index.entries.clear();
  }
  if (index.incomplete) inv.incomplete = true;
  if (index.truncated) inv.truncated = true;
  std::map<std::string, SessionIndexEntry> names = IndexByID(std::move(index.entries));
  InventoryWalk w{ctx, kInventoryEntries, inv, {}};
  w.walk(root);
  if (ctx.Done()) return ctx.Err();
  std::sort(w.paths.rbegin(), w.paths.rend());
  std::set<std::string> seen;
  FolderMatch any = [](const std::string& cwd) -> std::optional<std::string> { return cwd; };
  for (const std::string& path : w.paths) {
    if (ctx.Done()) return ctx.Err();
    std::string id = rolloutIDFromPath(path);
    if (!seen.insert(id).second) continue;
    if (inv.conversations.size() >= size_t(l.max_files)) {
      inv.truncated = true;
      break;
    }
    auto [head, result] = readHeadIn(path, l.max_read, any);
    std::string folder;
    if (result != HeadResult::kMatched) {
      inv.incomplete = true;
      head = RolloutHead{};
    } else {
      auto [clean, ok] = SanitizeFolder(head.folder);
      if (ok) {
        folder = std::move(clean);
      } else {
        inv.incomplete = true;
      }
    }
    auto it = names.find(id);
    SessionSummary s = summaryFromHead(id, it == names.end() ? nullptr : &it->second, head, path);
    SavedCodexConversation c;
    c.session_id = id;
    c.title = s.title;
    c.folder = std::move(folder);
    c.updated_at = std::max(s.updated_at, modTimeMillis(path));
    inv.conversations.push_back(std::move(c));
  }
  if (inv.truncated) inv.incomplete = true;
  std::stable_sort(inv.conversations.begin(), inv.conversations.end(),
                   [](const SavedCodexConversation& a, const SavedCodexConversation& b) {
                     return a.updated_at > b.updated_at;
                   });
  return inv;
}

bool recordedInOneOf(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    if (Blank(f)) continue;
    const std::string key = folderKey(f);
    FolderMatch same = [&](const std::string& cwd) -> std::optional<std::string> {
      if (folderKey(cwd) == key) return key;
      return std::nullopt;
    };
    if (readHeadIn(path, 262144, same).second == HeadResult::kMatched) return true;
  }
  return false;
}

bool IsRolloutNotReady(const Error& err) {
  const RPCError* e = AsRPCError(err);
  if (!e || e->code != -32603) return false;
  std::string msg = e->message;
  std::transform(msg.begin(), msg.end(), msg.begin(), [](unsigned char c) { return std::tolower(c); });
  return msg.find("rollout") != std::string::npos && msg.find("is empty") != std::string::npos;
}

// The adapter's operations.

Listing Adapter::listing() const { return Listing{home()}; }

Result<SessionList> Adapter::ListSessions(const Context& ctx, const std::string& cwd, int limit) {
  return ListSessionsCovered(ctx, cwd, limit, nullptr);
}

Result<SessionList> Adapter::ListSessionsCovered(const Context& ctx, const std::string& cwd,
                                                 int limit, SessionListingCoverage* coverage) {
  ASSIGN_OR_RETURN(auto in, listSessionsIn(listing(), ctx, {cwd}, limit, coverage));
  SessionList out;
  out.more = in.second;
  if (auto it = in.first.find(cwd); it != in.first.end()) out.sessions = std::move(it->second);
  return out;
}

Result<SessionListIn> Adapter::ListSessionsIn(const Context& ctx,
                                              const std::vector<std::string>& folders,
                                              int limit) {
  ASSIGN_OR_RETURN(auto in, listSessionsIn(listing(), ctx, folders, limit, nullptr));
  return SessionListIn{std::move(in.first), in.second};
}

Result<ConversationInventory> Adapter::ListConversations(const Context& ctx) {
  return listConversations(listing(), ctx);
}

namespace {

// initialize and initialized over a short-lived app server.
Error Handshake(const Adapter& a, const Context& ctx, StdioTransport& tr, std::string_view what) {
  InitializeParams init;
  init.clientInfo = a.clientInfo();
  init.capabilities.text = "null";
  InitializeResult ignored;
  if (Error err = tr.CallJSON(ctx, "initialize", init, &ignored)) {
    return Errorf("{}initialize: {}", what, err);
  }
  if (Error err = tr.Notify("initialized")) return Errorf("{}initialized: {}", what, err);
  return {};
}

}  // namespace

Error Adapter::DeleteSavedSession(const Context& ctx, const std::vector<std::string>& folders,
                                  const std::string& session_id) {
  if (!IsThreadID(session_id) || folders.empty()) {
    return NewError("codex: invalid saved session identity");
  }
  Result<std::string> path = findRollout(home(), session_id, ctx);
  if (!path.ok()) {
    if (Is(path.error(), ErrRolloutNotFound)) {
      return Errorf("codex: saved session is absent: {}", ErrSavedSessionNotFound);
    }
    return Errorf("codex: find saved session: {}", path.error());
  }
  if (!recordedInOneOf(*path, folders)) {
    return Errorf("codex: saved session is not in this workspace: {}", ErrSavedSessionNotFound);
  }
  Result<ShortLived> sl = startShortLived(*this, ctx);
  if (!sl.ok()) return Errorf("codex: start app-server for deletion: {}", sl.error());
  auto stop = [&] { stopRefreshServer(ctx, *sl->tr, *sl->server.group, *sl->server.waiter); };
  if (Error err = Handshake(*this, ctx, *sl->tr, "codex: deletion ")) {
    stop();
    return err;
  }
  json::Raw raw;
  Result<std::string> params = json::Encode(ThreadDeleteParams{session_id});
  Error deleted = sl->tr->Call(ctx, "thread/delete", params.ok() ? *params : "{}", &raw);
  stop();
  Result<std::string> again = findRollout(home(), session_id, ctx);
  const bool gone = !again.ok() && Is(again.error(), ErrRolloutNotFound);
  if (gone && !deleted) return {};
  if (gone) {
    return Errorf(
        "codex: deletion response failed after saved conversation disappeared; review Codex "
        "state: {}",
        deleted);
  }
  if (!again.ok()) return Errorf("codex: cannot verify deletion: {}", again.error());
  if (deleted) return Errorf("codex: deletion failed and saved conversation remains: {}", deleted);
  return NewError(
      "codex: deletion was acknowledged but saved conversation remains; deletion not verified");
}

Error Adapter::SetThreadName(const Context& ctx, const std::string& session_id,
                             const std::string& name) {
  if (session_id.empty()) return NewError("codex: cannot rename a thread without a session id");
  if (ctx.Done()) return ctx.Err();
  Result<ShortLived> sl = startShortLived(*this, ctx);
  if (!sl.ok()) return Errorf("codex: rename thread: {}", sl.error());
  Error err = Handshake(*this, ctx, *sl->tr, "codex: rename thread: ");
  if (!err) {
    Result<std::string> params = json::Encode(ThreadSetNameParams{session_id, name});
    if (Error e = sl->tr->Call(ctx, "thread/name/set", params.ok() ? *params : "{}", nullptr)) {
      err = Errorf("codex: rename thread: {}: {}", "thread/name/set", e);
    }
  }
  stopRefreshServer(ctx, *sl->tr, *sl->server.group, *sl->server.waiter);
  return err;
}

}  // namespace rorara::agent::codex
