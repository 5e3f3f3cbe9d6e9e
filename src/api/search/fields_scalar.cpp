// The fields of columns that hold one value: booleans, numbers, strings,
// texts, localized texts and dates; the base fields of the base index.
#include <boost/json.hpp>

#include "api/search/fields.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "elastic/bool_query.h"
#include "elastic/exists_query.h"
#include "elastic/terms_query.h"
#include "iso8601/iso8601.h"

namespace vyro::search {
namespace {

// Names with the prefixes, exists and in query on the index name.
class ScalarField : public NamedField {
 public:
  using NamedField::NamedField;
};

// Booleans admit every kind; what they cannot build (a text, a range or a
// change-log query) they refuse with the lookup's error.
class BoolField : public ScalarField {
 public:
  using ScalarField::ScalarField;
  // Every kind is let through here, and NumberField inherits that. What a kind then does depends
  // on whether the class overrides its builder: numbers have RangeQuery below, booleans do not.
  bool FieldAllowed(QueryType) const override { return true; }
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    return sortOne(IndexName(opts), sort.Ascending);
  }
};

class NumberField : public BoolField {
 public:
  using BoolField::BoolField;
  elastic::QueryPtr RangeQuery(const SearchOpts& opts, const SearchObject& e) const override {
    return rangeQuery(IndexName(opts), e.From, e.FromEquals, e.To, e.ToEquals);
  }
};

class StringField : public ScalarField {
 public:
  // extra holds the kinds a caller wants on top of the fixed set in FieldAllowed, such as EXPORT
  // from newByType. It can only add kinds, not take away a fixed one.
  StringField(std::string name, SearchFieldPtr parent, FieldRef field, Kinds extra)
      : ScalarField(std::move(name), std::move(parent), std::move(field)), extra_(extra) {}
  bool FieldAllowed(QueryType k) const override {
    static constexpr Kinds always{QueryType::QUERY_IN,    QueryType::QUERY_RANGE,
                                  QueryType::QUERY_MATCH, QueryType::AGG_TERM,
                                  QueryType::FIELDS,      QueryType::SORT};
    return always.Has(k) || extra_.Has(k);
  }
  elastic::QueryPtr RangeQuery(const SearchOpts& opts, const SearchObject& e) const override {
    return rangeQuery(IndexName(opts), e.From, e.FromEquals, e.To, e.ToEquals);
  }
  elastic::QueryPtr TextQuery(const global::Context& ctx, const SearchOpts& opts,
                              const SearchObject& e) const override {
    // The index name goes in the second list of textQuery, while TextField uses the first.
    // BaseField makes the same split between its keyword and fulltext types.
    return textQuery(ctx, e, {}, {IndexName(opts)});
  }
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    return sortOne(IndexName(opts) + ".sort", sort.Ascending);
  }

 private:
  Kinds extra_;
};

// Shared by TextField and TextLocaField. Unlike strings, texts have no QUERY_RANGE, and EXPORT is
// built in, so newByType gives TextField no extra kinds.
constexpr Kinds kTextKinds{QueryType::QUERY_IN, QueryType::QUERY_MATCH, QueryType::AGG_TERM,
                           QueryType::FIELDS,   QueryType::SORT,        QueryType::EXPORT};

class TextField : public ScalarField {
 public:
  TextField(std::string name, SearchFieldPtr parent, FieldRef field, Kinds extra)
      : ScalarField(std::move(name), std::move(parent), std::move(field)), extra_(extra) {}
  bool FieldAllowed(QueryType k) const override { return kTextKinds.Has(k) || extra_.Has(k); }
  elastic::QueryPtr TextQuery(const global::Context& ctx, const SearchOpts& opts,
                              const SearchObject& e) const override {
    return textQuery(ctx, e, {IndexName(opts)}, {});
  }
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    return sortOne(IndexName(opts) + ".sort", sort.Ascending);
  }

 private:
  Kinds extra_;
};

class TextLocaField : public PerLanguageField {
 public:
  using PerLanguageField::PerLanguageField;
  bool FieldAllowed(QueryType k) const override { return kTextKinds.Has(k); }
  // Without a search language there is no index field to aggregate on.
  std::string AggName(const SearchOpts& opts) const override {
    if (opts.SearchLangs.empty()) {
      throw base::Error(
          base::Sprintf("Field %q needs a search language for an aggregation", APIname()));
    }
    // Only the first search language counts. With the index name "title" and the languages de and
    // en, the aggregation runs on "title.de" alone.
    return IndexName(opts) + "." + opts.SearchLangs[0];
  }
};

// One of the five views of a date column; rangeType picks the index keys.
class DateRangeField : public NamedField {
 public:
  // rangeType indexes the constant arrays below without a check, so it must be 0 to 4. The arrays
  // must keep one order: 0 from, 1 to, 2 from_to, 3 range, and 4 the view that
  // appendDateRangeFieldSuffix adds first.
  DateRangeField(std::string name, SearchFieldPtr parent, FieldRef field, int rangeType,
                 const char* indexSuffix, Kinds extra)
      : NamedField(std::move(name), std::move(parent), std::move(field), indexSuffix),
        rangeType_(rangeType),
        extra_(extra) {}

