// Roads of the object core as a client meets them, on SQLite and
// PostgreSQL: signed transition webhooks, words of a table with a partial
// mask in suggestions, refused save bodies, a user's own collections in the
// list, and the paths of a hierarchical linked-object facet. The vyro
// program of the build, asked only over its HTTP API.
#include <gtest/gtest.h>

#include <mutex>

#include "crypto/hmac.h"
#include "fixture_testing.h"
#include "http/engine/server.h"

namespace vyro::endtoend {
namespace {

// Places in a tree, and notes that link to a place. The second mask of
// notes leaves the body out.
const char* kRoadSchema = R"({
  "version": 1, "based_on_version": 0, "max_table_id": 2, "max_column_id": 23,
  "tables": [
    {"name": "place", "table_id": 1, "is_hierarchical": true, "in_main_search": true,
     "columns": [{"kind": "column", "name": "name", "type": "text_oneline", "column_id": 11}]},
    {"name": "note", "table_id": 2, "in_main_search": true,
     "columns": [
       {"kind": "column", "name": "title", "type": "text_oneline", "column_id": 21},
       {"kind": "column", "name": "body", "type": "text", "column_id": 22},
       {"kind": "column", "name": "where", "type": "link", "column_id": 23}],
     "foreign_keys": [
       {"columns": [{"column_id": 23}],
        "referenced_table": {"table_id": 1, "columns": [{"auto_column_primary_key": true}]}}]}]})";

// The column ids are those of kRoadSchema (11 name, 21 title, 22 body, 23 where), so the two texts
// have to change together. Both text fields of note_all are fulltext, while note_title carries
// only column 21. The link field has "facet": true, as the facet test aggregates over note.where.
const char* kRoadMasks = R"({
  "max_mask_id": 0,
  "masks": [
    {"name": "place_all", "table_id": 1, "is_preferred": true,
     "fields": [{"kind": "field", "column_id": 11, "edit": {"mode": "edit"},
                 "output": {"detail": true, "standard": {"order": 1}},
                 "search": {"expert": true, "fulltext": true}}]},
    {"name": "note_all", "table_id": 2, "is_preferred": true,
     "fields": [
       {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
        "output": {"detail": true, "standard": {"order": 1}},
        "search": {"expert": true, "fulltext": true}},
       {"kind": "field", "column_id": 22, "edit": {"mode": "edit"},
        "search": {"expert": true, "fulltext": true}},
       {"kind": "link", "column_id": 23, "mask_id": "PREFERRED", "edit": {"mode": "edit"},
        "search": {"expert": true, "facet": true}}]},
    {"name": "note_title", "table_id": 2,
     "fields": [
       {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
        "output": {"detail": true, "standard": {"order": 1}},
        "search": {"expert": true, "fulltext": true}}]}]})";

