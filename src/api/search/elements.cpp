// The compile of the leaf search elements.
#include "api/search/elements.h"

#include <unordered_set>

#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/search/dispatch.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "elastic/bool_query.h"
#include "elastic/search_result.h"
#include "elastic/terms_query.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::search {
namespace {

boost::json::value namesValue(const std::vector<std::string>& names) {
  boost::json::array a;
  a.reserve(names.size());
  for (const std::string& n : names) a.emplace_back(n);
  return a;
}

std::string needsInAndFields(const std::vector<std::string>& names) {
  return base::Sprintf("%v needs an non empty Array \"in\" and \"fields\"", namesValue(names));
}

std::shared_ptr<elastic::BoolQuery> anyOf() {
  auto q = elastic::NewBoolQuery();
  q->MinimumShouldMatch("1");
  return q;
}

// Runs the element's sub-search and appends the values of its field from
// the returned page of hits. False when the sub-search found nothing.
bool subSearchValues(const global::Context& ctx, const SearchRequest& request,
                     SearchObject& element, std::vector<boost::json::value>& values) {
  SearchRequest& sub = *element.Subsearch;
  if (sub.Type.empty()) sub.Type = request.Type;
  sub.IsSubSearch = true;
  if (sub.Field.empty()) {
    throw base::Error(base::Sprintf("subsearch %v needs field", namesValue(element.Fields)));
  }
  // The element compilers get the context only; the sub-search runs in the
  // transaction it carries.
  database::Tx tx = database::TX(ctx);
  const SearchResponsePtr answer = Search(tx, sub);
  const elastic::SearchResult* result = answer ? answer->GetElasticSearchResult() : nullptr;
  if (result == nullptr || result->TotalHits() == 0) return false;
  if (!result->Hits) return true;
  const std::string& key = sub.ResolvedField.empty() ? sub.Field : sub.ResolvedField;
  for (const elastic::SearchHit& hit : result->Hits->Hits) {
    const auto it = hit.Fields.find(key);
    if (it == hit.Fields.end() || it->second.data.empty()) continue;
    std::vector<boost::json::value> got;
    json::Decode(json::ParseStrict(it->second.data), got);
    values.insert(values.end(), std::make_move_iterator(got.begin()),
                  std::make_move_iterator(got.end()));
  }
  return true;
}

}  // namespace

std::vector<const SearchField*> filterFields(const std::vector<std::string>& names, QueryType kind,
                                             const SearchFields& fields) {
  std::vector<const SearchField*> out;
  out.reserve(names.size());
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    out.push_back(&fields.Get(name, kind));
  }
  return out;
}

std::shared_ptr<elastic::BoolQuery> compileInQuery(const global::Context& ctx,
                                                   const SearchRequest& request,
                                                   const SearchOpts& opts, SearchObject& element,
                                                   const RequestSearchFields& fields) {
  auto result = anyOf();
  // The element's own list stays as posted; sub-search values go to a copy.
  std::vector<boost::json::value> withSub;
  const std::vector<boost::json::value>* values = &element.In;
  if (element.Subsearch) {
    withSub = element.In;
    if (!subSearchValues(ctx, request, element, withSub)) {
      result->Must(elastic::NewTermsQuery("__mask_id_pool_id", "0:0"));
      return result;
    }
    values = &withSub;
  }
  if (values->empty()) throw base::Error(needsInAndFields(element.Fields));

  const std::vector<std::string> names =
      Compile(fields.Aliases.get(), ctx, fields.Fields, element.Fields, &values->front());
  if (names.empty()) throw base::Error(needsInAndFields(names));
  const std::vector<const SearchField*> selected =
      base::WithContext("\"fields\" are not valid",
                        [&] { return filterFields(names, QueryType::QUERY_IN, fields.Fields); });

  // Without a null the values go to the fields as they are.
  bool withNull = false;
  for (const boost::json::value& v : *values) withNull = withNull || v.is_null();
  std::vector<boost::json::value> nonNull;
  if (withNull) {
    nonNull.reserve(values->size());
    for (const boost::json::value& v : *values) {
      if (!v.is_null()) nonNull.push_back(v);
    }
  }
  for (const SearchField* f : selected) {
    if (!withNull) {
      result->Should(f->InQuery(opts, *values));
      continue;
    }
    auto either = anyOf();
    auto missing = elastic::NewBoolQuery();
    missing->MustNot(f->ExistsQuery(opts));
    either->Should(std::move(missing));
    if (!nonNull.empty()) either->Should(f->InQuery(opts, nonNull));
    result->Should(either);
  }
  return result;
}

