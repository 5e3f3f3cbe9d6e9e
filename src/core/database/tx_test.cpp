/*
 * Checks the transaction functions against a test database, once per driver. Each test runs
 * statements through ExecWriteTX, ExecReadTX or a begin and end pair, records in local flags which
 * hooks ran, and then counts the parent rows outside that transaction to see what was stored. The
 * fixture's child table gives a statement that succeeds when run and fails at commit. Failures are
 * told apart by exception type as well as text, since a base::Panic and an error whose text starts
 * with "Panic: " are different outcomes here.
 */
#include "core/database/tx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/global/run.h"
#include "rowsmith/rowsmith.h"

namespace vyro::database {
namespace {

using testing::ScopedLogCapture;
using testing::TestDB;

// A type of its own lets a catch clause recognise the very exception that the work threw.
class WorkError : public base::ErrorBase<WorkError> {
 public:
  WorkError() : ErrorBase("work failed") {}
};

// The test parameter is the driver name, and SetUp builds a new TestDB with the two tables for
// each test, so the ids can repeat between tests.
class TxTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam());
    // A child row without its parent is refused only at commit: by the
    // deferred constraint on PostgreSQL, by the write transaction's deferred
    // foreign keys on SQLite.
    db_->Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    db_->Exec(db_->pg() ? "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER "
                          "REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"
                        : "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER "
                          "REFERENCES parent(id))");
  }
  void TearDown() override { db_.reset(); }

  // Takes the Tx by value so that a temporary such as TX(committed) can be passed; the copy still
  // runs in the same transaction.
  static void Insert(Tx tx, int id) { tx.Exec("INSERT INTO parent (id) VALUES (?)", {id}); }
  // Goes through the TestDB and not through a Tx, so the tests call it once the work's transaction
  // has ended.
  int64_t Parents() const { return db_->Count("SELECT COUNT(*) FROM parent"); }

  std::unique_ptr<TestDB> db_;
};

TEST_P(TxTest, CommitRunsAfterCommitHooksInOrder) {
  std::vector<std::string> ran;
  ExecWriteTX(global::Context(), [&](Tx& tx) {
    Insert(tx, 1);
    tx.AfterCommit([&] { ran.push_back("A"); });
    tx.AfterCommit([&] { ran.push_back("B"); });
    // The exact comparison of `ran` below also proves that this hook stayed silent on a commit.
    tx.AfterRollback([&] { ran.push_back("rollback"); });
  });
  EXPECT_EQ(Parents(), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"A", "B"}));

  int64_t seen = 0;
  ExecReadTX(global::Context(), [&](Tx& tx) { tx.Query(seen, "SELECT COUNT(*) FROM parent"); });
  EXPECT_EQ(seen, 1);
}

TEST_P(TxTest, FailingAfterCommitHookIsNoFailedCommit) {
  // The changes are stored: the caller must not be told otherwise (it would
  // repeat the work).
  EXPECT_NO_THROW(ExecWriteTX(global::Context(), [&](Tx& tx) {
    Insert(tx, 1);
    tx.AfterCommit([] { throw base::Error("mail server gone"); });
  }));
  EXPECT_EQ(Parents(), 1);
}

