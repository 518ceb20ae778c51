#include "internal/server/workspaces/git_refresh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/base/log.h"
#include "internal/git/repo.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using namespace std::chrono_literals;
using state::GitInfo;

// The store side of the refresher, recording what it is asked.
class FakeStore : public gitStore {
 public:
  void Add(const std::string& id, const std::string& cwd, const std::vector<std::string>& panes) {
    state::Workspace w{.id = id, .name = id, .cwd = cwd};
    state::Tab tab{.id = "t_" + id};
    for (const auto& p : panes) tab.panes.push_back(state::Pane{.id = p, .kind = "terminal"});
    w.tabs = {tab};
    std::lock_guard lock(mu_);
    state_.workspaces.push_back(w);
  }
  state::Workspace Get(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const auto& w : state_.workspaces) {
      if (w.id == id) return w;
    }
    return {};
  }
  int origin_sets() {
    std::lock_guard lock(mu_);
    return origin_sets_;
  }

  state::StateSnapshot SnapshotRev() override {
    std::lock_guard lock(mu_);
    return {state_, 1};
  }
  bool SetWorkspaceFolderMissing(const std::string& id, bool missing) override {
    return Change(id, [&](state::Workspace& w) {
      return std::exchange(w.folder_missing, missing) != missing;
    });
  }
  bool SetWorkspaceGit(const std::string& id, const std::optional<GitInfo>& git) override {
    return Change(id, [&](state::Workspace& w) { return std::exchange(w.git, git) != git; });
  }
  bool SetWorkspaceOrigin(const std::string& id, const std::string& origin,
                          const std::string& url) override {
    {
      std::lock_guard lock(mu_);
      ++origin_sets_;
    }
    return Change(id, [&](state::Workspace& w) {
      bool changed = w.origin != origin || w.origin_url != url;
      w.origin = origin;
      w.origin_url = url;
      return changed;
    });
  }

 private:
  template <class F>
  bool Change(const std::string& id, F f) {
    std::lock_guard lock(mu_);
    for (auto& w : state_.workspaces) {
      if (w.id == id) return f(w);
    }
    return false;
  }
  std::mutex mu_;
  state::State state_;
  int origin_sets_ = 0;
};

class Refresher : public ::testing::Test {
 protected:
  Refresher() {
    char tmpl[] = "/tmp/rorara_refresh_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Refresher() override {
    if (r_) r_->stop();
    std::filesystem::remove_all(dir_);
  }
  std::string Folder(const std::string& name) {
    std::string f = dir_ + "/" + name;
    std::filesystem::create_directories(f);
    return f;
  }
  void Make(gitRefresher::Reader read, std::set<std::string> live = {},
            std::chrono::nanoseconds timeout = 5s) {
    r_ = nullptr;
    auto store = std::make_unique<FakeStore>();
    store_ = store.get();
    r_ = std::make_unique<gitRefresher>(
        std::move(store), [live] { return live; }, std::move(read), [this] { ++broadcasts_; },
        timeout);
  }

  std::string dir_;
  FakeStore* store_ = nullptr;
  std::unique_ptr<gitRefresher> r_;
  std::atomic<int> broadcasts_{0};
};

GitInfo Facts(const std::string& branch) { return GitInfo{.branch = branch, .worktrees = 1}; }

