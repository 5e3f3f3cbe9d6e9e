/*
 * Builds the engine clause that limits a search to what the session user may read. The rights on
 * tags, pools and pool-less object types in the context are reduced to index keys, kept apart by
 * whether a tag filter applies, and offered beside the user's principal and preset keys as
 * alternatives, of which one must match. Readable collections are looked up in the index with a
 * who-read filter of their own, and their ids become one more alternative. Compiling does all the
 * lookups; ElasticQuery afterwards only renders the compiled values.
 */
#include "api/search/read_filter.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/acl/preset.h"
#include "api/indexer/client.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/tag/tag.h"
#include "api/tagfilter/engine_query.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/bool_query.h"
#include "elastic/range_query.h"
#include "elastic/search_result.h"
#include "elastic/term_query.h"
#include "elastic/terms_aggregation.h"
#include "elastic/terms_query.h"
#include "json/json.h"

namespace vyro::search {

namespace {

constexpr std::string_view kPresetField = "__who_preset";
// The collection read-back counts the readable documents by their id
// field; a next page starts above the last id seen, so no engine result
// window bounds the walk. Buckets carry no hit: the engine loads no
// document for them. A page of 10,000 buckets stays within the bucket
// limit of every engine version (older clusters allow 10,000 buckets).
constexpr std::string_view kCollectionIdField = "collection._id";
constexpr int64_t kCollectionPage = 10000;

// Throws instead of returning nothing, so no filter is compiled without a principal. The reference
// points at the session's user and must not be kept longer than the session.
const user::User& readerOf(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) throw base::Error("User required for read filter");
  return *s->User;
}

// The collection id of one id bucket: its key, an integer (or the text of
// one, from an index that keeps the ids as keywords).
int64_t bucketId(const boost::json::value& bucket) {
  const boost::json::value& key = bucket.as_object().at("key");
  // A string key gives its text and any other kind, such as a double, is serialized. Both then go
  // through ParseInt, so a key that is no integer fails with its own text in the message.
  if (key.is_int64()) return key.get_int64();
  const std::string text =
      key.is_string() ? std::string(key.get_string()) : boost::json::serialize(key);
  // Wrapped in the catch, so that the text is built only on failure.
  try {
    return base::ParseInt(text);
  } catch (const std::exception& e) {
    throw base::Wrap(e, base::Sprintf("Unable to read back %q from collection index", text));
  }
}

// A missing list and an empty one both mean that no tag filter applies.
bool hasTagfilter(const acl::Preset& p) { return p.TagfilterList && !p.TagfilterList->empty(); }

std::vector<boost::json::value> idValues(const std::vector<int64_t>& ids) {
  return {ids.begin(), ids.end()};
}

std::shared_ptr<elastic::BoolQuery> mustWithTagfilter(elastic::QueryPtr values,
                                                      const tagfilter::TagfilterList& filter) {
  auto q = elastic::NewBoolQuery();
  // Both are must clauses: a matching key alone does not let a document through, its tags have to
  // fit as well.
  q->Must(std::move(values), tagfilter::ElasticBoolQuery(filter));
  return q;
}

// rangeReadRights over the rows that ReduceForWho would keep (active, the
// principal covering the requester), without building that list: the
// filter walks every pool's rows per search.
template <class Fn>
void eachReadRight(const acl::RightList& rights, const acl::Who* requester, Fn&& fn) {
  // Any of the three rights lets the holder read. A row that holds both read and write calls fn
  // twice, so the lists built from it can hold a key twice; a terms query matches the same
  // documents either way.
  static constexpr std::array<std::string_view, 3> kNames = {"read", "write", "delete"};
  for (const auto& r : rights) {
    // Without a requester each row is reported, inactive ones too. With one, rows that do not
    // concern the requester are dropped before the preset check, so a broken row of somebody else
    // does not make this user's search fail.
    if (requester != nullptr && !(r->Active && r->MatchesWho(*requester))) continue;
    if (!r->Rights && r->Preset == nullptr) throw base::Panic("Right.GetRights, preset is <nil>.");
    const acl::AclItemRights& items = r->GetRights();
    const tagfilter::TagfilterList& filter = r->GetTagfilter();
    for (std::string_view name : kNames) {
      if (const acl::RightItemApi* item = items.Find(name)) fn(*item, filter);
    }
  }
}

}  // namespace

