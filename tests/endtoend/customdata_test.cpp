// The custom data type updater as a running server meets it: a disk
// plugin declares a type whose updater is a Python program run by an exec
// server of its own (service "plugin"); stored values are refreshed by the
// custom data page's runs and by the worker "customdata", on SQLite and
// PostgreSQL, on PostgreSQL also by two `vyro server` processes at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/times.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

constexpr const char* kCdtExecSecret = "customdata-exec-secret-0123456789abcd";
constexpr const char* kGeo = "custom:base.cdt.geo";

struct Stored {
  std::string data;
  std::string expires;  // "" for none
  bool claimed = false;
};

class CustomData : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    const std::string execPort = std::to_string(base::test::FreePort());
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + execPort +
                             "\"]\n    secret: \"" + kCdtExecSecret + "\"\n";
    extraServicesConfig_ = "    execserver:\n      addr: \"127.0.0.1:" + execPort +
                           "\"\n      secret: \"" + kCdtExecSecret +
                           "\"\n      waitgroups: {plugin: {processes: 4}}\n"
                           "      services: {plugin: {waitgroup: plugin, commands: "
                           "{python3: {prog: python3}}}}\n";
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    const fs::path plugin = dir_ / "plugins/cdt";
    fs::create_directories(plugin);
    const fs::path src = fs::path(VYRO_SOURCE_DIR) / "tests/endtoend/customdataplugin";
    for (const char* f : {"manifest.yml", "updater.py"}) fs::copy_file(src / f, plugin / f);
    extraVyroConfig_ = "  urlSigningKey: customdata-signing-key-0123456789\n  plugin:\n    paths: ['" +
                       plugin.string() + "']\n";
  }

  std::shared_ptr<rowsmith::DB> Db() { return rowsmith::Open(GetParam().driver, dsn_); }

  // Values of the type with ids from `first`, data {"case": name, "mode":
  // mode, "n": i}, never expired.
  void Insert(int64_t first, int count, const std::string& name, const std::string& mode,
              const std::string& type = kGeo) {
    std::string sql =
        "INSERT INTO value_custom_data (id, uuid, created_at, updated_at, expires_at, "
        "update_requested_at, type, data) VALUES ";
    rowsmith::Args args;
    for (int i = 0; i < count; ++i) {
      sql += i == 0 ? "(?, ?, ?, ?, NULL, NULL, ?, ?)" : ", (?, ?, ?, ?, NULL, NULL, ?, ?)";
      const int64_t id = first + i;
      const std::string data = R"({"case":")" + name + R"(","mode":")" + mode + R"(","n":)" +
                               std::to_string(i) + "}";
      args.insert(args.end(), {id, type + ":" + name + "-" + std::to_string(i),
                               "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z", type, data});
    }
    Db()->Exec(rowsmith::Context{}, sql, args);
  }

  std::map<int64_t, Stored> Read(int64_t first, int64_t last) {
    struct R {
      int64_t id = 0;
      std::string data;
      std::optional<rowsmith::Time> expires;
      std::optional<rowsmith::Time> claimed;
      static constexpr auto Fields() {
        using record::Field;
        return record::Describe(Field("id", &R::id).Column("id"),
                                Field("data", &R::data).Column("data"),
                                Field("expires", &R::expires).Column("expires_at"),
                                Field("claimed", &R::claimed).Column("update_requested_at"));
      }
    };
    std::vector<R> rows;
    Db()->Query(rowsmith::Context{}, rows,
                "SELECT id, data, expires_at, update_requested_at FROM value_custom_data WHERE "
                "id BETWEEN ? AND ? ORDER BY id",
                {first, last});
    std::map<int64_t, Stored> out;
    for (const R& r : rows) {
      Stored st;
      st.data = r.data;
      if (r.expires) st.expires = base::FormatRfc3339(*r.expires);
      st.claimed = r.claimed.has_value();
      out[r.id] = st;
    }
    return out;
  }

  std::string Csrf() {
    const Answer system = backend_->Do("GET", "/inspect/system/", root_);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(system.body, m, std::regex(R"(csrf=([0-9a-f]+))")))
        << system.body;
    return m.size() > 1 ? m[1].str() : "";
  }
  // The custom data page as JSON.
  Answer Page(const std::string& path, const std::string& query, const std::string& method = "GET") {
    return backend_->Do(method, "/inspect/customdata/" + path + "?accept=application/json&" + query,
                        root_);
  }
  // A run from the list: the values whose data holds the case name.
  bj::value Run(const std::string& name) {
    const Answer a = Page("", "type=" + Escape(std::string(kGeo) + " [updater]") +
                                  "&filter=" + name + "&run=true&csrf=" + csrf_,
                          "POST");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json();
  }
  static std::vector<std::string> Log(const bj::value& page) {
    std::vector<std::string> out;
    for (const auto& l : Array(page, "Event.event.info.Log")) {
      std::string s(l.as_string());
      // "YYYY-MM-DD hh:mm:ss - " before each line.
      out.push_back(s.size() > 22 ? s.substr(22) : s);
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& log, const std::string& line) {
    for (const auto& l : log) {
      if (l == line) return true;
    }
    return false;
  }
  static std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  void Connect() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    backend_ = std::make_unique<Api>("http://127.0.0.1:" + std::to_string(port_ + 1));
    csrf_ = Csrf();
    ASSERT_FALSE(csrf_.empty());
  }

  std::unique_ptr<Api> backend_;
  std::string csrf_;
};

