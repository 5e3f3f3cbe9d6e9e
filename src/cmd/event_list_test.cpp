// The event list through GET and DELETE "/api/v1/event/list" on events the
// real indexer wrote into the base index, on both databases: the filters,
// sorts and pages of a list longer than one page, the JSON and CSV answers
// read back by Python's json and csv modules, deletion by query, a list
// across a small result window, and a failure after the first page.
#include "api/search/event_list.h"

#include "cmd/index_workers_testing.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/tasks/tasks.h"
#include "core/timing/timing.h"
#include "http/recorder.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;

constexpr int kEvents = 1600;
constexpr int64_t kFarId = 1234567;

class EventList : public indextest::IndexWorkers {
 protected:
  void SetUp() override {
    IndexWorkers::SetUp();
    global::G().Config.Section(database::kDBSection).Init.RootPassword = "root-secret-1";
    InsertBaseData(global::Context(), global::G());
    AddUser("admin", 1000, R"({"system.root": {}})");
    AddUser("reader", 1001, R"({"system.api.event": {"get": true}})");
    AddUser("plain", 1002, "{}");
    if (const int64_t window = Window(); window > 0) {
      std::string& path = global::G().Config.Section(indexer::kElasticSection).Settings;
      std::ifstream in(path);
      std::ostringstream text;
      text << in.rdbuf();
      bj::value settings = json::ParseStrict(text.str());
      settings.at("index").as_object()["max_result_window"] = window;
      path = (dir_.path() / "index_settings.json").string();
      std::ofstream(path) << json::Write(settings);
    }
    const systemconfig::Config sc =
        server_->cacheContext(global::Context()).Get(systemconfig::kSystemConfigKey);
    setup::SetupHooks().SetupIndex(server_->cacheContext(global::Context()), global::G(),
                                   sc.IndexNames.BaseRead, sc.IndexNames.BaseWrite,
                                   sc.IndexNames.ObjectRead, sc.IndexNames.ObjectWrite);
    // Event i: two types in turn, the users 1000 to 1002 in turn, every
    // fifth pollable, a new minute every 100 events; the first ten carry
    // the info keys b and a; one more event far above the others.
    // Only these events: those of the base data and its indexing leave the
    // database and the index.
    Drain();
    db_->Exec("INSERT INTO index_queue (type, object_id, action) SELECT 'event', id, 'delete' "
              "FROM event");
    db_->Exec("DELETE FROM event");
    std::string rows;
    for (int i = 1; i <= kEvents; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-01-01 10:%02d:00", i / 100);
      rows += std::string(rows.empty() ? "" : ",") + "('" + (i % 2 ? "OBJECT_UPDATE" : "SEARCH") +
              "', '" + ts + "', " + (i % 5 == 0 ? "TRUE" : "FALSE") + ", " +
              std::to_string(1000 + i % 3) + ", " +
              (i <= 10 ? R"('{"b": [1, 2], "a": "x<y"}')" : "NULL") + ", 'obj" +
              std::to_string(i % 4) + "')";
    }
    db_->Exec("INSERT INTO event (type, timestamp, pollable, user_id, info, schema) VALUES " + rows);
    db_->Exec("INSERT INTO event (id, type, timestamp, pollable, user_id, schema) VALUES (" +
              std::to_string(kFarId) + ", 'SEARCH', '2026-01-02 00:00:00', FALSE, 1000, 'obj9')");
    db_->Exec("INSERT INTO index_queue (type, object_id, action) SELECT 'event', id, 'index' "
              "FROM event");
    Drain();
  }
  virtual int64_t Window() const { return 0; }
  void TearDown() override {
    tasks::StopAll();
    IndexWorkers::TearDown();
  }
  void Drain() {
    indexer::WorkerEnv env;
    env.CacheContext = [&](const global::Context& c) { return server_->cacheContext(c); };
    for (int i = 0; i < 60 && db_->Count("SELECT COUNT(*) FROM index_queue") > 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      indexer::RunIndexer(global::Context(), env);
    }
    ASSERT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), 0);
    es_->Request(global::Context(), "POST", indexer::IndexPath(BaseRead()) + "/_refresh", "");
  }
  std::string BaseRead() {
    return server_->cacheContext(global::Context())
        .Get(systemconfig::kSystemConfigKey)
        .IndexNames.BaseRead;
  }
  // The event ids the condition selects, in the order.
  static std::vector<int64_t> DbIds(const std::string& where, const std::string& order = "id DESC") {
    return database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
      std::vector<int64_t> ids;
      tx.Query(ids, "SELECT id FROM event WHERE " + where + " ORDER BY " + order);
      return ids;
    });
  }
  // The ids of a JSON list answer, read by Python's json module from the
  // bytes as they came.
  static std::vector<int64_t> JsonIds(const apiserver::testing::CurlAnswer& a) {
    if (a.status != 200) return {-a.status};
    const bj::value v = Python(
        "import json,sys; d=json.load(sys.stdin); "
        "print(json.dumps([o['event']['_id'] for o in d['objects']]))",
        a.body);
    std::vector<int64_t> out;
    for (const auto& id : v.as_array()) out.push_back(id.as_int64());
    return out;
  }
  // The rows of a CSV answer as Python's csv module reads them.
  static bj::value CsvRows(const std::string& body) {
    return Python(
        "import csv,json,sys; print(json.dumps(list(csv.reader(sys.stdin.buffer.read()"
        ".decode('utf-8').splitlines()))))",
        body);
  }
  static bj::value Python(const std::string& script, const std::string& input) {
    return Pipe("python3 -c \"" + script + "\"", input);
  }
  // The JSON that the command writes for the input.
  static bj::value Pipe(const std::string& command, const std::string& input) {
    const std::string in = ::testing::TempDir() + "/event_list_in_" + std::to_string(getpid());
    std::ofstream(in, std::ios::binary) << input;
    FILE* p = popen((command + " < " + in).c_str(), "r");
    std::string out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    std::remove(in.c_str());
    return out.empty() ? bj::value() : json::ParseStrict(out);
  }
  apiserver::testing::CurlAnswer List(const std::string& query, const std::string& who = "admin") {
    return Curl("GET", "/api/v1/event/list" + (query.empty() ? "" : "?" + query), who);
  }
};

