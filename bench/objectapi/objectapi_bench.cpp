// bench/objectapi: object saves over HTTP, POST "/api/v1/db/item", in
// batches of 1, 100 and 1,000 new objects (six text values of three words
// each from a Zipf vocabulary of 5,000 words, one link to a stored object,
// one tag), on SQLite and PostgreSQL, in objects/s.
//
// Ours: the real listener with the API road (request wrapper, middleware,
// session from a bearer token of the server's own password grant) and the
// save endpoint, which decodes, checks, saves, reloads and renders the
// objects in its write transaction.
// The baseline: the rows that a captured save of the same batch wrote
// (object, value, term-link, tag, index-queue and event rows) inserted by
// the raw driver in one transaction per batch and committed: one COPY per
// table through libpq (as the save's bulk writes on PostgreSQL), multi-row
// INSERTs with bound values through sqlite3 (as on SQLite); removed again
// untimed.
//
// Then the list, GET "/api/v1/db/item/item/list" (format "full", limit
// 1000), over VYRO_BENCH_LIST_OBJECTS (100,000; 0 skips it) items (the
// saved ones are removed first), for three readers: one who may read all, one
// who owns every tenth item and one who owns every hundredth; the endpoint
// reads pages of 1,000 until it kept 1,000 (1, 10 and 100 pages), checking
// the rights of a page before it reads the values of its readable objects.
// The baseline: the raw driver reads the same pages of object rows (the
// row ids of a page, then its rows) and the value rows of the objects the
// answer holds (the reader's) in one read transaction. Medians of VYRO_BENCH_LIST_ROUNDS
// (3), alternating; the figure is our time over the baseline's, target
// <= 3. VYRO_BENCH_LIST_PERCENTS ("100,10,1") chooses the readers.
//
// Server threads on VYRO_BENCH_SERVER_CORES (1,2), the client (and the
// baseline's client side) on VYRO_BENCH_CLIENT_CORES (3,4); ours and the
// baseline alternate, medians of VYRO_BENCH_ROUNDS (7) samples. The figure
// is our rate as a share of the baseline's (baseline time over ours),
// target >= 0.2. PostgreSQL: a fresh database in the cluster of
// VYRO_TEST_PG_DSN (scripts/test-servers); without it the PostgreSQL half
// is reported as missing. VYRO_BENCH_BATCHES ("1,100,1000") chooses the
// batch sizes; VYRO_BENCH_STATEMENTS set prints first the
// statements of one save of one object, and the number of statements of one
// list call of each reader (profiling).
#include <crypt.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/datamodel/commit.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/indexer/elastic_config.h"
#include "api/user/password.h"
#include "api/user/user.h"
#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "crypto/base64.h"
#include "db/setup/setup.h"
#include "db/systemconfig/systemconfig.h"
#include "http/client/httpclient.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"
#include "server/apiserver/server.h"
#include "server/dbapi/endpoints.h"
#include "server/oauth/server_config.h"

#include "paired.h"
#include "raw_rows.h"
#include "wrk.h"

namespace objectapi_bench {

namespace fs = std::filesystem;
using namespace vyro;

const std::string kServerCores = bench::Env("VYRO_BENCH_SERVER_CORES", std::string("1,2"));
const std::string kClientCores = bench::Env("VYRO_BENCH_CLIENT_CORES", std::string("3,4"));
constexpr double kTarget = 0.2;
constexpr double kListTarget = 3;
constexpr int kVocabulary = 5000;

// item (1): c1..c6 (texts), target (a link to target); tags. target (2):
// name.
const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 2,
  "max_column_id": 21, "tables": [
  {"name": "target", "table_id": 2, "columns": [
    {"kind": "column", "name": "name", "type": "string", "column_id": 21}]},
  {"name": "item", "table_id": 1, "has_tags": true, "columns": [
    {"kind": "column", "name": "c1", "type": "text", "column_id": 1},
    {"kind": "column", "name": "c2", "type": "text", "column_id": 2},
    {"kind": "column", "name": "c3", "type": "text", "column_id": 3},
    {"kind": "column", "name": "c4", "type": "text", "column_id": 4},
    {"kind": "column", "name": "c5", "type": "text", "column_id": 5},
    {"kind": "column", "name": "c6", "type": "text", "column_id": 6},
    {"kind": "column", "name": "target", "type": "link", "column_id": 7}],
   "foreign_keys": [{"columns": [{"column_id": 7}],
     "referenced_table": {"table_id": 2, "columns": [{"auto_column_primary_key": true}]}}]}]})";

