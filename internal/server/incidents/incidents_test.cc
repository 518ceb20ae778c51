#include "internal/server/incidents/incidents.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/diagnostics/store.h"

namespace rorara::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/rorara-server-incidents-XXXXXX";
    dir = ::mkdtemp(tmpl);
    diagnostics::Options o;
    o.home = "";
    store = diagnostics::Store::Open(dir, o);
    inc = std::make_unique<ServerIncidents>(nullptr, store);
    inc->now = [this] { return now; };
  }
  ~Fixture() {
    store->Close();
    fs::remove_all(dir);
  }
  std::vector<std::string> Lines() {
    store->Flush(5s);
    std::ifstream in(store->Path());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string dir;
  SystemTime now = FromUnixSeconds(1793005200);
  std::shared_ptr<diagnostics::Store> store;
  std::unique_ptr<ServerIncidents> inc;
};

const std::string kConn = "0a1b2c3d4e5f";

TEST(RequestIncidents, FileFailuresAndSlowHandlersOnceAMinute) {
  Fixture f;
  const Error internal = Errorf("disk on fire");
  const Error refused = Coded("bad_request", "no");
  // Internal after 7 s: one failure, no slow warning.
  f.inc->noteRequestIncident(kConn, "workspace.rename", 3, 7s, internal);
  // Slow-listed types and unknown types file nothing.
  f.inc->noteRequestIncident(kConn, "pane.create", 4, 9s, {});
  f.inc->noteRequestIncident(kConn, "pane.handoff.write", 5, 6s, {});
  f.inc->noteRequestIncident(kConn, "no.such.type", 6, 6s, internal);
  // A refused request that took 6 s is slow.
  f.inc->noteRequestIncident(kConn, "tab.rename", 7, 6s, refused);
  f.now += 10s;
  // The same code and type within the minute: nothing, a timeout included; slow still files.
  f.inc->noteRequestIncident(kConn, "workspace.rename", 8, 1s, internal);
  f.inc->fileRequestIncident(kConn, "request_failed", "timeout", "workspace.rename", 9);
  f.inc->noteRequestIncident(kConn, "workspace.rename", 10, 5s, {});
  f.inc->noteRequestIncident(kConn, "tab.rename", 11, 4999ms, {});
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("severity":"error","category":"control","code":"request_failed",)"
                          R"("stage":"request")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("correlation_id":"req:0a1b2c3d4e5f:3","message":"workspace.rename )"
                          R"(internal on the daemon")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("code":"request_slow")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("tab.rename slow on the daemon"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("workspace.rename slow on the daemon"), std::string::npos) << lines[2];
  // A minute later the failure files again.
  f.now += 60s;
  f.inc->fileRequestIncident(kConn, "request_failed", "timeout", "workspace.rename", 12);
  lines = f.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("workspace.rename timeout on the daemon"), std::string::npos);
}

TEST(PersistIncidents, AtMostOnceAMinute) {
  Fixture f;
  f.inc->persistFailed(Errorf("persist state: no room"));
  f.now += 30s;
  f.inc->persistFailed(Errorf("persist state: no room"));
  f.now += 30s;
  f.inc->persistFailed(Errorf("persist state: still no room"));
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("code":"persist_failed")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("still no room"), std::string::npos) << lines[1];
}

TEST(IncidentBudget, SixtyRecordsAMinuteRefilledBySeconds) {
  incidentLimiter l;
  SystemTime t = FromUnixSeconds(1793005200);
  l.now = [&] { return t; };
  EXPECT_TRUE(l.take("c1", 20));
  EXPECT_TRUE(l.take("c1", 20));
  EXPECT_TRUE(l.take("c1", 20));
  EXPECT_FALSE(l.take("c1", 20));
  EXPECT_TRUE(l.take("c2", 60));  // each connection has its own
  t += 19s;
  EXPECT_FALSE(l.take("c1", 20));
  t += 1s;
  EXPECT_TRUE(l.take("c1", 20));
  l.forget("c1");
  EXPECT_TRUE(l.take("c1", 60));
}

TEST(DropTimes, OneKeyAMinute) {
  dropIncidentTimes d;
  SystemTime t = FromUnixSeconds(1793005200);
  EXPECT_TRUE(d.allow("loopback|", t));
  EXPECT_FALSE(d.allow("loopback|", t + 59s));
  EXPECT_TRUE(d.allow("tls|0a", t + 59s));
  EXPECT_TRUE(d.allow("loopback|", t + 60s));
}

TEST(KnownRequestTypes, AreTheControlTable) {
  EXPECT_TRUE(knownRequestType("workspace.rename"));
  EXPECT_TRUE(knownRequestType("client.incident.report"));
  EXPECT_FALSE(knownRequestType("nope.nope"));
}

}  // namespace
}  // namespace rorara::server
