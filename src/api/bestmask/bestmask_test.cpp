#include "api/bestmask/bestmask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/acl/right_list.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/object.h"
#include "api/object/model/object_tags.h"
#include "api/object/rights/object_rights.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_testing.h"
#include "base/error.h"
#include "core/global/context.h"
#include "elastic/bool_query.h"

namespace vyro::bestmask {
namespace {

using datamodel::testing::AddMask;
using datamodel::testing::AddTable;
using pool::testing::SessionOf;  // 1 root, 2 in group 7, others plain

tagfilter::TagfilterList AnyOf(std::vector<int64_t> any, std::vector<int64_t> all = {},
                               std::vector<int64_t> no = {}) {
  tagfilter::TagfilterList l;
  auto add = [&](int64_t id, int kind) {
    auto f = std::make_shared<tagfilter::Tagfilter>();
    f->TagId = id;
    f->Any = kind == 0;
    f->All = kind == 1;
    f->Not = kind == 2;
    l.push_back(f);
  };
  for (int64_t id : any) add(id, 0);
  for (int64_t id : all) add(id, 1);
  for (int64_t id : no) add(id, 2);
  return l;
}

std::shared_ptr<acl::Right> MaskRow(std::shared_ptr<const acl::Who> who, std::vector<int64_t> ids,
                                    tagfilter::TagfilterList filter = {}, bool active = true) {
  auto r = std::make_shared<acl::Right>();
  r->Who = std::move(who);
  r->Active = active;
  auto item = std::make_shared<acl::RightItemApi>();
  item->CompiledMaskIds = base::IntArr(ids.begin(), ids.end());
  r->Rights = acl::AclItemRights{{"mask", item}};
  r->TagfilterList = std::move(filter);
  return r;
}

std::shared_ptr<const acl::Who> User(int64_t id) { return acl::Who::NewWhoFromId(id, {}); }
std::shared_ptr<const acl::Who> Group(int64_t id) { return acl::Who::NewWhoFromId({}, id); }

// A request with the model and the caches of pools and object types.
struct Request {
  std::shared_ptr<datamodel::Datamodel> model = std::make_shared<datamodel::Datamodel>();
  pool::PoolList pools;
  objecttype::ObjecttypeList types;

  global::Context Ctx(int64_t sessionUser) const {
    global::Context ctx = datamodel::ContextCurrent(SessionOf(sessionUser), model);
    return ctx.WithValue(pool::kPoolListKey, pools)
        .WithValue(objecttype::kObjecttypeListKey, types);
  }
  std::shared_ptr<pool::Pool> AddPool(int64_t id, std::shared_ptr<pool::Pool> parent = nullptr) {
    auto p = std::make_shared<pool::Pool>();
    p->Id = id;
    p->Parent = std::move(parent);
    pools.push_back(p);
    return p;
  }
  std::shared_ptr<objecttype::Objecttype> AddType(datamodel::Table& t) {
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = t.ApiId;
    ot->Table = &t;
    types.push_back(ot);
    return ot;
  }
};

std::string Describe(const BestMaskFilter& f) {
  std::string out;
  for (const auto& c : f) {
    out += c->IndexValue() + (c->BestMask ? "*" : "") + "r" + std::to_string(c->Rank);
    if (!c->TagfilterInclude.empty()) out += "+" + c->TagfilterInclude.TagfilterApi().String();
    for (const auto& ex : c->TagfilterExcludes) out += "-" + ex.TagfilterApi().String();
    out += " ";
  }
  return out;
}

acl::Who Principal() {
  acl::Who w;
  w.UserId = 2;
  w.UserGroupIds = base::IntArr{7};
  return w;
}

TEST(BestMask, IndexValuesAndTheFilterOfNoMasks) {
  Request r;
  datamodel::Table& t = AddTable(*r.model, "book", 4);
  t.Pool = true;
  const datamodel::Mask& m = AddMask(t, "m", 12);
  auto p = r.AddPool(7);
  MaskFilter c;
  c.Mask = &m;
  EXPECT_EQ(c.IndexValue(), "12:0");
  c.Pool = p;
  EXPECT_EQ(c.IndexValue(), "12:7");
  EXPECT_THROW(MaskFilter().IndexValue(), base::Panic);

  // Rights without "mask" give no candidate; the search then only lets
  // through the value no document carries.
  auto read = MaskRow(User(2), {12});
  read->Rights = acl::AclItemRights{{"read", std::make_shared<acl::RightItemApi>()}};
  p->CompiledRightList = {read};
  const std::optional<BestMaskFilter> f = CompileBestMaskFilter(r.Ctx(2));
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->empty());
  EXPECT_EQ(boost::json::serialize(f->ElasticQuery(true)->Source()),
            R"({"bool":{"must":{"terms":{"__mask_id_pool_id":["0:0"]}},)"
            R"("minimum_should_match":"1"}})");
  EXPECT_TRUE(f->SuggestContextMap().empty());

