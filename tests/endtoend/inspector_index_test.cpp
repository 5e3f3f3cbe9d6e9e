// The inspector's pages of the search engine, the object index, exports,
// plugins and the OAI-PMH provider on a running server's backend listener
// with root's token, their refusals of actions outside the pages' forms,
// and each page rendered in a headless browser.
#include <gtest/gtest.h>

#include <regex>

#include "base/query.h"
#include "base/text.h"
#include "devtools_testing.h"
#include "fixture_testing.h"
#include "http/client/httpclient.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

// Fixture for the inspector pages. The helpers build on each other: Page() adds the prefix and
// asks for JSON, Json200() checks the status and parses, and Indexes() sorts an overview by name.
// Every test has to start the server itself, either through StartWithBooks() or step by step when
// it needs other masks or no books.
class InspectorIndex : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    // The address depends on port_ alone and is set before a server runs, so the same client keeps
    // working for tests that stop and start the server in between.
    backend_ = std::make_unique<Api>("http://127.0.0.1:" + std::to_string(port_ + 1));
  }
  // The page below "/inspect" as root, as JSON.
  Answer Page(const std::string& path, const std::string& method = "GET") {
    // The parameter joins an existing query with "&" and opens a new one with "?":
    // "/elastic/?overview=1" becomes "/inspect/elastic/?overview=1&accept=application/json", and
    // "/elastic/" becomes "/inspect/elastic/?accept=application/json". A path must therefore carry
    // its whole query already, for POST as well.
    const std::string p = "/inspect" + path + (path.find('?') == std::string::npos ? "?" : "&") +
                          "accept=application/json";
    return backend_->Do(method, p, root_);
  }
  bj::value Json200(const std::string& path, const std::string& method = "GET") {
    // A wrong status is recorded with path and body but does not end the test, and the body is
    // parsed in either case. Requests that are meant to fail go through Page() instead.
    const Answer a = Page(path, method);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return a.Json();
  }
  // The anti-forgery token of root's forms, read from the system page.
  std::string Csrf() {
    // This goes past Page(), because the token is searched in the text of the page as a browser
    // gets it and not in its JSON form.
    const Answer a = backend_->Do("GET", "/inspect/system/", root_);
    // The match holds iterators into a.body, so the answer has to stay alive until the group has
    // been turned into the returned string.
    std::smatch m;
    if (!std::regex_search(a.body, m, std::regex(R"(csrf=([0-9a-f]+))"))) {
      ADD_FAILURE() << a.body;
      return "";
    }
    // Group 1 is the hexadecimal token without "csrf=", ready to be appended to a query. A page
    // without one yields an empty string besides the recorded failure.
    return m[1];
  }
  static std::string Q(const std::string& v) {
    std::string out;
    // Lists of index names contain quotes, brackets and commas, which would not survive in a query
    // as they are.
    base::AppendQueryEscaped(out, v);
    return out;
  }
  // The overview's entries by index name.
  std::map<std::string, bj::object> Indexes(const bj::value& overview) {
    // Only the first backend is read. The entries are copied into the map, so callers may pass a
    // temporary such as the result of Json200() and keep the map.
    std::map<std::string, bj::object> out;
    for (const auto& i : Array(overview, "ElasticBackends.0.indices"))
      out[std::string(i.at("name").as_string())] = i.as_object();
    return out;
  }
  int64_t Count(const std::string& sql, const rowsmith::Args& args = {}) {
    // Opens its own connection to the server's database, which lets a test compare what a page
    // shows with the rows themselves while the server runs.
    std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam().driver, dsn_);
    // Starting at -1 keeps a query that never filled n apart from a true count of zero.
    int64_t n = -1;
    db->Query(rowsmith::Context{}, n, sql, args);
    return n;
  }
  void StartWithBooks() {
    // A fatal failure inside a helper only leaves that helper. The macro around each step ends
    // this function too, and callers wrap StartWithBooks() in the same way for the same reason.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(BuildModel());
    ASSERT_NO_FATAL_FAILURE(BuildRights());
    ASSERT_NO_FATAL_FAILURE(SaveBooks());
    // Saving does not mean that a book can be found yet. The counts, coverage and document checks
    // rely on a complete index, so the function returns only after root's search finds all kBooks
    // books.
    WaitIndexed([&] { return SearchIds(root_).size() == static_cast<size_t>(kBooks); });
  }
  int64_t Sid(int n) {
    // Looks up the n-th saved book by its id and returns its system object id, the number used in
    // the pages' "sid:" paths and at the end of index document ids such as
    // "object:book:book_all:<sid>". The lookup needs a running server.
    const bj::value b =
        api_->Do("GET", "/api/v1/db/book/book_all/" + std::to_string(books_[n].id), root_).Json();
    return Int(b, "0._system_object_id");
  }

  // Speaks to the listener on port_ + 1, while the fixture's api_ serves the "/api/v1" requests.
  std::unique_ptr<Api> backend_;
};

