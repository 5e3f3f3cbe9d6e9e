// bench/save_road: a posted list resolved against the store and expanded
// into the save list (ObjectApiList::ApiToObject, then ExpandForSave),
// against loading the same stored objects by id with the loader alone.
// Of n posted entries, half are updates of stored films, each posting its
// stored clip (the reverse-linked object) changed; the other half are new
// clips linking a film, named by "lookup:_id", by system object id or by
// title in turn. The baseline loads the stored films and clips with the
// settings the resolution loads stored versions with, and the linked films
// with their values, as the resolution reads link targets. Both sides run
// in a read transaction of their own. The figure is the baseline's time
// over ours (a share of its throughput); the limit of at most 3x the time
// is a share of at least 0.33.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../db_env.h"
#include "../paired.h"
#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_api_list.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"

namespace save_road_bench {

using namespace vyro;
constexpr int kFilms = 5000;

// film (2): title (21), clips (22, the reverse of clip.film); clip (3):
// film (31), name (32).
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask *film = nullptr, *clip = nullptr;
  global::Context ctx;
  Model() {
    using namespace datamodel::testing;
    dm->Id = 9;
    datamodel::Table& f = AddTable(*dm, "film", 2);
    datamodel::Table& c = AddTable(*dm, "clip", 3);
    AddColumn(f, "title", "text", 21);
    datamodel::Column& link = AddLink(c, "film", f, 31);
    AddColumn(c, "name", "text", 32);
    AddReverse(f, link, 22);
    film = &AddMask(f, "film", 201, true);
    AddField(*film, *f.ColumnByApiId(21));
    AddField(AddSubMask(AddField(*film, *f.ColumnByApiId(22))), *c.ColumnByApiId(32));
    clip = &AddMask(c, "clip", 301, true);
    AddField(*clip, *c.ColumnByApiId(31));
    AddField(*clip, *c.ColumnByApiId(32));
    dm->Enrich(global::Context());
    objecttype::ObjecttypeList ots;
    for (int64_t api : {2, 3}) {
      auto ot = std::make_shared<objecttype::Objecttype>();
      ot->ApiId = api;
      ot->Table = dm->TableByApiId(api);
      ots.push_back(ot);
    }
    ctx = ots.Context(datamodel::ContextCurrent(
        pool::testing::SessionOf(3).With(baseconfig::kBaseConfigKey,
                                         std::make_shared<baseconfig::BaseConfig>()),
        dm));
  }
};

