#include "internal/server/plugins/plugin_approvals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/secretmask/secretmask.h"

namespace rorara::server {


RORARA_JSON_FIELDS(approvalRecordAnswer, json::Field("decision", &S::decision),
                   json::Field("include_sudo", &S::include_sudo, json::kOmitEmpty),
                   json::Field("include_replace", &S::include_replace, json::kOmitEmpty),
                   json::Field("resolved_at", &S::resolved_at));

RORARA_JSON_FIELDS(approvalRecord, json::Field("approval_id", &S::approval_id),
                   json::Field("kind", &S::kind), json::Field("pane_id", &S::pane_id),
                   json::Field("workspace_id", &S::workspace_id),
                   json::Field("tab_id", &S::tab_id, json::kOmitEmpty), json::Field("plugin", &S::plugin),
                   json::Field("tool", &S::tool), json::Field("provider", &S::provider, json::kOmitEmpty),
                   json::Field("args_sha256", &S::args_sha256),
                   json::Field("card_print", &S::card_print, json::kOmitEmpty),
                   json::Field("policy", &S::policy), json::Field("reason", &S::reason, json::kOmitEmpty),
                   json::Field("run_id", &S::run_id), json::Field("card", &S::card),
                   json::Field("also_needs_scope", &S::also_needs_scope, json::kOmitEmpty),
                   json::Field("workspace_switch", &S::workspace_switch, json::kOmitEmpty),
                   json::Field("links_uncovered", &S::links_uncovered, json::kOmitEmpty),
                   json::Field("created_at", &S::created_at),
                   json::Field("valid_until", &S::valid_until, json::kOmitEmpty),
                   json::Field("phase", &S::phase), json::Field("answer", &S::answer, json::kOmitEmpty));

namespace {

// The record a print hashes, in its fixed member order.
struct printRecord {
  json::Raw event;
  std::string kind;
  std::string secret_key;
  std::string also_needs_scope;
  std::string remember_key;
  std::string origin;
  std::string entry_id;
  static constexpr auto JsonFields() {
    using S = printRecord;
    return std::make_tuple(json::Field("Event", &S::event), json::Field("Kind", &S::kind),
                           json::Field("SecretKey", &S::secret_key),
                           json::Field("AlsoNeedsScope", &S::also_needs_scope),
                           json::Field("RememberKey", &S::remember_key),
                           json::Field("Origin", &S::origin),
                           json::Field("EntryID", &S::entry_id));
  }
};

}  // namespace

std::string argsFingerprint(std::string_view args) { return Sha256Hex(args); }

std::string cardPrintText(agent::Event ev, const cardPrintParts& parts, const std::string& ws,
                          const std::string& tab, uint64_t generation) {
  ev.request_id.clear();
  ev.at = 0;
  ev.workspace_name.clear();
  ev.provider.clear();
  Result<std::string> event = agent::EncodeEvent(ev);
  printRecord rec{.event = json::Raw{event.ok() ? *event : std::string("null")},
                  .kind = parts.kind,
                  .secret_key = parts.secret_key,
                  .also_needs_scope = parts.also_needs_scope,
                  .remember_key = parts.remember_key,
                  // Ids hold no line feed, so the three parts cannot run into each other.
                  .origin = fmt::format("{}\n{}\n{}", ws, tab, generation),
                  .entry_id = parts.entry_id};
  Result<std::string> text = json::Encode(rec);
  return text.ok() ? *text : std::string();
}

std::string cardPrintWith(const agent::Event& ev, const cardPrintParts& parts,
                          const std::string& ws, const std::string& tab, uint64_t generation) {
  return Sha256Hex(cardPrintText(ev, parts, ws, tab, generation));
}

std::string restorePrint(agent::Event ev, const cardPrintParts& parts, const std::string& ws,
                         const std::string& tab) {
  ev.reason.clear();
  return cardPrintWith(ev, parts, ws, tab, 0);
}

agent::Event persistedCard(agent::Event ev) {
  ev.arguments.clear();
  ev.command_line = secretmask::maskSecretText(ev.command_line);
  ev.reason = secretmask::maskSecretText(ev.reason);
  for (agent::PreviewField& f : ev.fields) f.value = secretmask::maskSecretText(f.value);
  return ev;
}

std::string pendingApprovalsPath(const std::string& state_path) {
  if (state_path.empty()) return {};
  std::filesystem::path dir = std::filesystem::path(state_path).parent_path();
  if (dir.empty()) return {};
  return (dir / "pending-approvals.json").string();
}

Error pendingApprovals::write(const std::string& path, std::vector<approvalRecord> records) {
  if (records.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Errorf("remove {}: {}", path, std::strerror(errno));
    }
    return {};
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const approvalRecord& a, const approvalRecord& b) {
                     return a.created_at < b.created_at;
                   });
  ASSIGN_OR_RETURN(std::string text, json::Encode(records, json::EncodeOptions{.indent = 2}));
  // Owner-only from the moment it exists: reasons are never readable by others, even while
  // the file is being written. Not flushed: a crash loses cards, never runs one twice.
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 8 && fd < 0; ++tries) {
    tmp = path + "." + Hex(RandomBytes(6));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Errorf("create a temporary file beside {}: {}", path, std::strerror(errno));
  auto fail = [&](std::string what) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Errorf("{} {}: {}", what, tmp, std::strerror(e));
  };
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return fail("set the mode of");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return {};
}

Error pendingApprovals::update(
    const std::function<void(std::map<std::string, approvalRecord>&)>& change) {
  if (path_.empty()) return {};
  std::lock_guard lock(mu_);
  change(records_);
  std::vector<approvalRecord> all;
  all.reserve(records_.size());
  for (const auto& [id, r] : records_) all.push_back(r);
  if (Error err = write(path_, std::move(all))) {
    Logf("kevro: pending approvals cannot be saved: {}", err);
    return err;
  }
  return {};
}

Error pendingApprovals::add(approvalRecord rec) {
  return update([&](auto& m) { m[rec.approval_id] = std::move(rec); });
}

Error pendingApprovals::markStarted(const std::string& id) {
  return update([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    it->second.phase = "started";
    it->second.answer.reset();
  });
}

Error pendingApprovals::markAnswered(const std::string& id, approvalRecordAnswer answer) {
  return update([&](auto& m) {
    if (auto it = m.find(id); it != m.end()) it->second.answer = std::move(answer);
  });
}

Error pendingApprovals::drop(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  return update([&](auto& m) {
    for (const std::string& id : ids) m.erase(id);
  });
}

Error pendingApprovals::replaceAll(std::vector<approvalRecord> keep) {
  return update([&](auto& m) {
    m.clear();
    for (approvalRecord& r : keep) m[r.approval_id] = std::move(r);
  });
}

std::optional<approvalRecord> pendingApprovals::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<approvalRecord> pendingApprovals::read() {
  if (path_.empty()) return {};
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) Logf("kevro: pending approvals cannot be read: {}", std::strerror(errno));
    return {};
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    Logf("kevro: pending approvals cannot be read: read {}", path_);
    return {};
  }
  std::vector<approvalRecord> out;
  if (Error err = json::Decode(buf.str(), out)) {
    Logf("kevro: pending approvals do not parse, none restored: {}", err);
    return {};
  }
  return out;
}

}  // namespace rorara::server
