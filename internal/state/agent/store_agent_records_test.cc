#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

using testing::ReadAll;
using testing::StoreAgentTest;
using testing::TempDir;
using testing::WriteAll;

// ---- Session grants ------------------------------------------------------------------------

TEST(StoreGrants, KeyRule) {
  std::string want = Sha256Hex(std::string("ssh_run\0host-a", 14)).substr(0, 32);
  EXPECT_EQ(SessionGrantKey("ssh_run", "host-a"), want);
  EXPECT_NE(SessionGrantKey("ab", "c"), SessionGrantKey("a", "bc"));
  SessionGrant g = NewSessionGrant("ssh", "ssh_run", "", "", 7);
  EXPECT_EQ(g.label, "ssh_run");
  EXPECT_EQ(g.key.size(), 32u);
  // Clients see the key, the tool, the label and the time, never the narrowing.
  auto text = json::Encode(NewSessionGrant("ssh", "ssh_run", "host-a", "Run on a", 7));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"key":")" + want + R"(","tool":"ssh_run","label":"Run on a","granted_at":7})");
}

TEST(StoreGrants, StoredGrantsLoadOncePerKey) {
  TempDir tmp;
  std::string path = tmp.path() + "/state.json";
  WriteAll(path, R"({"version":1,"workspaces":[{"id":"w_a","name":"a","tabs":[{"id":"t_1",
    "name":"one","panes":[{"id":"p_a","kind":"agent","title":"","cwd":"/x","cols":0,"rows":0,
    "agent":{"vendor":"claude"},"session_grants":[
      {"plugin":"ssh","tool":"ssh_run","narrow":"host-a","label":"first","granted_at":1},
      {"plugin":"ssh","tool":"ssh_get","granted_at":2},
      {"tool":"","label":"no tool"},
      {"plugin":"ssh","tool":"ssh_run","narrow":"host-a","label":"second","granted_at":3}]}]}]}]})");
  auto store = Store::LoadWithHome(path, "/home/u");
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto p = (*store)->GetPane("p_a");
  ASSERT_TRUE(p && p->session_grants);
  const auto& g = *p->session_grants;
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].tool, "ssh_get");
  EXPECT_EQ(g[0].label, "ssh_get");
  EXPECT_EQ(g[1].label, "second");
  EXPECT_EQ(g[1].key, Sha256Hex(std::string("ssh_run\0host-a", 14)).substr(0, 32));
  auto found = (*store)->SessionGrantFor("p_a", "ssh_run", "host-a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->granted_at, 3);
  EXPECT_FALSE((*store)->SessionGrantFor("p_a", "ssh_run", "host-b"));
  // The file keeps the narrowing and the plug-in, never the key.
  ASSERT_FALSE((*store)->Save());
  std::string file = ReadAll(path);
  EXPECT_EQ(file.find("\"key\""), std::string::npos);
  EXPECT_NE(file.find("\"narrow\": \"host-a\""), std::string::npos) << file;
}

TEST_F(StoreAgentTest, GrantCapReplaceAndRevoke) {
  for (int i = 0; i < 256; ++i) {
    auto r =
        store_->AddSessionGrant("p_a", NewSessionGrant("p", "t" + std::to_string(i), "", "", i));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->fresh);
    EXPECT_TRUE(r->evicted.empty());
  }
  auto r = store_->AddSessionGrant("p_a", NewSessionGrant("p", "t256", "", "", 256));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->evicted.size(), 1u);
  EXPECT_EQ(r->evicted[0].tool, "t0");
  EXPECT_EQ(Get("p_a").session_grants->size(), 256u);
  // The same key again replaces the grant and moves it to the end; its own key is ignored.
  SessionGrant again = NewSessionGrant("p", "t5", "", "new label", 999);
  again.key = "forged";
  r = store_->AddSessionGrant("p_a", again);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->fresh);
  auto grants = *Get("p_a").session_grants;
  EXPECT_EQ(grants.size(), 256u);
  EXPECT_EQ(grants.back().label, "new label");
  EXPECT_EQ(grants.back().key, SessionGrantKey("t5", ""));
  // Revoking a key no grant has changes nothing and writes nothing.
  std::string file = File();
  uint64_t rev = store_->Revision();
  auto none = store_->RevokeSessionGrants("p_a", "0123");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(File(), file);
  auto one = store_->RevokeSessionGrants("p_a", SessionGrantKey("t7", ""));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
  auto all = store_->RevokeSessionGrants("p_a", "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 255u);
  EXPECT_TRUE(Is(store_->AddSessionGrant("p_x", again).error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->AddSessionGrant("p_t", again).error(), ErrNotFound));
}