// The settings page with and without a picked user, the analysis tool, the
// document viewer and the cluster overview with its deletion: an old index
// of this instance goes only by the form's POST; a foreign one, a current
// one and a list that does not decode are refused and nothing goes.
TEST_P(InspectorIndex, SearchEnginePagesAndTheOverviewsDeletion) {
  ASSERT_NO_FATAL_FAILURE(StartWithBooks());
  const std::string sid = std::to_string(Sid(7));

  // Without "who" there is no user to compute filters for: BestMaskFilter is null and
  // SearchAnalyzer empty, while mappings and index settings are there regardless.
  const bj::value settings = Json200("/elastic/");
  EXPECT_TRUE(settings.at("BestMaskFilter").is_null());
  EXPECT_TRUE(settings.at("SearchAnalyzer").as_array().empty());
  EXPECT_TRUE(settings.at("ElasticObjectMappings").is_object()) << json::Write(settings);
  EXPECT_TRUE(settings.at("ElasticIndexSettings").is_object());
  // With a picked user the read filter has to name that user as "user:<id>", and its search engine
  // form has to be a "bool" query.
  const bj::value anna = Json200("/elastic/?who=" + std::to_string(users_.at("anna").id));
  EXPECT_NE(
      json::Write(anna.at("ObjectReadFilter")).find("user:" + std::to_string(users_.at("anna").id)),
      std::string::npos)
      << json::Write(anna);
  EXPECT_TRUE(anna.at("ElasticObjectReadFilter").as_object().contains("bool"));

  // The analysis tool.
  const bj::value chosen = Json200("/elastic/analyze/?analyzer=whitespace");
  EXPECT_EQ(Text(chosen, "Analyzer"), "whitespace");
  // Choosing an analyzer without giving a text analyses nothing, so the key is absent rather than
  // null.
  EXPECT_FALSE(chosen.as_object().contains("TokenResult"));
  std::vector<std::string> names;
  for (const auto& a : Array(chosen, "Analyzers")) names.push_back(Text(a, "Name"));
  // Compared as an ordered list: an added, missing or differently sorted analyzer fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"fingerprint", "keyword", "pattern", "simple",
                                             "standard", "stop", "whitespace"}));
  // The standard analyzer splits "Hello World" into two lower-cased tokens, so the token at index
  // 1 is "world". The detail switch accepts "true" but not "yes", which leaves DetailResult null.
  const bj::value plain =
      Json200("/elastic/analyze/?analyzer=standard&text=Hello+World&detail=yes");
  EXPECT_EQ(Text(plain, "TokenResult.tokens.1.token"), "world") << json::Write(plain);
  EXPECT_TRUE(plain.at("DetailResult").is_null());
  const bj::value explained =
      Json200("/elastic/analyze/?analyzer=standard&text=Hello+World&detail=true");
  EXPECT_TRUE(explained.at("DetailResult").is_object()) << json::Write(explained);

  // The document viewer.
  const bj::value missing =
      Json200("/elastic/doc/?index=ObjectRead&docId=object:book:book_all:999999");
  // A document that does not exist is an ordinary answer with status 200, "found" false and no
  // terms. Only an index name the viewer does not know, as in the next request, ends in a 500.
  EXPECT_EQ(missing.at("IndexDump").at("found"), false) << json::Write(missing);
  EXPECT_TRUE(missing.at("IndexTerms").as_array().empty());
  const Answer bogus = Page("/elastic/doc/?index=Bogus&docId=1");
  EXPECT_EQ(bogus.status, 500);
  EXPECT_NE(bogus.body.find("Bogus unsupported"), std::string::npos) << bogus.body;
  const bj::value doc = Json200("/elastic/doc/?index=ObjectRead&docId=object:book:book_all:" + sid);
  EXPECT_EQ(doc.at("IndexDump").at("found"), true) << json::Write(doc);
  EXPECT_NE(Text(doc, "IndexDumpSize"), "0 B");
  // Field names are not fixed here, so the loop looks for kinds of fields. An aggregatable date
  // field must be reported as not set; "dated" proves that this check ran at least once, and
  // "titled" that some field carries terms.
  bool titled = false, dated = false;
  for (const auto& f : Array(doc, "IndexTerms")) {
    const std::string name = Text(f, "Name");
    const std::string type = Text(f, "Caps.type");
    if (type == "date" && f.at("Caps").at("aggregatable") == true) {
      EXPECT_EQ(f.at("IsSet"), false) << name;
      dated = true;
    }
    // IsEmpty is read only for a field that is set; the order of the two conditions matters.
    if (f.at("IsSet") == true && !f.at("IsEmpty").as_bool()) titled = true;
  }
  EXPECT_TRUE(titled) << json::Write(doc);
  EXPECT_TRUE(dated) << json::Write(doc);

  // The overview: this instance's four indexes carry their roles.
  const bj::value before = Json200("/elastic/?overview=");
  std::map<std::string, bj::object> listed = Indexes(before);
  // The index name is taken from the role the overview reports, so the test does not have to know
  // how an instance names its indexes.
  std::string baseRead;
  for (const auto& [name, i] : listed)
    if (i.at("base_read") == true) baseRead = name;
  ASSERT_FALSE(baseRead.empty()) << json::Write(before);
  // Cuts at the last "base-", so the same text earlier in the instance's name does no harm. A name
  // like "a-b-base-1" gives the prefix "a-b-".
  const std::string prefix = baseRead.substr(0, baseRead.rfind("base-"));
  // Carries this instance's prefix but none of its roles, which makes it the one index here that
  // may be deleted by name.
  const std::string old = prefix + "object-77";
  // Swaps the part up to the first "-" for "other": the prefix "a-b-" gives "other-b-object-1".
  // The name looks alike but does not start with this instance's prefix.
  const std::string foreign = "other-" + prefix.substr(prefix.find('-') + 1) + "object-1";

  // An old version of this instance and an index of another instance.
  ASSERT_NO_FATAL_FAILURE(StopServer());
  // The names run from base-1000 to base-1119. They belong to this instance and are not in use, so
  // the form may delete them all in one go further down.
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) many.push_back(prefix + "base-" + std::to_string(1000 + i));
  // The indexes are created directly in the engine while the server is down, and the overview has
  // to list them after the next start.
  WithEngine([&](const EngineCall& call) {
    for (const std::string& n : {old, foreign})
      EXPECT_EQ(call("PUT", "/" + n, "{}").first, 200) << n;
    for (const std::string& n : many) EXPECT_EQ(call("PUT", "/" + n, "{}").first, 200) << n;
  });
  ASSERT_NO_FATAL_FAILURE(StartServer());
  listed = Indexes(Json200("/elastic/?overview=1"));
  // Fatal, because the at() calls below would throw for a name that is not in the map.
  ASSERT_TRUE(listed.count(old) && listed.count(foreign))
      << json::Write(Json200("/elastic/?overview=1"));
  for (const char* role : {"base_read", "base_write", "object_read", "object_write"})
    EXPECT_EQ(listed.at(foreign).at(role), false) << role;
  EXPECT_EQ(listed.at(baseRead).at("server"), listed.at(foreign).at("server"));

  // Read once after the restart; the same token then serves every POST below, the one with a JSON
  // body included.
  const std::string csrf = Csrf();
  ASSERT_FALSE(csrf.empty());
  const std::string del = "/elastic/?overview=1&delete-indices=";
  struct Refusal {
    std::string query, method, error;
  };
  // Each entry fails for one reason: a GET, a foreign index, a list that mixes a deletable index
  // with one in use, and a bare name that is no JSON list. The third shows that a list is refused
  // as a whole, since "old" alone would be allowed.
  const std::vector<Refusal> refused = {
      {del + Q("[\"" + old + "\"]"), "GET", "only by the page's form"},
      {del + Q("[\"" + foreign + "\"]") + "&csrf=" + csrf, "POST",
       "does not belong to this instance"},
      {del + Q("[\"" + old + "\",\"" + baseRead + "\"]") + "&csrf=" + csrf, "POST",
       "is in use by this instance"},
      {del + Q(old) + "&csrf=" + csrf, "POST", "want a list of index names"},
  };
  for (const Refusal& r : refused) {
    SCOPED_TRACE(r.query);
    // These refusals come as a normal page with status 200 and the reason in DeleteIndexError, so
    // each answer also carries the overview that proves both indexes are still there.
    const bj::value a = Json200(r.query, r.method);
    EXPECT_NE(Text(a, "DeleteIndexError").find(r.error), std::string::npos) << json::Write(a);
    EXPECT_TRUE(Indexes(a).count(old) && Indexes(a).count(foreign));
  }
  // A POST without the token is stopped earlier with a 403 and gets no overview at all, unlike the
  // GET in the table.
  EXPECT_EQ(Page(del + Q("[\"" + old + "\"]"), "POST").status, 403);
  const bj::value gone = Json200(del + Q("[\"" + old + "\"]") + "&csrf=" + csrf, "POST");
  // Success is told by the missing key, not by an empty message.
  EXPECT_FALSE(gone.as_object().contains("DeleteIndexError")) << json::Write(gone);
  EXPECT_FALSE(Indexes(gone).count(old));
  EXPECT_TRUE(Indexes(gone).count(foreign) && Indexes(gone).count(baseRead));
  EXPECT_NE(server_->Err().find("Index deleted: " + old), std::string::npos);

  // 120 names go in requests of 50, 50 and 20 (a JSON body of the form).
  auto deletes = [&] {
    // Counts the DELETE requests in the whole log up to now. Every call starts from the beginning,
    // so only the difference between two calls says something about the requests in between.
    const std::string log = ServerLog();
    size_t n = 0;
    for (size_t at = log.find(R"("method":"DELETE")"); at != std::string::npos;
         at = log.find(R"("method":"DELETE")", at + 1))
      ++n;
    return n;
  };
  // The single deletion above is already in the log and has to be subtracted.
  const size_t before120 = deletes();
  bj::array batchNames;
  for (const std::string& n : many) batchNames.emplace_back(n);
  // The names travel as a JSON array in the body, while the token and the other parameters stay in
  // the query. With 120 names the encoded list would otherwise make a very long address.
  const Answer batch =
      backend_->Do("POST", "/inspect/elastic/?overview=1&accept=application/json&csrf=" + csrf,
                   root_, json::Write(bj::object{{"delete-indices", batchNames}}));
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_FALSE(batch.Json().as_object().contains("DeleteIndexError")) << batch.body;
  for (const std::string& n : many) EXPECT_FALSE(Indexes(batch.Json()).count(n)) << n;
  EXPECT_EQ(deletes() - before120, 3u);
}

