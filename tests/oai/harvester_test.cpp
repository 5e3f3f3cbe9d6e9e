// The OAI-PMH provider against a harvester of its own: HTTP::OAI harvests
// 2,500 books in pages of 1,000 (tests/oai/perl_harvest.pl), in Dublin
// Core and in the object XML format, by set and by date, across a search
// engine result window of 1,500, and every answer of the harvests and of
// each verb and error is validated against the protocol's schemas
// (tests/oai/validate.sh).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixture_testing.h"
#include "oai_testing.h"

namespace vyro::endtoend::oai_test {
namespace {

constexpr int kHarvestBooks = 2500;
constexpr int kPage = 1000;

std::string Script(const std::string& name) {
  return std::string(VYRO_SOURCE_DIR) + "/tests/oai/" + name;
}

class OAIHarvest : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    ASSERT_NO_FATAL_FAILURE(SmallResultWindow());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(BuildModel());
    ASSERT_NO_FATAL_FAILURE(BuildRights());
    ASSERT_NO_FATAL_FAILURE(SaveMany());
    ASSERT_NO_FATAL_FAILURE(MapDublinCore());
    const Answer a =
        api_->Do("POST", "/api/v1/config", root_,
                 R"({"system": {"config": {"oai_pmh": {"enabled": true, "records_limit": )" +
                     std::to_string(kPage) + R"(,
            "admin_email": [{"email": "oai@vyro.test"}], "tagfilter_sets": [
              {"set_name": "fiction", "tagfilter": {"any": [)" +
                     std::to_string(tags_.at("fiction")) + "]}}]}}}}");
    ASSERT_EQ(a.status, 200) << a.body;
    // Two books deleted: their headers stay, marked.
    for (int n : {4, 1001}) {
      Book& b = books_[n];
      Call("DELETE", "/db/book?delete_policy=remove", root_,
           "[[" + std::to_string(b.id) + ", " + std::to_string(b.version) + ", null]]");
      b.deleted = true;
    }
    ASSERT_NO_FATAL_FAILURE(WaitIndexed([&] { return LoadUuids(); }));
  }

  // The search engine's result window (from plus size) of every index
  // set to 1,500, below the 2,500 books: the third page of 1,000 lies past
  // it. The configuration is written and the data folder made here, with
  // the elastic section's index settings, for StartServer to start.
  void SmallResultWindow() {
    WriteConfig();
    std::string settings = base::test::ReadFile(std::string(VYRO_SOURCE_DIR) +
                                                "/resources/indexer/index_settings.json");
    const std::string shipped = "\"max_result_window\": 100000";
    ASSERT_NE(settings.find(shipped), std::string::npos);
    settings.replace(settings.find(shipped), shipped.size(), "\"max_result_window\": 1500");
    base::test::WriteFile(dir_ / "index_settings.json", settings);
    const fs::path cfg = dir_ / "vyro.yml";
    std::string text = base::test::ReadFile(cfg);
    const std::string section = "  elastic:\n";
    ASSERT_NE(text.find(section), std::string::npos) << text;
    text.insert(text.find(section) + section.size(),
                "    settings: " + (dir_ / "index_settings.json").string() + "\n");
    base::test::WriteFile(cfg, text);
    Program init(dir_, "init", {"init", "-c", cfg.string()});
    ASSERT_EQ(init.Wait(), 0) << init.Err();
    // StartServer writes and inits only on its first run.
    serverRuns_ = 1;
  }

  // The books of the harvest saved in batches as root.
  void SaveMany() {
    for (int n = 0; n < kHarvestBooks; ++n) {
      Book b;
      b.pool = kBookPools[n % kBookPools.size()];
      b.author = n % kAuthors;
      b.title = Word(n) + " " + UniqueWord(n);
      books_.push_back(b);
    }
    constexpr int kSaveBatch = 250;
    for (int start = 0; start < kHarvestBooks; start += kSaveBatch) {
      std::string body;
      for (int n = start; n < start + kSaveBatch; ++n) {
        body += (body.empty() ? "" : ",") + BookJson(n, books_[n].title);
      }
      const bj::value saved = Json("POST", "/db/book", root_, "[" + body + "]");
      ASSERT_EQ(Array(saved, "").size(), static_cast<size_t>(kSaveBatch));
      for (int n = start; n < start + kSaveBatch; ++n) {
        books_[n].id = Int(saved, std::to_string(n - start) + ".book._id");
      }
    }
  }

  // A Dublin Core export mapping of the book type on pool e2e-c: the
  // title as dc:title, the summary as dc:description.
  void MapDublinCore() {
    Call("POST", "/config/system/config/xmlmapping", root_,
         R"({"value": {"profiles": [{"profile": "dc", "displayname": {"en-US": "DC"},
             "profile_type": {"dc_export": true}, "xml_base": "/oai_dc:dc",
             "tabs": [{"tab": "main", "fields": [{"_id": "title", "type": "Text"},
                                                 {"_id": "summary", "type": "Text"}]}]}]}})");
    const bj::value m = Json("PUT", "/xmlmapping/mapping", root_,
                             R"({"id": 0, "idTable": )" + std::to_string(bookType_) +
                                 R"(, "displayname": {"en-US": "dc"}, "profile": "dc",
        "profile_type": {"dc_export": true}, "xml_base": "/oai_dc:dc", "fields": [
          {"_id": "title", "type": "Text", "strategy_import": "", "xml_import": [],
           "xml_export": [{"path": "dc:title"}], "ambrel": [{"type": "text", "field": "book.title"}]},
          {"_id": "summary", "type": "Text", "strategy_import": "", "xml_import": [],
           "xml_export": [{"path": "dc:description"}],
           "ambrel": [{"type": "text", "field": "book.summary"}]}]})");
    const int64_t mapping = Int(m, "id");
    ASSERT_GT(mapping, 0) << json::Write(m);
    const std::string id = std::to_string(PoolId("e2e-c"));
    const int64_t version = Int(Json("GET", "/pool/" + id, root_), "0.pool._version");
    Call("POST", "/pool", root_,
         R"([{"pool": {"_id": )" + id + R"(, "_version": )" + std::to_string(version + 1) +
             R"(, "mapping_dc_export": )" + std::to_string(mapping) + "}, \"_acl\": [" +
             ReadEntry(Who("user", users_.at("ben").id)) + "]}]");
  }

  // Every book's identifier, deleted ones too, once the index shows them:
  // pool by pool, each within the result window.
  bool LoadUuids() {
    uuids_.clear();
    for (const std::string& pool : kBookPools) {
      const bj::value page = Json("POST", "/search", root_,
                                  R"({"objecttypes": ["book"], "limit": 1000, "format": "long",
                                      "include_deleted": true, "search": [{"type": "in",
                                      "fields": ["_pool.pool._id"], "in": [)" +
                                      std::to_string(PoolId(pool)) + "]}]}");
      for (const auto& o : Array(page, "objects")) {
        uuids_["oai:" + Text(o, "_uuid")] = Int(o, "book._id");
      }
    }
    return uuids_.size() == static_cast<size_t>(kHarvestBooks) &&
           SearchCount() == kHarvestBooks - 2;
  }
  int64_t SearchCount() {
    return Int(Json("POST", "/search", root_, R"({"objecttypes": ["book"], "limit": 0})"), "count");
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/oai"; }

  struct Harvested {
    bj::value got;  // perl_harvest.pl's JSON line
    std::vector<std::string> identifiers, deleted;
    std::set<int64_t> live;  // the book ids of the headers not deleted
  };
  // HTTP::OAI's harvest (args as ARGUMENT=VALUE words), every page it got
  // validated; an identifier twice or of no book fails.
  Harvested Perl(const std::string& verb, const std::string& args, const std::string& token) {
    static int n = 0;
    const fs::path pages = dir_ / ("harvest" + std::to_string(n++));
    fs::create_directories(pages);
    auto [out, rc] = oai::Shell("perl " + Script("perl_harvest.pl") + " --save " + pages.string() +
                                (token.empty() ? "" : " --token " + token) + " " + Base() + " " +
                                verb + " " + args);
    Harvested h;
    EXPECT_EQ(rc, 0) << out;
    if (rc != 0) return h;
    h.got = json::ParseStrict(out);
    std::string files;
    for (const auto& f : Array(h.got, "pages")) files += " " + std::string(f.as_string());
    EXPECT_FALSE(files.empty()) << out;
    if (!files.empty()) {
      const auto [complaints, invalid] = oai::Shell(Script("validate.sh") + files);
      EXPECT_EQ(invalid, 0) << complaints;
    }
    std::set<std::string> seen;
    for (const auto& v : Array(h.got, "identifiers")) h.identifiers.emplace_back(v.as_string());
    for (const auto& v : Array(h.got, "deleted")) h.deleted.emplace_back(v.as_string());
    const std::set<std::string> deleted(h.deleted.begin(), h.deleted.end());
    for (const std::string& id : h.identifiers) {
      EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
      const auto found = uuids_.find(id);
      if (found == uuids_.end()) {
        ADD_FAILURE() << "no book: " << id;
      } else if (deleted.count(id) == 0) {
        h.live.insert(found->second);
      }
    }
    return h;
  }

  std::set<int64_t> LiveWhere(const std::function<bool(int)>& keep) const {
    std::set<int64_t> out;
    for (int n = 0; n < kHarvestBooks; ++n) {
      if (!books_[n].deleted && keep(n)) out.insert(books_[n].id);
    }
    return out;
  }
  std::string UuidOf(int n) const {
    for (const auto& [uuid, id] : uuids_) {
      if (id == books_[n].id) return uuid;
    }
    return "";
  }
  // BookJson's fiction books: tag n % 3, and for every fifth the next one.
  static bool Fiction(int n) { return n % 3 == 0 || (n % 5 == 0 && (n + 1) % 3 == 0); }

  std::map<std::string, int64_t> uuids_;  // identifier → book id
};

TEST_P(OAIHarvest, PerlHarvestsEveryRecordOnceBySetAndDate) {
  // The small window is in force: a search page past it is refused.
  const Answer past = api_->Do("POST", "/api/v1/search", root_,
                               R"({"objecttypes": ["book"], "offset": 1400, "limit": 200})");
  EXPECT_NE(past.status, 200) << past.body.substr(0, 300);
  const std::set<int64_t> all = LiveWhere([](int) { return true; });
  // Three pages of 1,000 and two tokens, in Dublin Core and in the object
  // XML format.
  struct Case {
    std::string verb, args;
  };
  for (const Case& c : std::vector<Case>{{"ListRecords", "metadataPrefix=oai_dc"},
                                         {"ListRecords", "metadataPrefix=ambrel"},
                                         {"ListIdentifiers", "metadataPrefix=oai_dc"}}) {
    SCOPED_TRACE(c.verb + " " + c.args);
    const Harvested h = Perl(c.verb, "set=objecttype:book " + c.args, root_);
    EXPECT_EQ(Int(h.got, "status"), 200) << json::Write(h.got).substr(0, 400);
    EXPECT_EQ(Text(h.got, "error"), "");
    EXPECT_EQ(h.identifiers.size(), static_cast<size_t>(kHarvestBooks));
    EXPECT_EQ(h.deleted.size(), 2u);
    EXPECT_EQ(h.live, all);
    const auto& requests = Array(h.got, "requests");
    ASSERT_EQ(requests.size(), 3u);
    // After the first page only the verb and the token.
    for (size_t i = 1; i < requests.size(); ++i) {
      const std::string q(requests[i].as_string());
      EXPECT_EQ(q.rfind("verb=" + c.verb + "&resumptionToken=", 0), 0u) << q;
    }
    if (c.verb == "ListRecords") {
      EXPECT_EQ(Int(h.got, "metadata"), kHarvestBooks - 2);
    }
  }
  // The Dublin Core of the mapped pool and the placeholder of the others.
  const oai::Page mapped =
      oai::Get(dir_, port_, "verb=GetRecord&metadataPrefix=oai_dc&identifier=" + UuidOf(3), root_);
  ASSERT_EQ(books_[3].pool, "e2e-c");
  EXPECT_NE(mapped.body.find("<dc:title>" + books_[3].title + "</dc:title>"), std::string::npos)
      << mapped.body;

  // What another caller reads, once: anna reads e2e-a, e2e-b and e2e-b1.
  const Harvested anna =
      Perl("ListIdentifiers", "metadataPrefix=oai_dc set=objecttype:book", users_.at("anna").token);
  EXPECT_EQ(anna.live, LiveWhere([&](int n) { return books_[n].pool != "e2e-c"; }));

  // By set.
  const std::string e2e = std::to_string(PoolId("e2e")), b = std::to_string(PoolId("e2e-b"));
  struct SetCase {
    std::string set;
    std::function<bool(int)> keep;
  };
  const std::vector<SetCase> sets{
      {"tagset:fiction", Fiction},
      // A pool set holds its pools below it.
      {"pool:" + e2e + ":" + b,
       [&](int n) { return books_[n].pool == "e2e-b" || books_[n].pool == "e2e-b1"; }},
  };
  for (const SetCase& c : sets) {
    SCOPED_TRACE(c.set);
    const Harvested h = Perl("ListRecords", "metadataPrefix=oai_dc set=" + c.set, root_);
    EXPECT_EQ(h.live, LiveWhere(c.keep));
  }

  // By date: the datestamps of the whole list split it.
  std::vector<std::pair<std::string, int64_t>> stamped;  // datestamp, book id
  const oai::Harvest ours = oai::Run(dir_, port_, "ListIdentifiers", "set=objecttype:book", root_);
  for (const oai::Item& it : ours.items) {
    if (!it.deleted) stamped.emplace_back(it.datestamp, uuids_.at(it.identifier));
  }
  ASSERT_EQ(stamped.size(), all.size());
  std::sort(stamped.begin(), stamped.end());
  const std::string middle = stamped[stamped.size() / 2].first;
  std::set<int64_t> from, until;
  for (const auto& [stamp, id] : stamped) (stamp >= middle ? from : until).insert(id);
  // until is inclusive: the middle second belongs to both.
  for (const auto& [stamp, id] : stamped) {
    if (stamp == middle) until.insert(id);
  }
  ASSERT_FALSE(until.empty());
  EXPECT_EQ(
      Perl("ListRecords", "metadataPrefix=ambrel set=objecttype:book from=" + middle, root_).live,
      from);
  EXPECT_EQ(
      Perl("ListIdentifiers", "metadataPrefix=oai_dc set=objecttype:book until=" + middle, root_)
          .live,
      until);
}

// Each verb's answers and the protocol's errors, in one validation.
TEST_P(OAIHarvest, EveryAnswerValidates) {
  const std::string id = UuidOf(0), mapped = UuidOf(3), gone = UuidOf(4);
  const oai::Page first = oai::Get(dir_, port_, "verb=ListRecords&metadataPrefix=oai_dc", root_);
  const std::string token = oai::Inner(first.body, "resumptionToken");
  struct Case {
    std::string query;
    int status;
    std::string code;  // the error code, "" for none
  };
  const std::vector<Case> cases{
      {"verb=Identify", 200, ""},
      {"verb=Identify&limit=ten", 400, "badArgument"},
      {"verb=ListMetadataFormats", 200, ""},
      {"verb=ListMetadataFormats&identifier=" + id, 200, ""},
      {"verb=ListSets", 200, ""},
      {"verb=ListSets&limit=2", 200, ""},
      {"verb=GetRecord&metadataPrefix=oai_dc&identifier=" + id, 200, ""},
      {"verb=GetRecord&metadataPrefix=oai_dc&identifier=" + mapped, 200, ""},
      {"verb=GetRecord&metadataPrefix=ambrel&identifier=" + id, 200, ""},
      {"verb=GetRecord&metadataPrefix=oai_dc&identifier=" + gone, 200, ""},
      {"verb=GetRecord&metadataPrefix=oai_dc&identifier=oai:nothing", 404, "idDoesNotExist"},
      {"verb=GetRecord&metadataPrefix=marc&identifier=" + id, 400, "cannotDisseminateFormat"},
      {"verb=ListIdentifiers&limit=3", 200, ""},
      {"verb=ListRecords&metadataPrefix=ambrel&limit=3", 200, ""},
      {"verb=ListRecords&resumptionToken=" + token, 200, ""},
      {"verb=ListRecords&resumptionToken=nonsense", 400, "badResumptionToken"},
      {"verb=ListRecords", 400, "badArgument"},
      {"verb=ListRecords&metadataPrefix=oai_dc&from=2000&until=2000", 404, "noRecordsMatch"},
      {"verb=ListIdentifiers&from=spring", 400, "badArgument"},
      {"verb=Dance", 400, "badVerb"},
      {"", 400, "badVerb"},
  };
  std::string files;
  std::vector<std::string> queries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const oai::Page p = oai::Get(dir_, port_, c.query, root_);
    EXPECT_EQ(p.status, c.status) << p.body.substr(0, 600);
    if (!c.code.empty()) {
      EXPECT_NE(p.body.find("<error code=\"" + c.code + "\""), std::string::npos)
          << p.body.substr(0, 600);
    }
    const fs::path file = dir_ / ("answer" + std::to_string(queries.size()) + ".xml");
    base::test::WriteFile(file, p.body);
    files += " " + file.string();
    queries.push_back(c.query);
  }
  const auto [complaints, invalid] = oai::Shell(Script("validate.sh") + files);
  EXPECT_EQ(invalid, 0) << complaints;
  for (size_t i = 0; i < queries.size(); ++i) {
    const std::string name = "answer" + std::to_string(i) + ".xml";
    if (complaints.find(name) != std::string::npos) ADD_FAILURE() << queries[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, OAIHarvest,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::oai_test
