// The object index job and the dependency walk of a save.
//
// Job: one job over 100,000 queued books (one mask, 20 text values, one
// link to a person) with maxMem 64 MB, on SQLite, sending every batch to
// the embedded engine's object index (created from the data model's
// mappings); the baseline is the engine's own bulk of the same documents,
// captured from the job in its batches. Three alternating pairs, medians;
// "of bare" is the baseline's time over the job's (target >= 0.33). The
// peak resident memory the first job adds is printed against 3 x maxMem.
//
// Walk: the dependents of one saved person that 99,499 persons link to
// three deep through a link of their standard display, on SQLite and (with
// VYRO_TEST_PG_DSN) PostgreSQL, against issuing the same recursive
// statements on the bare handle with the same inputs ("of bare" >= 0.67,
// i.e. at most 1.5 x the time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/bulk.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/object/index/index_job.h"
#include "api/object/model/object.h"
#include "api/object/store/dependents.h"
#include "api/object/store/object_list.h"
#include "api/objecttype/objecttype.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "db_env.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"

namespace indexdoc_bench {

using namespace vyro;
using global::Context;

// 1 + 46 + 2,116 + 97,336 makes 99,499. Person 99,500 is the one left over and links to 2,164, the
// first person of the last full level.
constexpr int kPersons = 99'500;  // 1, then 46 below it, 46 below each, 46 below each
constexpr int kFanOut = 46;
constexpr int kBooks = 100'000;
// Lies above the highest person id, so persons and books can share the object table's id range.
// The books take 100,001 to 200,000.
constexpr int kFirstBook = 100'001;
constexpr uint64_t kMaxMem = 64ull << 20;

// The data model and the context the job and the walk run in. The api ids set here (tables 1 and
// 2, columns 11 to 31, 41 and 42) are repeated as plain numbers in the SQL of the fill functions,
// so both have to change together.
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Context ctx;

  Model() {
    using namespace datamodel::testing;
    dm->Id = 9;
    auto& bookT = AddTable(*dm, "book", 1);
    auto& personT = AddTable(*dm, "person", 2);
    // The texts take the column ids 11 to 30, which leaves 31 for the author link. FillBooks
    // writes its values to 11 + k by the same rule.
    for (int c = 0; c < 20; ++c) AddColumn(bookT, "t" + std::to_string(c), "text", 11 + c);
    AddLink(bookT, "author", personT, 31);
    AddColumn(personT, "name", "text", 41);
    AddLink(personT, "friend", personT, 42);
    auto& person = AddMask(personT, "person", 201, true);
    AddField(person, *personT.ColumnByApiId(41)).StandardOrder = 1;
    // The friend link is part of a person's standard display and shows the linked person through
    // the same mask. A changed person therefore affects those who link to it, then those who link
    // to them, which is the chain the walk has to follow.
    auto& friendF = AddField(person, *personT.ColumnByApiId(42));
    friendF.StandardOrder = 2;
    friendF.LinkMask = &person;
    auto& book = AddMask(bookT, "book", 101, true);
    for (int c = 0; c < 20; ++c) {
      auto& f = AddField(book, *bookT.ColumnByApiId(11 + c));
      f.SearchExpert = true;
      // Only the first text is in the standard display and the full text; the other 19 are just
      // searchable in the expert search.
      if (c == 0) {
        f.StandardOrder = 1;
        f.SearchFulltext = true;
      }
    }
    auto& author = AddField(book, *bookT.ColumnByApiId(31));
    author.LinkMask = &person;
    author.SearchExpert = true;
    dm->Enrich(Context());
    objecttype::ObjecttypeList ots;
    for (int64_t api : {1, 2}) {
      auto ot = std::make_shared<objecttype::Objecttype>();
      ot->ApiId = api;
      ot->Version = 1;
      ot->Table = dm->TableByApiId(api);
      ots.push_back(ot);
    }
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::LanguageConfig de;
    de.Language = loca::LanguageTag::Make("de-DE");
    bc->DatabaseLanguages = {de};
    bc->FrontendLanguages = {loca::LanguageTag::Make("de-DE")};
    ctx =
        ots.Context(datamodel::ContextCurrent(Context(), dm)).With(baseconfig::kBaseConfigKey, bc);
  }
};

