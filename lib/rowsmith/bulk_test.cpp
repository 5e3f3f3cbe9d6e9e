// Bulk inserts and updates across the parameter limits, and COPY.
#include "rowsmith/test_support.h"

namespace rowsmith::testing {
namespace {

// Each test below runs once per driver listed at the end of the file; pg() selects the parts that
// apply to PostgreSQL alone.
class BulkTest : public DbTest {};

// More rows than one statement may bind on either database (9 columns).
constexpr int kRows = 15000;

// Rows are built to differ from their neighbours and to be hard to carry: names hold a tab,
// quotes, a backslash and a newline. Amounts run from 1 to n, which gives a sort key that restores
// list order and avoids zero, which would be stored as NULL. Ratios are multiples of 0.5, so they
// compare exactly. Tags are set on every third row and notes on every fifth, so set and unset
// values mix within a batch.
std::vector<Item> Items(int n) {
  std::vector<Item> items(n);
  for (int i = 0; i < n; ++i) {
    auto& it = items[i];
    it.name = "n" + std::to_string(i) + "\t'\\\n\"";
    it.amount = i + 1;
    it.ratio = i * 0.5;
    it.flag = i % 2;
    if (i > 0) it.at = Time(std::chrono::seconds(1700000000 + i));
    it.config = {{"i", std::to_string(i)}};
    if (i % 3 == 0) it.tags = std::vector<int64_t>{i};
    if (i % 5 == 0) it.note = "note";
  }
  return items;
}

// Compares the members that Items fills; id is left out because Items does not set it.
void ExpectSame(const Item& got, const Item& want, const std::string& what) {
  EXPECT_EQ(got.name, want.name) << what;
  EXPECT_EQ(got.amount, want.amount) << what;
  EXPECT_EQ(got.ratio, want.ratio) << what;
  EXPECT_EQ(got.flag, want.flag) << what;
  EXPECT_EQ(got.at, want.at) << what;
  EXPECT_EQ(got.config, want.config) << what;
  EXPECT_EQ(got.tags, want.tags) << what;
  EXPECT_EQ(got.note, want.note) << what;
}

TEST_P(BulkTest, InsertsAcrossTheParameterLimit) {
  CreateItems();
  auto items = Items(kRows);
  db->InsertBulk(Context{}, "item", items);
  EXPECT_EQ(Count("SELECT count(*) FROM item"), kRows);
  // The sum, 112507500 for 15000 rows, catches a batch written twice in place of another, which
  // the count alone would miss.
  EXPECT_EQ(Count("SELECT sum(amount) FROM item"), int64_t(kRows) * (kRows + 1) / 2);
  // Row 0 left "at" out (omitempty), the others set it: NULL for row 0.
  EXPECT_EQ(Count("SELECT count(*) FROM item WHERE at IS NULL"), 1);
  std::vector<Item> back;
  db->Query(Context{}, back, "SELECT * FROM item ORDER BY amount");
  ASSERT_EQ(back.size(), size_t(kRows));
  // At 9 values a row, PostgreSQL's limit of 65535 parameters holds 7281 whole rows, so indexes
  // 7280 and 7281 lie on either side of that edge. The size assertion above keeps the indexing in
  // range.
  for (int i : {0, 1, 7280, 7281, 7282, 3640, kRows - 1}) {
    ExpectSame(back[i], items[i], "row " + std::to_string(i));
  }
}

TEST_P(BulkTest, RefusesSingleRecordsAndSkipsEmptyLists) {
  CreateItems();
  Item one;
  EXPECT_EQ(ErrorText([&] { db->InsertBulk(Context{}, "item", one); }),
            "InsertBulk: Need Slice to insert bulk.");
  EXPECT_EQ(ErrorText([&] { db->UpdateBulk(Context{}, "item", one); }),
            "UpdateBulk: Need Slice to update bulk.");
  // The table does not exist, so a statement sent for an empty list would throw and fail the test.
  // The COPY call must return early on SQLite too, where a filled list is refused.
  std::vector<Item> none;
  db->InsertBulk(Context{}, "nosuchtable", none);
  db->UpdateBulk(Context{}, "nosuchtable", none);
  db->InsertBulkCopyIn(Context{}, "nosuchtable", none);
}

TEST_P(BulkTest, UpdatesAcrossTheParameterLimit) {
  CreateItems();
  auto items = Items(kRows);
  db->InsertBulk(Context{}, "item", items);
  std::vector<Item> back;
  db->Query(Context{}, back, "SELECT * FROM item ORDER BY amount");
  // The rows carry the ids read from the database, by which the update finds them. Doubling the
  // amounts keeps their order, so the second query lines up with this list index by index. Tags
  // take the row's own id, so values written to the wrong row show.
  for (auto& it : back) {
    it.name += "!";
    it.amount *= 2;
    it.tags = std::vector<int64_t>{it.id};
  }
  db->UpdateBulk(Context{}, "item", back);
  EXPECT_EQ(Count("SELECT count(*) FROM item WHERE name LIKE '%!'"), kRows);
  // Twice the inserted sum: 225015000 for 15000 rows.
  EXPECT_EQ(Count("SELECT sum(amount) FROM item"), int64_t(kRows) * (kRows + 1));
  std::vector<Item> again;
  db->Query(Context{}, again, "SELECT * FROM item ORDER BY amount");
  for (int i : {0, 6552, 6553, kRows - 1})
    ExpectSame(again[i], back[i], "row " + std::to_string(i));
}

TEST_P(BulkTest, UpdateOfAMissingRowFailsWhereverItStands) {
  CreateItems();
  auto items = Items(3);
  db->InsertBulk(Context{}, "item", items);
  std::vector<Item> back;
  db->Query(Context{}, back, "SELECT * FROM item ORDER BY id");
  for (size_t pos = 0; pos < back.size(); ++pos) {
    // A fresh copy each round leaves exactly one row without a match, at the first, middle and
    // last position in turn.
    auto list = back;
    list[pos].id = 1000;
    std::string text;
    try {
      db->UpdateBulk(Context{}, "item", list);
      ADD_FAILURE() << "no error with the missing row at " << pos;
    } catch (const base::Error& e) {
      EXPECT_NE(base::As<ErrAffectedRowsDifferError>(e), nullptr) << pos;
      text = e.what();
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("Database Error: ", 0), 0u) << text;
  }
  Item noKey;
  std::vector<Item> bad{noKey};
  // A record with a zero key must be reported as an error too, not passed over.
  bad[0].id = 0;
  EXPECT_NE(ErrorText([&] { db->UpdateBulk(Context{}, "item", bad); }).find("Database Error"),
            std::string::npos);
}

TEST_P(BulkTest, CopiesRowsInTheCallersTransaction) {
  CreateItems();
  auto items = Items(2000);
  if (!pg()) {
    // SQLSTATE 0A000 means the feature is not supported.
    EXPECT_EQ(StateOf(([&] { db->InsertBulkCopyIn(Context{}, "item", items); })), "0A000");
    return;
  }
  db->InsertBulkCopyIn(Context{}, "item", items);
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 2000);
  std::vector<Item> back;
  db->Query(Context{}, back, "SELECT * FROM item ORDER BY amount");
  for (int i : {0, 1, 1999}) ExpectSame(back[i], items[i], "row " + std::to_string(i));