const char* kMasks = R"({"max_mask_id": 0, "masks": [
  {"name": "target", "table_id": 2, "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}}]},
  {"name": "item", "table_id": 1, "is_preferred": true,
   "system_fields": {"tags": {"output": {"mode": "show"}, "edit": {"mode": "edit"}}},
   "fields": [
    {"kind": "field", "column_id": 1, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}, "search": {"fulltext": true}},
    {"kind": "field", "column_id": 2, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 3, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 4, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 5, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 6, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "link", "column_id": 7, "mask_id": "PREFERRED", "inline": "standard",
     "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})";

// The raw drivers and the capture of a save (raw_rows.h).
using bench::Capture;
using bench::CaptureSave;
using bench::Cell;
using bench::Marks;
using bench::Raw;
using bench::RawPg;
using bench::RawSqlite;
using bench::Rows;

// ---- the batches ------------------------------------------------------------

// Word ranks drawn from a Zipf distribution (s = 1) over the vocabulary.
class Zipf {
 public:
  Zipf() {
    double sum = 0;
    for (int k = 1; k <= kVocabulary; ++k) cdf_.push_back(sum += 1.0 / k);
    for (double& c : cdf_) c /= sum;
  }
  int Next() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
  std::mt19937_64 rng_{42};
};

std::string Batch(int n, Zipf& words) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    body += i ? "," : "";
    body += R"({"_objecttype":"item","_mask":"item","_tags":[{"_id":1}],"item":{"_version":1)";
    for (int c = 1; c <= 6; ++c) {
      body += ",\"c" + std::to_string(c) + "\":\"";
      for (int w = 0; w < 3; ++w) body += (w ? " w" : "w") + std::to_string(words.Next());
      body += "\"";
    }
    body += R"(,"target":{"_objecttype":"target","_mask":"target","target":{"_id":1}}}})";
  }
  return body + "]";
}

// ---- one database ------------------------------------------------------------

std::string BcryptOf(const std::string& secret) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  crypt_data data{};
  return crypt_r(secret.c_str(), salt, &data);
}

struct Result {
  int n = 0;
  double ours = 0, base = 0, ratio = 0;  // objects/s, objects/s, base time over ours
  size_t rows = 0;
  std::string tables;  // rows per table of the captured save
};

// One reader of the list: the share of objects they may read, the medians
// of ours and of the raw reads, in milliseconds.
struct ListResult {
  int percent = 0, pages = 0;
  double ours = 0, base = 0, ratio = 0;  // ours over base
};

struct Results {
  std::vector<Result> saves;
  std::vector<ListResult> lists;
};