// Returns a mutable reference because main later replaces ctx with one that also carries the
// system configuration.
Model& M() {
  static Model m;
  return m;
}

// Opens a statement with a table n holding from to to, both included; the caller appends the
// INSERT that selects from it. Numbers(2, 5) yields 2, 3, 4 and 5. The first number is produced
// even if to is smaller.
std::string Numbers(int from, int to) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
         " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) + ") ";
}

// Person i > 1 links to person (i - 2) / 46 + 1 in its friend column.
std::string FillPersons() {
  // Seeds one person and one book. The bulk inserts copy the data model, owner and creation time
  // from these two rows, so the rows must exist before the rest is filled.
  std::string sql = setup::testing::ObjectRows({{1, 1, 2}, {kFirstBook, kFirstBook, 1}});
  // Brings the seed rows to version 1, the version that the generated objects have and that the
  // links name in linked_version.
  sql += "UPDATE object SET version = 1;";
  sql += Numbers(2, kPersons) +
         "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
         "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
         "comment_deleted, uuid) SELECT i, o.datamodel_id, 2, i, 1, FALSE, TRUE, i, "
         "o.owner_user_id, o.created_at, '', '', 'u' || i FROM n, object o WHERE o.id = 1;";
  // Texts take the even value ids and links the odd ones, so the two inserts can't collide. The
  // highest is 199,001 for person 99,500, below the 1,000,000 at which the book values begin.
  sql +=
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text) SELECT id * "
      "2, id, 9, 41, 1, 'person ' || id FROM object WHERE table_api_id = 2;";
  // The integer division groups 46 persons under each parent: 2 to 47 link to 1, and 48 is the
  // first to link to 2. Person 1 is left out and so is the root.
  sql +=
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, "
      "linked_system_object_id, linked_version) SELECT id * 2 + 1, id, 9, 42, 3, (id - 2) / " +
      std::to_string(kFanOut) + " + 1, 1 FROM object WHERE table_api_id = 2 AND id > 1;";
  return sql;
}

// Books with 20 texts and a link to a person of the third level.
std::string FillBooks() {
  // Starts one after the seed book, which FillPersons has already inserted and whose columns are
  // copied here.
  std::string sql =
      Numbers(kFirstBook + 1, kFirstBook + kBooks - 1) +
      "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
      "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
      "comment_deleted, uuid) SELECT i, o.datamodel_id, 1, i, 1, FALSE, TRUE, i, "
      "o.owner_user_id, o.created_at, '', '', 'u' || i FROM n, object o WHERE o.id = " +
      std::to_string(kFirstBook) + ";";
  // Each book owns 21 consecutive value ids, 20 for the texts and the last for the link. Book
  // 100,001 gets 3,100,021 to 3,100,040 for texts and 3,100,041 for the link; the next book begins
  // at 3,100,042.
  sql +=
      "WITH RECURSIVE c(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM c WHERE k < 19) INSERT "
      "INTO value (id, object_id, datamodel_id, column_api_id, type, text) SELECT 1000000 + "
      "o.id * 21 + c.k, o.id, 9, 11 + c.k, 1, 'text ' || c.k || ' of book ' || o.id || "
      "' with some more words in it' FROM object o, c WHERE o.table_api_id = 1;";
  // Spreads the books over the 1,000 persons 50,000 to 50,999, so 100 books share each author.
  // Book 100,001 links to person 50,001.
  sql +=
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, "
      "linked_system_object_id, linked_version) SELECT 1000000 + id * 21 + 20, id, 9, 31, 3, "
      "50000 + id % 1000, 1 FROM object WHERE table_api_id = 1;";
  return sql;
}

// Fills each database once: the schema, then the persons, then the books, which depend on a row
// the persons' script inserts.
struct Env : bench::DbEnv {
  Env()
      : DbEnv(
            "indexdoc", [](database::ConfigDB&, bool) {},
            [](rowsmith::DB& db, bool pg) {
              db.Exec(rowsmith::Context{}, setup::testing::SchemaScript(pg));
              db.Exec(rowsmith::Context{}, FillPersons());
              // The job is measured on SQLite only, so PostgreSQL is spared the two million text
              // values.
              if (!pg) db.Exec(rowsmith::Context{}, FillBooks());
            }) {}
};

