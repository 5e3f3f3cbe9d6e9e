// PostgreSQL's prepared statements: prepared on a connection's second use
// of a text, bounded, and forgotten when the schema or the session changes
// under them.
#include <libpq-fe.h>

#include <algorithm>

#include "rowsmith/test_support.h"

namespace rowsmith::testing {
namespace {

class PreparedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdb_ = std::make_unique<TestDatabase>("postgres");
    db = tdb_->db();
    // One connection: every statement meets the same cache.
    db->Pool().SetMaxOpenConns(1);
    db->Exec(Context{}, kItemTablePg);
    std::vector<Item> items(3);
    for (int i = 0; i < 3; ++i) items[i].amount = i + 1;
    db->InsertBulk(Context{}, "item", items);
  }

  // The statements prepared on the connection, by their texts.
  std::vector<std::string> Prepared(DB& on) {
    std::vector<std::string> texts;
    on.Query(Context{}, texts, "SELECT statement FROM pg_prepared_statements ORDER BY statement");
    return texts;
  }
  int64_t Above(DB& on, int64_t amount) {
    int64_t n = -1;
    on.Query(Context{}, n, "SELECT count(*) FROM item WHERE amount > ?", {amount});
    return n;
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<DB> db;
};

TEST_F(PreparedTest, SecondUseOfATextPreparesItOnce) {
  EXPECT_EQ(Above(*db, 0), 3);
  EXPECT_TRUE(Prepared(*db).empty()) << "prepared on its first use";
  for (int64_t amount : {1, 2, 3}) EXPECT_EQ(Above(*db, amount), 3 - amount) << amount;
  EXPECT_EQ(Prepared(*db), std::vector<std::string>{"SELECT count(*) FROM item WHERE amount > $1"});

  // Executions and batches share the cache; a batch prepares at once.
  std::vector<Item> back;
  db->Query(Context{}, back, "SELECT * FROM item ORDER BY id");
  for (auto& it : back) it.amount *= 10;
  db->UpdateBulk(Context{}, "item", back);
  EXPECT_EQ(Above(*db, 25), 1);
  EXPECT_EQ(Prepared(*db).size(), 2u);

  // Another connection starts with none.
  auto other = Open("postgres", tdb_->dsn());
  EXPECT_TRUE(Prepared(*other).empty());
  other->Close();
}

TEST_F(PreparedTest, TheCacheIsBounded) {
  // Each text twice: every one is prepared, the oldest make room.
  for (int i = 0; i < 300; ++i) {
    const std::string sql = "SELECT count(*) FROM item WHERE amount > ? + " + std::to_string(i);
    for (int k = 0; k < 2; ++k) {
      int64_t n = -1;
      db->Query(Context{}, n, sql, {int64_t(0)});
      ASSERT_EQ(n, i < 3 ? 3 - i : 0) << i;
    }
  }
  const auto texts = Prepared(*db);
  EXPECT_LE(texts.size(), 256u);
  EXPECT_GE(texts.size(), 200u);
  EXPECT_EQ(texts.end(), std::find(texts.begin(), texts.end(),
                                   "SELECT count(*) FROM item WHERE amount > $1 + 0"))
      << "the least recently used text stayed";

  // Texts sent once push out no prepared statement.
  Above(*db, 0);
  Above(*db, 0);
  for (int i = 0; i < 300; ++i) {
    int64_t n = -1;
    db->Query(Context{}, n, "SELECT count(*) FROM item WHERE amount < ? - " + std::to_string(i),
              {int64_t(0)});
  }
  const auto after = Prepared(*db);
  EXPECT_NE(after.end(),
            std::find(after.begin(), after.end(), "SELECT count(*) FROM item WHERE amount > $1"));
  EXPECT_EQ(after.size(), texts.size());
}

// Result columns that change under a prepared SELECT *: a change through
// any connection of the process drops the caches before their next use;
// from outside the process the failing statement is prepared afresh (and
// sent again when no transaction was open).
TEST_F(PreparedTest, SchemaChangesDropWhatNoLongerFits) {
  // The result's columns (and that all three rows came).
  auto rows = [&](DB& on) {
    Rows r;
    on.Query(Context{}, r, "SELECT * FROM item WHERE amount > ?", {int64_t(0)});
    std::vector<std::string> cols = r.Columns();
    int n = 0;
    while (r.Next()) ++n;
    r.Close();
    EXPECT_EQ(n, 3);
    return cols;
  };
  auto has = [](const std::vector<std::string>& cols, const char* name) {
    return std::find(cols.begin(), cols.end(), name) != cols.end();
  };
  rows(*db);
  rows(*db);
  ASSERT_EQ(Prepared(*db).size(), 1u);

  db->Exec(Context{}, "ALTER TABLE item ADD COLUMN extra1 TEXT");
  EXPECT_TRUE(has(rows(*db), "extra1"));
  EXPECT_TRUE(has(rows(*db), "extra1"));
  auto tx = db->Begin(Context{});
  tx->Exec(Context{}, "ALTER TABLE item ADD COLUMN extra2 TEXT");
  EXPECT_TRUE(has(rows(*tx), "extra2"));
  tx->Commit();
  rows(*db);

  // Another pool of the process, while a transaction is open.
  auto other = Open("postgres", tdb_->dsn());
  rows(*db);
  tx = db->Begin(Context{});
  tx->Exec(Context{}, "SELECT 1");
  other->Exec(Context{}, "ALTER TABLE item ADD COLUMN extra3 TEXT");
  EXPECT_TRUE(has(rows(*tx), "extra3"));
  tx->Commit();
  other->Close();

  // A client outside the process.
  PGconn* outside = PQconnectdb(tdb_->dsn().c_str());
  ASSERT_EQ(PQstatus(outside), CONNECTION_OK) << PQerrorMessage(outside);
  auto alter = [&](const char* sql) {
    PGresult* r = PQexec(outside, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(outside);
    PQclear(r);
  };
  rows(*db);
  alter("ALTER TABLE item ADD COLUMN extra4 TEXT");
  EXPECT_TRUE(has(rows(*db), "extra4")) << "outside a transaction: sent again";
  rows(*db);
  alter("ALTER TABLE item ADD COLUMN extra5 TEXT");
  tx = db->Begin(Context{});
  EXPECT_EQ(StateOf([&] { rows(*tx); }), "0A000") << "inside one: the transaction failed";
  tx->Rollback();
  EXPECT_TRUE(has(rows(*db), "extra5"));
  PQfinish(outside);
}

// A statement that fails to prepare fails as it would unprepared, and the
// connection goes on with what it had: after a rollback, and after the
// server dropped the connection.
TEST_F(PreparedTest, FailuresLeaveTheCacheSound) {
  const std::string sql = "SELECT count(*) FROM later WHERE n > ?";
  auto count = [&](DB& on) {
    int64_t n = -1;
    on.Query(Context{}, n, sql, {int64_t(0)});
    return n;
  };
  Above(*db, 0);
  Above(*db, 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(StateOf([&] { count(*db); }), "42P01") << i;
  auto tx = db->Begin(Context{});
  EXPECT_EQ(StateOf([&] { count(*tx); }), "42P01");
  tx->Rollback();
  EXPECT_EQ(Above(*db, 1), 2);
  EXPECT_EQ(Prepared(*db).size(), 1u);

  // Prepared statements outlive the transaction that prepared them.
  db->Exec(Context{}, "CREATE TABLE later (n INT)");
  tx = db->Begin(Context{});
  count(*tx);
  EXPECT_EQ(count(*tx), 0);
  tx->Rollback();
  EXPECT_EQ(count(*db), 0);
  EXPECT_EQ(Prepared(*db), std::vector<std::string>{"SELECT count(*) FROM later WHERE n > $1"});

  // The server ends the connection: the next one starts with no cache.
  auto admin = Open("postgres", tdb_->dsn());
  admin->Exec(Context{},
              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
              "current_database() AND pid <> pg_backend_pid()");
  admin->Close();
  try {
    count(*db);  // may meet the ended connection
  } catch (const std::exception&) {
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(count(*db), 0) << i;
  EXPECT_EQ(Prepared(*db), std::vector<std::string>{"SELECT count(*) FROM later WHERE n > $1"});
}

TEST_F(PreparedTest, StatementsDroppedBehindTheCacheArePreparedAgain) {
  const char* drops[] = {"DEALLOCATE ALL", "DISCARD ALL",
                         // Not seen by the driver: the server answers 26000.
                         "DO $$ BEGIN EXECUTE 'DEALLOCATE ALL'; END $$"};
  for (const char* drop : drops) {
    SCOPED_TRACE(drop);
    Above(*db, 0);
    Above(*db, 0);
    ASSERT_EQ(Prepared(*db).size(), 1u);
    db->Exec(Context{}, drop);
    EXPECT_EQ(Above(*db, 1), 2);
    EXPECT_EQ(Above(*db, 2), 1);
    EXPECT_EQ(Prepared(*db).size(), 1u);
  }
}

}  // namespace
}  // namespace rowsmith::testing
