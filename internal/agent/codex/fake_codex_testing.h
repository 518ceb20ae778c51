// The test fixture of the session tests: the adapter against a fake app server
// (testdata/fake_codex.py), installed as `codex` first on the child's PATH. The fake records
// its argv, folder and environment and every line in and out, so tests read what went over
// the wire as the other side saw it. The helpers are defined in fake_codex_testing.cc.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rorara::json {
class Document;
class Value;
}  // namespace rorara::json

namespace rorara::agent {
struct Event;
struct Spec;
class Session;
}  // namespace rorara::agent

namespace rorara::agent::codex {
class Adapter;
class CodexSession;
}  // namespace rorara::agent::codex

namespace rorara::agent::codex::fakecodex {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr auto kWait = seconds(30);  // generous: CI is a loaded 2-core machine

std::vector<std::string> Lines(const fs::path& p);

// One line the fake saw or wrote.
struct IoLine {
  int pid = 0;
  std::string dir;  // "in", "out" or "note"
  std::string line;
};

std::string Str(const json::Value& v, std::string_view key);

class FakeCodex : public ::testing::Test {
 protected:
  FakeCodex();
  ~FakeCodex() override;
  void SetUp() override;
  void TearDown() override;

  void Scenario(const std::string& json);
  void Command(const std::string& json);

  void Start();

  // Events up to and including the first one pred accepts.
  std::vector<Event> Until(const std::function<bool(const Event&)>& pred);
  std::vector<Event> UntilType(const std::string& type);
  // Every event until the queue closes.
  std::vector<Event> Drain();

  std::vector<IoLine> Io();
  // The methods of the lines the fake read, in order.
  std::vector<std::string> InMethods();
  // The first line the fake read whose method is method, waiting for it.
  std::string InLine(const std::string& method);
  bool WaitNote(const std::string& note);

  // Writes a line to the daemon as the app server.
  void Tell(const std::string& line);
  // The text with {TH} replaced by the main thread id.
  std::string Sub(std::string text);
  // The responses the fake read to its request with this raw id, waiting for at least n.
  std::vector<std::string> Responses(const std::string& raw_id, size_t n = 1);
  std::string Response(const std::string& raw_id);
  // Starts a session whose first turn runs until told to end, and waits for its output.
  void StartHeldTurn(const std::string& version = "0.162.0");

  json::Document Run();

  static std::string Types(const std::vector<Event>& evs);
  static bool Alive(pid_t pid);

  fs::path dir_;
  fs::path fifo_;

 private:
  // The adapter and the session's start options live in fake_codex_testing.cc, so that this
  // header does without the adapter's declarations; the tests reach them through the two
  // references.
  struct Members;
  std::unique_ptr<Members> members_;

 protected:
  Adapter& adapter_;
  Spec& spec_;
  std::shared_ptr<Session> session_;
  CodexSession* codex_ = nullptr;
  std::mutex debug_mu_;
  std::vector<std::string> debug_;
};

}  // namespace rorara::agent::codex::fakecodex
