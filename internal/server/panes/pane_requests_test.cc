// Pane moves, pins, notes and media against a daemon whose claude CLI is an in-process
// stand-in: the test feeds its events and reads what it was sent and how it was started.
#include "internal/server/panes/pane_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/agent/log.h"
#include "internal/agent/support.h"
#include "internal/base/base64.h"
#include "internal/base/chan.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/panes/message_pin.h"
#include "internal/server/panes/pane_context.h"
#include "internal/server/panes/pane_media.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/panes/session_move.h"
#include "internal/server/plugins/plugin_call.h"
#include "internal/server/panes/tab_gates.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FeedSession : public agent::Session, public agent::ContextReporter {
 public:
  FeedSession() : events(std::make_shared<Chan<agent::Event>>(4096)) {}
  Error Close() override {
    if (on_close) std::exchange(on_close, nullptr)();
    if (!keep_running) events->Close();
    return {};
  }
  Result<agent::ContextUsage> ContextUsage(const Context&, const std::string& detail) override {
    context_release.wait();
    agent::ContextUsage u;
    u.available = true;
    u.detail = detail;
    u.total_tokens = 5;
    return u;
  }
  std::function<void()> on_close;  // runs while the session is still the live one
  std::atomic<bool> keep_running{false};  // a CLI that does not stop when closed
  std::shared_future<void> context_release;
  agent::Receiver<agent::Event> Events() override { return agent::Receiver<agent::Event>(events); }
  Error Interrupt() override { return {}; }
  std::string SessionID() override { return ""; }
  Error RespondPermission(const std::string&, const std::string&, bool) override { return {}; }
  Error Send(const agent::UserMessage& msg) override {
    std::lock_guard lock(mu);
    sent.push_back(msg);
    return {};
  }
  std::shared_ptr<Chan<agent::Event>> events;
  std::mutex mu;
  std::vector<agent::UserMessage> sent;
};

class FeedAdapter : public agent::Adapter, public agent::CatalogProvider {
 public:
  agent::Catalog Catalog() override {
    agent::Catalog c;
    agent::PermissionModeEntry manual;
    manual.value = "manual";
    c.permission_modes.push_back(manual);
    return c;
  }
  Result<std::vector<agent::Event>> ReadHistory(const std::string&, const std::string&) override {
    return std::vector<agent::Event>{};
  }
  Result<std::shared_ptr<agent::Session>> Start(const Context&, const agent::Spec& spec) override {
    std::lock_guard lock(mu);
    specs.push_back(spec);
    sessions.push_back(std::make_shared<FeedSession>());
    sessions.back()->context_release = context_release;
    return std::shared_ptr<agent::Session>(sessions.back());
  }
  std::string TelemetryLevel() override { return "stream"; }
  std::string Vendor() override { return "claude"; }
  std::shared_future<void> context_release;
  std::mutex mu;
  std::vector<agent::Spec> specs;
  std::vector<std::shared_ptr<FeedSession>> sessions;
};

std::string Png(size_t total, char fill) {
  std::string d("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x07\0\0\0\x05", 24);
  d.resize(total, fill);
  return d;
}

bool WaitUntil(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return pred();
}

class PaneRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("pane_requests_" + std::to_string(::getpid()))).string();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/work");
    auto loaded = state::Store::LoadWithHome(dir_ + "/state.json", dir_);
    ASSERT_TRUE(loaded.ok());
    store_ = std::move(loaded).value();
    auto ws = store_->CreateWorkspace("w", dir_ + "/work");
    fs::create_directories(dir_ + "/other");
    auto other = store_->CreateWorkspace("v", dir_ + "/other");
    ASSERT_TRUE(ws.ok() && other.ok());
    ws_ = ws->id;
    t1_ = store_->CreateTab(ws_, "one")->id;
    t4_ = store_->CreateTab(ws_, "four")->id;
    tv_ = store_->CreateTab(other->id, "other")->id;
    adapter_ = std::make_shared<FeedAdapter>();
    Options opts;
    opts.state_path = dir_ + "/state.json";
    opts.agent_adapters = {adapter_};
    srv_ = Server::New(store_.get(), opts);
    PaneCreateRequest req;
    req.tab_id = t1_;
    req.kind = "agent";
    req.agent = R"({"vendor":"claude"})";
    req.first_message = "first";
    auto created = srv_->createAgentPane(req);
    ASSERT_TRUE(created.ok()) << created.error().text();
    for (const auto& w : store_->SnapshotRev().state.workspaces) {
      for (const auto& t : w.tabs) {
        if (t.id == t1_ && !t.panes.empty()) pane_ = t.panes.back().id;
      }
    }
    ASSERT_FALSE(pane_.empty());
    ASSERT_TRUE(WaitUntil([&] { return Session() != nullptr; }));
  }
  void TearDown() override {
    srv_->Close();
    srv_.reset();
    fs::remove_all(dir_);
  }
  std::shared_ptr<FeedSession> Session() {
    std::lock_guard lock(adapter_->mu);
    return adapter_->sessions.empty() ? nullptr : adapter_->sessions.back();
  }
  ControlRequest Req(std::string type) {
    ControlRequest r;
    r.type = std::move(type);
    r.protocol = 2;
    r.pane_id = pane_;
    return r;
  }
  std::vector<agent::Event> Log() {
    auto snap = srv_->agents().runFor(pane_)->log->SnapshotIn();
    std::vector<agent::Event> out;
    for (auto& e : snap.entries) out.push_back(e.event);
    return out;
  }
  std::string dir_, ws_, t1_, t4_, tv_, pane_;
  std::unique_ptr<state::Store> store_;
  std::shared_ptr<FeedAdapter> adapter_;
  std::unique_ptr<Server> srv_;
};