TEST_P(CustomData, PageRunsHandValuesInBatchesAndWriteBack) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // A secret of the base configuration, which the program's information
  // must not hold in the clear.
  Call("POST", "/config/system/config/docs", root_, R"({"github_token": "gh-s3cret-token"})");

  // 250 values at batch size 100: three "update" calls with the state
  // of the answer before; "end_update" gets the state the last "update"
  // got; every value has the "_expires_at" its answer gave.
  Insert(100000, 250, "many", "echo");
  const bj::value many = Run("many");
  EXPECT_EQ(Text(many, "Event.event.type"), "CUSTOM_DATA_TYPE_UPDATER_DEBUG") << many;
  EXPECT_EQ(Text(many, "Event.event.basetype"), kGeo) << many;
  const std::vector<std::string> log = Log(many);
  for (const std::string& line : {
           std::string("250 ids found"),
           std::string(R"(updater action "start_update" total 250)"),
           std::string("start total=250 argv-empty has-config=True no-secret"),
           std::string(R"(updater action "update" offset 0 total 250)"),
           std::string("update offset=0 n=100 calls=0"),
           std::string("response 200 with 100 objects, state has 1 entries"),
           std::string("update offset=100 n=100 calls=1"),
           std::string(R"(updater action "update" offset 200 total 250)"),
           std::string("update offset=200 n=50 calls=2"),
           std::string("response 200 with 50 objects, state has 1 entries"),
           std::string("50 value_custom_data rows updated"),
           std::string(R"(updater action "end_update" total 250)"),
           std::string(R"(end state={"calls": 2})"),
       }) {
    EXPECT_TRUE(Has(log, line)) << line << "\n" << many;
  }
  const auto rows = Read(100000, 100249);
  ASSERT_EQ(rows.size(), 250u);
  for (const auto& [id, r] : rows) {
    EXPECT_EQ(r.expires, "2031-01-01T00:00:00Z") << id;
    EXPECT_FALSE(r.claimed) << id;
    EXPECT_NE(r.data.find(R"("seen":1)"), std::string::npos) << r.data;
  }
  int64_t events = -1;
  Db()->Query(rowsmith::Context{}, events,
              "SELECT COUNT(*) FROM event WHERE type = 'CUSTOM_DATA_TYPE_UPDATER_DEBUG'", {});
  EXPECT_EQ(events, 1);

  // A partial answer: the returned values get the new data, all the
  // default expiry (7 days from the run).
  Insert(110000, 4, "partial", "partial");
  EXPECT_EQ(Text(Run("partial"), "Event.event.type"), "CUSTOM_DATA_TYPE_UPDATER_DEBUG");
  const auto partial = Read(110000, 110003);
  ASSERT_EQ(partial.size(), 4u);
  const std::string week =
      base::FormatRfc3339(base::TimeNs(std::chrono::floor<std::chrono::seconds>(
                              std::chrono::system_clock::now() + std::chrono::hours(24 * 7))))
          .substr(0, 13);
  int touched = 0;
  for (const auto& [id, r] : partial) {
    EXPECT_EQ(r.expires.substr(0, 13), week) << id << " " << r.expires;
    EXPECT_FALSE(r.claimed) << id;
    touched += r.data.find(R"("seen":1)") != std::string::npos;
  }
  EXPECT_EQ(touched, 2);

  // Failures of the answer or the program: an error event naming the
  // failure, and every value released with its data unchanged.
  struct Case {
    std::string mode, error;
  } cases[] = {
      {"unknown", "read back of identifier 999999999 failed: not found"},
      {"twice", "failed: duplicate"},
      {"sameuuid", "Update value_custom_data failed"},
      {"fail500", "updater status code 500, error: plugin broke"},
      {"crash", "exit status 1"},
  };
  int64_t first = 120000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Insert(first, 3, "fails-" + c.mode, c.mode);
    const bj::value page = Run("fails-" + c.mode);
    EXPECT_EQ(Text(page, "Event.event.type"), "CUSTOM_DATA_TYPE_UPDATER_ERROR") << page;
    const std::vector<std::string> l = Log(page);
    EXPECT_TRUE(!l.empty() && l.back().find(c.error) != std::string::npos) << page;
    EXPECT_TRUE(Has(l, "3 claimed values released")) << page;
    for (const auto& [id, r] : Read(first, first + 2)) {
      EXPECT_FALSE(r.claimed) << id;
      EXPECT_EQ(r.data.find("seen"), std::string::npos) << r.data;
    }
    first += 10;
  }

  // A run that selects nothing shows the page without an event.
  const bj::value none = Run("no-such-case");
  EXPECT_TRUE(At(none, "Event").is_null()) << none;
  EXPECT_FALSE(Text(none, "Message").empty()) << none;
}