// A type with two masks: the coverage tells the objects with documents for
// both masks, for one of them and for none apart, on the counts page and
// as the objects page's restriction.
TEST_P(InspectorIndex, IndexCoverageOfPartlyIndexedObjects) {
  std::string masks = kMasks;
  // The text ends with the same opening of "book_all" that it replaces below. The new mask object
  // is thus put in front, and the old one goes on unchanged behind it.
  const std::string second =
      R"({"name": "book_short", "table_id": 2,
          "fields": [{"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
                      "output": {"detail": true, "standard": {"order": 1}},
                      "search": {"expert": true, "fulltext": true}}]},
        {"name": "book_all",)";
  // kMasks must contain the opening exactly as spelled here. If find() returned npos, replace()
  // would throw std::out_of_range and the test would fail before the server starts.
  masks.replace(masks.find(R"({"name": "book_all",)"),
                std::string(R"({"name": "book_all",)").size(), second);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel(kSchema, masks));
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  ASSERT_NO_FATAL_FAILURE(SaveBooks());
  WaitIndexed([&] { return SearchIds(root_).size() == static_cast<size_t>(kBooks); });
  std::string objectRead;
  for (const auto& [name, i] : Indexes(Json200("/elastic/?overview=1")))
    if (i.at("object_read") == true) objectRead = name;
  ASSERT_FALSE(objectRead.empty());
  // Book 20 is to lose one of its two documents and book 40 both. The ids come through the API and
  // must be read before the server stops.
  const int64_t partly = Sid(20), unindexed = Sid(40);
  ASSERT_NO_FATAL_FAILURE(StopServer());
  WithEngine([&](const EngineCall& call) {
    // There is one document per object and mask, and the mask is the third part of the id.
    // "refresh=true" makes each deletion visible to searches at once.
    for (const std::string& id : {"object:book:book_short:" + std::to_string(partly),
                                  "object:book:book_short:" + std::to_string(unindexed),
                                  "object:book:book_all:" + std::to_string(unindexed)})
      EXPECT_EQ(call("DELETE", "/" + objectRead + "/_doc/" + id + "?refresh=true", "").first, 200)
          << id;
  });
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const bj::value counts = Json200("/objects/?index=1&latest=1");
  // Of 300 books one lacks a document for one mask and one lacks both, which leaves 300 - 1 - 1 =
  // 298 found. The lists next to the text name the objects concerned.
  EXPECT_EQ(Text(counts, "IndexedByTableNameRead.book.Text"), "found 298 partially 1 not 1 sum 300")
      << json::Write(counts);
  EXPECT_EQ(Int(counts, "IndexedByTableNameRead.book.PartiallyFound.0"), partly);
  EXPECT_EQ(Int(counts, "IndexedByTableNameRead.book.NotFound.0"), unindexed);
  // The options contain spaces, written as "+" in the query. Each must restrict the list to the
  // single object prepared for it.
  for (const auto& [option, sid] : std::vector<std::pair<std::string, int64_t>>{
           {"partially+found+READ", partly}, {"not+found+READ", unindexed}}) {
    const bj::value a = Json200("/objects/book/?latest=1&index=" + option);
    ASSERT_EQ(Array(a, "Data").size(), 1u) << option << json::Write(a).substr(0, 1000);
    EXPECT_EQ(Int(a, "Data.0._system_object_id"), sid);
  }
  // The limit lies above 298 so that one page holds them all.
  EXPECT_EQ(Array(Json200("/objects/book/?latest=1&index=found+READ&limit=500"), "Data").size(),
            298u);

  // While a reindex runs (the object write version ahead, its index still
  // empty) the write index is checked too and offered as a restriction.
  ASSERT_NO_FATAL_FAILURE(StopServer());
  // Replaces the version at the end of the name, so "...object-1" becomes "...object-2". This fits
  // the stored write version, ObjectRead + 1, only as long as the read version is 1.
  const std::string objectWrite = objectRead.substr(0, objectRead.rfind('-') + 1) + "2";
  WithEngine(
      [&](const EngineCall& call) { EXPECT_EQ(call("PUT", "/" + objectWrite, "{}").first, 200); });
  {
    // The block closes the connection before the server starts again. The change is made while the
    // server is stopped, so that it begins with the new versions.
    std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam().driver, dsn_);
    std::string versions;
    db->Query(rowsmith::Context{}, versions,
              "SELECT value FROM systemconfig WHERE key = 'INDEX_VERSIONS'");
    bj::value v = bj::parse(versions);
    // Only this entry changes. The value is one JSON object for all index versions and is written
    // back whole, so the others have to be kept.
    v.as_object()["ObjectWrite"] = Int(v, "ObjectRead") + 1;
    db->Exec(rowsmith::Context{}, "UPDATE systemconfig SET value = ? WHERE key = 'INDEX_VERSIONS'",
             {json::Write(v)});
  }
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const bj::value both = Json200("/objects/?index=1&latest=1");
  // The read index still has its gaps from above, while the empty write index counts all 300 as
  // not found. The two are judged independently.
  EXPECT_EQ(Text(both, "IndexedByTableNameRead.book.Text"), "found 298 partially 1 not 1 sum 300");
  EXPECT_EQ(Text(both, "IndexedByTableNameWrite.book.Text"), "found 0 partially 0 not 300 sum 300")
      << json::Write(both);
  const bj::value writeOpts = Json200("/objects/book/?latest=1&limit=500&index=not+found+WRITE");
  // Without a reindex the page offers four options, as the objects test checks; the write index
  // adds three.
  EXPECT_EQ(Array(writeOpts, "IndexOpts").size(), 7u);
  EXPECT_EQ(Array(writeOpts, "Data").size(), 300u);
}