TEST_F(PaneRequests, MoveBetweenTabs) {
  struct Case {
    std::string pane, tab;
    int protocol;
    std::string want;
  } refusals[] = {
      {"p_nope", t4_, 1, "pane.move requires protocol 2"},
      {"", t4_, 2, "pane_id and tab_id are required"},
      {"p_nope", t4_, 2, "no pane p_nope"},
      {pane_, t1_, 2, "the pane is already in tab " + t1_ + ": bad request"},
      {pane_, tv_, 2, "a pane moves only between tabs of one workspace: bad request"},
      {pane_, "t_nope", 2, "no tab t_nope: not found"},
  };
  for (const auto& c : refusals) {
    ControlRequest r = Req("pane.move");
    r.pane_id = c.pane;
    r.tab_id = c.tab;
    r.protocol = c.protocol;
    HandlerResult got = PaneMoveHandler(*srv_, r);
    EXPECT_EQ(got.err.text(), c.want);
  }
  // A running tool call of the source tab holds its gate: the move waits for it.
  TabGates::Leased call = srv_->tabGates().leaseMembership(nullptr, t1_, false);
  ControlRequest r = Req("pane.move");
  r.tab_id = t4_;
  std::promise<HandlerResult> done;
  std::thread mover([&] { done.set_value(PaneMoveHandler(*srv_, r)); });
  auto fut = done.get_future();
  ASSERT_TRUE(WaitUntil([&] { return srv_->tabGates().gate(t1_)->writersWaiting() == 1; }));
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);
  // A new shared lease waits behind the waiting move.
  std::atomic<bool> second{false};
  std::thread late([&] {
    auto l = srv_->tabGates().leaseMembership(nullptr, t1_, false);
    second = true;
    l.release();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second);
  call.release();
  HandlerResult moved = fut.get();
  mover.join();
  late.join();
  ASSERT_FALSE(moved.err) << moved.err.text();
  // The only pane left its tab: the tab is gone and the CLI was not touched.
  EXPECT_EQ(moved.result, R"({"pane_id":")" + pane_ + R"(","tab_id":")" + t4_ +
                              R"(","source_tab_id":")" + t1_ + R"(","source_removed":true})");
  EXPECT_EQ(store_->TabIDForPane(pane_).first, t4_);
  EXPECT_EQ(adapter_->specs.size(), 1u);
  // A lease the operation already carries is reused for the same tab.
  auto ex = srv_->tabGates().leaseMembership(nullptr, t4_, true);
  auto nested = srv_->tabGates().leaseMembership(&ex.lease, t4_, false);
  nested.release();
  ex.release();
}