// The highest resident size since the process started, in KiB on Linux. It never falls, so a
// later, smaller run can't be measured with it.
long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The second number in statm is the resident size in pages; with pages of 4096 bytes it is
// multiplied by 4 to give KiB. An unreadable file gives 0.
long RssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Follows type 7 links downwards from the given ids through all levels. UNION drops ids already
// found, which also ends the recursion if links form a circle. The starting ids appear in the
// result only if a link leads back to them.
constexpr const char* kDescendants =
    "WITH RECURSIVE tree(sid) AS (SELECT system_object_id FROM value_latest WHERE type = 7 AND "
    "linked_version IS NOT NULL AND linked_system_object_id IN ? UNION SELECT "
    "v.system_object_id FROM value_latest v JOIN tree t ON v.linked_system_object_id = t.sid "
    "WHERE v.type = 7 AND v.linked_version IS NOT NULL) SELECT sid FROM tree";

// The statements of the walk, issued on the bare handle in the order and
// with the inputs of FindSystemObjectIdsToIndex for one object without
// parent.
std::vector<int64_t> RawWalk(int64_t sid, const std::vector<int64_t>& standard) {
  rowsmith::DB& db = *global::G().DB;
  const rowsmith::Context rc{};
  // Runs one statement and collects its single id column. A vector argument fills the list of an
  // IN.
  auto q = [&](const char* sql, rowsmith::Args args) {
    std::vector<int64_t> out;
    db.Query(rc, out, sql, args);
    return out;
  };
  const std::vector<int64_t> s{sid};
  const std::vector<int64_t> c = q(kDescendants, {s});
  std::vector<int64_t> tables =
      q("SELECT DISTINCT api_id FROM \"table\" WHERE hierarchical OR polyhierarchical", {});
  // Keeps the IN list from being empty; no table has this id, so the condition simply matches
  // nothing. none below does the same for the columns.
  if (tables.empty()) tables.push_back(-1);
  std::vector<int64_t> cs = c;
  cs.insert(cs.end(), s.begin(), s.end());
  const std::vector<int64_t> none{-1};
  // Goes the opposite way to kDescendants: from the object and its descendants up to what they
  // link to, limited to type 7 links in hierarchical tables. The column condition gets only -1 and
  // so adds nothing.
  const std::vector<int64_t> r = q(
      "WITH RECURSIVE walk(sid) AS (SELECT linked_system_object_id FROM value_latest WHERE "
      "linked_version IS NOT NULL AND system_object_id IN ? AND ((type = 7 AND table_api_id IN ?) "
      "OR column_api_id IN ?) UNION SELECT v.linked_system_object_id FROM value_latest v JOIN walk "
      "w ON v.system_object_id = w.sid WHERE v.linked_version IS NOT NULL AND ((v.type = 7 AND "
      "v.table_api_id IN ?) OR v.column_api_id IN ?)) SELECT sid FROM walk",
      {cs, tables, none, tables, none});
  std::vector<int64_t> csr = cs;
  csr.insert(csr.end(), r.begin(), r.end());
  // Finds the objects that link to any id so far. The first step accepts a link in any column, the
  // later ones only in a standard column, since beyond the direct link a change shows only through
  // the standard display. From person 1 this gives 2 to 47, then 48 to 2,163, and so on.
  const std::vector<int64_t> l =
      q("WITH RECURSIVE walk(sid) AS (SELECT system_object_id FROM value_latest WHERE "
        "linked_version IS NOT NULL AND column_api_id IS NOT NULL AND linked_system_object_id IN ? "
        "UNION SELECT v.system_object_id FROM value_latest v JOIN walk w ON "
        "v.linked_system_object_id = w.sid WHERE v.linked_version IS NOT NULL AND v.column_api_id "
        "IN ?) SELECT sid FROM walk",
        {csr, standard});
  std::vector<int64_t> lr = l;
  lr.insert(lr.end(), r.begin(), r.end());
  // One step up only: the direct type 7 targets of everything in lr. Their descendants are then
  // fetched together with those of lr.
  const std::vector<int64_t> parents =
      q("SELECT DISTINCT linked_system_object_id FROM value_latest WHERE type = 7 AND "
        "linked_version IS NOT NULL AND system_object_id IN ?",
        {lr});
  std::vector<int64_t> lrq = lr;
  lrq.insert(lrq.end(), parents.begin(), parents.end());
  const std::vector<int64_t> d = q(kDescendants, {lrq});
  // Duplicates between the two lists stay in, so the size counts rows and may be above the number
  // of distinct ids.
  std::vector<int64_t> all = l;
  all.insert(all.end(), d.begin(), d.end());
  return all;
}

