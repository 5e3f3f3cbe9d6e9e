// bench/produce: versions produced by the file workers.
//
// 200 uploaded JPEGs of 12 megapixels (4000x3000), each held by an object,
// with three versions each (the shipped "preview" and "small" and a third,
// "third", of the same resize recipe at 2000 pixels, added by a plugin's
// produce configuration), produced by 4 file workers of the real
// `vyro server` against its exec server with 4 slots, on PostgreSQL (a
// throwaway database of VYRO_TEST_PG_DSN). The originals are uploaded and
// done first without versions; the clock runs from the save of the 200
// objects (which queues their syncs) until every original is "done" with
// its three versions: the syncs, the jobs, the metadata read of each
// version and the last sync with its reindex. The baseline runs the same
// ImageMagick command lines (the recipe's arguments, the exec server's
// policy environment) directly, 4 processes at a time, on the same cores,
// before and after ours. The figure is versions per second as a share of
// the baseline's (target >= 0.7; higher is better).
//
// Sync: the cost of one sync of an original with 10 versions (all done,
// none changed) held by 5 objects, in-process on SQLite and PostgreSQL:
// the file load of the worker and the sync action, its statements counted
// and its time taken over 50 runs. Reported, no target.
//
// Run it as: flock /work/wt/bench.lock taskset -c 12-14 build/bench/produce/produce_bench
// (VYRO_BENCH_SERVER_CORES, default 12-14, are the server's cores; the
// baseline runs on the bench's own.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/fileworker/fileworker.h"
#include "api/objecttype/objecttype.h"
#include "api_client.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "db_env.h"
#include "http/client/httpclient.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"
#include "statement_trace.h"
#include "vyro_process.h"

// Times two things: a single sync run inside this process, and a whole run of a real server
// against plain convert processes. main runs the sync part first, then makes the sources, starts a
// server on a new database, uploads the originals, and lets one save of all objects set off the
// versions, with a direct run of the same commands on either side. Both parts read their results
// by counting rows in the file and file_queue tables. The sync part works through the global
// database handles, which it sets for one driver at a time and releases at its end. The server
// part depends on its order: schema, masks, locations and plugin come before the uploads, and the
// originals are finished before the clock starts.
extern char** environ;

namespace produce_bench {

namespace fs = std::filesystem;
using namespace vyro;
using Clock = std::chrono::steady_clock;

// The uploads go in batches of 20 and every wait and check derives from this number, so it can be
// changed here alone. With three versions each, 200 files make 600 jobs.
constexpr int kFiles = 200;
// Sets the threads of the direct run and the numbers in the report. The server gets its own 4 as
// literal text in the configuration edit in main, so a change here needs the same change there, or
// the two sides run with different parallelism.
constexpr int kParallel = 4;

// One version's recipe arguments: size is the edge in pixels of the square that the picture is
// fitted into, quality the JPEG quality.
struct Version {
  const char* name;
  int size;
  int quality;
};
// The shipped versions of an image and the plugin's third.
constexpr Version kVersions[] = {{"preview", 250, 80}, {"small", 1000, 85}, {"third", 2000, 85}};

// Size and quality have to equal the "third" entry of kVersions. The server takes them from here
// and the direct run from there, so a difference would compare unequal work.
constexpr const char* kPluginVas = R"({"Cookbooks": [], "ProduceConfig": {"Classes": {"image": {
  "UploadEnabledExtensions": ["jpg"], "Versions": [{"Name": "third", "Extensions": ["jpg"],
  "RecipeName": "imageconverter:resize", "Params": {"size": 2000, "quality": 85}}]}}}})";

// The ids are fixed here because kMasks refers to them: table 2 with the columns 21 (title) and 22
// (files). The two max values are the highest ids in use and have to grow with a new table or
// column.
const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 2,
  "max_column_id": 22, "tables": [
  {"name": "photo", "table_id": 2, "columns": [
    {"kind": "column", "name": "title", "type": "text", "column_id": 21},
    {"kind": "column", "name": "files", "type": "files", "column_id": 22}]}]})";