TEST_F(PaneRequests, PinsAndNotes) {
  agent::Event reply;
  reply.type = "message.assistant";
  reply.message_id = "m_1";
  reply.blocks.push_back({"text", "  the answer  "});
  agent::Event started;
  started.type = "session.started";
  started.session_id = "s-1";
  Session()->events->Send(started);
  Session()->events->Send(reply);
  ASSERT_TRUE(WaitUntil([&] { return !pinTextFromLog(*srv_, pane_, "m_1").empty(); }));

  ControlRequest pin = Req("pane.pin");
  pin.message_id.text = R"("m_1")";
  pin.role.text = R"("assistant")";
  pin.pinned = true;
  for (std::string at : {"", "-1", "1.5", "\"123\""}) {
    pin.at.text = at;
    EXPECT_EQ(PanePinHandler(*srv_, pin).err.text(),
              "at must be the message's time in unix milliseconds") << at;
  }
  pin.at.text = "1700000000000";
  HandlerResult ok = PanePinHandler(*srv_, pin);
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.result, "{}");
  EXPECT_TRUE(ok.changed);
  EXPECT_EQ(store_->GetPane(pane_)->pins.at(0).preview, "the answer");
  ControlRequest text = Req("pane.pin.text");
  text.message_id.text = R"("m_1")";
  EXPECT_EQ(PanePinTextHandler(*srv_, text).result, R"({"text":"the answer"})");

  ControlRequest sys = pin;
  sys.message_id.text = R"("m_2")";
  sys.role.text = R"("system")";
  EXPECT_EQ(PanePinHandler(*srv_, sys).err.text(),
            "message_id must be a message id and role user or assistant: bad request");
  ControlRequest none = pin;
  none.pinned.reset();
  EXPECT_EQ(PanePinHandler(*srv_, none).err.text(), "pinned must be true or false");
  for (int i = 0; i < 19; ++i) {
    ControlRequest more = pin;
    more.message_id.text = "\"m_x" + std::to_string(i) + "\"";
    ASSERT_FALSE(PanePinHandler(*srv_, more).err);
  }
  ControlRequest extra = pin;
  extra.message_id.text = R"("m_21")";
  Error cap = PanePinHandler(*srv_, extra).err;
  EXPECT_EQ(cap.text(), "a session holds at most 20 pinned messages; unpin one first: invalid state");
  EXPECT_EQ(WireErrorOf(cap).code, "invalid_state");

  ControlRequest note = Req("pane.note.set");
  note.text.text = R"("line one\r\nline two  ")";
  ASSERT_FALSE(PaneNoteSetHandler(*srv_, note).err);
  std::string shown;
  for (const auto& w : store_->SnapshotRev().state.workspaces) {
    for (const auto& t : w.tabs) {
      for (const auto& p : t.panes) {
        if (p.id == pane_) shown = p.note;
      }
    }
  }
  EXPECT_EQ(shown, "line one\nline two");
}

TEST_F(PaneRequests, ToolImagesNamedImagesAndAttachments) {
  // A tool result's image is kept and read back in two chunks.
  std::string big = Png(602673, 'b');
  agent::Event result;
  result.type = "tool.result";
  agent::ImageMeta img;
  img.media_type = "image/png";
  img.data = big;
  result.images.push_back(img);
  Session()->events->Send(result);
  // A reply names a file in the pane's folder and one outside it.
  std::ofstream(dir_ + "/work/shot.png", std::ios::binary) << Png(200, 's');
  std::ofstream(dir_ + "/outside.png", std::ios::binary) << Png(200, 'o');
  agent::Event reply;
  reply.type = "message.assistant";
  reply.blocks.push_back({"text", "Here: shot.png and ../outside.png"});
  Session()->events->Send(reply);
  agent::Event fin;
  fin.type = "turn.finished";
  Session()->events->Send(fin);
  auto finished_at = [&](const std::vector<agent::Event>& log) -> size_t {
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].type == "turn.finished") return i;
    }
    return 0;
  };
  ASSERT_TRUE(WaitUntil([&] { return finished_at(Log()) > 0; }));
  std::vector<agent::Event> log = Log();
  const agent::Event* kept = nullptr;
  for (const auto& e : log) {
    if (e.type == "tool.result") kept = &e;
  }
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(kept->images.size(), 1u);
  const agent::ImageMeta& meta = kept->images[0];
  EXPECT_EQ(meta.id.size(), 32u);
  EXPECT_EQ(meta.bytes, 602673);
  EXPECT_EQ(meta.width, 7);
  EXPECT_EQ(meta.height, 5);
  EXPECT_TRUE(meta.data.empty());
  EXPECT_TRUE(fs::exists(dir_ + "/pane-media/" + pane_ + "/" + meta.id + ".png"));
  agent::Event named;
  for (size_t i = 0; i < finished_at(log); ++i) {
    if (log[i].type == "message.assistant" && !log[i].images.empty()) named = log[i];
  }
  EXPECT_EQ(named.type, "message.assistant");
  EXPECT_TRUE(named.blocks.empty());
  ASSERT_EQ(named.images.size(), 1u);
  EXPECT_EQ(named.images[0].source, "path");
  EXPECT_EQ(named.images[0].name, "shot.png");

  ControlRequest get = Req("pane.media.get");
  get.media_id = meta.id;
  HandlerResult first = srv_->media().get(get);
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_NE(first.result.find(R"("done":false)"), std::string::npos);
  EXPECT_NE(first.result.find(Base64Encode(big.substr(0, 524288))), std::string::npos);
  get.offset = 524288;
  EXPECT_NE(srv_->media().get(get).result.find(R"("done":true)"), std::string::npos);
  struct Case {
    std::string id;
    int64_t offset;
    std::string want;
  } refusals[] = {
      {meta.id, 602674, "offset is outside the image"},
      {"ABCDEF0123456789ABCDEF0123456789", 0, "media_id is not an image id"},
      {meta.id, -1, "offset must not be negative"},
      {std::string(32, 'a'), 0, "the image is no longer kept"},
  };
  for (const auto& c : refusals) {
    get.media_id = c.id;
    get.offset = c.offset;
    EXPECT_EQ(srv_->media().get(get).err.text(), c.want);
  }

  // An attached image is saved and named in the prompt; the CLI was started with its folder.
  auto run = srv_->agents().runFor(pane_);
  agent::UserMessage msg;
  msg.text = "look";
  msg.images.push_back({"image/png", Png(100, 'a'), "shot one!!.PNG"});
  srv_->agents().deliverPrompt(nullptr, run, msg);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(Session()->mu);
    return Session()->sent.size() >= 2;
  }));
  std::string sent = Session()->sent[1].text;
  std::string folder = dir_ + "/pane-attachments/" + pane_;
  EXPECT_TRUE(sent.starts_with("look\n\nAttached file saved at " + folder + "/")) << sent;
  EXPECT_TRUE(sent.ends_with("-shot_one_.png")) << sent;
  EXPECT_EQ(adapter_->specs[0].attachment_dir, folder);
}