// A loopback receiver of webhooks: records each call's path, body and
// signature header.
struct Receiver {
  // The body is kept as the raw bytes received, because the signature is computed over exactly
  // these; parsing and rewriting the JSON could change them.
  struct Call {
    std::string path, body, signature;
    // Held apart from the signature text, so that a missing header can be told from one that is
    // present but empty.
    bool signed_ = false;
  };
  // The handler captures this and uses mu and calls, so both are declared ahead of the server:
  // they are built before it and destroyed after it.
  std::mutex mu;
  std::vector<Call> calls;
  http::engine::Server server{{}, [this](http::Request& r, http::ResponseWriter& w) {
                                Call c;
                                c.path = r.Path;
                                c.body = r.ReadBody(1 << 20);
                                c.signed_ = r.Headers.Has("X-Vyro-Signature");
                                c.signature = std::string(r.Headers.Get("X-Vyro-Signature"));
                                {
                                  // The lock covers only the push. The call is recorded before the
                                  // reply is written, so a sender that has its answer can count on
                                  // the call being in the list.
                                  std::lock_guard<std::mutex> l(mu);
                                  calls.push_back(std::move(c));
                                }
                                w.Write("{}");
                              }};
  std::string base;
  Receiver() {
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The real
    // number is known only after Listen, which is why base is put together last.
    server.Listen("127.0.0.1:0");
    server.Start();
    base = "http://127.0.0.1:" + std::to_string(server.Port());
  }
  // Returns a copy made under the lock, so a test can walk it while the handler may still append.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

// Lowercase hex, two digits a byte, high half first: the byte 0xAF gives "af". The loop variable
// is unsigned char because a signed one would turn bytes from 0x80 up into negative indexes of
// kHex.
std::string HexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// Each test calls Build first: it starts the server, commits the schema and masks and fills
// types_, on which the helpers and tests below rely. The helpers write and read as root.
class ObjectRoads : public EndToEndBase {
 protected:
  // It asserts and so must return void; callers wrap it in ASSERT_NO_FATAL_FAILURE, since a fatal
  // failure in here leaves only this function and the test would otherwise run on.
  void Build() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Call("POST", "/schema/user/HEAD", root_, kRoadSchema);
    Call("POST", "/mask/HEAD", root_, kRoadMasks);
    // Schema and masks go to HEAD first and the commit then takes them up. The wait for the log
    // line keeps tests from searching before the index has been switched.
    Call("POST", "/schema/commit?confirm=yes&reindex=reindex", root_);
    ASSERT_TRUE(server_->WaitFor("Reindex done, index was switched")) << server_->Err();
    const bj::value types = Json("GET", "/objecttype", root_);
    for (const auto& t : Array(types, "")) {
      // Ids are read back from the server by name and not assumed. A name that is missing comes
      // out of operator[] as 0, which the two asserts below catch.
      types_[Text(t, "objecttype.name")] = Int(t, "objecttype._id");
    }
    ASSERT_GT(types_["note"], 0);
    ASSERT_GT(types_["place"], 0);
  }

  // A new note; its id.
  int64_t NewNote(const std::string& title, const std::string& body, int64_t place = 0) {
    // Sends a list of one. Id 0 makes NoteJson leave out "_id", which marks the note as new, and
    // the first version is 1.
    const bj::value a =
        Json("POST", "/db/note", root_, "[" + NoteJson(0, 1, title, body, place) + "]");
    return Int(a, "0.note._id");
  }
  // Title and body are pasted in without escaping, so they must hold no quotes or backslashes. An
  // id or place of 0 drops its key. NoteJson(0, 1, "bad", "") ends in "body": ""}}, and
  // RefusedBodiesStoreNothing cuts its last three characters, so a change to this tail breaks that
  // test.
  static std::string NoteJson(int64_t id, int64_t version, const std::string& title,
                              const std::string& body, int64_t place = 0) {
    return std::string(R"({"_objecttype": "note", "_mask": "note_all", "note": {)") +
           (id > 0 ? R"("_id": )" + std::to_string(id) + ", " : "") + R"("_version": )" +
           std::to_string(version) + R"(, "title": ")" + title + R"(", "body": ")" + body + "\"" +
           (place > 0
                ? R"(, "where": {"_objecttype": "place", "_mask": "place_all", "place": {"_id": )" +
                      std::to_string(place) + "}}"
                : "") +
           "}}";
  }
  // A new place below the parent (0: at the top); its id.
  int64_t NewPlace(const std::string& name, int64_t parent) {
    // The parent is named by its id and must therefore be stored already: a path is built from the
    // top down.
    const bj::value a = Json(
        "POST", "/db/place", root_,
        R"([{"_objecttype": "place", "_mask": "place_all", "place": {"_version": 1, "name": ")" +
            name + "\"" + (parent > 0 ? R"(, "_id_parent": )" + std::to_string(parent) : "") +
            "}}]");
    return Int(a, "0.place._id");
  }
  // The note's stored version, as GET shows it (-1 when it cannot be read).
  int64_t NoteVersion(int64_t id) {
    const Answer a = api_->Do("GET", "/api/v1/db/note/note_all/" + std::to_string(id), root_);
    const bj::value v = a.Json();
    // Both shapes of answer are taken, a list with the note first or the bare note.
    return a.status != 200 ? -1
           : v.is_array()  ? Int(v, "0.note._version")
                           : Int(v, "note._version");
  }
  // The ids of the notes a search as root finds, once nothing is queued
  // and the engine shows the wanted number.
  std::set<int64_t> NoteIds(size_t want) {
    std::set<int64_t> out;
    WaitIndexed([&] {
      const bj::value a = Json("POST", "/search", root_,
                               R"({"objecttypes": ["note"], "limit": 100, "format": "short"})");
      // The lambda can run many times. Without the clear, ids from an earlier try would stay in
      // the set and spoil both the count and the result. The request's limit of 100 also bounds
      // the number that can be waited for.
      out.clear();
      for (const auto& o : Array(a, "objects")) out.insert(Int(o, "note._id"));
      return out.size() == want;
    });
    return out;
  }

  std::map<std::string, int64_t> types_;  // object type name → id
};