std::vector<elastic::QueryPtr> WhoReadFilter::whoElasticQueries() const {
  std::vector<elastic::QueryPtr> out;
  out.push_back(elastic::NewTermsQueryFromStrings("__who_" + ReadRight, WhoKeys));
  std::vector<std::string> plain;
  // Collections are shared whatever the tags of the objects in them, so
  // the tag conditions of presets do not restrict reading a collection.
  const bool tagfiltered = ReadRight != "bag_read";
  for (const acl::PresetRightFilter& p : WhoPresets) {
    // A preset with a tag filter needs a bool query of its own, as its filter must not touch the
    // other presets' keys; the rest share one terms query. With three presets, one of them
    // filtered, the result is three queries: the who keys, one bool query and one terms query with
    // two keys. For "bag_read" all three keys go into the terms query.
    if (tagfiltered && hasTagfilter(*p.Preset)) {
      out.push_back(mustWithTagfilter(
          elastic::NewTermQuery(std::string(kPresetField), boost::json::value(p.IndexValue())),
          *p.Preset->TagfilterList));
    } else {
      plain.push_back(p.IndexValue());
    }
  }
  if (!plain.empty()) {
    out.push_back(elastic::NewTermsQueryFromStrings(std::string(kPresetField), plain));
  }
  return out;
}

std::shared_ptr<elastic::BoolQuery> WhoReadFilter::ElasticQuery() const {
  auto q = elastic::NewBoolQuery();
  for (auto& w : whoElasticQueries()) q->Should(std::move(w));
  q->MinimumShouldMatch("1");
  return q;
}

ObjectReadFilterWithTagFilter& ObjectReadFilterWithTagFilters::group(
    const tagfilter::TagfilterList& filter) {
  // Rows inherited down the pool tree share their filter rows: the same
  // rows are the same filter, without rendering its text again.
  for (auto& g : *this) {
    if (g.Tagfilter.PtrEqual(filter)) return g;
  }
  std::string text = filter.TagfilterApi().String();
  for (auto& g : *this) {
    // Different rows that render to the same text join one group, which keeps the query at one
    // bool clause per distinct filter. The text is stored in the group so that later calls need
    // not render it again.
    if (g.Text == text) return g;
  }
  ObjectReadFilterWithTagFilter& g = emplace_back();
  g.Tagfilter = filter;
  g.Text = std::move(text);
  return g;
}

void ObjectReadFilterWithTagFilters::AppendOtPool(std::string key,
                                                  const tagfilter::TagfilterList& filter) {
  // ElasticQuery reads only the OtPools of the groups in OtPoolsWithTagfilter and only the TagIds
  // of those in TagIdsWithTagfilter, so a value appended to the wrong one of the two lists would
  // never reach the query.
  group(filter).OtPools.push_back(std::move(key));
}

void ObjectReadFilterWithTagFilters::AppendTagId(int64_t tagId,
                                                 const tagfilter::TagfilterList& filter) {
  group(filter).TagIds.push_back(tagId);
}

std::shared_ptr<elastic::BoolQuery> ObjectReadFilter::ElasticQuery() const {
  auto q = elastic::NewBoolQuery();
  q->MinimumShouldMatch("1");
  if (!OtPools.empty()) q->Should(elastic::NewTermsQueryFromStrings("__ot_id_pool_id", OtPools));
  for (const auto& g : OtPoolsWithTagfilter) {
    q->Should(mustWithTagfilter(elastic::NewTermsQueryFromStrings("__ot_id_pool_id", g.OtPools),
                                g.Tagfilter));
  }
  if (!TagIds.empty()) q->Should(elastic::NewTermsQuery("_tags._id", idValues(TagIds)));
  for (const auto& g : TagIdsWithTagfilter) {
    q->Should(
        mustWithTagfilter(elastic::NewTermsQuery("_tags._id", idValues(g.TagIds)), g.Tagfilter));
  }
  if (!CollectionIds.empty()) {
    q->Should(elastic::NewTermsQuery("_collections._id", idValues(CollectionIds)));
  }
  // This adds at least the terms query of the who keys, so the should list is not empty even for a
  // user without any other right.
  for (auto& w : Who.whoElasticQueries()) q->Should(std::move(w));
  return q;
}

