/*
 * Checks the id lists with small literal cases and then with lists large enough to leave the
 * nested scans for hash sets. The large results are compared with plain std::find loops, so both
 * ways must agree on values, order and duplicates. Intersection and Int64Unique have their own
 * tests at the end.
 */
#include "base/intarr.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(IntArr, Aggregates) {
  struct Case {
    IntArr in;
    int64_t sum, min, max, avg;
    const char* join;
  } cases[] = {
      {{}, 0, 0, 0, 0, "<empty>"},         {{3}, 3, 3, 3, 3, "3"},
      {{2, 3}, 5, 2, 3, 3, "2,3"},          // 2.5 rounds away from zero
      {{-2, -3}, -5, -3, -2, -3, "-2,-3"},  // -2.5 rounds away from zero
      {{1, 2, 2}, 5, 1, 2, 2, "1,2,2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.join);
    EXPECT_EQ(c.in.Sum(), c.sum);
    EXPECT_EQ(c.in.Min(), c.min);
    EXPECT_EQ(c.in.Max(), c.max);
    EXPECT_EQ(c.in.AvgInt64(), c.avg);
    EXPECT_EQ(c.in.Join(","), c.join);
  }
  EXPECT_EQ(IntArr({4, -1}).StringArr(), (std::vector<std::string>{"4", "-1"}));
}

TEST(IntArr, FindAddRemove) {
  IntArr a{5, 7, 5};
  EXPECT_TRUE(a.Contains(7));
  EXPECT_FALSE(a.Contains(8));
  EXPECT_EQ(a.IndexOf(5), 0);
  EXPECT_EQ(a.IndexOf(8), -1);

  a.Add(1, 5);
  EXPECT_EQ(a, (IntArr{5, 7, 5, 1, 5}));
  // The argument views the very list that grows, so 5 elements must become 10 without reading
  // moved storage.
  a.Add(a);  // a list appended to itself
  EXPECT_EQ(a.size(), 10u);

  IntArr u{1, 2};
  u.AddUnique(2, 3, 3, 4, 1);  // also unique within the same call
  EXPECT_EQ(u, (IntArr{1, 2, 3, 4}));

  IntArr r{1, 2, 3, 2, 4, 2};
  r.Remove(2, 4);
  EXPECT_EQ(r, (IntArr{1, 3}));
  // Removing a value the list does not hold must leave it unchanged.
  r.Remove(9);
  EXPECT_EQ(r, (IntArr{1, 3}));
  EXPECT_EQ((IntArr{3, 1, 2}).Sort(), (IntArr{1, 2, 3}));
}

TEST(IntArr, DiffComparesOccurrences) {
  struct Case {
    // `old` is the list Diff is called on and `now` is its argument. In the third case a single 2
    // in `now` matches both 2s in `old`, because membership counts and not the number of
    // occurrences.
    IntArr old, now;
    const char* want;
  } cases[] = {
      {{1, 2, 3}, {2, 3, 4}, "New: [4] Same: [2 3] Removed: [1]"},
      {{}, {1, 1}, "New: [1 1] Same: [] Removed: []"},
      {{2, 2, 1}, {2}, "New: [] Same: [2 2] Removed: [1]"},
      {{}, {}, "New: [] Same: [] Removed: []"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.old.Diff(c.now).String(), c.want);
}

// The large-list paths (hash sets) must agree with the small-list scans.
TEST(IntArr, LargeListsMatchNaiveResults) {
  IntArr a, b;
  // 7 and 1000 share no factor, so each value from -500 to 499 comes up three times. The next list
  // covers 0 to 1499, some values twice, which makes 0 to 499 the common part.
  for (int64_t i = 0; i < 3000; ++i) a.push_back(i * 7 % 1000 - 500);
  for (int64_t i = 0; i < 2000; ++i) b.push_back(i * 11 % 1500);
  // The smallest id marks free slots inside the sets; it must still count.
  a.push_back(std::numeric_limits<int64_t>::min());
  b.push_back(std::numeric_limits<int64_t>::min());
  b.push_back(std::numeric_limits<int64_t>::max());
  IntDiffMap d = a.Diff(b);
  IntArr wantNew, wantSame, wantRemoved;
  for (int64_t v : b) {
    if (std::find(a.begin(), a.end(), v) == a.end()) wantNew.push_back(v);
  }
  for (int64_t v : a) {
    (std::find(b.begin(), b.end(), v) != b.end() ? wantSame : wantRemoved).push_back(v);
  }
  EXPECT_EQ(d.New, wantNew);
  EXPECT_EQ(d.Same, wantSame);
  EXPECT_EQ(d.Removed, wantRemoved);

  IntArr r = a;
  // Here b has far more than 16 values, so Remove takes its set path; what remains must equal the
  // removed part of the diff.
  r.Remove(b);
  EXPECT_EQ(r, wantRemoved);

  IntArr u = a;
  u.AddUnique(b);
  // Starts from all of a, since AddUnique leaves duplicates already in the list alone.
  IntArr wantUnique = a;
  for (int64_t v : b) {
    if (std::find(wantUnique.begin(), wantUnique.end(), v) == wantUnique.end()) {
      wantUnique.push_back(v);
    }
  }
  EXPECT_EQ(u, wantUnique);
}

TEST(Int64Intersect, DistinctValuesBySide) {
  // The order of the results is not promised, so each one is sorted before it is compared.
  auto r = Int64Intersect(IntArr{1, 2, 2, 3, 5}, IntArr{3, 4, 4, 5, 6});
  EXPECT_EQ(r.OnlyA.Sort(), (IntArr{1, 2}));
  EXPECT_EQ(r.OnlyB.Sort(), (IntArr{4, 6}));
  EXPECT_EQ(r.Both.Sort(), (IntArr{3, 5}));
}

TEST(Int64Unique, KeepsFirstOccurrenceOrder) {
  Int64Unique u;
  u.Add(3, 1, 3, 2, 1);
  // The 2 is already held from the first call, so only 5 is appended.
  u.Add(std::vector<int64_t>{2, 5});
  EXPECT_EQ(u.Ids, (std::vector<int64_t>{3, 1, 2, 5}));
  EXPECT_EQ(u.Count(), 4u);
  EXPECT_TRUE(u.Contains(5));
  EXPECT_FALSE(u.Contains(4));
  EXPECT_EQ(u.MarshalJSON(), "[3,1,2,5]");
  EXPECT_EQ(Int64Unique().MarshalJSON(), "[]");
}

}  // namespace
}  // namespace base