class EventListSmallWindow : public EventList {
 protected:
  int64_t Window() const override { return 300; }
};

std::vector<int64_t> Slice(const std::vector<int64_t>& v, size_t from, size_t n) {
  if (from >= v.size()) return {};
  return {v.begin() + from, v.begin() + std::min(v.size(), from + n)};
}

TEST_P(EventList, FiltersSortsAndPages) {
  const std::vector<int64_t> all = DbIds("1=1");
  ASSERT_EQ(all.size(), kEvents + 1u);
  const int64_t lowest = all.back();
  const auto id = [&](int64_t k) { return std::to_string(lowest + k - 1); };  // the k-th event
  struct Case {
    std::string query;
    std::vector<int64_t> want;
  } cases[] = {
      {"", all},
      {"limit=1500", Slice(all, 0, 1500)},
      {"limit=0", all},
      {"limit=-3", all},
      {"offset=1590&limit=5", Slice(all, 1590, 5)},
      {"offset=99999", {}},
      {"id=" + id(5), DbIds("id = " + id(5))},
      {"id=" + id(3) + "-" + id(7) + "," + id(12),
       DbIds("id BETWEEN " + id(3) + " AND " + id(7) + " OR id = " + id(12))},
      {"id=" + id(1590) + "-", DbIds("id >= " + id(1590))},
      {"id=-" + id(7), DbIds("id <= " + id(7))},
      {"id=" + std::to_string(kFarId), {kFarId}},
      {"id=%20" + id(4) + "%20-%20" + id(5), DbIds("id IN (" + id(4) + ", " + id(5) + ")")},
      {"sort=timestamp.DESC,_id.ASC", DbIds("1=1", "timestamp DESC, id ASC")},
      {"sort=schema.ASC,_id.DESC&limit=1200", Slice(DbIds("1=1", "schema ASC, id DESC"), 0, 1200)},
      {"sort=_id.ASC&limit=3", {lowest, lowest + 1, lowest + 2}},
      {"user_id=1001,1002", DbIds("user_id IN (1001, 1002)")},
      // The parts are taken as they are: a blank is part of the value.
      {"user_type=email", DbIds("user_id IS NOT NULL")},
      {"user_type=%20email", {}},
      {"user_type=other,email&limit=3", Slice(all, 0, 3)},
      {"user_id=1001&type=SEARCH&pollable=true",
       DbIds("user_id = 1001 AND type = 'SEARCH' AND pollable")},
      {"type=OBJECT_UPDATE,SEARCH&limit=2", Slice(all, 0, 2)},
      {"date_from=2026-01-01T10:15:00&date_to=2026-01-01T10:15:00",
       DbIds("timestamp = '2026-01-01 10:15:00'")},
      {"date_from=2026-01-01T10:15:00", DbIds("timestamp >= '2026-01-01 10:15:00'")},
      {"csv_max_length=3&limit=1", Slice(all, 0, 1)},
  };
  for (const Case& c : cases) {
    const auto a = List(c.query);
    EXPECT_EQ(JsonIds(a), c.want) << c.query;
  }
  // jq reads the streamed document as Python does.
  const bj::value jq = Pipe("jq -c '[.count, .limit, (.objects | length), .objects[0].event._id]'",
                            List("limit=1500").body);
  EXPECT_EQ(jq, bj::parse("[1601, 1500, 1500, " + std::to_string(kFarId) + "]"));

  // The start text, the separators, the pretty records and the end.
  const struct {
    std::string query, start;
    bool pretty;
  } texts[] = {
      {"limit=1500", "{ \"count\": 1601, \"limit\": 1500, \"offset\": 0, \"objects\": [ {\n", true},
      {"limit=-3&pretty=false", "{ \"count\": 1601, \"limit\": -3, \"offset\": 0, \"objects\": [ {\"", false},
      {"offset=99999", "{ \"count\": 1601, \"limit\": 0, \"offset\": 99999, \"objects\": [ ] }", false},
  };
  for (const auto& t : texts) {
    const auto a = List(t.query);
    EXPECT_EQ(a.body.substr(0, t.start.size()), t.start) << t.query;
    EXPECT_EQ(a.Header("Content-Type"), "application/json") << t.query;
    EXPECT_EQ(a.body.substr(a.body.size() - 3), "] }") << t.query;
    if (a.body.size() > 200) {
      EXPECT_NE(a.body.find(t.pretty ? "}\n,\n{\n   \"" : "}\n,\n{\""),
                std::string::npos)
          << t.query;
    }
  }
  // HTML characters are escaped, as the encoder of the list does.
  const auto info = List("id=" + id(1));
  EXPECT_NE(info.body.find(R"("a": "x\u003cy")"), std::string::npos) << info.body;

  // Refused queries, the answer naming what was refused.
  const struct {
    std::string query, text;
  } refused[] = {
      {"id=9-3", R"(Unable to parseID \"9-3\")"},
      {"id=-", R"(Unable to parseID \"-\")"},
      {"id=1-2-3", R"(Unable to parseID \"1-2-3\")"},
      {"id=a", R"(Unable to parseID \"a\")"},
      {"id=1,,2", R"(Unable to parseID \"1,,2\")"},
      {"sort=timestamp", R"(Unable to parse sort \"timestamp\")"},
      {"sort=_id.ASC,timestamp", R"(Unable to parse sort \"_id.ASC,timestamp\")"},
      {"sort=timestamp.desc", R"(Unknown sort \"desc\")"},
      {"sort=time.ASC", R"(Unknown soret \"time\")"},
      {"format=xml", R"(Unknown format \"xml\")"},
  };
  for (const auto& r : refused) {
    const auto a = List(r.query);
    EXPECT_NE(a.status, 200) << r.query;
    EXPECT_NE(a.body.find(r.text), std::string::npos) << r.query << ": " << a.body;
  }

  // Only who may read events lists them; GET of one event asks the same.
  EXPECT_EQ(List("", "plain").status, 403);
  EXPECT_EQ(Curl("GET", "/api/v1/event/" + id(1), "plain").status, 403);
  EXPECT_EQ(JsonIds(List("limit=2", "reader")), Slice(all, 0, 2));
  EXPECT_EQ(List("", "").status, 401);
}

