// search read filter: the engine clause that restricts an object search to
// what the session user may read (ObjectReadFilter), and its principal and
// preset part (WhoReadFilter), which the searches of other base types use
// alone.
//
// The filter matches keys that the index documents carry for it: the
// object-type-and-pool key "__ot_id_pool_id" ("<objecttype id>:<pool id>",
// pool 0 for object types without pools), "_tags._id", "_collections._id",
// "__who_<right>" (principal keys "user:<id>", "group:<id>") and
// "__who_preset" (preset keys "<principal key>:<preset id>").
//
// Contract: a filter is compiled for one search on the caller's read
// transaction; it reads the session, the cached tag, pool and object type
// lists and the system configuration of tx.Ctx(), the right presets from
// the database and the readable collections from the base read index
// (through the process's search client). Nothing is kept between searches;
// a compiled filter is a plain value that only its search (and that
// search's own sub-searches) reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/right_list.h"
#include "api/right/right.h"
#include "api/tagfilter/tagfilter.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "elastic/interfaces.h"

namespace elastic {
class BoolQuery;
}
namespace vyro::database {
class Tx;
}
namespace vyro::acl {
class PresetList;
}
namespace vyro::indexer {
class ESClient;
}

namespace vyro::search {

// Who may read things of one right context: the session user's principal
// keys and the presets through which the user or the user's groups hold
// the read right.
struct WhoReadFilter {
  right::RightContext RightContext = right::RightContext::kUnknown;
  std::string ReadRight;             // "read", "bag_read", ...
  std::vector<std::string> WhoKeys;  // "user:<id>", then "group:<id>" per effective group
  std::vector<acl::PresetRightFilter> WhoPresets;

  // In order: {"terms": {"__who_<read right>": [who keys]}} (always, also
  // for no keys); a bool query of the preset key's term and the preset's
  // tag filter for each preset with a tag filter (not for "bag_read");
  // one {"terms": {"__who_preset": [...]}} of the other presets' keys when
  // there is one.
  std::vector<elastic::QueryPtr> whoElasticQueries() const;
  // {"bool": {"should": [who queries], "minimum_should_match": "1"}}.
  std::shared_ptr<elastic::BoolQuery> ElasticQuery() const;
};

// The keys or tag ids that one tag filter applies to, grouped by the
// filter's text form.
struct ObjectReadFilterWithTagFilter {
  tagfilter::TagfilterList Tagfilter;
  std::string Text;  // String of the filter's API form: the group key
  std::vector<std::string> OtPools;
  std::vector<int64_t> TagIds;
};

class ObjectReadFilterWithTagFilters : public base::List<ObjectReadFilterWithTagFilter> {
 public:
  using List::operator[];
  // Each adds the value to the group of the filter's text form, or appends
  // a new group for it.
  void AppendOtPool(std::string key, const tagfilter::TagfilterList& filter);
  void AppendTagId(int64_t tagId, const tagfilter::TagfilterList& filter);

 private:
  ObjectReadFilterWithTagFilter& group(const tagfilter::TagfilterList& filter);
};

struct ObjectReadFilter {
  WhoReadFilter Who;  // object context, "read"
  std::vector<std::string> OtPools;
  std::vector<int64_t> TagIds;
  std::vector<int64_t> CollectionIds;
  ObjectReadFilterWithTagFilters OtPoolsWithTagfilter;
  ObjectReadFilterWithTagFilters TagIdsWithTagfilter;

  // {"bool": {"should": [...], "minimum_should_match": "1"}} with, in
  // order: the terms of the keys, a bool query per tag-filtered key group,
  // the terms of the tag ids, a bool query per tag-filtered tag group, the
  // terms of the collection ids (each only when there is something), then
  // the who queries.
  std::shared_ptr<elastic::BoolQuery> ElasticQuery() const;
};

// The session user's who-read filter of the context (object, pool,
// collection, user or group) over the given presets (all presets, by id).
// Throws base::Error "User required for read filter" without a session
// user; base::Panic "CompileWhoReadFilter: Unsupported right context<name>"
// for the other contexts and "RightContext unknown." out of range.
WhoReadFilter compileWhoReadFilter(const global::Context& ctx, right::RightContext context,
                                   std::string_view readRight, const acl::PresetList& presets);
// The same with all presets loaded on the transaction.
WhoReadFilter CompileWhoReadFilter(database::Tx& tx, right::RightContext context,
                                   std::string_view readRight);

// For every right of the list in order and each of "read", "write" and
// "delete" that its own items (else its preset's) hold: fn(item, tag
// filter), the tag filter being the preset's for a right with a preset,
// else the right's own. base::Panic "Right.GetRights, preset is <nil>."
// for a right with neither items nor preset.
void rangeReadRights(
    const acl::RightList& rights,
    const std::function<void(const acl::RightItemApi&, const tagfilter::TagfilterList&)>& fn);

// The ids of the collections whose documents in the base read index the
// who-read filter (collection context) lets through, ascending: the
// buckets of a terms aggregation on "collection._id" ordered by key, pages
// of up to 10,000 ids, each next page above the last id, until a page
// leaves nothing over. Throws "Unable to read back %q from collection
// index" for an id that is no integer, and the client's errors.
std::vector<int64_t> readableCollectionIds(const global::Context& ctx, const indexer::ESClient& es,
                                           std::string_view index, const WhoReadFilter& who);

// The session user's object read filter: the presets loaded once for both
// who-read filters, the tag, pool and pool-less object type rights reduced
// to the user, the readable collections. Throws the who-read filter's
// errors, the preset load's, the collection read-back's, and base::Error
// without a search client or system configuration.
ObjectReadFilter compileObjectReadFilter(database::Tx& tx);

// compileObjectReadFilter up to the collection read-back, for a caller
// that reads the collections back beside other work: the filter without
// its CollectionIds and the collection context's who-read filter that
// readableCollectionIds takes. Throws as compileObjectReadFilter before
// its read-back.
struct ObjectReadFilterBeforeCollections {
  ObjectReadFilter Filter;
  WhoReadFilter Collections;
};
ObjectReadFilterBeforeCollections compileObjectReadFilterBeforeCollections(database::Tx& tx);

// The clause an object search adds as a filter for a user without
// "system.root": ElasticQuery of compileObjectReadFilter.
std::shared_ptr<elastic::BoolQuery> ObjectReadFilterQuery(database::Tx& tx);

}  // namespace vyro::search
