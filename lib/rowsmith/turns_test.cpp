// The order in which SQLite write transactions of one Open get their turn,
// and the waits recorded per kind.
#include "rowsmith/turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rowsmith/test_support.h"

namespace rowsmith::testing {
namespace {

// Writers queue while one write holds the database; each records its name
// once it has begun. The first to queue waits for the holder's commit
// holding the turn; the others are ordered by the turns.
TEST(WriteTurns, AQueuedShortWriteGoesAfterTheOrdinaryWriteThatHoldsTheTurn) {
  const struct {
    const char* queued;  // o: an ordinary write, s: a short one, in arrival order
    const char* order;   // the order in which they began
  } cases[] = {
      {"oos", "oso"},    // the short one passes the second ordinary one
      {"osos", "osos"},  // each ordinary write is passed by at most one short one
      {"ooss", "osos"},  // short ones alternate with ordinary ones
      {"sso", "sso"},    // short ones in turn when nothing ordinary waits before them
  };
  // The waits are counted per process: other tests of the program add
  // theirs, so the figures of this one are taken as differences.
  const TurnWaits ordinaryBefore = WriteTurnWaits(false), shortBefore = WriteTurnWaits(true);
  for (const auto& c : cases) {
    TestDatabase tdb("sqlite3");
    const auto& db = tdb.db();
    db->Pool().SetMaxIdleConns(8);
    db->Exec(Context{}, "CREATE TABLE began (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
    auto holder = db->Begin(Context{});
    std::vector<std::jthread> writers;
    const std::string queued = c.queued;
    for (char kind : queued) {
      writers.emplace_back([&db, kind] {
        auto tx = db->Begin(Context{}, TxOptions{.ShortTurn = kind == 's'});
        tx->Exec(Context{}, "INSERT INTO began (name) VALUES (?)", {std::string(1, kind)});
        tx->Commit();
      });
      // Arrival order: each writer is waiting before the next one starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    holder->Commit();
    writers.clear();
    std::vector<std::string> names;
    db->Query(Context{}, names, "SELECT name FROM began ORDER BY id");
    std::string order;
    for (const auto& n : names) order += n;
    EXPECT_EQ(order, c.order) << "queued " << c.queued;
  }
  const TurnWaits ordinary = WriteTurnWaits(false), shortOnes = WriteTurnWaits(true);
  EXPECT_GE(shortOnes.count - shortBefore.count, 6u);
  // Every queued writer waited for the holder at least.
  EXPECT_GE(shortOnes.maxSeconds, 0.1);
  // The seven queued ordinary writes waited 0.15 s at least each.
  EXPECT_GE(ordinary.count - ordinaryBefore.count, 7u);
  EXPECT_GE(ordinary.totalSeconds - ordinaryBefore.totalSeconds, 0.7);
  EXPECT_GE(ordinary.maxSeconds, 0.1);
  EXPECT_LE(ordinary.p50Seconds, ordinary.maxSeconds);
}

}  // namespace
}  // namespace rowsmith::testing
