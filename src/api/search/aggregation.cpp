#include "api/search/aggregation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/facet/facet.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/codec/standard.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
#include "api/pool/pool.h"
#include "api/search/bounds.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "elastic/aggregation_result.h"
#include "elastic/range_aggregation.h"
#include "elastic/search_source.h"
#include "elastic/stats_aggregation.h"
#include "elastic/terms_aggregation.h"
#include "json/codec.h"
#include "loca/language.h"

namespace vyro::search {

namespace {

using base::Sprintf;

const SearchField& lookup(const SearchFields& fields, const std::string& name, QueryType kind,
                          const char* context) {
  return base::WithContext(context, [&]() -> const SearchField& { return fields.Get(name, kind); });
}

// The terms aggregation shared by "term", "term_stats" and "linked_object".
std::shared_ptr<elastic::TermsAggregation> termsOf(const std::string& name, const SearchReqAgg& a,
                                                   const std::string& field) {
  auto terms = elastic::NewTermsAggregation(field);
  // Each bounded before they are added: the sum must not overflow, and the
  // engine answers no more buckets anyway.
  const int64_t limit = a.CompileLimit();
  if (limit < 0 || limit > kMaxFacetBuckets || a.Offset < 0 || a.Offset > kMaxFacetBuckets) {
    throw base::Error(Sprintf("aggregation %q: limit and offset must lie between 0 and %d", name,
                              kMaxFacetBuckets));
  }
  terms->Size(limit + a.Offset + 1);
  if (a.Sort == "term") {
    terms->OrderByKeyAsc();
  } else if (!a.Sort.empty() && a.Sort != "count") {
    throw base::Error(Sprintf("Unsupported sort %q in aggregation %q", a.Sort, name));
  }
  return terms;
}

std::string linkedObjectName(const SearchReqAgg& a) {
  if (!a.ObjectType.empty() && !a.Field.empty()) {
    throw base::Error("agg linked_object: only field or objecttype can be set.");
  }
  return a.ObjectType.empty() ? a.Field : "_linked." + a.ObjectType;
}

// The include pattern of a linked-object facet: the given one (or ".*"),
// then the shape of the id list that "filter_parent" asks for.
std::string includePattern(const SearchReqAgg& a) {
  std::string p = a.Include.empty() ? ".*" : a.Include;
  if (a.FilterParent.IsAbsent()) return p;
  if (a.FilterParent.IsNull() || a.FilterParent.Value() == 0) return p + " \\[[0-9]+\\] \\[.*?\\]";
  return p + " \\[([0-9]+,)*" + std::to_string(a.FilterParent.Value()) + ",[0-9]+\\] \\[.*?\\]";
}

void addDateRange(SearchReqAgg& target, const SearchField& field, const SearchOpts& opts,
                  elastic::SearchSource& body, const std::string& name) {
  auto range = elastic::NewRangeAggregation();
  range->Field(field.AggName(opts));
  for (SearchReqAggDateRange& r : target.Ranges) {
    const DateBounds d = base::WithContext("date range invalid", [&] {
      std::optional<boost::json::value> from, to;
      if (!r.From.empty()) from = boost::json::value(r.From);
      if (!r.To.empty()) to = boost::json::value(r.To);
      return ParseDates(from, to);
    });
    r.fromUnix.reset();
    r.toUnix.reset();
    // The span's last second plus one: the engine's "to" is exclusive.
    if (d.From) r.fromUnix = d.From->From.Unix;
    if (d.To) r.toUnix = d.To->To.Unix + 1;
    range->AddRange(r.fromUnix, r.toUnix);
  }
  body.Aggregation(name, range);
}

// ---- reading --------------------------------------------------------------------

// A bucket key as JSON: numbers keep their exact text where the engine
// wrote an integer.
boost::json::value keyValue(const elastic::AggregationBucketKeyItem& b) {
  if (!b.KeyNumber.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(b.KeyNumber, ec);
    if (!ec) return v;
  }
  return std::visit(
      [](const auto& k) -> boost::json::value {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, record::RawJson>) {
          boost::system::error_code ec;
          boost::json::value v = boost::json::parse(k.data, ec);
          return ec ? boost::json::value() : v;
        } else {
          return boost::json::value(k);
        }
      },
      b.Key);
}

std::string keyText(const elastic::AggregationBucketKeyItem& b) {
  if (const auto* s = std::get_if<std::string>(&b.Key)) return *s;
  return boost::json::serialize(keyValue(b));
}

int64_t seconds(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return 0;
  return static_cast<int64_t>(std::trunc(*v));
}

std::vector<elastic::AggregationBucketKeyItem> afterOffset(
    const std::shared_ptr<const elastic::AggregationBucketKeyItems>& items, int64_t offset) {
  std::vector<elastic::AggregationBucketKeyItem> out;
  if (items == nullptr) return out;
  for (size_t i = 0; i < items->Buckets.size(); ++i) {
    if (static_cast<int64_t>(i) >= offset) out.push_back(items->Buckets[i]);
  }
  return out;
}

ResAgg readTerms(const SearchReqAgg& a, const elastic::Aggregations& result,
                 const std::string& name, bool stats) {
  const int64_t limit = a.CompileLimit();
  std::vector<AggTerm> terms;
  for (const auto& b : afterOffset(result.Terms(name), a.Offset)) {
    AggTerm t;
    t.Count = b.DocCount;
    t.Term = keyValue(b);
    if (stats) {
      const auto s = b.Aggregations.Stats("stats");
      if (s == nullptr && b.Aggregations.Raw("stats")) {
        throw base::Error("Unable to read aggregation result.: \"stats\" is no object");
      }
      t.Min = s && s->Min ? *s->Min : 0;
      t.Max = s && s->Max ? *s->Max : 0;
      t.Avg = s && s->Avg ? *s->Avg : 0;
      t.Sum = s && s->Sum ? *s->Sum : 0;
      t.TotalCount = s ? s->Count : 0;
    }
    terms.push_back(std::move(t));
  }
  ResAgg r;
  r.HasMore = static_cast<int64_t>(terms.size()) == limit + 1;
  if (*r.HasMore) terms.resize(static_cast<size_t>(limit));
  r.Limit = limit;
  r.Field = a.Field;
  r.Terms = std::move(terms);
  return r;
}

ResAgg readDateRange(const SearchReqAgg& a, const elastic::Aggregations& result,
                     const std::string& name) {
  ResAgg r;
  const auto items = result.Range(name);
  if (items == nullptr) return r;
  for (const auto& b : items->Buckets) {
    const int64_t from = seconds(b.From), to = seconds(b.To);
    for (const SearchReqAggDateRange& want : a.Ranges) {
      if (want.fromUnix.value_or(0) != from || want.toUnix.value_or(0) != to) continue;
      r.Buckets.push_back({b.DocCount, want.From, want.To, want.From + "-" + want.To});
      break;
    }
  }
  return r;
}

// Where a loaded object's text goes: the term itself (path < 0) or one
// entry of its path.
struct TextTarget {
  std::string agg;
  size_t term = 0;
  int path = -1;
};

struct TextRequests {
  std::map<std::string, std::vector<TextTarget>> byKey;  // ObjTermMapKey
};

bool isPoolColumn(const SearchField& f) {
  const datamodel::Field* field = f.Field();
  return field != nullptr && field->Column != nullptr && field->Column->IsSystemColumn &&
         field->Column->SystemColumnType == datamodel::types::SystemColumnType::kPool;
}

std::vector<loca::LanguageTag> tagsOf(const std::vector<std::string>& langs) {
  std::vector<loca::LanguageTag> tags;
  for (const auto& l : langs) tags.push_back(loca::LanguageTag::Make(l));
  return tags;
}

// The pool's current path laid over the levels of the facet key; levels
// the key does not have are dropped, levels the pool lacks stay null.
std::vector<std::optional<LinkedObjectPathTerm>> poolPath(const pool::Pool& p, size_t levels,
                                                          const SearchOpts& opts) {
  const std::vector<const pool::Pool*> path = p.Path();
  const std::vector<loca::LanguageTag> tags = tagsOf(opts.SearchLangs);
  std::vector<std::optional<LinkedObjectPathTerm>> out(levels);
  for (size_t i = 0; i < levels && i < path.size(); ++i) {
    LinkedObjectPathTerm e;
    if (path[i]->Parent != nullptr) e.IdParent = path[i]->Parent->Id;
    e.Id = path[i]->Id;
    e.Text = path[i]->Name.Best(tags);
    out[i] = std::move(e);
  }
  return out;
}

std::optional<ResAgg> readLinkedObjects(const global::Context& ctx, const SearchReqAgg& a,
                                        const elastic::Aggregations& result,
                                        const std::string& name, const SearchField& field,
                                        const SearchOpts& opts, TextRequests& texts) {
  const auto items = result.Terms(name);
  if (items == nullptr) return std::nullopt;
  const int64_t limit = a.CompileLimit();
  const bool pools = isPoolColumn(field);
  const auto* dm = ctx.Find(datamodel::kCurrentKey);
  const auto* poolList = ctx.Find(pool::kPoolListKey);
  const std::string lang = opts.SearchLangs.empty() ? std::string() : opts.SearchLangs.front();

  ResAgg r;
  std::vector<LinkedObjectTerm> terms;
  // Per kept term: its text requests, by ObjTermMapKey.
  std::vector<std::vector<std::pair<std::string, TextTarget>>> pending;
  int64_t count = 0;
  for (const auto& b : afterOffset(items, a.Offset)) {
    const std::string key = keyText(b);
    facet::FacetTerms ft;
    try {
      ft.UnmarshalJSON(key);
    } catch (const std::exception& e) {
      throw base::Error(Sprintf("Error unmarshaling facet term: %s. Error: %s", key, e.what()));
    }
    if (ft.empty()) {
      throw base::Error(Sprintf("Error unmarshaling facet term: %s. Error: %s", key, "no term"));
    }
    LinkedObjectTerm t;
    t.Count = b.DocCount;
    t.Id = ft[ft.size() - 1].Id;
    const int64_t mask = ft[ft.size() - 1].MaskApiID;
    std::vector<std::pair<std::string, TextTarget>> want;
    if (pools) {
      std::shared_ptr<pool::Pool> p;
      if (poolList != nullptr) {
        for (const auto& candidate : *poolList) {
          if (candidate->Id == t.Id) p = candidate;
        }
      }
      if (p == nullptr) {
        // A pool deleted since the document was indexed.
        global::Log(ctx).Warn().Msgf("aggregation %q: pool %d of facet term %q not found, skipped",
                                     name, t.Id, key);
        continue;
      }
      t.Path = poolPath(*p, ft.size(), opts);
    } else {
      const datamodel::Mask* m = dm != nullptr ? dm->MaskByApiId(mask) : nullptr;
      if (m == nullptr || m->Table == nullptr) {
        // A mask removed from the data model since the document was indexed.
        global::Log(ctx).Warn().Msgf("aggregation %q: mask %d of facet term %q not found, skipped",
                                     name, mask, key);
        continue;
      }
      const int64_t table = m->Table->ApiId;
      const size_t termIndex = terms.size();
      if (field.HasHierarchicalLinkedObjectAggregation()) {
        std::vector<std::optional<LinkedObjectPathTerm>> path;
        for (size_t i = 0; i < ft.size(); ++i) {
          LinkedObjectPathTerm e;
          if (i > 0) e.IdParent = ft[i - 1].Id;
          e.Id = ft[i].Id;
          path.push_back(e);
          want.emplace_back(ObjTermMapKey(ft[i].Id, table, ft[i].MaskApiID, lang),
                            TextTarget{name, termIndex, static_cast<int>(i)});
        }
        t.Path = std::move(path);
      }
      want.emplace_back(ObjTermMapKey(t.Id, table, mask, lang), TextTarget{name, termIndex, -1});
    }
    count += t.Count;
    terms.push_back(std::move(t));
    pending.push_back(std::move(want));
  }
  r.HasMore = static_cast<int64_t>(terms.size()) == limit + 1;
  if (*r.HasMore) {
    count -= terms.back().Count;
    terms.pop_back();
    pending.pop_back();
  }
  for (auto& want : pending) {
    for (auto& [key, target] : want) texts.byKey[key].push_back(std::move(target));
  }
  r.Limit = limit;
  r.Count = count;
  r.LinkedObjects = std::move(terms);
  return r;
}

// Loads every object the facets refer to, once per (object, table, mask),
// and hands each its texts.
void loadTexts(database::Tx& tx, const TextRequests& texts, ResAggs& out) {
  const global::Context& ctx = tx.Ctx();
  const auto* dm = ctx.Find(datamodel::kCurrentKey);
  std::map<std::string, std::shared_ptr<object::Object>> objects;  // "%d:%d:%d"
  object::ObjectList list;
  for (const auto& [key, targets] : texts.byKey) {
    ObjTermMapKeyParts k;
    if (!splitObjTermMapKey(key, k)) continue;
    const std::string id = Sprintf("%d:%d:%d", k.ObjectId, k.TableApiId, k.MaskApiId);
    if (objects.count(id) != 0) continue;
    auto o = std::make_shared<object::Object>();
    o->ObjectId = k.ObjectId;
    o->TableApiId = k.TableApiId;
    o->SetMask(dm != nullptr ? dm->MaskByApiId(k.MaskApiId) : nullptr);
    o->context_.allowDefer = true;  // an object deleted since indexing
    objects[id] = o;
    list.push_back(o);
  }
  if (list.empty()) return;
  object::LoadContext lc = object::LoadContextByFormat("standard");
  lc.Debug = "aggregation";
  base::WithContext("read aggregations", [&] { object::Load(tx, list, lc); });
  // A linked object the user may not read keeps its id and count, as the
  // id stub of a rendered link, but neither its text nor its record.
  std::set<const object::Object*> readable;
  for (const auto& o : object::FilterReadRight(ctx, list, nullptr)) readable.insert(o.get());

  vcontext::Output opts = vcontext::OutputByFormat(ctx, "standard");
  if (const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    opts.StandardLangs = bc->DatabaseLanguages;
  }
  auto cache = object::NewRenderCache();
  struct Rendered {
    boost::json::value api;
    object::StandardApi standard;
  };
  std::map<std::string, std::optional<Rendered>> rendered;
  // Terms whose object is gone, per facet: dropped after the texts are set.
  std::map<std::string, std::vector<size_t>> gone;
  for (const auto& [key, targets] : texts.byKey) {
    ObjTermMapKeyParts k;
    if (!splitObjTermMapKey(key, k)) continue;
    const std::string id = Sprintf("%d:%d:%d", k.ObjectId, k.TableApiId, k.MaskApiId);
    const object::Object& linked = *objects[id];
    if (linked.Id != 0 && !linked.context_.deferred && !readable.contains(&linked)) continue;
    auto it = rendered.find(id);
    if (it == rendered.end()) {
      std::optional<Rendered> r;
      object::Object& o = *objects[id];
      if (o.GetMask() != nullptr && o.Id != 0 && !o.context_.deferred) {
        vcontext::Output out = opts;
        Rendered done;
        done.api = object::ObjectToApi(ctx, o, out, cache)->MarshalJSONValue();
        done.standard = object::ObjectStandardApi(ctx, o, o.GetMask(), out);
        r = std::move(done);
      }
      it = rendered.emplace(id, std::move(r)).first;
    }
    const loca::LanguageTag lang = loca::LanguageTag::Make(k.Lang);
    if (!it->second) {
      // Deleted since it was indexed: its terms are left out, path entries
      // keep no text.
      global::Log(ctx).Warn().Msgf("aggregations: unable to find object by %q, skipped", key);
      for (const TextTarget& t : targets) {
        if (t.path < 0) gone[t.agg].push_back(t.term);
      }
      continue;
    }
    for (const TextTarget& t : targets) {
      LinkedObjectTerm& term = (*out[t.agg].LinkedObjects)[t.term];
      const std::string text = it->second->standard.String(std::span(&lang, 1));
      if (t.path < 0) {
        term.LinkedObject = it->second->api;
        term.Text = text;
      } else {
        auto& entry = (*term.Path)[static_cast<size_t>(t.path)];
        if (entry) entry->Text = text;
      }
    }
  }
  for (auto& [agg, indexes] : gone) {
    ResAgg& r = out[agg];
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    for (auto i = indexes.rbegin(); i != indexes.rend(); ++i) {
      *r.Count -= (*r.LinkedObjects)[*i].Count;
      r.LinkedObjects->erase(r.LinkedObjects->begin() + static_cast<std::ptrdiff_t>(*i));
    }
  }
}

}  // namespace