agent::Event PaneEvent(std::string type, std::string message_id = "", std::string text = "") {
  agent::Event e;
  e.type = std::move(type);
  e.message_id = std::move(message_id);
  if (!text.empty()) {
    if (e.type == "message.user") {
      e.text = text;
    } else {
      e.blocks.push_back({"text", text});
    }
  }
  return e;
}

std::vector<std::string> ChatNotes(const std::vector<agent::Event>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    if (e.type == "session.error") out.push_back(e.message);
  }
  return out;
}

bool HasNote(const std::vector<std::string>& list, const std::string& want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

std::string StateText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr char kSession[] = "3f0c2a9e-1b7d-4c55-9a51-0e2b6c7d8f90";

TEST_F(PaneRequests, SessionMovesToAnotherWorkspaceFolderAtTurnEnd) {
  auto first = Session();
  agent::Event started = PaneEvent("session.started");
  started.session_id = kSession;
  first->events->Send(started);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(first->mu);
    return !first->sent.empty();
  }));
  // A move to the pane's own folder is never recorded.
  ASSERT_FALSE(store_->SetPaneMove(pane_, dir_ + "/work/."));
  EXPECT_EQ(store_->GetPane(pane_)->move_to, "");
  ASSERT_FALSE(store_->SetPaneMove(pane_, dir_ + "/other/"));
  EXPECT_NE(StateText(dir_ + "/state.json").find("\"move_to\""), std::string::npos);
  // Two prompts sent while the CLI is being stopped wait for the next one, in order.
  auto run = srv_->agents().runFor(pane_);
  first->on_close = [&] {
    for (const char* text : {"one", "two"}) {
      agent::UserMessage m;
      m.text = text;
      srv_->agents().deliverPrompt(nullptr, run, m);
    }
  };
  first->events->Send(PaneEvent("turn.finished"));
  ASSERT_TRUE(WaitUntil([&] { return Session() != first; }));
  {
    std::lock_guard lock(first->mu);
    EXPECT_EQ(first->sent.size(), 1u) << "nothing reached the stopped CLI";
  }
  {
    std::lock_guard lock(adapter_->mu);
    EXPECT_EQ(adapter_->specs[1].cwd, dir_ + "/other");
    EXPECT_EQ(adapter_->specs[1].resume_id, kSession);
  }
  auto second = Session();
  ASSERT_TRUE(WaitUntil([&] { return HasNote(ChatNotes(Log()), "Session now runs in " + dir_ + "/other"); }));
  auto pane = store_->GetPane(pane_);
  EXPECT_EQ(pane->cwd, dir_ + "/other");
  EXPECT_EQ(pane->move_to, "");
  std::string file = StateText(dir_ + "/state.json");
  EXPECT_EQ(file.find("\"move_to\""), std::string::npos);
  EXPECT_NE(file.find("\"transcript_cwd\": \"" + dir_ + "/work\""), std::string::npos) << file;
  second->events->Send(started);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(second->mu);
    return !second->sent.empty();
  }));
  second->events->Send(PaneEvent("turn.finished"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(second->mu);
    return second->sent.size() == 2;
  }));
  std::lock_guard l(second->mu);
  EXPECT_EQ(second->sent[0].text, "one");
  EXPECT_EQ(second->sent[1].text, "two");
}

