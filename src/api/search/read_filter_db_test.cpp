// The object read filter against the database and the embedded engine, on
// both databases: 200 stored objects in three pools (one below another)
// and of a pool-less type, with tags, collections, object ACL rows and
// presets, indexed with their index documents; each of five users'
// searches through the read filter alone finds exactly the objects whose
// generated rights hold "read" for that user. And the collection
// read-back, paged by id past a page of ids, with its refusal of an id
// that is no integer, and the failures it passes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/acl/preset.h"
#include "api/acl/right_store.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "api/collection/collection.h"
#include "api/collection/collection_store.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/group/group.h"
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
#include "api/search/read_filter.h"
#include "api/tag/tag.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/bool_query.h"
#include "elastic/term_query.h"
#include "elastic/transport.h"
#include "json/json.h"
#include "loca/language.h"

namespace vyro::search {
namespace {

using database::testing::TestDB;
using global::Context;
using namespace datamodel::testing;
namespace bj = boost::json;

const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";

// book (1) and photo (2) in pools, place (3) without; all with tags.
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  std::vector<const datamodel::Mask*> masks;  // by table API id - 1

  Model() {
    dm->Id = 9;
    int64_t column = 11;
    for (const auto& [name, api] :
         std::vector<std::pair<std::string, int64_t>>{{"book", 1}, {"photo", 2}, {"place", 3}}) {
      datamodel::Table& t = AddTable(*dm, name, api);
      t.Pool = api != 3;
      t.Tags = true;
      AddColumn(t, "title", "text", column);
      datamodel::Mask& m = AddMask(t, name, api * 100 + 1, true);
      AddField(m, *t.ColumnByApiId(column)).StandardOrder = 1;
      masks.push_back(&m);
      column += 10;
    }
    dm->Enrich(Context());
  }
};

const Model& M() {
  static const Model m;
  return m;
}

// The stored rows. Users 101 to 105 search; 100 owns what they do not.
//   101 in groups 7 and 9: group 7 reads books and photos of pool 1 (and
//       so of pool 3 below it); group 9 and the user read pool 2 without
//       tag 3 (two rows, equal filters); group 9 holds preset 1 (read,
//       tag 1 only) on object rows and preset 3 on collection 2; the user
//       reads tag 3 (a row with a tag filter).
//   102: reads tag 2, the objects of its own ACL rows, writes pool 2 with
//       tag 4 (a row with a tag filter), and only "bag_read" on
//       collection 3.
//   103: owns every 25th object, holds preset 4 (read, not tag 3) on
//       object rows and reads collection 1 and so 4 below it.
//   104: only "delete" on pool 3, for books and photos.
//   105 in group 8: places without tag 1, photos of pool 3, and preset 2
//       (write) on object rows.
// Objects 1 to 200: every tenth pair of ten is a place, otherwise books
// and photos in the pools 1 to 3; tags by bits.
int64_t TableOf(int64_t sid) { return sid % 10 < 4 ? 1 : sid % 10 < 8 ? 2 : 3; }
int64_t PoolOf(int64_t sid) { return TableOf(sid) == 3 ? 0 : (sid / 3) % 3 + 1; }
std::vector<int64_t> TagsOf(int64_t sid) {
  std::vector<int64_t> out;
  const int64_t bits = (sid * 2654435761) >> 7;
  for (int64_t t = 1; t <= 4; ++t) {
    if (bits & (1 << t)) out.push_back(t);
  }
  return out;
}
std::vector<int64_t> CollectionsOf(int64_t sid) {
  std::vector<int64_t> out;
  for (int64_t c = 1; c <= 4; ++c) {
    if ((sid * 7 + c) % 9 == 0) out.push_back(c);
  }
  return out;
}
constexpr int64_t kObjects = 200;

std::string Rows() {
  std::string sql = setup::testing::UserRows({100, 101, 102, 103, 104, 105}) +
                    setup::testing::TagRows({1, 2, 3, 4});
  for (int64_t g : {7, 8, 9}) {
    sql += "INSERT INTO \"group\" (id, version, created_at, owner_user_id, type) VALUES (" +
           std::to_string(g) + ", 1, CURRENT_TIMESTAMP, 100, 'ambrel');";
  }
  for (int64_t ot : {1, 2, 3}) {
    sql += "INSERT INTO objecttype (id, version, created_at) VALUES (" + std::to_string(ot) +
           ", 1, CURRENT_TIMESTAMP);";
  }
  for (int64_t p : {1, 2, 3}) {
    sql +=
        "INSERT INTO pool (id, id_parent, version, created_at, name, comment, custom_data, "
        "is_system_pool, owner_user_id, private_transitions, private_tags, private_acl) VALUES (" +
        std::to_string(p) + ", " + (p == 3 ? "1" : "NULL") +
        ", 1, CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, 100, FALSE, FALSE, FALSE);";
  }
  for (int64_t c : {1, 2, 3, 4}) {
    sql +=
        "INSERT INTO collection (id, id_parent, created_at, version, children_allowed, "
        "objects_allowed, is_system_collection, displayname, owner_user_id, private_acl, "
        "pin_code, uuid) VALUES (" +
        std::to_string(c) + ", " + (c == 4 ? "1" : "NULL") +
        ", CURRENT_TIMESTAMP, 1, TRUE, TRUE, FALSE, '{}', 100, FALSE, '', 'c" + std::to_string(c) +
        "');";
  }
  sql += R"(INSERT INTO right_preset (id, version, position, created_at, context, displayname,
      rights) VALUES
      (1, 1, 1, CURRENT_TIMESTAMP, 'object', '{}', '{"read":{}}'),
      (2, 1, 2, CURRENT_TIMESTAMP, 'object', '{}', '{"write":{}}'),
      (3, 1, 3, CURRENT_TIMESTAMP, 'collection', '{}', '{"read":{}}'),
      (4, 1, 4, CURRENT_TIMESTAMP, 'object', '{}', '{"read":{}}');
    INSERT INTO right_tagfilter (preset_id, tag_id, type_any, type_all, type_not) VALUES
      (1, 1, TRUE, FALSE, FALSE), (4, 3, FALSE, FALSE, TRUE);)";
  int64_t id = 0;
  // target column and id, principal column and id, preset or own rights.
  auto right = [&](const std::string& target, int64_t targetId, const std::string& who,
                   int64_t whoId, const std::string& rights, bool active = true) {
    const bool preset = rights.front() != '{';
    const std::string n = std::to_string(++id);
    sql += "INSERT INTO \"right\" (id, created_at, position, " + target + ", sticky, active, " +
           (preset ? "preset_id" : "rights") + ", " + who + ") VALUES (" + n +
           ", CURRENT_TIMESTAMP, " + n + ", " + std::to_string(targetId) + ", FALSE, " +
           (active ? "TRUE" : "FALSE") + ", " + (preset ? rights : "'" + rights + "'") + ", " +
           std::to_string(whoId) + ");";
    return id;
  };
  auto rowFilter = [&](int64_t rightId, int64_t tag, const char* kind) {
    sql += "INSERT INTO right_tagfilter (right_id, tag_id, type_any, type_all, type_not) VALUES (" +
           std::to_string(rightId) + ", " + std::to_string(tag) + ", " +
           (kind == std::string("any") ? "TRUE" : "FALSE") + ", " +
           (kind == std::string("all") ? "TRUE" : "FALSE") + ", " +
           (kind == std::string("not") ? "TRUE" : "FALSE") + ");";
  };
  right("pool_id", 1, "who_group_id", 7, R"({"read":{"objecttype_ids":[1,2]}})");
  // Two rows of their own with equal tag filters.
  rowFilter(right("pool_id", 2, "who_group_id", 9, R"({"read":{"objecttype_ids":[1,2]}})"), 3,
            "not");
  rowFilter(right("pool_id", 2, "who_user_id", 101, R"({"read":{"objecttype_ids":[1,2]}})"), 3,
            "not");
  rowFilter(right("pool_id", 2, "who_user_id", 102, R"({"write":{"objecttype_ids":[1,2]}})"), 4,
            "any");
  right("pool_id", 3, "who_user_id", 104, R"({"delete":{"objecttype_ids":[1,2]}})");
  // A row for one object type of the pool: the documents of the other type must
  // not name the user.
  right("pool_id", 3, "who_user_id", 105, R"({"read":{"objecttype_ids":[2]}})");
  right("pool_id", 1, "who_user_id", 105, R"({"read":{"objecttype_ids":[1,2]}})", false);
  right("tag_id", 2, "who_user_id", 102, R"({"read":{}})");
  rowFilter(right("tag_id", 3, "who_user_id", 101, R"({"read":{}})"), 4, "all");
  rowFilter(right("objecttype_id", 3, "who_group_id", 8, R"({"read":{}})"), 1, "not");
  right("collection_id", 1, "who_user_id", 103, R"({"read":{}})");
  right("collection_id", 2, "who_group_id", 9, "3");
  right("collection_id", 3, "who_user_id", 102, R"({"bag_read":{}})");

  for (int64_t sid = 1; sid <= kObjects; ++sid) {
    const std::string s = std::to_string(sid);
    sql += setup::testing::ObjectRows({{sid, sid, TableOf(sid)}});
    if (PoolOf(sid) > 0) {
      sql +=
          "UPDATE object SET pool_id = " + std::to_string(PoolOf(sid)) + " WHERE id = " + s + ";";
    }
    if (sid % 25 == 0) sql += "UPDATE object SET owner_user_id = 103 WHERE id = " + s + ";";
    for (int64_t t : TagsOf(sid)) {
      sql += "INSERT INTO object_tag (object_id, tag_id) VALUES (" + s + ", " + std::to_string(t) +
             ");";
    }
    for (int64_t c : CollectionsOf(sid)) {
      sql +=
          "INSERT INTO collection_object (id, collection_id, system_object_id, position, "
          "version) VALUES (" +
          std::to_string(sid * 10 + c) + ", " + std::to_string(c) + ", " + s + ", " + s + ", " + s +
          ");";
    }
    if (sid % 17 == 0) right("object_id", sid, "who_user_id", 102, R"({"read":{}})");
    if (sid % 19 == 0) right("object_id", sid, "who_group_id", 8, "2");
    if (sid % 13 == 0) right("object_id", sid, "who_group_id", 9, "1");
    if (sid % 11 == 0) right("object_id", sid, "who_user_id", 103, "4");
    if (sid % 23 == 0) right("object_id", sid, "who_user_id", 101, R"({"read":{}})", false);
  }
  return sql;
}