void AddAggregation(const global::Context& ctx, elastic::SearchSource& body,
                    const SearchFields& fields, const SearchOpts& opts, SearchReqAggs& aggs) {
  for (auto& [name, a] : aggs) {
    const SearchOpts o = setLanguage(ctx, opts, a.Language);
    if (a.Limit < 0 || a.Offset < 0) {
      throw base::Error(
          Sprintf("Aggregation %q: \"limit\" and \"offset\" must not be negative", name));
    }
    if (a.Type == "term") {
      const SearchField& f =
          lookup(fields, a.Field, QueryType::AGG_TERM, "agg: term \"field\" is not valid");
      body.Aggregation(name, termsOf(name, a, f.AggName(o)));
    } else if (a.Type == "date_range") {
      const SearchField& f = lookup(fields, a.Field, QueryType::AGG_DATE_RANGE,
                                    "agg: date_range \"field\" is not valid");
      addDateRange(a, f, o, body, name);
    } else if (a.Type == "term_stats") {
      const SearchField& f =
          lookup(fields, a.Field, QueryType::AGG_TERM, "agg: term_stats \"field\" is not valid");
      const SearchField& v = lookup(fields, a.ValueField, QueryType::AGG_TERM,
                                    "agg: term_stats \"value_field\" is not valid");
      auto terms = termsOf(name, a, f.AggName(o));
      auto stats = elastic::NewStatsAggregation();
      stats->Field(v.AggName(o));
      terms->SubAggregation("stats", stats);
      body.Aggregation(name, terms);
    } else if (a.Type == "linked_object") {
      const std::string fieldName = linkedObjectName(a);
      const SearchField& f = lookup(fields, fieldName, QueryType::AGG_LINKED_OBJECT,
                                    "agg: linked_object \"field\" is not valid");
      auto terms = termsOf(name, a, f.AggName(o));
      terms->Include(includePattern(a));
      body.Aggregation(name, terms);
    } else {
      throw base::Error(Sprintf("AddAggregation: Unsupported type %q", a.Type));
    }
  }
}

