// The whole system as a client sees it: the vyro program of the build on
// SQLite and PostgreSQL, with its search engine in-process, behind an HTTP
// front, or on a cluster, asked only over its HTTP API.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "fixture_testing.h"
#include "oai_testing.h"

namespace vyro::endtoend {
namespace {

class EndToEnd : public EndToEndBase {
 protected:
  // The fixture, saved and indexed.
  void Build() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(BuildModel());
    ASSERT_NO_FATAL_FAILURE(BuildRights());
    ASSERT_NO_FATAL_FAILURE(SaveBooks());
    ASSERT_NO_FATAL_FAILURE(
        WaitIndexed([&] { return SearchIds(root_).size() == static_cast<size_t>(kBooks); }));
    Json("POST", "/config/system/config/deep_link_access", root_,
         R"({"enabled": true, "allow_access_by_id": true})");
    Call("POST", "/config", root_, R"({"system": {"config": {"oai_pmh": {"enabled": true, "records_limit": 100}}}})");
  }

  // The books an OAI-PMH harvest of the user's identifiers shows live.
  std::set<int64_t> HarvestedIds(const std::string& token) {
    std::map<std::string, int64_t> ids;
    const bj::value all = Json("POST", "/search", root_,
                               R"({"objecttypes": ["book"], "limit": 1000, "format": "long",
                                   "include_deleted": true})");
    for (const auto& o : Array(all, "objects")) ids["oai:" + Text(o, "_uuid")] = Int(o, "book._id");
    const oai::Harvest h = oai::Run(dir_, port_, "ListIdentifiers", "set=objecttype:book", token);
    std::set<int64_t> out;
    for (const std::string& identifier : oai::Live(h)) {
      out.insert(ids.contains(identifier) ? ids.at(identifier) : -1);
    }
    return out;
  }

