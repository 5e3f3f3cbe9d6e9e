#include "api/bestmask/bestmask.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "api/acl/right_list.h"
#include "api/datamodel/datamodel.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/global/context.h"
#include "elastic/bool_query.h"
#include "elastic/term_query.h"
#include "elastic/terms_query.h"

namespace vyro::bestmask {

namespace {

using Masks = std::vector<const datamodel::Mask*>;
using Candidates = std::vector<std::shared_ptr<MaskFilter>>;

// The lookups of one compilation, made once for all pools: the current
// model's masks by API id (the first table that has an id wins, as a
// search of the tables in order finds it), and the preferred masks per pool
// and table, which a pool without entries of its own for a table shares
// with its parent.
class Resolver {
 public:
  explicit Resolver(const global::Context& ctx) : ctx_(ctx) {
    model_ = ctx.Find(datamodel::kCurrentKey);
    if (model_ == nullptr) return;
    for (const auto& t : model_->Tables) {
      for (const auto& m : t->Masks) masks_.try_emplace(m->ApiId, m.get());
    }
  }

  const datamodel::Datamodel* model() const { return model_; }

  const datamodel::Mask* mask(int64_t apiId) const {
    auto it = masks_.find(apiId);
    return it == masks_.end() ? nullptr : it->second;
  }

  const Masks& preferred(const pool::Pool& p, int64_t tableApiId) {
    const Key key{&p, tableApiId};
    if (auto it = preferred_.find(key); it != preferred_.end()) return it->second;
    Masks out;
    bool own = false;
    for (const pool::PoolStandardMask& m : p.StandardMasks) {
      if (m.ObjecttypeApiId != tableApiId) continue;
      own = true;
      if (const datamodel::Mask* found = mask(m.MaskApiId)) out.push_back(found);
    }
    if (!own) {
      // The top of the tree falls back to the object type's order.
      out = p.Parent != nullptr ? preferred(*p.Parent, tableApiId)
                                : p.PreferredMasks(ctx_, tableApiId);
    }
    return preferred_.emplace(key, std::move(out)).first->second;
  }

 private:
  const global::Context& ctx_;
  const datamodel::Datamodel* model_ = nullptr;
  std::unordered_map<int64_t, const datamodel::Mask*> masks_;
  using Key = std::pair<const pool::Pool*, int64_t>;
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.first) * 31 + std::hash<int64_t>()(k.second);
    }
  };
  // Node-based: the references handed out stay valid.
  std::unordered_map<Key, Masks, KeyHash> preferred_;
};

int64_t tableOf(const MaskFilter& c) {
  if (c.Mask == nullptr) throw base::Panic("bestmask: candidate without mask.");
  return c.Mask->Table != nullptr ? c.Mask->Table->ApiId : 0;
}

// Candidates grouped by table in first-seen order, each group in order.
class Groups {
 public:
  void add(std::shared_ptr<MaskFilter> c) {
    const int64_t table = tableOf(*c);
    for (auto& [t, list] : groups_) {
      if (t == table) {
        list.push_back(std::move(c));
        return;
      }
    }
    groups_.emplace_back(table, Candidates{std::move(c)});
  }
  std::vector<std::pair<int64_t, Candidates>>& groups() { return groups_; }

 private:
  std::vector<std::pair<int64_t, Candidates>> groups_;
};

void compileGroup(Resolver& res, Candidates& group, BestMaskFilter& out) {
  if (group.empty()) return;
  const int64_t table = tableOf(*group.front());
  for (const auto& c : group) {
    if (tableOf(*c) != table) {
      throw base::Panic("bestmask.compile: candidates of different tables.");
    }
    const Masks* prefs = nullptr;
    Masks own;
    if (c->Pool != nullptr) {
      prefs = &res.preferred(*c->Pool, table);
    } else if (c->Objecttype != nullptr) {
      own = c->Objecttype->PreferredMasks();
      prefs = &own;
    } else {
      throw base::Panic("bestmask.compile: candidate without pool and object type.");
    }
    auto it = std::find(prefs->begin(), prefs->end(), c->Mask);
    c->Rank = it == prefs->end() ? -1 : it - prefs->begin();
  }
  std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
    if (a->Rank != b->Rank) return a->Rank < b->Rank;
    return !a->TagfilterInclude.empty() && b->TagfilterInclude.empty();
  });
  bool canBeBest = true;
  tagfilter::TagfilterLists seen;
  for (auto& c : group) {
    if (c->Rank == -1) continue;
    c->BestMask = canBeBest;
    c->TagfilterExcludes = canBeBest ? seen : tagfilter::TagfilterLists{};
    if (!c->TagfilterInclude.empty()) {
      if (canBeBest) seen = seen.AppendIfMissing(c->TagfilterInclude);
    } else {
      canBeBest = false;
    }
    out.push_back(c);
  }
}

// The candidates that the active rows of the principal grant through
// their "mask" items, with the pool or object type, by table.
Groups fromRights(Resolver& res, const acl::RightList& rows, const acl::Who& who,
                  const std::shared_ptr<const pool::Pool>& p,
                  const std::shared_ptr<const objecttype::Objecttype>& ot) {
  Groups groups;
  for (const auto& r : rows) {
    if (!r->Active || !r->MatchesWho(who)) continue;
    if (!r->Rights && r->Preset == nullptr) {
      throw base::Panic("bestmask: right without rights and without preset.");
    }
    const acl::RightItemApi* item = r->GetRight("mask");
    if (item == nullptr) continue;
    if (!item->CompiledMaskIds)
      throw base::Panic("bestmask: mask right without compiled mask ids.");
    for (int64_t id : *item->CompiledMaskIds) {
      const datamodel::Mask* m = res.mask(id);
      if (m == nullptr) continue;
      auto c = std::make_shared<MaskFilter>();
      c->Mask = m;
      c->Pool = p;
      c->Objecttype = ot;
      c->TagfilterInclude = r->TagfilterList;
      groups.add(std::move(c));
    }
  }
  return groups;
}