TEST_P(EventList, CsvAnswers) {
  const std::vector<int64_t> all = DbIds("1=1");
  const int64_t lowest = all.back();
  const std::vector<std::string> fixed = {
      "_id",       "basetype", "global_object_id", "object_id", "object_version",
      "objecttype", "schema",  "timestamp",        "type",      "user_generated_displayname",
      "user_type", "user_id",  "remote_addr"};
  const auto header = [](const bj::value& rows) {
    std::vector<std::string> out;
    for (const auto& c : rows.at(0).as_array()) out.emplace_back(c.as_string());
    return out;
  };

  // Every event, in pages, with exactly the fixed columns.
  auto a = List("format=csv");
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
  EXPECT_EQ(a.Header("Content-Type"), "text/csv");
  bj::value rows = CsvRows(a.body);
  EXPECT_EQ(header(rows), fixed);
  ASSERT_EQ(rows.as_array().size(), all.size() + 1);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(rows.at(i + 1).at(0).as_string(), std::to_string(all[i])) << i;
  }
  EXPECT_EQ(rows.at(1).at(5).as_string(), "");  // objecttype: no such key in the record
  EXPECT_NE(a.body.substr(0, 3), "\xEF\xBB\xBF");

  // With explode: the info keys as columns in term order, a before b, list
  // values joined; the byte order mark before the header row.
  a = List("format=csv&csv_explode=true&csv_explode_array_concat=%7C&cvs_use_bom=true&id=" +
           std::to_string(lowest) + "-" + std::to_string(lowest + 11));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.substr(0, 3), "\xEF\xBB\xBF");
  rows = CsvRows(a.body.substr(3));
  std::vector<std::string> exploded = fixed;
  exploded.push_back("info.a");
  exploded.push_back("info.b");
  EXPECT_EQ(header(rows), exploded);
  // csvkit reads the same rows.
  const bj::value kit = Pipe("csvjson --no-inference", a.body.substr(3));
  ASSERT_EQ(kit.as_array().size(), 12u);
  EXPECT_EQ(kit.at(2).at("info.b"), "1|2");
  ASSERT_EQ(rows.as_array().size(), 13u);
  // Newest first: two events without info, then the ten with it.
  EXPECT_EQ(rows.at(1).at(13).as_string(), "");
  EXPECT_EQ(rows.at(3).at(13).as_string(), "\"x\\u003cy\"");
  EXPECT_EQ(rows.at(3).at(14).as_string(), "1|2");
  EXPECT_EQ(rows.at(3).at(11).as_string(), std::to_string(1000 + 10 % 3));

  // A record with a key that has no column (its info changed since it was
  // indexed) leaves its row out; the others are written.
  db_->Exec("UPDATE event SET info = '{\"zzz\": 1}' WHERE id = " + std::to_string(lowest));
  a = List("format=csv&csv_explode=true&id=" + std::to_string(lowest) + "-" +
           std::to_string(lowest + 2));
  ASSERT_EQ(a.status, 200) << a.body;
  rows = CsvRows(a.body);
  EXPECT_EQ(header(rows), exploded);
  ASSERT_EQ(rows.as_array().size(), 3u) << a.body;
  EXPECT_EQ(rows.at(2).at(0).as_string(), std::to_string(lowest + 1));

  // Another delimiter, quote and escape, read back with them.
  a = List("format=csv&csv_delimiter=%3B&csv_quote=%27&csv_escape=%5C&limit=1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.substr(0, 12), "'_id';'baset") << a.body;
}