TEST_P(TxTest, WorkFailureRollsBack) {
  // The three kinds of failure: an ordinary error keeps its type and text, a base::Panic("boom")
  // comes back as the error "Panic: boom", and a thrown std::string, which is no exception class
  // at all, comes back as "Panic: bare".
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* text;
  } cases[] = {
      {"error", [] { throw WorkError(); }, "work failed"},
      {"panic", [] { throw base::Panic("boom"); }, "Panic: boom"},
      {"text", [] { throw std::string("bare"); }, "Panic: bare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool rolledBack = false;
    // Handlers are tried from top to bottom, so the two specific types have to stand before
    // base::Error.
    try {
      ExecWriteTX(global::Context(), [&](Tx& tx) {
        Insert(tx, 1);
        // Registered before the failure, because nothing after c.fail() is reached.
        tx.AfterRollback([&] { rolledBack = true; });
        c.fail();
      });
      ADD_FAILURE() << "no failure";
    } catch (const WorkError& e) {
      // The work's own error comes back unchanged, not wrapped.
      EXPECT_STREQ(e.what(), c.text);
    } catch (const base::Panic& e) {
      ADD_FAILURE() << "a panic of the work must come back as an error: " << e.what();
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_TRUE(rolledBack);
    // The empty table also matters to the next round, which inserts id 1 again and would otherwise
    // hit the primary key.
    EXPECT_EQ(Parents(), 0);
  }
}

TEST_P(TxTest, FailedCommitIsAnErrorAndRunsNoHook) {
  // Two ways to reach a failing commit with work that returns normally. In the first, child 1
  // points to parent 99 while only parent 1 exists, which is noticed at commit; in the second the
  // context has ended by then.
  struct Case {
    const char* name;
    bool cancel;  // the context ends inside the work
  } cases[] = {{"constraint", false}, {"context ended", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = global::Context().WithCancel();
    bool hook = false;
    try {
      ExecWriteTX(ctx, [&](Tx& tx) {
        Insert(tx, 1);
        if (!c.cancel) tx.Exec("INSERT INTO child (id, parent_id) VALUES (1, 99)");
        tx.AfterTransaction([&] { hook = true; });
        // Cancelling comes last: statements obey the context's cancellation, so an earlier cancel
        // would make the insert fail instead of the commit.
        if (c.cancel) cancel();
      });
      ADD_FAILURE() << "commit reported as success";
    } catch (const base::Error& e) {
      // rfind with position 0 matches only at the start of the text, which leaves out the handle's
      // address and the cause, as both vary.
      EXPECT_EQ(std::string(e.what()).rfind("could not commit transaction 0x", 0), 0) << e.what();
    }
    EXPECT_FALSE(hook);
    EXPECT_EQ(Parents(), 0);
  }
}

// The inner call throws base::Panic, which passes through it into the outer work. The outer call
// treats that as a fault of its own work, rolls back row 1 and rethrows it as an error, hence the
// "Panic: " prefix and the count of 0.
TEST_P(TxTest, TransactionsDoNotNest) {
  try {
    ExecWriteTX(global::Context(), [&](Tx& tx) {
      Insert(tx, 1);
      ExecWriteTX(tx.Ctx(), [](Tx&) { ADD_FAILURE() << "nested work ran"; });
    });
    ADD_FAILURE() << "nested";
  } catch (const base::Error& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("Panic: ExecWriteTX: Unable to nest transaction. TX: 0x", 0), 0)
        << e.what();
    EXPECT_NE(std::string(e.what()).find(" Write: true"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Parents(), 0);

  // A context whose transaction has ended carries no open transaction.
  global::Context done = WriteTX(global::Context());
  CommitTX(done);
  ExecWriteTX(done, [&](Tx& tx) { Insert(tx, 2); });
  EXPECT_EQ(Parents(), 1);
}

TEST_P(TxTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = global::Context().WithCancel();
  cancel();
  // One ended context serves both rounds, since nothing is begun on it; the text names the
  // function that was called.
  for (bool write : {true, false}) {
    bool ran = false;
    try {
      if (write) {
        ExecWriteTX(ctx, [&](Tx&) { ran = true; });
      } else {
        ExecReadTX(ctx, [&](Tx&) { ran = true; });
      }
      ADD_FAILURE() << "started";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), write ? "ExecWriteTX: context is done, not starting a transaction"
                                   : "ExecReadTX: context is done, not starting a transaction");
    }
    EXPECT_FALSE(ran);
  }
}

// CommitTX and RollbackTX are called directly here, so the base::Panic arrives as itself and not
// as an error with a "Panic: " text.
TEST_P(TxTest, EndWithoutTransactionPanics) {
  try {
    CommitTX(global::Context());
    ADD_FAILURE();
  } catch (const base::Panic& e) {
    EXPECT_STREQ(e.what(), "cannot commit <nil> transaction");
  }
  try {
    RollbackTX(global::Context());
    ADD_FAILURE();
  } catch (const base::Panic& e) {
    EXPECT_STREQ(e.what(), "cannot rollback <nil> transaction");
  }
}

// The three transactions are all begun on `request`, which carries none itself, so they stand side
// by side and share its tracker. One is committed and leaves the tracker, which makes the size 2
// before RollbackAllTX and 0 after it.
TEST_P(TxTest, RollbackAllEndsWhatTheRequestLeftOpen) {
  ScopedLogCapture log;
  global::Context request = WithTxTracker(global::Context());
  TxTrackerMap& tracker = request.Get(kTxTrackerKey);

  bool committedHook = false;
  global::Context committed = WriteTX(request);
  Insert(TX(committed), 1);
  database::TX(committed).AfterTransaction([&] { committedHook = true; });
  CommitTX(committed);
  EXPECT_TRUE(committedHook);
  // Cleared so that the later check shows that RollbackAllTX does not run the hook of the
  // committed transaction a second time.
  committedHook = false;

  int rolledBack = 0;
  global::Context write = WriteTX(request);
  Insert(TX(write), 2);
  database::TX(write).AfterRollback([&] { ++rolledBack; });
  global::Context read = ReadTX(request);
  database::TX(read).AfterRollback([&] { ++rolledBack; });
  EXPECT_EQ(tracker.Size(), 2u);

  RollbackAllTX(request);
  EXPECT_EQ(tracker.Size(), 0u);
  EXPECT_EQ(rolledBack, 2);
  EXPECT_FALSE(committedHook);
  EXPECT_EQ(log->Count("Rollback TX ok"), 2);
  // Row 1 was committed and stays; row 2 went with the rollback.
  EXPECT_EQ(Parents(), 1);
}

TEST_P(TxTest, ReadTXIsReadOnlyWhateverTheOptions) {
  // Asks for a writable transaction explicitly, to show that ReadTX overrides the option.
  global::Context tx = ReadTX(global::Context(), rowsmith::TxOptions{.ReadOnly = false});
  EXPECT_FALSE(database::TX(tx).Handle().IsWriteMode());
  CommitTX(tx);
}

TEST_P(TxTest, TheWorkReturnsItsValue) {
  ExecWriteTX(global::Context(), [&](Tx& tx) { Insert(tx, 7); });
  int64_t count = ExecReadTX(global::Context(), [&](Tx& tx) {
    // COUNT(*) gives a row even for an empty table, so -1 would appear only if the read wrongly
    // came back empty.
    return tx.Get<int64_t>("SELECT COUNT(*) FROM parent").value_or(-1);
  });
  EXPECT_EQ(count, 1);
  // The work's result is itself an optional, and its empty value must come through as a returned
  // value.
  std::optional<int64_t> none = ExecReadTX(global::Context(), [&](Tx& tx) {
    return tx.Get<int64_t>("SELECT id FROM parent WHERE id = 99");
  });
  EXPECT_FALSE(none.has_value());
}

// The locking suffix is valid SQL in the handle's own dialect.
TEST_P(TxTest, DialectAndRowLockFollowTheDriver) {
  // A write transaction is needed even for this read, because PostgreSQL refuses FOR UPDATE in a
  // read-only one.
  ExecWriteTX(global::Context(), [&](Tx& tx) {
    Insert(tx, 3);
    EXPECT_EQ(tx.Dialect(),
              GetParam() == std::string("postgres") ? Dialect::kPostgres : Dialect::kSqlite);
    EXPECT_EQ(tx.ForUpdate(), tx.Dialect() == Dialect::kPostgres ? " FOR UPDATE" : "");
    EXPECT_EQ(tx.Get<int64_t>("SELECT id FROM parent WHERE id = 3" + std::string(tx.ForUpdate())),
              3);
  });
  EXPECT_EQ(DialectOf(GetParam()), DialectOf(db_->db()));
  // Looking up a dialect by driver name gives an optional, which is empty for a name it does not
  // know.
  EXPECT_FALSE(DialectOf("mysql").has_value());
}

// Runs every TEST_P above once with each driver name.
INSTANTIATE_TEST_SUITE_P(Drivers, TxTest, ::testing::Values("postgres", "sqlite3"),
                         testing::DriverName);

}  // namespace
}  // namespace vyro::database