// Both columns are editable, since the save in main writes a title and a file through this mask.
// The save names it in "_mask", so the name "photo" has to stay the same in both places.
const char* kMasks = R"({"max_mask_id": 0, "masks": [
  {"name": "photo", "table_id": 2, "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}},
    {"kind": "field", "column_id": 22, "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})";

// Runs a program found through PATH, without a shell, and waits for it. The result is its exit
// code, or -1 when it could not be started or ended by a signal, so a caller only needs to compare
// with 0. Several threads may be in here at once, as everything but environ is local.
int RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<char*> argv;
  // These are pointers into the caller's strings, not copies. The strings outlive the call, and
  // the const_cast only serves the signature of posix_spawnp.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Only standard output is discarded. Standard error stays that of the bench, so a message from
  // convert is still seen.
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return -1;
  int status = 0;
  // Waits for this very pid. With several children running at a time, waiting for just any child
  // could collect the status of another thread's process.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The 200 sources: one picture with noise, each copy made distinct by a
// comment segment after the start marker.
std::vector<fs::path> MakeSources(const fs::path& dir) {
  // The noisy picture is rendered and encoded once; the copies are made by editing bytes, which is
  // far quicker than 200 runs of convert and leaves the image data of all copies the same.
  fs::create_directories(dir);
  const fs::path base = dir / "base.jpg";
  if (RunProgram({"convert", "-size", "4000x3000", "gradient:navy-orange", "-attenuate", "0.4",
                  "+noise", "Gaussian", "-quality", "90", base.string()},
                 {}) != 0) {
    std::fprintf(stderr, "convert could not make the source\n");
    std::exit(1);
  }
  const std::string bytes = bench::ReadFile(base);
  std::vector<fs::path> out;
  for (int i = 0; i < kFiles; ++i) {
    const std::string text = "source " + std::to_string(i);
    // The length field of a JPEG segment counts its own two bytes but not the marker. "source 0"
    // has 8 characters, so the length is 10 and is written as the bytes 00 0A, high byte first.
    const size_t len = text.size() + 2;
    // Built from a list of characters, not from a C string, because the high length byte is 0 for
    // these short texts and would end a C string early.
    std::string com = {'\xFF', '\xFE', static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)};
    com += text;
    const fs::path p = dir / ("photo" + std::to_string(i) + ".jpg");
    // The first two bytes are the start marker, which has to remain at the very front. The comment
    // goes between it and the rest of the file, where a decoder skips it.
    std::ofstream(p, std::ios::binary) << bytes.substr(0, 2) << com << bytes.substr(2);
    out.push_back(p);
  }
  return out;
}

// The recipe's command lines run directly, kParallel at a time; seconds.
double Baseline(const std::vector<fs::path>& sources, const fs::path& out) {
  fs::create_directories(out);
  const std::string policy =
      "XDG_CONFIG_HOME=" + std::string(VYRO_SOURCE_DIR) + "/resources/imagemagick/convert";
  // The threads share this counter instead of fixed portions, so a thread that drew quick small
  // versions goes on with the next job and all of them stay busy until the end.
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  const size_t jobs = sources.size() * std::size(kVersions);
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < kParallel; ++t) {
    pool.emplace_back([&] {
      // The increment hands each number to exactly one thread. Job 7 is source 7 / 3 = 2 with
      // version 7 % 3 = 1, "small" at 1000 pixels, and it writes v7.jpg, so no two jobs share an
      // output file.
      for (size_t j; (j = next++) < jobs;) {
        const fs::path& src = sources[j / std::size(kVersions)];
        const Version& v = kVersions[j % std::size(kVersions)];
        const std::string size = std::to_string(v.size);
        // "[0]" takes the first image of the source. The ">" after the size shrinks larger
        // pictures and leaves smaller ones alone: 4000x3000 with "1000x1000>" becomes 1000x750. As
        // no shell is involved, neither needs quoting.
        if (RunProgram(
                {"convert", src.string() + "[0]", "-auto-orient", "-thumbnail",
                 size + "x" + size + ">", "-background", "white", "-flatten", "-quality",
                 std::to_string(v.quality), (out / ("v" + std::to_string(j) + ".jpg")).string()},
                {policy}) != 0) {
          ++failed;
        }
      }
    });
  }
  // The time is taken after the last thread has ended, so it covers the slowest one too. A failed
  // command is reported but still counts as a job in the rate that main computes.
  for (auto& t : pool) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "baseline: %d commands failed\n", failed.load());
  return s;
}

// Reads the single number of a COUNT query. The start value of -1 is one that no count can have,
// so it can't be mistaken for a result.
int64_t Count(rowsmith::DB& db, const std::string& sql) {
  int64_t n = -1;
  db.Query(rowsmith::Context{}, n, sql);
  return n;
}

// ---- one sync, in-process

constexpr int kSyncRuns = 50;
// FillHolders makes this many objects, all pointing to the same file, so that the sync meets an
// original with more than one holder.
constexpr int kHolders = 5;

