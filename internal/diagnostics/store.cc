#include "internal/diagnostics/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/log.h"
#include "internal/diagnostics/lines.h"

namespace rorara::diagnostics {

constexpr auto O = json::kOmitEmpty;

RORARA_JSON_FIELDS(Summary, json::Field("count_24h", &S::count_24h),
                   json::Field("last_severity", &S::last_severity, O),
                   json::Field("last_at", &S::last_at, O), json::Field("store", &S::store),
                   json::Field("dropped", &S::dropped, O), json::Field("file", &S::file, O));

namespace {

constexpr std::chrono::hours kRecentWindow{24};

Error Errno(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// The folder and its missing parents, owner-only.
Error MakeFolder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Errno("mkdir", dir, ENOTDIR);
    return {};
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeFolder(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir", dir, errno);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", dir, errno);
  int rc = ::fchmod(fd, 0700);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Errno("chmod", dir, err);
  return {};
}

Error Rotate(const std::string& current) {
  for (int gen = kGenerations; gen >= 1; --gen) {
    std::string target = fmt::format("{}.{}", current, gen);
    std::string from = gen == 1 ? current : fmt::format("{}.{}", current, gen - 1);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Errno("remove", target, errno);
    if (::rename(from.c_str(), target.c_str()) != 0 && errno != ENOENT) {
      return Errno("rename", from, errno);
    }
  }
  return {};
}

// A current file whose last byte is not a line feed gets one.
void EndTornLine(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      [[maybe_unused]] ssize_t n = ::pwrite(fd, "\n", 1, st.st_size);
    }
  }
  ::close(fd);
}

}  // namespace

Summary OffSummary() {
  diagnostics::Summary s;
  s.store = "off";
  return s;
}

std::string SystemHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

Mask homeMask(std::string home, Mask mask) {
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  std::shared_ptr<RE2> home_re;
  if (!home.empty()) {
    home_re = std::make_shared<RE2>("(?i)" + RE2::QuoteMeta(home) + "([^A-Za-z0-9_.\\-]|$)");
  }
  static const RE2* const wsl = new RE2("(?i)/mnt/[a-z]/Users/[^/\\\\\"':;]+([/\\\\\"':;]|$)");
  return [home_re, mask = std::move(mask)](std::string_view text) {
    std::string out(text);
    if (home_re) RE2::GlobalReplace(&out, *home_re, "~\\1");
    RE2::GlobalReplace(&out, *wsl, "~\\1");
    return mask ? mask(out) : out;
  };
}

std::shared_ptr<Store> Store::Open(const std::string& state_dir, Options options) {
  std::string home = options.home ? *options.home : SystemHome();
  options.mask = homeMask(std::move(home), std::move(options.mask));
  std::string dir = state_dir.empty() ? std::string("incidents") : state_dir + "/incidents";
  std::shared_ptr<Store> s(new Store(std::move(dir), std::move(options)));
  s->writer_ = std::jthread([raw = s.get()](std::stop_token stop) { raw->run(stop); });
  return s;
}

Store::Store(std::string dir, Options options) : dir_(std::move(dir)), opts_(std::move(options)) {}

Store::~Store() { Close(); }

SystemTime Store::now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }

std::string Store::Path() const { return dir_ + "/incidents.jsonl"; }

void Store::Record(const DaemonIncident& incident) {
  auto r = daemonRecord(incident, now(), opts_.version, opts_.mask);
  if (r) enqueue(std::move(*r));
}

void Store::Append(std::vector<diagnostics::Record> records) {
  for (auto& r : records) enqueue(std::move(r));
}

void Store::dropped() {
  std::lock_guard lock(mu_);
  ++dropped_;
}

void Store::enqueue(diagnostics::Record r) {
  if (closed_.load()) return dropped();
  const bool client = r.source == "client";
  if (client && client_pending_.fetch_add(1) + 1 > kMaxClientPending) {
    client_pending_.fetch_sub(1);
    return dropped();
  }
  {
    std::lock_guard lock(queue_mu_);
    if (queue_.size() < kQueueSize && !writer_done_) {
      queue_.push_back(Job{std::move(r), nullptr});
      queue_cv_.notify_all();
      return;
    }
  }
  if (client) client_pending_.fetch_sub(1);
  dropped();
}

void Store::Flush(std::chrono::nanoseconds limit) {
  if (closed_.load()) return;
  auto ack = std::make_shared<std::promise<void>>();
  std::future<void> reached = ack->get_future();
  {
    std::unique_lock lock(queue_mu_);
    bool room =
        queue_cv_.wait_for(lock, limit, [&] { return writer_done_ || queue_.size() < kQueueSize; });
    if (!room || writer_done_) return;
    queue_.push_back(Job{std::nullopt, ack});
    queue_cv_.notify_all();
  }
  reached.wait_for(limit);
}

void Store::Close() {
  std::call_once(close_once_, [this] {
    Flush(std::chrono::seconds(1));
    closed_.store(true);
    writer_.request_stop();
    std::unique_lock lock(queue_mu_);
    queue_cv_.notify_all();
    queue_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return writer_done_; });
    lock.unlock();
    // The writer ended (or is stuck in a write past its second): it holds nothing of ours
    // but this object, so wait for it before the members go.
    if (writer_.joinable()) writer_.join();
  });
}