TEST_P(ObjectRoads, TransitionWebhooksAreSignedWithTheConfiguredSecret) {
  ASSERT_NO_FATAL_FAILURE(Build());
  // Started before the configuration is posted, since the webhook URLs need the port it was given.
  Receiver rx;
  // The webhook without a secret is sent, unsigned: the receiver decides
  // whether it trusts an unsigned call.
  Call("POST", "/config/system/config/transition_webhook", root_,
       R"({"webhooks": [{"name": "signed", "url": ")" + rx.base +
           R"(/signed", "secret": "s3cret-of-the-hook", "timeout": 10},
           {"name": "plain", "url": ")" +
           rx.base + R"(/plain", "timeout": 10}]})");
  const int64_t rootId = Int(Json("GET", "/user/session", root_), "user.user._id");
  ASSERT_GT(rootId, 0);
  // The rule covers an INSERT of a note by root, which is just what NewNote does. Both actions are
  // "pre_save", so the hooks are called in the course of the save.
  const std::string transitions =
      R"([{"type": "process", "operations": ["INSERT"], "objecttype_ids": [)" +
      std::to_string(types_["note"]) + R"(], "who": [)" + Who("user", rootId) +
      R"(], "actions": [
             {"type": "webhook", "info": {"name": "signed", "callback": "pre_save"}},
             {"type": "webhook", "info": {"name": "plain", "callback": "pre_save"}}]}])";
  // A request may still hold the configuration from before the change.
  Answer set;
  ASSERT_TRUE(Eventually(
      [&] {
        set = api_->Do("POST", "/api/v1/transitions", root_, transitions);
        return set.status == 200;
      },
      std::chrono::seconds(30)))
      << set.body;
  ASSERT_GT(NewNote("hooked", "a note that calls the hooks"), 0);

  // Read without waiting, as the save has already returned. One call per action is expected, so a
  // repeated delivery would fail the count. The order is left open: the loop tells the calls apart
  // by path.
  const std::vector<Receiver::Call> calls = rx.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const Receiver::Call& c : calls) {
    SCOPED_TRACE(c.path);
    EXPECT_NE(c.body.find("hooked"), std::string::npos) << c.body;
    EXPECT_EQ(c.body.find("s3cret"), std::string::npos) << "the secret never travels";
    if (c.path == "/signed") {
      // The expected value is "sha256=" and the 64 hex digits of the HMAC, keyed with the secret's
      // text, over the body as received.
      EXPECT_EQ(c.signature,
                "sha256=" + HexOf(crypto::HmacSha256Key("s3cret-of-the-hook").Sum(c.body)));
    } else {
      EXPECT_EQ(c.path, "/plain");
      EXPECT_FALSE(c.signed_) << c.signature;
    }
  }
}

TEST_P(ObjectRoads, WordsOfAColumnThatAMaskLeavesOutAreSuggested) {
  ASSERT_NO_FATAL_FAILURE(Build());
  // "quillon" is in the title, which both note masks hold; "zephyrine" is in the body, which only
  // note_all holds.
  ASSERT_GT(NewNote("quillon", "zephyrine breezes"), 0);
  ASSERT_NO_FATAL_FAILURE(WaitIndexed());
  for (const char* word : {"zephyrine", "quillon"}) {
    SCOPED_TRACE(word);
    // Five letters are asked for, "zephy" and "quill", and the whole word must come back, so an
    // echo of the query does not count.
    const std::string prefix = std::string(word).substr(0, 5);
    bool found = false;
    EXPECT_TRUE(Eventually(
        [&] {
          const bj::value s = Json("POST", "/suggest", root_, R"({"query": ")" + prefix + R"("})");
          for (const auto& t : Array(s, "suggestions.tokens")) {
            for (const auto& w : Array(t, "tokens")) found = found || w == word;
          }
          return found;
        },
        std::chrono::seconds(30)));
  }
  // A suggestion that arrives is not enough: neither the log nor the error output may complain of
  // the column that note_title lacks.
  EXPECT_EQ(ServerLog().find("not found in mask"), std::string::npos);
  EXPECT_EQ(server_->Err().find("not found in mask"), std::string::npos);
}