// A CLI that does not stop: the move waits for a later turn end, the session keeps working and
// the prompts sent meanwhile reach it.
TEST_F(PaneRequests, AMoveWhoseCliDoesNotStopWaits) {
  srv_->agents().force_restart_wait = std::chrono::milliseconds(50);
  auto sess = Session();
  sess->events->Send(PaneEvent("session.started"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(sess->mu);
    return !sess->sent.empty();
  }));
  sess->keep_running = true;
  auto run = srv_->agents().runFor(pane_);
  sess->on_close = [&] {
    agent::UserMessage m;
    m.text = "during the stop";
    srv_->agents().deliverPrompt(nullptr, run, m);
  };
  ASSERT_FALSE(store_->SetPaneMove(pane_, dir_ + "/other"));
  sess->events->Send(PaneEvent("turn.finished"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(sess->mu);
    return sess->sent.size() == 2;
  }));
  EXPECT_EQ(sess->sent[1].text, "during the stop");
  EXPECT_EQ(Session(), sess);
  EXPECT_EQ(store_->GetPane(pane_)->move_to, dir_ + "/other");
  EXPECT_EQ(store_->GetPane(pane_)->cwd, dir_ + "/work");
  sess->keep_running = false;
}

TEST_F(PaneRequests, MovesToFoldersThatAreGoneOrUnknownAreDropped) {
  fs::create_directories(dir_ + "/stray");
  const std::string work = dir_ + "/work";
  struct Case {
    std::string target, reason;
  } cases[] = {
      {dir_ + "/gone", "is gone"},
      {dir_ + "/stray", "is not a worktree this session holds"},
  };
  auto sess = Session();
  agent::Event started = PaneEvent("session.started");
  started.session_id = kSession;
  sess->events->Send(started);
  for (const auto& c : cases) {
    // At a start of the session.
    ASSERT_FALSE(store_->SetPaneMove(pane_, c.target));
    AppliedMove at_start = applyPendingMove(*srv_, *store_->GetPane(pane_));
    const std::string want = "Session stays in " + work +
                             ": the directory it was to move to, " + c.target + ", " + c.reason;
    EXPECT_EQ(at_start.note, want);
    EXPECT_EQ(at_start.pane.cwd, work);
    EXPECT_EQ(store_->GetPane(pane_)->move_to, "");
    // At a turn end: the session keeps running where it is.
    ASSERT_FALSE(store_->SetPaneMove(pane_, c.target));
    sess->events->Send(PaneEvent("turn.finished"));
    ASSERT_TRUE(WaitUntil([&] { return HasNote(ChatNotes(Log()), want); })) << c.target;
    EXPECT_EQ(store_->GetPane(pane_)->move_to, "");
    EXPECT_EQ(adapter_->specs.size(), 1u);
  }
  // A pane's start applies a pending move to another workspace's folder.
  ASSERT_FALSE(store_->SetPaneMove(pane_, dir_ + "/other"));
  AppliedMove moved = applyPendingMove(*srv_, *store_->GetPane(pane_));
  EXPECT_EQ(moved.note, "Session now runs in " + dir_ + "/other");
  EXPECT_EQ(moved.pane.cwd, dir_ + "/other");
  EXPECT_EQ(moved.pane.agent->transcript_cwd, work);
}

