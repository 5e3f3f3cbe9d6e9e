#include "api/bestmask/bestmask.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <ranges>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "api/acl/right_list.h"
#include "api/datamodel/datamodel.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/tagfilter/engine_query.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/global/context.h"
#include "elastic/bool_query.h"
#include "elastic/term_query.h"
#include "elastic/terms_query.h"

namespace vyro::bestmask {

namespace {

using Masks = std::vector<const datamodel::Mask*>;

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
    if (auto it = preferred_.find(key); it != preferred_.end()) return *it->second;
    Masks out;
    bool own = false;
    for (const pool::PoolStandardMask& m : p.StandardMasks) {
      if (m.ObjecttypeApiId != tableApiId) continue;
      own = true;
      if (const datamodel::Mask* found = mask(m.MaskApiId)) out.push_back(found);
    }
    const Masks* found = nullptr;
    if (own) {
      found = &lists_.emplace_back(std::move(out));
    } else if (p.Parent != nullptr) {
      found = &preferred(*p.Parent, tableApiId);
    } else {
      // The top of the tree falls back to the object type's order.
      found = &lists_.emplace_back(p.PreferredMasks(ctx_, tableApiId));
    }
    preferred_.emplace(key, found);
    return *found;
  }

  void reserve(size_t pools) { preferred_.reserve(pools); }

  const Masks& preferred(const objecttype::Objecttype& ot) {
    auto it = typePreferred_.find(&ot);
    if (it == typePreferred_.end()) it = typePreferred_.emplace(&ot, ot.PreferredMasks()).first;
    return it->second;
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
  // The lists of the pools with their own order and of the tops of the
  // tree; the pools below share them. A deque: references stay valid.
  std::deque<Masks> lists_;
  std::unordered_map<Key, const Masks*, KeyHash> preferred_;
  std::unordered_map<const objecttype::Objecttype*, Masks> typePreferred_;
};

const tagfilter::TagfilterList kUnconditional;

// Candidates are collected per pool or object type (or for one compile)
// as plain records, ranked, sorted and marked together, and only the kept
// ones become MaskFilters, all of one batch in one block.
class Compiler {
 public:
  explicit Compiler(Resolver& res) : res_(res) {}

  // The owners of the candidates added next.
  void owners(std::shared_ptr<const pool::Pool> p,
              std::shared_ptr<const objecttype::Objecttype> ot) {
    if (p == nullptr && ot == nullptr) {
      throw base::Panic("bestmask.compile: candidate without pool and object type.");
    }
    owners_.push_back({std::move(p), std::move(ot)});
  }

  void add(const datamodel::Mask* m, const tagfilter::TagfilterList& include) {
    if (m == nullptr) throw base::Panic("bestmask: candidate without mask.");
    const int64_t table = m->Table != nullptr ? m->Table->ApiId : 0;
    size_t group = 0;
    while (group < tables_.size() && tables_[group] != table) ++group;
    if (group == tables_.size()) tables_.push_back(table);
    cands_.push_back({m, &include, owners_.size() - 1, group, -1});
  }

  size_t tables() const { return tables_.size(); }

