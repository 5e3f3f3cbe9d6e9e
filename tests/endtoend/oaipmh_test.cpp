// The OAI-PMH provider from outside: harvests through resumption tokens
// for each user and anonymously, by set and by date, single records and
// deleted headers, every answer checked well-formed.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "fixture_testing.h"
#include "oai_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

// Checks OAI-PMH answers against what the fixture knows about the books it saved. SetUp runs
// before each test and its order matters: books are saved, two are deleted, and uuids_ is filled
// once the search index shows both facts. Harvested identifiers are turned into book ids through
// uuids_ and compared with sets computed from books_. A test that changes a book on the server
// must therefore change books_ too, or later expectations drift.
class OAIpmh : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // A fatal assertion inside a helper returns only from that helper; the wrapper ends SetUp as
    // well, so no later step runs on a half-built library.
    ASSERT_NO_FATAL_FAILURE(BuildModel());
    ASSERT_NO_FATAL_FAILURE(BuildRights());
    ASSERT_NO_FATAL_FAILURE(SaveBooks());
    // Configure looks up tag ids in tags_, so it has to follow the steps that fill them. The empty
    // namespace identifier gives identifiers of the form "oai:" and the uuid.
    ASSERT_NO_FATAL_FAILURE(Configure(""));
    // Two books in e2e-a deleted: their headers stay, marked.
    for (int n : {4, 8}) {
      Book& b = books_[n];
      Call("DELETE", "/db/book?delete_policy=remove", root_,
           "[[" + std::to_string(b.id) + ", " + std::to_string(b.version) + ", null]]");
      b.deleted = true;
    }
    // Indexed: the deleted books gone from searches, and kept with
    // "include_deleted".
    ASSERT_NO_FATAL_FAILURE(WaitIndexed([&] {
      // The ordinary search must have lost both deleted books before the map is read; otherwise
      // the second search could still show them as live.
      if (SearchIds(root_).size() != static_cast<size_t>(kBooks - 2)) return false;
      // The condition may run several times, so each try starts from an empty map.
      uuids_.clear();
      const bj::value all = Json("POST", "/search", root_,
                                 R"({"objecttypes": ["book"], "limit": 1000, "format": "long",
                                     "include_deleted": true})");
      for (const auto& o : Array(all, "objects")) {
        uuids_["oai:" + Text(o, "_uuid")] = Int(o, "book._id");
      }
      // Equal sizes also show that no two books share an identifier, since a shared one would
      // collapse into a single entry.
      return uuids_.size() == static_cast<size_t>(kBooks);
    }));
  }
  // Sets the page size for requests without "limit", and two tag sets. "fiction" matches books
  // with that one tag; "nothing" demands every tag of kTags at once, which gives the tests a set
  // that exists but has no members. The assertion is fatal only for this method, so callers wrap
  // the call in ASSERT_NO_FATAL_FAILURE.
  void Configure(const std::string& namespaceIdentifier, int recordsLimit = 1000) {
    const std::string fiction = std::to_string(tags_.at("fiction"));
    std::string all;
    for (const std::string& t : kTags) all += (all.empty() ? "" : ",") + std::to_string(tags_.at(t));
    const Answer a = api_->Do(
        "POST", "/api/v1/config", root_,
        R"({"system": {"config": {"oai_pmh": {"enabled": true, "records_limit": )" +
            std::to_string(recordsLimit) + R"(,
            "namespace_identifier": ")" +
            namespaceIdentifier + R"(", "tagfilter_sets": [
              {"set_name": "fiction", "tagfilter": {"any": [)" +
            fiction + R"(]}},
              {"set_name": "nothing", "tagfilter": {"all": [)" +
            all + "]}}]}}}}");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // Within the class the name Harvest means this method, so the result type has to be written
  // oai::Harvest.
  oai::Harvest Harvest(const std::string& verb, const std::string& args,
                       const std::string& token = "") {
    return oai::Run(dir_, port_, verb, args, token);
  }
  oai::Page Ask(const std::string& query, const std::string& token = "") {
    return oai::Get(dir_, port_, query, token);
  }
  // The book ids of the harvest's items that are not deleted; an
  // identifier twice or of no book fails.
  std::set<int64_t> Ids(const oai::Harvest& h) {
    std::set<int64_t> out;
    std::set<std::string> seen;
    for (const oai::Item& it : h.items) {
      // Tested before deleted items are skipped, so a deleted header listed twice fails too. The
      // failure is not fatal, and the loop goes on to report every repeat.
      EXPECT_TRUE(seen.insert(it.identifier).second) << "twice: " << it.identifier;
      if (it.deleted) continue;
      const auto found = uuids_.find(it.identifier);
      if (found == uuids_.end()) {
        ADD_FAILURE() << "no book: " << it.identifier;
        continue;
      }
      out.insert(found->second);
    }
    return out;
  }
  // The predicate gets the index into books_, not the book id. Deleted books are left out before
  // it is asked, so index 4, deleted in SetUp, is not in any result.
  std::set<int64_t> LiveWhere(const std::function<bool(int)>& keep) const {
    std::set<int64_t> out;
    for (int n = 0; n < kBooks; ++n) {
      if (!books_[n].deleted && keep(n)) out.insert(books_[n].id);
    }
    return out;
  }
  // Searches the map backwards, from book id to identifier. The result includes the "oai:" prefix,
  // and deleted books are found as well because the map was filled with "include_deleted". An
  // unknown book gives an empty string.
  std::string UuidOf(int n) const {
    for (const auto& [uuid, id] : uuids_) {
      if (id == books_[n].id) return uuid;
    }
    return "";
  }
  // Sickle's harvest as root (tests/oai/harvest.py; args as ARGUMENT=VALUE
  // words): its JSON line, null when it failed.
  bj::value Sickle(const std::string& verb, const std::string& args) {
    const std::string python = std::string(VYRO_SOURCE_DIR) + "/tests/oai/.venv/bin/python";
    EXPECT_TRUE(fs::exists(python)) << python << " is missing: scripts/setup installs it";
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/oai";
    auto [out, rc] = oai::Shell(python + " " + VYRO_SOURCE_DIR + "/tests/oai/harvest.py " + base +
                                " " + verb + " " + root_ + " " + args);
    EXPECT_EQ(rc, 0) << out;
    // Shell joins standard error to the output, so other text may come before the JSON. The search
    // finds the "identifiers" key and steps back to the nearest opening brace, where parsing
    // starts.
    return rc == 0 ? json::ParseStrict(out.substr(out.rfind('{', out.find("\"identifiers\""))))
                   : bj::value(nullptr);
  }
  // Must agree with the tags the books were saved with. The first half takes 0, 3, 6 and so on;
  // the second adds 5, 20, 35, the multiples of five that are one short of a multiple of three.
  // Index 10 is in neither, as 11 is no multiple of three.
  static bool Fiction(int n) { return n % 3 == 0 || (n % 5 == 0 && (n + 1) % 3 == 0); }
  std::map<std::string, int64_t> uuids_;  // identifier → book id
};

TEST_P(OAIpmh, AHarvestGetsWhatEachCallerReadsOnce) {
  struct Caller {
    std::string name, token;
  };
  std::vector<Caller> callers{{"root", root_}};
  for (const char* login : {"anna", "ben", "cleo"}) callers.push_back({login, users_.at(login).token});
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.name);
    // What the caller may read comes from a road other than OAI-PMH, so the harvest is compared
    // with an independent answer.
    const std::set<int64_t> readable = ReadableIds(c.token);
    const oai::Harvest ids = Harvest("ListIdentifiers", "set=objecttype:book&limit=70", c.token);
    // A caller who reads nothing gets an error, not an empty list. Leaving here also keeps that
    // case away from total - 1 below, which would wrap around at zero.
    if (readable.empty()) {
      EXPECT_EQ(ids.status, 404);
      EXPECT_NE(ids.last.find("<error code=\"noRecordsMatch\">"), std::string::npos) << ids.last;
      continue;
    }
    EXPECT_EQ(ids.status, 200) << ids.last.substr(0, 600);
    EXPECT_EQ(Ids(ids), readable);
    // One token per further page; the last page ends with an empty one.
    const size_t total = ids.items.size();
    // Rounds up: 150 items give 219 / 70 = 3 pages and 149 / 70 = 2 tokens. Exactly 140 give 2
    // pages and 1 token, so a full last page must not lead to an empty one.
    EXPECT_EQ(ids.pages, static_cast<int>((total + 69) / 70));
    EXPECT_EQ(ids.tokens.size(), (total - 1) / 70);
    // The cursor is the number of items before the page: 0, 70, 140. A single page has no token
    // element and so no cursor to compare.
    for (size_t i = 0; i < ids.cursors.size() && ids.pages > 1; ++i) {
      EXPECT_EQ(ids.cursors[i], std::to_string(i * 70)) << "page " << i;
    }
    if (ids.pages > 1) {
      EXPECT_NE(ids.last.find("completeListSize=\"" + std::to_string(total) + "\""),
                std::string::npos)
          << ids.last.substr(ids.last.size() - 300);
    }
    // The records are the same items.
    const oai::Harvest recs = Harvest("ListRecords", "set=objecttype:book&limit=70&metadataPrefix=oai_dc",
                                      c.token);
    EXPECT_EQ(Ids(recs), readable);
    // Ids ignores deleted items, so the totals are compared as well to cover their headers.
    EXPECT_EQ(recs.items.size(), total);
  }
  // Root sees the deleted books as deleted headers with their deletion
  // time, without metadata; the others as placeholder Dublin Core records.
  const oai::Harvest recs = Harvest("ListRecords", "metadataPrefix=oai_dc&set=objecttype:book", root_);
  int deleted = 0;
  for (const oai::Item& it : recs.items) {
    SCOPED_TRACE(it.identifier);
    EXPECT_EQ(it.metadata, !it.deleted);
    // Twenty characters is the UTC form with seconds, such as 2020-01-01T00:00:00Z.
    EXPECT_EQ(it.datestamp.size(), 20u) << it.datestamp;
    if (it.deleted) {
      ++deleted;
      continue;
    }
    EXPECT_NE(it.record.find("<dc:title>NO OAI-DC PROFILE CONFIGURED</dc:title>"),
              std::string::npos)
        << it.record;
    // The Dublin Core identifier is the bare uuid; substr(4) drops "oai:".
    EXPECT_NE(it.record.find("<dc:identifier>" + it.identifier.substr(4) + "</dc:identifier>"),
              std::string::npos);
  }
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(recs.pages, 1);
  EXPECT_TRUE(recs.tokens.empty());
  EXPECT_EQ(recs.last.find("<resumptionToken"), std::string::npos) << "a single page has no token";

  // The object XML format: one "objects" element per record.
  const oai::Harvest ambrel =
      Harvest("ListRecords", "metadataPrefix=ambrel&set=objecttype:book&limit=120", root_);
  EXPECT_EQ(Ids(ambrel), LiveWhere([](int) { return true; }));
  for (const oai::Item& it : ambrel.items) {
    if (it.deleted) continue;
    EXPECT_NE(it.record.find("<objects xmlns=\"https://vyro.example.org/AMBREL/1.0/objects/\""),
              std::string::npos)
        << it.record.substr(0, 500);
  }

  // Anonymous harvesters read as "system:oai_pmh", who reads no book.
  const oai::Harvest anonymous = Harvest("ListIdentifiers", "set=objecttype:book");
  EXPECT_EQ(anonymous.status, 404) << anonymous.last;
}

TEST_P(OAIpmh, SetsSelectTheirObjects) {
  const oai::Harvest sets = Harvest("ListSets", "", root_);
  ASSERT_EQ(sets.status, 200) << sets.last;
  // Paged: the tokens are offsets into the whole list of sets.
  const oai::Harvest paged = Harvest("ListSets", "limit=4", root_);
  ASSERT_EQ(paged.status, 200) << paged.last;
  ASSERT_FALSE(paged.tokens.empty());
  // A set token is base64url over JSON. After the first page of four its offset is 4, the index of
  // the next set.
  EXPECT_EQ(Int(json::ParseStrict(crypto::Base64UrlDecode(paged.tokens[0])), "offset"), 4)
      << paged.tokens[0];
  size_t count = 0;
  // The closing bracket in the search text keeps setSpec and setName elements out of the count.
  for (size_t at = sets.last.find("<set>"); at != std::string::npos;
       at = sets.last.find("<set>", at + 1)) {
    ++count;
  }
  // Rounds up: 10 sets would need 13 / 4 = 3 pages.
  EXPECT_EQ(static_cast<size_t>(paged.pages), (count + 3) / 4);
  EXPECT_NE(paged.last.find("completeListSize=\"" + std::to_string(count) + "\""),
            std::string::npos)
      << paged.last;
  const std::string b = std::to_string(PoolId("e2e-b")), b1 = std::to_string(PoolId("e2e-b1"));
  const std::string e2e = std::to_string(PoolId("e2e"));
  std::string deepSpec;
  for (const char* want : {"<setSpec>objecttype:book</setSpec>", "<setSpec>tagset:fiction</setSpec>",
                           "<setSpec>tagset:nothing</setSpec>", " / e2e / e2e-b / e2e-b1</setName>"}) {
    EXPECT_NE(sets.last.find(want), std::string::npos) << want << "\n" << sets.last;
  }
  // The closing tag in the search text makes the path end at e2e-b1, so neither a parent's shorter
  // path nor a deeper one can match.
  const size_t deep = sets.last.find(":" + e2e + ":" + b + ":" + b1 + "</setSpec>");
  ASSERT_NE(deep, std::string::npos) << sets.last;
  // Steps back to the start of the matching element and over the nine characters of its opening
  // tag; the next line cuts at the closing tag.
  deepSpec = sets.last.substr(sets.last.rfind("<setSpec>", deep) + 9);
  deepSpec = deepSpec.substr(0, deepSpec.find('<'));

  // A book three pools below the top: the pool sets of every level but
  // the top, each also with its type, then its tag sets.
  const int inB1 = 2;  // kBookPools[2] is e2e-b1
  ASSERT_EQ(books_[inB1].pool, "e2e-b1");
  const oai::Page one =
      Ask("verb=GetRecord&metadataPrefix=oai_dc&identifier=" + UuidOf(inB1), root_);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.lint, "");
  const std::vector<oai::Item> items = oai::Items(one.body);
  ASSERT_EQ(items.size(), 1u);
  // deepSpec is "pool:" and the ids from the top pool down to e2e-b1.
  std::vector<std::string> ids;
  // For "pool:1:7:9" the loop starts at 5, behind "pool:", and yields 1, 7 and 9. At the last id
  // no colon is found, so min takes the length 10; at then becomes 11 and the loop ends.
  for (size_t at = 5; at <= deepSpec.size();) {
    const size_t colon = std::min(deepSpec.find(':', at), deepSpec.size());
    ids.push_back(deepSpec.substr(at, colon - at));
    at = colon + 1;
  }
  // The top pool and the three e2e pools make at least four. The check must be fatal, because the
  // unsigned index below would wrap around on a shorter path.
  ASSERT_GE(ids.size(), 4u) << deepSpec;
  ASSERT_EQ(ids[ids.size() - 3], e2e);
  std::vector<std::string> want{"objecttype:book"};
  // The top pool starts the path but is not pushed by itself. For ids 1, 7, 9 the list becomes
  // objecttype:book, pool:1:7, objecttype:book:pool:1:7, pool:1:7:9 and
  // objecttype:book:pool:1:7:9.
  std::string spec = "pool:" + ids[0];
  for (size_t i = 1; i < ids.size(); ++i) {
    spec += ":" + ids[i];
    want.push_back(spec);
    want.push_back("objecttype:book:" + spec);
  }
  // Book 2 has the tag "history" only: no tag set.
  EXPECT_EQ(items[0].sets, want);
  // Cutting the last id off the path leaves the spec of the parent pool, e2e-b.
  const std::string inB = deepSpec.substr(0, deepSpec.rfind(':'));

  struct Case {
    std::string set;
    std::set<int64_t> want;
  };
  // A pool set takes in the pools below it: the e2e-b set must also return the books of e2e-b1,
  // while the deepest set returns only its own.
  const std::vector<Case> cases{
      {"objecttype:book:" + inB,
       LiveWhere([&](int n) { return books_[n].pool == "e2e-b" || books_[n].pool == "e2e-b1"; })},
      {deepSpec, LiveWhere([&](int n) { return books_[n].pool == "e2e-b1"; })},
      {"tagset:fiction", LiveWhere(Fiction)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const oai::Harvest h = Harvest("ListIdentifiers", "limit=100&set=" + c.set, root_);
    EXPECT_EQ(Ids(h), c.want);
  }

  struct Refused {
    std::string query;
    int status;
    const char* code;
  };
  // A set that exists but selects nothing is a 404 with noRecordsMatch. A set that cannot be
  // resolved, whether by tag name, pool or collection, is a 500 that says so.
  const std::vector<Refused> refused{
      {"verb=ListIdentifiers&set=tagset:nothing", 404, "noRecordsMatch"},
      {"verb=ListIdentifiers&set=tagset:unknown", 500, "internalServerError"},
      {"verb=ListRecords&metadataPrefix=oai_dc&set=objecttype:book:pool:x", 500,
       "internalServerError"},
      {"verb=ListIdentifiers&set=collection:abc", 500, "internalServerError"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.query);
    const oai::Page p = Ask(r.query, root_);
    EXPECT_EQ(p.status, r.status) << p.body;
    EXPECT_NE(p.body.find(std::string("<error code=\"") + r.code + "\">"), std::string::npos)
        << p.body;
    if (r.status == 500) {
      EXPECT_NE(p.body.find("Unknown set"), std::string::npos) << p.body;
    }
    EXPECT_EQ(p.lint, "");
  }
}

TEST_P(OAIpmh, DatesBoundTheHarvest) {
  const oai::Harvest all = Harvest("ListIdentifiers", "set=objecttype:book", root_);
  ASSERT_EQ(all.status, 200);
  // Datestamps of one fixed format sort as text in time order. The empty string is below every
  // stamp and "9999" above those of this era, so the first item replaces both.
  std::string newest, oldest = "9999";
  for (const oai::Item& it : all.items) {
    newest = std::max(newest, it.datestamp);
    oldest = std::min(oldest, it.datestamp);
  }
  const std::string year = newest.substr(0, 4);
  const std::string next = std::to_string(std::stoi(year) + 1);
  struct Case {
    std::string args;
    size_t want;  // items; 0: noRecordsMatch
  };
  // Both bounds are inclusive: "until" the newest stamp still returns everything, and "from" that
  // stamp returns the items of that very second. A bare year is accepted as a bound as well.
  const std::vector<Case> cases{
      {"from=" + year, all.items.size()},
      {"from=" + next, 0},
      {"until=2000", 0},
      {"until=" + newest, all.items.size()},
      {"from=" + oldest + "&until=" + newest, all.items.size()},
      {"from=" + newest, static_cast<size_t>(std::count_if(
                             all.items.begin(), all.items.end(),
                             [&](const oai::Item& it) { return it.datestamp == newest; }))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const oai::Harvest h = Harvest("ListIdentifiers", "set=objecttype:book&" + c.args, root_);
    if (c.want == 0) {
      EXPECT_EQ(h.status, 404) << h.last;
      continue;
    }
    EXPECT_EQ(h.items.size(), c.want) << h.last.substr(0, 400);
  }
  // A deleted header is found by the time it shows, its deletion.
  int deleted = 0;
  for (const oai::Item& it : all.items) {
    if (!it.deleted) continue;
    ++deleted;
    // One second serves as both bounds. Other books may carry the same stamp, so the deleted one
    // has only to be among the results, while every result must show exactly that stamp.
    const oai::Harvest h = Harvest(
        "ListIdentifiers", "set=objecttype:book&from=" + it.datestamp + "&until=" + it.datestamp,
        root_);
    EXPECT_TRUE(std::any_of(h.items.begin(), h.items.end(), [&](const oai::Item& got) {
      return got.identifier == it.identifier && got.deleted;
    })) << it.datestamp << "\n" << h.last.substr(0, 600);
    for (const oai::Item& got : h.items) EXPECT_EQ(got.datestamp, it.datestamp);
  }
  EXPECT_EQ(deleted, 2);
  const oai::Page bad = Ask("verb=ListIdentifiers&from=spring", root_);
  EXPECT_EQ(bad.status, 400);
  // The quotes appear as entities because the message is text inside the XML answer.
  EXPECT_NE(bad.body.find("from &quot;spring&quot; must be date"), std::string::npos) << bad.body;
}

TEST_P(OAIpmh, GetRecordShowsOnlyReadableItems) {
  const std::string inC = UuidOf(3);  // kBookPools[3] is e2e-c, which ben reads
  ASSERT_EQ(books_[3].pool, "e2e-c");
  struct Case {
    std::string identifier;
    std::string token;
    int status;
  };
  // An item the caller may not read gets the same 404 and idDoesNotExist as one that does not
  // exist, so the answer does not reveal that it is there. The anonymous caller is treated like
  // anna and cleo.
  const std::vector<Case> cases{
      {inC, root_, 200},
      {inC, users_.at("ben").token, 200},
      {inC, users_.at("anna").token, 404},
      {inC, users_.at("cleo").token, 404},
      {inC, "", 404},
      {"oai:", root_, 404},
      {"oai:00000000-0000-0000-0000-000000000000", root_, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier + " " + std::to_string(c.status));
    const oai::Page p = Ask("verb=GetRecord&metadataPrefix=ambrel&identifier=" + c.identifier, c.token);
    EXPECT_EQ(p.status, c.status) << p.body;
    EXPECT_EQ(p.lint, "");
    if (c.status == 404) {
      EXPECT_NE(p.body.find("<error code=\"idDoesNotExist\">"), std::string::npos) << p.body;
    } else {
      EXPECT_NE(p.body.find("<identifier>" + c.identifier + "</identifier>"), std::string::npos);
      EXPECT_NE(p.body.find("<metadata>"), std::string::npos) << p.body;
    }
  }
  // A deleted book: its header only.
  const oai::Page gone =
      Ask("verb=GetRecord&metadataPrefix=oai_dc&identifier=" + UuidOf(4), root_);
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_NE(gone.body.find("<header status=\"deleted\">"), std::string::npos) << gone.body;
  EXPECT_EQ(gone.body.find("<metadata>"), std::string::npos);

  // With a namespace identifier the identifiers carry it.
  ASSERT_NO_FATAL_FAILURE(Configure("vyro.test"));
  const std::string named = "oai:vyro.test:" + inC.substr(4);
  // The new setting may take a moment to show, so the request is repeated for about five seconds.
  // At attempt 49 the assertion fails and prints the last answer.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const oai::Page p = Ask("verb=GetRecord&metadataPrefix=oai_dc&identifier=" + named, root_);
    if (p.body.find("<identifier>" + named + "</identifier>") != std::string::npos) break;
    ASSERT_LT(attempt, 49) << p.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The full prefix without a uuid is no item either, like the bare "oai:" above.
  const oai::Page shortId = Ask("verb=GetRecord&metadataPrefix=oai_dc&identifier=oai:vyro.test:", root_);
  EXPECT_EQ(shortId.status, 404) << shortId.body;
}

TEST_P(OAIpmh, DublinCoreThroughThePoolsMapping) {
  // A Dublin Core export mapping on e2e-c: the book's title as dc:title.
  Call("POST", "/config/system/config/xmlmapping", root_,
       R"({"value": {"profiles": [{"profile": "dc", "displayname": {"en-US": "DC"},
           "profile_type": {"dc_export": true}, "xml_base": "/oai_dc:dc",
           "tabs": [{"tab": "main", "fields": [{"_id": "title", "type": "Text"}]}]}]}})");
  const bj::value m = Json("PUT", "/xmlmapping/mapping", root_,
                           R"({"id": 0, "idTable": )" + std::to_string(bookType_) +
                               R"(, "displayname": {"en-US": "dc"}, "profile": "dc",
      "profile_type": {"dc_export": true}, "xml_base": "/oai_dc:dc", "fields": [
        {"_id": "title", "type": "Text", "strategy_import": "", "xml_import": [],
         "xml_export": [{"path": "dc:title"}], "ambrel": [{"type": "text", "field": "book.title"}]}]})");
  const int64_t mapping = Int(m, "id");
  // The mapping is sent with id 0 and comes back with the id the server gave it. The pool below
  // needs that real id.
  ASSERT_GT(mapping, 0) << json::Write(m);
  const std::string id = std::to_string(PoolId("e2e-c"));
  // A save must carry the version after the stored one: a pool read at version 3 is sent back as
  // 4.
  const int64_t version = Int(Json("GET", "/pool/" + id, root_), "0.pool._version");
  Call("POST", "/pool", root_,
       R"([{"pool": {"_id": )" + id + R"(, "_version": )" + std::to_string(version + 1) +
           R"(, "mapping_dc_export": )" + std::to_string(mapping) + "}, \"_acl\": [" +
           ReadEntry(Who("user", users_.at("ben").id)) + "]}]");

  ASSERT_EQ(books_[3].pool, "e2e-c");
  const oai::Page mapped =
      Ask("verb=GetRecord&metadataPrefix=oai_dc&identifier=" + UuidOf(3), root_);
  EXPECT_EQ(mapped.status, 200) << mapped.body;
  EXPECT_EQ(mapped.lint, "") << mapped.body;
  EXPECT_NE(mapped.body.find("<dc:title>" + books_[3].title + "</dc:title>"), std::string::npos)
      << mapped.body;
  EXPECT_EQ(mapped.body.find("NO OAI-DC PROFILE CONFIGURED"), std::string::npos);
  // Another pool keeps the placeholder.
  const oai::Page other =
      Ask("verb=GetRecord&metadataPrefix=oai_dc&identifier=" + UuidOf(0), root_);
  EXPECT_NE(other.body.find("NO OAI-DC PROFILE CONFIGURED"), std::string::npos) << other.body;
}

