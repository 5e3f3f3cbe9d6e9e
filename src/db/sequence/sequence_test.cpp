/*
 * Checks how ids are drawn from named sequences, how sequences are raised and what a failed step
 * leaves behind. The fixture's helpers wrap a step in a write transaction, and Stored then reads
 * the row directly, so both the returned ids and the kept value are tested. Most tests run on
 * PostgreSQL and SQLite, whose results differ when the caller rolls back. The concurrent tests
 * collect ids in a set: its size shows repeats, its highest member shows gaps.
 */
#include "db/sequence/sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"

namespace vyro::sequence {
namespace {

using database::testing::ChildProcess;
using database::testing::TestDB;
using global::Context;

// The least that the SeqId concept asks for.
struct Rec {
  int64_t id;
  int64_t GetId() const { return id; }
};

TEST(Sequence, IncNewAndMax) {
  int64_t count = 0, highest = 0;
  // The two zeros are counted, 5 becomes the highest, and the later 3 does not lower it.
  for (int64_t id : {0, 5, 0, 3}) IncNewAndMax(Rec{id}, count, highest);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(highest, 5);
}

// Gives each test a new database for the driver named by the parameter, so sequence names can be
// reused between tests.
class SequenceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
  }
  void TearDown() override { db_.reset(); }

  // Every step runs inside a write transaction, as the saves do.
  std::vector<int64_t> Draw(std::string_view name, int64_t count, int64_t minimum) {
    // Copied out of the callback, so the ids are returned only after the caller's transaction has
    // committed.
    std::vector<int64_t> ids;
    database::ExecWriteTX(Context(),
                          [&](database::Tx& tx) { ids = GetNewIds(tx, name, count, minimum); });
    return ids;
  }
  void Max(std::string_view name, int64_t value) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { SetMaxId(tx, name, value); });
  }
  // Tells a missing row (nullopt) from a row that holds "", a difference that the steps themselves
  // hide by reading both as 0.
  std::optional<std::string> Stored(const std::string& name) {
    std::vector<std::string> v;
    db_->db().Query(rowsmith::Context{}, v, "SELECT value FROM sequence WHERE key = ?", {name});
    if (v.empty()) return std::nullopt;
    return v[0];
  }

  std::unique_ptr<TestDB> db_;
};

using Ids = std::vector<int64_t>;

TEST_P(SequenceTest, ReservesAndRaises) {
  // A count of 0 returns before a step is opened, so no row appears.
  EXPECT_EQ(Draw("a.id", 0, 0), Ids());
  EXPECT_EQ(Stored("a.id"), std::nullopt);

  EXPECT_EQ(Draw("a.id", 3, 0), (Ids{1, 2, 3}));
  EXPECT_EQ(Stored("a.id"), "3");
  // The stored 3 is first lifted to the minimum: max(3, 10) = 10, so the ids are 11 and 12.
  EXPECT_EQ(Draw("a.id", 2, 10), (Ids{11, 12}));
  Max("a.id", 20);
  // Now the stored value wins: max(20, 10) = 20.
  EXPECT_EQ(Draw("a.id", 2, 10), (Ids{21, 22}));

  // SetMaxId only moves upwards. In the last case 0 is not above the 0 that a new name reads as,
  // so no value is set, yet the step still creates the row with "".
  struct Case {
    const char* name;
    std::optional<int64_t> before;  // none: no row yet
    int64_t value;
    const char* after;
  } cases[] = {{"m1", 9, 7, "9"},
               {"m2", 3, 7, "7"},
               {"m3", std::nullopt, 7, "7"},
               {"m4", std::nullopt, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) Max(c.name, *c.before);
    Max(c.name, c.value);
    EXPECT_EQ(Stored(c.name), c.after);
  }

  // Written by plain SQL, since the steps started from a new name would not leave a negative
  // value.
  db_->Exec("INSERT INTO sequence (key, value) VALUES ('empty', ''), ('below', '-5')");
  EXPECT_EQ(Draw("empty", 1, 0), (Ids{1}));
  // A minimum of 0 means none, not a floor at zero, so the draw goes on from -5 to -4 and -3.
  EXPECT_EQ(Draw("below", 2, 0), (Ids{-4, -3}));
  // The stored value is now -3; the minimum 4 lifts it, and the next id is 5.
  EXPECT_EQ(Draw("below", 1, 4), (Ids{5}));
  EXPECT_EQ(Stored("below"), "5");
}

