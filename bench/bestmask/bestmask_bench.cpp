// Compiling the best-mask filter of one principal (a plain user in group 7)
// over 1,000 and 10,000 pools of a tree (1, 3, 9, 27, ... pools per level)
// with a table of 5 masks among 20 tables of 5 masks each. Every pool's
// compiled ACL holds the rows of its ancestors (a private ACL every
// seventh pool starts afresh): the top grants the user's group masks 1 to
// 3 and another group all five, every third pool adds a tag-filtered row
// of its own for mask 4 and one for mask 5 (four tag-filter lists, shared
// by the rows); the top pool orders all five masks, every tenth pool
// orders three or five of them itself, the others inherit the order.
//   ours   CompileBestMaskFilterForWho
//   brute  the rule evaluated directly: per pool the principal's rows, per
//          mask id the mask searched in the model's tables, per candidate
//          the pool's preferred masks (PreferredMasks), a stable sort and
//          the walk that marks and excludes
// Both must give the same filter (checked first). "of bare" is brute's
// time over ours: the limit of at most half the brute force's time is
// >= 2.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/acl/right_list.h"
#include "api/bestmask/bestmask.h"
#include "api/datamodel/test_support.h"
#include "api/pool/pool.h"
#include "api/pool/pool_testing.h"
#include "core/global/context.h"
#include "paired.h"

namespace bestmask_bench {

using namespace vyro;
using bestmask::BestMaskFilter;
using bestmask::MaskFilter;

constexpr int64_t kTable = 4;  // the book table, masks 41 to 45

std::shared_ptr<acl::Right> MaskRow(std::shared_ptr<const acl::Who> who, base::IntArr ids,
                                    tagfilter::TagfilterList filter = {}) {
  auto r = std::make_shared<acl::Right>();
  r->Who = std::move(who);
  r->Active = true;
  auto item = std::make_shared<acl::RightItemApi>();
  item->CompiledMaskIds = std::move(ids);
  r->Rights = acl::AclItemRights{{"mask", item}, {"read", std::make_shared<acl::RightItemApi>()}};
  r->TagfilterList = std::move(filter);
  return r;
}

struct Request {
  std::shared_ptr<datamodel::Datamodel> model = std::make_shared<datamodel::Datamodel>();
  pool::PoolList pools;
  global::Context ctx;
};

Request Build(int count) {
  Request r;
  for (int64_t t = 10; t < 30; ++t) {
    const int64_t api = t == 20 ? kTable : t;
    datamodel::Table& table =
        datamodel::testing::AddTable(*r.model, "table" + std::to_string(api), api);
    table.Pool = true;
    table.Tags = true;
    for (int i = 1; i <= 5; ++i) {
      datamodel::testing::AddMask(table, "m" + std::to_string(i), api * 10 + i);
    }
  }
  std::vector<tagfilter::TagfilterList> filters;
  for (int64_t tag = 1; tag <= 4; ++tag) {
    auto f = std::make_shared<tagfilter::Tagfilter>();
    f->TagId = tag;
    f->Any = true;
    filters.push_back(tagfilter::TagfilterList{f});
  }
  const auto group7 = acl::Who::NewWhoFromId({}, 7), group8 = acl::Who::NewWhoFromId({}, 8),
             user2 = acl::Who::NewWhoFromId(2, {});
  std::vector<size_t> level = {0};
  for (int i = 0; i < count; ++i) {
    auto p = std::make_shared<pool::Pool>();
    p->Id = i + 1;
    if (i > 0) {
      // Level by level: the parents of level n are the pools of level n-1.
      size_t first = 0, width = 1;
      while (static_cast<size_t>(i) >= first + width) first += width, width *= 3;
      const size_t parentFirst = first - width / 3;
      p->Parent = r.pools[parentFirst + (i - first) / 3];
    }
    acl::RightList own;
    if (i == 0) {
      own = {MaskRow(group7, {41, 42, 43}), MaskRow(group8, {41, 42, 43, 44, 45})};
      for (int64_t m = 1; m <= 5; ++m) {
        p->StandardMasks.push_back({.PoolId = p->Id,
                                    .ObjecttypeApiId = kTable,
                                    .MaskApiId = kTable * 10 + m,
                                    .Position = m - 1});
      }
    } else if (i % 3 == 0) {
      own = {MaskRow(group7, {44}, filters[i % 4]), MaskRow(user2, {45}, filters[(i + 1) % 4])};
    }
    if (i > 0 && i % 10 == 0) {
      const int64_t order[] = {45, 43, 41, 44, 42};
      for (int k = 0; k < (i % 20 == 0 ? 3 : 5); ++k) {
        p->StandardMasks.push_back(
            {.PoolId = p->Id, .ObjecttypeApiId = kTable, .MaskApiId = order[k], .Position = k});
      }
    }
    if (p->Parent != nullptr && i % 7 != 0) p->CompiledRightList = p->Parent->CompiledRightList;
    for (const auto& row : own) p->CompiledRightList.push_back(row);
    r.pools.push_back(p);
  }
  r.ctx = datamodel::ContextCurrent(pool::testing::SessionOf(2), r.model)
              .WithValue(pool::kPoolListKey, r.pools);
  return r;
}

// The rule as written, without lookups made ahead.
BestMaskFilter Brute(const Request& r, const acl::Who& who) {
  BestMaskFilter out;
  for (const auto& p : r.pools) {
    std::vector<std::pair<int64_t, std::vector<std::shared_ptr<MaskFilter>>>> groups;
    for (const auto& row : p->CompiledRightList.ReduceForWho(who)) {
      const acl::RightItemApi* item = row->GetRight("mask");
      if (item == nullptr) continue;
      for (int64_t id : *item->CompiledMaskIds) {
        const datamodel::Mask* m = r.model->MaskByApiId(id);
        if (m == nullptr) continue;
        auto c = std::make_shared<MaskFilter>();
        c->Mask = m;
        c->Pool = p;
        c->TagfilterInclude = row->TagfilterList;
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == m->Table->ApiId; });
        if (g == groups.end()) {
          groups.emplace_back(m->Table->ApiId, std::vector<std::shared_ptr<MaskFilter>>{});
          g = groups.end() - 1;
        }
        g->second.push_back(std::move(c));
      }
    }
    for (auto& [table, group] : groups) {
      for (auto& c : group) {
        const auto prefs = p->PreferredMasks(r.ctx, table);
        auto it = std::find(prefs.begin(), prefs.end(), c->Mask);
        c->Rank = it == prefs.end() ? -1 : it - prefs.begin();
      }
      std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
        if (a->Rank != b->Rank) return a->Rank < b->Rank;
        return !a->TagfilterInclude.empty() && b->TagfilterInclude.empty();
      });
      bool best = true;
      tagfilter::TagfilterLists seen;
      for (auto& c : group) {
        if (c->Rank == -1) continue;
        c->BestMask = best;
        if (best) c->TagfilterExcludes = seen;
        if (c->TagfilterInclude.empty()) {
          best = false;
        } else if (best) {
          seen = seen.AppendIfMissing(c->TagfilterInclude);
        }
        out.push_back(c);
      }
    }
  }
  return out;
}