WhoReadFilter compileWhoReadFilter(const global::Context& ctx, right::RightContext context,
                                   std::string_view readRight, const acl::PresetList& presets) {
  using right::RightContext;
  switch (context) {
    case RightContext::kObject:
    case RightContext::kPool:
    case RightContext::kCollection:
    case RightContext::kUser:
    case RightContext::kGroup:
      break;
    // kUnknown is also the default of WhoReadFilter's context, so a context that was never set
    // stops here instead of giving a filter without presets.
    case RightContext::kObjecttypeWithoutPool:
    case RightContext::kTag:
    case RightContext::kUnknown:
      throw base::Panic("CompileWhoReadFilter: Unsupported right context" +
                        std::string(right::String(context)));
    default:
      throw base::Panic("RightContext unknown.");
  }
  const user::User& u = readerOf(ctx);
  WhoReadFilter f;
  f.RightContext = context;
  f.ReadRight = std::string(readRight);
  const base::IntArr groupIds = u.CompiledGroupIds();
  f.WhoKeys.reserve(groupIds.size() + 1);
  const std::shared_ptr<const acl::Who> userWho = acl::Who::NewWhoFromId(u.Id, std::nullopt);
  f.WhoKeys.push_back(userWho->IndexValue());
  std::vector<std::shared_ptr<const acl::Who>> groupWhos;
  groupWhos.reserve(groupIds.size());
  for (int64_t id : groupIds) {
    groupWhos.push_back(acl::Who::NewWhoFromId(std::nullopt, id));
    f.WhoKeys.push_back(groupWhos.back()->IndexValue());
  }
  const std::string_view contextName = right::String(context);
  const right::Ladder ladder = right::EqualOrHigher(f.ReadRight);
  for (const auto& p : presets) {
    if (p->Context != contextName) continue;
    // A preset counts when it holds the asked right or a higher one, and is then entered for the
    // user and for each group. A user with two groups gets three entries per right found, so a
    // preset that holds two rights of the ladder gives six, each key twice.
    for (std::string_view name : ladder) {
      if (p->Rights.Find(name) == nullptr) continue;
      f.WhoPresets.push_back({userWho, p});
      for (const auto& g : groupWhos) f.WhoPresets.push_back({g, p});
    }
  }
  return f;
}

WhoReadFilter CompileWhoReadFilter(database::Tx& tx, right::RightContext context,
                                   std::string_view readRight) {
  return compileWhoReadFilter(tx.Ctx(), context, readRight, acl::loadPresets(tx, "", {}));
}

void rangeReadRights(
    const acl::RightList& rights,
    const std::function<void(const acl::RightItemApi&, const tagfilter::TagfilterList&)>& fn) {
  // A null requester turns the reduction off, so a list meant for one user has to be reduced
  // before it comes here.
  eachReadRight(rights, nullptr, fn);
}

std::vector<int64_t> readableCollectionIds(const global::Context& ctx, const indexer::ESClient& es,
                                           std::string_view index, const WhoReadFilter& who) {
  const std::vector<elastic::QueryPtr> whoQueries = who.whoElasticQueries();
  const elastic::QueryPtr isCollection =
      elastic::NewTermQuery("_basetype", boost::json::value("collection"));
  auto byId = std::make_shared<elastic::TermsAggregation>(std::string(kCollectionIdField));
  // Paging relies on the ascending order. In another order, ids below the last one of a page could
  // still be unread, and the next page's lower bound would skip them.
  byId->Size(kCollectionPage).OrderByKeyAsc();

  std::vector<int64_t> ids;
  std::optional<int64_t> after;
  for (;;) {
    auto query = elastic::NewBoolQuery();
    query->Filter(isCollection);
    // The bound is exclusive, so the last id is not counted again. With 25,000 readable
    // collections the pages hold 10,000, 10,000 and 5,000 ids; something is left over after the
    // first two and nothing after the third, which ends the loop.
    if (after) {
      auto above = elastic::NewRangeQuery(std::string(kCollectionIdField));
      above->Gt(*after);
      query->Filter(std::move(above));
    }
    for (const auto& w : whoQueries) query->Should(w);
    // Beside filter clauses the engine treats should clauses as optional by default. Without this
    // line each collection in the index would come back as readable.
    query->MinimumShouldMatch("1");
    indexer::SearchSource src;
    src.Body.Query(std::move(query)).Size(0).Aggregation("ids", byId);
    src.Body.TrackTotalHits(false);
    const elastic::SearchResult res = es.Search(ctx, index, src);
    const std::optional<std::string_view> raw = res.Aggregations.Raw("ids");
    // A reply without the aggregation is an error and not an empty list, because an empty list
    // means that the user can read no collection.
    if (!raw) {
      throw base::Error("Unable to read back collections from collection index: no id buckets");
    }
    const size_t before = ids.size();
    // Only the keys are wanted: a plain parse of the buckets into one
    // arena, not a record per bucket.
    boost::json::monotonic_resource arena;
    int64_t rest = 0;
    try {
      // The parsed value borrows the arena without owning it, so the arena is declared outside the
      // try block and outlives it. Only plain integers leave the block.
      const boost::json::value terms = boost::json::parse(*raw, &arena);
      const boost::json::object& o = terms.as_object();
      if (const boost::json::value* v = o.if_contains("sum_other_doc_count")) {
        rest = v->to_number<int64_t>();
      }
      const boost::json::value* buckets = o.if_contains("buckets");
      if (buckets != nullptr) {
        for (const boost::json::value& b : buckets->as_array()) ids.push_back(bucketId(b));
      }
    } catch (const base::Error&) {
      // A base::Error keeps its own message; JSON syntax errors and values of the wrong shape get
      // the general one below.
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to read back collections from collection index");
    }
    // The buckets come by ascending id; what they left over lies above
    // the last one.
    if (rest == 0 || ids.size() == before) break;
    // The next page must end above the previous one. If the engine did not honour the lower bound,
    // the loop would fetch the same ids forever and ids would grow without end.
    if (after && ids.back() <= *after) {
      throw base::Error(base::Sprintf(
          "Unable to read back collections after %d from collection index: no progress", *after));
    }
    after = ids.back();
  }
  return ids;
}

