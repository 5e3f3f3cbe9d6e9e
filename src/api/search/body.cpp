/*
 * Compiles a search request into the body for the search engine. NewSearchSource drives the work
 * and needs the request's field table to be set beforehand. It has BoolQuery compile the element
 * list, and BoolQuery calls elementQuery for each element, which calls BoolQuery again for
 * "nested" and "complex" ones, so lists can stand within lists. An element or list that adds no
 * condition comes back as a null query and is left out by its caller.
 */
#include "api/search/body.h"

#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/indexer/client.h"
#include "api/objecttype/objecttype.h"
#include "api/search/aggregation.h"
#include "api/search/elements.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "elastic/bool_query.h"
#include "elastic/highlight.h"
#include "elastic/nested_query.h"
#include "elastic/search_source.h"

namespace vyro::search {
namespace {

// The fields an "in" element with "objecttype" searches.
std::vector<std::string> objecttypeFields(const global::Context& ctx, const SearchObject& e) {
  if (!e.Fields.empty()) {
    throw base::Error("type: \"in\" cannot have both, \"fields\" and \"objecttypes\" set.");
  }
  if (e.ObjectType == "_pool") {
    return {e.IncludePath ? "_pool._path.pool._id" : "_pool.pool._id"};
  }
  const auto ot = ctx.Get(objecttype::kObjecttypeListKey).ByName(e.ObjectType);
  if (ot == nullptr || ot->Table == nullptr) {
    throw base::Error(base::Sprintf("objecttype %q not found", e.ObjectType));
  }
  const std::string base = "_linked." + e.ObjectType;
  // For an object type "place", IncludePath searches "_linked.place._path._id" if the type is
  // hierarchical, and both "_linked.place._id" and "_linked.place._paths._id" if it is
  // polyhierarchical. For other types IncludePath changes nothing and the object's own id is
  // searched.
  if (e.IncludePath && ot->Table->Hierarchical) return {base + "._path._id"};
  if (e.IncludePath && ot->Table->Polyhierarchical) return {base + "._id", base + "._paths._id"};
  return {base + "._id"};
}

// The query one element contributes, or none.
elastic::QueryPtr elementQuery(const global::Context& ctx, SearchRequest& request, SearchObject& e,
                               size_t i, const RequestSearchFields& fields,
                               const SearchOpts& opts) {
  // A prepared query is taken as it is, before the type check, so such an element needs no type.
  if (e.Prepared) return e.Prepared;
  const std::string& type = e.Type;
  if (type.empty()) {
    throw base::Error(base::Sprintf("Search element #%d needs \"type\" property.", i));
  }
  if (type == "in") {
    if (!e.ObjectType.empty()) {
      // The derived fields stand in the element's empty list for the
      // compile only, so that the request reads as it was posted.
      e.Fields = objecttypeFields(ctx, e);
      // Clearing restores the posted state only because objecttypeFields throws unless the list
      // was empty. The destructor runs after the query is built, and also when compiling throws.
      struct Restore {
        std::vector<std::string>& fields;
        ~Restore() { fields.clear(); }
      } restore{e.Fields};
      return base::WithContext("CompileInQuery failed",
                               [&] { return compileInQuery(ctx, request, opts, e, fields); });
    }
    return base::WithContext("CompileInQuery failed",
                             [&] { return compileInQuery(ctx, request, opts, e, fields); });
  }
  if (type == "text") {
    return base::WithContext("CompileTextQuery failed",
                             [&] { return compileTextQuery(ctx, request, opts, e, fields); });
  }
  if (type == "match") {
    // MatchCompat works on a copy, so the element in the request stays as posted.
    SearchObject text = e;
    text.MatchCompat();
    return base::WithContext("CompileTextQuery failed",
                             [&] { return compileTextQuery(ctx, request, opts, text, fields); });
  }
  if (type == "range") {
    return base::WithContext("CompileRangeQuery failed",
                             [&] { return compileRangeQuery(ctx, request, opts, e, fields); });
  }
  if (type == "nested") {
    auto inner = BoolQuery(ctx, request, e.Search, fields, opts);
    // A nested query needs an inner query: an empty inner list adds nothing.
    if (inner == nullptr) return nullptr;
    return elastic::NewNestedQuery(e.Path, std::move(inner));
  }
  if (type == "complex") return BoolQuery(ctx, request, e.Search, fields, opts);
  if (type == "changelog_range") {
    return base::WithContext("CompileChangelogRangeQuery failed", [&] {
      return compileChangelogRangeQuery(ctx, opts, fields.Fields, e);
    });
  }
  throw base::Error(base::Sprintf("Unsupported search type: %s", type));
}

}  // namespace

std::shared_ptr<elastic::BoolQuery> BoolQuery(const global::Context& ctx, SearchRequest& request,
                                              std::vector<SearchObject>& list,
                                              const RequestSearchFields& fields,
                                              const SearchOpts& opts) {
  if (list.empty()) return nullptr;
  auto out = elastic::NewBoolQuery();
  bool any = false;
  for (size_t i = 0; i < list.size(); ++i) {
    SearchObject& e = list[i];
    // The element's own options are passed down, so the elements of an inner list start from those
    // of the element around them, not from the request's.
    const SearchOpts elementOpts = e.setLanguages(ctx, opts);
    elastic::QueryPtr q = elementQuery(ctx, request, e, i, fields, elementOpts);
    if (q == nullptr) continue;
    if (e.Bool.empty() || e.Bool == "must") {
      out->Must(std::move(q));
    } else if (e.Bool == "should") {
      out->Should(std::move(q));
      // Beside a must clause, Elasticsearch treats should clauses as optional by default. With the
      // minimum of 1, must A, should B and should C match A and (B or C).
      out->MinimumShouldMatch("1");
    } else if (e.Bool == "must_not") {
      out->MustNot(std::move(q));
    } else {
      throw base::Error(base::Sprintf("Unknown BoolQuery type: %s", e.Bool));
    }
    any = true;
  }
  // A bool query without clauses would match every document, so a list whose elements all added
  // nothing gives null instead.
  return any ? out : nullptr;
}

void AddHighlight(const SearchRequest& request, elastic::SearchSource& body) {
  if (!request.Highlight) return;
  const SearchHighlight& h = *request.Highlight;
  elastic::Highlight& hl = body.Highlighter();
  hl.PreTags(h.PreTag.empty() ? std::string("<em>") : h.PreTag);
  hl.PostTags(h.PostTag.empty() ? std::string("</em>") : h.PostTag);
  // With "html" the engine escapes the field text but not the highlight tags, so the tags still
  // work as markup.
  hl.Encoder(h.EscapeHTML ? "html" : "default");
  hl.Field("*");
}

indexer::SearchSource NewSearchSource(const global::Context& ctx, SearchRequest& request,
                                      std::shared_ptr<elastic::BoolQuery> base, int64_t maxLimit) {
  if (request.RequestFields == nullptr) {
    throw base::Panic("NewSearchSource: the request's search fields are not compiled");
  }
  const RequestSearchFields& fields = *request.RequestFields;
  indexer::SearchSource out;
  elastic::SearchSource& body = out.Body;
  body.From(request.Offset);
  // Checked on the limit as posted, before CompileLimit applies the default of 100 and the
  // maximum. -1 is let through, and if it is still -1 after compiling, no size is set below.
  if (request.Limit && *request.Limit < -1) {
    throw base::Error(base::Sprintf("Invalid limit %d, must be -1 or more", *request.Limit));
  }
  const int64_t limit = request.CompileLimit(100, maxLimit);
  if (limit != -1) body.Size(limit);
  const SearchOpts opts = SearchOptsForLang(ctx, request.Languages);
  AddAggregation(ctx, body, fields.Fields, opts, request.Aggregations);
  auto listQuery = base::WithContext("Unable to build search query", [&] {
    return BoolQuery(ctx, request, request.Search, fields, opts);
  });
  // The whole element list becomes one must clause of base. Its should clauses therefore can't
  // loosen what base demands: base R with should A and should B matches R and (A or B). The clause
  // is added to the caller's own object, so a base can't be reused for another request.
  if (listQuery != nullptr) {
    if (base == nullptr) base = elastic::NewBoolQuery();
    base->Must(std::move(listQuery));
  }
  Sorts sorts = request.Sorter(ctx, opts, fields.Fields);
  // With neither a base nor an element query the body has no query, and Elasticsearch then matches
  // every document. A restriction that must hold for any request has to come in through base.
  if (base != nullptr) body.Query(std::move(base));
  if (!request.Field.empty()) {
    // The resolved name is kept in the request too, so that the values can be looked up in the
    // hits under the name asked for here.
    request.ResolvedField = fields.Fields.Get(request.Field, QueryType::QUERY_IN).APIname();
    boost::json::array names;
    names.emplace_back(request.ResolvedField);
    out.AddCustom("fields", std::move(names));
  }
  AddHighlight(request, body);
  for (auto& s : sorts) body.SortBy(std::move(s));
  if (request.IsSubSearch) {
    // A sub-search reads its hits' fields or only its total, never their
    // sources.
    body.FetchSource(false);
  } else if (request.SourceFields.empty() && !request.DocvalueFields.empty()) {
    // Doc value fields alone replace the source. If source fields are named as well, the last
    // branch fetches the source, cut down to those fields.
    body.FetchSource(false);
  } else if (request.SourceFields.empty()) {
    body.FetchSource(true);
  } else {
    body.FetchSourceIncludeExclude(request.SourceFields, {});
  }
  for (const std::string& f : request.DocvalueFields) body.DocvalueField(f);
  // Without this Elasticsearch stops counting exactly at 10000 hits by default, and the total
  // would be only a lower bound.
  body.TrackTotalHits(true);
  return out;
}

}  // namespace vyro::search