TEST_P(EventList, DeletionByQuery) {
  const std::vector<int64_t> all = DbIds("1=1");
  // A format refuses the deletion as a whole.
  auto a = Curl("DELETE", "/api/v1/event/list?format=json", "admin");
  EXPECT_NE(a.status, 200);
  EXPECT_NE(a.body.find(R"(Unknown format \"json\")"), std::string::npos) << a.body;
  EXPECT_EQ(Curl("DELETE", "/api/v1/event/list?limit=10", "reader").status, 403);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event"), static_cast<int64_t>(all.size()));

  // The ten newest ids go, and their documents are queued for removal.
  a = Curl("DELETE", "/api/v1/event/list?limit=10", "admin");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json(), bj::parse(R"({"status": {"acknowledged": "ok"}})"));
  EXPECT_EQ(DbIds("1=1"), Slice(all, 10, all.size()));
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'event' AND action = "
                       "'delete' AND object_id >= ?",
                       {all[9]}),
            10);
  // Until the indexer removed their documents, the list leaves the gone
  // events out.
  EXPECT_EQ(JsonIds(List("limit=20")), Slice(all, 10, 10));

  // A deletion that fails on its second page rolls back the first one too,
  // with its queued index removals.
  const int64_t queued = db_->Count("SELECT COUNT(*) FROM index_queue");
  const std::string kept = std::to_string(all[1500]);
  if (db_->pg()) {
    db_->Exec("CREATE FUNCTION keep_event() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
              "'kept'; END $$ LANGUAGE plpgsql");
    db_->Exec("CREATE TRIGGER keep BEFORE DELETE ON event FOR EACH ROW WHEN (OLD.id = " + kept +
              ") EXECUTE FUNCTION keep_event()");
  } else {
    db_->Exec("CREATE TRIGGER keep BEFORE DELETE ON event WHEN OLD.id = " + kept +
              " BEGIN SELECT RAISE(ABORT, 'kept'); END");
  }
  a = Curl("DELETE", "/api/v1/event/list", "admin");
  EXPECT_NE(a.status, 200) << a.body;
  EXPECT_EQ(DbIds("1=1"), Slice(all, 10, all.size()));
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), queued);
  db_->Exec(db_->pg() ? "DROP TRIGGER keep ON event" : "DROP TRIGGER keep");

  // A deletion longer than a page removes everything it found.
  a = Curl("DELETE", "/api/v1/event/list?type=SEARCH", "admin");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'SEARCH'"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_UPDATE'"), 800 - 4);
}