// book (1): title (11), photo (12, files).
struct Model {
  // The ids of this model are repeated in the SQL of FillHolders: datamodel 9, table 1, columns 11
  // and 12. The rows and the model only fit together while both sides agree.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  global::Context ctx;
  Model() {
    using namespace datamodel::testing;
    dm->Id = 9;
    auto& book = AddTable(*dm, "book", 1);
    AddColumn(book, "title", "text", 11);
    AddColumn(book, "photo", "files", 12);
    auto& mask = AddMask(book, "book", 101, true);
    AddField(mask, *book.ColumnByApiId(11)).StandardOrder = 1;
    AddField(mask, *book.ColumnByApiId(12));
    // Enrich runs once the table, its columns and the mask are complete, and before the object
    // type takes its table from the model.
    dm->Enrich(global::Context());
    objecttype::ObjecttypeList ots;
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = 1;
    ot->Table = dm->TableByApiId(1);
    ots.push_back(ot);
    ctx = ots.Context(datamodel::ContextCurrent(global::Context(), dm));
  }
};

// Objects 1..kHolders all hold the original, file 1.
std::string FillHolders() {
  // Object 1 comes from the schema's test helper; the recursive query then counts from 2 up to
  // kHolders and copies the datamodel, owner and creation time of object 1. With 5 holders it adds
  // the objects 2, 3, 4 and 5.
  std::string sql = setup::testing::ObjectRows({{1, 1, 1}});
  sql += "UPDATE object SET version = 1;";
  sql += "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(kHolders) +
         ") INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
         "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
         "comment_deleted, uuid) SELECT i, o.datamodel_id, 1, i, 1, FALSE, TRUE, i, "
         "o.owner_user_id, o.created_at, '', '', 'u' || i FROM n, object o WHERE o.id = 1;";
  sql +=
      "INSERT INTO file (id, created_at, extension, mimetype, version_name, produce_hash, "
      "status, status_message, object_ids, filename, filesize, hash, remote_url, is_original, "
      "produce_versions, metadata) VALUES (1, CURRENT_TIMESTAMP, 'jpg', 'image/jpeg', '', '', "
      "'done', '', '[]', 'photo.jpg', 4000000, 'abc', 'http://files.example/photo.jpg', TRUE, "
      "TRUE, '{\"_technical_metadata\": {\"width\": 4000, \"height\": 3000}}');";
  // File 1 is inserted with an id written by hand, so the sequence row is written by hand too and
  // stands at the same number.
  sql += "INSERT INTO sequence (key, value) VALUES ('file.id', '1');";
  // Both value inserts select from object, so they have to follow the object rows. Object 3 gets
  // value 30 for its title and 31 for its file; the factor of 10 keeps the two ids apart for every
  // object.
  sql +=
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text) SELECT id * 10, "
      "id, 9, 11, 1, 'title ' || id FROM object;";
  sql +=
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", bool, text, "
      "json, file_id) SELECT id * 10 + 1, id, 9, 12, 6, 0, TRUE, 'photo ' || id, "
      "'{\"FrontendPrefs\":{}}', 1 FROM object;";
  return sql;
}

// Prepares each database of the sync part in the same way: schema for that driver first, then the
// rows. On PostgreSQL an ANALYZE follows, so that the planner has statistics on rows that were
// only just inserted.
struct SyncEnv : bench::DbEnv {
  SyncEnv()
      : DbEnv(
            "vyro_produce_bench_sync", [](database::ConfigDB&, bool) {},
            [](rowsmith::DB& db, bool pg) {
              db.Exec(rowsmith::Context{}, setup::testing::SchemaScript(pg));
              db.Exec(rowsmith::Context{}, FillHolders());
              if (pg) db.Exec(rowsmith::Context{}, "ANALYZE");
            }) {}
};