// A worktree the session holds is a target only while git still lists it there.
TEST(MoveTargets, AHeldWorktreeCountsWhileGitListsIt) {
  const std::string dir =
      (fs::temp_directory_path() / ("move_targets_" + std::to_string(::getpid()))).string();
  fs::remove_all(dir);
  const std::string repo = dir + "/repo", tree = dir + "/tree";
  fs::create_directories(repo);
  auto git = [&](const std::string& args) {
    return std::system(("git -C '" + repo + "' -c user.name=t -c user.email=t@e " + args +
                        " >/dev/null 2>&1")
                           .c_str());
  };
  ASSERT_EQ(git("init -q"), 0);
  ASSERT_EQ(git("commit -q --allow-empty -m one"), 0);
  ASSERT_EQ(git("worktree add -q -b feature '" + tree + "'"), 0);
  std::ofstream(dir + "/state.json")
      << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"r","cwd":")" << repo
      << R"(","worktrees":[{"id":"wt_1","path":")" << tree
      << R"(","branch":"feature","users":[{"pane_id":"p_000000000001","since":1}]}],)"
      << R"("tabs":[{"id":"t_000000000001","name":"t","panes":[{"id":"p_000000000001",)"
      << R"("kind":"terminal","cwd":")" << repo << R"("}]}]}]})";
  auto loaded = state::Store::LoadWithHome(dir + "/state.json", dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  Options opts;
  opts.state_path = dir + "/state.json";
  auto srv = Server::New(loaded->get(), opts);
  EXPECT_TRUE(moveTargetKnown(*srv, "p_000000000001", tree));
  EXPECT_FALSE(moveTargetKnown(*srv, "p_000000000002", tree)) << "another session's worktree";
  EXPECT_TRUE(moveTargetKnown(*srv, "p_000000000002", repo)) << "a workspace's folder";
  ASSERT_FALSE((*loaded)->SetPaneMove("p_000000000001", tree));
  AppliedMove moved = applyPendingMove(*srv, *(*loaded)->GetPane("p_000000000001"));
  EXPECT_EQ(moved.note, "Session now runs in worktree feature (" + tree + ")");
  EXPECT_EQ(moved.pane.cwd, tree);
  ASSERT_EQ(git("worktree remove '" + tree + "'"), 0);
  fs::create_directories(tree);
  EXPECT_FALSE(moveTargetKnown(*srv, "p_000000000001", tree)) << "git no longer lists it";
  srv->Close();
  fs::remove_all(dir);
}

std::string Pin(Server& srv, const std::string& pane, const std::string& args) {
  PluginCallOutcome out = messagePinCall(srv, pane, args);
  return (out.is_error ? "error: " : "") + out.content;
}

TEST_F(PaneRequests, AgentPinsItsRepliesAndFinalPinsResolveAtTurnEnd) {
  auto sess = Session();
  sess->events->Send(PaneEvent("session.started"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(sess->mu);
    return !sess->sent.empty();  // the first prompt's turn is the one below
  }));
  EXPECT_EQ(Pin(*srv_, pane_, R"({"target":"latest"})"),
            "error: message_pin: this conversation has no finished reply from before this turn; "
            "nothing was pinned");
  sess->events->Send(PaneEvent("message.user", "m_u", "please"));
  sess->events->Send(PaneEvent("message.assistant", "m_1", "  first answer "));
  agent::Event sub = PaneEvent("message.assistant", "m_sub", "a helper's words");
  sub.parent_tool_use_id = "toolu_1";
  sess->events->Send(sub);
  sess->events->Send(PaneEvent("turn.finished"));
  ASSERT_TRUE(WaitUntil([&] { return !pinTextFromLog(*srv_, pane_, "m_1").empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return !srv_->agents().runFor(pane_)->turnRunning(); }));

  std::string saved = Pin(*srv_, pane_, R"({"target":"latest"})");
  EXPECT_NE(saved.find(R"("status": "saved")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("role": "assistant")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("preview": "first answer")"), std::string::npos) << saved;
  EXPECT_NE(Pin(*srv_, pane_, R"({"target":"latest"})").find("already_pinned"), std::string::npos);
  EXPECT_NE(Pin(*srv_, pane_, R"({"target":"latest","pinned":false})").find(R"("unpinned")"),
            std::string::npos);
  EXPECT_NE(Pin(*srv_, pane_, R"({"target":"latest","pinned":false})").find("not_pinned"),
            std::string::npos);
  std::string user = Pin(*srv_, pane_, R"({"target":"message_id","message_id":" m_u "})");
  EXPECT_NE(user.find(R"("role": "user")"), std::string::npos) << user;
  struct Refusal {
    std::string args, want;
  } refusals[] = {
      {R"([1])", "the arguments are not a JSON object"},
      {R"({"target":"newest"})", "target must be latest, final, message_id or status"},
      {R"({"target":"message_id"})", "target message_id needs message_id"},
      {R"({"target":"message_id","message_id":"m_sub"})",
       "message m_sub is not in this conversation's loaded history"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(Pin(*srv_, pane_, r.args), "error: message_pin: " + r.want + "; nothing was pinned");
  }

  // A final pin: pending now, the reply written after it is pinned when the turn ends.
  sess->events->Send(PaneEvent("turn.started"));
  ASSERT_TRUE(WaitUntil([&] { return srv_->agents().runFor(pane_)->turnRunning(); }));
  sess->events->Send(PaneEvent("message.assistant", "m_in", "words of this turn"));
  ASSERT_TRUE(WaitUntil([&] { return !pinTextFromLog(*srv_, pane_, "m_in").empty(); }));
  std::string earlier = Pin(*srv_, pane_, R"({"target":"latest"})");
  EXPECT_NE(earlier.find(R"("message_id": "m_1")"), std::string::npos)
      << "latest skips the running turn: " << earlier;
  std::string pending = Pin(*srv_, pane_, R"({"target":"final"})");
  EXPECT_NE(pending.find(R"("status": "pending")"), std::string::npos) << pending;
  EXPECT_NE(pending.find("Nothing is pinned yet"), std::string::npos);
  EXPECT_EQ(Pin(*srv_, pane_, R"({"target":"final"})"), pending) << "the same record again";
  sess->events->Send(PaneEvent("message.assistant", "m_2", "the final answer"));
  sess->events->Send(PaneEvent("turn.finished"));
  ASSERT_TRUE(WaitUntil([&] { return store_->FinalPinOf(pane_)->state != "pending"; }));
  EXPECT_EQ(store_->FinalPinOf(pane_)->state, "saved");
  EXPECT_EQ(store_->FinalPinOf(pane_)->message_id, "m_2");
  auto pane = store_->GetPane(pane_);
  EXPECT_TRUE(std::any_of(pane->pins.begin(), pane->pins.end(),
                          [](const state::Pin& p) { return p.message_id == "m_2"; }));
  std::string status = Pin(*srv_, pane_, R"({"target":"status"})");
  EXPECT_NE(status.find(R"("state": "saved")"), std::string::npos) << status;

  // Turns that end without an answer drop the request with their reason.
  struct Drop {
    std::string stop_reason;
    std::optional<bool> is_error;
    bool reply;
    std::string reason;
  } drops[] = {
      {"interrupted", std::nullopt, true, "interrupted"},
      {"error", true, true, "turn_failed"},
      {"max_tokens", true, true, "interrupted"},
      {"", std::nullopt, false, "no_reply"},
  };
  for (const auto& d : drops) {
    sess->events->Send(PaneEvent("turn.started"));
    ASSERT_TRUE(WaitUntil([&] { return srv_->agents().runFor(pane_)->turnRunning(); }));
    ASSERT_NE(Pin(*srv_, pane_, R"({"target":"final"})").find("pending"), std::string::npos);
    if (d.reply) sess->events->Send(PaneEvent("message.assistant", "m_" + d.reason, "late words"));
    agent::Event fin = PaneEvent("turn.finished");
    fin.stop_reason = d.stop_reason;
    fin.is_error = d.is_error;
    sess->events->Send(fin);
    ASSERT_TRUE(WaitUntil([&] { return store_->FinalPinOf(pane_)->state != "pending"; }));
    EXPECT_EQ(store_->FinalPinOf(pane_)->state, "dropped") << d.reason;
    EXPECT_EQ(store_->FinalPinOf(pane_)->reason, d.reason);
  }
  // A withdrawn request, and a second withdrawal.
  ASSERT_NE(Pin(*srv_, pane_, R"({"target":"final"})").find("pending"), std::string::npos);
  std::string cancelled = Pin(*srv_, pane_, R"({"target":"final","pinned":false})");
  EXPECT_NE(cancelled.find(R"("status": "cancelled")"), std::string::npos) << cancelled;
  EXPECT_NE(cancelled.find(R"("reason": "cancelled")"), std::string::npos) << cancelled;
  EXPECT_NE(Pin(*srv_, pane_, R"({"target":"final","pinned":false})").find("no_pending_request"),
            std::string::npos);
}

class FakeSocket : public ControlSocket {
 public:
  void AsyncWrite(std::shared_ptr<const std::string> text, std::chrono::nanoseconds,
                  std::function<void(Error)> done) override {
    {
      std::lock_guard lock(mu);
      frames.push_back(*text);
    }
    std::thread([done = std::move(done)] { done({}); }).detach();
  }
  void Close() override {}
  void CloseFor(std::string, std::chrono::nanoseconds) override {}
  std::string Answer(int64_t id) {
    std::lock_guard lock(mu);
    const std::string key = "\"id\":" + std::to_string(id) + ",";
    for (const auto& f : frames) {
      if (f.find(key) != std::string::npos) return f;
    }
    return "";
  }
  std::mutex mu;
  std::vector<std::string> frames;
};

TEST_F(PaneRequests, ContextReports) {
  auto socket = std::make_shared<FakeSocket>();
  auto conn = std::make_shared<ControlConnection>(std::make_shared<ServerControlHost>(srv_.get()),
                                                  socket, ControlAdmission{});
  std::promise<void> release;
  Session()->context_release = release.get_future().share();
  int64_t id = 0;
  auto ask = [&](std::string pane, std::string detail, int protocol = 2) {
    ControlRequest r = Req("pane.context");
    r.id = ++id;
    r.pane_id = std::move(pane);
    r.detail = std::move(detail);
    r.protocol = protocol;
    EXPECT_FALSE(connPaneContext(*conn, r));
    return id;
  };
  struct Case {
    std::string pane, detail;
    int protocol;
    std::string want;
  } refusals[] = {
      {pane_, "x", 2, R"(detail must be \"summary\" or \"full\", got \"x\")"},
      {pane_, "", 1, "pane.context requires protocol 2"},
      {"", "", 2, "pane_id is required"},
      {"p_nope", "", 2, "no pane p_nope"},
  };
  for (const auto& c : refusals) {
    int64_t n = ask(c.pane, c.detail, c.protocol);
    ASSERT_TRUE(WaitUntil([&] { return !socket->Answer(n).empty(); }));
    EXPECT_NE(socket->Answer(n).find(c.want), std::string::npos) << socket->Answer(n);
  }
  // Four asks wait on the CLI; a fifth is refused while they are outstanding.
  std::vector<int64_t> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(ask(pane_, i % 2 ? "full" : ""));
  int64_t fifth = ask(pane_, "");
  ASSERT_TRUE(WaitUntil([&] { return !socket->Answer(fifth).empty(); }));
  EXPECT_NE(socket->Answer(fifth).find(
                R"("code":"conflict","message":"too many context reports are outstanding on this connection")"),
            std::string::npos)
      << socket->Answer(fifth);
  release.set_value();
  for (int64_t n : waiting) {
    ASSERT_TRUE(WaitUntil([&] { return !socket->Answer(n).empty(); }));
    EXPECT_NE(socket->Answer(n).find(R"("available":true)"), std::string::npos)
        << socket->Answer(n);
  }
  EXPECT_NE(socket->Answer(waiting[1]).find(R"("detail":"full")"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return conn->contextAsks.load() == 0; }));
  // A stopped session has no report to give.
  Session()->events->Close();
  ASSERT_TRUE(WaitUntil([&] { return store_->GetPane(pane_)->status != "running"; }));
  int64_t stopped = ask(pane_, "");
  ASSERT_TRUE(WaitUntil([&] { return !socket->Answer(stopped).empty(); }));
  EXPECT_NE(socket->Answer(stopped).find(
                R"({"context":{"available":false,"reason":"not_running","total_tokens":0,"max_tokens":0,"percentage":0}})"),
            std::string::npos)
      << socket->Answer(stopped);
  conn->Teardown();
}

