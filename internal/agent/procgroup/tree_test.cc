// Followed trees: what leaves a group's tree (setsid, double forks, pipelines, nohup) ends
// with that group and with nothing else, and a record ends only the processes it names and
// the groups they still live in.
#include "internal/agent/procgroup/tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "internal/agent/procgroup/group.h"
#include "internal/agent/procgroup/spawn.h"
#include "internal/agent/procwait/orphans.h"
#include "internal/base/format.h"
#include "internal/daemontest/daemontest.h"
#include "internal/procenv/procenv.h"

namespace rorara::agent::procgroup {
namespace {

using namespace std::chrono_literals;
using daemontest::PidList;
using daemontest::Procs;
using daemontest::ProcStart;

constexpr char kScript[] = RORARA_SOURCE_DIR "/internal/agent/procgroup/testdata/escapes.sh";
constexpr size_t kPerPane = 8;

// Orphans come to this process, as they come to the daemon.
bool Subreaper() {
  static const bool ok = !procwait::BecomeSubreaper();
  return ok;
}

std::vector<pid_t> Alive(const Procs& procs) { return daemontest::WaitGone(procs, 0ms); }

TEST(TreeTest, WhatLeavesAGroupEndsWithItAndNothingElse) {
  ASSERT_TRUE(Subreaper());
  daemontest::TempDir dir;
  Group a(200ms), b(200ms);
  std::shared_ptr<procwait::Process> roots[2];
  Procs named[2];
  for (int i = 0; i < 2; ++i) {
    const std::string pane = i == 0 ? "p_a" : "p_b";
    Command cmd{.path = "/bin/sh",
                .args = {"sh", kScript, dir.path()},
                .env = procenv::Build({"PATH=/usr/bin:/bin"}, {"KEVRO_PANE_ID=" + pane})};
    Result<std::shared_ptr<procwait::Process>> root = (i == 0 ? a : b).Start(cmd);
    ASSERT_TRUE(root.ok()) << root.error().text();
    roots[i] = *root;
    named[i] = daemontest::WaitNamed(dir.path() + "/" + pane, kPerPane);
    ASSERT_EQ(named[i].size(), kPerPane) << pane;
  }

  a.Kill();
  std::vector<pid_t> left = daemontest::WaitGone(named[0], 20s);
  EXPECT_TRUE(left.empty()) << "alive after their group's end: " << PidList(left);
  EXPECT_EQ(Alive(named[1]).size(), kPerPane) << "another group's processes were ended";

  b.Kill();
  left = daemontest::WaitGone(named[1], 20s);
  EXPECT_TRUE(left.empty()) << "alive after their group's end: " << PidList(left);
  for (auto& root : roots) ASSERT_TRUE(root->Wait().ok());
}

// A leader started here with one member in its group; the member's pid once written.
struct Pair {
  std::shared_ptr<procwait::Process> leader;
  pid_t member = 0;
  Procs both() const {
    return {{leader->pid(), ProcStart(leader->pid())}, {member, ProcStart(member)}};
  }
};

Pair StartPair(const std::string& file) {
  Pair p;
  Result<std::shared_ptr<procwait::Process>> leader =
      Spawn({.path = "/bin/sh",
             .args = {"sh", "-c",
                      "sleep 1000 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; "
                      "exec sleep 1000",
                      file}});
  EXPECT_TRUE(leader.ok()) << leader.error().text();
  if (!leader.ok()) return p;
  p.leader = *leader;
  for (int i = 0; i < 1000 && p.member == 0; ++i) {
    p.member = static_cast<pid_t>(std::atol(daemontest::ReadFile(file).c_str()));
    if (p.member == 0) std::this_thread::sleep_for(10ms);
  }
  return p;
}

void WriteRecord(const std::string& path, const std::string& boot,
                 const std::vector<std::string>& procs) {
  std::string list;
  for (const auto& p : procs) list += (list.empty() ? "" : ",") + p;
  std::ofstream(path) << "{\"boot_id\":" << Quote(boot) << ",\"processes\":[" << list << "]}";
}

std::string Entry(pid_t pid, unsigned long long start, pid_t pgrp) {
  return fmt::format("{{\"pid\":{},\"start\":{},\"pgrp\":{}}}", pid, start, pgrp);
}

TEST(TreeTest, ARecordEndsWhatItNamesAndTheGroupsTheyAreIn) {
  ASSERT_TRUE(Subreaper());
  daemontest::TempDir dir;
  Pair named = StartPair(dir.path() + "/named");
  Pair by_member = StartPair(dir.path() + "/by_member");
  Pair stale = StartPair(dir.path() + "/stale");
  Pair unwitnessed = StartPair(dir.path() + "/unwitnessed");
  for (const Pair* p : {&named, &by_member, &stale, &unwitnessed}) {
    ASSERT_TRUE(p->leader && p->member > 0);
  }
  Result<std::shared_ptr<procwait::Process>> gone = Spawn({.path = "/bin/true"});
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE((*gone)->Wait().ok());
  const std::string record = dir.path() + "/" + kTreeRecordFile;
  const pid_t stale_pid = stale.leader->pid(), lone_pid = unwitnessed.leader->pid();

  // Another boot's record ends nothing, even a process it names rightly.
  WriteRecord(record, "another boot", {Entry(stale_pid, ProcStart(stale_pid), stale_pid)});
  Result<size_t> ended = EndRecorded(record);
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_EQ(*ended, 0u);

  const Procs survivors = [&] {
    Procs all = stale.both();
    all.merge(unwitnessed.both());
    return all;
  }();
  WriteRecord(record, BootId(),
              {// The leader by its pid and start: it and its group end.
               Entry(named.leader->pid(), ProcStart(named.leader->pid()), named.leader->pid()),
               // Only the member, but in its group: the leader ends too.
               Entry(by_member.member, ProcStart(by_member.member), by_member.leader->pid()),
               // The pid with another start time is another process: untouched.
               Entry(stale_pid, ProcStart(stale_pid) + 1, stale_pid),
               // A group beside a process that is gone: nothing lives in it for the record.
               Entry((*gone)->pid(), 1, lone_pid)});
  const Procs doomed = [&] {
    Procs all = named.both();
    all.merge(by_member.both());
    return all;
  }();
  ended = EndRecorded(record, {.hangup = 100ms, .terminate = 100ms});
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_EQ(*ended, 4u);
  std::vector<pid_t> left = daemontest::WaitGone(doomed, 10s);
  EXPECT_TRUE(left.empty()) << "alive: " << PidList(left);
  EXPECT_EQ(Alive(survivors).size(), 4u) << "a process the record does not name was ended";

  for (const Pair* p : {&stale, &unwitnessed}) ::kill(-p->leader->pid(), SIGKILL);
  for (const Pair* p : {&named, &by_member, &stale, &unwitnessed}) {
    ASSERT_TRUE(p->leader->Wait().ok());
  }
}

}  // namespace
}  // namespace rorara::agent::procgroup