// A plain session user with its effective groups.
Context SessionOf(const Context& ctx, int64_t id, std::vector<int64_t> groups) {
  auto u = std::make_shared<user::User>();
  u->Id = id;
  user::GroupList list;
  for (int64_t g : groups) {
    auto grp = std::make_shared<group::Group>();
    grp->Id = g;
    list.push_back(grp);
  }
  u->CompiledGroupList = list;
  user::Session s;
  s.UserId = id;
  s.User = u;
  return ctx.WithValue(user::kSessionKey, std::move(s));
}

class ReadFilterDbTest : public ::testing::TestWithParam<std::string> {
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
    systemconfig::Config sc;
    database::ExecWriteTX(Context(), [](database::Tx& tx) {
      systemconfig::UpdateUUID(tx, "uuid-7");
      systemconfig::UpdateIndexVersions(tx, {1, 1, 1, 1});
    });
    database::ExecReadTX(Context(), [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
    names_ = sc.IndexNames;
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Parse("de-DE");
    bc->DatabaseLanguages.push_back(l);
    base_ = sc.Context(datamodel::ContextCurrent(Context(), M().dm))
                .With(baseconfig::kBaseConfigKey, bc);
    Setup(names_.BaseRead, datamodel::readFieldMapping(base_, "base_mapping"));
  }
  void TearDown() override {
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    global::G().Config.Vyro.Resources = resources_;
    db_.reset();
  }

  void Setup(const std::string& index, indexer::FieldMapping mapping) {
    indexer::IndexSettings s;
    std::ifstream in(kResources + "/indexer/index_settings.json");
    json::Decode(json::ParseStrict(base::test::ReadAll(in)), s.Settings);
    s.Mappings = std::move(mapping);
    es_->SetupIndex(base_, index, s);
  }

  // One bulk of (id, document) pairs, searchable when it returns.
  void Bulk(const std::string& index, const std::vector<std::pair<std::string, bj::value>>& docs) {
    std::string body;
    for (const auto& [id, doc] : docs) {
      body += json::Write(bj::object{{"index", bj::object{{"_index", index}, {"_id", id}}}}) +
              "\n" + json::Write(doc) + "\n";
    }
    const elastic::Reply r = es_->Request(base_, "POST", "/_bulk?refresh=true", body);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(json::ParseStrict(r.body).at("errors"), false) << r.body.substr(0, 2000);
  }

  // The system object ids of the objects that the filter lets through.
  std::set<int64_t> Search(const Context& ctx, std::shared_ptr<elastic::BoolQuery> filter) const {
    auto query = elastic::NewBoolQuery();
    query->Filter(elastic::NewTermQuery("_basetype", bj::value("object")), std::move(filter));
    indexer::SearchSource src;
    src.Body.Query(query).Size(1000).FetchSource(false);
    const elastic::SearchResult res = es_->Search(ctx, names_.ObjectRead, src);
    std::set<int64_t> out;
    if (res.Hits) {
      for (const auto& h : res.Hits->Hits) out.insert(std::stoll(h.Id));
    }
    return out;
  }

  std::unique_ptr<TestDB> db_;
  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
  systemconfig::IndexNames names_;
  std::string resources_;
  Context base_;
};

TEST_P(ReadFilterDbTest, FindsWhatTheGeneratedRightsLetRead) {
  db_->Exec(Rows());
  // The request cache, loaded as the server loads it.
  Context ctx = base_;
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    ctx = ctx.With(tag::kTagListKey, std::make_shared<tag::TagList>(tag::LoadTags(tx)));
  });
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    ctx = ctx.With(objecttype::kObjecttypeListKey,
                   std::make_shared<objecttype::ObjecttypeList>(objecttype::LoadAll(tx)));
  });
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    ctx = ctx.With(pool::kPoolListKey, std::make_shared<pool::PoolList>(pool::LoadAll(tx)));
  });

  // The objects with their ACL, tags and collections, as root loads them.
  const Context asRoot =
      ctx.WithValue(user::kSessionKey, *user::SessionFromContext(pool::testing::SessionOf(1)));
  collection::CollectionList collections{};
  std::map<int64_t, collection::CollectionList> in;  // by system object id
  object::ObjectList objects;
  database::ExecReadTX(asRoot, [&](database::Tx& tx) {
    for (int64_t c : {1, 2, 3, 4}) {
      auto col = std::make_shared<collection::Collection>();
      col->Id = c;
      collections.push_back(col);
    }
    collections.Load(tx);
    for (const auto& c : collections) {
      std::vector<int64_t> sids;
      tx.Query(sids, "SELECT system_object_id FROM collection_object WHERE collection_id = ?",
               {c->Id});
      for (int64_t sid : sids) in[sid].push_back(c);
    }
    for (int64_t table : {1, 2, 3}) {
      object::ObjectList list;
      for (int64_t sid = 1; sid <= kObjects; ++sid) {
        if (TableOf(sid) != table) continue;
        auto o = std::make_shared<object::Object>();
        o->SystemObjectId = sid;
        list.push_back(o);
      }
      object::LoadContext lc;
      lc.MaxDepth = 1;
      lc.Values = true;
      lc.Mask = M().masks[table - 1];
      object::Load(tx, list, lc);
      for (auto& o : list) objects.push_back(o);
    }
  });
  ASSERT_EQ(objects.size(), static_cast<size_t>(kObjects));

  std::vector<std::pair<std::string, bj::value>> colDocs;
  for (const auto& c : collections) {
    colDocs.emplace_back("collection:" + std::to_string(c->Id), collection::IndexDocument(*c));
  }
  Bulk(names_.BaseRead, colDocs);

  Setup(names_.ObjectRead, datamodel::ObjectMappings(ctx));
  std::vector<std::pair<std::string, bj::value>> docs;
  for (const auto& o : objects) {
    // With their loaded records, so that the compiled ACL holds their rows.
    o->Collections = std::make_shared<collection::CollectionList>(in[o->SystemObjectId]);
    o->CompiledRightList = object::CompileRightList(asRoot, *o);
    vcontext::Output out = vcontext::OutputIndex(asRoot);
    out.Mask = o->Mask();
    out.StandardLangs = object::codec_testing::Langs({"de-DE"});
    out.PrefLang.Data = object::codec_testing::Langs({"de-DE"});
    out.PrefLang.Search = object::codec_testing::Langs({"de-DE"});
    out.PrefLang.Frontend = {loca::LanguageTag::Make("de-DE")};
    docs.emplace_back(std::to_string(o->SystemObjectId), object::IndexDocument(asRoot, *o, out));
  }
  Bulk(names_.ObjectRead, docs);

  struct Case {
    int64_t user;
    std::vector<int64_t> groups;
  };
  std::set<int64_t> everyone;
  for (const Case& c :
       std::vector<Case>{{101, {7, 9}}, {102, {}}, {103, {}}, {104, {}}, {105, {8}}}) {
    SCOPED_TRACE("user " + std::to_string(c.user));
    const Context as = SessionOf(ctx, c.user, c.groups);
    std::set<int64_t> want;
    for (const auto& o : objects) {
      const auto rights = object::CompileGeneratedRights(as, *o);
      ASSERT_TRUE(rights);
      if (rights->Find("read") != nullptr) want.insert(o->SystemObjectId);
    }
    EXPECT_FALSE(want.empty());
    EXPECT_LT(want.size(), objects.size());

    ObjectReadFilter filter;
    database::ExecReadTX(as, [&](database::Tx& tx) { filter = compileObjectReadFilter(tx); });
    if (c.user == 101) {
      ASSERT_EQ(filter.OtPoolsWithTagfilter.size(), 1u) << "equal filters, one group";
      EXPECT_EQ(filter.OtPoolsWithTagfilter[0].OtPools,
                (std::vector<std::string>{"1:2", "2:2", "1:2", "2:2"}));
    }
    if (c.user == 102) {
      EXPECT_TRUE(filter.CollectionIds.empty()) << "bag_read reads no objects";
    }
    if (c.user == 103) {
      EXPECT_EQ(filter.CollectionIds, (std::vector<int64_t>{1, 4}));
    }
    const std::set<int64_t> got = Search(as, filter.ElasticQuery());
    EXPECT_EQ(got, want) << json::Write(filter.ElasticQuery()->Source());

    // The documents name most readers themselves; the clauses of pools,
    // tags, object types and collections alone must not find more than
    // may be read, and find something for everyone.
    ObjectReadFilter rest = filter;
    rest.Who.WhoKeys.clear();
    rest.Who.WhoPresets.clear();
    const std::set<int64_t> found = Search(as, rest.ElasticQuery());
    EXPECT_FALSE(found.empty());
    EXPECT_TRUE(std::includes(want.begin(), want.end(), found.begin(), found.end()));
    if (c.user == 104) {
      EXPECT_EQ(found, want) << "deleting reads";
    }
    everyone.insert(want.begin(), want.end());
  }
  EXPECT_GT(everyone.size(), objects.size() / 2) << "the rights reach most objects";
}

