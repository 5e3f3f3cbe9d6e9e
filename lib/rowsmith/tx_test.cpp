// Transactions, their hooks and their contexts, on both databases.
#include <atomic>
#include <set>
#include <thread>

#include "rowsmith/test_support.h"

namespace rowsmith::testing {
namespace {

using namespace std::chrono_literals;

class TxTest : public DbTest {
 protected:
  // The server process of the handle's connection (on SQLite one text).
  std::string backend(const std::shared_ptr<DB>& h) {
    std::string id;
    h->Query(Context{}, id, pg() ? "SELECT pg_backend_pid()::text" : "SELECT 'one'");
    return id;
  }
};

TEST_P(TxTest, CommitKeepsAndRollbackDiscards) {
  CreateItems();
  for (bool commit : {true, false}) {
    auto tx = db->Begin(Context{});
    EXPECT_TRUE(tx->ActiveTX());
    EXPECT_TRUE(tx->IsWriteMode());
    EXPECT_FALSE(db->ActiveTX());
    Item it;
    it.name = commit ? "kept" : "dropped";
    tx->Insert(Context{}, "item", it);
    std::vector<std::string> log;
    tx->AfterCommit([&] { log.push_back("commit A"); });
    tx->AfterRollback([&] { log.push_back("rollback A"); });
    tx->AfterTransaction([&] { log.push_back("either"); });
    tx->AfterCommit([&] { log.push_back("commit B"); });
    tx->AfterRollback([&] { log.push_back("rollback B"); });
    if (commit) {
      tx->Commit();
      EXPECT_EQ(log, (std::vector<std::string>{"commit A", "either", "commit B"}));
    } else {
      tx->Rollback();
      EXPECT_EQ(log, (std::vector<std::string>{"rollback A", "either", "rollback B"}));
    }
    EXPECT_FALSE(tx->ActiveTX());
  }
  std::vector<std::string> names;
  db->Query(Context{}, names, "SELECT name FROM item");
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

TEST_P(TxTest, ProgrammingFaultsPanic) {
  auto tx = db->Begin(Context{});
  auto panics = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const base::Panic& p) {
      return std::string(p.what());
    } catch (const std::exception& e) {
      return "not a panic: " + std::string(e.what());
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(panics([&] { tx->Begin(Context{}); }),
            "rowsmith.DB.Begin: Unable to call Begin on a Transaction.");
  tx->Commit();
  EXPECT_EQ(panics([&] { tx->Commit(); }),
            "rowsmith.DB.Commit: Unable to call Commit without Transaction.");
  EXPECT_EQ(panics([&] { tx->Rollback(); }),
            "rowsmith.DB.Rollback: Unable to call Rollback without Transaction.");
  EXPECT_EQ(panics([&] { db->AfterCommit([] {}); }), "rowsmith.DB.AfterCommit: Needs Transaction.");
  EXPECT_EQ(panics([&] { db->AfterRollback([] {}); }),
            "rowsmith.DB.AfterRollback: Needs Transaction.");
  EXPECT_EQ(panics([&] { db->AfterTransaction([] {}); }),
            "rowsmith.DB.AfterTransaction: Needs Transaction.");
  // A finished handle refuses statements.
  EXPECT_THROW(tx->Exec(Context{}, "SELECT 1"), base::Error);
}

TEST_P(TxTest, FailingHookLeavesTheCommitAndTheOtherHooks) {
  CreateItems();
  auto tx = db->Begin(Context{});
  tx->Exec(Context{}, "INSERT INTO item (name) VALUES ('kept')");
  std::vector<int> ran;
  tx->AfterCommit([&] { ran.push_back(1); });
  tx->AfterCommit([&] { throw base::Error("hook broke"); });
  tx->AfterCommit([&] { ran.push_back(3); });
  try {
    tx->Commit();
    ADD_FAILURE() << "no HookError";
  } catch (const HookError& e) {
    EXPECT_STREQ(e.what(), "rowsmith: after-commit hook failed: hook broke");
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 1);
}

TEST_P(TxTest, FailedCommitRunsNoHook) {
  if (pg()) {
    db->Exec(
        Context{},
        "CREATE TABLE parent (id BIGINT PRIMARY KEY); CREATE TABLE child (id BIGINT PRIMARY KEY, "
        "parent_id BIGINT REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  } else {
    db->Exec(Context{},
             "CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (id INTEGER PRIMARY "
             "KEY, parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  }
  auto tx = db->Begin(Context{});
  tx->Exec(Context{}, "INSERT INTO child (id, parent_id) VALUES (?, ?)", {1, 99});
  bool ran = false;
  tx->AfterTransaction([&] { ran = true; });
  EXPECT_EQ(StateOf([&] { tx->Commit(); }), "23503");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(tx->ActiveTX());
  EXPECT_EQ(Count("SELECT count(*) FROM child"), 0);
  // The connection is clean for the next transaction.
  auto next = db->Begin(Context{});
  next->Exec(Context{}, "INSERT INTO parent (id) VALUES (1)");
  next->Commit();
  EXPECT_EQ(Count("SELECT count(*) FROM parent"), 1);
}

TEST_P(TxTest, ReadTransactionsRefuseWrites) {
  CreateItems();
  auto ro = db->Begin(Context{}, {.ReadOnly = true});
  EXPECT_FALSE(ro->IsWriteMode());
  Item it;
  std::string text = ErrorText([&] { ro->Insert(Context{}, "item", it); });
  EXPECT_EQ(text.rfind("[" + ro->String() +
                           "] Trying to write into read-only transaction: INSERT INTO \"item\"",
                       0),
            0u)
      << text;
  EXPECT_NE(ErrorText([&] { ro->Exec(Context{}, "DELETE FROM item"); }).find("read-only"),
            std::string::npos);
  std::vector<Item> items{it};
  EXPECT_NE(ErrorText([&] { ro->UpdateBulk(Context{}, "item", items); }).find("read-only"),
            std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 0);
  int64_t n = -1;
  ro->Query(Context{}, n, "SELECT count(*) FROM item");
  EXPECT_EQ(n, 0);
  ro->Commit();
}

TEST_P(TxTest, TheBeginContextGovernsTheTransaction) {
  CreateItems();
  std::stop_source stop;
  auto tx = db->Begin(Context{stop.get_token(), std::nullopt});
  tx->Exec(Context{}, "INSERT INTO item (name) VALUES ('x')");
  bool ran = false;
  tx->AfterTransaction([&] { ran = true; });
  stop.request_stop();
  EXPECT_NE(ErrorText([&] {
              tx->Exec(Context{}, "INSERT INTO item (name) VALUES ('y')");
            }).find("context canceled"),
            std::string::npos);
  EXPECT_THROW(tx->Commit(), base::Error);
  EXPECT_FALSE(ran);
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 0);
}

TEST_P(TxTest, DeadlineCancelsARunningStatement) {
  Context ctx{{}, std::chrono::steady_clock::now() + 300ms};
  auto start = std::chrono::steady_clock::now();
  std::string sql = pg() ? "SELECT pg_sleep(10)"
                         : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                           "WHERE x < 1000000000) SELECT count(*) FROM c";
  int64_t n = 0;
  EXPECT_EQ(StateOf([&] { db->Query(ctx, n, sql); }), "57014");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  db->Query(Context{}, n, "SELECT 1");  // the connection still works
  EXPECT_EQ(n, 1);
}

TEST_P(TxTest, SqliteWritersBeginOneAtATime) {
  CreateItems();
  auto first = db->Begin(Context{});
  first->Exec(Context{}, "INSERT INTO item (name) VALUES ('first')");
  // A reader begins while a writer holds the write lock.
  auto reader = db->Begin(Context{}, {.ReadOnly = true});
  int64_t n = -1;
  reader->Query(Context{}, n, "SELECT count(*) FROM item");
  EXPECT_EQ(n, 0);
  reader->Commit();
  std::atomic<bool> secondBegun{false};
  std::thread t([&] {
    auto second = db->Begin(Context{});
    secondBegun = true;
    second->Exec(Context{}, "INSERT INTO item (name) VALUES ('second')");
    second->Commit();
  });
  // SQLite: the second writer waits for the first; PostgreSQL: it does not
  // (it only needs a new connection, which can take a while on a busy host).
  if (pg()) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!secondBegun && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(secondBegun.load());
  } else {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(secondBegun.load());
  }
  first->Commit();
  t.join();
  EXPECT_TRUE(secondBegun);
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 2);
}

// SQLite: write transactions take turns on one connection (a temporary
// table marks it), readers open others; a writer that waits for the turn
// longer than the busy time-out without a handover fails as SQLite's lock
// would, and one handed the turn in time goes on.
TEST(SqliteWriterTest, WritesTakeTurnsOnOneConnection) {
  TestDatabase tdb("sqlite3");
  const std::shared_ptr<DB>& db = tdb.db();
  db->Exec(Context{}, kItemTableSqlite);
  auto marked = [](const std::shared_ptr<DB>& h) {
    int64_t n = -1;
    h->Query(Context{}, n, "SELECT count(*) FROM temp.sqlite_master WHERE name = 'writer_mark'");
    return n == 1;
  };
  auto first = db->Begin(Context{});
  first->Exec(Context{}, "CREATE TEMP TABLE writer_mark (x)");
  first->Commit();
  auto reader = db->Begin(Context{}, {.ReadOnly = true});
  EXPECT_FALSE(marked(reader));
  auto writer = db->Begin(Context{});  // while the reader is open
  EXPECT_TRUE(marked(writer));
  writer->Commit();
  reader->Commit();
  for (int i = 0; i < 3; ++i) {
    auto again = db->Begin(Context{});
    EXPECT_TRUE(marked(again)) << i;
    again->Exec(Context{}, "INSERT INTO item (name) VALUES ('w')");
    again->Commit();
  }

  auto shortWait =
      Open("sqlite3", tdb.dsn().substr(0, tdb.dsn().find('?')) + "?_journal=wal&_busy_timeout=200");
  for (const auto hold : {600ms, 50ms}) {
    SCOPED_TRACE(std::to_string(hold.count()) + " ms");
    auto holder = shortWait->Begin(Context{});
    holder->Exec(Context{}, "INSERT INTO item (name) VALUES ('held')");
    std::string failure = "none";
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    std::thread t([&] {
      try {
        auto next = shortWait->Begin(Context{});
        waited = std::chrono::steady_clock::now() - start;
        next->Exec(Context{}, "INSERT INTO item (name) VALUES ('next')");
        next->Commit();
        failure.clear();
      } catch (const std::exception& e) {
        failure = SqlStateOf(e) + " " + e.what();
      }
    });
    std::this_thread::sleep_for(hold);
    holder->Commit();
    t.join();
    if (hold > 200ms) {
      EXPECT_EQ(failure, "55P03 database is locked");
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_GE(waited, hold);
    }
  }
  shortWait->Close();
}

TEST_P(TxTest, PoolWaitsForAFreeConnection) {
  db->Pool().SetMaxOpenConns(1);
  auto tx = db->Begin(Context{});
  Context soon{{}, std::chrono::steady_clock::now() + 200ms};
  int64_t n = 0;
  std::string text = ErrorText([&] { db->Query(soon, n, "SELECT 1"); });
  EXPECT_NE(text.find("context deadline exceeded"), std::string::npos) << text;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    tx->Commit();
  });
  db->Query(Context{}, n, "SELECT 2");  // waits for the transaction's connection
  t.join();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(db->Pool().OpenConnections(), 1);
}

TEST_P(TxTest, PoolKeepsIdleConnectionsWithinTheirLifetime) {
  Pool& pool = db->Pool();
  pool.SetMaxIdleConns(4);
  // Four transactions at once, then the four connections stay idle and
  // serve the next ones without a new connect.
  std::vector<std::shared_ptr<DB>> txs;
  for (int i = 0; i < 4; ++i) txs.push_back(db->Begin(Context{}, {.ReadOnly = true}));
  std::set<std::string> first;
  for (auto& tx : txs) first.insert(backend(tx));
  for (auto& tx : txs) tx->Commit();
  EXPECT_EQ(pool.IdleConnections(), 4);
  EXPECT_EQ(pool.OpenConnections(), 4);
  for (int i = 0; i < 20; ++i) {
    auto tx = db->Begin(Context{}, {.ReadOnly = true});
    if (pg()) {
      EXPECT_TRUE(first.contains(backend(tx)));
    }
    tx->Commit();
  }
  EXPECT_EQ(pool.OpenConnections(), 4);

  // Past the lifetime, an idle connection is closed instead of handed out,
  // and a returned one instead of kept.
  pool.SetConnMaxLifetime(50ms);
  std::this_thread::sleep_for(60ms);
  auto tx = db->Begin(Context{}, {.ReadOnly = true});
  if (pg()) {
    EXPECT_FALSE(first.contains(backend(tx)));
  }
  EXPECT_EQ(pool.IdleConnections(), 0);
  EXPECT_EQ(pool.OpenConnections(), 1);
  std::this_thread::sleep_for(60ms);
  tx->Commit();
  EXPECT_EQ(pool.OpenConnections(), 0);
  pool.SetConnMaxLifetime({});
  db->Begin(Context{}, {.ReadOnly = true})->Commit();
  EXPECT_EQ(pool.IdleConnections(), 1);
}

// A floor keeps returned connections above the idle limit while fewer
// than it are idle, never above the open limit; without it the limit holds.
int gIdleFloor = 0;
int IdleFloor() { return gIdleFloor; }

TEST_P(TxTest, PoolKeepsConnectionsUpToItsIdleFloor) {
  Pool& pool = db->Pool();
  pool.SetMaxIdleConns(2);
  pool.SetMaxIdleFloor(&IdleFloor);
  auto burst = [&](int n) {
    std::vector<std::shared_ptr<DB>> txs;
    for (int i = 0; i < n; ++i) txs.push_back(db->Begin(Context{}, {.ReadOnly = true}));
    for (auto& tx : txs) tx->Commit();
  };
  struct Case {
    int floor, maxOpen, burst, idle;
  } cases[] = {
      {0, 0, 5, 2},  // below the limit: the limit
      {4, 0, 6, 4},  // the floor, not the whole burst
      {8, 3, 3, 3},  // the open limit bounds the floor
  };
  for (const Case& c : cases) {
    pool.SetMaxIdleConns(0);  // closes what the last case kept
    pool.SetMaxIdleConns(2);
    pool.SetMaxOpenConns(c.maxOpen);
    gIdleFloor = c.floor;
    burst(c.burst);
    EXPECT_EQ(pool.IdleConnections(), c.idle) << "floor " << c.floor;
    EXPECT_EQ(pool.OpenConnections(), c.idle) << "floor " << c.floor;
  }
  pool.SetMaxIdleFloor(nullptr);
  pool.SetMaxOpenConns(0);
  burst(5);
  EXPECT_EQ(pool.IdleConnections(), 2);
}

// BEGIN goes out with the first statement and a read transaction's COMMIT
// is not waited for: the first statement, sent with arguments or without,
// still runs inside its transaction, and the one connection serves every
// next transaction cleanly.
TEST_P(TxTest, FirstStatementsRunInsideTheirTransaction) {
  CreateItems();
  Pool& pool = db->Pool();
  pool.SetMaxOpenConns(1);
  const std::string first = backend(db);
  for (bool withArgs : {false, true}) {
    SCOPED_TRACE(withArgs ? "with arguments" : "without arguments");
    auto w = db->Begin(Context{});
    if (withArgs) {
      w->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {"gone"});
    } else {
      w->Exec(Context{}, "INSERT INTO item (name) VALUES ('gone')");
    }
    w->Rollback();
    EXPECT_EQ(Count("SELECT count(*) FROM item"), 0);

    if (pg()) {
      // The server itself refuses the write: the read-only BEGIN came first.
      auto ro = db->Begin(Context{}, {.ReadOnly = true});
      int64_t n = -1;
      EXPECT_EQ(StateOf([&] {
                  if (withArgs) {
                    ro->Query(Context{}, n,
                              "WITH d AS (DELETE FROM item WHERE name <> ? RETURNING 1) "
                              "SELECT count(*) FROM d",
                              {"x"});
                  } else {
                    ro->Query(Context{}, n,
                              "WITH d AS (DELETE FROM item RETURNING 1) SELECT count(*) FROM d");
                  }
                }),
                "25006");
      EXPECT_EQ(StateOf([&] { ro->Commit(); }), "25P02");
    }

    // Read transactions one after the other, and a write between them.
    for (int i = 0; i < 3; ++i) {
      auto ro = db->Begin(Context{}, {.ReadOnly = true});
      int64_t n = -1;
      if (withArgs) {
        ro->Query(Context{}, n, "SELECT count(*) FROM item WHERE name <> ?", {"x"});
      } else {
        ro->Query(Context{}, n, "SELECT count(*) FROM item");
      }
      EXPECT_EQ(n, i);
      ro->Commit();
      auto add = db->Begin(Context{});
      add->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {"kept"});
      add->Commit();
    }
    db->Exec(Context{}, "DELETE FROM item");
    // A transaction without statements ends without a word to the server.
    db->Begin(Context{}, {.ReadOnly = true})->Commit();
    db->Begin(Context{})->Rollback();
  }
  EXPECT_EQ(backend(db), first);
  EXPECT_EQ(pool.OpenConnections(), 1);
}

