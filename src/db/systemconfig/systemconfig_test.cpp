/*
 * Tests the record's pure functions without a database, and the stored rows, the cache id and the
 * refresher against both PostgreSQL and SQLite. The fixture gives each test its own TestDB and a
 * fixed instance name, so that index names can be compared literally. The tests share the
 * process-wide cache id, which is not reset between them, so those that check it first bring it to
 * a known value through an increment or a read.
 */
#include "db/systemconfig/systemconfig.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::systemconfig {
namespace {

using database::testing::ScopedLogCapture;
using database::testing::TestDB;
using global::Context;

// Overrides the configured instance name for one scope and puts the former name back at its end,
// also when an assertion leaves the test early.
class InstanceName {
 public:
  // The old name is saved in the initializer list, before the body overwrites it.
  explicit InstanceName(std::string name) : old_(global::G().Config.Vyro.Name) {
    global::G().Config.Vyro.Name = std::move(name);
  }
  ~InstanceName() { global::G().Config.Vyro.Name = old_; }

 private:
  std::string old_;
};

TEST(Systemconfig, IndexNames) {
  InstanceName name("prod");
  Config c;
  c.UUID = "U";
  // The order is BaseRead, BaseWrite, ObjectRead, ObjectWrite; read and write versions differ so
  // that a mix-up of the two would show.
  c.IndexVersions = {0, 1, 0, 1};
  c.CompileIndexNames();
  EXPECT_EQ(c.IndexNames.ByName("BaseRead"), "prod-U-base-0");
  EXPECT_EQ(c.IndexNames.ByName("BaseWrite"), "prod-U-base-1");
  EXPECT_EQ(c.IndexNames.ByName("ObjectRead"), "prod-U-object-0");
  EXPECT_EQ(c.IndexNames.ByName("ObjectWrite"), "prod-U-object-1");
  try {
    // Differs from a valid role only in the case of its first letter.
    c.IndexNames.ByName("baseRead");
    ADD_FAILURE();
  } catch (const base::Panic& e) {
    EXPECT_STREQ(e.what(), "baseRead unsupported");
  }
  EXPECT_EQ(c.Iter().size(), 6u);
  EXPECT_EQ(c.Iter().at("INDEX_VERSIONS").at("ObjectWrite"), 1);
}

// The error cases stop at different steps of the scan: no digits, nothing after the number, a
// wrong separator, an empty instance, and at last a well-formed id of another instance.
TEST(Systemconfig, ParseSystemObjectId) {
  Config c;
  c.UUID = "6a1f";
  struct Case {
    const char* text;
    int64_t id;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"12@local", 12, nullptr},
      {"12@6a1f", 12, nullptr},
      {"-3@local trailing", -3, nullptr},
      {"12@other", 0, "non-local instance: \"other\". expected: \"6a1f\""},
      {"12", 0, "unexpected EOF"},
      {"12@", 0, "unexpected EOF"},
      {"abc@local", 0, "expected integer"},
      {"12#local", 0, "input does not match format"},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(c2.text);
    if (c2.error == nullptr) {
      EXPECT_EQ(c.ParseSystemObjectId(c2.text), c2.id);
      continue;
    }
    try {
      c.ParseSystemObjectId(c2.text);
      ADD_FAILURE() << "parsed";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), c2.error);
    }
  }
}

TEST(Systemconfig, ContextHoldsACopy) {
  EXPECT_FALSE(FromContext(Context()).has_value());
  Config c;
  c.SchemaVersion = 73;
  Context ctx = c.Context(Context());
  // Changing the original after the context was made must not show in the stored copy.
  c.SchemaVersion = 1;
  ASSERT_TRUE(FromContext(ctx).has_value());
  EXPECT_EQ(FromContext(ctx)->SchemaVersion, 73);
}

// Runs each test once per driver, with the driver name as its parameter.
class SystemconfigTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
  }
  void TearDown() override { db_.reset(); }

  // Loads in a read transaction of its own, so it sees only committed rows.
  Config Loaded() {
    Config c;
    database::ExecReadTX(Context(), [&](database::Tx& tx) { Load(tx, c); });
    return c;
  }
  // A plain insert without a conflict branch: it can store values the update functions would not
  // write, but a second call with the same key fails.
  void Put(const std::string& key, const std::string& value) {
    db_->db().Exec(
        rowsmith::Context{},
        "INSERT INTO systemconfig (created_at, updated_at, key, value) VALUES (?, ?, ?, ?)",
        {rowsmith::Clock::now(), rowsmith::Clock::now(), key, value});
  }

  // Declared before db_, so the name is restored only after the database member is gone.
  InstanceName name_{"prod"};
  std::unique_ptr<TestDB> db_;
};