TEST_P(ReadFilterDbTest, CollectionsAreReadBackPageByPage) {
  // 10,000 readable collections fill a page exactly (ids 2, 4, ...);
  // others are not read, and a user document is no collection.
  constexpr int64_t kPage = 10000;
  std::vector<std::pair<std::string, bj::value>> docs;
  auto collection = [](int64_t id, const std::string& who) {
    return std::pair<std::string, bj::value>("collection:" + std::to_string(id),
                                             bj::object{{"_basetype", "collection"},
                                                        {"collection", bj::object{{"_id", id}}},
                                                        {"__who_read", bj::array{bj::value(who)}}});
  };
  for (int64_t id = 1; id <= 2 * kPage + 100; ++id) {
    docs.push_back(collection(id, id % 2 == 0 && id <= 2 * kPage ? "group:9" : "user:5"));
  }
  docs.emplace_back("user:101", bj::object{{"_basetype", "user"}, {"__who_read", {"user:101"}}});
  Bulk(names_.BaseRead, docs);
  const Context as = SessionOf(base_, 101, {7, 9});
  WhoReadFilter who = compileWhoReadFilter(as, right::RightContext::kCollection, "read", {});
  std::vector<int64_t> ids = readableCollectionIds(as, *es_, names_.BaseRead, who);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kPage));
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], 2 * static_cast<int64_t>(i) + 2);

  // Two more readable collections, one below the others and one above,
  // make a second page.
  Bulk(names_.BaseRead, {collection(1, "user:101"), collection(900000, "user:101")});
  ids = readableCollectionIds(as, *es_, names_.BaseRead, who);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kPage) + 2);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids[kPage], 2 * kPage);
  EXPECT_EQ(ids.back(), 900000);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  // An index whose collection ids are texts: a text that is no integer
  // is refused.
  const std::string texts = names_.BaseRead + "-texts";
  const elastic::Reply made =
      es_->Request(base_, "PUT", "/" + texts,
                   R"({"mappings": {"properties": {"_basetype": {"type": "keyword"}, )"
                   R"("__who_read": {"type": "keyword"}, )"
                   R"("collection": {"properties": {"_id": {"type": "keyword"}}}}}})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto textual = [](const std::string& docId, const std::string& id) {
    return std::pair<std::string, bj::value>(docId,
                                             bj::object{{"_basetype", "collection"},
                                                        {"collection", bj::object{{"_id", id}}},
                                                        {"__who_read", {"user:101"}}});
  };
  Bulk(texts, {textual("collection:12", "12")});
  EXPECT_EQ(readableCollectionIds(as, *es_, texts, who), std::vector<int64_t>{12});
  Bulk(texts, {textual("collection:x", "x")});
  try {
    readableCollectionIds(as, *es_, texts, who);
    ADD_FAILURE() << "no error";
  } catch (const base::Panic&) {
    ADD_FAILURE() << "a panic";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(R"(Unable to read back "x" from collection index: )", 0),
              0u)
        << e.what();
  }
}

