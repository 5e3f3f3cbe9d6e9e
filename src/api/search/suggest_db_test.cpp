// Suggestions on both databases: term documents in the base index of the
// embedded engine, the context filter from the user's best masks, and the
// token search in each mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_store.h"
#include "api/pool/pool_testing.h"
#include "api/search/object_search.h"
#include "api/search/suggest.h"
#include "api/user/session.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/timing/timing.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/language.h"

namespace vyro::search {
namespace suggesttest {
namespace {

using database::testing::TestDB;
using global::Context;
using namespace datamodel::testing;
namespace bj = boost::json;

// The fixture builds a complete environment for Suggest: a test database, an embedded search
// engine in a temporary directory, and contexts that carry the data model, languages, object
// types, pools and a session. SetUp writes hand-made term documents to the base index, so the
// expected completions follow from their words and context strings alone. Tests send JSON text
// through Run, which decodes it, calls Suggest in a read transaction and returns the encoded
// answer. Tokens and Failure reduce that outcome to comparable strings, and the filled request
// exposes the compiled context filter.
const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";

// book (1, no pools): title text (11), n number (12); mask "book" (101)
// shows and searches both. note (2, no pools): title text (21), n number
// (22); mask "note" (201) holds the title without showing or searching
// it and searches n. item (3, with pools 5 and 6): title text (31); mask
// "item" (301) shows it.
struct Model {
  // Shared ownership, because contexts are given this same pointer as their current data model.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();