// Film i (system id and object id i, version i, titled "film<i>") and
// clip kFilms + i linking it, each with one text value.
std::vector<std::string> Fill() {
  std::vector<std::string> out;
  std::string sql =
      "INSERT INTO objecttype (id, version, created_at) VALUES (2, 1, CURRENT_TIMESTAMP), (3, 1, "
      "CURRENT_TIMESTAMP);";
  for (int64_t i = 1; i <= kFilms; ++i) {
    sql += setup::testing::ObjectRows({{i, i, 2}, {kFilms + i, kFilms + i, 3}});
    sql += "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text) VALUES (" +
           std::to_string(2 * i) + ", " + std::to_string(i) + ", 900001, 21, " +
           std::to_string(static_cast<int>(datamodel::types::ValueType::kText)) + ", 'film" +
           std::to_string(i) + "');";
    sql +=
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, "
        "linked_system_object_id, linked_version) VALUES (" +
        std::to_string(2 * i + 1) + ", " + std::to_string(kFilms + i) + ", 900001, 31, " +
        std::to_string(static_cast<int>(datamodel::types::ValueType::kLinked)) + ", " +
        std::to_string(i) + ", " + std::to_string(i) + ");";
    if (sql.size() > 500'000) out.push_back(std::move(sql)), sql.clear();
  }
  out.push_back(std::move(sql));
  return out;
}

struct Env : bench::DbEnv {
  Model model;
  Env()
      : DbEnv(
            "vyro_sr_bench", [](database::ConfigDB&, bool) {},
            [](rowsmith::DB& db, bool pg) {
              db.Exec(rowsmith::Context{}, setup::testing::SchemaScript(pg));
              for (const auto& sql : Fill()) db.Exec(rowsmith::Context{}, sql);
              if (pg) db.Exec(rowsmith::Context{}, "ANALYZE");
            }) {}
};
Env* env = nullptr;

// n posted entries, parsed ahead: updates of films 1..n/2, each with its
// clip changed, and n/2 new clips, clip j linking film j.
object::ObjectApiList Posted(int n) {
  object::ObjectApiList list;
  list.reserve(n);
  const int films = n / 2;
  for (int i = 1; i <= films; ++i) {
    const std::string clip = std::to_string(kFilms + i);
    object::ObjectApi api;
    api.UnmarshalJSON(R"({"_objecttype":"film","_mask":"film","film":{"_id":)" + std::to_string(i) +
                      R"(,"_version":)" + std::to_string(i + 1) +
                      R"(,"title":"new","_reverse_nested:clip:film":[{"_id":)" + clip +
                      R"(,"_version":)" + std::to_string(kFilms + i + 1) +
                      R"(,"name":"changed"}]}})");
    list.push_back(std::move(api));
  }
  for (int j = 1; j <= n - films; ++j) {
    const std::string lookup = j % 2 == 0 ? R"({"_system_object_id":)" + std::to_string(j) + "}"
                                          : R"({"title":"film)" + std::to_string(j) + R"("})";
    object::ObjectApi api;
    api.UnmarshalJSON(
        R"({"_objecttype":"clip","_mask":"clip","clip":{"_version":1,"name":"c","film":{"_objecttype":"film","_mask":"film","film":{"lookup:_id":)" +
        lookup + "}}}}");
    list.push_back(std::move(api));
  }
  return list;
}

size_t Ours(const object::ObjectApiList& posted) {
  size_t n = 0;
  database::ExecReadTX(env->model.ctx, [&](database::Tx& tx) {
    object::ObjectApiList list = posted;
    object::ObjectList resolved = list.ApiToObject(tx, {});
    n = object::ExpandForSave(tx, resolved, {}).size();
  });
  return n;
}

object::ObjectList BySystemId(int64_t from, int64_t count, const datamodel::Mask* mask) {
  object::ObjectList list;
  for (int64_t i = from; i < from + count; ++i) {
    auto o = std::make_shared<object::Object>();
    o->SystemObjectId = i;
    o->SetMask(mask);
    list.push_back(std::move(o));
  }
  return list;
}

// The stored films and clips by system object id, loaded as the resolution
// loads the stored versions, and the linked films with their values.
size_t Base(int n) {
  const int films = n / 2;
  object::ObjectList stored = BySystemId(1, films, env->model.film);
  for (const auto& c : BySystemId(kFilms + 1, films, env->model.clip)) stored.push_back(c);
  object::ObjectList linked = BySystemId(1, n - films, env->model.film);
  object::LoadContext lc;
  lc.MaxDepth = 1;
  lc.Parent = lc.Values = lc.Reverse = lc.Children = lc.Collection = true;
  object::LoadContext values;
  values.MaxDepth = 1;
  values.Values = true;
  database::ExecReadTX(env->model.ctx, [&](database::Tx& tx) {
    object::Load(tx, stored, lc);
    object::Load(tx, linked, values);
  });
  return stored.size() + linked.size();
}

int Statements(const std::function<void()>& fn) {
  int n = 0;
  auto& db = *global::G().DB;
  db.DebugExec = db.DebugQuery = true;
  db.DebugLog = [&n](std::string_view line) {
    if (line.find(" SQL:\n ") != std::string_view::npos) ++n;
  };
  fn();
  db.DebugExec = db.DebugQuery = false;
  db.DebugLog = nullptr;
  return n;
}

}  // namespace save_road_bench

int main(int argc, char** argv) {
  using namespace save_road_bench;
  benchmark::Initialize(&argc, argv);
  Env e;
  env = &e;
  bench::Paired paired;
  std::vector<std::shared_ptr<object::ObjectApiList>> keep;
  for (const int n : {100, 1000, 5000}) {
    auto posted = std::make_shared<object::ObjectApiList>(Posted(n));
    keep.push_back(posted);
    for (const bool pg : {false, true}) {
      if (pg && e.pgDsn.empty()) continue;
      pg ? e.UsePg() : e.UseSqlite();
      size_t saved = 0;
      const int ours = Statements([&] { saved = Ours(*posted); });
      const int base = Statements([&] { Base(n); });
      std::printf(
          "%s %d posted: save list of %zu (films, their changed clips, new linked clips); "
          "statements per call: ours %d, loader alone %d\n",
          pg ? "pg" : "sqlite", n, saved, ours, base);
      paired.Add(
          std::string("save_road/") + (pg ? "pg/" : "sqlite/") + std::to_string(n) + " posted",
          double(n), "obj", 1.0 / 3,
          [&e, pg, posted] {
            pg ? e.UsePg() : e.UseSqlite();
            Ours(*posted);
          },
          [&e, pg, n] {
            pg ? e.UsePg() : e.UseSqlite();
            Base(n);
          });
    }
  }
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