// The counts with their filters and index coverage, the paged objects of a
// type, and one object: its references, masks, links, renderings and index
// document, and its reindex only by the form.
TEST_P(InspectorIndex, ObjectCountsListsAndOneObject) {
  ASSERT_NO_FATAL_FAILURE(StartWithBooks());
  const bj::value counts = Json200("/objects/");
  // The counts are keyed by the table's ApiId as a string and not by its name. The start value -1
  // makes the assertion below stop the test if the model has no "book" table.
  int64_t bookTableApiId = -1;
  for (const auto& t : Array(counts, "Datamodel.Tables"))
    if (Text(t, "Name") == "book") bookTableApiId = Int(t, "ApiId");
  ASSERT_GT(bookTableApiId, 0) << json::Write(counts);
  const std::string key = std::to_string(bookTableApiId);
  EXPECT_EQ(counts.at("CountByTableApiID").at(key), kBooks) << json::Write(counts);
  // Coverage is worked out on request only: without "index=1" the object is there but empty.
  EXPECT_TRUE(counts.at("IndexedByTableNameRead").as_object().empty());

  const int64_t sid = Sid(12);
  // A number matches four columns; "0" and letters are text filters on
  // the value rows.
  const std::string n = std::to_string(sid);
  // The expected number is counted with the same four conditions instead of being taken as 1,
  // because another book's id, object_id or pool_id may happen to equal this system object id.
  const int64_t byColumns = Count(
      "SELECT COUNT(*) FROM object WHERE table_api_id = ? AND (system_object_id = ? OR id = ? OR "
      "object_id = ? OR pool_id = ?)",
      {bookTableApiId, sid, sid, sid, sid});
  EXPECT_GE(byColumns, 1);
  EXPECT_EQ(Json200("/objects/?filter=" + n).at("CountByTableApiID").at(key), byColumns);
  // The join counts value rows and not objects, so a book with two matching values counts twice.
  // The page has to give the same number.
  for (const std::string& text : {std::string("0"), UniqueWord(12)}) {
    const int64_t values = Count(
        "SELECT COUNT(*) FROM object o JOIN value v ON v.object_id = o.id WHERE o.table_api_id = ? "
        "AND v.text LIKE ?",
        {bookTableApiId, "%" + text + "%"});
    EXPECT_GE(values, 1) << text;
    EXPECT_EQ(Json200("/objects/?filter=" + text).at("CountByTableApiID").at(key), values) << text;
  }
  const bj::value covered = Json200("/objects/?index=1&latest=1");
  EXPECT_EQ(Text(covered, "IndexedByTableNameRead.book.Text"),
            "found 300 partially 0 not 0 sum 300")
      << json::Write(covered);
  // No reindex is running, so there is no separate write index to report on.
  EXPECT_TRUE(covered.at("IndexedByTableNameWrite").as_object().empty());
  EXPECT_EQ(covered.at("Latest"), true);

  struct Paging {
    std::string query;
    size_t n;
    int64_t prev, next;
  };
  // With 300 books and -1 for "no such page": offset 295 leaves 5 rows, its previous page starts
  // at 295 - 10 = 285 and none follows. A limit of 0 falls back to 100, so the next page starts at
  // 100.
  for (const Paging& p : std::vector<Paging>{{"limit=10&offset=0", 10, -1, 10},
                                             {"limit=10&offset=295", 5, 285, -1},
                                             {"limit=0", 100, -1, 100},
                                             {"index=found+READ&limit=500", 300, -1, -1},
                                             {"index=not+found+READ", 0, -1, -1}}) {
    SCOPED_TRACE(p.query);
    const bj::value a = Json200("/objects/book/?" + p.query);
    EXPECT_EQ(Array(a, "Data").size(), p.n);
    EXPECT_EQ(Int(a, "Prev"), p.prev);
    EXPECT_EQ(Int(a, "Next"), p.next);
  }
  const bj::value opts = Json200("/objects/book/");
  EXPECT_EQ(Array(opts, "IndexOpts").size(), 4u) << json::Write(opts);
  // The uuid comes from the API's answer for book 3. Used as a filter it must lead to exactly that
  // object.
  const bj::value one =
      api_->Do("GET", "/api/v1/db/book/book_all/" + std::to_string(books_[3].id), root_).Json();
  const bj::value byUuid = Json200("/objects/book/?filter=" + Text(one, "0._uuid"));
  ASSERT_EQ(Array(byUuid, "Data").size(), 1u) << json::Write(byUuid);
  EXPECT_EQ(Int(byUuid, "Data.0._system_object_id"), Int(one, "0._system_object_id"));

  // One object.
  const std::string ref = "/objects/book/sid:" + std::to_string(sid) + "/";
  const bj::value page = Json200(ref);
  EXPECT_EQ(Text(page, "Mask"), "book_all");
  EXPECT_EQ(Array(page, "Resources").size(), 6u);
  // Only the end of the address is compared, which leaves host and port out of the test.
  EXPECT_TRUE(
      Text(page, "Resources.0.Href")
          .ends_with("/api/v1/objects/id/" + std::to_string(sid) + "/mask/book_all/format/json"))
      << Text(page, "Resources.0.Href");
  EXPECT_NE(Text(page, "DebugApi").find(UniqueWord(12)), std::string::npos);
  EXPECT_EQ(Text(page, "ObjectFormatCurrent"), "standard");
  // A mask given as "_all_fields:book_all" is shown as plain "book_all", and exactly one entry of
  // the selection may be marked for it.
  const bj::value allFields = Json200(ref + "?mask=_all_fields:book_all");
  EXPECT_EQ(Text(allFields, "Mask"), "book_all");
  int selected = 0;
  for (const auto& m : Array(allFields, "MaskSelect"))
    if (m.at("Selected") == true) {
      ++selected;
      EXPECT_EQ(Text(m, "Value"), "book_all");
    }
  EXPECT_EQ(selected, 1);
  // The format "long" of the query goes by the name "standard_extended" on the page; without the
  // parameter it is "standard".
  EXPECT_EQ(Text(Json200(ref + "render/?format=long"), "ObjectFormatCurrent"), "standard_extended");
  // The renderings, the values, and the rights of a picked user.
  const bj::value csv = Json200(ref + "?exportFormat=csv");
  EXPECT_EQ(Array(csv, "CSV.Rows").size(), 1u) << json::Write(csv.at("CSV"));
  EXPECT_NE(json::Write(csv.at("CSV")).find(UniqueWord(12)), std::string::npos);
  const bj::value xml = Json200(ref + "?exportFormat=xml");
  EXPECT_NE(Text(xml, "XML").find(UniqueWord(12)), std::string::npos) << Text(xml, "XML");
  EXPECT_TRUE(Text(page, "XML").empty());
  bool titleValue = false;
  for (const auto& v : Array(page, "Values"))
    if (Text(v, "Value").find(UniqueWord(12)) != std::string::npos) titleValue = true;
  EXPECT_TRUE(titleValue) << json::Write(page.at("Values"));
  // If the word occurs in several terms, the last one decides. It has to be indexed for the title
  // column.
  bool titleTerm = false;
  for (const auto& t : Array(page, "ObjectTerms"))
    if (Text(t, "Term") == UniqueWord(12)) titleTerm = Text(t, "Column") == "title";
  EXPECT_TRUE(titleTerm) << json::Write(page.at("ObjectTerms"));
  EXPECT_TRUE(Array(page, "UserMaskList").empty());
  const bj::value asAnna = Json200(ref + "?who=" + std::to_string(users_.at("anna").id));
  EXPECT_FALSE(json::Write(asAnna.at("UserRightList")).empty());
  // All of these answer with a 500 and differ in the message: an unknown type, a "sid:" that is no
  // number, a path without "sid:" and an id nobody has. The raw strings keep their backslashes,
  // because the quotes stand escaped in the body.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"/objects/nosuch/", "Object: Objecttype nosuch not found in current datamodel: "},
      {"/objects/book/sid:abc/", "invalid syntax"},
      {"/objects/book/abc/", R"(Object: Not found \"book\": 0)"},
      {"/objects/book/sid:999999/", R"(Object: Not found \"book\": 0)"},
  };
  for (const auto& [path, want] : failures) {
    const Answer a = Page(path);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_NE(a.body.find(want), std::string::npos) << path << ": " << a.body;
  }

  // Its index document.
  const bj::value index = Json200(ref + "searchindex/");
  EXPECT_EQ(Text(index, "ElasticsearchID"), "object:book:book_all:" + std::to_string(sid));
  EXPECT_EQ(index.at("IndexDump").at("found"), true) << json::Write(index);
  EXPECT_FALSE(Array(index, "IndexTerms").empty());
  EXPECT_EQ(Int(index, "ObjectToApiIndex._system_object_id"), sid) << json::Write(index);

  // Queueing it again: a GET and a POST without token are refused.
  const int64_t id = Int(page, "Object._id");
  const std::string queued =
      "SELECT COUNT(*) FROM index_queue WHERE type = 'object' AND object_id = ? AND action = "
      "'index' AND priority = 0";
  // Here the refused GET is a 500, whereas the overview reports the same refusal inside a page
  // with status 200.
  const Answer get = Page(ref + "?reindex=1");
  EXPECT_EQ(get.status, 500);
  EXPECT_NE(get.body.find("only by the page's form"), std::string::npos) << get.body;
  EXPECT_EQ(Page(ref + "?reindex=1", "POST").status, 403);
  // Counted before the request, since saving the book may already have left such events.
  const int64_t indexEvents =
      Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INDEX' AND object_id = ?", {id});
  const bj::value done = Json200(ref + "?reindex=1&csrf=" + Csrf(), "POST");
  EXPECT_EQ(done.at("Reindexed"), true);
  // The queue row may be gone again before it is looked for. Either the row or one more index
  // event than before therefore counts as proof.
  EXPECT_TRUE(Eventually([&] {
    return Count(queued, {id}) > 0 ||
           Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INDEX' AND object_id = ?", {id}) >
               indexEvents;
  }));
}