// A harvester of its own: Sickle, which sends only the token after the
// first page (ListIdentifiers then goes on at the configured page size).
TEST_P(OAIpmh, SickleHarvests) {
  const auto harvest = [&](const std::string& verb, const std::string& args) {
    return Sickle(verb, args);
  };
  const std::set<int64_t> all = LiveWhere([](int) { return true; });
  // No set is given, so authors come along with the books, and 70 to a page makes Sickle follow
  // tokens.
  const bj::value ids = harvest("ListIdentifiers", "limit=70");
  std::set<int64_t> found;
  size_t count = 0;
  for (const auto& v : Array(ids, "identifiers")) {
    ++count;
    // Author identifiers are not in uuids_, so only books reach found. The count covers every
    // identifier and so also exposes repeats that the set would hide.
    const auto it = uuids_.find(std::string(v.as_string()));
    if (it != uuids_.end()) found.insert(it->second);
  }
  // Books and authors, each once; the deleted books marked.
  EXPECT_EQ(count, static_cast<size_t>(kBooks + kAuthors));
  EXPECT_EQ(Array(ids, "deleted").size(), 2u);
  std::set<int64_t> live = found;
  // at() throws for an identifier that is not a book, so an author marked deleted would fail the
  // test here.
  for (const auto& v : Array(ids, "deleted")) live.erase(uuids_.at(std::string(v.as_string())));
  EXPECT_EQ(live, all);

  const bj::value recs = harvest("ListRecords", "metadataPrefix=oai_dc set=objecttype:book");
  EXPECT_EQ(Array(recs, "identifiers").size(), static_cast<size_t>(kBooks));
  // Deleted records are listed but have no metadata, hence two fewer than the identifiers above.
  EXPECT_EQ(Int(recs, "metadata"), kBooks - 2);
  const bj::value ambrel = harvest("ListRecords", "metadataPrefix=ambrel set=objecttype:book");
  EXPECT_EQ(Int(ambrel, "metadata"), kBooks - 2);
}

