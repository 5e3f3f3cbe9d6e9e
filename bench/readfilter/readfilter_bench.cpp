// Compiling the object read filter of one search: a plain user in 20
// groups over 10,000 pools of a tree (1, 3, 9, 27, ... pools per level;
// every pool's compiled ACL holds its ancestors' rows, a private ACL every
// seventh pool starts afresh; the top grants one of the user's groups
// "read" on five object types, every third pool adds a tag-filtered row
// of its own for another of them (four filters), every fifth a row for a
// principal the user is not), 200 tags with rows, 20 object types of
// which 5 are pool-less, 20 right presets in the database, and 5,000
// readable among 10,000 collection documents in the embedded engine's
// base index.
//   compile   compileObjectReadFilter and the clause's JSON value, in the
//             read transaction of the search (what every search of a
//             user without "system.root" pays)
//   presets   the preset load alone (the filter loads once, for both
//             who-read filters)
//   readback  the readable collection ids alone (one aggregation of their
//             ids)
// There is no baseline: the figures are milliseconds per compile, medians
// and 95th percentiles of 40 runs after one warm-up, on each database.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/acl/preset.h"
#include "api/acl/right_list.h"
#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/group/group.h"
#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/search/read_filter.h"
#include "api/tag/tag.h"
#include "api/user/user.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/bool_query.h"
#include "elastic/transport.h"
#include "json/json.h"
#include "paired.h"
#include "sessions.h"