elastic::QueryPtr compileRangeQuery(const global::Context& ctx, const SearchRequest&,
                                    const SearchOpts& opts, const SearchObject& element,
                                    const RequestSearchFields& fields) {
  if (element.Field.empty() || (!element.From && !element.To)) {
    throw base::Error("type: \"range\" needs from and/or to and field set.\"");
  }
  const boost::json::value* from = element.From ? &*element.From : nullptr;
  const std::vector<std::string> names =
      Compile(fields.Aliases.get(), ctx, fields.Fields, {element.Field}, from);
  if (names.empty()) throw base::Error("type: \"range\" needs from and/or to and field set.\"");
  const SearchField& field =
      base::WithContext("\"field\" is not valid", [&]() -> const SearchField& {
        return fields.Fields.Get(names.front(), QueryType::QUERY_RANGE);
      });
  if (names.front() == element.Field) return field.RangeQuery(opts, element);
  SearchObject renamed = element;
  renamed.Field = names.front();
  return field.RangeQuery(opts, renamed);
}

elastic::QueryPtr compileChangelogRangeQuery(const global::Context& ctx, const SearchOpts& opts,
                                             const SearchFields& fields,
                                             const SearchObject& element) {
  const SearchField& field =
      base::WithContext("\"field\" is not valid", [&]() -> const SearchField& {
        return fields.Get("_changelog", QueryType::QUERY_CHANGELOG_RANGE);
      });
  return field.ChangelogRangeQuery(ctx, opts, element);
}

elastic::QueryPtr compileTextQuery(const global::Context& ctx, const SearchRequest&,
                                   const SearchOpts& opts, const SearchObject& element,
                                   const RequestSearchFields& fields) {
  static const std::vector<std::string> kFulltext{"_fulltext"};
  const boost::json::value text(element.String);
  const std::vector<std::string> names =
      Compile(fields.Aliases.get(), ctx, fields.Fields,
              element.Fields.empty() ? kFulltext : element.Fields, &text);
  const std::vector<const SearchField*> selected =
      base::WithContext("\"fields\" are not valid",
                        [&] { return filterFields(names, QueryType::QUERY_MATCH, fields.Fields); });
  SearchOpts textOpts = opts;
  if (!element.Languages.empty()) textOpts.SearchLangs = element.Languages;

  if (element.Query == "token") {
    std::vector<boost::json::value> tokens;
    tokens.reserve(selected.size() * (textOpts.SearchLangs.size() + 1));
    for (const SearchField* f : selected) {
      const datamodel::Field* df = f->Field();
      const int64_t column = df != nullptr && df->Column != nullptr ? df->Column->ApiId : 0;
      tokens.emplace_back(base::Sprintf("%d:%s:%s", column, "", element.String));
      for (const std::string& lang : textOpts.SearchLangs) {
        tokens.emplace_back(base::Sprintf("%d:%s:%s", column, lang, element.String));
      }
    }
    return elastic::NewTermsQuery("_token", std::move(tokens));
  }

  auto result = anyOf();
  for (const SearchField* f : selected) {
    result->Should(base::WithContext(base::Sprintf("TextQuery for %q failed", f->APIname()),
                                     [&] { return f->TextQuery(ctx, textOpts, element); }));
  }
  return result;
}

}  // namespace vyro::search
