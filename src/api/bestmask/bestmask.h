// bestmask: the masks a principal may see objects through, per pool and
// per object type without pool management, ranked by the preferred masks
// of each, with the choice of the best mask of an object: the first
// candidate in preference order whose tag filter accepts the object's tags
// and that no earlier tag-filtered candidate took. The compiled list gives
// the search filter on the index value "<mask api id>:<pool id>" of the
// object documents, the allowed suggestion contexts and the mask that
// exports and notifications show an object in (object::BestMask).
//
// Contract: a filter is built for one request from its cached pools and
// object types and its current data model, whose masks it points into;
// it lives no longer than they do and is only read once compiled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "api/tagfilter/tagfilter.h"
#include "base/list.h"
#include "core/global/context_fwd.h"

namespace elastic {
class BoolQuery;
}
namespace vyro::acl {
struct Who;
}
namespace vyro::datamodel {
class Mask;
}
namespace vyro::pool {
struct Pool;
}
namespace vyro::objecttype {
struct Objecttype;
}

namespace vyro::bestmask {

// The index field that object documents carry their own IndexValue in.
inline constexpr const char* kIndexField = "__mask_id_pool_id";

// One candidate mask of a pool (tables with pool management) or of an
// object type (tables without).
struct MaskFilter {
  const datamodel::Mask* Mask = nullptr;
  std::shared_ptr<const pool::Pool> Pool;
  std::shared_ptr<const objecttype::Objecttype> Objecttype;
  // Objects whose tags it refuses are not shown through the candidate;
  // empty: every object.
  tagfilter::TagfilterList TagfilterInclude;
  // For a best candidate: the include filters of the tag-filtered
  // candidates ranked before it, which take the objects they accept.
  tagfilter::TagfilterLists TagfilterExcludes;
  // The position among the preferred masks of the pool or object type;
  // -1 when not among them.
  int64_t Rank = -1;
  bool BestMask = false;

  // "<mask api id>:<pool id>", "<mask api id>:0" without pool.
  // base::Panic without mask.
  std::string IndexValue() const;
};

// The candidates of all pools and object types, grouped by table and in
// compiled order within a group.
class BestMaskFilter : public base::List<std::shared_ptr<MaskFilter>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  // The index values of the best candidates.
  std::set<std::string> SuggestContextMap() const;
  // A bool query (minimum_should_match "1") that lets through the
  // documents of the candidates (only the best ones with bestOnly): a
  // should clause per candidate with a tag condition (include filter,
  // excludes when they count), one terms clause for the other index
  // values. An empty list lets through only the value "0:0".
  std::shared_ptr<elastic::BoolQuery> ElasticQuery(bool bestOnly) const;
  // The candidates of one table ranked and marked: sorted stably by rank,
  // a tag-filtered candidate before an unconditional one of equal rank;
  // rank -1 dropped; best up to and including the first unconditional
  // one, each best one excluding the distinct include filters seen before
  // it. base::Panic for candidates of different tables.
  BestMaskFilter compile(const global::Context& ctx) const;
};

// The filter of the session user; none without a session user (no
// best-mask restriction then applies).
std::optional<BestMaskFilter> CompileBestMaskFilter(const global::Context& ctx);

// The filter of the principal over the request's cached pools (in cache
// order), then its cached object types whose table has no pool
// management. A root session user (whoever the principal is) gets every
// preferred mask of every pool and pool-managed table, and of each
// pool-less object type.
BestMaskFilter CompileBestMaskFilterForWho(const global::Context& ctx, const acl::Who& who);

}  // namespace vyro::bestmask