TEST_P(CustomData, PageListsFiltersAndRunsOnlyByPost) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Insert(200000, 5, "listed", "echo");
  Insert(200100, 2, "plainvals", "echo", "custom:base.cdt.plain");

  const Answer list = Page("", "limit=5");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Array(list.Json(), "CustomData").size(), 5u) << list.body;
  EXPECT_EQ(Int(list.Json(), "Next"), 5) << list.body;
  EXPECT_EQ(Int(list.Json(), "Prev"), -1) << list.body;
  bool geo = false, plain = false;
  const bj::value listed = list.Json();
  for (const auto& t : Array(listed, "Types")) {
    geo = geo || t.as_string() == std::string(kGeo) + " [updater]";
    plain = plain || t.as_string() == "custom:base.cdt.plain";
  }
  EXPECT_TRUE(geo && plain) << list.body;
  // The last page holding exactly limit rows has no next page.
  const Answer last = Page("", "limit=2&offset=5");
  EXPECT_EQ(Array(last.Json(), "CustomData").size(), 2u) << last.body;
  EXPECT_EQ(Int(last.Json(), "Next"), -1) << last.body;
  EXPECT_EQ(Int(last.Json(), "Prev"), 3) << last.body;

  // A filter of digits reads as a number and fails; in double quotes it
  // finds the value by id.
  const Answer digits = Page("", "filter=200002");
  EXPECT_NE(digits.status, 200) << digits.body;
  EXPECT_NE(digits.body.find("Unable to read url values"), std::string::npos) << digits.body;
  const Answer quoted = Page("", "filter=%22200002%22");
  ASSERT_EQ(quoted.status, 200) << quoted.body;
  ASSERT_EQ(Array(quoted.Json(), "CustomData").size(), 1u) << quoted.body;
  EXPECT_EQ(Int(Array(quoted.Json(), "CustomData")[0], "ID"), 200002);
  EXPECT_NE(Page("", "bogus=1").status, 200) << "unknown parameters are refused";

  // "run" 1 does not decode; true runs only by a POST with the token.
  const std::string geoType = "type=" + Escape(std::string(kGeo) + " [updater]");
  EXPECT_NE(Page("", geoType + "&filter=listed&run=1").status, 200);
  const Answer get = Page("", geoType + "&filter=listed&run=true");
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_TRUE(get.Json().as_object().contains("CustomData")) << "a GET shows the list";
  EXPECT_EQ(Page("", geoType + "&filter=listed&run=true", "POST").status, 403) << "no token";
  for (const auto& [id, r] : Read(200000, 200004)) EXPECT_EQ(r.expires, "") << id;
  const Answer post = Page("", geoType + "&filter=listed&run=true&csrf=" + csrf_, "POST");
  EXPECT_EQ(Text(post.Json(), "Event.event.type"), "CUSTOM_DATA_TYPE_UPDATER_DEBUG") << post.body;
  for (const auto& [id, r] : Read(200000, 200004)) EXPECT_EQ(r.expires, "2031-01-01T00:00:00Z") << id;

  // A type without an updater filters the list and runs nothing.
  const Answer plainRun =
      Page("", "type=custom:base.cdt.plain&run=true&csrf=" + csrf_, "POST");
  ASSERT_EQ(plainRun.status, 200) << plainRun.body;
  EXPECT_EQ(Array(plainRun.Json(), "CustomData").size(), 2u) << plainRun.body;
  EXPECT_TRUE(At(plainRun.Json(), "CurrentCustomType").is_null()) << plainRun.body;

  // One value: its expiry from "_expires_at", its type current; a run of
  // it alone by POST.
  const Answer one = Page("200001/", "");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Text(one.Json(), "Value.ExpiresAt"), "2031-01-01T00:00:00Z") << one.body;
  EXPECT_FALSE(At(one.Json(), "CurrentCustomType").is_null()) << one.body;
  EXPECT_TRUE(Array(one.Json(), "Objects").empty()) << one.body;
  const Answer oneRun = Page("200001/", "run=true&csrf=" + csrf_, "POST");
  const std::vector<std::string> l = Log(oneRun.Json());
  EXPECT_TRUE(Has(l, "1 ids found")) << oneRun.body;
  EXPECT_NE(Read(200001, 200001)[200001].data.find(R"("seen":2)"), std::string::npos);
  // The pages render: the list, one value, a run's event.
  struct Html {
    std::string method, path, part;
  } pages[] = {
      {"GET", "", R"(<table class="list" id="customdata">)"},
      {"GET", "200001/", R"(<pre id="data">)"},
      {"POST", "200001/?run=true&csrf=" + csrf_, R"(<pre id="event">)"},
  };
  for (const Html& h : pages) {
    const Answer html = backend_->Do(h.method, "/inspect/customdata/" + h.path, root_);
    EXPECT_EQ(html.status, 200) << h.path << html.body;
    EXPECT_NE(html.body.find(h.part), std::string::npos) << h.path << html.body;
  }
}

