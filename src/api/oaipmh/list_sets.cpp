// ListSets: the object types, pools and collections the session's objects
// fall into, and the configured tag-filter sets.
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/collection/collection.h"
#include "api/datamodel/datamodel.h"
#include "api/oaipmh/output_list.h"
#include "api/oaipmh/verbs.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/search/base_search.h"
#include "api/search/object_search.h"
#include "api/user/pref_lang.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::oaipmh {

namespace {

// Gathers the complete list of sets for the session and writes one page of it. VerbListSets reads
// the collections, then runs an object search whose aggregations show which object types and pools
// occur, and turns the results into rows of setSpec and setName. The rows come in a fixed order:
// object types, pools each followed by its combinations with types, collections, tag-filter sets.
// A resumption offset is a position in that list, so the order has to hold from page to page.
struct Set {
  std::string Spec;
  std::string Name;
};

// The buckets of the aggregation under its key ("terms" or
// "linked_objects"), none when it is missing.
const boost::json::array* buckets(const boost::json::object& aggs, const char* name,
                                  const char* key) {
  // A missing aggregation, one that is no object, or a key without an array gives null, which the
  // callers read as no buckets. The result points into aggs and lives no longer than it.
  const boost::json::value* a = aggs.if_contains(name);
  if (a == nullptr || !a->is_object()) return nullptr;
  const boost::json::value* b = a->as_object().if_contains(key);
  return b != nullptr && b->is_array() ? &b->as_array() : nullptr;
}

search::SearchReqAgg agg(const char* type, const char* field) {
  search::SearchReqAgg a;
  a.Type = type;
  a.Field = field;
  a.Limit = 10000;
  return a;
}

}  // namespace

void VerbListSets(database::Tx& tx, Encoder& enc, Request& r) {
  const global::Context& ctx = tx.Ctx();
  const user::Session* session = user::SessionFromContext(ctx);
  const user::PrefLang pref = user::PrefLangOf(ctx, session);
  const std::vector<loca::LanguageTag>& langs = pref.Frontend;

  std::shared_ptr<collection::CollectionList> collections;
  base::WithContext("Loading collections failed", [&] {
    search::SearchRequest cr;
    cr.Type = "collection";
    cr.Limit = 10000;
    database::Tx stx = tx.For(global::WithTimers(ctx));
    collections = search::SearchCollection(stx, cr)->Collections;
  });

  const objecttype::ObjecttypeList* types = ctx.Find(objecttype::kObjecttypeListKey);
  bool pools = false;
  if (types != nullptr) {
    for (const auto& ot : *types) {
      // One type with Pool set is enough. Without one the pool aggregation is not requested, and
      // the pool rows further down have no buckets to come from.
      if (ot != nullptr && ot->Table != nullptr && ot->Table->Pool) pools = true;
    }
  }
  search::SearchRequest sr;
  sr.Aggregations["ot"] = agg("term", "_objecttype");
  sr.Aggregations["collection"] = agg("term", "_collections._id");
  if (pools) sr.Aggregations["pool"] = agg("linked_object", "_pool");
  sr = searchFor(r, std::move(sr));
  std::unique_ptr<search::SearchObjectResponse> page;
  try {
    page = base::WithContext("Loading objects failed",
                             [&] { return searchObjects(tx, r, std::move(sr), false); });
  } catch (const base::Panic&) {
    // Passed on without the log line below, since Output logs a Panic itself.
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("OAI: Loading objects failed");
    throw;
  }
  // A HEAD request leaves only here, after both searches, so that a failing search still reaches
  // Output and can set the status.
  if (r.methodHead) return;

  std::vector<Set> sets;
  const boost::json::object& aggs = page->Common.Aggregations;
  std::vector<std::shared_ptr<objecttype::Objecttype>> found;
  if (const boost::json::array* ot = buckets(aggs, "ot", "terms"); ot != nullptr && types) {
    for (const boost::json::value& b : *ot) {
      const boost::json::value* term = b.is_object() ? b.as_object().if_contains("term") : nullptr;
      if (term == nullptr || !term->is_string()) continue;
      auto t = types->ByName(std::string(term->get_string()));
      // Only types with a Table get into found, which is why the pool loop can read t->Table
      // unchecked.
      if (t == nullptr || t->Table == nullptr) continue;
      found.push_back(t);
      sets.push_back({"objecttype:" + t->Table->Name, t->Table->Name});
    }
  }
  const pool::PoolList* poolList = ctx.Find(pool::kPoolListKey);
  if (const boost::json::array* pb = buckets(aggs, "pool", "linked_objects");
      pb != nullptr && poolList != nullptr) {
    for (const boost::json::value& b : *pb) {
      const boost::json::value* id = b.is_object() ? b.as_object().if_contains("_id") : nullptr;
      if (id == nullptr || !id->is_int64() || id->as_int64() <= 0) continue;
      // A pool gone since its objects were indexed is left out.
      std::shared_ptr<pool::Pool> p;
      for (const auto& candidate : *poolList) {
        if (candidate != nullptr && candidate->Id == id->as_int64()) p = candidate;
      }
      if (p == nullptr || p->Parent == nullptr) continue;
      const auto [spec, name] = poolSet(*p, &langs);
      sets.push_back({spec, name});
      for (const auto& t : found) {
        // Only types with Pool set are combined with the pool. For a table named image the spec is
        // "objecttype:image:" followed by the pool's own spec.
        if (!t->Table->Pool) continue;
        sets.push_back(
            {"objecttype:" + t->Table->Name + ":" + spec, t->Table->Name + " / " + name});
      }
    }
  }
  if (collections != nullptr) {
    for (const auto& c : *collections) {
      if (c == nullptr || c->IsSystemCollection) continue;
      sets.push_back({"collection:" + std::to_string(c->Id), c->Displayname.Best(langs)});
    }
  }
  for (const baseconfig::OAIpmhTagfilterSet& s : r.oaiPMHConfig.TagfilterSets) {
    sets.push_back({"tagset:" + s.Name, s.Name});
  }

  // Both ends are clamped to the list, so an offset past the end gives an empty page. With 250
  // sets, offset 100 and limit 100, from is 100 and to is 201: 101 rows, one more than the limit.
  // At offset 200, to is 250 and 50 rows remain.
  const size_t from = std::min(sets.size(), static_cast<size_t>(r.offset));
  const size_t to = std::min(sets.size(), from + static_cast<size_t>(r.limit) + 1);
  outputList(
      enc.X(), "ListSets", to - from,
      [&](size_t i) {
        const Set& s = sets[from + i];
        enc.Start(Elem("set"));
        enc.Element("setSpec", s.Spec);
        enc.Element("setName", s.Name);
        enc.End("set");
      },
      r, static_cast<int64_t>(sets.size()));
  // outputList was given the inner XML encoder, whose writes do not spill by themselves, so the
  // size is checked once more here.
  enc.Spill();
}

}  // namespace vyro::oaipmh
