// PostgreSQL's prepared statements: prepared on a connection's second use
// of a text, bounded, and forgotten when the schema or the session changes
// under them.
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
}

// Result columns that change under a prepared SELECT *: on the same
// connection the change itself drops the cache, from another connection
// the failing statement is prepared afresh (and sent again when no
// transaction was open).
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

  auto other = Open("postgres", tdb_->dsn());
  other->Exec(Context{}, "ALTER TABLE item ADD COLUMN extra3 TEXT");
  EXPECT_TRUE(has(rows(*db), "extra3")) << "outside a transaction: sent again";
  rows(*db);
  other->Exec(Context{}, "ALTER TABLE item ADD COLUMN extra4 TEXT");
  tx = db->Begin(Context{});
  EXPECT_EQ(StateOf([&] { rows(*tx); }), "0A000") << "inside one: the transaction failed";
  tx->Rollback();
  EXPECT_TRUE(has(rows(*db), "extra4"));
  other->Close();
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
