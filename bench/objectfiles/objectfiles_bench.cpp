// bench/objectfiles: objects that hold files.
//
// Save: 1,000 new objects with two files each posted in one request to
// POST "/api/v1/db/photo" of the real `vyro server` (on
// VYRO_BENCH_SERVER_CORES, 13; on SQLite, or with
// VYRO_BENCH_SAVE_DB=postgres in a throwaway database of VYRO_TEST_PG_DSN),
// every object with two files of its own (2,000 uploaded files, the same
// 2,000 for every call: each call adds 1,000 more holders), against the
// same request without file values, alternating (bench/paired.h). The file side pays the file
// rights of the save, the file-queue rows and the render of the files in the answer. Target: at
// least 0.5 of the rate without files.
//
// ObjectsForFiles: 10,000 files held by 10,000 objects (one files value
// each, beside a title), found in-process in one read transaction,
// against the raw SELECT on value_latest and the raw reads of the same
// objects and their file records over the bare driver (sqlite3, libpq),
// every column copied out as text. Target: at most 2x the baseline's time
// (a share of at least 0.5). PostgreSQL comes from VYRO_TEST_PG_DSN.
//
// VYRO_BENCH_SAVES=0 skips the save figure.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/object.h"
#include "api/object/store/object_files.h"
#include "api/objecttype/objecttype.h"
#include "api_client.h"
#include "bare_read.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "crypto/random.h"
#include "db/setup/schema_testing.h"
#include "db_env.h"
#include "http/client/httpclient.h"
#include "json/json.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"
#include "vyro_process.h"

namespace vyro {
namespace objectfiles_bench {

using global::Context;
constexpr int kHeld = 10000;
constexpr int kSaved = 1000;

// ---- ObjectsForFiles, in-process

// book (1): title (11), photo (12, files).
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Context ctx;
  Model() {
    using namespace datamodel::testing;
    dm->Id = 9;
    auto& book = AddTable(*dm, "book", 1);
    AddColumn(book, "title", "text", 11);
    AddColumn(book, "photo", "files", 12);
    auto& mask = AddMask(book, "book", 101, true);
    AddField(mask, *book.ColumnByApiId(11)).StandardOrder = 1;
    AddField(mask, *book.ColumnByApiId(12));
    dm->Enrich(Context());
    objecttype::ObjecttypeList ots;
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = 1;
    ot->Table = dm->TableByApiId(1);
    ots.push_back(ot);
    ctx = ots.Context(datamodel::ContextCurrent(Context(), dm));
  }
};

// Objects and files 1..kHeld; object i holds file i.
std::string Fill() {
  const std::string n =
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kHeld) + ") ";
  std::string sql = setup::testing::ObjectRows({{1, 1, 1}});
  sql += "UPDATE object SET version = 1;";
  sql += n +
         "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
         "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
         "comment_deleted, uuid) SELECT i, o.datamodel_id, 1, i, 1, FALSE, TRUE, i, "
         "o.owner_user_id, o.created_at, '', '', 'u' || i FROM n, object o WHERE o.id = 1;";
  sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(kHeld) +
         ") INSERT INTO file (id, created_at, extension, mimetype, version_name, produce_hash, "
         "status, status_message, object_ids, filename, filesize, is_original, metadata) SELECT i, "
         "CURRENT_TIMESTAMP, 'jpg', 'image/jpeg', '', '', 'done', '', '[]', 'photo' || i || "
         "'.jpg', 1000 + i, TRUE, '{\"_technical_metadata\": {\"width\": 4000, \"height\": "
         "3000}}' FROM n;";
  sql +=
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text) SELECT id * 10, "
      "id, 9, 11, 1, 'title ' || id FROM object;";
  sql +=
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", bool, text, "
      "json, file_id) SELECT id * 10 + 1, id, 9, 12, 6, 0, TRUE, 'photo ' || id, "
      "'{\"FrontendPrefs\":{}}', id FROM object;";
  return sql;
}

std::string IdList() {
  std::string s = "(";
  for (int i = 1; i <= kHeld; ++i) s += (i > 1 ? "," : "") + std::to_string(i);
  return s + ")";
}