TEST_P(ReadFilterDbTest, CollectionReadBackFailuresPassThrough) {
  const Context as = SessionOf(base_, 101, {7, 9});
  const WhoReadFilter who = compileWhoReadFilter(as, right::RightContext::kCollection, "read", {});
  try {
    readableCollectionIds(as, *es_, "vyro-no-such-index", who);
    ADD_FAILURE() << "no error";
  } catch (const base::Panic&) {
    ADD_FAILURE() << "a panic";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("search failed", 0), 0u) << e.what();
  }
  // Without a session user the whole filter fails before any engine call.
  try {
    database::ExecReadTX(base_, [](database::Tx& tx) { compileObjectReadFilter(tx); });
    ADD_FAILURE() << "no error";
  } catch (const base::Panic&) {
    ADD_FAILURE() << "a panic";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("User required for read filter"), std::string::npos)
        << e.what();
  }
}

// A reindex's switch stores new index names and deletes the old indexes
// while a request still holds the names it started with: its searches are
// answered from the stored indexes; a name that is no read index of the
// request fails as the engine answers.
TEST_P(ReadFilterDbTest, ASearchAcrossASwitchIsAnsweredFromTheStoredIndexes) {
  database::ExecWriteTX(Context(), [](database::Tx& tx) {
    systemconfig::UpdateIndexVersions(tx, {2, 2, 2, 2});
  });
  systemconfig::Config now;
  database::ExecReadTX(Context(), [&](database::Tx& tx) { systemconfig::Load(tx, now); });
  ASSERT_NE(now.IndexNames.BaseRead, names_.BaseRead);
  Setup(now.IndexNames.BaseRead, datamodel::readFieldMapping(base_, "base_mapping"));
  Bulk(now.IndexNames.BaseRead, {{"7", bj::object{{"_basetype", "pool"}}}});
  es_->PurgeIndex(base_, names_.BaseRead);

  indexer::SearchSource src;
  src.Body.Size(10).FetchSource(false);
  const elastic::SearchResult res = es_->Search(base_, names_.BaseRead, src);
  ASSERT_TRUE(res.Hits);
  ASSERT_EQ(res.Hits->Hits.size(), 1u);
  EXPECT_EQ(res.Hits->Hits[0].Id, "7");

  try {
    es_->Search(base_, "vyro-uuid-7-base-9", src);
    ADD_FAILURE() << "a search in a missing index that no switch replaced succeeded";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("no such index"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, ReadFilterDbTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::search