// The worker: due values (never expired, expired, claimed longer than the
// lease) are refreshed once each, values that are not due stay; on
// PostgreSQL a second process, whose worker meets the values while the
// first one's run holds them, hands none of them to its program again.
TEST_P(CustomData, WorkerRefreshesDueValuesOnce) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  constexpr int kDue = 1500;
  // Slow batches: the run outlasts a period, so that the other process's
  // worker meets the values while they are claimed.
  Insert(300000, kDue, "due", "slow");
  Insert(310000, 1, "stale", "echo");
  Insert(320000, 1, "later", "echo");
  {
    auto db = Db();
    db->Exec(rowsmith::Context{},
             "UPDATE value_custom_data SET update_requested_at = ? WHERE id = 310000",
             {"2020-01-01T00:00:00Z"});
    db->Exec(rowsmith::Context{},
             "UPDATE value_custom_data SET expires_at = ? WHERE id = 320000",
             {"2099-01-01T00:00:00Z"});
    db->Exec(rowsmith::Context{},
             "UPDATE value_custom_data SET expires_at = ? WHERE id = 300000",
             {"2021-01-01T00:00:00Z"});
  }
  std::unique_ptr<Program> second;
  if (GetParam().driver == "postgres") {
    const int firstPort = port_;
    const fs::path firstDir = dir_;
    port_ = base::test::FreePortPair();
    dir_ = firstDir / "second";
    fs::create_directories(dir_);
    // The second process's exec server listens on a port of its own.
    const std::string execPort = std::to_string(base::test::FreePort());
    const std::string sharedExec = extraExecserverConfig_, sharedServices = extraServicesConfig_;
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + execPort +
                             "\"]\n    secret: \"" + kCdtExecSecret + "\"\n";
    extraServicesConfig_ = std::regex_replace(
        sharedServices, std::regex(R"(addr: "127\.0\.0\.1:\d+")"), "addr: \"127.0.0.1:" + execPort + "\"");
    WriteConfig();
    second = std::make_unique<Program>(dir_, "server-b",
                                       std::vector<std::string>{"server", "-c", (dir_ / "vyro.yml").string()});
    ASSERT_TRUE(second->WaitFor(startedLine_, std::chrono::seconds(120))) << second->Err();
    extraExecserverConfig_ = sharedExec;
    extraServicesConfig_ = sharedServices;
    port_ = firstPort;
    dir_ = firstDir;
  }
  Call("POST", "/config/system/config/custom_data_type_updater", root_, R"({"active": true})");

  auto done = [&] {
    int64_t n = -1;
    Db()->Query(rowsmith::Context{}, n,
                "SELECT COUNT(*) FROM value_custom_data WHERE expires_at = ? OR "
                "(id = 310000 AND expires_at IS NOT NULL)",
                {"2031-01-01T00:00:00Z"});
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (done() < kDue + 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // One more period: nothing is due again.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(done(), kDue + 1) << ServerLog();
  const auto later = Read(320000, 320000);
  EXPECT_EQ(later.at(320000).data.find("seen"), std::string::npos) << "not due";
  for (const auto& [id, r] : Read(300000, 310000)) {
    EXPECT_NE(r.data.find(R"("seen":1)"), std::string::npos) << id << " handed once: " << r.data;
  }
  // Every id in the logs of the stored events once.
  std::vector<std::string> infos;
  Db()->Query(rowsmith::Context{}, infos,
              "SELECT info FROM event WHERE type = 'CUSTOM_DATA_TYPE_UPDATER_DEBUG'", {});
  std::map<std::string, int> handed;
  for (const std::string& info : infos) {
    const bj::value doc = bj::parse(info);
    for (const auto& line : Array(doc, "Log")) {
      const std::string s(line.as_string());
      const size_t at = s.find(" - ids ");
      if (at == std::string::npos) continue;
      std::stringstream ids(s.substr(at + 7));
      for (std::string id; std::getline(ids, id, ',');) ++handed[id];
    }
  }
  EXPECT_EQ(handed.size(), static_cast<size_t>(kDue + 1));
  for (const auto& [id, n] : handed) EXPECT_EQ(n, 1) << id;
  if (second) {
    second->Signal(SIGINT);
    EXPECT_EQ(second->Wait(), 0) << second->Err();
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, CustomData,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