void Store::run(std::stop_token stop) {
  seed();
  auto handle = [this](Job& job) {
    if (job.ack) {
      job.ack->set_value();
      return;
    }
    write(*job.record);
    if (job.record->source == "client") client_pending_.fetch_sub(1);
  };
  for (;;) {
    Job job;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) break;  // stopped
      job = std::move(queue_.front());
      queue_.pop_front();
      queue_cv_.notify_all();
    }
    handle(job);
  }
  // Stopped: drain what is queued without waiting for more.
  for (;;) {
    Job job;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) {
        writer_done_ = true;
        queue_cv_.notify_all();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    handle(job);
  }
}

void Store::write(const diagnostics::Record& r) {
  if (seen_.count(r.id)) return;
  auto line = json::Encode(r);
  if (!line.ok()) return failed(Errorf("encode incident: {}", line.error()));
  std::string text = std::move(line).value();
  text += '\n';
  if (Error err = appendLine(r.source == "client", text)) return failed(err);
  remember(r.id);
  noted(r);
}

Error Store::appendLine(bool client, std::string_view line) {
  std::lock_guard lock(file_mu_);
  if (Error err = MakeFolder(dir_)) return err;
  std::string path = dir_ + (client ? "/clients.jsonl" : "/incidents.jsonl");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      st.st_size + static_cast<int64_t>(line.size()) > kMaxFileBytes) {
    if (Error err = Rotate(path)) return Errorf("rotate {}: {}", path, err);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", path, errno);
  Error werr;
  if (::fchmod(fd, 0600) != 0) werr = Errno("chmod", path, errno);
  size_t done = 0;
  while (!werr && done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = Errno("write", path, errno);
    } else {
      done += static_cast<size_t>(n);
    }
  }
  Error cerr;
  if (::close(fd) != 0) cerr = Errno("close", path, errno);
  if (werr && cerr) return Errorf("{}; {}", werr, cerr);
  return werr ? werr : cerr;
}

void Store::failed(const Error& err) {
  std::lock_guard lock(mu_);
  ++dropped_;
  health_ = "unavailable";
  if (!reported_) {
    Logf("kevro: incident store {} unavailable, incidents are not kept: {}", dir_, err);
    reported_ = true;
  }
}

void Store::noted(const diagnostics::Record& r) {
  SystemTime t = now();
  std::lock_guard lock(mu_);
  if (health_ != "ok") Logf("kevro: incident store {} writable again", dir_);
  health_ = "ok";
  reported_ = false;
  recent_.push_back(t);
  trimRecentLocked(t);
  last_sev_ = r.severity;
  last_at_ = r.received_at.empty() ? r.at : r.received_at;
}

void Store::remember(const std::string& id) {
  if (!seen_.insert(id).second) return;
  seen_order_.push_back(id);
  if (seen_order_.size() > kSeenIDs) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
}

void Store::trimRecentLocked(SystemTime t) {
  while (!recent_.empty() && t - recent_.front() > kRecentWindow) recent_.pop_front();
  while (recent_.size() > kMaxRecent) recent_.pop_front();
}

void Store::seed() {
  struct Kept {
    std::string id, at, severity;
    SystemTime filed;
  };
  std::vector<Kept> kept;
  for (std::string_view set : kFileSets) {
    std::string current = dir_ + "/" + std::string(set);
    for (int gen = kGenerations; gen >= 0; --gen) {
      std::string path = gen == 0 ? current : fmt::format("{}.{}", current, gen);
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      EachLine(fd, -1, [&](std::string_view line) {
        auto doc = json::Document::Parse(line);
        if (!doc.ok() || !doc->root().IsObject()) return;
        json::Value obj = doc->root();
        std::string f[4];
        static constexpr std::string_view kKeys[] = {"id", "at", "received_at", "severity"};
        for (int i = 0; i < 4; ++i) {
          auto v = obj.Find(kKeys[i]);
          if (!v || v->IsNull()) continue;
          if (!v->IsString()) return;
          f[i] = std::string(v->String());
        }
        if (!ValidSeverity(f[3])) return;
        const std::string& filed_text = f[2].empty() ? f[1] : f[2];
        auto filed = ParseFiledTime(filed_text);
        if (!filed) return;
        kept.push_back(Kept{f[0], filed_text, f[3], *filed});
      });
      ::close(fd);
    }
    EndTornLine(current);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.filed < b.filed; });
  SystemTime t = now();
  std::vector<std::string> ids;
  for (auto it = kept.rbegin(); it != kept.rend() && ids.size() < kSeenIDs; ++it) {
    if (ValidIncidentID(it->id)) ids.push_back(it->id);
  }
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) remember(*it);
  std::lock_guard lock(mu_);
  for (const Kept& k : kept) {
    if (t - k.filed <= kRecentWindow) recent_.push_back(k.filed);
  }
  trimRecentLocked(t);
  if (!kept.empty()) {
    last_sev_ = kept.back().severity;
    last_at_ = kept.back().at;
  }
}

diagnostics::Summary Store::Summary() {
  diagnostics::Summary s;
  SystemTime t = now();
  {
    std::lock_guard lock(mu_);
    trimRecentLocked(t);
    s.count_24h = static_cast<int64_t>(recent_.size());
    s.last_severity = last_sev_;
    s.last_at = last_at_;
    s.store = health_;
    s.dropped = dropped_;
  }
  s.file = Path();
  return s;
}

}  // namespace rorara::diagnostics