  auto tx = db->Begin(Context{});
  // The same rows can be copied again because their ids are unset and the database assigns new
  // ones.
  tx->InsertBulkCopyIn(Context{}, "item", items);
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 2000);  // not yet visible outside
  tx->Rollback();
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 2000);

  // A failing COPY (a key taken twice) leaves none of its rows.
  auto dup = back;
  // These rows came from the table and carry their ids, so the copy breaks the key's uniqueness,
  // SQLSTATE 23505.
  dup.push_back(back[0]);
  EXPECT_EQ(StateOf(([&] { db->InsertBulkCopyIn(Context{}, "item", dup); })), "23505");
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 2000);
  auto ro = db->Begin(Context{}, {.ReadOnly = true});
  EXPECT_NE(ErrorText([&] {
              ro->InsertBulkCopyIn(Context{}, "item", items);
            }).find("Trying to write into read-only transaction"),
            std::string::npos);
  ro->Rollback();
}

// Both bulk paths write what a single insert writes: a zero "null" column
// is NULL, a record that leaves an omitempty column out gets NULL there.
TEST_P(BulkTest, BulkInsertsFollowTheNullRule) {
  CreateItems();
  // The second record sets both columns, so they belong to the batch and the first record needs an
  // explicit NULL in each.
  std::vector<Item> items(2);
  items[0].name = "zero";
  items[1].name = "set";
  items[1].amount = 7;
  items[1].at = Time(std::chrono::seconds(1700000000));
  std::vector<std::function<void()>> writes = {[&] { db->InsertBulk(Context{}, "item", items); }};
  if (pg()) writes.push_back([&] { db->InsertBulkCopyIn(Context{}, "item", items); });
  for (size_t w = 0; w < writes.size(); ++w) {
    // Emptying the table first makes each count of 1 belong to the current writer alone; w in a
    // failure message tells which one, 0 for InsertBulk and 1 for COPY.
    db->Exec(Context{}, "DELETE FROM item");
    writes[w]();
    EXPECT_EQ(Count("SELECT count(*) FROM item WHERE name = 'zero' AND amount IS NULL AND at IS "
                    "NULL"),
              1)
        << w;
    EXPECT_EQ(Count("SELECT count(*) FROM item WHERE name = 'set' AND amount = 7"), 1) << w;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, BulkTest, ::testing::Values("postgres", "sqlite3"), DriverName);

}  // namespace
}  // namespace rowsmith::testing