TEST_F(Refresher, TicksReadLiveWorkspacesInFullAndEveryFolderAndOrigin) {
  std::mutex mu;
  std::vector<std::string> reads;
  Make(
      [&](const Context&, const std::string& folder) -> Result<std::optional<GitInfo>> {
        std::lock_guard lock(mu);
        reads.push_back(folder);
        return std::optional<GitInfo>(Facts("main"));
      },
      {"p_live"});
  r_->readOrigin = [](const Context&,
                      const std::string& folder) -> Result<std::optional<git::Origin>> {
    return std::optional<git::Origin>(
        git::Origin{"h/" + folder.substr(folder.rfind('/') + 1), "u"});
  };
  std::string live = Folder("live"), idle = Folder("idle"), gone = dir_ + "/gone";
  store_->Add("w_live", live, {"p_live"});
  store_->Add("w_idle", idle, {"p_idle"});
  store_->Add("w_gone", gone, {});
  store_->Add("w_none", "", {});

  EXPECT_TRUE(r_->refreshAll());
  EXPECT_EQ(broadcasts_, 1);
  EXPECT_EQ(reads, std::vector<std::string>{live});
  EXPECT_EQ(store_->Get("w_live").git, Facts("main"));
  EXPECT_FALSE(store_->Get("w_idle").git.has_value());
  EXPECT_FALSE(store_->Get("w_live").folder_missing);
  EXPECT_TRUE(store_->Get("w_gone").folder_missing);
  EXPECT_EQ(store_->Get("w_idle").origin, "h/idle");
  EXPECT_EQ(store_->origin_sets(), 3) << "every workspace with a folder";

  // Nothing changed: no broadcast.
  EXPECT_FALSE(r_->refreshAll());
  EXPECT_EQ(broadcasts_, 1);

  // The folder is back: the flag goes at the next tick.
  Folder("gone");
  EXPECT_TRUE(r_->refreshAll());
  EXPECT_FALSE(store_->Get("w_gone").folder_missing);

  // A trigger reads a workspace without live panes at once, without a folder check.
  std::filesystem::remove_all(idle);
  EXPECT_TRUE(r_->refreshOne("w_idle"));
  EXPECT_EQ(store_->Get("w_idle").git, Facts("main"));
  EXPECT_FALSE(store_->Get("w_idle").folder_missing);
  // Unknown workspaces and workspaces without a folder: nothing, no broadcast.
  int before = broadcasts_;
  EXPECT_FALSE(r_->refreshOne("w_unknown"));
  EXPECT_FALSE(r_->refreshOne("w_none"));
  EXPECT_EQ(broadcasts_, before);
}

TEST_F(Refresher, FailedReadsKeepTheFactsAndSlowOriginReadsKeepTheOrigin) {
  std::atomic<bool> fail{false};
  Make(
      [&](const Context&, const std::string&) -> Result<std::optional<GitInfo>> {
        if (fail) return NewError("git status in w: boom");
        return std::optional<GitInfo>(Facts("main"));
      },
      {"p"}, 300ms);
  enum Mode { kFound, kNone, kStopped, kSlow };
  std::atomic<Mode> mode{kFound};
  r_->readOrigin = [&](const Context& ctx,
                       const std::string&) -> Result<std::optional<git::Origin>> {
    switch (mode.load()) {
      case kFound:
        return std::optional<git::Origin>(git::Origin{"h/o/r", "https://h/o/r"});
      case kNone:
        return std::optional<git::Origin>();
      case kStopped:
        return Errorf("stopped: {}", ErrDeadlineExceeded);
      case kSlow:
        ctx.WaitFor(10s);  // past the refresher's limit, then it says none
        return std::optional<git::Origin>();
    }
    return std::optional<git::Origin>();
  };
  std::string w = Folder("w");
  store_->Add("w_1", w, {"p"});
  ASSERT_TRUE(r_->refreshOne("w_1"));
  EXPECT_EQ(store_->Get("w_1").origin_url, "https://h/o/r");

  fail = true;
  mode = kStopped;
  {
    LogCapture logs;
    EXPECT_FALSE(r_->refreshOne("w_1"));
    EXPECT_TRUE(logs.Contains("kevro: read git state of " + w + ": git status in w: boom"))
        << ::testing::PrintToString(logs.lines());
  }
  EXPECT_EQ(store_->Get("w_1").git, Facts("main"));
  EXPECT_EQ(store_->Get("w_1").origin, "h/o/r");

  mode = kSlow;
  EXPECT_FALSE(r_->refreshOne("w_1"));
  EXPECT_EQ(store_->Get("w_1").origin, "h/o/r");

  // A removed origin clears both values.
  fail = false;
  mode = kNone;
  EXPECT_TRUE(r_->refreshOne("w_1"));
  EXPECT_EQ(store_->Get("w_1").origin, "");
  EXPECT_EQ(store_->Get("w_1").origin_url, "");
}

