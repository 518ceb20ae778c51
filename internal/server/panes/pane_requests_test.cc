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
#include "internal/server/control/control_frames.h"
#include "internal/server/panes/pane_media.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/panes/tab_gates.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FeedSession : public agent::Session {
 public:
  FeedSession() : events(std::make_shared<Chan<agent::Event>>(4096)) {}
  Error Close() override {
    events->Close();
    return {};
  }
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
    return std::shared_ptr<agent::Session>(sessions.back());
  }
  std::string TelemetryLevel() override { return "stream"; }
  std::string Vendor() override { return "claude"; }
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

}  // namespace
}  // namespace rorara::server