// The raw reads: the holders on value_latest, then the objects as a load
// reads them (object rows, ACL rows, tags, system tags, publications,
// values) and their file records with their versions.
std::vector<std::string> BareStatements() {
  const std::string ids = IdList();
  return {"SELECT object_id, file_id FROM value_latest WHERE file_id IN " + ids,
          "SELECT * FROM \"object\" WHERE id IN " + ids,
          "SELECT * FROM \"right\" WHERE object_id IN " + ids,
          "SELECT * FROM object_tag WHERE object_id IN " + ids,
          "SELECT * FROM object_system_tag WHERE system_object_id IN " + ids,
          "SELECT * FROM object_publish WHERE system_object_id IN " + ids,
          "SELECT * FROM \"value\" WHERE object_id IN " + ids + " ORDER BY id ASC",
          "SELECT * FROM file WHERE id IN " + ids,
          "SELECT * FROM file WHERE id_parent IN " + ids};
}

struct Env : bench::DbEnv {
  Model model;
  Env()
      : DbEnv(
            "vyro_of_bench", [](database::ConfigDB&, bool) {},
            [](rowsmith::DB& db, bool pg) {
              db.Exec(rowsmith::Context{}, setup::testing::SchemaScript(pg));
              db.Exec(rowsmith::Context{}, Fill());
              if (pg) db.Exec(rowsmith::Context{}, "ANALYZE");
            }) {}
};

size_t OursFind(const Model& m) {
  baseconfig::FileList files;
  for (int i = 1; i <= kHeld; ++i) {
    auto f = std::make_shared<baseconfig::File>();
    f->Id = i;
    files.push_back(std::move(f));
  }
  size_t found = 0;
  database::ExecReadTX(m.ctx, [&](database::Tx& tx) {
    found = object::ObjectsForFiles(tx, files, false, false).size();
  });
  return found;
}

// ---- the save over the object endpoint

const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 2,
  "max_column_id": 22, "tables": [
  {"name": "photo", "table_id": 2, "columns": [
    {"kind": "column", "name": "title", "type": "text", "column_id": 21},
    {"kind": "column", "name": "files", "type": "files", "column_id": 22}]}]})";
const char* kMasks = R"({"max_mask_id": 0, "masks": [
  {"name": "photo", "table_id": 2, "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}},
    {"kind": "field", "column_id": 22, "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})";

// Uploads the files in requests of 100 parts; their ids.
std::vector<int64_t> Upload(const bench::VyroProcess& vyro, const std::string& token,
                            const std::filesystem::path& dir, int n) {
  std::vector<int64_t> ids;
  for (int start = 0; start < n; start += 100) {
    std::string cmd = "curl -s -H 'Authorization: Bearer " + token + "'";
    for (int i = start; i < std::min(n, start + 100); ++i) {
      const std::filesystem::path p = dir / ("f" + std::to_string(i) + ".jpg");
      std::ofstream(p, std::ios::binary) << "image bytes " << i;
      cmd += " -F file=@" + p.string();
    }
    cmd += " " + vyro.Url("/api/v1/uxo/put");
    std::string out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t k; (k = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, k);
      ::pclose(pipe);
    }
    const boost::json::value v = json::ParseStrict(out);
    for (const auto& f : v.as_array()) ids.push_back(f.at("_id").to_number<int64_t>());
  }
  return ids;
}

std::string Batch(const std::vector<int64_t>& files, bool withFiles) {
  std::string body = "[";
  for (int i = 0; i < kSaved; ++i) {
    body +=
        std::string(i > 0 ? "," : "") +
        R"({"_objecttype": "photo", "_mask": "photo", "photo": {"_version": 1, "title": "photo )" +
        std::to_string(i) + "\"";
    if (withFiles) {
      body += R"(, "files": [{"_id": )" + std::to_string(files[2 * i]) +
              R"(, "preferred": true}, {"_id": )" + std::to_string(files[2 * i + 1]) + "}]";
    }
    body += "}}";
  }
  return body + "]";
}

}  // namespace objectfiles_bench
}  // namespace vyro

