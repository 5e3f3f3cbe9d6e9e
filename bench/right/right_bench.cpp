// Right matching, per call, over the effective ACL of one object: 200 pool
// rows (a search runs this for every object it returns), one thread.
//   MatchingRights        a "read" question with object type and tags over
//                         the 200 rows, all of the asking principal
//   ReduceAndMatch        the same list for four principals (200 rows),
//                         first reduced to the asking user and its groups
//   baseline              the same decisions on the same rows written out
//                         inline, collecting pointers to the granting items
//                         instead of matched copies
// The ratio is ours over the baseline, so above 1 reads slower.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "api/acl/right_list.h"
#include "ratio_report.h"

namespace right_bench {

using namespace vyro;
using namespace vyro::acl;

constexpr int kRows = 200;

std::shared_ptr<RightItemApi> Item(base::IntArr objecttypes) {
  auto item = std::make_shared<RightItemApi>();
  item->Grantable = false;
  item->ObjecttypeApiIds = std::move(objecttypes);
  return item;
}

std::shared_ptr<tagfilter::Tagfilter> Tag(int64_t id, bool any) {
  auto t = std::make_shared<tagfilter::Tagfilter>();
  t->TagId = id;
  (any ? t->Any : t->Not) = true;
  return t;
}

// Rows of pool 9: every fourth with a tag filter, every eighth through a
// preset, every tenth inactive; "read", "write" or "delete" on a few
// object types, some with asset rights beside.
RightList MakeList(const std::vector<std::shared_ptr<const Who>>& principals) {
  auto preset = std::make_shared<Preset>();
  preset->Id = 1;
  preset->Rights.emplace("write", Item({1, 2, 3}));
  preset->TagfilterList = tagfilter::TagfilterList{};
  preset->TagfilterList->push_back(Tag(7, false));
  RightList list;
  for (int i = 0; i < kRows; ++i) {
    auto r = std::make_shared<Right>();
    r->Id = i + 1;
    r->Position = i;
    r->PoolId = 9;
    r->Active = i % 10 != 9;
    r->Who = principals[i % principals.size()];
    if (i % 8 == 7) {
      r->PresetId = preset->Id;
      r->Preset = preset;
    } else {
      AclItemRights items;
      static constexpr const char* kNames[] = {"read", "write", "delete"};
      items.emplace(kNames[i % 3], Item({i % 5 + 1, (i + 2) % 5 + 1}));
      if (i % 3 == 0) items.emplace("asset_show", Item({}));
      r->Rights = std::move(items);
    }
    if (i % 4 == 0) {
      r->TagfilterList.push_back(Tag(i % 6, true));
    }
    list.push_back(std::move(r));
  }
  return list;
}

struct Fixture {
  std::shared_ptr<Who> user = std::make_shared<Who>();
  RightList own;    // every row the user's
  RightList mixed;  // the user, one of its groups, another user, another group
  right::Check check{
      .ObjecttypeId = 3, .RightName = "read", .TagIds = std::vector<int64_t>{2, 5, 9}};

  Fixture() {
    user->UserId = 1;
    user->UserGroupIds = {4, 5};
    own = MakeList({user});
    auto group = std::make_shared<Who>();
    group->GroupId = 5;
    auto other = std::make_shared<Who>();
    other->UserId = 2;
    auto otherGroup = std::make_shared<Who>();
    otherGroup->GroupId = 6;
    mixed = MakeList({user, group, other, otherGroup});
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_MatchingRights(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.own.MatchingRights(f.check));
}

void BM_ReduceAndMatch(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state)
    benchmark::DoNotOptimize(f.mixed.ReduceForWho(*f.user).MatchingRights(f.check));
}

std::vector<const RightItemApi*> PlainMatch(const RightList& list, const right::Check& check) {
  std::vector<const RightItemApi*> out;
  static constexpr std::string_view kLadder[] = {"read", "write", "delete"};
  for (const auto& row : list) {
    if (!row->Active) continue;
    const auto& filter = row->Preset ? *row->Preset->TagfilterList : row->TagfilterList;
    if (!filter.Matches(*check.TagIds)) continue;
    const AclItemRights& items = row->Rights ? *row->Rights : row->Preset->Rights;
    for (std::string_view name : kLadder) {
      const RightItemApi* item = items.Find(name);
      if (item == nullptr || !item->ObjecttypeApiIds ||
          !item->ObjecttypeApiIds->Contains(*check.ObjecttypeId)) {
        continue;
      }
      out.push_back(item);
    }
  }
  return out;
}

void BM_BaselineMatch(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(PlainMatch(f.own, f.check));
}

void BM_BaselineReduceAndMatch(benchmark::State& state) {
  const auto& f = F();
  for (auto _ : state) {
    RightList reduced;
    for (const auto& row : f.mixed) {
      const Who& w = *row->Who;
      if (row->Active && ((w.UserId && *w.UserId == *f.user->UserId) ||
                          (w.GroupId && f.user->UserGroupIds.Contains(*w.GroupId)))) {
        reduced.push_back(row);
      }
    }
    benchmark::DoNotOptimize(PlainMatch(reduced, f.check));
  }
}

}  // namespace right_bench

BENCHMARK(right_bench::BM_MatchingRights);
BENCHMARK(right_bench::BM_BaselineMatch);
BENCHMARK(right_bench::BM_ReduceAndMatch);
BENCHMARK(right_bench::BM_BaselineReduceAndMatch);

int main(int argc, char** argv) {
  using namespace right_bench;
  benchmark::Initialize(&argc, argv);
  const auto& f = F();
  const auto matched = f.own.MatchingRights(f.check);
  if (matched.size() != PlainMatch(f.own, f.check).size()) {
    std::fprintf(stderr, "baseline disagrees with MatchingRights\n");
    return 1;
  }
  vyro::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("%d rows, %zu items granted per call; one thread\n", kRows, matched.size());
  reporter.Ratio("MatchingRights", "BM_MatchingRights", "BM_BaselineMatch", 1, "call");
  reporter.Ratio("ReduceForWho + MatchingRights", "BM_ReduceAndMatch", "BM_BaselineReduceAndMatch",
                 1, "call");
  return 0;
}