TEST(ResolveSkills, NamesResolveUnderTheCodexHomeOnly) {
  const std::string home =
      (fs::temp_directory_path() / ("codex_home_" + std::to_string(::getpid()))).string();
  const std::string outside = home + "-outside";
  fs::remove_all(home);
  fs::remove_all(outside);
  for (const char* name : {"review", ".system/plan"}) {
    fs::create_directories(home + "/skills/" + name);
    std::ofstream(home + "/skills/" + name + "/SKILL.md") << "# skill\n";
  }
  fs::create_directories(outside + "/away");
  std::ofstream(outside + "/away/SKILL.md") << "# away\n";
  fs::create_directory_symlink(outside + "/away", home + "/skills/away");
  fs::create_directories(home + "/skills/empty");
  const char* before = std::getenv("CODEX_HOME");
  std::string kept = before ? before : "";
  ::setenv("CODEX_HOME", home.c_str(), 1);

  auto got = resolveSkills({{"review"}, {"review"}, {"plan", true}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "review");
  EXPECT_EQ((*got)[0].path, home + "/skills/review/SKILL.md");
  EXPECT_EQ((*got)[1].path, home + "/skills/.system/plan/SKILL.md");
  std::vector<SkillRequest> many(17);
  for (size_t i = 0; i < many.size(); ++i) many[i].name = "s" + std::to_string(i);
  struct Case {
    std::vector<SkillRequest> req;
    std::string want;
  } cases[] = {
      {many, "a send frame carries at most 16 skills, got 17"},
      {{{"../x"}}, "skill \"../x\" is not one plain name"},
      {{{"away"}}, "skill \"away\" leaves the Codex home through a symlink"},
      {{{"missing"}}, "no skill named \"missing\" under the Codex home"},
      {{{"empty"}}, "no skill named \"empty\" under the Codex home"},
      {{{"review"}, {"missing"}}, "no skill named \"missing\" under the Codex home"},
  };
  for (const auto& c : cases) {
    auto r = resolveSkills(c.req);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) EXPECT_EQ(r.error().text(), c.want);
  }
  if (before) {
    ::setenv("CODEX_HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("CODEX_HOME");
  }
  fs::remove_all(home);
  fs::remove_all(outside);
}

}  // namespace
}  // namespace rorara::server