  Model() {
    dm->Id = 9;
    datamodel::Table& t = AddTable(*dm, "book", 1);
    AddColumn(t, "title", "text", 11);
    AddColumn(t, "n", "number", 12);
    datamodel::Mask& m = AddMask(t, "book", 101, true);
    datamodel::Field& title = AddField(m, *t.ColumnByApiId(11));
    title.StandardOrder = 1;
    title.SearchExpert = title.SearchFulltext = true;
    // Only the expert search uses this number column; that is enough for its words to be offered
    // under this mask.
    AddField(m, *t.ColumnByApiId(12)).SearchExpert = true;
    datamodel::Table& n = AddTable(*dm, "note", 2);
    AddColumn(n, "title", "text", 21);
    AddColumn(n, "n", "number", 22);
    datamodel::Mask& s = AddMask(n, "note", 201, true);
    // No order and no search flag is set here, so naming note.title as a suggestion field adds no
    // entry to the context filter, while note.n adds "201:0:22".
    AddField(s, *n.ColumnByApiId(21));
    AddField(s, *n.ColumnByApiId(22)).SearchExpert = true;
    datamodel::Table& i = AddTable(*dm, "item", 3);
    // With pools, the filter entries name a pool id instead of 0: mask 301 gives "301:5" and
    // "301:6", not "301:0".
    i.Pool = true;
    AddColumn(i, "title", "text", 31);
    AddField(AddMask(i, "item", 301, true), *i.ColumnByApiId(31)).StandardOrder = 1;
    // Comes last, once the tables, columns and masks it works on have been added.
    dm->Enrich(Context());
  }
};

// Built on first use and then shared by the tests of this process, so it is handed out as const
// and must not be altered by a test.
const Model& M() {
  static const Model m;
  return m;
}

class SuggestDbTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the database and engine client exist before the system configuration is
  // written, the index names are derived from that configuration, and the contexts are complete
  // before the index is set up. A failed assertion here skips the test body, but TearDown still
  // runs.
  void SetUp() override {
    global::G().Config.Vyro.Name = "vyro";
    // Saved before the override, so that TearDown can put the process-wide setting back.
    resources_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = kResources;
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    elastic::TransportOptions t;
    t.addresses = {"embedded:" + dir_.path().string()};
    es_ = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
    global::G().Set(indexer::kElasticKey, es_);
    database::ExecWriteTX(Context(), [](database::Tx& tx) {
      systemconfig::UpdateUUID(tx, "uuid-8");
      systemconfig::UpdateIndexVersions(tx, {1, 1, 1, 1});
    });
    // Read back in a second transaction after the write has committed, so the index names reflect
    // the stored UUID and versions.
    systemconfig::Config sc;
    database::ExecReadTX(Context(), [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
    names_ = sc.IndexNames;
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Parse("de-DE");
    // The only database language. It is what a request without languages falls back to, hence the
    // "de-DE" entries in the filters, and why "xx" is refused.
    bc->DatabaseLanguages.push_back(l);
    ctx_ = sc.Context(datamodel::ContextCurrent(Context(), M().dm))
               .With(baseconfig::kBaseConfigKey, bc);

    // User 100 is the one without mask rights. The object type rows use the table ids 1 to 3 of
    // the model and must be inserted before the list is loaded below.
    db_->Exec(setup::testing::UserRows({100}) +
              "INSERT INTO objecttype (id, version, created_at) VALUES (1, 1, CURRENT_TIMESTAMP), "
              "(2, 1, CURRENT_TIMESTAMP), (3, 1, CURRENT_TIMESTAMP);");
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      ctx_ = ctx_.With(objecttype::kObjecttypeListKey,
                       std::make_shared<objecttype::ObjecttypeList>(objecttype::LoadAll(tx)));
    });
    auto pools = std::make_shared<pool::PoolList>();
    // Put only into the context's list; no pool rows are inserted here.
    for (int64_t id : {5, 6}) {
      auto p = std::make_shared<pool::Pool>();
      p->Id = id;
      pools->push_back(p);
    }
    ctx_ = ctx_.With(pool::kPoolListKey, pools);
    // User 1 acts as root. The session goes into a separate context, so ctx_ itself stays without
    // one and serves as the anonymous caller.
    root_ =
        ctx_.WithValue(user::kSessionKey, *user::SessionFromContext(pool::testing::SessionOf(1)));

    indexer::IndexSettings s;
    std::ifstream in(kResources + "/indexer/index_settings.json");
    json::Decode(json::ParseStrict(base::test::ReadAll(in)), s.Settings);
    s.Mappings = datamodel::readFieldMapping(ctx_, "base_mapping");
    es_->SetupIndex(ctx_, names_.BaseRead, s);

    // The words as the term job writes them: lower case, with the mask and
    // pool contexts, per column and per language.
    std::string body;
    // Shared by the calls of the lambda through its reference capture, which gives each term
    // document its own id, such as "term:1" and then "term:2".
    int64_t id = 0;
    // Appends one bulk entry as two lines, the index action and then the document. Both need their
    // closing newline, as the bulk format is split by lines.
    const auto term = [&](const std::string& word, int64_t count, bj::value context) {
      ++id;
      body +=
          json::Write(bj::object{{"index", bj::object{{"_index", names_.BaseRead},
                                                      {"_id", "term:" + std::to_string(id)}}}}) +
          "\n" +
          json::Write(bj::object{
              {"_basetype", "term"},
              {"term",
               bj::object{{"_id", id}, {"term", word}, {"count", count}, {"context", context}}}}) +
          "\n";
    };
    // A context string reads mask, pool, then optionally column and language: "101:0:11:de-DE" is
    // a German title word offered by mask 101. One matching entry is enough, so "bar" is found
    // without any language entry.
    term("foobar", 3, bj::array{"101:0", "101:0:11", "101:0:de-DE", "101:0:11:de-DE"});
    term("bar", 1, bj::array{"101:0", "101:0:11"});
    // Only column 12 is listed, so this word drops out once a request narrows the fields to
    // book.title.
    term("barbarossa1x", 2, bj::array{"101:0", "101:0:12"});
    // No mask of the model has the id 999, and the next word has no context at all. Both begin
    // with "ba" and must stay out of the answers to "ba", which shows that the filter is applied.
    term("basalt", 5, bj::array{"999:0"});
    term("ballon", 1, nullptr);
    // Twelve words, zz101 to zz112, two more than the default limit of 10, so both the cut and the
    // full list can be seen.
    for (int i = 1; i <= 12; ++i) term("zz" + std::to_string(100 + i), i, bj::array{"201:0"});
    // The refresh makes the documents visible to searches at once; without it the first query
    // could miss them.
    const elastic::Reply r = es_->Request(ctx_, "POST", "/_bulk?refresh=true", body);
    ASSERT_EQ(r.status, 200) << r.body;
    // A bulk request answers 200 even when single documents are rejected, so the errors flag has
    // to be checked as well.
    ASSERT_EQ(json::ParseStrict(r.body).at("errors"), false) << r.body.substr(0, 2000);
  }
  void TearDown() override {
    // Drops the global reference to the client, so later code cannot reach an engine whose
    // directory is about to be removed.
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    global::G().Config.Vyro.Resources = resources_;
    db_.reset();
  }