  // Each table's candidates ranked, stably sorted by rank (tag-filtered
  // first at equal rank) and walked: rank -1 dropped, best up to and
  // including the first unconditional one, each best one excluding the
  // distinct include filters seen before it.
  void flush(BestMaskFilter& out) {
    const Masks* prefs = nullptr;
    size_t prefsOwner = SIZE_MAX, prefsGroup = SIZE_MAX;
    for (Cand& c : cands_) {
      if (c.owner != prefsOwner || c.group != prefsGroup) {
        const Owner& o = owners_[c.owner];
        prefs =
            o.pool != nullptr ? &res_.preferred(*o.pool, tables_[c.group]) : &res_.preferred(*o.ot);
        prefsOwner = c.owner, prefsGroup = c.group;
      }
      auto it = std::find(prefs->begin(), prefs->end(), c.mask);
      c.rank = it == prefs->end() ? -1 : it - prefs->begin();
    }
    auto before = [](const Cand& a, const Cand& b) {
      if (a.group != b.group) return a.group < b.group;
      if (a.rank != b.rank) return a.rank < b.rank;
      return !a.include->empty() && b.include->empty();
    };
    // A pool holds a handful of candidates: an insertion sort (stable)
    // spares stable_sort's buffer.
    if (cands_.size() <= 32) {
      for (size_t i = 1; i < cands_.size(); ++i) {
        for (size_t j = i; j > 0 && before(cands_[j], cands_[j - 1]); --j) {
          std::swap(cands_[j], cands_[j - 1]);
        }
      }
    } else {
      std::stable_sort(cands_.begin(), cands_.end(), before);
    }
    const size_t kept =
        std::count_if(cands_.begin(), cands_.end(), [](const Cand& c) { return c.rank != -1; });
    std::shared_ptr<MaskFilter[]> block;
    if (kept > 0) block = std::make_shared<MaskFilter[]>(kept);
    size_t k = 0, group = SIZE_MAX;
    bool canBeBest = true;
    for (const Cand& c : cands_) {
      if (c.group != group) group = c.group, canBeBest = true, seen_.clear();
      if (c.rank == -1) continue;
      MaskFilter& f = block[k++];
      f.Mask = c.mask;
      f.Pool = owners_[c.owner].pool;
      f.Objecttype = owners_[c.owner].ot;
      f.TagfilterInclude = *c.include;
      f.Rank = c.rank;
      f.BestMask = canBeBest;
      if (canBeBest && !seen_.empty()) {
        auto lists = seen_ | std::views::transform([](const auto* l) -> const auto& { return *l; });
        f.TagfilterExcludes = tagfilter::TagfilterLists(lists.begin(), lists.end());
      }
      if (c.include->empty()) {
        canBeBest = false;
      } else if (canBeBest && std::none_of(seen_.begin(), seen_.end(), [&](const auto* l) {
                   return l->PtrEqual(*c.include);
                 })) {
        seen_.push_back(c.include);
      }
      out.push_back(std::shared_ptr<MaskFilter>(block, &f));
    }
    cands_.clear();
    owners_.clear();
    tables_.clear();
  }

 private:
  struct Cand {
    const datamodel::Mask* mask;
    const tagfilter::TagfilterList* include;
    size_t owner;
    size_t group;  // first-seen index of its table
    int64_t rank;
  };
  struct Owner {
    std::shared_ptr<const pool::Pool> pool;
    std::shared_ptr<const objecttype::Objecttype> ot;
  };
  Resolver& res_;
  std::vector<Cand> cands_;
  std::vector<Owner> owners_;
  std::vector<int64_t> tables_;
  std::vector<const tagfilter::TagfilterList*> seen_;  // include filters, distinct rows
};

// The masks the principal's rows grant through their "mask" items, with
// the granting row's tag filter, in row order. A pool's compiled rows
// begin with its parent's (the same rows) unless its ACL is private, so a
// pool whose rows start with its parent's takes over the parent's masks
// and works out only the rows that follow.
class RowMasks {
 public:
  struct Granted {
    const datamodel::Mask* mask;
    const tagfilter::TagfilterList* include;
  };

  RowMasks(const Resolver& res, const acl::Who& who) : res_(res), who_(who) {}

  void reserve(size_t pools) { pools_.reserve(pools); }

  std::span<const Granted> ofPool(const pool::Pool& p) {
    const acl::RightList& rows = p.CompiledRightList;
    const size_t begin = granted_.size();
    size_t from = 0;
    if (p.Parent != nullptr) {
      auto it = pools_.find(p.Parent.get());
      if (it != pools_.end() && sharesPrefix(*it->second.rows, rows)) {
        for (size_t i = it->second.begin; i < it->second.end; ++i) {
          const Granted g = granted_[i];
          granted_.push_back(g);
        }
        from = it->second.rows->size();
      }
    }
    for (auto r = rows.begin() + from; r != rows.end(); ++r) collect(**r);
    pools_[&p] = {&rows, begin, granted_.size()};
    return std::span(granted_).subspan(begin);
  }

  std::span<const Granted> ofRows(const acl::RightList& rows) {
    const size_t begin = granted_.size();
    for (const auto& r : rows) collect(*r);
    return std::span(granted_).subspan(begin);
  }

 private:
  struct Kept {
    const acl::RightList* rows;
    size_t begin, end;
  };

  static bool sharesPrefix(const acl::RightList& parent, const acl::RightList& rows) {
    return parent.size() <= rows.size() &&
           std::equal(parent.begin(), parent.end(), rows.begin(),
                      [](const auto& a, const auto& b) { return a.get() == b.get(); });
  }