// The class "image" with ten versions of the shipped resize recipe.
std::shared_ptr<baseconfig::BaseConfig> TenVersions() {
  // Has to be set before ReadSystemCookbooks, which is handed no path of its own.
  global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  auto books = std::make_shared<baseconfig::Cookbooks>();
  baseconfig::ReadSystemCookbooks(*books);
  books->CheckAndSetDefaults();
  bc->Cookbooks = books;
  std::string versions;
  // Builds the versions v1 to v10 with sizes from 100 to 1000 in steps of 100; the third reads
  // "v3" with a size of 300.
  for (int i = 1; i <= 10; ++i) {
    versions += std::string(i > 1 ? "," : "") + R"({"Name": "v)" + std::to_string(i) +
                R"(", "Extensions": ["jpg"], "RecipeName": "imageconverter:resize", )"
                R"("Params": {"size": )" +
                std::to_string(100 * i) + "}}";
  }
  baseconfig::ProduceConfig pc;
  json::Decode(json::ParseStrict(R"({"Classes": {"image": {"UploadEnabledExtensions": ["jpg"],
      "Versions": [)" + versions +
                                 "]}}}"),
               pc);
  // The configuration is checked first and copied into its shared, constant form afterwards, so
  // the copy includes whatever Check has set.
  pc.Check();
  bc->ProduceConfigCompiled = std::make_shared<const baseconfig::ProduceConfig>(pc);
  return bc;
}

// One complete sync of file 1 as it is measured. The load has its own read transaction, which has
// ended before the action begins; the action gets only the context and the loaded file. The file
// is loaded anew on each call, so no run works on the state left in memory by the one before.
void SyncOne(const global::Context& ctx) {
  std::shared_ptr<baseconfig::File> f = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    return baseconfig::LoadByIdContext(tx, 1, {.Children = true, .Source = true, .Parent = true});
  });
  fileworker::actionSync(ctx, f, filequeue::kPriorityNormal);
}

void SyncCost() {
  SyncEnv env;
  Model model;
  auto bc = TenVersions();
  systemconfig::Config sc;
  sc.UUID = "produce-bench";
  // The context is layered: datamodel and object types from the model, then the system
  // configuration, then the base configuration with the ten versions.
  const global::Context ctx = bc->Context(sc.Context(model.ctx));
  for (auto [name, db, db2] : {std::tuple{"sqlite3", env.sqliteDB, env.sqliteDB},
                               std::tuple{"postgres", env.pgDB, env.pgDB2}}) {
    // A database that isn't available has an empty handle, so without PostgreSQL only the SQLite
    // figures are printed.
    if (!db) continue;
    // SyncOne passes no database along, so the global handles choose the driver. SQLite uses one
    // handle for both; PostgreSQL has a second one of its own.
    global::G().DB = db;
    global::G().DB2 = db2;
    // The first sync makes the versions; they are then finished.
    SyncOne(ctx);
    // No worker runs in this part, so the versions are finished by SQL. Adding the id gives each
    // version its own hash and address.
    db->Exec(rowsmith::Context{},
             "UPDATE file SET status = 'done', hash = 'h' || id, filesize = 1000, "
             "remote_url = 'http://files.example/v' || id WHERE id_parent = 1");
    // Emptied after the first sync, so that the count at the end shows only what the unchanged
    // syncs have queued.
    db->Exec(rowsmith::Context{}, "DELETE FROM file_queue");
    const int64_t versions = Count(*db, "SELECT COUNT(*) FROM file WHERE id_parent = 1");
    // The statements are traced in a sync of their own before the clock starts, which keeps the
    // cost of tracing out of the timing. This is the extra run in the kSyncRuns + 1 = 51 syncs of
    // the report.
    const std::string trace = bench::TracedStatements(
        *db, [&] { SyncOne(ctx); }, " ", 48);
    const auto start = Clock::now();
    for (int i = 0; i < kSyncRuns; ++i) SyncOne(ctx);
    const double each = std::chrono::duration<double>(Clock::now() - start).count() / kSyncRuns;
    const int64_t queued = Count(*db, "SELECT COUNT(*) FROM file_queue");
    std::printf("sync (%s): an original with %lld versions held by %d objects, unchanged\n", name,
                static_cast<long long>(versions), kHolders);
    std::printf("  %.2f ms a sync (load and action), %lld file-queue rows after %d syncs\n",
                each * 1000, static_cast<long long>(queued), kSyncRuns + 1);
    std::printf("  %s\n", trace.c_str());
  }
  // Drops the global references while env still exists, so that env's databases aren't kept open
  // by the globals after this function returns.
  global::G().DB.reset();
  global::G().DB2.reset();
}

}  // namespace produce_bench