namespace readfilter_bench {

using namespace vyro;
using global::Context;
namespace bj = boost::json;

constexpr int kPools = 10000;
// Has to be half of kCollections, because Collections makes the even ids readable; Run ends the
// program with 1 when the filter finds another number.
constexpr int kReadable = 5000;
constexpr int kCollections = 10000;
constexpr int kGroups = 20;
constexpr int kTags = 200;
constexpr int kRuns = 40;
const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";

tagfilter::TagfilterList AnyOf(int64_t tag) {
  auto f = std::make_shared<tagfilter::Tagfilter>();
  f->TagId = tag;
  f->Any = true;
  return tagfilter::TagfilterList{f};
}

// A right row that grants one named right to one principal. Callers that pass {} for types leave
// ObjecttypeApiIds unset, so the row names no object types.
std::shared_ptr<acl::Right> Row(std::shared_ptr<const acl::Who> who, std::string name,
                                std::optional<base::IntArr> types,
                                tagfilter::TagfilterList filter = {}) {
  auto r = std::make_shared<acl::Right>();
  r->Who = std::move(who);
  r->Active = true;
  auto item = std::make_shared<acl::RightItemApi>();
  item->ObjecttypeApiIds = std::move(types);
  r->Rights = acl::AclItemRights{{std::move(name), item}};
  r->TagfilterList = std::move(filter);
  return r;
}

struct Request {
  // The object types point into this model's tables, so the model has to live as long as they do.
  std::shared_ptr<datamodel::Datamodel> model = std::make_shared<datamodel::Datamodel>();
  pool::PoolList pools;
  tag::TagList tags;
  objecttype::ObjecttypeList types;
  Context ctx;
};

Request Build(const Context& base) {
  Request r;
  for (int64_t t = 1; t <= 20; ++t) {
    datamodel::Table& table = datamodel::testing::AddTable(*r.model, "t" + std::to_string(t), t);
    // Types 1 to 15 have pools. Types 16 to 20 have none and carry their rights themselves, one
    // row each for groups 116 to 120.
    table.Pool = t <= 15;
    table.Tags = true;
    datamodel::testing::AddMask(table, "m", t * 10, true);
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = t;
    ot->Table = &table;
    if (!table.Pool) {
      ot->CompiledRightList.push_back(Row(acl::Who::NewWhoFromId({}, 100 + t), "read", {}));
      ot->CompiledRightList.push_back(
          Row(acl::Who::NewWhoFromId({}, 900), "read", {}));  // not the user's
    }
    r.types.push_back(ot);
  }
  std::vector<tagfilter::TagfilterList> filters;
  // Four filters, on tags 1 to 4, reused by the rows below, so that many pools and tags carry the
  // same few filters.
  for (int64_t tag = 1; tag <= 4; ++tag) filters.push_back(AnyOf(tag));
  const auto mine = acl::Who::NewWhoFromId({}, 101), other = acl::Who::NewWhoFromId({}, 900),
             tagged = acl::Who::NewWhoFromId({}, 105);
  for (int i = 0; i < kPools; ++i) {
    auto p = std::make_shared<pool::Pool>();
    p->Id = i + 1;
    if (i > 0) {
      // Finds the level that holds pool i, as its first index and its width. For i = 10 the pair
      // goes from 0, 1 to 1, 3 and then 4, 9, where it stops because 10 is below 13.
      size_t first = 0, width = 1;
      while (static_cast<size_t>(i) >= first + width) first += width, width *= 3;
      // The level above is a third as wide and ends where this one begins. For i = 10 it starts at
      // 4 - 3 = 1, and (10 - 4) / 3 = 2 makes index 3 the parent.
      const size_t parentFirst = first - width / 3;
      p->Parent = r.pools[parentFirst + (i - first) / 3];
    }
    acl::RightList own;
    if (i == 0) {
      own.push_back(Row(mine, "read", base::IntArr{1, 2, 3, 4, 5}));
      own.push_back(Row(other, "write", base::IntArr{1, 2, 3, 4, 5}));
    }
    // Spreads the rows over types 6 to 10 and the four filters: pool index 9 gets type 10 and
    // filters[1], the one on tag 2.
    if (i % 3 == 0) own.push_back(Row(tagged, "write", base::IntArr{6 + i % 5}, filters[i % 4]));
    if (i % 5 == 0) own.push_back(Row(other, "read", base::IntArr{7}));
    // A parent has a lower index than its children, so its list is complete when it is copied.
    // Index 7 copies nothing and has no rows of its own, so its list stays empty and its children
    // inherit nothing from above.
    if (p->Parent != nullptr && i % 7 != 0) p->CompiledRightList = p->Parent->CompiledRightList;
    for (const auto& row : own) p->CompiledRightList.push_back(row);
    r.pools.push_back(p);
  }
  for (int64_t t = 1; t <= kTags; ++t) {
    auto tg = std::make_shared<tag::Tag>();
    tg->Id = t;
    // Of the 200 tags, 20 grant the user "read" outright and 20 others grant "delete" under a tag
    // filter; every tag also has a row for the foreign principal.
    if (t % 10 == 0) tg->RightList.push_back(Row(mine, "read", {}));
    if (t % 10 == 1) tg->RightList.push_back(Row(tagged, "delete", {}, filters[t % 4]));
    tg->RightList.push_back(Row(other, "read", {}));
    r.tags.push_back(tg);
  }
  // Comes last, since the lists must be full when they are put into the context.
  r.ctx = r.types.Context(datamodel::ContextCurrent(base, r.model))
              .WithValue(pool::kPoolListKey, r.pools)
              .WithValue(tag::kTagListKey, r.tags)
              .WithValue(user::kSessionKey, bench::GroupMemberSession(kGroups));
  return r;
}

std::string Presets() {
  std::string sql;
  for (int id = 1; id <= 20; ++id) {
    const char* context = id <= 15 ? "object" : "collection";
    // The remainder by 3 picks the right: 1 gives "read", 2 "mask" and 0 "write". Preset 19, used
    // in Collections, is thus a collection preset with "read".
    const char* rights = id % 3 == 0   ? R"({"write":{}})"
                         : id % 3 == 1 ? R"({"read":{}})"
                                       : R"({"mask":{}})";
    sql +=
        "INSERT INTO right_preset (id, version, position, created_at, context, displayname, "
        "rights) VALUES (" +
        std::to_string(id) + ", 1, " + std::to_string(id) + ", CURRENT_TIMESTAMP, '" + context +
        "', '{}', '" + rights + "');";
    if (id % 4 == 0) {
      sql +=
          "INSERT INTO right_tagfilter (preset_id, tag_id, type_any, type_all, type_not) "
          "VALUES (" +
          std::to_string(id) + ", " + std::to_string(id % 4 + 1) + ", TRUE, FALSE, FALSE);";
    }
  }
  // The tag rows come first, because the tag filters of the presets refer to them.
  return setup::testing::TagRows({1, 2, 3, 4}) + sql;
}

// The base read index with the collection documents: every second one
// readable by one of the user's groups or a preset of one.
void Collections(const indexer::ESClient& es, const Context& ctx, const std::string& index) {
  indexer::IndexSettings s;
  std::ifstream in(kResources + "/indexer/index_settings.json");
  json::Decode(json::ParseStrict(base::test::ReadAll(in)), s.Settings);
  s.Mappings = datamodel::readFieldMapping(ctx, "base_mapping");
  es.SetupIndex(ctx, index, s);
  std::string body;
  for (int id = 1; id <= kCollections; ++id) {
    const bool readable = id % 2 == 0;
    bj::object doc{{"_basetype", "collection"}, {"collection", bj::object{{"_id", id}}}};
    // Every sixth id is readable through preset 19 of a group and the other even ids directly: id
    // 6 gets "group:107:19", id 4 "group:105", and id 3 only "user:99". That makes 1666 and 3334,
    // together kReadable.
    if (readable && id % 6 == 0) {
      doc["__who_preset"] = bj::array{"group:" + std::to_string(101 + id % kGroups) + ":19"};
    } else {
      doc["__who_read"] = bj::array{readable ? "group:" + std::to_string(101 + id % kGroups)
                                             : std::string("user:99")};
    }
    // The bulk format takes an action line and then the document, each ended by a newline.
    body += json::Write(
                bj::object{{"index", bj::object{{"_index", index},
                                                {"_id", "collection:" + std::to_string(id)}}}}) +
            "\n" + json::Write(doc) + "\n";
    // Sends 2000 documents at a time. kCollections must stay a multiple of 2000, because nothing
    // sends a rest after the loop. The refresh makes the documents searchable before the searches
    // start.
    if (id % 2000 == 0) {
      const auto reply = es.Request(ctx, "POST", "/_bulk?refresh=true", body);
      if (reply.status != 200) throw base::Error("bulk failed: " + reply.body.substr(0, 500));
      body.clear();
    }
  }
}

struct Stat {
  double p50, p95;
};
// Takes a copy to sort and needs at least one value. For 40 runs the median is index 20, the upper
// of the two middle values, and p95 is index 40 * 95 / 100 = 38, the second largest.
Stat Of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

void Run(const std::string& driver) {
  database::testing::TestDB db(driver);
  db.Exec(setup::testing::SchemaScript(db.pg()));
  db.Exec(Presets());
  base::test::TempDir dir;
  elastic::TransportOptions t;
  t.addresses = {"embedded:" + dir.path().string()};
  // Declared after dir and so destroyed before it, which lets the client go while its directory
  // still exists.
  auto es = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
  global::G().Set(indexer::kElasticKey, es);
  systemconfig::Config sc;
  sc.UUID = "bench";
  sc.IndexVersions = {1, 1, 1, 1};
  sc.CompileIndexNames();
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  const Context base = sc.Context(Context()).With(baseconfig::kBaseConfigKey, bc);
  Collections(*es, base, sc.IndexNames.BaseRead);
  const Request r = Build(base);

  // Kept outside the timed calls, so that the last compile's filter and clause size can be printed
  // and checked afterwards.
  search::ObjectReadFilter f;
  size_t bytes = 0;
  std::vector<double> compile, presets, readback;
  for (int i = 0; i <= kRuns; ++i) {
    // The time covers opening and ending the transaction as well as the compile and writing the
    // clause. ExecReadTX gets the request's context, which carries the pools, tags, types and
    // session.
    const double c = bench::SecondsOfCall([&] {
      database::ExecReadTX(r.ctx, [&](database::Tx& tx) {
        f = search::compileObjectReadFilter(tx);
        bytes = json::Write(f.ElasticQuery()->Source()).size();
      });
    });
    const double p = bench::SecondsOfCall([&] {
      database::ExecReadTX(r.ctx, [&](database::Tx& tx) { acl::loadPresets(tx, "", {}); });
    });
    // Compiled outside the timed call, so that readback measures the search for the ids and not
    // the building of its filter.
    const search::WhoReadFilter who =
        search::compileWhoReadFilter(r.ctx, right::RightContext::kCollection, "read", {});
    const double b = bench::SecondsOfCall(
        [&] { search::readableCollectionIds(r.ctx, *es, sc.IndexNames.BaseRead, who); });
    // Round 0 is the warm-up and is dropped, which leaves kRuns values in each list.
    if (i == 0) continue;
    compile.push_back(c * 1e3), presets.push_back(p * 1e3), readback.push_back(b * 1e3);
  }
  // Counts the keys over all the tag-filter groups; the keys without a filter are in f.OtPools and
  // printed apart.
  size_t grouped = 0;
  for (const auto& g : f.OtPoolsWithTagfilter) grouped += g.OtPools.size();
  std::printf(
      "%s: %zu pools, %zu keys + %zu in %zu tag-filter groups, %zu tag ids, %zu "
      "collection ids, %zu who presets; clause %zu bytes\n",
      driver.c_str(), r.pools.size(), f.OtPools.size(), grouped, f.OtPoolsWithTagfilter.size(),
      f.TagIds.size(), f.CollectionIds.size(), f.Who.WhoPresets.size(), bytes);
  // Guards the figures: a filter that missed some collections, or an index that lacks documents,
  // would give times for less work.
  if (f.CollectionIds.size() != kReadable) {
    std::printf("  expected %d readable collections\n", kReadable);
    std::exit(1);
  }
  const Stat c = Of(compile), p = Of(presets), b = Of(readback);
  std::printf("  %-9s p50 %8.2f ms  p95 %8.2f ms  (no baseline)\n", "compile", c.p50, c.p95);
  std::printf("  %-9s p50 %8.2f ms  p95 %8.2f ms\n", "presets", p.p50, p.p95);
  std::printf("  %-9s p50 %8.2f ms  p95 %8.2f ms\n", "readback", b.p50, b.p95);
  // The global would otherwise keep the client alive after dir is removed, and into the run on the
  // next database.
  global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
}

}  // namespace readfilter_bench

int main() {
  using namespace readfilter_bench;
  // These settings come before Run, which sets up the index and the request under them.
  global::G().Logger = logging::Logger();  // quiet
  global::G().Config.Vyro.Name = "vyro";
  global::G().Config.Vyro.Resources = kResources;
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  Run("sqlite3");
  // An empty variable counts as unset. The value is only tested here; Run gets the driver's name
  // alone.
  if (const char* dsn = std::getenv("VYRO_TEST_PG_DSN"); dsn != nullptr && *dsn != 0) {
    Run("postgres");
  } else {
    std::printf("postgres: skipped, VYRO_TEST_PG_DSN is not set\n");
  }
  std::printf("load after:  %s\n", bench::LoadAverage().c_str());
  return 0;
}