TEST_P(ObjectRoads, RefusedBodiesStoreNothing) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const int64_t kept = NewNote("kept", "the one stored note");
  ASSERT_GT(kept, 0);

  // A byte that is no UTF-8 in a text.
  const std::string head = "[" + NoteJson(0, 1, "bad", "");
  // Cutting the closing "}} reopens the empty body string. Then x, the byte 0xFF, which never
  // occurs in UTF-8, and a new ending with the list bracket follow.
  const std::string bad = head.substr(0, head.size() - 3) + "x\xff\"}}]";
  // Counted in bytes from zero over the whole request body; the error text must name this same
  // position.
  const size_t offset = bad.find('\xff');
  const Answer invalid = api_->Do("POST", "/api/v1/db/note", root_, bad);
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_NE(invalid.body.find("Unable to decode body: "), std::string::npos) << invalid.body;
  EXPECT_NE(invalid.body.find("offset " + std::to_string(offset)), std::string::npos)
      << invalid.body;

  // The same stored object twice at one version in one list, alone and
  // with a new object before it.
  const std::string twice = NoteJson(kept, 2, "first", "") + "," + NoteJson(kept, 2, "second", "");
  // The note is stored at version 1, so an update to 2 would be fine once; the second claim to 2
  // is the conflict. With "newcomer" in front, a list saved piece by piece would leave that note
  // behind.
  for (const std::string& list : {twice, NoteJson(0, 1, "newcomer", "") + "," + twice}) {
    const Answer doubled = api_->Do("POST", "/api/v1/db/note", root_, "[" + list + "]");
    EXPECT_EQ(doubled.status, 400) << doubled.body;
    EXPECT_NE(doubled.body.find("VersionMismatch"), std::string::npos) << doubled.body;
  }
  EXPECT_EQ(NoteVersion(kept), 1);
  // Searching for exactly one id shows that neither "bad" nor "newcomer" was stored, which the
  // version of the kept note alone could not show.
  EXPECT_EQ(NoteIds(1), std::set<int64_t>{kept}) << "nothing stored";
}

TEST_P(ObjectRoads, OneObjectInVersionsAfterEachOtherSaves) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const int64_t kept = NewNote("kept", "");
  ASSERT_GT(kept, 0);
  // Version 3 fits only if the second entry is checked against the 2 that the first entry has just
  // made, not against the stored 1. This is the allowed counterpart of the doubled version above.
  const Answer chain =
      api_->Do("POST", "/api/v1/db/note", root_,
               "[" + NoteJson(kept, 2, "second", "") + "," + NoteJson(kept, 3, "third", "") + "]");
  EXPECT_EQ(chain.status, 200) << chain.body;
  EXPECT_EQ(NoteVersion(kept), 3);
}

TEST_P(ObjectRoads, TheCollectionListKeepsWhatARowGrants) {
  ASSERT_NO_FATAL_FAILURE(Build());
  NewUser("cleo", {});
  const int64_t cleo = users_.at("cleo").id;
  const int64_t rootId = Int(Json("GET", "/user/session", root_), "user.user._id");
  ASSERT_GT(rootId, 0);
  // Every user has a top-level collection of his own.
  int64_t own = 0, other = 0;
  const bj::value all = Json("GET", "/collection/list", root_);
  for (const auto& c : Array(all, "")) {
    const int64_t owner = Int(c, "_owner.user._id");
    // The first collection found for each owner is taken; 0 means none yet, and the asserts below
    // stop the test if one stays missing.
    if (owner == cleo && own == 0) own = Int(c, "collection._id");
    if (owner == rootId && other == 0) other = Int(c, "collection._id");
  }
  ASSERT_GT(own, 0) << json::Write(all);
  ASSERT_GT(other, 0) << json::Write(all);

  const std::string& token = users_.at("cleo").token;
  EXPECT_EQ(api_->Do("GET", "/api/v1/collection/" + std::to_string(own), token).status, 200);
  // The 403 gives the contrast to the 200 above: cleo can open a collection by its id as its
  // owner, but not root's.
  EXPECT_EQ(api_->Do("GET", "/api/v1/collection/" + std::to_string(other), token).status, 403);
  std::set<int64_t> listed;
  const bj::value mine = Json("GET", "/collection/list", token);
  for (const auto& c : Array(mine, "")) {
    listed.insert(Int(c, "collection._id"));
  }
  // The owner reads his own by id, but the list keeps only collections
  // whose rows grant "bag_read": ownership alone does not list one.
  EXPECT_FALSE(listed.contains(own)) << "the own collection, without a row";
  EXPECT_FALSE(listed.contains(other)) << "another's without a right";
}