TEST_P(SequenceTest, CurrentReadsWithoutWriting) {
  const auto current = [&](std::string_view name) {
    // Starts at a value that no expected result has, so 0 can only come from the read.
    int64_t v = -1;
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { v = Current(tx, name); });
    return v;
  };
  EXPECT_EQ(current("c.id"), 0);
  // Current rolls its step back without a flush, so asking for an unknown name creates no row.
  EXPECT_EQ(Stored("c.id"), std::nullopt);
  Draw("c.id", 4, 0);
  EXPECT_EQ(current("c.id"), 4);
  // The read did not advance the sequence: the id after 4 is still 5.
  EXPECT_EQ(Draw("c.id", 1, 0), (Ids{5}));
  db_->Exec("INSERT INTO sequence (key, value) VALUES ('junk', 'x')");
  EXPECT_NE(base::test::WhatOf([&] { current("junk"); }).find("Current[SEQ]: "), std::string::npos);
}

TEST_P(SequenceTest, RollbackOfTheCallersTransaction) {
  EXPECT_EQ(Draw("r.id", 3, 0), (Ids{1, 2, 3}));
  try {
    // Ids 4 and 5 are drawn before the save fails. On PostgreSQL the step has committed by then on
    // its own connection, so 5 stays stored and the next id is 6. On SQLite the savepoint belongs
    // to the caller's transaction, the value falls back to 3 and the next id is 4.
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      EXPECT_EQ(GetNewIds(tx, "r.id", 2, 0), (Ids{4, 5}));
      throw base::Error("save failed");
    });
  } catch (const base::Error&) {
  }
  // On SQLite the ids roll back with the save; PostgreSQL keeps them given
  // out, so no other save can take them.
  EXPECT_EQ(Draw("r.id", 1, 0), (Ids{db_->pg() ? 6 : 4}));
}

// The failed step must undo itself and give up its lock, as the same thread begins another step in
// the same transaction right after it.
TEST_P(SequenceTest, UnreadableValueFailsTheStepOnly) {
  db_->Exec("INSERT INTO sequence (key, value) VALUES ('bad', 'abc')");
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    try {
      // The minimum matters here: it makes the step read the value before drawing, and that read
      // reports its failure as SEQ1 without "Save".
      GetNewIds(tx, "bad", 1, 5);
      ADD_FAILURE() << "no failure";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("GetNewIds[SEQ1]: Sequence.GetInt64: ", 0), 0)
          << e.what();
    }
    // The caller's transaction stays usable, and other names still work.
    EXPECT_EQ(GetNewIds(tx, "good", 2, 0), (Ids{1, 2}));
  });
  // The caller's transaction commits although one step inside it failed.
  EXPECT_EQ(Stored("good"), "2");
  EXPECT_EQ(Stored("bad"), "abc");
}

TEST_P(SequenceTest, ConcurrentSaversGetDisjointIds) {
  constexpr int kThreads = 6, kSteps = 20, kCount = 3;
  // Sized before the threads start; each thread appends only to its own element, so no lock is
  // needed.
  std::vector<Ids> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        Ids ids = Draw("c.id", kCount, 0);
        got[t].insert(got[t].end(), ids.begin(), ids.end());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const Ids& ids : got) all.insert(ids.begin(), ids.end());
  // 6 * 20 * 3 = 360 different ids. A repeated id would collapse in the set and make it smaller.
  EXPECT_EQ(all.size(), size_t(kThreads * kSteps * kCount));
  // With 360 distinct ids starting above 0, a highest id of 360 means that none was skipped.
  EXPECT_EQ(*all.rbegin(), int64_t(kThreads * kSteps * kCount));
}