ResAggs ReadAggregation(database::Tx& tx, const elastic::Aggregations& result,
                        const SearchFields& fields, const SearchOpts& opts,
                        const SearchReqAggs& aggs) {
  const global::Context& ctx = tx.Ctx();
  ResAggs out;
  TextRequests texts;
  for (const auto& [name, a] : aggs) {
    const SearchOpts o = setLanguage(ctx, opts, a.Language);
    if (a.Type == "term" || a.Type == "term_stats") {
      out[name] = readTerms(a, result, name, a.Type == "term_stats");
    } else if (a.Type == "date_range") {
      out[name] = readDateRange(a, result, name);
    } else if (a.Type == "linked_object") {
      const SearchField& f = lookup(fields, linkedObjectName(a), QueryType::AGG_LINKED_OBJECT,
                                    "agg: linked_object \"field\" is not valid");
      if (auto r = readLinkedObjects(ctx, a, result, name, f, o, texts)) out[name] = std::move(*r);
    }
  }
  if (!texts.byKey.empty()) loadTexts(tx, texts, out);
  return out;
}

std::string ObjTermMapKey(int64_t objectId, int64_t tableApiId, int64_t maskApiId,
                          const std::string& lang) {
  return Sprintf("%d:%d:%d:%s", objectId, tableApiId, maskApiId, lang);
}

bool splitObjTermMapKey(const std::string& key, ObjTermMapKeyParts& out) {
  const char* p = key.data();
  const char* end = key.data() + key.size();
  int64_t* parts[] = {&out.ObjectId, &out.TableApiId, &out.MaskApiId};
  for (int64_t* part : parts) {
    auto [next, ec] = std::from_chars(p, end, *part);
    if (ec != std::errc() || next == end || *next != ':') return false;
    p = next + 1;
  }
  out.Lang.assign(p, end);
  return true;
}

}  // namespace vyro::search