// The export list and one export, its run only by the form's POST, and an
// export file described through its delivery.
TEST_P(InspectorIndex, ExportPagesRunAndDescribeTheFiles) {
  ASSERT_NO_FATAL_FAILURE(StartWithBooks());
  // The two exports differ only in their CSV settings. The first has its own delimiter and quote,
  // which the file view below has to cope with.
  std::vector<int64_t> ids;
  for (const char* csv : {R"({"delimiter": ";", "quote": "'"})", "{}"}) {
    const bj::value e = Json("POST", "/export", root_,
                             std::string(R"({"export": {"_version": 1, "type": "export", "search":
                                 {"objecttypes": ["book"]}, "batch_size": 100, "csv": )") +
                                 csv + "}}");
    ids.push_back(Int(e, "export._id"));
    ASSERT_GT(ids.back(), 0) << json::Write(e);
  }
  const bj::value list = Json200("/exports/");
  ASSERT_EQ(Array(list, "Exports").size(), 2u) << json::Write(list);
  // The list runs from the newest export to the oldest, the reverse of the order in which the ids
  // were collected.
  EXPECT_EQ(Int(list, "Exports.0.export._id"), ids[1]);
  EXPECT_EQ(Int(list, "Exports.1.export._id"), ids[0]);

  const std::string page = "/exports/" + std::to_string(ids[0]) + "/";
  const Answer get = Page(page + "?start=1");
  EXPECT_EQ(get.status, 500);
  EXPECT_NE(get.body.find("only by the page's form"), std::string::npos) << get.body;
  EXPECT_EQ(Page(page + "?start=1", "POST").status, 403);
  // The answer to the POST already shows the finished run, so no waiting is needed here.
  const bj::value ran = Json200(page + "?start=1&csrf=" + Csrf(), "POST");
  EXPECT_EQ(Text(ran, "ExportApi._state"), "done") << json::Write(ran);
  std::vector<std::string> paths;
  for (const auto& f : Array(ran, "ExportApi._files")) paths.push_back(Text(f, "path"));
  // Files are named after the range of objects they hold: with a batch size of 100 the first one
  // is "1-100.csv".
  EXPECT_NE(std::find(paths.begin(), paths.end(), "1-100.csv"), paths.end()) << json::Write(ran);
  // The internal file entry appears in the plugins' form of the export and must stay out of the
  // form for API users.
  EXPECT_TRUE(
      ran.at("ExportApiPlugin").at("_files").at(0).as_object().contains("export_file_internal"));
  EXPECT_FALSE(ran.at("ExportApi").at("_files").at(0).as_object().contains("export_file_internal"));

  // The CSV file as a table whatever delimiter the export names; a path the
  // export lacks shows the failed delivery.
  const std::string dump = page + "dumpfile/?file=";
  const bj::value csv = Json200(dump + "1-100.csv");
  EXPECT_EQ(Text(csv, "Path"), "Exports/" + std::to_string(ids[0]));
  // The header line is kept apart, so a batch of 100 objects gives 100 rows. More than three
  // header columns show that the lines were really split at the export's own delimiter.
  EXPECT_EQ(Array(csv, "Rows").size(), 100u) << json::Write(csv).substr(0, 2000);
  EXPECT_GT(Array(csv, "Header").size(), 3u);
  // A missing file still gives a page with status 200, and the 500 of the failed delivery is a
  // value on it. An export that cannot be loaded fails the page itself.
  const bj::value none = Json200(dump + "nothing.csv");
  EXPECT_EQ(Int(none, "StatusCode"), 500) << json::Write(none);
  const Answer badId = Page("/exports/abc/dumpfile/?file=1-100.csv");
  EXPECT_EQ(badId.status, 500);
  EXPECT_NE(badId.body.find("export could not be loaded: abc"), std::string::npos) << badId.body;
  EXPECT_NE(Page("/exports/999999/").body.find("export could not be loaded: 999999"),
            std::string::npos);
  // The delivery logs its event with the inspector's mark.
  EXPECT_TRUE(Eventually([&] {
    return Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DOWNLOAD' AND info LIKE ?",
                 {std::string("%\"inspect\":true%")}) > 0;
  }));
}