// Several sequences in one step give what the single steps give, in the
// order of the takes.
TEST_P(SequenceTest, OneStepForSeveralSequences) {
  // Each start value is stored twice: the "x." names are drawn in one combined step, the "y."
  // names by single steps, and the outcomes must agree.
  db_->Exec(
      "INSERT INTO sequence (key, value) VALUES ('x.a', '4'), ('y.a', '4'), ('x.b', '20'), "
      "('y.b', '20'), ('x.e', ''), ('y.e', '')");
  struct Case {
    const char* name;
    int64_t count, minimum;
  } cases[] = {
      {"a", 3, 0},   // plain draw
      {"b", 2, 10},  // minimum below the stored value
      {"a", 1, 30},  // minimum above it, same name again
      {"b", 0, 25},  // a raise only
      {"b", 1, 0},   // draws on from the raise
      {"n", 2, 0},   // a new name
      {"m", 0, 9},   // a raise of a new name
      {"e", 1, 0},   // the stored value ""
      {"z", 0, 0},   // nothing: no row
  };
  std::vector<Take> takes;
  // Collects the ids in case order, with -1 marking a case that gives none, so that a misplaced id
  // shows up too.
  Ids single;
  for (const Case& c : cases) {
    takes.push_back({std::string("x.") + c.name, c.count, c.minimum, {}});
    const std::string y = std::string("y.") + c.name;
    // A case without a count has no ids to draw; its minimum, if given, is applied with SetMaxId,
    // the single-step counterpart of a raise.
    if (c.count == 0) {
      if (c.minimum > 0) Max(y, c.minimum);
      single.push_back(-1);
    } else {
      Ids ids = Draw(y, c.count, c.minimum);
      single.insert(single.end(), ids.begin(), ids.end());
    }
  }
  // The vector is passed as a span, so the step fills Ids in these very elements.
  database::ExecWriteTX(Context(), [&](database::Tx& tx) { GetNewIds(tx, takes); });
  Ids together;
  for (const Take& t : takes) {
    if (t.Count == 0) {
      EXPECT_TRUE(t.Ids.empty()) << t.Name;
      together.push_back(-1);
    }
    together.insert(together.end(), t.Ids.begin(), t.Ids.end());
  }
  EXPECT_EQ(together, single);
  // Spelled out so that both ways cannot be wrong alike. For "a", 4 gives 5 to 7, then the minimum
  // 30 gives 31; for "b", 20 gives 21 and 22, the raise to 25 gives no id, and the next draw is
  // 26.
  EXPECT_EQ(together, (Ids{5, 6, 7, 21, 22, 31, -1, 26, 1, 2, -1, 1, -1}));
  // The values left in the table must match as well; equal ids alone would not reveal a wrong
  // raise of "m", from which nothing is drawn.
  for (const char* name : {"a", "b", "n", "m", "e", "z"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Stored(std::string("x.") + name), Stored(std::string("y.") + name));
  }
  EXPECT_EQ(Stored("x.z"), std::nullopt);

  // With neither count nor minimum in the list no step is begun, and the 31 from above stays.
  std::vector<Take> none{{"x.a", 0, 0, {}}};
  database::ExecWriteTX(Context(), [&](database::Tx& tx) { GetNewIds(tx, none); });
  EXPECT_EQ(Stored("x.a"), "31");
}

// A take that fails ends the whole step: the others keep their values.
TEST_P(SequenceTest, OneFailingTakeFailsTheStep) {
  db_->Exec("INSERT INTO sequence (key, value) VALUES ('ok', '2'), ('bad', 'abc')");
  // The same unreadable value is met at three places: while drawing, in the read that precedes a
  // draw with a minimum, and in a raise without ids. The prefix tells which.
  struct Case {
    int64_t count, minimum;
    const char* prefix;
  } cases[] = {{1, 0, "GetNewIds.Save[SEQ1]: Sequence.GetInt64: "},
               {1, 5, "GetNewIds[SEQ1]: Sequence.GetInt64: "},
               {0, 5, "GetNewIds[SEQ2]: Sequence.GetInt64: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The bad take comes last, so "ok" and "new" have already been given values in memory. These
    // are written only by the flush after the last take, which is never reached.
    std::vector<Take> takes{{"ok", 3, 0, {}}, {"new", 1, 0, {}}, {"bad", c.count, c.minimum, {}}};
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      const std::string what = base::test::WhatOf([&] { GetNewIds(tx, takes); });
      EXPECT_EQ(what.rfind(c.prefix, 0), 0u) << what;
      // The caller's transaction stays usable.
      EXPECT_EQ(GetNewIds(tx, "other", 1, 0), (Ids{1}));
    });
    EXPECT_EQ(Stored("ok"), "2");
    EXPECT_EQ(Stored("new"), std::nullopt);
    EXPECT_EQ(Stored("bad"), "abc");
    // Makes the name new again; otherwise the next case would draw 2 instead of 1.
    db_->Exec("DELETE FROM sequence WHERE key = 'other'");
  }
}