  void collect(const acl::Right& r) {
    if (!r.Active || !r.MatchesWho(who_)) return;
    if (!r.Rights && r.Preset == nullptr) {
      throw base::Panic("bestmask: right without rights and without preset.");
    }
    const acl::RightItemApi* item = r.GetRight("mask");
    // An item saved without "mask_ids" compiles to no list: it names no
    // mask, so it grants none.
    if (item == nullptr || !item->CompiledMaskIds) return;
    for (int64_t id : *item->CompiledMaskIds) {
      if (const datamodel::Mask* m = res_.mask(id)) granted_.push_back({m, &r.TagfilterList});
    }
  }

  const Resolver& res_;
  const acl::Who& who_;
  std::unordered_map<const pool::Pool*, Kept> pools_;
  std::vector<Granted> granted_;
};

void poolCandidates(Resolver& res, RowMasks& rowMasks, Compiler& comp,
                    const std::shared_ptr<const pool::Pool>& p, bool root, BestMaskFilter& out) {
  comp.owners(p, nullptr);
  if (!root) {
    for (const auto& g : rowMasks.ofPool(*p)) comp.add(g.mask, *g.include);
  } else if (res.model() != nullptr) {
    for (const auto& t : res.model()->Tables) {
      if (!t->Pool) continue;
      for (const datamodel::Mask* m : res.preferred(*p, t->ApiId)) comp.add(m, kUnconditional);
    }
  }
  comp.flush(out);
}

// Root sees the object type's preferred masks in their order, the first
// one best: what compiling them as unconditional candidates gives.
void objecttypeCandidates(Resolver& res, RowMasks& rowMasks, Compiler& comp,
                          const std::shared_ptr<const objecttype::Objecttype>& ot, bool root,
                          BestMaskFilter& out) {
  if (ot->Table != nullptr && ot->Table->Pool) {
    throw base::Panic("bestmask: object type with pool management passed as pool-less.");
  }
  comp.owners(nullptr, ot);
  if (root) {
    for (const datamodel::Mask* m : res.preferred(*ot)) comp.add(m, kUnconditional);
  } else {
    for (const auto& g : rowMasks.ofRows(ot->CompiledRightList)) comp.add(g.mask, *g.include);
  }
  comp.flush(out);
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
    if (!c->TagfilterInclude.empty())
      clause->Must(tagfilter::ElasticBoolQuery(c->TagfilterInclude));
    if (excludes) {
      for (const auto& ex : c->TagfilterExcludes) clause->MustNot(tagfilter::ElasticBoolQuery(ex));
    }
    q->Should(std::move(clause));
  }
  if (!values.empty()) q->Should(elastic::NewTermsQuery(kIndexField, std::move(values)));
  return q;
}

BestMaskFilter BestMaskFilter::compile(const global::Context& ctx) const {
  Resolver res(ctx);
  Compiler comp(res);
  for (const auto& c : *this) {
    comp.owners(c->Pool, c->Objecttype);
    comp.add(c->Mask, c->TagfilterInclude);
  }
  if (comp.tables() > 1) throw base::Panic("bestmask.compile: candidates of different tables.");
  BestMaskFilter out;
  comp.flush(out);
  return out;
}

std::optional<BestMaskFilter> CompileBestMaskFilter(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) return std::nullopt;
  return CompileBestMaskFilterForWho(ctx, s->User->Who());
}

BestMaskFilter CompileBestMaskFilterForWho(const global::Context& ctx, const acl::Who& who) {
  Resolver res(ctx);
  Compiler comp(res);
  RowMasks rowMasks(res, who);
  const bool root = sessionIsRoot(ctx);
  BestMaskFilter out;
  if (const pool::PoolList* pools = ctx.Find(pool::kPoolListKey)) {
    res.reserve(pools->size());
    rowMasks.reserve(pools->size());
    for (const auto& p : *pools) poolCandidates(res, rowMasks, comp, p, root, out);
  }
  if (const objecttype::ObjecttypeList* ots = ctx.Find(objecttype::kObjecttypeListKey)) {
    for (const auto& ot : *ots) {
      if (ot->Table == nullptr || ot->Table->Pool) continue;
      objecttypeCandidates(res, rowMasks, comp, ot, root, out);
    }
  }
  return out;
}

}  // namespace vyro::bestmask