  // A "mask" right saved without "mask_ids" names no mask: it grants
  // none, for the pool and for a pool-less object type, and the rows
  // after it still grant theirs.
  p->StandardMasks = {{.PoolId = 7, .ObjecttypeApiId = 4, .MaskApiId = 12}};
  datamodel::Table& note = AddTable(*r.model, "note", 5);
  AddMask(note, "n", 51, true);
  auto noteType = r.AddType(note);
  auto noIds = MaskRow(User(2), {});
  noIds->Rights->at("mask")->CompiledMaskIds.reset();
  p->CompiledRightList = {noIds};
  noteType->CompiledRightList = {noIds};
  const std::optional<BestMaskFilter> none = CompileBestMaskFilter(r.Ctx(2));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(Describe(*none), "");
  p->CompiledRightList = {noIds, MaskRow(User(2), {12})};
  noteType->CompiledRightList = {noIds, MaskRow(User(2), {51})};
  EXPECT_EQ(Describe(*CompileBestMaskFilter(r.Ctx(2))), "12:7*r0 51:0*r0 ");
  noteType->CompiledRightList.clear();

  // Rows the compile of the pool tree cannot have made are faults.
  auto empty = MaskRow(User(2), {});
  empty->Rights.reset();
  p->CompiledRightList = {empty};
  EXPECT_THROW(CompileBestMaskFilter(r.Ctx(2)), base::Panic);