  // The answer of the request (JSON text) as the user, in a read
  // transaction.
  bj::object Run(const Context& as, const std::string& request, SuggestReq* filled = nullptr,
                 std::map<std::string, std::string>* timers = nullptr) {
    SuggestReq req;
    json::Decode(json::ParseStrict(request), req);
    // Suggest panics without timers in its context. A new set per run also keeps the dumped
    // timings of one request apart from those of another.
    const Context ctx = global::WithTimers(as);
    SuggestRes res;
    database::ExecReadTX(ctx, [&](database::Tx& tx) { Suggest(tx, req, res); });
    // Copied after the call, to include the members Suggest fills in. If Suggest throws, the
    // caller's record stays as it was.
    if (filled != nullptr) *filled = req;
    if (timers != nullptr) *timers = ctx.Get(global::kTimersKey).Dump();
    return json::Encode(res).as_object();
  }
  std::string Failure(const Context& as, const std::string& request) {
    try {
      Run(as, request);
    } catch (const base::Panic& p) {
      // The prefix keeps a panic from being mistaken for an ordinary error with the same text.
      return std::string("panic: ") + p.what();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  // The token lists of the answer, each joined with " ".
  static std::vector<std::string> Tokens(const bj::object& answer) {
    // Sorted before returning, so the comparisons do not depend on the engine's ranking. The
    // lookup throws when the answer has no token list, so callers must not use it for requests
    // with tokens switched off.
    std::vector<std::string> out;
    for (const auto& t : answer.at("suggestions").at("tokens").as_array()) {
      std::string s;
      for (const auto& p : t.at("tokens").as_array()) {
        s += (s.empty() ? "" : " ") + std::string(p.as_string());
      }
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before the client, so it is destroyed after it: the engine's files outlive the
  // fixture's own handle.
  base::test::TempDir dir_;
  std::unique_ptr<TestDB> db_;
  std::shared_ptr<indexer::ESClient> es_;
  systemconfig::IndexNames names_;
  Context ctx_;
  Context root_;
  std::string resources_;
};

// Absent "tokens" counts as true, so the list is present though empty, while the two parts not
// asked for are missing from the JSON altogether.
TEST_P(SuggestDbTest, EmptyRequestGivesTokensOnly) {
  std::map<std::string, std::string> timers;
  const bj::object a = Run(root_, "{}", nullptr, &timers);
  EXPECT_TRUE(timers.contains("elastic")) << "the engine call is timed";
  EXPECT_TRUE(a.at("suggestions").at("tokens").as_array().empty()) << a;
  EXPECT_FALSE(a.at("suggestions").as_object().contains("fields")) << a;
  EXPECT_FALSE(a.at("suggestions").as_object().contains("linked_objects")) << a;
  EXPECT_TRUE(a.at("es_time").is_int64()) << a;
  EXPECT_EQ(a.at("timed_out"), false);
}

TEST_P(SuggestDbTest, TokensByMode) {
  struct Case {
    const char* name;
    const char* request;
    std::vector<std::string> tokens;
  };
  // Each expected string is the query with its last word replaced. "Foo Ba" searches for "ba",
  // finds it inside "foobar" and answers "Foo foobar": earlier words keep their case, the last
  // takes that of the term. The edgengram mode loses this hit because "foobar" does not begin with
  // "ba". "barbarossazz" is cut to "barbarossa", which still occurs in "barbarossa1x", whereas
  // exact mode compares all 12 characters and finds nothing.
  const std::vector<Case> cases = {
      {"default mode: grams of the lower-cased last word",
       R"({"query":"Foo Ba"})",
       {"Foo bar", "Foo barbarossa1x", "Foo foobar"}},
      {"edgengram: beginnings only",
       R"({"query":"Foo Ba","tokens_mode":"edgengram"})",
       {"Foo bar", "Foo barbarossa1x"}},
      {"exact: the whole word", R"({"query":"Foo Bar","tokens_mode":"exact"})", {"Foo bar"}},
      {"unsplit: the query as typed, case kept",
       R"({"query":"Foo Ba","tokens_dont_split_query":true})",
       {}},
      {"unsplit lower case", R"({"query":"foob","tokens_dont_split_query":true})", {"foobar"}},
      {"trailing white space: an empty last word", R"({"query":"ba "})", {}},
      {"12 characters cut to 10 in the default mode",
       R"({"query":"barbarossazz"})",
       {"barbarossa1x"}},
      {"12 characters whole in exact mode",
       R"({"query":"barbarossazz","tokens_mode":"exact"})",
       {}},
      {"exact 12 characters",
       R"({"query":"Barbarossa1X","tokens_mode":"exact"})",
       {"barbarossa1x"}},
      {"wildcards",
       R"({"query":"b*a*","analyze_wildcards":true,"tokens_mode":"exact"})",
       {"bar", "barbarossa1x"}},
      {"fields narrow to the columns the mask uses",
       R"({"query":"ba","fields":["book.title"]})",
       {"bar", "foobar"}},
      {"tokens false ignores the mode", R"({"query":"ba","tokens":false,"tokens_mode":"x"})", {}},
  };
  for (const Case& c : cases) {
    const bj::object a = Run(root_, c.request);
    // The list is left out here rather than empty, so its absence is checked instead of its
    // content. The mode "x" would be an error if the token search ran.
    if (std::string(c.request).find("\"tokens\":false") != std::string::npos) {
      EXPECT_FALSE(a.at("suggestions").as_object().contains("tokens")) << c.name;
      continue;
    }
    EXPECT_EQ(Tokens(a), c.tokens) << c.name << ": " << a;
  }

  // "foob" occurs only in "foobar", so the single hit must carry that term's stored count of 3.
  const bj::object a = Run(root_, R"({"query":"Foo Foob"})");
  ASSERT_EQ(a.at("suggestions").at("tokens").as_array().size(), 1u) << a;
  const bj::value& t = a.at("suggestions").at("tokens").at(0);
  EXPECT_EQ(t.at("count"), 3);
  EXPECT_NE(std::string(t.at("suggest").as_string()).find("<b>"), std::string::npos) << t;
  EXPECT_NE(std::string(t.at("suggest").as_string()).find("</b>"), std::string::npos) << t;
}

TEST_P(SuggestDbTest, LimitDefaultsToTen) {
  EXPECT_EQ(Tokens(Run(root_, R"({"query":"zz"})")).size(), 10u);
  EXPECT_EQ(Tokens(Run(root_, R"({"query":"zz","limit":3})")).size(), 3u);
  EXPECT_EQ(Tokens(Run(root_, R"({"query":"zz","limit":20})")).size(), 12u);
}

// Compares the compiled filter itself, element by element, so the order of the entries counts too.
TEST_P(SuggestDbTest, ContextFilter) {
  struct Case {
    const char* name;
    Context as;
    const char* request;
    std::vector<std::string> filter;
  };
  const Context anon = ctx_;
  const Context plain =
      ctx_.WithValue(user::kSessionKey, *user::SessionFromContext(pool::testing::SessionOf(100)));
  const std::vector<Case> cases = {
      {"root: every preferred mask with each search language",
       root_,
       "{}",
       {"101:0", "101:0:de-DE", "201:0", "201:0:de-DE", "301:5", "301:5:de-DE", "301:6",
        "301:6:de-DE"}},
      {"fields: the columns each mask shows or searches",
       root_,
       R"({"fields":["book.title","note.title","note.n"],"languages":["de-DE"]})",
       {"101:0:11", "101:0:11:de-DE", "201:0:22", "201:0:22:de-DE", "301:5", "301:5:de-DE", "301:6",
        "301:6:de-DE"}},
      {"named object types only", root_, R"({"objecttypes":["note"]})", {"201:0", "201:0:de-DE"}},
      {"no session: no context", anon, "{}", {}},
      {"a user without mask rights: no context", plain, "{}", {}},
  };
  for (const Case& c : cases) {
    SuggestReq req;
    Run(c.as, c.request, &req);
    EXPECT_EQ(req.contextFilter, c.filter) << c.name;
    // When no types are named, Suggest writes the context's object types into the request, even
    // for callers whose filter ends up empty.
    if (std::string(c.request).find("objecttypes") == std::string::npos) {
      EXPECT_EQ(req.ObjectTypes, (std::vector<std::string>{"book", "note", "item"})) << c.name;
    }
  }
  // An empty filter must mean no suggestions, not unfiltered ones: words with "ba" exist in the
  // index, yet neither caller may see them.
  EXPECT_TRUE(Tokens(Run(anon, R"({"query":"ba"})")).empty());
  EXPECT_TRUE(Tokens(Run(plain, R"({"query":"ba"})")).empty());
}

TEST_P(SuggestDbTest, Failures) {
  struct Case {
    const char* request;
    std::string error;
  };
  // Expected texts are compared as prefixes. The last two end at the colon and leave the wrapped
  // cause open, so only the stage that failed is pinned down.
  const std::vector<Case> cases = {
      {R"({"tokens_mode":"fuzzy"})", "Unknown tokens_mode \"fuzzy\""},
      {R"({"languages":["xx"]})",
       "Context filter couldn't be built: Search.Language \"xx\" not in base config database "
       "languages"},
      {R"({"fields":["book.nope"]})",
       "Context filter couldn't be built: Getting search field failed: "},
      {R"({"objecttypes":["nope"]})",
       "Context filter couldn't be built: Getting search fields failed: "},
  };
  for (const Case& c : cases) {
    const std::string got = Failure(root_, c.request);
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.request << ": " << got;
  }
  // The counter-check: with a root session and a valid request the helper reports no failure.
  EXPECT_EQ(Failure(ctx_.WithValue(user::kSessionKey,
                                   *user::SessionFromContext(pool::testing::SessionOf(1))),
                    "{}"),
            "no error");
}

// Runs every test of the fixture once per driver; the parameter reaches SetUp through GetParam and
// selects the database and its schema.
INSTANTIATE_TEST_SUITE_P(Databases, SuggestDbTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace suggesttest
}  // namespace vyro::search