std::string Describe(const BestMaskFilter& f) {
  std::string out;
  for (const auto& c : f) {
    out += c->IndexValue() + (c->BestMask ? "*" : "") + std::to_string(c->Rank) + "/" +
           std::to_string(c->TagfilterExcludes.size()) + " ";
  }
  return out;
}

}  // namespace bestmask_bench

int main(int argc, char** argv) {
  using namespace bestmask_bench;
  benchmark::Initialize(&argc, argv);
  acl::Who who;
  who.UserId = 2;
  who.UserGroupIds = base::IntArr{7};
  std::vector<Request> requests;
  for (int count : {1000, 10000}) requests.push_back(Build(count));
  vyro::bench::Paired paired;
  for (const Request& r : requests) {
    const BestMaskFilter ours = bestmask::CompileBestMaskFilterForWho(r.ctx, who);
    if (Describe(ours) != Describe(Brute(r, who))) {
      std::fprintf(stderr, "filters differ for %zu pools\n", r.pools.size());
      return 1;
    }
    std::printf("%zu pools: %zu candidates\n", r.pools.size(), ours.size());
    paired.Add(
        std::to_string(r.pools.size()) + " pools x 5 masks", double(r.pools.size()), "pool", 2.0,
        [&] { benchmark::DoNotOptimize(bestmask::CompileBestMaskFilterForWho(r.ctx, who)); },
        [&] { benchmark::DoNotOptimize(Brute(r, who)); });
  }
  paired.Run();
  return 0;
}