// The object carries nothing but its system object id. The walk runs in a read transaction, and
// only the number of ids found is returned.
size_t OursWalk(int64_t sid) {
  return database::ExecReadTX(M().ctx, [&](database::Tx& tx) {
    auto o = std::make_shared<object::Object>();
    o->SystemObjectId = sid;
    return object::FindSystemObjectIdsToIndex(tx, {o}, true).size();
  });
}

}  // namespace indexdoc_bench

int main(int argc, char** argv) {
  using namespace indexdoc_bench;
  benchmark::Initialize(&argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  const auto filling = std::chrono::steady_clock::now();
  Env env;
  std::printf("filled in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - filling).count());
  bench::Paired paired;

  // The walk.
  std::vector<int64_t> standard = M().dm->GetStandardColApiIds();
  // The same guard against an empty IN list as in RawWalk. The vector is captured by reference and
  // must live until paired.Run at the end of main.
  standard.push_back(-1);
  for (const bool pg : {false, true}) {
    if (pg && env.pgDsn.empty()) continue;
    pg ? env.UsePg() : env.UseSqlite();
    // One untimed run of each side prints how much it finds, so a reader can see whether the two
    // timings cover like amounts of work.
    const size_t ours = OursWalk(1), raw = RawWalk(1, standard).size();
    std::printf("%s walk: ours finds %zu ids, the raw statements %zu rows\n", pg ? "pg" : "sqlite",
                ours, raw);
    paired.Add(
        std::string("dependency_walk/") + (pg ? "pg" : "sqlite") + "/99,500 linked 3 deep", 1,
        "save", 1.0 / 1.5,
        [&env, pg] {
          // Selected on every call, because the cases run only at the end of main, when the job
          // has left SQLite selected, and the two databases take turns.
          pg ? env.UsePg() : env.UseSqlite();
          benchmark::DoNotOptimize(OursWalk(1));
        },
        [&env, pg, &standard] {
          pg ? env.UsePg() : env.UseSqlite();
          benchmark::DoNotOptimize(RawWalk(1, standard));
        });
  }

  // The job, on SQLite; the bulk sends read the system configuration.
  env.UseSqlite();
  // Replaces the shared context, so the walks timed at the end run with the system configuration
  // as well.
  M().ctx = systemconfig::Config().Context(M().ctx);
  global::G().Config.Section(indexer::kElasticSection).MaxMem = datasize::ByteSize(kMaxMem);
  const std::filesystem::path engineDir = env.dir / "engine";
  std::filesystem::create_directories(engineDir);
  elastic::TransportOptions t;
  t.addresses = {"embedded:" + engineDir.string()};
  auto es = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
  std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json");
  std::string settings((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The index is created with the model's mappings before any document is sent, so the engine
  // doesn't have to derive field types from the first documents.
  const boost::json::object create{{"settings", json::ParseStrict(settings)},
                                   {"mappings", json::Encode(datamodel::ObjectMappings(M().ctx))}};
  const auto created = es->Request(Context(), "PUT", "/objects", json::Write(create));
  if (created.status != 200) {
    std::fprintf(stderr, "index: %s\n", created.body.c_str());
    return 1;
  }
  std::vector<int64_t> ids;
  for (int i = 0; i < kBooks; ++i) ids.push_back(kFirstBook + i);
  const indexer::SuccessCallback ok = [](const Context&, const std::string&,
                                         const indexer::IndexDoc&) {};
  // A refused document is reported but doesn't stop the run, and it still counts in the documents
  // per second.
  const indexer::ErrorCallback failed = [](const Context&, const std::string&,
                                           const indexer::IndexDoc& d, const base::Error& e) {
    std::fprintf(stderr, "refused %s: %s\n", d.DocID.c_str(), e.what());
  };
  auto send = [&](const Context& c, int, const indexer::IndexDocList& docs) {
    indexer::IndexDocs(*es, c, "objects", docs, ok, failed);
  };
  // The job alone first (documents built and dropped): the memory it
  // holds, apart from the in-process engine's.
  size_t batches = 0, largest = 0;
  // Keeps no document, so the growth measured around this run is the job's own.
  const indexer::IndexJobFunc drop = [&](const Context&, int, const indexer::IndexDocList& d) {
    ++batches;
    largest = std::max(largest, d.size());
  };
  const long rssBefore = RssKb();
  auto started = std::chrono::steady_clock::now();
  const indexer::IndexDocsStat st = object::CreateObjIndexJobs(M().ctx, ids, 0, drop);
  const double alone =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The peak covers the whole process, the filling included, while rssBefore is the size just
  // before the job. The difference is therefore an upper bound for what the job added.
  const long grownMb = (PeakRssKb() - rssBefore) / 1024;
  std::printf(
      "job without engine: %llu documents, %.1f MB in %zu batches (largest %zu documents), %.0f "
      "documents/s; peak resident memory grew %ld MB, limit 3 x maxMem = %llu MB: %s\n",
      static_cast<unsigned long long>(st.TotalCount), st.TotalBytes / 1048576.0, batches, largest,
      st.TotalCount / alone, grownMb, static_cast<unsigned long long>(3 * kMaxMem >> 20),
      grownMb <= static_cast<long>(3 * kMaxMem >> 20) ? "met" : "MISSED");
  // This first run puts the documents into the index, so in the timed pairs below both sides write
  // over existing ones.
  started = std::chrono::steady_clock::now();
  object::CreateObjIndexJobs(M().ctx, ids, 0, send);
  const double first =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("job into the engine, first run: %.0f documents/s; peak resident memory %ld MB\n",
              st.TotalCount / first, PeakRssKb() / 1024);

  // Filled only after the last memory figure is printed, since it holds every batch until the end
  // of main.
  std::vector<indexer::IndexDocList> captured;
  object::CreateObjIndexJobs(
      M().ctx, ids, 0,
      [&](const Context&, int, const indexer::IndexDocList& d) { captured.push_back(d); });
  auto ours = [&] { object::CreateObjIndexJobs(M().ctx, ids, 0, send); };
  // Sends the same batches through the same bulk function, so the difference to ours is the
  // loading and rendering of the objects.
  auto bare = [&] {
    for (const auto& batch : captured)
      indexer::IndexDocs(*es, M().ctx, "objects", batch, ok, failed);
  };
  std::vector<double> o, b, r;
  for (int i = 0; i < 3; ++i) {
    double ot, bt;
    // The order changes from pair to pair, so a slow drift of the machine doesn't always burden
    // the same side.
    if (i % 2 == 0) {
      ot = bench::SecondsOfCall(ours);
      bt = bench::SecondsOfCall(bare);
    } else {
      bt = bench::SecondsOfCall(bare);
      ot = bench::SecondsOfCall(ours);
    }
    // The bulk's time over the job's: 20 s against 50 s gives 0.40, which meets the target.
    o.push_back(ot), b.push_back(bt), r.push_back(bt / ot);
  }
  // The median of the three pair ratios, so it can differ slightly from the quotient of the two
  // printed rates.
  const double ratio = bench::Median(r);
  std::printf("load: %s\n", bench::LoadAverage().c_str());
  std::printf(
      "job/sqlite/100,000 books x 20 values, 1 link: ours %.0f docs/s, engine bulk alone %.0f "
      "docs/s, of bare %.2f (target >= 0.33: %s)\n",
      st.TotalCount / bench::Median(o), st.TotalCount / bench::Median(b), ratio,
      ratio >= 0.33 ? "met" : "MISSED");
  paired.Run();
  return 0;
}