TEST_P(SystemconfigTest, EmptyTable) {
  Config c = Loaded();
  EXPECT_EQ(c.SchemaVersion, 0);
  // The UUID is empty, which leaves two dashes next to each other.
  EXPECT_EQ(c.IndexNames.BaseRead, "prod--base-0");
  EXPECT_EQ(c.IndexNames.ObjectWrite, "prod--object-0");
  // The table exists here but holds no row, which counts as no configuration just as a missing
  // table does.
  EXPECT_FALSE(HasSystemConfig(database::Tx(Context(), global::G().DB)));

  // A missing table is "no system configuration", and the asking
  // transaction stays usable.
  db_->Exec("DROP TABLE systemconfig");
  database::ExecReadTX(Context(), [&](database::Tx& tx) {
    EXPECT_FALSE(HasSystemConfig(tx));
    int64_t one = 0;
    // On PostgreSQL this would fail if HasSystemConfig had run a failing statement, since an error
    // aborts the whole transaction.
    tx.Query(one, "SELECT 1");
    EXPECT_EQ(one, 1);
  });
  Config dest;
  // Set beforehand to prove that a failed Load clears the record and does not merely leave it
  // alone.
  dest.UUID = "stale";
  try {
    Load(database::Tx(Context(), global::G().DB), dest);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    // Only the beginning is compared, because the rest is the driver's own text.
    EXPECT_EQ(std::string(e.what()).rfind("Unable to load systemconfig: ", 0), 0) << e.what();
  }
  EXPECT_EQ(dest.UUID, "");
}

TEST_P(SystemconfigTest, RoundTrip) {
  database::ExecWriteTX(Context(), [](database::Tx& tx) {
    UpdateSchemaVersion(tx, 72);
    // The second call takes the conflict branch of the upsert; the count at the end checks that it
    // replaced the row and did not add one.
    UpdateSchemaVersion(tx, 73);
    UpdateUUID(tx, "u-1");
    UpdateBucketName(tx, "prod-u-1");
    UpdateIndexVersions(tx, {1, 2, 3, 4});
    UpdateGlobalStatus(tx, std::string(kStatusReindex));
  });
  Config c = Loaded();
  EXPECT_EQ(c.SchemaVersion, 73);
  EXPECT_EQ(c.UUID, "u-1");
  EXPECT_EQ(c.BucketName, "prod-u-1");
  EXPECT_EQ(c.IndexVersions, (IndexVersions{1, 2, 3, 4}));
  EXPECT_EQ(c.IndexNames.ObjectWrite, "prod-u-1-object-4");
  EXPECT_EQ(c.GlobalStatus, "reindex");
  EXPECT_EQ(c.CacheID, 2);  // one increment per status and versions update
  EXPECT_TRUE(HasSystemConfig(database::Tx(Context(), global::G().DB)));
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM systemconfig WHERE key = 'DB_SCHEMA_VERSION'"), 1);
}

// Checks that an empty versions object, a number that does not parse and an unknown key do not
// stop Load; of these only the unknown key is expected in the log.
TEST_P(SystemconfigTest, LoadToleratesOddRows) {
  ScopedLogCapture log;
  Put("INDEX_VERSIONS", "{}");
  Put("DB_SCHEMA_VERSION", "x73");
  Put("FUTURE_KEY", "1");
  Config c = Loaded();
  EXPECT_EQ(c.IndexVersions, IndexVersions{});
  EXPECT_EQ(c.SchemaVersion, 0);
  EXPECT_EQ(log->Count("Unknown systemconfig \"FUTURE_KEY\": skipping"), 1);
}

TEST_P(SystemconfigTest, UpdateFailureNamesKeyAndValue) {
  db_->Exec("DROP TABLE systemconfig");
  try {
    // The wrapped message must come through ExecWriteTX with its beginning unchanged.
    database::ExecWriteTX(Context(), [](database::Tx& tx) { UpdateSchemaVersion(tx, 73); });
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("update DB_SCHEMA_VERSION: Update system config key "
                                          "\"DB_SCHEMA_VERSION\" with value \"73\" failed: ",
                                          0),
              0)
        << e.what();
  }
}