void poolCandidates(Resolver& res, const std::shared_ptr<const pool::Pool>& p, const acl::Who& who,
                    bool root, BestMaskFilter& out) {
  if (root) {
    if (res.model() == nullptr) return;
    for (const auto& t : res.model()->Tables) {
      if (!t->Pool) continue;
      Candidates group;
      for (const datamodel::Mask* m : res.preferred(*p, t->ApiId)) {
        auto c = std::make_shared<MaskFilter>();
        c->Mask = m;
        c->Pool = p;
        group.push_back(std::move(c));
      }
      compileGroup(res, group, out);
    }
    return;
  }
  Groups groups = fromRights(res, p->CompiledRightList, who, p, nullptr);
  for (auto& [_, group] : groups.groups()) compileGroup(res, group, out);
}

void objecttypeCandidates(Resolver& res, const std::shared_ptr<const objecttype::Objecttype>& ot,
                          const acl::Who& who, bool root, BestMaskFilter& out) {
  if (ot->Table != nullptr && ot->Table->Pool) {
    throw base::Panic("bestmask: object type with pool management passed as pool-less.");
  }
  if (root) {
    const Masks prefs = ot->PreferredMasks();
    for (size_t i = 0; i < prefs.size(); ++i) {
      auto c = std::make_shared<MaskFilter>();
      c->Mask = prefs[i];
      c->Objecttype = ot;
      c->Rank = static_cast<int64_t>(i);
      c->BestMask = i == 0;
      out.push_back(std::move(c));
    }
    return;
  }
  Groups groups = fromRights(res, ot->CompiledRightList, who, nullptr, ot);
  for (auto& [_, group] : groups.groups()) compileGroup(res, group, out);
}

bool sessionIsRoot(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr && s->User != nullptr && s->User->IsSystemRoot();
}

}  // namespace

std::string MaskFilter::IndexValue() const {
  if (Mask == nullptr) throw base::Panic("MaskFilter.IndexValue: candidate without mask.");
  return std::to_string(Mask->ApiId) + ":" + std::to_string(Pool != nullptr ? Pool->Id : 0);
}

std::set<std::string> BestMaskFilter::SuggestContextMap() const {
  std::set<std::string> out;
  for (const auto& c : *this) {
    if (c->BestMask) out.insert(c->IndexValue());
  }
  return out;
}

std::shared_ptr<elastic::BoolQuery> BestMaskFilter::ElasticQuery(bool bestOnly) const {
  auto q = elastic::NewBoolQuery();
  q->MinimumShouldMatch("1");
  if (empty()) {
    q->Must(elastic::NewTermsQuery(kIndexField, boost::json::value("0:0")));
    return q;
  }
  std::vector<boost::json::value> values;
  for (const auto& c : *this) {
    if (bestOnly && !c->BestMask) continue;
    const bool excludes = bestOnly && c->BestMask && !c->TagfilterExcludes.empty();
    if (c->TagfilterInclude.empty() && !excludes) {
      values.emplace_back(c->IndexValue());
      continue;
    }
    auto clause = elastic::NewBoolQuery();
    clause->Must(elastic::NewTermQuery(kIndexField, boost::json::value(c->IndexValue())));
    if (!c->TagfilterInclude.empty()) clause->Must(c->TagfilterInclude.ElasticBoolQuery());
    if (excludes) {
      for (const auto& ex : c->TagfilterExcludes) clause->MustNot(ex.ElasticBoolQuery());
    }
    q->Should(std::move(clause));
  }
  if (!values.empty()) q->Should(elastic::NewTermsQuery(kIndexField, std::move(values)));
  return q;
}

BestMaskFilter BestMaskFilter::compile(const global::Context& ctx) const {
  Resolver res(ctx);
  Candidates group;
  group.reserve(size());
  for (const auto& c : *this) group.push_back(std::make_shared<MaskFilter>(*c));
  BestMaskFilter out;
  compileGroup(res, group, out);
  return out;
}

std::optional<BestMaskFilter> CompileBestMaskFilter(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) return std::nullopt;
  return CompileBestMaskFilterForWho(ctx, s->User->Who());
}

BestMaskFilter CompileBestMaskFilterForWho(const global::Context& ctx, const acl::Who& who) {
  Resolver res(ctx);
  const bool root = sessionIsRoot(ctx);
  BestMaskFilter out;
  if (const pool::PoolList* pools = ctx.Find(pool::kPoolListKey)) {
    for (const auto& p : *pools) poolCandidates(res, p, who, root, out);
  }
  if (const objecttype::ObjecttypeList* ots = ctx.Find(objecttype::kObjecttypeListKey)) {
    for (const auto& ot : *ots) {
      if (ot->Table == nullptr || ot->Table->Pool) continue;
      objecttypeCandidates(res, ot, who, root, out);
    }
  }
  return out;
}

}  // namespace vyro::bestmask
