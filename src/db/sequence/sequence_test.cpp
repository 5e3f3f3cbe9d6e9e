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

struct Rec {
  int64_t id;
  int64_t GetId() const { return id; }
};

TEST(Sequence, IncNewAndMax) {
  int64_t count = 0, highest = 0;
  for (int64_t id : {0, 5, 0, 3}) IncNewAndMax(Rec{id}, count, highest);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(highest, 5);
}

class SequenceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam());
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
  }
  void TearDown() override { db_.reset(); }

  // Every step runs inside a write transaction, as the saves do.
  std::vector<int64_t> Draw(std::string_view name, int64_t count, int64_t minimum) {
    std::vector<int64_t> ids;
    database::ExecWriteTX(Context(),
                          [&](database::Tx& tx) { ids = GetNewIds(tx, name, count, minimum); });
    return ids;
  }
  void Max(std::string_view name, int64_t value) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { SetMaxId(tx, name, value); });
  }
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
  EXPECT_EQ(Draw("a.id", 0, 0), Ids());
  EXPECT_EQ(Stored("a.id"), std::nullopt);

  EXPECT_EQ(Draw("a.id", 3, 0), (Ids{1, 2, 3}));
  EXPECT_EQ(Stored("a.id"), "3");
  EXPECT_EQ(Draw("a.id", 2, 10), (Ids{11, 12}));
  Max("a.id", 20);
  EXPECT_EQ(Draw("a.id", 2, 10), (Ids{21, 22}));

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

  db_->Exec("INSERT INTO sequence (key, value) VALUES ('empty', ''), ('below', '-5')");
  EXPECT_EQ(Draw("empty", 1, 0), (Ids{1}));
  EXPECT_EQ(Draw("below", 2, 0), (Ids{-4, -3}));
  EXPECT_EQ(Draw("below", 1, 4), (Ids{5}));
  EXPECT_EQ(Stored("below"), "5");
}

TEST_P(SequenceTest, CurrentReadsWithoutWriting) {
  const auto current = [&](std::string_view name) {
    int64_t v = -1;
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { v = Current(tx, name); });
    return v;
  };
  EXPECT_EQ(current("c.id"), 0);
  EXPECT_EQ(Stored("c.id"), std::nullopt);
  Draw("c.id", 4, 0);
  EXPECT_EQ(current("c.id"), 4);
  EXPECT_EQ(Draw("c.id", 1, 0), (Ids{5}));
  db_->Exec("INSERT INTO sequence (key, value) VALUES ('junk', 'x')");
  EXPECT_NE(base::test::WhatOf([&] { current("junk"); }).find("Current[SEQ]: "), std::string::npos);
}

TEST_P(SequenceTest, RollbackOfTheCallersTransaction) {
  EXPECT_EQ(Draw("r.id", 3, 0), (Ids{1, 2, 3}));
  try {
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

TEST_P(SequenceTest, UnreadableValueFailsTheStepOnly) {
  db_->Exec("INSERT INTO sequence (key, value) VALUES ('bad', 'abc')");
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    try {
      GetNewIds(tx, "bad", 1, 5);
      ADD_FAILURE() << "no failure";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("GetNewIds[SEQ1]: Sequence.GetInt64: ", 0), 0)
          << e.what();
    }
    // The caller's transaction stays usable, and other names still work.
    EXPECT_EQ(GetNewIds(tx, "good", 2, 0), (Ids{1, 2}));
  });
  EXPECT_EQ(Stored("good"), "2");
  EXPECT_EQ(Stored("bad"), "abc");
}

TEST_P(SequenceTest, ConcurrentSaversGetDisjointIds) {
  constexpr int kThreads = 6, kSteps = 20, kCount = 3;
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
  EXPECT_EQ(all.size(), size_t(kThreads * kSteps * kCount));
  EXPECT_EQ(*all.rbegin(), int64_t(kThreads * kSteps * kCount));
}

INSTANTIATE_TEST_SUITE_P(Drivers, SequenceTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

// Two server processes on one PostgreSQL database draw from one sequence
// at the same time.
TEST(SequencePostgres, TwoProcessesNeverShareAnId) {
  TestDB db("postgres");
  db.Exec(setup::testing::SchemaScript(true));
  constexpr int kSteps = 60, kCount = 4;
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
    ChildProcess::WriteLine(out, "ready");
    std::ostringstream line;
    for (int64_t id : draw(Context())) line << id << ' ';
    ChildProcess::WriteLine(out, line.str());
  });
  ASSERT_EQ(child.ReadLine(), "ready");
  Ids parent = draw(Context());
  std::istringstream in(child.ReadLine());
  Ids other;
  for (int64_t id; in >> id;) other.push_back(id);
  ASSERT_EQ(child.Wait(), 0);

  ASSERT_EQ(other.size(), size_t(kSteps * kCount));
  std::set<int64_t> all(parent.begin(), parent.end());
  for (int64_t id : other) EXPECT_TRUE(all.insert(id).second) << "id " << id << " given twice";
  EXPECT_EQ(all.size(), size_t(2 * kSteps * kCount));
  EXPECT_EQ(*all.rbegin(), int64_t(2 * kSteps * kCount));
}

}  // namespace
}  // namespace vyro::sequence