  // No session user: no list at all.
  global::Context noUser =
      datamodel::ContextCurrent(global::Context(), r.model).WithValue(pool::kPoolListKey, r.pools);
  EXPECT_FALSE(CompileBestMaskFilter(noUser).has_value());
}

TEST(BestMask, RootSeesEveryPreferredMaskWithTheFirstBest) {
  Request r;
  datamodel::Table& book = AddTable(*r.model, "book", 4);
  book.Pool = true;
  datamodel::Table& note = AddTable(*r.model, "note", 5);
  AddMask(book, "a", 41);
  AddMask(book, "b", 42);
  AddMask(note, "n1", 51);
  AddMask(note, "n2", 52);
  auto top = r.AddPool(1);
  auto below = r.AddPool(2, top);
  below->StandardMasks = {{.PoolId = 2, .ObjecttypeApiId = 4, .MaskApiId = 42},
                          {.PoolId = 2, .ObjecttypeApiId = 4, .MaskApiId = 41}};
  r.AddType(book);
  r.AddType(note);
  // Root by the session, whoever the principal is.
  const BestMaskFilter f = CompileBestMaskFilterForWho(r.Ctx(1), *User(99));
  EXPECT_EQ(Describe(f), "41:1*r0 42:1r1 42:2*r0 41:2r1 51:0*r0 52:0r1 ");
  EXPECT_EQ(f.SuggestContextMap(), (std::set<std::string>{"41:1", "42:2", "51:0"}));
  EXPECT_EQ(boost::json::serialize(f.ElasticQuery(false)->Source()),
            R"({"bool":{"should":{"terms":{"__mask_id_pool_id":)"
            R"(["41:1","42:1","42:2","41:2","51:0","52:0"]}},"minimum_should_match":"1"}})");
}

TEST(BestMask, TagFilteredCandidatesComeFirstAndAreExcludedLater) {
  Request r;
  datamodel::Table& book = AddTable(*r.model, "book", 4);
  book.Pool = true;
  book.Tags = true;
  AddMask(book, "a", 41);
  AddMask(book, "b", 42);
  AddMask(book, "c", 43);
  auto p = r.AddPool(3);
  p->StandardMasks = {{.PoolId = 3, .ObjecttypeApiId = 4, .MaskApiId = 41},
                      {.PoolId = 3, .ObjecttypeApiId = 4, .MaskApiId = 42}};
  const tagfilter::TagfilterList t5 = AnyOf({5});
  p->CompiledRightList = {
      MaskRow(Group(7), {42}),                      // B unconditionally
      MaskRow(User(2), {41}, t5),                   // A only for tag 5
      MaskRow(User(2), {43}),                       // not among the preferred masks
      MaskRow(User(2), {42}, t5),                   // B for tag 5, the same filter rows
      MaskRow(User(3), {41}),                       // someone else
      MaskRow(User(2), {41}, AnyOf({}), false),     // inactive
      MaskRow(User(2), {41}, AnyOf({}, {6}, {7})),  // A for 6 without 7, ranked before B
  };
  const BestMaskFilter f = CompileBestMaskFilterForWho(r.Ctx(2), Principal());
  EXPECT_EQ(Describe(*CompileBestMaskFilter(r.Ctx(2))), Describe(f))
      << "the session user is the principal, with the user's groups";
  EXPECT_EQ(Describe(f),
            "41:3*r0+Any: 5 41:3*r0+All: 6; Not: 7-Any: 5 42:3*r1+Any: 5-Any: 5-All: 6; Not: 7 "
            "42:3*r1-Any: 5-All: 6; Not: 7 ");
  EXPECT_EQ(
      boost::json::serialize(f.ElasticQuery(true)->Source()),
      R"({"bool":{"should":[)"
      R"({"bool":{"must":[{"term":{"__mask_id_pool_id":"41:3"}},{"bool":{"must":{"terms":{"_tags._id":[5]}}}}]}},)"
      R"({"bool":{"must":[{"term":{"__mask_id_pool_id":"41:3"}},{"bool":{"must":{"bool":{"must":{"term":{"_tags._id":6}}}},"must_not":{"terms":{"_tags._id":[7]}}}}],)"
      R"("must_not":{"bool":{"must":{"terms":{"_tags._id":[5]}}}}}},)"
      R"({"bool":{"must":[{"term":{"__mask_id_pool_id":"42:3"}},{"bool":{"must":{"terms":{"_tags._id":[5]}}}}],)"
      R"("must_not":[{"bool":{"must":{"terms":{"_tags._id":[5]}}}},{"bool":{"must":{"bool":{"must":{"term":{"_tags._id":6}}}},"must_not":{"terms":{"_tags._id":[7]}}}}]}},)"
      R"({"bool":{"must":{"term":{"__mask_id_pool_id":"42:3"}},)"
      R"("must_not":[{"bool":{"must":{"terms":{"_tags._id":[5]}}}},{"bool":{"must":{"bool":{"must":{"term":{"_tags._id":6}}}},"must_not":{"terms":{"_tags._id":[7]}}}}]}}],)"
      R"("minimum_should_match":"1"}})");
}

TEST(BestMask, CompileRanksAndMarksOneTable) {
  Request r;
  datamodel::Table& book = AddTable(*r.model, "book", 4);
  datamodel::Table& note = AddTable(*r.model, "note", 5);
  const datamodel::Mask& a = AddMask(book, "a", 41);
  const datamodel::Mask& b = AddMask(book, "b", 42);
  const datamodel::Mask& n = AddMask(note, "n", 51);
  auto ot = r.AddType(book);  // preferred: a, b (table order)
  auto make = [&](const datamodel::Mask& m, tagfilter::TagfilterList include = {}) {
    auto c = std::make_shared<MaskFilter>();
    c->Mask = &m;
    c->Objecttype = ot;
    c->TagfilterInclude = std::move(include);
    return c;
  };
  const tagfilter::TagfilterList t5 = AnyOf({5});
  const tagfilter::TagfilterList t5again = AnyOf({5});  // equal rows, other objects
  const BestMaskFilter in{make(b, t5), make(a),          make(b),
                          make(a, t5), make(b, t5again), make(b, t5)};
  const BestMaskFilter out = in.compile(r.Ctx(2));
  // Stable by rank, tag-filtered first; after the first unconditional
  // candidate nothing is best; a filter seen twice by identity is excluded
  // once, equal rows of other objects count again.
  EXPECT_EQ(Describe(out),
            "41:0*r0+Any: 5 41:0*r0-Any: 5 42:0r1+Any: 5 42:0r1+Any: 5 42:0r1+Any: 5 42:0r1 ");
  EXPECT_FALSE(in[0]->BestMask) << "the given candidates are left as they were";
  const BestMaskFilter later{make(a, t5), make(a, t5again), make(a, t5), make(b)};
  EXPECT_EQ(Describe(later.compile(r.Ctx(2))),
            "41:0*r0+Any: 5 41:0*r0+Any: 5-Any: 5 41:0*r0+Any: 5-Any: 5-Any: 5 "
            "42:0*r1-Any: 5-Any: 5 ");
  const BestMaskFilter mixed{make(a), make(n)};
  EXPECT_THROW(mixed.compile(r.Ctx(2)), base::Panic);
}

// ---- the rule checked against a direct evaluation over random requests

// Evaluates the search query against one document; enough of the query
// language for what the filter writes.
bool Eval(const boost::json::value& q, const std::string& maskPool,
          const std::vector<int64_t>& tags) {
  auto clauses = [](const boost::json::value* v) {
    std::vector<const boost::json::value*> out;
    if (v == nullptr) return out;
    if (v->is_array()) {
      for (const auto& e : v->as_array()) out.push_back(&e);
    } else {
      out.push_back(v);
    }
    return out;
  };
  auto fieldHas = [&](const std::string& field, const boost::json::value& value) {
    if (field == kIndexField) return value.as_string() == maskPool;
    if (field == "_tags._id") {
      return std::find(tags.begin(), tags.end(), value.as_int64()) != tags.end();
    }
    throw std::runtime_error("unexpected field " + field);
  };
  const boost::json::object& o = q.as_object();
  if (auto* b = o.if_contains("bool")) {
    const boost::json::object& bo = b->as_object();
    for (auto* c : clauses(bo.if_contains("must"))) {
      if (!Eval(*c, maskPool, tags)) return false;
    }
    for (auto* c : clauses(bo.if_contains("must_not"))) {
      if (Eval(*c, maskPool, tags)) return false;
    }
    const auto should = clauses(bo.if_contains("should"));
    size_t min = should.empty() || bo.contains("must") ? 0 : 1;
    if (auto* m = bo.if_contains("minimum_should_match")) {
      min = std::stoul(std::string(m->as_string()));
    }
    size_t hits = 0;
    for (auto* c : should) hits += Eval(*c, maskPool, tags) ? 1 : 0;
    return hits >= min;
  }
  if (auto* t = o.if_contains("term")) {
    const auto& [field, value] = *t->as_object().begin();
    return fieldHas(std::string(field), value);
  }
  if (auto* t = o.if_contains("terms")) {
    const auto& [field, values] = *t->as_object().begin();
    for (const auto& v : values.as_array()) {
      if (fieldHas(std::string(field), v)) return true;
    }
    return false;
  }
  throw std::runtime_error("unexpected query " + boost::json::serialize(q));
}

struct Visible {
  const datamodel::Mask* mask;
  int64_t rank;
  tagfilter::TagfilterList include;
};

// The candidates an object of the table in the pool (or of the pool-less
// object type) may be shown through, in preference order, straight from
// the rows and the pool's own preferred masks.
std::vector<Visible> VisibleFor(const global::Context& ctx, const datamodel::Datamodel& model,
                                const datamodel::Table& t, const pool::Pool* p,
                                const objecttype::Objecttype* ot, const acl::Who& who, bool root) {
  const std::vector<const datamodel::Mask*> prefs =
      p != nullptr ? p->PreferredMasks(ctx, t.ApiId) : ot->PreferredMasks();
  std::vector<Visible> out;
  if (root) {
    for (size_t i = 0; i < prefs.size(); ++i) out.push_back({prefs[i], int64_t(i), {}});
    return out;
  }
  const acl::RightList& rows = p != nullptr ? p->CompiledRightList : ot->CompiledRightList;
  for (const auto& r : rows) {
    if (!r->Active || !r->MatchesWho(who)) continue;
    const acl::RightItemApi* item = r->GetRight("mask");
    if (item == nullptr) continue;
    for (int64_t id : *item->CompiledMaskIds) {
      const datamodel::Mask* m = model.MaskByApiId(id);
      if (m == nullptr || m->Table != &t) continue;
      auto it = std::find(prefs.begin(), prefs.end(), m);
      if (it == prefs.end()) continue;
      out.push_back({m, it - prefs.begin(), r->TagfilterList});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Visible& a, const Visible& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return !a.include.empty() && b.include.empty();
  });
  return out;
}

// A random request: three tables (pools and tags; pools only; tags
// only), a tree of pools of which some have preferred masks of their own
// (one naming a mask that is gone), random mask rows for the principal,
// its group and others, sharing a few tag-filter lists, inherited by most
// pools from their parents.
Request RandomRequest(std::mt19937& rng, int pools) {
  Request r;
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  datamodel::Table& book = AddTable(*r.model, "book", 4);
  book.Pool = book.Tags = true;
  datamodel::Table& place = AddTable(*r.model, "place", 5);
  place.Pool = true;
  datamodel::Table& note = AddTable(*r.model, "note", 6);
  note.Tags = true;
  // The rows of pools name masks of the tables with pools, those of the
  // object type masks of every table; both name a mask that is gone.
  std::vector<int64_t> poolMaskIds, allMaskIds;
  for (datamodel::Table* t : {&book, &place, &note}) {
    for (int i = 0; i < 4; ++i) {
      const int64_t id = t->ApiId * 10 + i;
      AddMask(*t, "m" + std::to_string(i), id);
      allMaskIds.push_back(id);
      if (t->Pool) poolMaskIds.push_back(id);
    }
  }
  poolMaskIds.push_back(99);
  allMaskIds.push_back(99);
  std::vector<tagfilter::TagfilterList> filters = {{},
                                                   {},
                                                   {},
                                                   AnyOf({1}),
                                                   AnyOf({2, 3}),
                                                   AnyOf({}, {1, 2}),
                                                   AnyOf({}, {}, {3}),
                                                   AnyOf({1}, {}, {2})};
  const std::vector<std::shared_ptr<const acl::Who>> whos = {User(2), Group(7), User(3), Group(8)};
  auto rows = [&](const std::vector<int64_t>& maskIds) {
    acl::RightList out;
    const int n = pick(6);
    for (int i = 0; i < n; ++i) {
      std::vector<int64_t> ids;
      for (int k = pick(3) + 1; k > 0; --k) ids.push_back(maskIds[pick(maskIds.size())]);
      out.push_back(
          MaskRow(whos[pick(whos.size())], ids, filters[pick(filters.size())], pick(8) != 0));
    }
    return out;
  };
  for (int i = 0; i < pools; ++i) {
    auto parent = i == 0 || pick(5) == 0 ? nullptr : r.pools[pick(i)];
    auto p = r.AddPool(i + 1, parent);
    for (int64_t table : {4, 5}) {
      if (pick(3) != 0) continue;
      std::vector<int64_t> order = {table * 10, table * 10 + 1, table * 10 + 2, table * 10 + 3, 98};
      std::shuffle(order.begin(), order.end(), rng);
      for (int k = 0; k < 1 + pick(4); ++k) {
        p->StandardMasks.push_back(
            {.PoolId = p->Id, .ObjecttypeApiId = table, .MaskApiId = order[k], .Position = k});
      }
    }
    // Below a parent the compiled rows mostly begin with the parent's (a
    // private ACL starts afresh).
    if (parent != nullptr && pick(3) != 0) p->CompiledRightList = parent->CompiledRightList;
    for (const auto& row : rows(poolMaskIds)) p->CompiledRightList.push_back(row);
  }
  r.AddType(book)->CompiledRightList = rows(allMaskIds);  // pool-managed: not looked at
  auto ot = r.AddType(note);
  ot->CompiledRightList = rows(allMaskIds);
  if (pick(2) == 0) ot->StandardMasks = {{.ObjecttypeId = 6, .MaskApiId = 62, .Position = 0}};
  return r;
}

TEST(BestMask, CompiledFilterFollowsTheRuleOverRandomRequests) {
  const acl::Who who = Principal();
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    std::mt19937 rng(seed);
    const Request r = RandomRequest(rng, 12);
    const bool root = seed % 10 == 0;
    const global::Context ctx = r.Ctx(root ? 1 : 2);
    const BestMaskFilter f = CompileBestMaskFilterForWho(ctx, who);
    const auto best = f.ElasticQuery(true)->Source();
    const auto any = f.ElasticQuery(false)->Source();
    for (int trial = 0; trial < 40; ++trial) {
      // An object of a random table, pool and tags.
      const int tableIdx = rng() % 3;
      const datamodel::Table& t = *r.model->Tables[tableIdx];
      object::Object o;
      auto ot = std::make_shared<objecttype::Objecttype>();
      ot->ApiId = t.ApiId;
      o.Objecttype = ot;
      std::shared_ptr<pool::Pool> p;
      if (t.Pool) o.Pool = p = r.pools[rng() % r.pools.size()];
      // Objects of a table without tags carry none.
      std::vector<int64_t> tags;
      for (int64_t tag = 1; tag <= 3 && t.Tags; ++tag) {
        if (rng() % 2) tags.push_back(tag);
      }
      for (int64_t tag : tags) {
        auto ot = std::make_shared<object::ObjectTag>();
        ot->TagId = tag;
        o.Tags.push_back(ot);
      }
      const std::vector<Visible> visible =
          VisibleFor(ctx, *r.model, t, p.get(), r.types[1].get(), who, root);
      // The best mask looks at tags only where the table has them; the
      // search looks at the tags the document carries.
      auto first = [&](bool lookAtTags) -> const datamodel::Mask* {
        for (const Visible& v : visible) {
          if (!lookAtTags || v.include.Matches(tags)) return v.mask;
        }
        return nullptr;
      };
      const std::string where = "seed " + std::to_string(seed) + " table " + t.Name + " pool " +
                                std::to_string(p ? p->Id : 0) + " tags " +
                                std::to_string(tags.size()) + "\n" + Describe(f);
      ASSERT_EQ(object::BestMask(o, f), first(t.Tags)) << where;
      const datamodel::Mask* searched = first(true);
      // The search lets through the document of the best mask alone, or
      // of every mask visible for the object's tags.
      for (const auto& m : t.Masks) {
        const std::string doc = std::to_string(m->ApiId) + ":" + std::to_string(p ? p->Id : 0);
        const bool visibleForTags = std::any_of(visible.begin(), visible.end(), [&](auto& v) {
          return v.mask == m.get() && v.include.Matches(tags);
        });
        ASSERT_EQ(Eval(best, doc, tags), m.get() == searched) << where << " doc " << doc;
        ASSERT_EQ(Eval(any, doc, tags), visibleForTags) << where << " doc " << doc;
      }
    }
  }
}

}  // namespace
}  // namespace vyro::bestmask