TEST_F(Refresher, SeventeenTriggersDuringARefreshRunSixteenInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> reads;
  Make([&](const Context&, const std::string& folder) -> Result<std::optional<GitInfo>> {
    std::unique_lock lock(mu);
    reads.push_back(folder.substr(folder.rfind('/') + 1));
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::optional<GitInfo>();  // the same as stored: nothing changes
  });
  for (int i = 0; i < 5; ++i)
    store_->Add("w" + std::to_string(i), Folder("f" + std::to_string(i)), {});
  std::thread loop([&] { r_->run(0s); });

  ASSERT_TRUE(r_->trigger("w0"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !reads.empty(); });
  }
  // The loop is busy with w0: sixteen wait in the queue, the seventeenth is dropped.
  std::vector<std::string> want = {"f0"};
  for (int i = 0; i < 16; ++i) {
    std::string id = "w" + std::to_string(1 + i % 4);
    EXPECT_TRUE(r_->trigger(id)) << i;
    want.push_back("f" + std::to_string(1 + i % 4));
  }
  EXPECT_FALSE(r_->trigger("w0"));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (reads.size() >= want.size()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);  // a dropped trigger would show up here
  r_->stop();
  loop.join();
  EXPECT_EQ(reads, want);
  EXPECT_EQ(broadcasts_, 0) << "nothing changed";
}

TEST_F(Refresher, AtMostFourWorkspacesAtOnceAndStopEndsReads) {
  std::atomic<int> active{0}, most{0};
  std::set<std::string> live;
  for (int i = 0; i < 12; ++i) live.insert("p" + std::to_string(i));
  Make(
      [&](const Context& ctx, const std::string&) -> Result<std::optional<GitInfo>> {
        int now = ++active;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        ctx.WaitFor(200ms);
        --active;
        return std::optional<GitInfo>(Facts("main"));
      },
      live);
  for (int i = 0; i < 12; ++i) {
    store_->Add("w" + std::to_string(i), Folder("f" + std::to_string(i)),
                {"p" + std::to_string(i)});
  }
  EXPECT_TRUE(r_->refreshAll());
  EXPECT_LE(most, 4);
  EXPECT_GT(most, 1) << "the workspaces are read side by side";
  EXPECT_EQ(broadcasts_, 1) << "one broadcast for the whole tick";
  for (int i = 0; i < 12; ++i) EXPECT_EQ(store_->Get("w" + std::to_string(i)).git, Facts("main"));

  // A tick that is running when the refresher stops ends at once: every read is cancelled.
  Make(
      [&](const Context& ctx, const std::string&) -> Result<std::optional<GitInfo>> {
        ctx.WaitFor(60s);
        return ctx.Err();
      },
      live);
  for (int i = 0; i < 12; ++i) {
    store_->Add("w" + std::to_string(i), Folder("f" + std::to_string(i)),
                {"p" + std::to_string(i)});
  }
  r_->start(1ms);
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  LogCapture logs;
  r_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(logs.Contains("read git state")) << "a stopping refresher logs no cancelled read";
  EXPECT_FALSE(r_->trigger("w0"));
}

TEST(FolderGone, StatAnswers) {
  char tmpl[] = "/tmp/rorara_gone_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/file") << "x";
  auto ctx = Context::Background();
  EXPECT_EQ(folderGoneWithin(ctx, dir, 5s), std::pair(false, true));
  EXPECT_EQ(folderGoneWithin(ctx, dir + "/file", 5s), std::pair(true, true));
  EXPECT_EQ(folderGoneWithin(ctx, dir + "/missing", 5s), std::pair(true, true));
  EXPECT_EQ(folderGoneWithin(ctx, dir + "/file/below", 5s), std::pair(true, true));
  std::filesystem::create_directory_symlink(dir, dir + "/link");
  EXPECT_EQ(folderGoneWithin(ctx, dir + "/link", 5s), std::pair(false, true));
  Context done = ctx.WithCancel();
  done.Cancel();
  EXPECT_EQ(folderGoneWithin(done, dir, 5s), std::pair(false, false));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rorara::server