// After the first page a harvester may send only the verb and the token:
// the list goes on with the prefix, set, from and until of the first
// request. Our own road sends them again and gets the same items.
TEST_P(OAIpmh, TokensCarryTheListsArguments) {
  // Sickle cannot repeat "limit" after the first page, so the configured size is lowered to 40 to
  // get several equal pages on both roads.
  ASSERT_NO_FATAL_FAILURE(Configure("", 40));
  for (int attempt = 0;; ++attempt) {
    const oai::Page p = Ask("verb=ListIdentifiers&set=objecttype:book", root_);
    if (oai::Items(p.body).size() == 40) break;
    ASSERT_LT(attempt, 49) << "the page size stays " << oai::Items(p.body).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const oai::Harvest before = Harvest("ListIdentifiers", "set=objecttype:book", root_);
  ASSERT_EQ(before.status, 200) << before.last.substr(0, 400);
  std::string newest, oldest = "9999";
  for (const oai::Item& it : before.items) {
    newest = std::max(newest, it.datestamp);
    oldest = std::min(oldest, it.datestamp);
  }
  // Three fiction books saved again a second later, past "until".
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::set<int64_t> later;
  // All three are multiples of three and so in the fiction set; an "until" lost between pages
  // would bring them back into the harvest.
  for (int n : {0, 3, 6}) {
    // The version is raised first, so that the saved book carries the next one. The title in
    // books_ stays as it was; only the server gets the longer one.
    ++books_[n].version;
    Call("POST", "/db/book", root_, "[" + BookJson(n, books_[n].title + " again") + "]");
    later.insert(books_[n].id);
  }
  // The index has caught up when the list up to newest is shorter by exactly the three books that
  // moved past it.
  ASSERT_NO_FATAL_FAILURE(WaitIndexed([&] {
    return Harvest("ListIdentifiers", "set=objecttype:book&until=" + newest, root_).items.size() ==
           before.items.size() - later.size();
  }));
  const std::set<int64_t> want =
      LiveWhere([&](int n) { return Fiction(n) && later.count(books_[n].id) == 0; });
  // The same arguments in two spellings: joined by ampersands for the query and by spaces for the
  // words harvest.py takes.
  const std::string args = "set=tagset:fiction&from=" + oldest + "&until=" + newest;
  const std::string words = "set=tagset:fiction from=" + oldest + " until=" + newest;
  for (const std::string verb : {"ListIdentifiers", "ListRecords"}) {
    SCOPED_TRACE(verb);
    const std::string prefix = verb == "ListRecords" ? "metadataPrefix=oai_dc" : "";
    const oai::Harvest ours =
        Harvest(verb, (prefix.empty() ? "" : prefix + "&") + args, root_);
    ASSERT_EQ(ours.status, 200) << ours.last.substr(0, 400);
    // Three pages mean a token is followed at least twice, so a token made from another token's
    // request must still carry the arguments.
    EXPECT_GE(ours.pages, 3);
    EXPECT_EQ(Ids(ours), want);
    const bj::value theirs = Sickle(verb, prefix + " " + words);
    std::vector<std::string> got, expected;
    for (const auto& v : Array(theirs, "identifiers")) got.emplace_back(v.as_string());
    for (const oai::Item& it : ours.items) expected.push_back(it.identifier);
    // Comparing vectors holds both roads to the same items in the same order, with deleted ones
    // included and nothing repeated.
    EXPECT_EQ(got, expected);
  }

  // An integer token as earlier pages gave, with the arguments sent again,
  // still pages: the second page of the harvest.
  const std::string query = "verb=ListRecords&metadataPrefix=oai_dc&" + args;
  const oai::Page first = Ask(query, root_);
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 400);
  const std::string token = oai::Inner(first.body, "resumptionToken");
  const bj::value carried = json::ParseStrict(crypto::Base64UrlDecode(token));
  EXPECT_EQ(Text(carried, "metadataPrefix"), "oai_dc");
  EXPECT_EQ(Text(carried, "until"), newest);
  const std::vector<oai::Item> firstItems = oai::Items(first.body);
  // "after" is the position inside the token; sent by itself as a plain number it carries no
  // arguments, which is why the full query goes with it.
  const std::string after = std::to_string(Int(carried, "after"));
  const oai::Page byInteger = Ask(query + "&resumptionToken=" + after, root_);
  const oai::Page byToken = Ask("verb=ListRecords&resumptionToken=" + token, root_);
  // Both requests must give the second page: 40 items came before it, it is full again, and it
  // does not begin with the item that ended the first page.
  for (const oai::Page* p : {&byInteger, &byToken}) {
    ASSERT_EQ(p->status, 200) << p->body.substr(0, 400);
    EXPECT_EQ(p->lint, "");
    EXPECT_NE(p->body.find("cursor=\"40\""), std::string::npos) << p->body.substr(0, 400);
    const std::vector<oai::Item> items = oai::Items(p->body);
    ASSERT_EQ(items.size(), 40u);
    EXPECT_NE(items[0].identifier, firstItems.back().identifier);
  }
  EXPECT_EQ(oai::Items(byInteger.body)[0].identifier, oai::Items(byToken.body)[0].identifier);
  // The request element shows what was sent.
  EXPECT_NE(byToken.body.find("<request verb=\"ListRecords\" resumptionToken=\"" + token + "\">"),
            std::string::npos)
      << byToken.body.substr(0, 600);

  const oai::Page setsPage = Ask("verb=ListSets&limit=4", root_);
  const std::string setsToken = oai::Inner(setsPage.body, "resumptionToken");
  const oai::Page moreSets = Ask("verb=ListSets&resumptionToken=" + setsToken, root_);
  EXPECT_EQ(moreSets.status, 200) << moreSets.body;
  // The set token is also enough without its "limit": the next page starts after the first four
  // sets.
  EXPECT_NE(moreSets.body.find("cursor=\"4\""), std::string::npos) << moreSets.body;

  struct Refused {
    std::string query;
    const char* code;
  };
  // An argument that contradicts the one in the token is a badArgument. A token from the other
  // kind of list, one cut by three characters or one with characters added is a
  // badResumptionToken.
  const std::vector<Refused> refused{
      {"verb=ListRecords&metadataPrefix=ambrel&resumptionToken=" + token, "badArgument"},
      {"verb=ListRecords&set=objecttype:book&resumptionToken=" + token, "badArgument"},
      {"verb=ListRecords&from=2000&resumptionToken=" + token, "badArgument"},
      {"verb=ListRecords&resumptionToken=" + setsToken, "badResumptionToken"},
      {"verb=ListSets&resumptionToken=" + token, "badResumptionToken"},
      {"verb=ListRecords&resumptionToken=" + token.substr(0, token.size() - 3), "badResumptionToken"},
      {"verb=ListRecords&resumptionToken=" + token + "AAAA", "badResumptionToken"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.query);
    const oai::Page p = Ask(r.query, root_);
    EXPECT_EQ(p.status, 400) << p.body;
    EXPECT_NE(p.body.find(std::string("<error code=\"") + r.code + "\">"), std::string::npos)
        << p.body;
    EXPECT_EQ(p.lint, "");
  }
  // The same arguments sent again with the token are the same request.
  const oai::Page repeated = Ask(query + "&resumptionToken=" + token, root_);
  EXPECT_EQ(repeated.status, 200) << repeated.body.substr(0, 400);
  EXPECT_EQ(oai::Items(repeated.body)[0].identifier, oai::Items(byToken.body)[0].identifier);
}