// Sets the database up for the driver, serves the API and runs the batches.
Results RunDatabase(const std::string& driver, const std::string& dsn, const fs::path& dir) {
  global::Global& g = global::G();
  auto& db = g.Config.Section(database::kDBSection);
  db.Driver = driver;
  db.DSN = dsn;
  const global::Context root;
  setup::InitIndexDatabaseStorage(root, g, nullptr);
  database::ConnectDatabase(g, root);

  database::ExecWriteTX(root, [](database::Tx& tx) {
    auto head = datamodel::LoadDatamodelHead(tx);
    datamodel::testing::ApplySchema(*head, json::ParseStrict(kSchema));
    datamodel::testing::ApplyMasks(*head, json::ParseStrict(kMasks));
    head->Save(tx);
  });
  database::ExecWriteTX(root, [](database::Tx& tx) {
    datamodel::CommitOpts opts;
    opts.Confirm = true;
    datamodel::LoadDatamodelHead(tx)->Commit(tx, opts);
  });
  user::UserRow u;
  u.Id = 1000;
  u.OwnerUserId = 1000;
  u.Version = 1;
  u.Type = "ambrel";
  u.UUID = "bench-root";
  u.Login = "bench";
  u.Password = user::hashPassword("sha-512-crypt", "bench pw");
  u.CreatedAt = u.UpdatedAt =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  database::ExecWriteTX(root, [&](database::Tx& tx) {
    tx.Insert("user", u);
    // The readers of the list: 1001 may read every item, 1002 and 1003
    // read the items they own.
    for (int64_t id : {1001, 1002, 1003}) {
      user::UserRow reader = u;
      reader.Id = id;
      reader.OwnerUserId = 1000;
      reader.UUID = "bench-reader-" + std::to_string(id);
      reader.Login = "reader" + std::to_string(id);
      tx.Insert("user", reader);
      tx.Exec(
          "INSERT INTO \"right\" (id, created_at, position, objecttype_id, sticky, active, rights, "
          "who_user_id) VALUES (?, CURRENT_TIMESTAMP, ?, 1, FALSE, TRUE, ?, ?)",
          {id, id, std::string(id == 1001 ? R"({"mask":{},"read":{}})" : R"({"mask":{}})"), id});
    }
    tx.Exec(R"(UPDATE "user" SET system_rights = '{"system.root":{}}' WHERE id = 1000)");
    tx.Exec(
        "INSERT INTO taggroup (id, created_at, displayname, type) VALUES (1, CURRENT_TIMESTAMP, "
        "'{}', 'checkbox')");
    tx.Exec(
        "INSERT INTO tag (id, created_at, taggroup_id, displayname, description, type, "
        "displaytype, frontend_prefs, enabled) VALUES (1, CURRENT_TIMESTAMP, 1, '{}', '{}', "
        "'individual', '', '{}', TRUE)");
  });
  systemconfig::IncCacheID();

  shutdown::Handler sh;
  std::shared_ptr<apiserver::Server> api = apiserver::Server::NewServer(g, sh);
  auto& oauth2 = g.Config.Section(oauth::kOAuth2ServerSection);
  oauth2.SigningSecret = std::string(32, 'b');
  oauth2.Clients["bench"].Secret = BcryptOf("bench secret");
  api->APIRoutes = [](apiserver::Server&, http::Router& v1) { dbapi::RegisterDbRoutes(v1); };
  http::Handler full = api->ServeAPI();
  api->SetLocalStatus("");
  http::engine::Options o;
  o.IoThreads = 2;
  o.Workers = 4;
  http::engine::Server ours(o, full);
  ours.Listen("127.0.0.1:0");
  bench::Cores::Bind(kServerCores);
  ours.Start();
  bench::Cores::Bind(kClientCores);
  const std::string base = "http://127.0.0.1:" + std::to_string(ours.Port());

  http::client::Client client;
  auto login = [&](const std::string& name) {
    http::client::Request r;
    r.Method = "POST";
    r.Url = base + "/api/oauth2/token";
    r.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization", "Basic " + crypto::Base64Std("bench:bench%20secret")}};
    r.Body = "grant_type=password&username=" + name + "&password=bench+pw&scope=read+write";
    http::client::Response resp = client.Do(r);
    if (resp.Status != 200) {
      throw std::runtime_error("password grant failed: " + std::to_string(resp.Status) + " " +
                               resp.Body);
    }
    return std::string(json::ParseStrict(resp.Body).as_object().at("access_token").as_string());
  };
  const std::string token = login("bench");
  auto post = [&](const std::string& body, const char* objecttype = "item") {
    http::client::Request r;
    r.Method = "POST";
    r.Url = base + "/api/v1/db/" + objecttype;
    r.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    r.Body = body;
    http::client::Response resp = client.Do(r);
    if (resp.Status != 200) {
      throw std::runtime_error("save failed: " + std::to_string(resp.Status) + " " +
                               resp.Body.substr(0, 500));
    }
  };
  post(R"([{"_objecttype":"target","_mask":"target","target":{"_version":1,"name":"t"}}])",
       "target");

  if (std::getenv("VYRO_BENCH_STATEMENTS") != nullptr) {
    // The statements of one save of one object, for profiling.
    post(Batch(1, *std::make_unique<Zipf>()));
    int count = 0;
    for (auto* h : {g.DB.get(), g.DB2.get()}) {
      if (h == nullptr) continue;
      h->DebugExec = h->DebugQuery = true;
      h->DebugLog = [&count](std::string_view line) {
        ++count;
        std::fprintf(stderr, "SQL %.*s\n", static_cast<int>(std::min<size_t>(line.size(), 300)),
                     line.data());
      };
    }
    Zipf w;
    post(Batch(1, w));
    for (auto* h : {g.DB.get(), g.DB2.get()}) {
      if (h == nullptr) continue;
      h->DebugExec = h->DebugQuery = false;
      h->DebugLog = nullptr;
    }
    std::printf("  %s: %d statement lines for one save of one object\n", driver.c_str(), count);
  }
  std::unique_ptr<Raw> raw;
  if (driver == "postgres") {
    raw = std::make_unique<RawPg>(dsn);
  } else {
    raw = std::make_unique<RawSqlite>(dsn);
  }
  Zipf words;
  std::vector<Result> out;
  const int rounds = std::max(1, bench::Env("VYRO_BENCH_ROUNDS", 7));
  const std::string batches = bench::Env("VYRO_BENCH_BATCHES", std::string("1,100,1000"));
  for (int n : bench::Cores::Parse(batches)) {
    // Calls per sample, so that a sample of small batches lasts long enough.
    const int calls = n == 1 ? 50 : n == 100 ? 3 : 1;
    // Warm-up (the words become known terms), then the captured save.
    post(Batch(n, words));
    const auto marks = Marks(*raw);
    const std::string sample = Batch(n, words);
    post(sample);
    const Capture cap = CaptureSave(*raw, marks);
    // The captured rows are inserted again under the same ids; the
    // captured ones leave first.
    raw->Exec(cap.cleanup);
    raw->Tidy();
    Result res;
    res.n = n;
    for (const Rows& r : cap.tables) {
      res.rows += r.rows.size();
      res.tables +=
          (res.tables.empty() ? "" : ", ") + r.table + " " + std::to_string(r.rows.size());
    }
    std::vector<std::string> bodies;
    for (int i = 0; i < rounds * calls; ++i) bodies.push_back(Batch(n, words));
    std::vector<double> o, b, ratio;
    size_t next = 0;
    auto oursSample = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      for (int c = 0; c < calls; ++c) post(bodies[next++]);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    auto baseSample = [&] {
      double total = 0;
      for (int c = 0; c < calls; ++c) {
        const auto t0 = std::chrono::steady_clock::now();
        raw->Exec("BEGIN");
        for (const Rows& r : cap.tables) raw->Insert(r);
        raw->Exec("COMMIT");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        raw->Exec(cap.cleanup);
        raw->Tidy();
      }
      return total;
    };
    for (int i = 0; i < rounds; ++i) {
      double ot, bt;
      if (i % 2 == 0) {
        ot = oursSample();
        bt = baseSample();
      } else {
        bt = baseSample();
        ot = oursSample();
      }
      o.push_back(ot), b.push_back(bt), ratio.push_back(bt / ot);
    }
    const double objects = static_cast<double>(n) * calls;
    res.ours = objects / bench::Median(o);
    res.base = objects / bench::Median(b);
    res.ratio = bench::Median(ratio);
    out.push_back(res);
  }
  Results results;
  results.saves = std::move(out);
  const int listObjects = bench::Env("VYRO_BENCH_LIST_OBJECTS", 100000);
  if (listObjects > 0) {
    // Only the list's items: listObjects of them, of which every tenth
    // (offset 5) belongs to reader 1002 and every hundredth to 1003.
    raw->Exec("DELETE FROM object WHERE table_api_id = 1");
    raw->Tidy();
    for (int from = 0; from < listObjects; from += 1000) {
      std::string body = "[";
      for (int i = from; i < std::min(listObjects, from + 1000); ++i) {
        const int owner = i % 100 == 0 ? 1003 : i % 10 == 5 ? 1002 : 1000;
        body += i > from ? "," : "";
        body += R"({"_objecttype":"item","_mask":"item","_tags":[{"_id":1}],)"
                R"("_owner":{"_basetype":"user","user":{"_id":)" +
                std::to_string(owner) + R"(}},"item":{"_version":1)";
        for (int c = 1; c <= 6; ++c) {
          body += ",\"c" + std::to_string(c) + "\":\"w" + std::to_string(words.Next()) + " w" +
                  std::to_string(words.Next()) + "\"";
        }
        body += R"(,"target":{"_objecttype":"target","_mask":"target","target":{"_id":1}}}})";
      }
      post(body + "]");
    }
    if (driver == "postgres") raw->Exec("ANALYZE");
    // For a profiler attached to the list's calls only.
    std::fprintf(stderr, "%s: the list's %d items are stored\n", driver.c_str(), listObjects);
    const int listRounds = std::max(1, bench::Env("VYRO_BENCH_LIST_ROUNDS", 3));
    const std::vector<int> percents =
        bench::Cores::Parse(bench::Env("VYRO_BENCH_LIST_PERCENTS", std::string("100,10,1")));
    for (const auto& [reader, percent] :
         std::vector<std::pair<int, int>>{{1001, 100}, {1002, 10}, {1003, 1}}) {
      if (std::find(percents.begin(), percents.end(), percent) == percents.end()) continue;
      const std::string readerToken = login("reader" + std::to_string(reader));
      ListResult lr;
      lr.percent = percent;
      // The endpoint reads pages of 1000 until 1000 readable items are kept
      // or a page comes back short.
      lr.pages = std::min((listObjects + 999) / 1000, 100 / percent);
      auto oursCall = [&] {
        http::client::Request r;
        r.Url = base + "/api/v1/db/item/item/list";
        r.Headers = {{"Authorization", "Bearer " + readerToken}};
        const auto t0 = std::chrono::steady_clock::now();
        http::client::Response resp = client.Do(r);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (resp.Status != 200) {
          throw std::runtime_error("list failed: " + std::to_string(resp.Status) + " " +
                                   resp.Body.substr(0, 300));
        }
        return ms;
      };
      // The same object rows, page by page, and the value rows of the
      // objects the answer holds (the reader's), as the endpoint reads them.
      const std::string readerId = std::to_string(reader);
      auto baseCall = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        raw->Exec("BEGIN");
        size_t cells = 0;
        for (int page = 0; page < lr.pages; ++page) {
          // The page by its row ids first: SELECT * with the OFFSET would
          // read every skipped row in full (SQLite does), which the
          // endpoint does not.
          Rows pageRows = raw->Query(
              "object",
              "SELECT id FROM object WHERE table_api_id = 1 AND latest_version = TRUE ORDER BY "
              "system_object_id, version LIMIT 1000 OFFSET " +
                  std::to_string(page * 1000));
          if (pageRows.rows.empty()) break;
          std::string pageIds;
          for (const auto& row : pageRows.rows) {
            pageIds += (pageIds.empty() ? "" : ",") + row[0].text;
          }
          Rows objects = raw->Query("object", "SELECT * FROM object WHERE id IN (" + pageIds +
                                                  ") ORDER BY system_object_id, version");
          const size_t owner = static_cast<size_t>(
              std::find(objects.columns.begin(), objects.columns.end(), "owner_user_id") -
              objects.columns.begin());
          if (owner == objects.columns.size()) throw std::runtime_error("no owner_user_id");
          std::string ids;
          for (const auto& row : objects.rows) {
            if (reader != 1001 && row[owner].text != readerId) continue;
            ids += (ids.empty() ? "" : ",") + row[0].text;
          }
          if (ids.empty()) continue;
          Rows values = raw->Query(
              "value", "SELECT * FROM value WHERE object_id IN (" + ids + ") ORDER BY id ASC");
          cells += objects.rows.size() * objects.columns.size() +
                   values.rows.size() * values.columns.size();
        }
        raw->Exec("COMMIT");
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (cells == 0) throw std::runtime_error("the raw reads found nothing");
        return ms;
      };
      if (std::getenv("VYRO_BENCH_STATEMENTS") != nullptr) {
        // The statements of one list call (profiling).
        int count = 0;
        for (auto* h : {g.DB.get(), g.DB2.get()}) {
          if (h == nullptr) continue;
          h->DebugExec = h->DebugQuery = true;
          h->DebugLog = [&count](std::string_view line) {
            if (line.find(" SQL:") != std::string_view::npos) ++count;
          };
        }
        oursCall();
        for (auto* h : {g.DB.get(), g.DB2.get()}) {
          if (h == nullptr) continue;
          h->DebugExec = h->DebugQuery = false;
          h->DebugLog = nullptr;
        }
        std::printf("  %s: %d statements for one list call, %d%% readable\n", driver.c_str(), count,
                    percent);
      }
      std::vector<double> o, b, ratio;
      for (int i = 0; i < listRounds; ++i) {
        double ot, bt;
        if (i % 2 == 0) {
          ot = oursCall();
          bt = baseCall();
        } else {
          bt = baseCall();
          ot = oursCall();
        }
        o.push_back(ot), b.push_back(bt), ratio.push_back(ot / bt);
      }
      lr.ours = bench::Median(o);
      lr.base = bench::Median(b);
      lr.ratio = bench::Median(ratio);
      results.lists.push_back(lr);
    }
  }
  raw.reset();
  database::CloseDatabase(g, root);
  (void)dir;
  return results;
}

}  // namespace objectapi_bench