// Statements on their own: on PostgreSQL each ends its transaction with
// it, so nothing is held between two of them and the next one sees what
// was committed meanwhile; writes are still refused, and the connection
// serves what follows cleanly. SQLite keeps one read transaction.
TEST_P(TxTest, StatementsOnTheirOwnEndWithTheirTransaction) {
  CreateItems();
  Pool& pool = db->Pool();
  pool.SetMaxOpenConns(2);
  // Whether another connection gets the table's strongest lock at once.
  auto lockable = [&] {
    auto other = db->Begin(Context{});
    std::string state;
    try {
      other->Exec(Context{}, "LOCK TABLE item IN ACCESS EXCLUSIVE MODE NOWAIT");
    } catch (const std::exception& e) {
      state = SqlStateOf(e);
    }
    other->Rollback();
    return state.empty() ? std::string("free") : state;
  };
  const TxOptions each{.ReadOnly = true, .PerStatement = true};
  for (bool withArgs : {false, true}) {
    SCOPED_TRACE(withArgs ? "with arguments" : "without arguments");
    db->Exec(Context{}, "DELETE FROM item");
    db->Exec(Context{}, "INSERT INTO item (name) VALUES ('a')");
    auto count = [&](const std::shared_ptr<DB>& tx) {
      int64_t n = -1;
      if (withArgs) {
        tx->Query(Context{}, n, "SELECT count(*) FROM item WHERE name <> ?", {"x"});
      } else {
        tx->Query(Context{}, n, "SELECT count(*) FROM item -- a comment ends the text");
      }
      return n;
    };
    auto ro = db->Begin(Context{}, each);
    EXPECT_EQ(count(ro), 1);
    if (pg()) {
      EXPECT_EQ(lockable(), "free");
    }
    db->Exec(Context{}, "INSERT INTO item (name) VALUES ('b')");
    EXPECT_EQ(count(ro), pg() ? 2 : 1);
    ro->Commit();

    if (pg()) {
      // An ordinary read transaction holds its lock until it ends.
      auto held = db->Begin(Context{}, {.ReadOnly = true});
      EXPECT_EQ(count(held), 2);
      EXPECT_EQ(lockable(), "55P03");
      held->Commit();

      for (bool first : {true, false}) {
        auto refused = db->Begin(Context{}, each);
        if (!first) {
          EXPECT_EQ(count(refused), 2);
        }
        int64_t n = -1;
        EXPECT_EQ(StateOf([&] {
                    refused->Query(Context{}, n,
                                   "WITH d AS (DELETE FROM item WHERE name <> ? RETURNING 1) "
                                   "SELECT count(*) FROM d",
                                   {"x"});
                  }),
                  "25006");
        EXPECT_EQ(StateOf([&] { refused->Commit(); }), "25P02");
      }
    }
    // The connections serve a write and an ordinary read afterwards.
    auto w = db->Begin(Context{});
    w->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {"c"});
    w->Commit();
    auto ro2 = db->Begin(Context{}, {.ReadOnly = true});
    EXPECT_EQ(count(ro2), 3);
    ro2->Commit();
  }
  EXPECT_LE(pool.OpenConnections(), 2);
}