int main(int argc, char** argv) {
  using namespace vyro::objectfiles_bench;
  using namespace vyro;
  benchmark::Initialize(&argc, argv);
  bench::Paired paired;

  // The save first: its server has the machine's attention alone.
  std::unique_ptr<bench::VyroProcess> vyro;
  std::unique_ptr<bench::ApiClient> api;
  std::vector<int64_t> files;
  std::filesystem::path saveDir;
  // The server's PostgreSQL database, dropped at the end; none on SQLite.
  std::shared_ptr<rowsmith::DB> saveAdmin;
  std::string saveDb;
  if (bench::Env("VYRO_BENCH_SAVES", 1) != 0) {
    saveDir = std::filesystem::temp_directory_path() / ("objectfiles_bench_" + crypto::RandStr(8));
    bench::VyroProcess::Options o;
    o.dir = saveDir;
    const std::string driver = bench::Env("VYRO_BENCH_SAVE_DB", std::string("sqlite3"));
    if (driver == "postgres") {
      const std::string pg = bench::Env("VYRO_TEST_PG_DSN", std::string());
      if (pg.empty()) {
        std::fprintf(stderr, "VYRO_BENCH_SAVE_DB=postgres needs VYRO_TEST_PG_DSN\n");
        return 1;
      }
      saveDb = "vyro_of_bench_save_" + std::to_string(getpid());
      saveAdmin = rowsmith::Open("postgres", pg);
      saveAdmin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(saveDb));
      o.pgDsn = pg + " dbname=" + saveDb;
    } else if (driver != "sqlite3") {
      std::fprintf(stderr, "VYRO_BENCH_SAVE_DB: unknown database %s\n", driver.c_str());
      return 1;
    }
    o.cores = bench::Env("VYRO_BENCH_SERVER_CORES", std::string("13"));
    o.binary = bench::Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));
    vyro = std::make_unique<bench::VyroProcess>(o);
    if (!vyro->Init()) return 1;
    vyro->Start();
    const std::string token = vyro->Login();
    if (token.empty()) return 1;
    api = std::make_unique<bench::ApiClient>(vyro->Url(""), token);
    api->Do("POST", "/schema/user/HEAD", kSchema);
    api->Do("POST", "/mask/HEAD", kMasks);
    api->Do("POST", "/schema/commit?confirm=yes");
    int64_t local = 0;
    const boost::json::value locations = api->Do("GET", "/system/location/list");
    for (const auto& l : locations.as_array()) {
      if (l.at("name") == "local") local = l.at("id").to_number<int64_t>();
    }
    api->Do("POST", "/config/system/config/location_defaults",
            R"({"originals": )" + std::to_string(local) + R"(, "versions": )" +
                std::to_string(local) + "}");
    std::filesystem::create_directories(saveDir / "sources");
    files = Upload(*vyro, token, saveDir / "sources", 2 * kSaved);
    if (files.size() != 2 * kSaved) {
      std::fprintf(stderr, "uploaded %zu files\n", files.size());
      return 1;
    }
    auto with = std::make_shared<std::string>(Batch(files, true));
    auto without = std::make_shared<std::string>(Batch(files, false));
    bench::ApiClient* c = api.get();
    paired.Add(
        "objectfiles/save/" + driver + " 1000 objects, 2 files each", kSaved, "obj", 0.5,
        [c, with] { c->Do("POST", "/db/photo", *with); },
        [c, without] { c->Do("POST", "/db/photo", *without); });
  }

  Env e;
  std::unique_ptr<bench::BarePg> barePg;
  bench::BareSqlite bareSqlite(e.sqliteDsn);
  if (!e.pgDsn.empty()) barePg = std::make_unique<bench::BarePg>(e.pgDsn);
  auto stmts = std::make_shared<std::vector<std::string>>(BareStatements());
  for (const bool pg : {false, true}) {
    if (pg && barePg == nullptr) continue;
    pg ? e.UsePg() : e.UseSqlite();
    auto bare = [pg, &barePg, &bareSqlite, stmts] {
      return pg ? barePg->Read(*stmts) : bareSqlite.Read(*stmts);
    };
    const size_t found = OursFind(e.model);
    std::printf("%s: ObjectsForFiles found %zu holders; the baseline read %zu rows\n",
                pg ? "pg" : "sqlite", found, bare());
    paired.Add(
        std::string("objectfiles/ObjectsForFiles/") + (pg ? "pg" : "sqlite") + " 10000 files",
        kHeld, "file", 0.5,
        [&e, pg] {
          pg ? e.UsePg() : e.UseSqlite();
          OursFind(e.model);
        },
        [bare] { bare(); });
  }
  paired.Run();
  if (vyro != nullptr) {
    vyro->Stop();
    std::filesystem::remove_all(saveDir);
  }
  if (saveAdmin != nullptr) {
    saveAdmin->Exec(rowsmith::Context{},
                    "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(saveDb) + " WITH (FORCE)");
    saveAdmin->Close();
  }
  benchmark::Shutdown();
  return 0;
}