  // The book ids whose deep link by system object id answers the book to
  // the user (none for an empty token, which reads as "system:deep_link").
  std::set<int64_t> DeepLinkedIds(const std::string& token) {
    std::set<int64_t> out;
    const bj::value all = Json("POST", "/search", root_,
                               R"({"objecttypes": ["book"], "limit": 1000, "format": "short",
                                   "sort": [{"field": "_system_object_id"}]})");
    for (const auto& o : Array(all, "objects")) {
      const int64_t id = Int(o, "book._id");
      const Answer a =
          api_->Do("GET", "/api/v1/objects/id/" + std::to_string(Int(o, "_system_object_id")),
                   token);
      const bj::value j = a.Json();
      if (a.status == 200 && Int(j.is_array() ? At(j, "0") : j, "book._id") == id) {
        out.insert(id);
      } else if (a.status != 403 && a.status != 400) {
        ADD_FAILURE() << "deep link to book " << id << ": " << a.status << " " << a.body;
      }
    }
    return out;
  }

  // For root and every user: what a search without elements finds is what
  // the user reads one by one.
  void Differential(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(SearchIds(root_).size(), Live());
    // Anonymous deep links read as "system:deep_link", who reads no book.
    EXPECT_EQ(DeepLinkedIds(""), std::set<int64_t>{});
    for (const auto& [login, u] : users_) {
      SCOPED_TRACE(login);
      const std::set<int64_t> reads = ReadableIds(u.token);
      EXPECT_EQ(SearchIds(u.token), reads);
      EXPECT_EQ(DeepLinkedIds(u.token), reads);
      EXPECT_EQ(HarvestedIds(u.token), reads) << "OAI-PMH";
      // The users a search of the base index finds are those GET reads one
      // by one; of the groups it finds no more (the user's own system
      // groups are read, not searched).
      for (const char* kind : {"user", "group"}) {
        SCOPED_TRACE(kind);
        std::set<int64_t> found, readable;
        const bj::value a = Json("POST", "/search", u.token,
                                 std::string(R"({"type": ")") + kind + R"(", "limit": 1000})");
        for (const auto& o : Array(a, "objects")) found.insert(Int(o, std::string(kind) + "._id"));
        const bj::value all = Json("POST", "/search", root_,
                                   std::string(R"({"type": ")") + kind + R"(", "limit": 1000})");
        for (const auto& o : Array(all, "objects")) {
          const int64_t id = Int(o, std::string(kind) + "._id");
          const Answer one =
              api_->Do("GET", "/api/v1/" + std::string(kind) + "/" + std::to_string(id), u.token);
          if (one.status == 200 && !Array(one.Json(), "").empty()) readable.insert(id);
        }
        if (std::string(kind) == "user") {
          EXPECT_EQ(found, readable);
          // The user list shows the same users.
          std::set<int64_t> listed;
          const bj::value list = Json("GET", "/user?limit=1000", u.token);
          for (const auto& o : Array(list, "")) {
            listed.insert(Int(o, "user._id"));
          }
          EXPECT_EQ(listed, readable);
        } else {
          EXPECT_TRUE(std::includes(readable.begin(), readable.end(), found.begin(), found.end()));
        }
      }
    }
  }
  // The books not deleted.
  size_t Live() const {
    return static_cast<size_t>(
        std::count_if(books_.begin(), books_.end(), [](const Book& b) { return !b.deleted; }));
  }
  const Book& ById(int64_t id) const {
    return *std::find_if(books_.begin(), books_.end(), [id](const Book& b) { return b.id == id; });
  }

  // The ids a text search on the title finds as the user.
  std::set<int64_t> TitleHas(const std::string& token, const std::string& word,
                             const std::string& extra = "") {
    return SearchIds(token, R"("search": [{"type": "match", "fields": ["book.title"],
        "string": ")" + word + R"("}])" +
                                (extra.empty() ? "" : ", " + extra));
  }

  // Facets of the user's search against the counts over what the user
  // reads: the linked-object facets on "_pool" and on the author link, and
  // the term facet on the pool id.
  void FacetsCountWhatIsRead(const std::string& login, const std::string& token) {
    SCOPED_TRACE(login);
    const std::set<int64_t> readable = ReadableIds(token);
    std::map<int64_t, int64_t> pools, own, authors;
    for (int64_t id : readable) {
      const Book& b = ById(id);
      // A pool facet counts the objects of a pool and of the pools below it.
      for (std::string p = b.pool; pools_.contains(p); p = parents_.at(p)) ++pools[PoolId(p)];
      ++own[PoolId(b.pool)];
      ++authors[authors_[b.author]];
    }
    const bj::value a = Json("POST", "/search", token, R"({"objecttypes": ["book"], "limit": 0,
        "aggregations": {
          "pools": {"type": "linked_object", "field": "_pool", "limit": 100},
          "authors": {"type": "linked_object", "field": "book.author", "limit": 100},
          "poolids": {"type": "term", "field": "_pool.pool._id", "limit": 100}}})");
    EXPECT_EQ(Int(a, "count"), static_cast<int64_t>(readable.size())) << json::Write(a);
    auto linked = [&](const char* name) {
      std::map<int64_t, int64_t> got;
      for (const auto& t : Array(a, std::string("aggregations.") + name + ".linked_objects")) {
        got[Int(t, "_id")] = Int(t, "count");
      }
      return got;
    };
    std::map<int64_t, int64_t> got = linked("pools");
    for (const auto& [ref, pool] : pools_) {
      if (!got.contains(pool) && !pools.contains(pool)) continue;
      EXPECT_EQ(got.contains(pool) ? got.at(pool) : 0, pools[pool]) << ref << json::Write(a);
    }
    EXPECT_EQ(linked("authors"), authors) << json::Write(a);
    std::map<int64_t, int64_t> terms;
    for (const auto& t : Array(a, "aggregations.poolids.terms")) {
      terms[Int(t, "term")] = Int(t, "count");
    }
    EXPECT_EQ(terms, own) << json::Write(a);
  }

  // Saves the next version of the book as root with the changes of the
  // title and the top-level members.
  void SaveAgain(int n, const std::string& title, const std::string& top = "") {
    ++books_[n].version;
    books_[n].title = title;
    std::string body = BookJson(n, title);
    if (!top.empty()) body = "{" + top + ", " + body.substr(1);
    const bj::value saved = Json("POST", "/db/book", root_, "[" + body + "]");
    EXPECT_EQ(Int(saved, "0.book._version"), books_[n].version) << json::Write(saved);
  }

  // Replays every distinct search the run sent against its engine at the
  // end of the run. The in-process run on SQLite records the answers as the
  // corpus when VYRO_E2E_RECORD is set; every other run must give the
  // corpus's answers, and must have sent the same searches.
  void ReplayCorpus() {
    std::string uuid;
    const std::set<Sent> sent = SearchesOfLog(ServerLog(), &uuid);
    ASSERT_FALSE(sent.empty());
    ASSERT_FALSE(uuid.empty());
    if (GetParam().road == Road::kInProcess) StopServer();
    std::vector<bj::object> run;
    WithEngine([&](const EngineCall& call) { run = Replay(sent, uuid, call); });
    if (std::getenv("VYRO_E2E_RECORD") != nullptr && GetParam().driver == "sqlite3" &&
        GetParam().road == Road::kInProcess) {
      WriteCorpus(run);
      std::cout << "EndToEnd: wrote " << run.size() << " entries to " << CorpusPath() << "\n";
      return;
    }
    const std::vector<bj::object> corpus = ReadCorpus();
    ASSERT_FALSE(corpus.empty()) << "no corpus at " << CorpusPath()
                                 << " (VYRO_E2E_RECORD=1 writes it)";
    for (const std::string& d : Differences(corpus, run)) ADD_FAILURE() << d;
  }

  // The answers a restart must not change: per user the ids, and the
  // facets of root.
  std::string Answers() {
    std::string out;
    for (const auto& [login, u] : users_) {
      out += login + ":";
      for (int64_t id : SearchIds(u.token)) out += " " + std::to_string(id);
      out += "\n";
    }
    out += json::Write(At(Json("POST", "/search", root_, R"({"objecttypes": ["book"], "limit": 0,
        "aggregations": {"pools": {"type": "linked_object", "field": "_pool", "limit": 100},
          "authors": {"type": "linked_object", "field": "book.author", "limit": 100}}})"),
                          "aggregations"));
    return out;
  }
};