int main() {
  using namespace produce_bench;
  // Line buffering makes each result appear at once even when the output goes to a pipe or a file,
  // which matters in a run that can take many minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Comes before the check of the DSN, so the SQLite part also runs on a machine without
  // PostgreSQL. Setting the variable to 0 skips the part.
  if (bench::Env("VYRO_BENCH_SYNC", 1) != 0) SyncCost();
  const std::string pg = bench::Env("VYRO_TEST_PG_DSN", std::string());
  if (pg.empty()) {
    std::fprintf(stderr, "produce_bench needs VYRO_TEST_PG_DSN\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("produce_bench_" + crypto::RandStr(8));
  const std::vector<fs::path> sources = MakeSources(dir / "sources");

  const std::string dbName = "vyro_produce_bench_" + std::to_string(getpid());
  std::shared_ptr<rowsmith::DB> admin = rowsmith::Open("postgres", pg);
  admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(dbName));
  // The database name is appended as one more keyword, so the DSN has to be in the form of
  // space-separated key=value pairs, not a URL.
  const std::string dsn = pg + " dbname=" + dbName;
  int rc = 0;
  {
    bench::VyroProcess::Options o;
    o.dir = dir / "server";
    o.pgDsn = dsn;
    o.cores = bench::Env("VYRO_BENCH_SERVER_CORES", std::string("12-14"));
    o.binary = bench::Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));
    o.edit = [](std::string& text) {
      // 4 file workers, 4 slots for image jobs.
      bench::ReplaceAll(text, "  execserver:\n    # The exec servers",
                        "  execserver:\n    parallel: 4\n    # The exec servers");
      // Replaces the entry up to and including its closing brace, whatever number it holds: in
      // "cores: {processes: 2}" that is 21 characters. When the text has no such entry, it is left
      // as it is.
      const size_t at = text.find("cores: {processes: ");
      if (at != std::string::npos) {
        text.replace(at, text.find('}', at) - at + 1, "cores: {processes: 4}");
      }
    };
    bench::VyroProcess vyro(o);
    if (!vyro.Init()) return 1;
    vyro.Start();
    const std::string token = vyro.Login();
    if (token.empty()) return 1;
    bench::ApiClient api(vyro.Url(""), token);
    std::shared_ptr<rowsmith::DB> db = rowsmith::Open("postgres", dsn);
    // Schema and masks are both posted as HEAD and become current together with the commit, so the
    // commit has to be last.
    api.Do("POST", "/schema/user/HEAD", kSchema);
    api.Do("POST", "/mask/HEAD", kMasks);
    api.Do("POST", "/schema/commit?confirm=yes");
    // The id of the location is looked up by name because it is given by the server. It then
    // serves as the default for both originals and versions.
    int64_t local = 0;
    const boost::json::value locations = api.Do("GET", "/system/location/list");
    for (const auto& l : locations.as_array()) {
      if (l.at("name") == "local") local = l.at("id").to_number<int64_t>();
    }
    api.Do("POST", "/config/system/config/location_defaults",
           R"({"originals": )" + std::to_string(local) + R"(, "versions": )" +
               std::to_string(local) + "}");
    db->Exec(rowsmith::Context{},
             "INSERT INTO plugin (name, enabled, type, path, update_policy, created_at, "
             "updated_at, last_checked_at, manifest, build_info, vas_config, loca, chksum) VALUES "
             "('third', TRUE, 'disk', '/plugins/third/manifest.yml', 'never', CURRENT_TIMESTAMP, "
             "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, '{\"Plugin\":{\"name\":\"third\"}}', '{}', ?, "
             "NULL, 'c1')",
             {std::string(kPluginVas)});
    // The value is stored as text, so it is cast, raised by one and cast back: '7' becomes '8'.
    // This follows the insert of the plugin, which went straight to the table and not through the
    // server's API.
    db->Exec(rowsmith::Context{},
             "UPDATE systemconfig SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) "
             "WHERE key = 'DB_CACHE_ID'");

    // The originals, done without versions.
    std::vector<int64_t> ids;
    // 200 files make 10 requests of 20. The ids are appended in the order of the answers and later
    // paired with the objects by index.
    for (int start = 0; start < kFiles; start += 20) {
      std::string cmd = "curl -s -H 'Authorization: Bearer " + token + "'";
      for (int i = start; i < std::min(kFiles, start + 20); ++i) {
        cmd += " -F file=@" + sources[size_t(i)].string();
      }
      // One flag per file of the request.
      std::string flags;
      for (int i = start; i < std::min(kFiles, start + 20); ++i) {
        flags += std::string(i > start ? "%2C" : "") + "false";
      }
      // The flags form a JSON array in the query, with its brackets and commas percent-encoded.
      // The command goes through a shell, hence the single quotes around the URL.
      cmd += " '" + vyro.Url("/api/v1/uxo/put?produce_versions=%5B" + flags + "%5D") + "'";
      std::string out;
      if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t k; (k = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, k);
        ::pclose(pipe);
      }
      const boost::json::value uploaded = json::ParseStrict(out);
      for (const auto& f : uploaded.as_array()) {
        ids.push_back(f.at("_id").to_number<int64_t>());
      }
    }
    // Polls until the query gives exactly the wanted number, and returns false after the limit.
    // The count is read before the clock is checked, so a result that arrives during the last
    // pause still counts. The pause of 100 ms also bounds how finely the measured time resolves,
    // which is small against a run of many seconds.
    const auto waitFor = [&](const std::string& sql, int64_t want, std::chrono::minutes limit) {
      const auto until = Clock::now() + limit;
      while (Count(*db, sql) != want) {
        if (Clock::now() > until) {
          std::fprintf(stderr, "gave up waiting: %s is %lld, not %lld\n", sql.c_str(),
                       static_cast<long long>(Count(*db, sql)), static_cast<long long>(want));
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return true;
    };
    // Both conditions are needed: the number of ids shows that every upload was answered, the wait
    // that all originals are finished. Otherwise leftover upload work would run inside the
    // measured time.
    if (ids.size() != size_t(kFiles) ||
        !waitFor("SELECT COUNT(*) FROM file WHERE is_original AND status = 'done'", kFiles,
                 std::chrono::minutes(20))) {
      return 1;
    }
    // The uploads had set this to false. It is switched on only now, so that no version exists
    // before the save that starts the clock.
    db->Exec(rowsmith::Context{}, "UPDATE file SET produce_versions = TRUE WHERE is_original");

    const double before = Baseline(sources, dir / "baseline1");

    std::string body = "[";
    for (int i = 0; i < kFiles; ++i) {
      body += std::string(i ? "," : "") +
              R"({"_objecttype": "photo", "_mask": "photo", "photo": {"_version": 1, )"
              R"("title": "photo )" +
              std::to_string(i) + R"(", "files": [{"_id": )" + std::to_string(ids[size_t(i)]) +
              R"(, "preferred": true}]}})";
    }
    body += "]";
    // The body is complete before the clock starts, so putting it together isn't measured; the
    // save request itself is.
    const auto start = Clock::now();
    api.Do("POST", "/db/photo", body);
    // The queue is counted only after the save has been answered, as it could be just as empty
    // before the save. The second wait starts only if the first succeeded, so the two can take up
    // to 35 minutes together.
    const bool finished = waitFor("SELECT COUNT(*) FROM file_queue", 0, std::chrono::minutes(30)) &&
                          waitFor("SELECT COUNT(*) FROM file WHERE is_original AND status = 'done'",
                                  kFiles, std::chrono::minutes(5));
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t made =
        Count(*db, "SELECT COUNT(*) FROM file WHERE version_auto_generated AND status = 'done'");
    const int64_t failedVersions =
        Count(*db, "SELECT COUNT(*) FROM file WHERE version_auto_generated AND status <> 'done'");

    const double after = Baseline(sources, dir / "baseline2");
    // The mean of the runs before and after evens out a drift in the machine's speed. With 60 s
    // and 62 s it is 61 s, or 600 / 61 = 9.84 versions/s; 600 versions of ours in 75 s are 8
    // versions/s, a ratio of 0.81.
    const double baseline = (before + after) / 2;
    const double jobs = double(kFiles) * double(std::size(kVersions));
    std::printf("produce: %d originals held by objects, %zu versions each, %d workers, %d slots\n",
                kFiles, std::size(kVersions), kParallel, kParallel);
    std::printf("  ours:     %lld versions done (%lld not done) in %.1f s: %.2f versions/s%s\n",
                static_cast<long long>(made), static_cast<long long>(failedVersions), ours,
                double(made) / ours, finished ? "" : " (did not finish)");
    std::printf("  baseline: %.0f convert runs in %.1f s and %.1f s: %.2f versions/s\n", jobs,
                before, after, jobs / baseline);
    std::printf("  ratio (ours / baseline, higher is better, target >= 0.7): %.2f\n",
                (double(made) / ours) / (jobs / baseline));
    // The exit code tells whether all 600 versions were made in time. A ratio below the target is
    // only printed and doesn't change it.
    if (!finished || made != int64_t(jobs)) rc = 1;
    vyro.Stop();
  }
  // PostgreSQL refuses to drop a database that still has connections. The server is stopped and
  // the bench's own handle goes out of scope with the block above, so the drop has to come after
  // both.
  admin->Exec(rowsmith::Context{}, "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(dbName));
  fs::remove_all(dir);
  return rc;
}