  std::string APIname() const override {
    static constexpr const char* kEnds[] = {".from", ".to", ".from_to", ".range", ""};
    return apiPrefix() + fieldName_ + kEnds[rangeType_];
  }
  bool FieldAllowed(QueryType k) const override {
    static constexpr Kinds always{QueryType::QUERY_IN, QueryType::QUERY_RANGE,
                                  QueryType::AGG_DATE_RANGE, QueryType::FIELDS, QueryType::SORT};
    // The extra kinds reach only views 3 and 4. With EXPORT as extra, view 0 answers false to
    // EXPORT and view 4 answers true.
    return always.Has(k) || ((rangeType_ == 3 || rangeType_ == 4) && extra_.Has(k));
  }
  std::string AggName(const SearchOpts& opts) const override {
    // Views 2 and 4 share ".date.from_to" here. Sorter also goes through this method, so a changed
    // key moves the sort order together with the aggregation.
    static constexpr const char* kKeys[] = {".date.from", ".date.to", ".date.from_to",
                                            ".date.range", ".date.from_to"};
    return IndexName(opts) + kKeys[rangeType_];
  }
  elastic::QueryPtr InQuery(const SearchOpts& opts,
                            const std::vector<boost::json::value>& values) const override {
    const std::string index = IndexName(opts);
    auto b = elastic::NewBoolQuery();
    // rangeType plays no part here: in each view a document matches when its date_from or its
    // date_to is among the values. Each terms query gets its own copy of the list.
    b->Should(elastic::NewTermsQuery(index + ".date_from", std::vector(values)),
              elastic::NewTermsQuery(index + ".date_to", std::vector(values)));
    // One of the two is enough. The explicit minimum keeps that true even if a must clause is
    // added later, when Elasticsearch would otherwise treat the should clauses as optional.
    b->MinimumNumberShouldMatch(1);
    return b;
  }
  elastic::QueryPtr RangeQuery(const SearchOpts& opts, const SearchObject& e) const override {
    // ".date_range" (the whole period) is another key than ".date.range".
    static constexpr const char* kKeys[] = {".date.from", ".date.to", ".date.from_to",
                                            ".date.range", ".date_range"};
    // The bounds are sent as Unix seconds, so the date texts are converted first. A side that is
    // absent, null or empty gives no number and its bound stays open; a value of another JSON type
    // throws.
    const DateSeconds s = parseDatesToInts(e.From, e.To);
    std::optional<boost::json::value> from, to;
    if (s.From) from = *s.From;
    if (s.To) to = *s.To;
    return rangeQuery(IndexName(opts) + kKeys[rangeType_], from, e.FromEquals, to, e.ToEquals);
  }
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    return sortOne(AggName(opts), sort.Ascending);
  }

 private:
  int rangeType_;
  Kinds extra_;
};

class BaseField : public NamedField {
 public:
  BaseField(std::string name, BaseFieldTyp typ, Kinds allowed, std::string indexName)
      : NamedField(std::move(name), nullptr, nullptr),
        typ_(typ),
        allowed_(allowed),
        indexName_(std::move(indexName)) {}

  std::string IndexName(const SearchOpts& opts) const override {
    // The index name is only needed where it differs from the field name. The name "a" with the
    // index name "b" gives the prefix and "b"; without an index name it gives the prefix and "a".
    return indexPrefix(opts) + (indexName_.empty() ? fieldName_ : indexName_);
  }
  bool FieldAllowed(QueryType k) const override { return allowed_.Has(k); }
  elastic::QueryPtr InQuery(const SearchOpts& opts,
                            const std::vector<boost::json::value>& values) const override {
    if (const auto* langs = languages(opts))
      return termsPerLanguage(*langs, IndexName(opts), values);
    return inQuery(IndexName(opts), values);
  }
  elastic::QueryPtr RangeQuery(const SearchOpts& opts, const SearchObject& e) const override {
    return rangeQuery(IndexName(opts), e.From, e.FromEquals, e.To, e.ToEquals);
  }
  elastic::QueryPtr TextQuery(const global::Context& ctx, const SearchOpts& opts,
                              const SearchObject& e) const override {
    const std::string index = IndexName(opts);
    if (const auto* langs = languages(opts)) {
      std::vector<std::string> words;
      for (const auto& l : *langs) words.push_back(index + "." + l);
      return textQuery(ctx, e, words, {});
    }
    // Only types without languages get here. Fulltext passes both subkeys in the first list and
    // keyword the bare name in the second; the others pass no key at all, which leaves the outcome
    // to textQuery.
    switch (typ_) {
      case BaseFieldTyp::kFulltext:
        return textQuery(ctx, e, {index + ".text", index + ".string"}, {});
      case BaseFieldTyp::kKeyword:
        return textQuery(ctx, e, {}, {index});
      default:
        return textQuery(ctx, e, {}, {});
    }
  }
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    if (const auto* langs = languages(opts)) {
      return sortPerLanguage(*langs, IndexName(opts), ".sort", sort.Ascending);
    }
    if (typ_ == BaseFieldTyp::kKeyword) return sortOne(IndexName(opts) + ".sort", sort.Ascending);
    return sortOne(IndexName(opts), sort.Ascending);
  }

 private:
  // The languages of the per-language forms, else none.
  const std::vector<std::string>* languages(const SearchOpts& opts) const {
    // The pointer refers into opts and must not outlive it. An empty language list still gives a
    // non-null pointer, so callers stay on their per-language branch and do not fall back to the
    // plain index name.
    if (typ_ == BaseFieldTyp::kPerSearchLang) return &opts.SearchLangs;
    if (typ_ == BaseFieldTyp::kPerFrontendLang) return &opts.FrontendLangs;
    return nullptr;
  }

  BaseFieldTyp typ_;
  Kinds allowed_;
  std::string indexName_;
};

