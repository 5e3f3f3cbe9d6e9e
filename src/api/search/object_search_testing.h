// The fixture of the object search tests on both databases: a small book
// model, books stored in the database and indexed with their index
// documents into the embedded engine, and the search run as a user.
#pragma once

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/datamodel/types/types.h"
#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "api/object/codec/codec_testing.h"
#include "api/object/codec/index_document.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_store.h"
#include "api/pool/pool_testing.h"
#include "api/search/dispatch.h"
#include "api/search/object_search.h"
#include "api/tag/tag.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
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

namespace vyro::search::objectsearchtest {

using database::testing::TestDB;
using datamodel::types::ValueType;
using global::Context;
using namespace datamodel::testing;
namespace bj = boost::json;

// The tests read their index settings from the source tree; SetUp also makes this the global
// resource directory for the time of a test.
inline const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";

// book (1, in pools): title text (11), n number (12), published date (13),
// shelf number (14), place link (15); mask "book" (101). place (2,
// hierarchical): name string (21); mask "place" (102).
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  // Both masks belong to dm, so these pointers are good only as long as the model lives.
  const datamodel::Mask* book = nullptr;
  datamodel::Mask* place = nullptr;

  Model() {
    dm->Id = 9;
    datamodel::Table& t = AddTable(*dm, "book", 1);
    t.Pool = true;
    AddColumn(t, "title", "text", 11);
    AddColumn(t, "n", "number", 12);
    datamodel::Mask& m = AddMask(t, "book", 101, true);
    m.OwnerOutputMode = "show";
    m.PoolOutputMode = "show";
    datamodel::Field& title = AddField(m, *t.ColumnByApiId(11));
    title.StandardOrder = 1;
    title.SearchExpert = title.SearchFulltext = true;
    AddField(m, *t.ColumnByApiId(12)).SearchExpert = true;
    AddField(m, AddColumn(t, "published", "date", 13)).SearchExpert = true;
    AddField(m, AddColumn(t, "shelf", "number", 14)).SearchExpert = true;
    // The place table must exist before link column 15, which takes it as its target, and the
    // place mask before the link field, which points to it.
    datamodel::Table& placeT = AddTable(*dm, "place", 2);
    placeT.Hierarchical = true;
    AddColumn(placeT, "name", "string", 21);
    place = &AddMask(placeT, "place", 102, true);
    AddField(*place, *placeT.ColumnByApiId(21)).StandardOrder = 1;
    datamodel::Field& where = AddField(m, AddLink(t, "place", placeT, 15));
    where.LinkMask = place;
    where.SearchExpert = true;
    book = &m;
    // Enrich runs once tables, masks and fields are complete. The place mask becomes its own
    // parent only afterwards, so Enrich does not meet that cycle.
    dm->Enrich(Context());
    place->ParentMask = place;
  }
};

// Built on the first call and then shared by the tests of the process. The contexts hold the same
// dm pointer, so a test that changes the model changes it for later tests too.
inline const Model& M() {
  static const Model m;
  return m;
}

// Counts books, not rows: system object ids run from 1 to 7, while the object table has rows 1 to
// 8 because book 7 has two versions.
constexpr int64_t kBooks = 7;