TEST_P(SystemconfigTest, CacheIdIncrementsAndRollsBack) {
  ScopedLogCapture log;
  // The table starts empty, so the first increment creates the row with 1 and the second takes the
  // update branch.
  EXPECT_EQ(IncCacheIDWithTX(database::Tx(Context(), global::G().DB)), 1);
  EXPECT_EQ(IncCacheIDWithTX(database::Tx(Context(), global::G().DB)), 2);
  EXPECT_EQ(GetCacheID(Context()), 2);

  try {
    database::ExecWriteTX(Context(), [](database::Tx& tx) {
      // The transaction sees its own 3, which the exception then rolls back.
      EXPECT_EQ(IncCacheIDWithTX(tx), 3);
      throw base::Error("undo");
    });
  } catch (const base::Error&) {
  }
  // The process never takes an id that was not committed.
  EXPECT_EQ(CurrentCacheID(), 2);
  EXPECT_EQ(GetCacheID(Context()), 2);
  // Had the increment stored 3 before the commit, the read above would have set it back to 2 and
  // logged this line.
  EXPECT_EQ(log->Count("Updated CacheID from 3 to 2"), 0);

  // A reader on another connection while an increment is open reads the old
  // id; after the commit the process holds the new one all the same.
  database::ExecWriteTX(Context(), [](database::Tx& tx) {
    // It is 3 again because the rollback undid the first attempt.
    EXPECT_EQ(IncCacheIDWithTX(tx), 3);
    // The fresh context carries no transaction, so this reads outside the open one. It also stores
    // 2 in the process, which the commit hook must then replace with 3.
    EXPECT_EQ(GetCacheID(Context()), 2);
    EXPECT_EQ(CurrentCacheID(), 2);
  });
  EXPECT_EQ(CurrentCacheID(), 3);

  // The after-commit form increments outside the transaction.
  database::ExecWriteTX(Context(), [](database::Tx& tx) { tx.AfterCommit(IncCacheID); });
  EXPECT_EQ(GetCacheID(Context()), 4);
}

// Waits until the process's current cache id is `want`.
bool WaitForCacheID(int64_t want) {
  // Gives up after 200 pauses of 10 ms, about two seconds, so a stuck refresher fails the test and
  // does not hang it.
  for (int i = 0; i < 200; ++i) {
    if (CurrentCacheID() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_P(SystemconfigTest, RefresherSurvivesFailingPassesAndStops) {
  constexpr auto kInterval = std::chrono::milliseconds(20);
  // Writes the row directly, past the increment, so that only a later read can bring the value
  // into the process.
  auto setStored = [&](int v) {
    db_->db().Exec(rowsmith::Context{},
                   "UPDATE systemconfig SET value = ? WHERE key = 'DB_CACHE_ID'",
                   {std::to_string(v)});
  };
  // Creates the row that setStored updates and leaves the process at id 1, clearly different from
  // 40.
  IncCacheIDWithTX(database::Tx(Context(), global::G().DB));
  setStored(40);

  auto [server, cancel] = Context().WithCancel();
  // While the task's context carries an open transaction, every pass fails
  // (transactions do not nest).
  Context blocked = database::ReadTX(server);
  std::jthread refresher = GoUpdateCacheID(blocked, kInterval);
  // Five intervals, 100 ms, leave time for several failing passes.
  std::this_thread::sleep_for(kInterval * 5);
  EXPECT_NE(CurrentCacheID(), 40);

  // Ends the transaction carried by the context, after which the same running thread must succeed.
  database::CommitTX(blocked);
  EXPECT_TRUE(WaitForCacheID(40)) << "the refresher stopped polling after failed passes";
  setStored(41);
  EXPECT_TRUE(WaitForCacheID(41));

  // Must come before the join, which would otherwise wait for a loop that nobody has told to stop.
  // Cancelling server also reaches blocked, which was derived from it.
  cancel();
  refresher.join();
  // With the thread joined, nothing is left to read 42, so the process must stay at 41.
  setStored(42);
  std::this_thread::sleep_for(kInterval * 5);
  EXPECT_EQ(CurrentCacheID(), 41);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SystemconfigTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::systemconfig