// An absent, null or empty value means an open side and gives a null pointer; other types than
// string throw. side is joined into the format strings, so it must not contain a percent sign.
std::shared_ptr<const iso8601::Time> parseDate(const char* side,
                                               const std::optional<boost::json::value>& v) {
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) {
    throw base::Error(base::Sprintf(std::string(side) + " \"%v\" must be string", *v));
  }
  const std::string_view text = v->get_string();
  if (text.empty()) return nullptr;
  return base::WithContext(base::Sprintf(std::string(side) + " %q must be date", text),
                           [&] { return std::make_shared<iso8601::Time>(iso8601::Parse(text)); });
}

}  // namespace

SearchFieldPtr newStringField(std::string name, SearchFieldPtr parent, FieldRef field,
                              Kinds extra) {
  return std::make_shared<StringField>(std::move(name), std::move(parent), std::move(field), extra);
}

void appendDateRangeFieldSuffix(SearchFieldList& out, const std::string& name,
                                const char* indexSuffix, const SearchFieldPtr& parent,
                                const FieldRef& field, Kinds extra) {
  // Adds five fields for one date column, view 4 ahead of the others. All get extra, though
  // FieldAllowed heeds it only for views 3 and 4.
  for (int rangeType : {4, 0, 1, 2, 3}) {
    out.push_back(
        std::make_shared<DateRangeField>(name, parent, field, rangeType, indexSuffix, extra));
  }
}

// Turns one column into its search fields. The result is a list because some types give several:
// "date" gives five, "number" one. The append functions add to the same list. An unknown type
// panics, so a new column type needs a branch here.
SearchFieldList newByType(const std::string& t, const std::string& name,
                          const SearchFieldPtr& parent, const FieldRef& field) {
  SearchFieldList out;
  if (t == "boolean") {
    out.push_back(std::make_shared<BoolField>(name, parent, field));
  } else if (t == "number" || t == "integer.2") {
    out.push_back(std::make_shared<NumberField>(name, parent, field));
  } else if (t == "string") {
    out.push_back(newStringField(name, parent, field, {QueryType::EXPORT}));
  } else if (t == "text" || t == "text_oneline") {
    out.push_back(std::make_shared<TextField>(name, parent, field, Kinds{}));
  } else if (t == "text_l10n" || t == "text_l10n_oneline") {
    out.push_back(std::make_shared<TextLocaField>(name, parent, field));
  } else if (t == "date" || t == "datetime" || t == "daterange") {
    appendDateRangeFieldSuffix(out, name, "", parent, field, {QueryType::EXPORT});
  } else if (t == "link") {
    appendLinkField(out, name, parent, field);
  } else if (t == "files") {
    appendFileField(out, name, parent, field, false);
  } else if (t == "nested" || t == "reverse" || t == "reverse_hierarchical") {
    appendNestedField(out, name, parent, field, t != "nested");
  } else if (t.size() > 6 && t.starts_with("custom:")) {
    appendCustomField(out, name, parent, field);
  } else if (t == "system") {
    appendSystemFields(out, name, parent, field);
  } else {
    throw base::Panic(base::Sprintf("Unsupported column type for search: %q", t));
  }
  return out;
}

SearchFieldPtr NewBaseField(std::string name, BaseFieldTyp typ, std::vector<QueryType> allowed,
                            std::string indexName) {
  Kinds kinds;
  for (QueryType k : allowed) kinds = kinds | Kinds{k};
  return std::make_shared<BaseField>(std::move(name), typ, kinds, std::move(indexName));
}

DateBounds ParseDates(const std::optional<boost::json::value>& from,
                      const std::optional<boost::json::value>& to) {
  DateBounds out;
  // from is parsed first, so when both sides are wrong the error is about from.
  out.From = parseDate("from", from);
  out.To = parseDate("to", to);
  return out;
}

DateSeconds parseDatesToInts(const std::optional<boost::json::value>& from,
                             const std::optional<boost::json::value>& to) {
  const DateBounds d = ParseDates(from, to);
  DateSeconds out;
  // A parsed date has a start and an end. The lower bound takes the start of the from date and the
  // upper bound the end of the to date, so both named periods lie within the range.
  // ChangelogRangeQuery picks its ends in the same way.
  if (d.From) out.From = d.From->From.Unix;
  if (d.To) out.To = d.To->To.Unix;
  return out;
}

}  // namespace vyro::search