TEST_P(OAIpmh, DeliveredRecordsAreDownloadEvents) {
  auto sql = rowsmith::Open(GetParam().driver, dsn_);
  // Runs a new query at each call, so every check sees the events stored by then. The quoted
  // "oai_pmh" in the pattern limits the count to downloads made through this interface.
  const auto downloads = [&] {
    int64_t n = -1;
    sql->Query(rowsmith::Context{}, n,
               "SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DOWNLOAD' AND info LIKE ?",
               {std::string("%\"oai_pmh\"%")});
    return n;
  };
  // Starting from zero lets the later checks compare with exact numbers.
  ASSERT_EQ(downloads(), 0);
  EXPECT_EQ(Harvest("ListIdentifiers", "set=objecttype:book&limit=100", root_).items.size(),
            static_cast<size_t>(kBooks));
  EXPECT_EQ(downloads(), 0) << "headers are no downloads";
  // Every record written, deleted ones too; stored before the answer ends.
  EXPECT_EQ(Harvest("ListRecords", "metadataPrefix=ambrel&set=objecttype:book&limit=100", root_)
                .items.size(),
            static_cast<size_t>(kBooks));
  // One event for each record over all pages, the two deleted ones included; a page delivered
  // twice would push the count over kBooks.
  EXPECT_EQ(downloads(), kBooks);
  EXPECT_EQ(Ask("verb=GetRecord&metadataPrefix=oai_dc&identifier=" + UuidOf(1), root_).status, 200);
  EXPECT_EQ(downloads(), kBooks + 1);
}

// Each test runs once on sqlite3 and once on postgres, with a SetUp of its own every time.
INSTANTIATE_TEST_SUITE_P(Drivers, OAIpmh,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