TEST_P(TxTest, LogCopiesShareTheTransaction) {
  CreateItems();
  auto tx = db->Begin(Context{});
  auto logged = tx->Log();
  EXPECT_TRUE(logged->Debug);
  EXPECT_EQ(logged->TX(), tx->TX());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  logged->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {"x"});
  std::vector<std::string> names;
  logged->Query(Context{}, names, "SELECT name AS label FROM item");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("| label |"), std::string::npos) << out;
  EXPECT_NE(out.find("| x     |"), std::string::npos) << out;
  EXPECT_NE(out.find("Took: "), std::string::npos) << out;
  EXPECT_NE(err.find(" SQL: INSERT INTO item"), std::string::npos) << err;
  tx->Rollback();
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 0);
}

// An open cursor that loses its result to a later statement or to the end
// of its transaction must not look like a complete one.
TEST_P(TxTest, CursorCutShortFailsInsteadOfEnding) {
  const char* three = "SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3";
  struct Case {
    const char* name;
    bool readAll;
    bool statementBetween;  // PostgreSQL: one connection, one result at a time
  };
  const Case cases[] = {
      {"cut by commit", false, false},
      {"read to the end before commit", true, false},
      {"cut by a later statement", false, true},
  };
  for (const Case& c : cases) {
    if (c.statementBetween && !pg()) continue;
    SCOPED_TRACE(c.name);
    auto tx = db->Begin(Context{});
    Rows rows;
    tx->Query(Context{}, rows, three);
    ASSERT_TRUE(rows.Next());
    if (c.readAll) {
      while (rows.Next()) {
      }
    }
    if (c.statementBetween) tx->Exec(Context{}, "SELECT 1");
    tx->Commit();
    if (c.readAll) {
      EXPECT_FALSE(rows.Next());
    } else {
      EXPECT_THROW(rows.Next(), base::Error);
    }
    rows.Close();
  }
}