// The plugin pages, and the OAI-PMH page and endpoint with the provider
// switched off for harvesters.
TEST_P(InspectorIndex, PluginAndOaiPages) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  {
    std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam().driver, dsn_);
    // "zeta" is inserted first and "alpha" names it as a dependency, yet the page is expected to
    // list "alpha" first.
    const std::string insert =
        "INSERT INTO plugin (name, enabled, type, path, update_policy, created_at, updated_at, "
        "last_checked_at, manifest, build_info, vas_config, loca, chksum) VALUES ";
    db->Exec(
        rowsmith::Context{},
        insert +
            "('zeta', TRUE, 'disk', '/plugins/zeta/manifest.yml', 'never', CURRENT_TIMESTAMP, "
            "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, '{\"Plugin\":{\"name\":\"zeta\"}}', '{}', "
            "'', NULL, 'c1'), "
            "('alpha', TRUE, 'disk', '/plugins/alpha/manifest.yml', 'never', "
            "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, "
            "'{\"Plugin\":{\"name\":\"alpha\",\"webfrontend\":{\"dependencies\":[\"zeta\"]}}}', "
            "'{}', '', NULL, 'c2')");
    // Raises the counter by one; the value is stored as text, hence the two casts. The rows went
    // into the database behind the running server, so the page is polled below until both show.
    db->Exec(rowsmith::Context{},
             "UPDATE systemconfig SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) "
             "WHERE key = 'DB_CACHE_ID'");
  }
  bj::value plugins;
  ASSERT_TRUE(Eventually([&] {
    // Uses Page() and not Json200(), so that an early attempt with another status does not count
    // as a failure. The last answer stays in "plugins" for the checks and the message.
    plugins = Page("/plugins/").Json();
    return Array(plugins, "Plugins").size() == 2;
  })) << json::Write(plugins);
  EXPECT_EQ(Text(plugins, "Plugins.0.Name"), "alpha");
  EXPECT_EQ(Text(plugins, "Plugins.1.Name"), "zeta");
  const bj::value zeta = Json200("/plugins/zeta/");
  EXPECT_EQ(Text(zeta, "Plugin.Name"), "zeta");
  EXPECT_TRUE(zeta.as_object().contains("PluginBaseURL"));
  // Only root reaches the pages.
  for (const char* path : {"/elastic/", "/elastic/?overview=1", "/objects/", "/objects/book/",
                           "/exports/", "/plugins/", "/oai-pmh/", "/oai-pmh/endpoint?verb=Identify",
                           "/oai-pmh/endpoint/debug?verb=Identify"}) {
    // The token belongs to a real user without the needed rights, so the refusal is a 403.
    EXPECT_EQ(backend_->Do("GET", std::string("/inspect") + path, users_.at("anna").token).status,
              403)
        << path;
  }
  const Answer unknown = Page("/plugins/nosuch/");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_NE(unknown.body.find("Plugin not found"), std::string::npos) << unknown.body;

  const bj::value oai = Json200("/oai-pmh/");
  EXPECT_EQ(oai.at("OAIpmhConfig").at("Enabled"), false) << json::Write(oai);
  std::vector<std::string> prefixes;
  for (const auto& f : Array(oai, "MetadataFormats")) prefixes.push_back(Text(f, "Prefix"));
  // Fatal, because the next lines read the first two entries. Their order is fixed, and further
  // formats may follow.
  ASSERT_GE(prefixes.size(), 2u);
  EXPECT_EQ(prefixes[0], "oai_dc");
  EXPECT_EQ(prefixes[1], "ambrel");
  EXPECT_TRUE(oai.at("ExampleObjects").is_array());

  // The public provider refuses; the inspector's endpoint answers.
  EXPECT_NE(api_->Do("GET", "/api/v1/oai?verb=Identify", "").status, 200);
  // The checks below need response headers, so these requests use the HTTP client directly and
  // send root's token themselves.
  http::client::Client client;
  auto endpoint = [&](const std::string& query) {
    http::client::Request r;
    r.Method = "GET";
    r.Url = "http://127.0.0.1:" + std::to_string(port_ + 1) + "/inspect/oai-pmh/endpoint?" + query;
    r.Headers = {{"Authorization", "Bearer " + root_}};
    return client.Do(r);
  };
  auto header = [](const http::client::Response& r, const std::string& name) {
    // Header names are compared without regard to case. A missing header gives "(none)", which
    // differs from one that is present but empty.
    for (const auto& h : r.Headers)
      if (base::EqualFoldAscii(h.Name, name)) return h.Value;
    return std::string("(none)");
  };
  const http::client::Response identify = endpoint("verb=Identify");
  EXPECT_EQ(identify.Status, 200) << identify.Body;
  EXPECT_NE(identify.Body.find("<Identify>"), std::string::npos) << identify.Body;
  EXPECT_EQ(header(identify, "x-oaipmh-verb"), "Identify");
  // An unknown verb is answered with the protocol's own badVerb error, and the header still
  // repeats the verb as it was sent.
  const http::client::Response bad = endpoint("verb=Nonsense");
  EXPECT_NE(bad.Body.find("badVerb"), std::string::npos) << bad.Body;
  EXPECT_EQ(header(bad, "x-oaipmh-verb"), "Nonsense");
  // The debug page wraps the endpoint's answer: status and body become values in its JSON, and the
  // query string takes the place of a file name.
  const bj::value debug = Json200("/oai-pmh/endpoint/debug?verb=Identify");
  EXPECT_EQ(Text(debug, "Path"), "OAI/PMH");
  EXPECT_EQ(Text(debug, "FileName"), "?verb=Identify");
  EXPECT_EQ(Int(debug, "StatusCode"), 200);
  EXPECT_NE(Text(debug, "Body").find("<Identify>"), std::string::npos) << json::Write(debug);
}