// The parameter is the name of the database driver. Each test gets a new database, a new engine
// directory and new contexts; tests then add documents with IndexLine and Bulk, search with Run or
// Failure, and compare the ids from Sids.
class ObjectSearchDbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    global::G().Config.Vyro.Name = "vyro";
    resources_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = kResources;
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    elastic::TransportOptions t;
    t.addresses = {"embedded:" + dir_.path().string()};
    es_ = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
    global::G().Set(indexer::kElasticKey, es_);
    // The UUID and the index versions must be stored before Load reads the configuration back,
    // since names_ is taken from what it loads.
    database::ExecWriteTX(Context(), [](database::Tx& tx) {
      systemconfig::UpdateUUID(tx, "uuid-7");
      systemconfig::UpdateIndexVersions(tx, {1, 1, 1, 1});
    });
    systemconfig::Config sc;
    database::ExecReadTX(Context(), [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
    names_ = sc.IndexNames;
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Parse("de-DE");
    bc->DatabaseLanguages.push_back(l);
    ctx_ = sc.Context(datamodel::ContextCurrent(Context(), M().dm))
               .With(baseconfig::kBaseConfigKey, bc);

    // Books 1 to 7, one version each but book 7: versions 7 ("Old") and
    // 8 ("New", the latest); user 100 owns them.
    std::string sql = setup::testing::UserRows({100, 101});
    sql +=
        "INSERT INTO objecttype (id, version, created_at) VALUES (1, 1, CURRENT_TIMESTAMP), "
        "(2, 1, CURRENT_TIMESTAMP);";
    // Row id and system object id are equal in this loop. The last flag is false only for row 7,
    // which leaves row 8, added below, as the latest version of book 7.
    for (int64_t sid = 1; sid <= kBooks; ++sid) {
      sql += setup::testing::ObjectRows({{sid, sid, 1, sid != kBooks}});
      AddValues(sql, sid, "Book " + std::to_string(sid), sid * 10);
    }
    sql += setup::testing::ObjectRows({{8, kBooks, 1}});
    sql +=
        "UPDATE object SET version = 1 WHERE id = 7; UPDATE object SET version = 2 WHERE id = 8;";
    sql += "UPDATE object SET owner_user_id = 100;";
    // All in the pool "Library" (1).
    sql +=
        "INSERT INTO pool (id, id_parent, version, created_at, name, comment, custom_data, "
        "is_system_pool, owner_user_id, private_transitions, private_tags, private_acl) VALUES "
        "(1, NULL, 1, CURRENT_TIMESTAMP, '{\"de-DE\":\"Library\"}', '', '{}', FALSE, 100, "
        "FALSE, FALSE, FALSE); UPDATE object SET pool_id = 1;";
    // The loop already gave row 7 the title "Book 7", so reset deletes those values first. Both
    // versions use n = 70 and thus differ only in their title.
    AddValues(sql, 7, "Old", 70, true);
    AddValues(sql, 8, "New", 70);
    db_->Exec(sql);

    // Tags, object types and pools are added one after the other, so each load runs with a context
    // that already has the lists before it.
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      ctx_ = ctx_.With(tag::kTagListKey, std::make_shared<tag::TagList>(tag::LoadTags(tx)));
    });
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      ctx_ = ctx_.With(objecttype::kObjecttypeListKey,
                       std::make_shared<objecttype::ObjecttypeList>(objecttype::LoadAll(tx)));
    });
    database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      ctx_ = ctx_.With(pool::kPoolListKey, std::make_shared<pool::PoolList>(pool::LoadAll(tx)));
    });
    // Made only now because it extends ctx_ as it stands: lists added to ctx_ later would not
    // reach root_.
    root_ =
        ctx_.WithValue(user::kSessionKey, *user::SessionFromContext(pool::testing::SessionOf(1)));

    // Both indexes share these settings; only the mappings are exchanged between the two
    // SetupIndex calls.
    indexer::IndexSettings s;
    std::ifstream in(kResources + "/indexer/index_settings.json");
    json::Decode(json::ParseStrict(base::test::ReadAll(in)), s.Settings);
    s.Mappings = datamodel::readFieldMapping(ctx_, "base_mapping");
    es_->SetupIndex(ctx_, names_.BaseRead, s);
    s.Mappings = datamodel::ObjectMappings(ctx_);
    es_->SetupIndex(ctx_, names_.ObjectRead, s);

    // Book 7's document is built from its older version 7.
    std::vector<std::string> lines;
    for (int64_t sid = 1; sid < kBooks; ++sid) lines.push_back(IndexLine(sid, 0, "book"));
    // Here sid is 0 and row is 7, so the object is found by its row and the document id still ends
    // in the book's own id: "object:book:book:7".
    lines.push_back(IndexLine(0, 7, "book"));
    Bulk(lines);
  }
  // Takes the client out of the global state and restores the resource directory, so that nothing
  // of this test reaches the next one. gtest also calls this when an assertion in SetUp failed.
  void TearDown() override {
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    global::G().Config.Vyro.Resources = resources_;
    db_.reset();
  }

  // The value rows of one object version: title, n, and from n = 10 * k
  // the date published "<2017 + k % 4>-06-15" and the shelf k % 3.
  static int64_t Shelf(int64_t n) { return n / 10 % 3; }
  // For n = 50 this is 2017 + 5 % 4 = 2018. Books 1 to 7 get 2018, 2019, 2020, 2017, 2018, 2019,
  // 2020, so some years hold two books.
  static int64_t Year(int64_t n) { return 2017 + n / 10 % 4; }
  void AddValues(std::string& sql, int64_t row, const std::string& title, int64_t n,
                 bool reset = false) {
    if (reset) sql += "DELETE FROM value WHERE object_id = " + std::to_string(row) + ";";
    // The number and text members are finished SQL literals, quotes included; the one that does
    // not fit the type is NULL.
    struct Cell {
      int col;
      ValueType type;
      std::string number, text;
    };
    // Link column 15 gets no row here, so the books have no place unless a test adds one.
    const Cell cells[] = {
        {11, ValueType::kText, "NULL", "'" + title + "'"},
        {12, ValueType::kNumber, std::to_string(n), "NULL"},
        {13, ValueType::kDate, "NULL", "'" + std::to_string(Year(n)) + "-06-15'"},
        {14, ValueType::kNumber, std::to_string(Shelf(n)), "NULL"},
    };
    // The counter is a member and not a local, so value ids stay unique over all calls within one
    // test.
    for (const Cell& c : cells) {
      sql +=
          "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", text) "
          "VALUES (" +
          std::to_string(++valueId_) + ", " + std::to_string(row) + ", 900001, " +
          std::to_string(c.col) + ", " + std::to_string(static_cast<int>(c.type)) + ", " +
          c.number + ", " + c.text + ");";
    }
  }

  // The bulk line pair that indexes the latest version of sid, or with
  // row the version of that row id as "__object_id_maskfilter", under the
  // document id of the mask name given.
  std::string IndexLine(int64_t sid, int64_t row, const std::string& mask) {
    auto o = std::make_shared<object::Object>();
    o->SystemObjectId = sid;
    o->Id = row;
    // The list shares the pointer with o, so Load fills o itself, and the rights, the mask and the
    // document id below can be taken from it.
    object::ObjectList one{o};
    database::ExecReadTX(root_, [&](database::Tx& tx) {
      object::LoadContext lc;
      lc.MaxDepth = 1;
      lc.Values = true;
      lc.Mask = M().book;
      object::Load(tx, one, lc);
    });
    o->CompiledRightList = object::CompileRightList(root_, *o);
    vcontext::Output out = vcontext::OutputIndex(root_);
    // The document is built with the mask of the loaded object. The mask argument goes only into
    // the document id, so a test can store the same content under another mask name.
    out.Mask = o->Mask();
    out.StandardLangs = object::codec_testing::Langs({"de-DE"});
    out.PrefLang.Data = object::codec_testing::Langs({"de-DE"});
    out.PrefLang.Search = object::codec_testing::Langs({"de-DE"});
    out.PrefLang.Frontend = {loca::LanguageTag::Make("de-DE")};
    out.ObjectIdMaskfilter = row;
    const bj::object doc = object::IndexDocument(root_, *o, out);
    const std::string id =
        "object:book:" + mask + ":" + std::to_string(sid > 0 ? sid : o->SystemObjectId);
    // The bulk format wants the action and the document on a line each, both ended by a line
    // break, the last one too.
    return json::Write(
               bj::object{{"index", bj::object{{"_index", names_.ObjectRead}, {"_id", id}}}}) +
           "\n" + json::Write(doc) + "\n";
  }
  std::string DeleteLine(const std::string& id) {
    return json::Write(
               bj::object{{"delete", bj::object{{"_index", names_.ObjectRead}, {"_id", id}}}}) +
           "\n";
  }
  // The refresh parameter makes the changes visible to searches before the request returns;
  // without it a search right after could miss them.
  void Bulk(const std::vector<std::string>& lines) {
    std::string body;
    for (const auto& l : lines) body += l;
    const elastic::Reply r = es_->Request(ctx_, "POST", "/_bulk?refresh=true", body);
    // A failed assertion leaves only this method, not the calling test. Status 200 is not enough,
    // because a bulk request answers 200 even when single items fail; those show in "errors".
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(json::ParseStrict(r.body).at("errors"), false) << r.body.substr(0, 2000);
  }

  // The answer of the request (JSON text) as the user, in a read
  // transaction, with the timers it left.
  bj::object Run(const Context& as, const std::string& request,
                 std::map<std::string, std::string>* timers = nullptr) {
    SearchRequest req;
    json::Decode(json::ParseStrict(request), req);
    // Timers are created anew per call, so the dump below holds the times of this search alone.
    const Context ctx = global::WithTimers(as);
    bj::value out;
    // The result is turned into JSON while the transaction is still open; only plain JSON leaves
    // it.
    database::ExecReadTX(ctx, [&](database::Tx& tx) { out = Search(tx, req)->ToJson(); });
    if (timers != nullptr) *timers = ctx.Get(global::kTimersKey).Dump();
    return out.as_object();
  }
  // Gives back a text in either case, so a test that expects an error and gets none shows "no
  // error" in its comparison. The Panic clause comes first so that panics keep their prefix.
  std::string Failure(const Context& as, const std::string& request) {
    try {
      Run(as, request);
    } catch (const base::Panic& p) {
      return std::string("panic: ") + p.what();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  // Keeps the order of the hits and any duplicates, so tests can check sorting as well as the set
  // found.
  static std::vector<int64_t> Sids(const bj::object& answer) {
    std::vector<int64_t> out;
    for (const auto& o : answer.at("objects").as_array()) {
      out.push_back(o.at("_system_object_id").to_number<int64_t>());
    }
    return out;
  }

  std::unique_ptr<TestDB> db_;
  // Declared before es_ and so destroyed after it: the engine's directory is still there when the
  // fixture lets go of the client.
  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
  systemconfig::IndexNames names_;
  std::string resources_;
  // Both carry the model, configuration and lists; only root_ also carries a session. Index setup
  // and bulk requests use ctx_, loading objects and building documents use root_.
  Context ctx_, root_;
  int64_t valueId_ = 0;
};

}  // namespace vyro::search::objectsearchtest
