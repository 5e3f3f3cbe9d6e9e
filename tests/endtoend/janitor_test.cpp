// The janitor page of two `vyro server` processes on one PostgreSQL
// database: a GET with "run" only previews, a POST needs the form's
// anti-forgery token, and the same run posted to both at once removes each
// due file once, each removal in exactly one JANITOR event.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

// Ages sixty file rows past the expiry limit and lets two servers on one database race to delete
// them. The preview and the refused POST run first, because both must leave the rows in place for
// the race. While the second server is configured and started, the fixture's port_ and dir_
// describe that server, and they are set back afterwards. Removals are summed from the answers and
// again from the event table, and both sums must be sixty.
class JanitorServers : public EndToEndBase {};

TEST_P(JanitorServers, TheSameRunPostedToTwoServersTakesEachDueFileOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Call("POST", "/config/system/config/janitor", root_, R"({"file_expire_days": 1})");
  constexpr int kDue = 60;
  const auto db = rowsmith::Open("postgres", dsn_);
  db->Exec(rowsmith::Context{},
           "INSERT INTO file (id, created_at, extension, mimetype, version_name, produce_hash, "
           "status, status_message, object_ids, is_original) SELECT 500000 + n, "
           "'2020-01-01 00:00:00', 'png', 'image/png', '', '', 'done', '', '[]', TRUE FROM "
           "generate_series(1, " + std::to_string(kDue) + ") n");
  // Counts the rows inserted above, ids 500001 to 500060. Starting at -1 keeps an unset result
  // from passing as zero, which would end the rounds early.
  auto due = [&] {
    int64_t n = -1;
    db->Query(rowsmith::Context{}, n, "SELECT COUNT(*) FROM file WHERE id > 500000", {});
    return n;
  };

  // The second server: its own ports and folder, the same database.
  const int firstPort = port_;
  const fs::path firstDir = dir_;
  port_ = base::test::FreePortPair();
  dir_ = firstDir / "second";
  fs::create_directories(dir_);
  WriteConfig();
  Program second(dir_, "server-b", {"server", "-c", (dir_ / "vyro.yml").string()});
  ASSERT_TRUE(second.WaitFor("VYRO started [ api@127.0.0.1:", std::chrono::seconds(120)))
      << second.Err();
  const int secondPort = port_;
  port_ = firstPort;
  dir_ = firstDir;
  const Api a("http://127.0.0.1:" + std::to_string(firstPort + 1));
  const Api b("http://127.0.0.1:" + std::to_string(secondPort + 1));

  const std::string page = "/inspect/system/janitor/?accept=application/json";
  const Answer preview = a.Do("GET", page + "&run=files_delete", root_);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The preview lists 25 of the 60 due files, so the size of this list is no measure of what a run
  // removes.
  EXPECT_EQ(Array(preview.Json(), "Files").size(), 25u) << preview.body;
  EXPECT_EQ(due(), kDue) << "a GET with run only previews";
  EXPECT_EQ(a.Do("POST", page + "&run=files_delete", root_).status, 403) << "no token";
  EXPECT_EQ(due(), kDue);
  const Answer unknown = a.Do("GET", page + "&run=tidy", root_);
  EXPECT_NE(unknown.body.find(R"(Unknown janitor run: \"tidy\")"), std::string::npos)
      << unknown.body;

  const Answer system = a.Do("GET", "/inspect/system/", root_);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(system.body, m, std::regex(R"(csrf=([0-9a-f]+))"))) << system.body;
  // The token read from the first server is posted to both, so the second must accept it too.
  const std::string csrf = m[1];
  const Answer html = a.Do("GET", "/inspect/system/janitor/", root_);
  EXPECT_NE(html.body.find("/inspect/system/janitor/?csrf=" + csrf), std::string::npos) << html.body;
  EXPECT_NE(html.body.find(R"(<pre id="files">)"), std::string::npos) << html.body;
  const std::string post = page + "&run=files_delete&csrf=" + csrf;
  // Both servers at once, until neither finds anything.
  int64_t counted = 0;
  // Six rounds at most: a run that removes nothing then fails the check on due() and does not loop
  // forever.
  for (int round = 0; round < 6 && due() > 0; ++round) {
    auto one = [&](const Api& api) { return api.Do("POST", post, root_); };
    // The async policy gives each post its own thread; the default one may defer both until get()
    // and run them in turn.
    auto fa = std::async(std::launch::async, one, std::cref(a));
    auto fb = std::async(std::launch::async, one, std::cref(b));
    for (const Answer& r : {fa.get(), fb.get()}) {
      ASSERT_EQ(r.status, 200) << r.body;
      const bj::value answer = r.Json();
      EXPECT_EQ(Text(answer, "Event.event.type"), "JANITOR") << r.body;
      if (At(answer, "Event.event.info").as_object().contains("count")) {
        counted += Int(answer, "Event.event.info.count");
      }
    }
  }
  EXPECT_EQ(due(), 0);
  // An empty table alone would not show a file taken twice; that would lift this sum above 60.
  EXPECT_EQ(counted, kDue) << "no file counted by both servers";
  int64_t stored = -1;
  // COALESCE turns the NULL sum of no matching events into 0.
  db->Query(rowsmith::Context{}, stored,
            "SELECT COALESCE(SUM(CAST(CAST(info AS json)->>'count' AS INTEGER)), 0) FROM event "
            "WHERE type = 'JANITOR'",
            {});
  EXPECT_EQ(stored, kDue) << "each removal in one stored JANITOR event";
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(), 0) << second.Err();
}

// PostgreSQL only: the insert relies on its generate_series.
INSTANTIATE_TEST_SUITE_P(Postgres, JanitorServers,
                         testing::Values(Variant{.driver = "postgres"}), VariantName);

}  // namespace
}  // namespace vyro::endtoend
