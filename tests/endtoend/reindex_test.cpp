// Full reindexes on two servers of one PostgreSQL database, asked at the
// same time: they take turns at the database lock, the second goes on
// from the versions the first stored, and every record is found again
// after the switch.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

// Two small readers that look past both servers into the shared database, where index versions,
// status and events are stored.
class TwoServers : public EndToEndBase {
 protected:
  std::string Stored(rowsmith::DB& db, const std::string& key) {
    std::string v;
    db.Query(rowsmith::Context{}, v, "SELECT value FROM systemconfig WHERE key = ?", {key});
    return v;
  }
  // The query must yield a single number, such as a COUNT or MAX.
  int64_t Count(rowsmith::DB& db, const std::string& sql) {
    int64_t n = 0;
    db.Query(rowsmith::Context{}, n, sql);
    return n;
  }
};

TEST_P(TwoServers, ReindexesAskedOnBothTakeTurnsAndSwitchOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(BuildRights());
  ASSERT_NO_FATAL_FAILURE(SaveBooks());
  // Every book must be searchable first, so that the search at the end tests the rebuilt indexes
  // and not a backlog from saving.
  ASSERT_NO_FATAL_FAILURE(
      WaitIndexed([&] { return SearchIds(root_).size() == static_cast<size_t>(kBooks); }));
  // The second server's configuration: the first's on other ports.
  const uint16_t port2 = base::test::FreePortPair();
  std::string cfg = base::test::ReadFile(dir_ / "vyro.yml");
  // Adding 1 to a port yields an int, so the plain ports are cast for both pairs to have one type.
  // Each search starts again at the top of the text and ends only once the old address is gone, so
  // the new address must not contain the old.
  for (const auto& [from, to] :
       {std::pair{port_ + 1, port2 + 1}, std::pair{int(port_), int(port2)}}) {
    const std::string f = "127.0.0.1:" + std::to_string(from),
                      t = "127.0.0.1:" + std::to_string(to);
    for (size_t at; (at = cfg.find(f)) != std::string::npos;) cfg.replace(at, f.size(), t);
  }
  std::ofstream(dir_ / "vyro2.yml") << cfg;
  Program second(dir_, "second", {"server", "-c", (dir_ / "vyro2.yml").string()});
  ASSERT_TRUE(second.WaitFor("VYRO started [ api@127.0.0.1:")) << second.Err();
  Api api2("http://127.0.0.1:" + std::to_string(port2));
  // The second server gets its own login, and its requests below use that token.
  const std::string root2 = api2.Login("root", "root-secret-1");
  ASSERT_FALSE(root2.empty());

  std::shared_ptr<rowsmith::DB> db = rowsmith::Open("postgres", dsn_);
  const bj::value before = bj::parse(Stored(*db, "INDEX_VERSIONS"));
  const int64_t base = Int(before, "BaseWrite");
  // Equal read and write versions mean that no reindex is under way when the test starts.
  ASSERT_EQ(Int(before, "BaseRead"), base);
  // Events up to this id belong to the setup; the later queries count only newer ones.
  const int64_t lastEvent = Count(*db, "SELECT MAX(id) FROM event");

  // Each request runs on its own thread with its own client, so that neither waits for the other's
  // answer before it is sent.
  auto one = std::async(std::launch::async,
                        [&] { return api_->Do("POST", "/api/v1/system/reindex", root_); });
  auto two = std::async(std::launch::async, [&] {
    return api2.Do("POST", "/api/v1/system/reindex?blockFrontend=1", root2);
  });
  const Answer a1 = one.get(), a2 = two.get();
  EXPECT_EQ(a1.status, 200) << a1.body;
  EXPECT_EQ(a2.status, 200) << a2.body;

  const std::string since = " AND id > " + std::to_string(lastEvent);
  // One REINDEX_DONE is expected from each server. The queue is counted for the message only if
  // the wait fails.
  ASSERT_TRUE(Eventually([&] {
    return Count(*db, "SELECT COUNT(*) FROM event WHERE type = 'REINDEX_DONE'" + since) == 2;
  })) << Count(*db, "SELECT COUNT(*) FROM index_queue") << " rows queued";
  std::vector<std::string> order;
  db->Query(rowsmith::Context{}, order,
            "SELECT type FROM event WHERE type IN ('REINDEX_START', 'REINDEX_QUEUED')" + since +
                " ORDER BY id");
  // Strict alternation shows the turns: the second starts only after the first has queued its
  // work. Overlapping runs would put two REINDEX_START events side by side.
  EXPECT_EQ(order, (std::vector<std::string>{"REINDEX_START", "REINDEX_QUEUED", "REINDEX_START",
                                             "REINDEX_QUEUED"}));
  // The second purges the first's new indexes, unless the first switched
  // before the second reached them.
  const int64_t purged =
      Count(*db, "SELECT COUNT(*) FROM event WHERE type = 'REINDEX_INDEX_PURGED'" + since);
  const int64_t switches =
      Count(*db, "SELECT COUNT(*) FROM event WHERE type = 'INDEX_SWITCH'" + since);
  // Timing decides which of the two outcomes occurs, but a mixture, such as two purges with two
  // switches, fails.
  EXPECT_TRUE((purged == 2 && switches == 1) || (purged == 0 && switches == 2))
      << purged << " purged, " << switches << " switches";
  const bj::value after = bj::parse(Stored(*db, "INDEX_VERSIONS"));
  // Each reindex takes the next version, even if the first one's indexes were purged: from 5 the
  // base version goes to 7. Read equal to write shows that the last switch is complete.
  EXPECT_EQ(Int(after, "BaseRead"), base + 2) << json::Write(after);
  EXPECT_EQ(Int(after, "BaseWrite"), base + 2);
  EXPECT_EQ(Int(after, "ObjectRead"), Int(after, "ObjectWrite"));
  EXPECT_EQ(Stored(*db, "GLOBAL_STATUS"), "");

  // Both servers find every book in the new indexes.
  for (const auto& [api, token] : {std::pair{api_.get(), root_}, std::pair{&api2, root2}}) {
    // A set, so a book returned twice counts once. It is refilled on each try, and the message
    // reports the last one. The limit of 1000 must not be below kBooks.
    std::set<int64_t> found;
    EXPECT_TRUE(Eventually([&] {
      const Answer a = api->Do("POST", "/api/v1/search", token,
                               R"({"objecttypes": ["book"], "limit": 1000, "format": "short"})");
      found = BookIds(a.Json());
      return found.size() == static_cast<size_t>(kBooks);
    })) << found.size()
        << " of " << kBooks << " found";
  }
  // The second server must also shut down in order: after SIGINT it has to exit with 0.
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(), 0) << second.Err();
}

// Runs on PostgreSQL alone, since the test opens that driver by name and two servers share the one
// database.
INSTANTIATE_TEST_SUITE_P(Postgres, TwoServers,
                         testing::Values(Variant{"postgres", Road::kHttpFront}), VariantName);

}  // namespace
}  // namespace vyro::endtoend