int main() {
  using namespace objectapi_bench;
  global::Global& g = global::G();
  g.Logger = logging::Logger(g.Logger).WithLevel(logging::Level::kWarn);
  g.Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  g.Config.Section(indexer::kElasticSection).Settings =
      std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
  const fs::path dir =
      fs::temp_directory_path() / ("vyro-bench-objectapi-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::printf(
      "objects saved over HTTP against the raw driver inserting the rows a captured save wrote;\n"
      "server on cores %s, client on cores %s; alternating, medians of %d; load before: %s\n"
      "figure: our objects/s as a share of the baseline's (target >= %.1f)\n",
      kServerCores.c_str(), kClientCores.c_str(), std::max(1, bench::Env("VYRO_BENCH_ROUNDS", 7)),
      bench::LoadAverage().c_str(), kTarget);
  int missed = 0;
  auto report = [&](const std::string& name, const Results& all) {
    for (const Result& r : all.saves) {
      const bool ok = r.ratio >= kTarget;
      std::printf(
          "  %-8s batch %4d: ours %9.1f objects/s, raw rows %9.1f objects/s (%zu rows per "
          "batch): %.3f of the baseline (target >= %.1f)   %s\n",
          name.c_str(), r.n, r.ours, r.base, r.rows, r.ratio, kTarget, ok ? "meets" : "MISSES");
      std::printf("           rows of the captured save: %s\n", r.tables.c_str());
      if (!ok) ++missed;
    }
    for (const ListResult& l : all.lists) {
      const bool ok = l.ratio <= kListTarget;
      std::printf(
          "  %-8s list, %3d%% readable (%d pages of 1000): ours p50 %9.1f ms, raw SELECTs p50 "
          "%8.1f ms: %.2f x the baseline's time (target <= %.0f)   %s\n",
          name.c_str(), l.percent, l.pages, l.ours, l.base, l.ratio, kListTarget,
          ok ? "meets" : "MISSES");
      if (!ok) ++missed;
    }
    std::fflush(stdout);
  };
  const std::string dbs = bench::Env("VYRO_BENCH_DB", std::string("sqlite3,postgres"));
  if (dbs.find("sqlite3") != std::string::npos) {
    report("sqlite3", RunDatabase("sqlite3", (dir / "objectapi.db").string(), dir));
  }
  if (dbs.find("postgres") != std::string::npos) {
    const std::string pg = bench::Env("VYRO_TEST_PG_DSN", std::string());
    if (pg.empty()) {
      std::printf(
          "  postgres: VYRO_TEST_PG_DSN not set (run under scripts/test-servers): MISSES\n");
      missed += 3;
    } else {
      const std::string name = "vyro_bench_objectapi_" + std::to_string(getpid());
      auto admin = rowsmith::Open("postgres", pg);
      admin->Exec(rowsmith::Context{}, "CREATE DATABASE " + rowsmith::DB::Esc(name));
      report("postgres", RunDatabase("postgres", pg + " dbname=" + name, dir));
      admin->Exec(rowsmith::Context{},
                  "DROP DATABASE IF EXISTS " + rowsmith::DB::Esc(name) + " WITH (FORCE)");
      admin->Close();
    }
  }
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return missed == 0 ? 0 : 2;
}