TEST_P(EndToEnd, WholeSystem) {
  if (GetParam().road == Road::kCluster && cluster_.empty()) {
    // The test command starts the clusters; a developer's quick run may
    // go without them.
    if (std::getenv("VYRO_TEST_REQUIRE_CLUSTER") != nullptr)
      GTEST_FAIL() << GetParam().clusterVariable
                   << " is not set: the test command starts the cluster";
    GTEST_SKIP() << GetParam().clusterVariable << " is not set";
  }
  ASSERT_NO_FATAL_FAILURE(Build());
  Differential("after the save");
  // Anna and ben read some books, cleo none yet.
  for (const char* login : {"anna", "ben"}) {
    const size_t n = ReadableIds(users_.at(login).token).size();
    EXPECT_GT(n, 0u) << login;
    EXPECT_LT(n, books_.size()) << login;
  }
  EXPECT_TRUE(ReadableIds(users_.at("cleo").token).empty());

  {
    SCOPED_TRACE("facets");
    FacetsCountWhatIsRead("root", root_);
    for (const auto& [login, u] : users_) FacetsCountWhatIsRead(login, u.token);
  }

  {
    SCOPED_TRACE("an update finds the new word, not the old one");
    const std::string old = UniqueWord(7);
    EXPECT_EQ(TitleHas(root_, old), std::set<int64_t>{books_[7].id});
    SaveAgain(7, Word(7) + " renamed freshword");
    WaitIndexed([&] { return TitleHas(root_, "freshword").size() == 1; });
    EXPECT_EQ(TitleHas(root_, "freshword"), std::set<int64_t>{books_[7].id});
    EXPECT_TRUE(TitleHas(root_, old).empty());
  }

  {
    SCOPED_TRACE("a delete: gone, and shown with include_deleted");
    Book& b = books_[11];
    const std::string word = UniqueWord(11);
    Call("DELETE", "/db/book?delete_policy=remove", root_,
         "[[" + std::to_string(b.id) + ", " + std::to_string(b.version) + ", null]]");
    b.deleted = true;
    WaitIndexed([&] { return TitleHas(root_, word).empty(); });
    EXPECT_TRUE(TitleHas(root_, word).empty());
    EXPECT_EQ(TitleHas(root_, word, R"("include_deleted": true)"), std::set<int64_t>{b.id});
  }

  {
    SCOPED_TRACE("a pool right granted to a group counts at the next search");
    const std::string& ben = users_.at("ben").token;
    const size_t before = SearchIds(ben).size();
    SetPoolAcl("e2e-a", ReadEntry(Who("group", groups_.at("readers"))) + "," +
                            ReadEntry(Who("group", groups_.at("late"))));
    std::set<int64_t> inA;
    for (const Book& b : books_) {
      if (b.pool == "e2e-a" && !b.deleted) inA.insert(b.id);
    }
    const std::set<int64_t> now = SearchIds(ben);
    EXPECT_EQ(now.size(), before + inA.size());
    EXPECT_TRUE(std::includes(now.begin(), now.end(), inA.begin(), inA.end()));
  }

  {
    SCOPED_TRACE("an object ACL entry counts once its reindex is done");
    const int n = 2;  // in e2e-b1, which cleo cannot read
    ASSERT_EQ(books_[n].pool, "e2e-b1");
    SaveAgain(n, books_[n].title,
              R"("_acl": [{"who": )" + Who("user", users_.at("cleo").id) +
                  R"(, "rights": {"read": {}}}])");
    WaitIndexed([&] { return SearchIds(users_.at("cleo").token).contains(books_[n].id); });
    EXPECT_EQ(ReadableIds(users_.at("cleo").token), std::set<int64_t>{books_[n].id});
  }

  {
    SCOPED_TRACE("a shared collection's objects are found by its reader");
    std::vector<int64_t> members;
    std::string entries;
    const bj::value found = Json("POST", "/search", root_,
                                 R"({"objecttypes": ["book"],
        "limit": 10, "format": "short", "sort": [{"field": "_system_object_id"}],
        "search": [{"type": "in", "fields": ["_pool.pool._id"], "in": [)" +
                                     std::to_string(PoolId("e2e-c")) + "]}]}");
    for (const auto& o : Array(found, "objects")) {
      members.push_back(Int(o, "book._id"));
      entries += (entries.empty() ? "" : ", ") + std::string(R"({"_global_object_id": ")") +
                 Text(o, "_global_object_id") + "\"}";
    }
    ASSERT_EQ(members.size(), 10u) << json::Write(found);
    const bj::value col = Json("POST", "/collection", root_,
                               R"({"collection": {"_version": 1, "_id_parent": 2,
        "displayname": {"en-US": "shared"}}, "_acl": [{"who": )" +
                                   Who("user", users_.at("cleo").id) +
                                   R"(, "rights": {"read": {}, "bag_read": {}}}]})");
    const std::string colId = std::to_string(Int(col, "collection._id"));
    ASSERT_NE(colId, "-1") << json::Write(col);
    Call("POST", "/collection/push/" + colId, root_, R"({"objects": [)" + entries + "]}");
    const bj::value listed = Json("GET", "/collection/objects/" + colId, users_.at("cleo").token);
    EXPECT_EQ(Int(listed, "count"), 10) << json::Write(listed);
    // The read right of the collection's ACL reaches its members: the
    // reader finds them and reads them one by one, beside the book of her
    // object ACL entry.
    std::set<int64_t> expected(members.begin(), members.end());
    expected.insert(books_[2].id);
    WaitIndexed([&] { return SearchIds(users_.at("cleo").token) == expected; });
    EXPECT_EQ(SearchIds(users_.at("cleo").token), expected);
    EXPECT_EQ(ReadableIds(users_.at("cleo").token), expected);
  }

  ASSERT_NO_FATAL_FAILURE(WaitIndexed());
  Differential("after the changes");

  {
    SCOPED_TRACE("parse with search true answers what POST /search answers");
    const std::string& anna = users_.at("anna").token;
    const bj::value some = Json("POST", "/search", anna,
                                R"({"objecttypes": ["book"], "limit": 3, "format": "short",
                                    "sort": [{"field": "_system_object_id"}]})");
    ASSERT_EQ(Array(some, "objects").size(), 3u);
    const std::string text =
        "_system_object_id == " + std::to_string(Int(some, "objects.0._system_object_id")) +
        " || _system_object_id == " + std::to_string(Int(some, "objects.2._system_object_id"));
    const Answer parsed =
        Call("POST", "/search/parse", anna, json::Write(bj::object{{"query", text}}));
    const Answer searched = Call("POST", "/search", anna, parsed.body);
    const Answer run = Call("POST", "/search/parse", anna,
                            json::Write(bj::object{{"query", text}, {"search", true}}));
    EXPECT_EQ(At(run.Json(), "objects"), At(searched.Json(), "objects")) << run.body;
    EXPECT_EQ(At(run.Json(), "count"), At(searched.Json(), "count")) << run.body;
    EXPECT_EQ(Array(run.Json(), "objects").size(), 2u) << run.body;
  }

  {
    SCOPED_TRACE("pages through a point in time with search_after");
    const std::string& anna = users_.at("anna").token;
    const std::string sorted =
        R"("objecttypes": ["book"], "format": "short",
           "sort": [{"field": "book.title"}, {"field": "_system_object_id"}])";
    std::vector<int64_t> whole, paged;
    const bj::value all = Json("POST", "/search", anna, "{" + sorted + R"(, "limit": 1000})");
    for (const auto& o : Array(all, "objects")) whole.push_back(Int(o, "book._id"));
    bj::value page = Json("POST", "/search", anna,
                          "{" + sorted + R"(, "limit": 40, "point_in_time": {"id": "new"}})");
    for (int n = 0; n < 20; ++n) {
      const bj::array& objects = Array(page, "objects");
      if (objects.empty()) break;
      for (const auto& o : objects) paged.push_back(Int(o, "book._id"));
      const std::string pit = Text(page, "point_in_time.id");
      ASSERT_FALSE(pit.empty()) << json::Write(page);
      page = Json("POST", "/search", anna,
                  "{" + sorted + R"(, "limit": 40, "point_in_time": {"id": ")" + pit +
                      R"(", "keep_alive": "1m"}, "search_after": )" +
                      json::Write(At(objects.back(), "_sort")) + "}");
    }
    EXPECT_GT(whole.size(), 40u);
    EXPECT_EQ(paged, whole) << "each once, in the order of the whole list";
  }

  {
    SCOPED_TRACE("suggestions of a saved word");
    bool found = false;
    ASSERT_TRUE(Eventually([&] {
      const bj::value s = Json("POST", "/suggest", root_, R"({"query": "lanter"})");
      for (const auto& t : Array(s, "suggestions.tokens")) {
        for (const auto& w : Array(t, "tokens")) found = found || w == "lantern";
      }
      return found;
    })) << "no suggestion of \"lantern\"";
  }

  {
    SCOPED_TRACE("a restart gives the same answers with nothing queued again");
    const std::string before = Answers();
    StopServer();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The logins of the start queue their events; no object is queued.
    EXPECT_EQ(ObjectBacklog(), 0);
    EXPECT_EQ(Answers(), before);
    EXPECT_EQ(ObjectBacklog(), 0);
  }

  {
    SCOPED_TRACE("the engine refused no request the server sent");
    for (const std::string& r : Refusals(ServerLog())) ADD_FAILURE() << r;
  }

  {
    SCOPED_TRACE("the searches replayed against the corpus");
    ReplayCorpus();
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, EndToEnd,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);
INSTANTIATE_TEST_SUITE_P(HttpFront, EndToEnd, testing::Values(Variant{"sqlite3", Road::kHttpFront}),
                         VariantName);
// The test clusters: Elasticsearch 7.10.2 and 7.17.28, both with the ICU
// analysis plugin.
INSTANTIATE_TEST_SUITE_P(Cluster, EndToEnd,
                         testing::Values(Variant{"sqlite3", Road::kCluster},
                                         Variant{"sqlite3", Road::kCluster, "VYRO_TEST_ES717_URL",
                                                 "cluster717"}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