// A lazy commit keeps its writes like any other, a failed lazy transaction
// still reports its failure, and the connection goes back to the pool with
// its own sync level: SQLite lowers FULL to NORMAL for that commit only and
// never raises a lower configured level.
TEST_P(TxTest, LazyCommitKeepsWritesAndLeavesTheConnectionsLevel) {
  CreateItems();
  db->Pool().SetMaxOpenConns(1);
  auto level = [&](const std::shared_ptr<DB>& h) {
    int64_t n = -1;
    h->Query(Context{}, n, "PRAGMA synchronous");
    return n;
  };
  auto tx = db->Begin(Context{}, {.LazyCommit = true});
  tx->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {"kept"});
  if (!pg()) {
    EXPECT_EQ(level(tx), 1);
  }
  tx->Commit();
  EXPECT_EQ(Count("SELECT count(*) FROM item WHERE name = 'kept'"), 1);
  tx = db->Begin(Context{}, {.LazyCommit = true});
  tx->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {"dropped"});
  tx->Rollback();
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 1);
  if (pg()) {
    tx = db->Begin(Context{}, {.LazyCommit = true});
    EXPECT_THROW(tx->Exec(Context{}, "INSERT INTO item (id, name) VALUES (1, 'twice')"),
                 base::Error);
    EXPECT_EQ(StateOf([&] { tx->Commit(); }), "25P02");
    std::string setting;
    db->Query(Context{}, setting, "SHOW synchronous_commit");
    EXPECT_EQ(setting, "on");
    return;
  }
  EXPECT_EQ(level(db), 2);  // SQLite's default, FULL

  for (const auto& [param, want] : {std::pair{"normal", 1}, {"OFF", 0}, {"extra", 3}}) {
    SCOPED_TRACE(param);
    auto other = Open("sqlite3", tdb_->dsn() + "&_synchronous=" + param);
    other->Pool().SetMaxOpenConns(1);
    EXPECT_EQ(level(other), want);
    auto lazy = other->Begin(Context{}, {.LazyCommit = true});
    EXPECT_EQ(level(lazy), std::min(want, 1));
    lazy->Commit();
    EXPECT_EQ(level(other), want);
    other->Close();
  }
  const std::string text = ErrorText([&] { Open("sqlite3", tdb_->dsn() + "&_synchronous=fast"); });
  EXPECT_NE(text.find("invalid _synchronous \"fast\""), std::string::npos) << text;
}