// ---- Message origins -----------------------------------------------------------------------

SessionOrigin Origin(std::string sent_id, std::string digest, std::string state = "pending") {
  SessionOrigin o;
  o.digest = std::move(digest);
  o.sent_id = std::move(sent_id);
  o.pane_id = "p_b";
  o.state = std::move(state);
  o.sent_at = 1;
  return o;
}

TEST_F(StoreAgentTest, OriginsKeepTheNewest64) {
  SessionOrigin first = Origin("s0", "d");
  first.preview = std::string(199, 'x') + "é" + "tail";
  ASSERT_TRUE(store_->RecordAgentOrigin("p_a", first));
  EXPECT_EQ(Agent("p_a").origins[0].preview, std::string(199, 'x') + "é");
  for (int i = 1; i < 65; ++i)
    store_->RecordAgentOrigin("p_a", Origin("s" + std::to_string(i), "d"));
  auto origins = Agent("p_a").origins;
  ASSERT_EQ(origins.size(), 64u);
  EXPECT_EQ(origins.front().sent_id, "s1");
  // Recording an existing sent id replaces it at the end.
  store_->RecordAgentOrigin("p_a", Origin("s1", "d2"));
  origins = Agent("p_a").origins;
  EXPECT_EQ(origins.size(), 64u);
  EXPECT_EQ(origins.back().digest, "d2");
  EXPECT_EQ(origins.front().sent_id, "s2");
  EXPECT_FALSE(store_->RecordAgentOrigin("p_t", Origin("s", "d")));
  EXPECT_NE(File().find("\"origins\""), std::string::npos);
}