// Every page of the search engine, objects, exports, plugins and OAI-PMH
// renders in the browser without a template or script failure.
TEST_P(InspectorIndex, PagesRenderInAHeadlessBrowser) {
  ASSERT_NO_FATAL_FAILURE(StartWithBooks());
  const bj::value e = Json("POST", "/export", root_,
                           R"({"export": {"_version": 1, "type": "export", "search":
                               {"objecttypes": ["book"]}, "batch_size": 0, "csv": {}}})");
  const std::string exportId = std::to_string(Int(e, "export._id"));
  // Started through the API, the export finishes some time later. The cases below open its file,
  // so the test waits for the state "done" first.
  Json("POST", "/export/" + exportId + "/start", root_);
  ASSERT_TRUE(Eventually(
      [&] { return Text(Json("GET", "/export/" + exportId, root_), "_state") == "done"; }));
  const std::string sid = std::to_string(Sid(5));
  const fs::path shots = fs::current_path() / "inspector-screenshots";
  fs::create_directories(shots);
  const std::string backend = "http://127.0.0.1:" + std::to_string(port_ + 1) + "/inspect/";
  struct Case {
    std::string page, want;
  };
  // Each case pairs a page with a text that must appear in its DOM. A batch size of 0 puts all 300
  // books into one file, hence "1-300.csv".
  const std::vector<Case> cases = {
      {"elastic/", "Object mappings"},
      {"elastic/?who=" + std::to_string(users_.at("cleo").id), "Object read filter"},
      {"elastic/?overview=1", "object read"},
      {"elastic/analyze/?analyzer=standard&text=Two+words&detail=true", "<td>words</td>"},
      {"elastic/doc/?index=ObjectRead&docId=object:book:book_all:" + sid, "_system_object_id"},
      {"objects/?index=1", "found 300 partially 0 not 0 sum 300"},
      {"objects/book/?limit=5", "index document"},
      {"objects/book/sid:" + sid + "/?exportFormat=csv", "/api/objects (IIIF Mirador)"},
      {"objects/book/sid:" + sid + "/?exportFormat=xml&who=" + std::to_string(users_.at("anna").id),
       "Values"},
      {"objects/book/sid:" + sid + "/render/", "standard_extended"},
      {"objects/book/sid:" + sid + "/searchindex/", "object:book:book_all:" + sid},
      {"exports/", exportId},
      {"exports/" + exportId + "/", "1-300.csv"},
      {"exports/" + exportId + "/dumpfile/?file=1-300.csv", "Exports/" + exportId},
      {"plugins/", "Plugins"},
      {"oai-pmh/", "oai_dc"},
      {"oai-pmh/endpoint/debug?verb=Identify", "Identify"},
  };
  Browser browser(dir_ / "devtools");
  ASSERT_TRUE(browser.Up());
  // Pages opened by address carry no Authorization header, so root's token reaches the server as a
  // cookie, set before the first page is opened.
  browser.SetCookie("vyro-access-token-inspect", root_, backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    // The screenshot is named after the path without its query: "objects/book/sid:7/" becomes
    // "objects_book_sid_7_". Cases that differ only in the query get the same name.
    std::string name = c.page.substr(0, c.page.find('?'));
    for (char& ch : name)
      if (ch == '/' || ch == ':') ch = '_';
    browser.Open(backend + c.page);
    const std::string dom = browser.Dom();
    EXPECT_NE(dom.find(c.want), std::string::npos) << dom.substr(0, 4000);
    EXPECT_NE(dom.find("<nav class=\"top\">"), std::string::npos);
    EXPECT_EQ(dom.find("Template render failed"), std::string::npos);
    const std::vector<std::string> errors = browser.TakeErrors();
    // The message is evaluated only if the expectation fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    browser.Screenshot(shots / (GetParam().driver + "_index_" + name + ".png"));
  }
  // The server's own output is searched once after all pages, and a failure prints up to 600
  // characters from the first hit.
  const std::string log = server_->Err();
  const size_t failed = log.find("Template render failed");
  EXPECT_EQ(failed, std::string::npos) << log.substr(failed == std::string::npos ? 0 : failed, 600);
}