// Two tasks on one transaction: a loading task walks a cursor while the
// other runs statements; each statement waits for the other's turn, so
// neither connection is used by two threads at once.
TEST_P(TxTest, TasksSharingATransactionTakeTurns) {
  CreateItems();
  auto tx = db->Begin(Context{});
  for (int i = 0; i < 50; ++i) {
    Item it;
    it.name = "n" + std::to_string(i);
    tx->Insert(Context{}, "item", it);
  }
  std::atomic<int> failures{0};
  std::thread reader([&] {
    for (int round = 0; round < 100; ++round) {
      try {
        Rows rows;
        tx->Query(Context{}, rows, "SELECT name FROM item ORDER BY id");
        int n = 0;
        while (rows.Next()) {
          std::string_view name;
          rows.Reader().ReadText(0, name);
          if (name.empty()) ++failures;
          ++n;
        }
        rows.Close();
        if (n != 50) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
    }
  });
  for (int round = 0; round < 200; ++round) {
    try {
      tx->Exec(Context{}, "UPDATE item SET amount = COALESCE(amount, 0) + 1 WHERE id = ?",
               {int64_t{1}});
      int64_t n = -1;
      tx->Query(Context{}, n, "SELECT COUNT(*) FROM item");
      if (n != 50) ++failures;
    } catch (const std::exception&) {
      ++failures;
    }
  }
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  tx->Commit();
  EXPECT_EQ(Count("SELECT amount FROM item WHERE id = 1"), 200);
}

INSTANTIATE_TEST_SUITE_P(Drivers, TxTest, ::testing::Values("postgres", "sqlite3"), DriverName);

}  // namespace
}  // namespace rowsmith::testing