TEST_F(StoreAgentTest, OriginMoves) {
  struct Row {
    const char* name;
    std::function<std::string()> op;  // what the operation reports, as text
    std::string want;
    std::vector<std::string> states;  // s1..s4 afterwards
  };
  auto states = [&] {
    std::vector<std::string> out;
    for (const SessionOrigin& o : Agent("p_a").origins) out.push_back(o.state);
    return out;
  };
  auto pair = [](std::pair<std::string, bool> r) {
    return r.first + (r.second ? "/found" : "/none");
  };
  auto change = [](const OriginChange& c) { return c.previous + (c.done ? "/done" : "/none"); };
  for (int i = 1; i <= 4; ++i) {
    store_->RecordAgentOrigin("p_a", Origin("s" + std::to_string(i), i <= 2 ? "same" : "d"));
  }
  std::vector<Row> rows = {
      {"queue s1",
       [&] { return pair(store_->MoveAgentOrigin("p_a", "s1", "queued")); },
       "pending/found",
       {"queued", "pending", "pending", "pending"}},
      {"queue s2",
       [&] { return pair(store_->MoveAgentOrigin("p_a", "s2", "queued")); },
       "pending/found",
       {"queued", "queued", "pending", "pending"}},
      {"take back the second of two",
       [&] {
         auto o = store_->TakeBackAgentOrigin("p_a", "same", 1);
         return o ? o->sent_id : "none";
       },
       "s2",
       {"queued", "refused", "pending", "pending"}},
      {"a refused one stays",
       [&] { return pair(store_->MoveAgentOrigin("p_a", "s2", "handed")); },
       "refused/found",
       {"queued", "refused", "pending", "pending"}},
      {"unknown sent id",
       [&] { return pair(store_->MoveAgentOrigin("p_a", "zz", "queued")); },
       "/none",
       {"queued", "refused", "pending", "pending"}},
      {"claim by id needs a time",
       [&] { return change(store_->ClaimAgentOriginByID("p_a", "same", "s1", "m1", 0)); },
       "/none",
       {"queued", "refused", "pending", "pending"}},
      {"claim by id",
       [&] { return change(store_->ClaimAgentOriginByID("p_a", "same", "s1", "m1", 5000)); },
       "queued/done",
       {"handed", "refused", "pending", "pending"}},
      {"handed by the send path",
       [&] { return pair(store_->MoveAgentOrigin("p_a", "s3", "handed")); },
       "pending/found",
       {"handed", "refused", "handed", "pending"}},
      {"claim without sent id skips handed",
       [&] { return change(store_->ClaimAgentOrigin("p_a", "d", "", "m4", 6000)); },
       "pending/done",
       {"handed", "refused", "handed", "handed"}},
      {"claim by id of a handed one",
       [&] { return change(store_->ClaimAgentOriginByID("p_a", "d", "s3", "m3", 7000)); },
       "handed/done",
       {"handed", "refused", "handed", "handed"}},
      {"claimed once only",
       [&] { return change(store_->ClaimAgentOriginByID("p_a", "d", "s3", "m3", 8000)); },
       "/none",
       {"handed", "refused", "handed", "handed"}},
      {"unclaimed move of a claimed one",
       [&] { return change(store_->MoveUnclaimedAgentOrigin("p_a", "s4", "refused")); },
       "handed/none",
       {"handed", "refused", "handed", "handed"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.op(), r.want) << r.name;
    EXPECT_EQ(states(), r.states) << r.name;
  }
  AgentInfo a = Agent("p_a");
  EXPECT_EQ(a.incoming_seq, 3);
  EXPECT_EQ(a.origins[2].handed_at, 7000);
  EXPECT_EQ(a.origins[2].message_id, "m3");
  EXPECT_EQ(store_->AgentOriginState("p_a", "s2"), (std::pair<std::string, bool>{"refused", true}));
  store_->DropAgentOrigin("p_a", "s2");
  EXPECT_EQ(Agent("p_a").origins.size(), 3u);
}

TEST_F(StoreAgentTest, SupersedeAndPending) {
  for (int rev = 1; rev <= 3; ++rev) {
    SessionOrigin o = Origin("r" + std::to_string(rev), "d" + std::to_string(rev));
    o.assignment = "a";
    o.revision = rev;
    store_->RecordAgentOrigin("p_a", o);
  }
  SessionOrigin labelled = Origin("k", "dk");
  labelled.assignment = "a";
  labelled.revision = 1;
  labelled.kind = "note";
  store_->RecordAgentOrigin("p_a", labelled);
  store_->MoveAgentOrigin("p_a", "r2", "queued");
  auto older = store_->SupersedableOrigins("p_a", "p_b", "a", 3);
  ASSERT_EQ(older.size(), 2u);  // r1 and r2; a labelled send is never superseded
  EXPECT_EQ(older[1].sent_id, "r2");
  EXPECT_TRUE(store_->SupersedableOrigins("p_a", "p_t", "a", 3).empty());
  EXPECT_TRUE(store_->SupersedeAgentOrigin("p_a", "r2"));
  EXPECT_FALSE(store_->SupersedeAgentOrigin("p_a", "r2"));
  EXPECT_EQ(store_->AgentOriginState("p_a", "r2").first, "superseded");

  EXPECT_TRUE(store_->PendingAgentOriginByID("p_a", "d1", "r1"));
  EXPECT_FALSE(store_->PendingAgentOriginByID("p_a", "d2", "r1"));
  EXPECT_FALSE(store_->PendingAgentOriginByID("p_a", "d1", ""));
  EXPECT_FALSE(store_->PendingAgentOriginByID("p_a", "d2", "r2"));  // superseded
  // Held for a starting session, then refused before the agent saw it.
  OriginChange c = store_->MoveUnclaimedAgentOrigin("p_a", "r3", "queued");
  EXPECT_TRUE(c.done);
  EXPECT_EQ(c.previous, "pending");
  EXPECT_FALSE(store_->MoveUnclaimedAgentOrigin("p_a", "r3", "queued").done);
  EXPECT_TRUE(store_->MoveUnclaimedAgentOrigin("p_a", "r3", "refused").done);
  EXPECT_FALSE(store_->MoveUnclaimedAgentOrigin("p_a", "r3", "queued").done);
  EXPECT_FALSE(store_->MoveUnclaimedAgentOrigin("p_a", "", "queued").done);
}

TEST_F(StoreAgentTest, ReadBackWithin120Seconds) {
  for (const char* id : {"h1", "h2", "h3"}) {
    store_->RecordAgentOrigin("p_a", Origin(id, "same"));
  }
  store_->ClaimAgentOriginByID("p_a", "same", "h1", "", 100000);
  store_->ClaimAgentOriginByID("p_a", "same", "h2", "", 200000);
  store_->ClaimAgentOriginByID("p_a", "same", "h3", "m3", 200000);
  uint64_t rev = store_->Revision();
  std::string file = File();
  struct Row {
    const char* name;
    std::string message_id;
    int64_t at;
    uint64_t gen;
    std::string want;  // sent id of the match, or empty
  };
  std::vector<Row> rows = {
      {"at the far edge", "", 220000, 1, "h1"},
      {"once per generation", "", 220000, 1, "h2"},
      {"an id on one side only counts as none", "", 220000, 1, "h3"},
      {"an agreeing id", "m3", 0, 1, "h3"},
      {"an id matches again", "m3", 0, 1, "h3"},
      {"a new generation", "", 220000, 2, "h1"},
      {"a millisecond too late", "", 320001, 3, ""},
      {"before the hand-over", "", 80000, 3, "h1"},
  };
  for (const Row& r : rows) {
    auto got = store_->AgentOriginReadBack("p_a", "same", r.message_id, r.at, r.gen);
    EXPECT_EQ(got ? got->sent_id : "", r.want) << r.name;
  }
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(File(), file);
}

// ---- Notes ---------------------------------------------------------------------------------

TEST(StoreNotes, CleanNote) {
  std::string max(2000, 'n');
  struct Row {
    std::string in;
    std::optional<std::string> want;  // absent: refused
  };
  std::vector<Row> rows = {
      {max + "   \n", max},
      {max + "n", std::nullopt},
      {std::string(8001, ' '), std::nullopt},  // refused before it is cleaned
      {"a\u200bb\u00adc\x07", "abc"},
      {"a\tb\r\nc", "a\tb\nc"},
      {"  lead stays  ", "  lead stays"},
      {"bad\xff byte", "bad byte"},
      {"", ""},
  };
  for (const Row& r : rows) {
    auto got = CleanNote(r.in);
    ASSERT_EQ(got.ok(), r.want.has_value()) << r.in.substr(0, 20);
    if (got.ok()) {
      EXPECT_EQ(*got, *r.want);
    } else {
      EXPECT_EQ(got.error().text(), "note is longer than 2000 characters: bad request");
    }
  }
}

TEST_F(StoreAgentTest, NotesFollowTheConversation) {
  // Without a session id the pane holds the note; the id takes it over.
  ASSERT_FALSE(store_->SetNote("p_a", "early", 10));
  EXPECT_EQ(Get("p_a").note, "early");
  store_->SetAgentSession("p_a", "s1");
  EXPECT_EQ(Get("p_a").note, "early");
  EXPECT_EQ(Get("p_a").own_note.text, "");
  // A conversation that already has a later note keeps it.
  ASSERT_FALSE(store_->SetNote("p_b", "own", 10));
  StateSnapshot s = store_->SnapshotRev();
  State model = s.state;
  model.notes["codex:s2"] = Note{"later", 20};
  store_ = Store::FromState(model, "", "");
  store_->SetAgentSession("p_b", "s2");
  EXPECT_EQ(Get("p_b").note, "later");
  // Clearing deletes the entry; the keys leave the broadcast.
  ASSERT_FALSE(store_->SetNote("p_b", "", 30));
  Pane b = Get("p_b");
  EXPECT_EQ(b.note, "");
  EXPECT_EQ(b.note_at, 0);
  EXPECT_EQ(json::Encode(b)->find("note"), std::string::npos);
  EXPECT_TRUE(Is(store_->SetNote("p_t", "x", 1), ErrBadRequest));
  EXPECT_TRUE(Is(store_->SetNote("p_x", "x", 1), ErrNotFound));
  // A conversation resumed in another pane shows its note; forgetting it removes it.
  store_->SetAgentSession("p_a", "s1");
  store_->ForgetNote("claude", "s1");
  EXPECT_EQ(Get("p_a").note, "");
}

TEST(StoreNotes, CapEvictsTheOldestThenByKey) {
  std::map<std::string, Note> notes;
  for (int i = 0; i < 2000; ++i) notes["k" + std::to_string(1000 + i)] = Note{"n", 100 + i};
  notes["b"] = Note{"n", 5};
  notes["a"] = Note{"n", 5};
  CapNotes(notes);
  EXPECT_EQ(notes.size(), 2000u);
  EXPECT_FALSE(notes.count("a"));
  EXPECT_FALSE(notes.count("b"));
  notes["c"] = Note{"n", 1};
  CapNotes(notes);
  EXPECT_FALSE(notes.count("c"));
  EXPECT_EQ(LoadNotes({{"", {"x", 1}}, {"k", {" \u200b ", 1}}, {"v", {"ok", 2}}}).size(), 1u);
}

}  // namespace
}  // namespace rorara::state