// A writer whose peer breaks the index in the middle of the first page: the
// second page's search fails after the start of the answer was sent.
struct IndexBreakingWriter : http::Recorder {
  std::function<void()> breakIndex;
  int separators = 0;
  void Write(std::string_view d) override {
    if (d == ",\n" && ++separators == 500) breakIndex();
    Recorder::Write(d);
  }
};

TEST_P(EventList, FailureAfterTheFirstPageEndsTheAnswer) {
  IndexBreakingWriter w;
  w.breakIndex = [&] {
    es_->Request(global::Context(), "DELETE", indexer::IndexPath(BaseRead()), "");
  };
  const global::Context ctx = global::WithTimers(server_->cacheContext(global::Context()));
  search::EventListQuery q;
  std::string failure;
  try {
    database::ExecReadTX(ctx, [&](database::Tx& tx) { q.Search(tx, w); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body.rfind("{ \"count\": 1601, \"limit\": 0, \"offset\": 0, \"objects\": [ ", 0), 0u);
  EXPECT_EQ(w.separators, 999);  // the first page, no more
  EXPECT_EQ(w.body.find("] }"), std::string::npos);
  // The list's searches share one timer of each name.
  const timing::Timers* timers = ctx.Find(global::kTimersKey);
  EXPECT_NE(timers->Get("elastic"), nullptr);
  EXPECT_EQ(timers->Get("elastic.0"), nullptr);
}

TEST_P(EventListSmallWindow, ListsPastTheResultWindow) {
  const std::vector<int64_t> all = DbIds("1=1");
  EXPECT_EQ(JsonIds(List("")), all);
  EXPECT_EQ(JsonIds(List("offset=700&limit=1100&sort=timestamp.ASC")),
            Slice(DbIds("1=1", "timestamp ASC, id ASC"), 700, 1100));
  const auto a = List("format=csv&offset=250");
  EXPECT_EQ(CsvRows(a.body).as_array().size(), all.size() - 250 + 1);
  // A deletion past the window removes all it found.
  ASSERT_EQ(Curl("DELETE", "/api/v1/event/list?user_id=1000", "admin").status, 200);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE user_id = 1000"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event"), 1600 - 533);
}

INSTANTIATE_TEST_SUITE_P(Databases, EventList, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Databases, EventListSmallWindow, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::cmd