TEST_P(ObjectRoads, AHierarchicalFacetShowsTheWholePath) {
  ASSERT_NO_FATAL_FAILURE(Build());
  // Each place needs the id of the one above it, so the order is fixed. The note links to Paris
  // alone; Europe and France can reach the facet only through the path.
  const int64_t europe = NewPlace("Europe", 0);
  const int64_t france = NewPlace("France", europe);
  const int64_t paris = NewPlace("Paris", france);
  ASSERT_GT(paris, 0);
  ASSERT_GT(NewNote("postcard", "from the city", paris), 0);
  ASSERT_NO_FATAL_FAILURE(WaitIndexed());
  bj::value a;
  // Each level of the path is a term of its own.
  ASSERT_TRUE(Eventually([&] {
    // A limit of 0 asks for no hits, only for the aggregations. One note must give three terms:
    // Europe, France and Paris.
    a = Json("POST", "/search", root_, R"({"objecttypes": ["note"], "limit": 0,
        "aggregations": {"where": {"type": "linked_object", "field": "note.where"},
                         "places": {"type": "linked_object", "objecttype": "place"}}})");
    return Array(a, "aggregations.where.linked_objects").size() == 3;
  })) << json::Write(a);
  // The same facet named by the linked object type.
  size_t byType = 0;
  for (const auto& t : Array(a, "aggregations.places.linked_objects")) {
    // byType stays 0 when Paris is not among the terms, so the check below fails in that case too.
    if (Int(t, "_id") == paris) byType = Array(t, "_path").size();
  }
  EXPECT_EQ(byType, 3u) << json::Write(At(a, "aggregations.places"));
  bj::value term;
  for (const auto& t : Array(a, "aggregations.where.linked_objects")) {
    // A term that is not found leaves the value null, and the id check that follows reports it.
    if (Int(t, "_id") == paris) term = t;
  }
  EXPECT_EQ(Int(term, "_id"), paris) << json::Write(term);
  EXPECT_EQ(Text(term, "text"), "Paris");
  const bj::value& linked = At(term, "_linked_object");
  // Levels count from zero: Europe 0, France 1, Paris 2. A place at level 2 thus has a path of
  // three entries.
  EXPECT_EQ(Int(linked, "_level"), 2) << json::Write(linked);
  const bj::array& path = Array(linked, "_path");
  // Fatal, unlike the checks around it, because the next lines index into the path.
  ASSERT_EQ(path.size(), 3u) << json::Write(linked);
  EXPECT_EQ(Int(path[0], "place._id"), europe);
  EXPECT_EQ(Int(path[2], "place._id"), paris);
  // The facet's own path: one entry per level of its key, top first.
  const bj::array& levels = Array(term, "_path");
  ASSERT_EQ(levels.size(), 3u) << json::Write(term);
  const int64_t want[] = {europe, france, paris};
  const char* names[] = {"Europe", "France", "Paris"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Int(levels[i], "_id"), want[i]);
    EXPECT_EQ(Text(levels[i], "text"), names[i]);
    // The top level has no predecessor in want to compare with. For the others the parent id must
    // be the entry before: at i = 2, Paris names France.
    if (i > 0) {
      EXPECT_EQ(Int(levels[i], "_id_parent"), want[i - 1]);
    }
  }
}

// Runs each of the six tests once per database, twelve runs in all, so a test may not lean on the
// behaviour of one driver.
INSTANTIATE_TEST_SUITE_P(Drivers, ObjectRoads,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