ObjectReadFilterBeforeCollections compileObjectReadFilterBeforeCollections(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  // Both who-read filters of one search share one load of the presets.
  const acl::PresetList presets = acl::loadPresets(tx, "", {});
  ObjectReadFilterBeforeCollections out;
  ObjectReadFilter& f = out.Filter;
  f.Who = compileWhoReadFilter(ctx, right::RightContext::kObject, "read", presets);
  const acl::Who me = readerOf(ctx).Who();

  // A list that is missing from the context only leaves its keys out of the filter, so the user
  // finds less, not more. The same holds for the pools and object types below.
  if (const tag::TagList* tags = ctx.Find(tag::kTagListKey)) {
    for (const auto& t : *tags) {
      eachReadRight(t->RightList, &me,
                    [&](const acl::RightItemApi&, const tagfilter::TagfilterList& filter) {
                      if (filter.empty()) {
                        f.TagIds.push_back(t->Id);
                      } else {
                        f.TagIdsWithTagfilter.AppendTagId(t->Id, filter);
                      }
                    });
    }
  }
  auto addKey = [&f](std::string key, const tagfilter::TagfilterList& filter) {
    if (filter.empty()) {
      f.OtPools.push_back(std::move(key));
    } else {
      f.OtPoolsWithTagfilter.AppendOtPool(std::move(key), filter);
    }
  };
  if (const pool::PoolList* pools = ctx.Find(pool::kPoolListKey)) {
    for (const auto& p : *pools) {
      // With the object type id in front this gives the index key: type 12 in pool 5 becomes
      // "12:5".
      const std::string suffix = ":" + std::to_string(p->Id);
      // An item without "objecttype_ids" names no object type, and the
      // right check grants such an item for none either.
      eachReadRight(p->CompiledRightList, &me,
                    [&](const acl::RightItemApi& item, const tagfilter::TagfilterList& filter) {
                      if (!item.ObjecttypeApiIds) return;
                      for (int64_t ot : *item.ObjecttypeApiIds) {
                        addKey(std::to_string(ot) + suffix, filter);
                      }
                    });
    }
  }
  if (const objecttype::ObjecttypeList* ots = ctx.Find(objecttype::kObjecttypeListKey)) {
    for (const auto& ot : *ots) {
      // Object types with pools are left out, as their keys come from the pool rows above. The
      // others get pool 0, so type 12 becomes "12:0".
      if (ot->Table == nullptr || ot->Table->Pool) continue;
      const std::string key = std::to_string(ot->ApiId) + ":0";
      eachReadRight(ot->CompiledRightList, &me,
                    [&](const acl::RightItemApi&, const tagfilter::TagfilterList& filter) {
                      // The key is copied, not moved, because this can run several times for one
                      // object type.
                      addKey(key, filter);
                    });
    }
  }

  out.Collections = compileWhoReadFilter(ctx, right::RightContext::kCollection, "read", presets);
  return out;
}

ObjectReadFilter compileObjectReadFilter(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  ObjectReadFilterBeforeCollections parts = compileObjectReadFilterBeforeCollections(tx);
  const systemconfig::Config* sc = ctx.Find(systemconfig::kSystemConfigKey);
  if (sc == nullptr) throw base::Error("no system configuration in the context");
  const std::shared_ptr<indexer::ESClient> es = global::G().Find(indexer::kElasticKey);
  if (es == nullptr) throw base::Error("no search engine client");
  parts.Filter.CollectionIds =
      readableCollectionIds(ctx, *es, sc->IndexNames.BaseRead, parts.Collections);
  // A returned member is not moved by itself; without std::move all the key lists would be copied.
  return std::move(parts.Filter);
}

std::shared_ptr<elastic::BoolQuery> ObjectReadFilterQuery(database::Tx& tx) {
  return compileObjectReadFilter(tx).ElasticQuery();
}

}  // namespace vyro::search