// On a cluster that other instances share, the overview lists their
// indexes without roles and refuses to delete one; an old index of this
// instance goes.
class InspectorCluster : public InspectorIndex {};

TEST_P(InspectorCluster, OverviewOfASharedCluster) {
  // Without a cluster address the test is skipped, unless VYRO_TEST_REQUIRE_CLUSTER is set. A run
  // that is supposed to have a cluster then fails instead of passing without the test.
  if (cluster_.empty()) {
    if (std::getenv("VYRO_TEST_REQUIRE_CLUSTER") != nullptr)
      GTEST_FAIL() << GetParam().clusterVariable
                   << " is not set: the test command starts the cluster";
    GTEST_SKIP() << GetParam().clusterVariable << " is not set";
  }
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  std::string baseRead;
  for (const auto& [name, i] : Indexes(Json200("/elastic/?overview=1")))
    if (i.at("base_read") == true) baseRead = name;
  ASSERT_FALSE(baseRead.empty());
  const std::string prefix = baseRead.substr(0, baseRead.rfind("base-"));
  const std::string old = prefix + "object-77";
  // Named with the run's UUID, so that the fixture's clean-up takes it.
  const std::string foreign = "other-" + prefix.substr(prefix.find('-') + 1) + "object-1";
  // Unlike in the test above, the server keeps running here, so the overview has to show indexes
  // that appeared after its start.
  WithEngine([&](const EngineCall& call) {
    for (const std::string& n : {old, foreign})
      EXPECT_EQ(call("PUT", "/" + n, "{}").first, 200) << n;
  });
  const std::map<std::string, bj::object> listed = Indexes(Json200("/elastic/?overview=1"));
  ASSERT_TRUE(listed.count(old) && listed.count(foreign));
  // Anything without this instance's prefix counts as foreign and must have no role. Other
  // instances may add to the number, so only the lower bound, the index created here, is checked.
  size_t others = 0;
  for (const auto& [name, i] : listed) {
    if (name.starts_with(prefix)) continue;
    ++others;
    for (const char* role : {"base_read", "base_write", "object_read", "object_write"})
      EXPECT_EQ(i.at(role), false) << name << " " << role;
  }
  EXPECT_GE(others, 1u);
  const std::string csrf = Csrf();
  const std::string del = "/elastic/?overview=1&csrf=" + csrf + "&delete-indices=";
  const bj::value refused = Json200(del + Q("[\"" + foreign + "\"]"), "POST");
  EXPECT_NE(Text(refused, "DeleteIndexError").find("does not belong to this instance"),
            std::string::npos);
  EXPECT_TRUE(Indexes(refused).count(foreign));
  const bj::value gone = Json200(del + Q("[\"" + old + "\"]"), "POST");
  EXPECT_FALSE(gone.as_object().contains("DeleteIndexError")) << json::Write(gone);
  EXPECT_FALSE(Indexes(gone).count(old));
  EXPECT_TRUE(Indexes(gone).count(foreign));
}

// A derived fixture does not inherit the tests of InspectorIndex, so only the shared cluster test
// runs with this variant.
INSTANTIATE_TEST_SUITE_P(Cluster, InspectorCluster,
                         testing::Values(Variant{"postgres", Road::kCluster}), VariantName);

// Each InspectorIndex test runs twice, once per database driver.
INSTANTIATE_TEST_SUITE_P(Drivers, InspectorIndex,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