// Steps over several sequences and single steps on the same names, at the
// same time on both connections of the second handle (PostgreSQL) or
// inside concurrent write transactions (SQLite), never share an id.
TEST_P(SequenceTest, ConcurrentSeveralAndSingleStepsGetDisjointIds) {
  constexpr int kThreads = 4, kSteps = 15;
  std::vector<Ids> gotA(kThreads), gotB(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        // Threads alternate between the two kinds of step, neighbours in opposite phase, so that
        // both kinds compete for the lock. Either branch takes 2 ids of "s.a" and 3 of "s.b",
        // which keeps the totals independent of the mix.
        if ((t + i) % 2 == 0) {
          std::vector<Take> takes{{"s.a", 2, 0, {}}, {"s.b", 3, 0, {}}};
          database::ExecWriteTX(Context(), [&](database::Tx& tx) { GetNewIds(tx, takes); });
          gotA[t].insert(gotA[t].end(), takes[0].Ids.begin(), takes[0].Ids.end());
          gotB[t].insert(gotB[t].end(), takes[1].Ids.begin(), takes[1].Ids.end());
        } else {
          // Two separate transactions, so steps of other threads may fall between them.
          Ids a = Draw("s.a", 2, 0), b = Draw("s.b", 3, 0);
          gotA[t].insert(gotA[t].end(), a.begin(), a.end());
          gotB[t].insert(gotB[t].end(), b.begin(), b.end());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Pairs each result with its ids per step: 4 * 15 * 2 = 120 for "s.a" and 4 * 15 * 3 = 180 for
  // "s.b".
  for (auto [got, per] : {std::pair{&gotA, 2}, std::pair{&gotB, 3}}) {
    std::set<int64_t> all;
    for (const Ids& ids : *got) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kSteps * per));
    EXPECT_EQ(*all.rbegin(), int64_t(kThreads * kSteps * per));
  }
}

// Runs the fixture's tests once per driver; the two-process test below stays outside, as it is for
// PostgreSQL only.
INSTANTIATE_TEST_SUITE_P(Drivers, SequenceTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

// Two server processes on one PostgreSQL database draw from one sequence
// at the same time.
TEST(SequencePostgres, TwoProcessesNeverShareAnId) {
  TestDB db("postgres", setup::testing::DriverSchema("postgres"));
  // 60 * 4 = 240 ids per process, 480 together.
  constexpr int kSteps = 60, kCount = 4;
  // Run by both processes, each with a context and a Tx made on its own side.
  auto draw = [&](const Context& ctx) {
    Ids mine;
    // PostgreSQL's steps need no transaction of the caller: the pool's
    // handle does.
    database::Tx tx(ctx, global::G().DB);
    for (int i = 0; i < kSteps; ++i) {
      Ids ids = GetNewIds(tx, "object.id", kCount, 0);
      mine.insert(mine.end(), ids.begin(), ids.end());
    }
    return mine;
  };
  ChildProcess child([&](int out) {
    // Sent just before the child starts to draw; the parent waits for it, so that the two loops
    // overlap instead of running one after the other.
    ChildProcess::WriteLine(out, "ready");
    std::ostringstream line;
    // Puts the ids on a single line because the parent fetches them with one ReadLine.
    for (int64_t id : draw(Context())) line << id << ' ';
    ChildProcess::WriteLine(out, line.str());
  });
  ASSERT_EQ(child.ReadLine(), "ready");
  // The parent draws its own ids before it reads the child's result; reading first would let the
  // child finish alone.
  Ids parent = draw(Context());
  std::istringstream in(child.ReadLine());
  Ids other;
  for (int64_t id; in >> id;) other.push_back(id);
  ASSERT_EQ(child.Wait(), 0);

  // Makes sure the child's line arrived complete; a short list could hide a shared id.
  ASSERT_EQ(other.size(), size_t(kSteps * kCount));
  std::set<int64_t> all(parent.begin(), parent.end());
  for (int64_t id : other) EXPECT_TRUE(all.insert(id).second) << "id " << id << " given twice";
  // Covers repeats within the parent's own ids too, which vanished when the set was built.
  EXPECT_EQ(all.size(), size_t(2 * kSteps * kCount));
  // 480 distinct ids with 480 as the highest: the two processes used up the range from 1 without a
  // gap.
  EXPECT_EQ(*all.rbegin(), int64_t(2 * kSteps * kCount));
}

}  // namespace
}  // namespace vyro::sequence
