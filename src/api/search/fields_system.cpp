// The fields of the system columns every table carries.
#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/search/fields.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "elastic/bool_query.h"
#include "elastic/exists_query.h"
#include "elastic/term_query.h"
#include "elastic/terms_query.h"
#include "iso8601/iso8601.h"

namespace vyro::search {
namespace {

using datamodel::types::SystemColumnType;

// The plain system field, and the system-tag, tag, collection and linked-id
// fields, which differ from it only by a name suffix and their kinds.
class SystemField : public NamedField {
 public:
  SystemField(std::string name, SearchFieldPtr parent, FieldRef field, Kinds kinds,
              const char* suffix = "")
      : NamedField(std::move(name), std::move(parent), std::move(field), suffix), kinds_(kinds) {}

  // An empty set refuses every kind. Names such as "_acl" and "_level" are registered that way:
  // they exist as fields, but nothing can be asked of them.
  bool FieldAllowed(QueryType k) const override { return kinds_.Has(k); }
  elastic::QueryPtr RangeQuery(const SearchOpts& opts, const SearchObject& e) const override {
    // The bounds go into the query as given, without the conversion to seconds that DateRangeField
    // does. This also holds for "_created" and "_last_modified".
    return rangeQuery(IndexName(opts), e.From, e.FromEquals, e.To, e.ToEquals);
  }
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    return sortOne(IndexName(opts), sort.Ascending);
  }

 private:
  Kinds kinds_;
};

// "_linked.<table>": the linked-object facet of a link column.
class LinkedFacetField : public NamedField {
 public:
  // paths: the linked table is a tree, so each term has its path.
  LinkedFacetField(std::string name, FieldRef field, bool paths)
      : NamedField(std::move(name), nullptr, std::move(field)), paths_(paths) {}
  std::string IndexName(const SearchOpts& opts) const override {
    // The prefix is part of the name handed to facetName, so it has to be added before that call
    // and not to its result.
    return facetName(indexPrefix(opts) + fieldName_, opts);
  }
  bool FieldAllowed(QueryType k) const override { return k == QueryType::AGG_LINKED_OBJECT; }
  bool HasHierarchicalLinkedObjectAggregation() const override { return paths_; }

 private:
  bool paths_;
};

// "_standard_parent" and "_standard_parents": sorts only.
class ParentSortField : public NamedField {
 public:
  using NamedField::NamedField;
  bool FieldAllowed(QueryType k) const override { return k == QueryType::SORT; }
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    // By linked id there is one sort, on the ids from SortsByOthers, which has a value in every
    // case here. Otherwise there is one sort per search language, in their order: de and en give
    // keys ending in ":sort.de" and ":sort.en". Without search languages the list stays empty,
    // where PoolField throws.
    if (sort.ByLinkedId) return sortOne(SortsByOthers(opts)->Index, sort.Ascending);
    Sorts out;
    for (const auto& l : opts.SearchLangs) {
      out.push_back(std::move(sortOne(IndexName(opts) + ":sort." + l, sort.Ascending)[0]));
    }
    return out;
  }
  // The parents' texts: the ids of the path (of the paths in a
  // polyhierarchical table).
  std::optional<OthersIds> SortsByOthers(const SearchOpts&) const override {
    // The column type decides and not the field name, so "_standard_parent" and
    // "_standard_parents" of a kObjectParents column both use the "_paths" ids. A missing field or
    // column counts as the single path.
    const bool poly = field_ != nullptr && field_->Column != nullptr &&
                      field_->Column->SystemColumnType == SystemColumnType::kObjectParents;
    return OthersIds{poly ? "_paths._system_object_id" : "_path._system_object_id", true};
  }
};

class PoolField : public NamedField {
 public:
  // facet picks the role: true admits the linked-object aggregation, false admits in queries and
  // term aggregations, and neither admits both. fields and sort switch their own kinds on
  // independently of it.
  PoolField(std::string name, SearchFieldPtr parent, FieldRef field, bool facet, bool fields,
            bool sort)
      : NamedField(std::move(name), std::move(parent), std::move(field)),
        facet_(facet),
        fields_(fields),
        sort_(sort) {}

  std::string IndexName(const SearchOpts& opts) const override {
    std::string base = indexPrefix(opts) + fieldName_;
    return facet_ ? facetName(base, opts) : base;
  }
  bool FieldAllowed(QueryType k) const override {
    switch (k) {
      case QueryType::QUERY_IN:
      case QueryType::AGG_TERM:
        return !facet_;
      case QueryType::AGG_LINKED_OBJECT:
        return facet_;
      case QueryType::FIELDS:
        return fields_;
      case QueryType::SORT:
        return sort_;
      default:
        return false;
    }
  }
  bool HasHierarchicalLinkedObjectAggregation() const override { return true; }
  // Pools sort by their name in one language; without a search language
  // there is none to sort by.
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    if (opts.SearchLangs.empty()) {
      throw base::Error(base::Sprintf("Sorting by %q needs a search language", APIname()));
    }
    // Built from the plain name even when facet_ is set, so it does not go through IndexName. Only
    // the first search language counts: with de and en the key ends in ":sort.de".
    return sortOne(indexPrefix(opts) + fieldName_ + ":sort." + opts.SearchLangs[0], sort.Ascending);
  }

 private:
  bool facet_, fields_, sort_;
};

class StandardField : public PerLanguageField {
 public:
  // name is passed to the base as a copy and not moved, because ancestors_ is set after the base
  // is built and still reads it.
  StandardField(std::string name, SearchFieldPtr parent, FieldRef field)
      : PerLanguageField(name, std::move(parent), std::move(field), ".text"),
        ancestors_(name.starts_with("_path.") || name.starts_with("_paths.")) {}
  bool FieldAllowed(QueryType k) const override {
    static constexpr Kinds kinds{QueryType::QUERY_IN, QueryType::QUERY_MATCH, QueryType::SORT,
                                 QueryType::EXPORT};
    return kinds.Has(k);
  }
  // Below a link (parent set) the texts are the linked object's, and on a
  // path ("_path.", "_paths.") those of the object's parents, which the
  // document carries for sorting whether or not the searching user may read
  // those objects: a text asked there finds nothing, so that no hidden
  // object's words find the objects that link to it or stand below it. A
  // sub-search on the linked or parent type (read-filtered as every search)
  // gives the ids to ask for.
  elastic::QueryPtr InQuery(const SearchOpts& opts,
                            const std::vector<boost::json::value>& values) const override {
    if (parent_ != nullptr || ancestors_) return nothing();
    return PerLanguageField::InQuery(opts, values);
  }
  elastic::QueryPtr TextQuery(const global::Context& ctx, const SearchOpts& opts,
                              const SearchObject& element) const override {
    if (parent_ != nullptr || ancestors_) return nothing();
    return PerLanguageField::TextQuery(ctx, opts, element);
  }
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    // For the object's own texts SortsByOthers has no value, so even a sort by linked id falls
    // through to the sort by text.
    if (sort.ByLinkedId) {
      if (const std::optional<OthersIds> ids = SortsByOthers(opts)) {
        return sortOne(ids->Index, sort.Ascending);
      }
    }
    return PerLanguageField::Sorter(opts, sort);
  }
  // Below a link, the linked object's texts (or those of its path); on a
  // path, the parents'.
  std::optional<OthersIds> SortsByOthers(const SearchOpts& opts) const override {
    if (parent_ == nullptr && !ancestors_) return std::nullopt;
    // Keeps what stands before "_standard": "_path._standard.1" gives "_path.", and so
    // "_path._system_object_id" behind the prefix, while "_standard.1" below a link adds no path.
    // The field names of this class must contain "_standard"; otherwise the whole name would be
    // taken as the path.
    const std::string path = fieldName_.substr(0, fieldName_.find("_standard"));
    // The parent is asked as well because the flag has to hold along the chain of links. Without a
    // parent it is true; below a link it is true only if that link reports TopLevel, and a link
    // without an answer makes it false.
    std::optional<OthersIds> link =
        parent_ != nullptr ? parent_->SortsByOthers(opts) : std::nullopt;
    return OthersIds{indexPrefix(opts) + path + "_system_object_id",
                     parent_ == nullptr || (link && link->TopLevel)};
  }

 private:
  // An ordinary query and not an error, so it can stand among other clauses and the request still
  // runs; it just adds no hits of its own.
  static elastic::QueryPtr nothing() { return elastic::NewTermsQuery("__mask_id_pool_id", "0:0"); }
  bool ancestors_;
};

class FulltextField : public NamedField {
 public:
  using NamedField::NamedField;
  bool FieldAllowed(QueryType k) const override { return k == QueryType::QUERY_MATCH; }
  elastic::QueryPtr TextQuery(const global::Context& ctx, const SearchOpts& opts,
                              const SearchObject& e) const override {
    const std::string index = IndexName(opts);
    // The first list holds the unlocalized words and those of each search language, the second the
    // ".string" key. With de alone the first list ends in ".text" and ".l10ntext.de"; without
    // languages only ".text" is left.
    std::vector<std::string> words{index + ".text"};
    for (const auto& l : opts.SearchLangs) words.push_back(index + ".l10ntext." + l);
    return textQuery(ctx, e, words, {index + ".string"});
  }
};

// Formats the start or end of a change-log date bound:
// 2021-01-01T00:00:00 in UTC, without fraction and zone.
std::string changelogTime(const iso8601::Instant& at) {
  // The width is fixed at seconds so that the order of the texts is the order of the times. The
  // range over "<user>:<time>" entries in ChangelogRangeQuery depends on this.
  return iso8601::FormatInstant(iso8601::Instant{at.Unix, 0}, iso8601::Width::Second);
}

class ChangelogField : public NamedField {
 public:
  // One class serves four names of the change log. The flag, and not the name, decides which kinds
  // are allowed and which key is sorted on.
  enum class Flag { kNone, kComment, kDateCreated, kDateUpdated };
  ChangelogField(std::string name, FieldRef field, Flag flag)
      : NamedField(std::move(name), nullptr, std::move(field)), flag_(flag) {}

  std::string APIname() const override { return fieldName_; }
  std::string IndexName(const SearchOpts&) const override { return fieldName_; }
  bool FieldAllowed(QueryType k) const override {
    switch (flag_) {
      case Flag::kComment:
        return k == QueryType::QUERY_MATCH || k == QueryType::FIELDS;
      case Flag::kDateCreated:
      case Flag::kDateUpdated:
        return k == QueryType::FIELDS || k == QueryType::SORT;
      case Flag::kNone:
        return k == QueryType::QUERY_CHANGELOG_RANGE;
    }
    return false;
  }
  Sorts Sorter(const SearchOpts&, const SearchRequestSort& sort) const override {
    // The sort keys are fixed names outside the change log, so the order does not come from its
    // entries. The other flags throw, in step with FieldAllowed, which refuses them SORT.
    if (flag_ == Flag::kDateCreated) return sortOne("_created", sort.Ascending);
    if (flag_ == Flag::kDateUpdated) return sortOne("_last_modified", sort.Ascending);
    throw base::Error(base::Sprintf("changelog field %q not supported for sorting", fieldName_));
  }
  elastic::QueryPtr TextQuery(const global::Context& ctx, const SearchOpts&,
                              const SearchObject& e) const override {
    return textQuery(ctx, e, {"_changelog.comment"}, {});
  }
  elastic::QueryPtr ChangelogRangeQuery(const global::Context&, const SearchOpts&,
                                        const SearchObject& e) const override;

 private:
  Flag flag_;
};

// Checks the dates, the operation and the user, in that order, before it builds anything. Then it
// adds must clauses, so all criteria that were given have to hold.
elastic::QueryPtr ChangelogField::ChangelogRangeQuery(const global::Context& ctx, const SearchOpts&,
                                                      const SearchObject& e) const {
  const DateBounds dates =
      base::WithContext("changelog_range: Date error", [&] { return ParseDates(e.From, e.To); });
  std::optional<std::string> lower, upper;
  if (dates.From) lower = changelogTime(dates.From->From);
  if (dates.To) upper = changelogTime(dates.To->To);
  if (!e.Operation.empty() && e.Operation != "INSERT" && e.Operation != "UPDATE") {
    throw base::Error(base::Sprintf("changelog_range: Unknown operation %q", e.Operation));
  }
  // Zero stands for no user. The code below relies on this when it picks the time key and when it
  // leaves out the user clause.
  if (e.User < 0) {
    throw base::Error(base::Sprintf("changelog_range: User (%d) needs to be > 0", e.User));
  }
  // A bool query without clauses matches every document, so a request with no criterion at all is
  // refused here and not answered with everything.
  if (!lower && !upper && e.User == 0 && e.Comment.empty() && e.Operation.empty()) {
    throw base::Error("changelog_range: Needs user, from, to, operation or comment");
  }
  const std::string& n = fieldName_;
  auto b = elastic::NewBoolQuery();
  if (lower || upper) {
    std::optional<boost::json::value> from, to;
    // Without a user the plain time key is enough, and a missing side stays open. Both sides are
    // inclusive in either branch, whatever FromEquals and ToEquals say.
    if (e.User == 0) {
      if (lower) from = *lower;
      if (upper) to = *upper;
      b->Must(rangeQuery(n + ".timestamp_utc", from, true, to, true));
    } else {
      // The entries hold "<user>:<time>"; an open side would take in the
      // entries of users whose texts sort beyond the bound, so it is closed
      // at the end of this user's prefix (";" follows ":").
      const std::string id = std::to_string(e.User);
      // For user 7 with only a lower time of 2021-01-01T00:00:00, the range runs from
      // "7:2021-01-01T00:00:00" to "7;". Entries of user 8 sort after "7;", and those of user 70
      // sort before "7:" because "0" comes before ":", so both stay out. With only an upper time
      // the range starts at "7:", ahead of all times of this user.
      from = lower ? id + ":" + *lower : id + ":";
      to = upper ? id + ":" + *upper : id + ";";
      b->Must(rangeQuery(n + ".user_id_timestamp_utc", from, true, to, true));
    }
  }
  // Needed when there are no dates, as then no range names the user. With dates it repeats a
  // condition the range already sets.
  if (e.User > 0) b->Must(elastic::NewTermQuery(n + ".user_id", e.User));
  if (!e.Comment.empty()) {
    // A new object takes only the comment text and the query type into textQuery, so nothing else
    // of e, such as its dates, can affect the text search. The type falls back to "intervals" when
    // the request gives none.
    SearchObject comment;
    comment.String = e.Comment;
    comment.Query = e.Query.empty() ? "intervals" : e.Query;
    base::WithContext("changelog_range",
                      [&] { b->Must(textQuery(ctx, comment, {n + ".comment"}, {})); });
  }
  if (!e.Operation.empty())
    b->Must(elastic::NewTermQuery(n + ".operation", boost::json::string(e.Operation)));
  return b;
}

SearchFieldPtr plain(std::string name, const SearchFieldPtr& parent, const FieldRef& field,
                     Kinds kinds) {
  return std::make_shared<SystemField>(std::move(name), parent, field, kinds);
}

// An id column: FN with the id kinds, and its path variants (without data
// model field) on hierarchical and polyhierarchical tables.
void appendIdFields(SearchFieldList& out, const std::string& fn, const datamodel::Table& t,
                    const SearchFieldPtr& parent, const FieldRef& field) {
  // The two path variants do not depend on each other, so a table with both flags gets three
  // fields. For "_uuid" these are "_uuid", "_path._uuid" and "_paths._uuid".
  out.push_back(plain(fn, parent, field, kIdKinds));
  if (t.Hierarchical) out.push_back(plain("_path." + fn, parent, nullptr, kPathKinds));
  if (t.Polyhierarchical) out.push_back(plain("_paths." + fn, parent, nullptr, kPathKinds));
}

void appendObjectParents(SearchFieldList& out, const std::string& fn, const datamodel::Table& t,
                         const SearchFieldPtr& parent, const FieldRef& field) {
  // The parents are handled like a link whose target is the same table: p becomes the parent of
  // the id fields, and these are taken from t itself. The column's own name, added last, serves
  // the export only.
  const SearchFieldPtr p = newLinkParent(fn, parent, field);
  for (const auto& f : t.AllFieldsMaskWithSystemColumns().Fields) {
    if (f->Column == nullptr || !f->Column->IsSystemColumn) continue;
    switch (f->Column->SystemColumnType) {
      case SystemColumnType::kObjectId:
      case SystemColumnType::kGlobalObjectId:
      case SystemColumnType::kSystemObjectId:
      case SystemColumnType::kUuid:
        out.push_back(plain(f->FullApiName(), p, Borrow(f.get()), kPathKinds));
        break;
      default:
        break;
    }
  }
  out.push_back(plain(fn, parent, field, {QueryType::EXPORT}));
}

void appendPool(SearchFieldList& out, const std::string& fn, const SearchFieldPtr& parent,
                const FieldRef& field) {
  out.push_back(std::make_shared<PoolField>(fn + ".pool._id", parent, field, false, true, false));
  out.push_back(
      std::make_shared<PoolField>(fn + "._path.pool._id", parent, field, false, false, false));
  out.push_back(plain(fn, parent, field, {QueryType::EXPORT}));
  // The short "_pool" names are added only for a pool column at the top level: not below a link,
  // and not where the field's path has more or less than one step. The null check must stay ahead
  // of the call to Path().
  if (parent != nullptr || field == nullptr || field->Path().size() != 1) return;
  // The facet refuses in queries and term aggregations, so the two fields after it carry those
  // kinds for the pool's id and its path.
  out.push_back(std::make_shared<PoolField>("_pool", nullptr, field, true, true, true));
  out.push_back(std::make_shared<PoolField>("_pool.pool._id", nullptr, field, false, false, false));
  out.push_back(
      std::make_shared<PoolField>("_pool._path.pool._id", nullptr, field, false, false, false));
}

void appendStandard(SearchFieldList& out, const std::string& fn, const datamodel::Table& t,
                    const SearchFieldPtr& parent) {
  // For a hierarchical table and the name "_standard", the first round adds "_path._standard.1"
  // and then "_standard.1". None of these fields gets a data model field, so their behaviour rests
  // on the name and the parent.
  for (const char* k : {"1", "2", "3"}) {
    if (t.Hierarchical) {
      out.push_back(std::make_shared<StandardField>("_path." + fn + "." + k, parent, nullptr));
    }
    if (t.Polyhierarchical) {
      out.push_back(std::make_shared<StandardField>("_paths." + fn + "." + k, parent, nullptr));
    }
    out.push_back(std::make_shared<StandardField>(fn + "." + k, parent, nullptr));
  }
  // The bare names have no kinds, so they are registered but admit no query, sort or export. The
  // numbered fields above do that work.
  out.push_back(plain(fn, parent, nullptr, {}));
  if (t.Hierarchical) out.push_back(plain("_path." + fn, parent, nullptr, {}));
}

void appendSearchIncludes(SearchFieldList& out, const datamodel::Table& t,
                          const SearchFieldPtr& parent, const FieldRef& field) {
  using Q = QueryType;
  // Below a link "_format" is the only field added. The return keeps the names further down, which
  // are all made without a parent, from being added again for each link.
  if (parent != nullptr) {
    out.push_back(plain("_format", parent, field, {Q::EXPORT}));
    return;
  }
  out.push_back(plain("_created", nullptr, field, {Q::EXPORT, Q::QUERY_RANGE, Q::QUERY_IN}));
  out.push_back(plain("_last_modified", nullptr, field, {Q::EXPORT, Q::QUERY_RANGE, Q::QUERY_IN}));
  out.push_back(plain("_latest_version_deleted_at", nullptr, field, {Q::QUERY_RANGE, Q::QUERY_IN}));
  if (t.AnyHierarchical())
    out.push_back(plain("_has_children", nullptr, field, {Q::EXPORT, Q::QUERY_IN}));
  for (const std::string& n :
       {std::string("_acl"), std::string("_has_acl"), std::string("_current_version"), t.Name}) {
    out.push_back(plain(n, nullptr, field, {}));
  }
  if (t.Hierarchical) out.push_back(plain("_level", nullptr, field, {}));
  out.push_back(plain("_score", nullptr, field, {Q::SORT}));
  out.push_back(plain("_format", nullptr, field, {Q::EXPORT}));
  if (t.Hierarchical) out.push_back(plain("_path", nullptr, field, {Q::EXPORT}));
  if (t.Polyhierarchical) {
    out.push_back(plain("_paths", nullptr, field, {Q::EXPORT}));
    out.push_back(plain(t.Name + "._parents", nullptr, field, {Q::EXPORT}));
  }
  if (t.Tags) out.push_back(plain("_tags", nullptr, field, {Q::EXPORT}));
}

}  // namespace

SearchFieldPtr newSystemField(std::string name, SearchFieldPtr parent, FieldRef field,
                              Kinds kinds) {
  return std::make_shared<SystemField>(std::move(name), std::move(parent), std::move(field), kinds);
}

void appendLinkedObjectFields(SearchFieldList& out, const datamodel::Table& o,
                              const FieldRef& field) {
  // For a table "person" this gives the facet "_linked.person" and, for queries,
  // "_linked.person._id", with "_linked.person._path._id" or "_linked.person._paths._id" when the
  // table has the matching flag. The ids need fields of their own because the facet admits nothing
  // but its aggregation.
  const std::string base = "_linked." + o.Name;
  out.push_back(std::make_shared<LinkedFacetField>(base, field, o.AnyHierarchical()));
  out.push_back(plain(base + "._id", nullptr, field, {QueryType::QUERY_IN}));
  if (o.Hierarchical)
    out.push_back(plain(base + "._path._id", nullptr, field, {QueryType::QUERY_IN}));
  if (o.Polyhierarchical) {
    out.push_back(plain(base + "._paths._id", nullptr, field, {QueryType::QUERY_IN}));
  }
}

void appendSystemFields(SearchFieldList& out, const std::string& fn, const SearchFieldPtr& parent,
                        const FieldRef& field) {
  using Q = QueryType;
  // The field, its column and the column's table are all dereferenced before any check, so callers
  // must pass a field that is bound to a table column.
  const datamodel::Column& c = *field->Column;
  const datamodel::Table& t = *c.Table();
  // There is no default: each case returns, so a value without a case goes on to the test below
  // the switch.
  switch (c.SystemColumnType) {
    case SystemColumnType::kUuid:
    case SystemColumnType::kSystemObjectId:
    case SystemColumnType::kGlobalObjectId:
    case SystemColumnType::kObjectId:
      appendIdFields(out, fn, t, parent, field);
      return;
    case SystemColumnType::kMask:
    case SystemColumnType::kObjecttype:
    case SystemColumnType::kVersion:
      out.push_back(plain(fn, parent, field, kIdKinds));
      return;
    case SystemColumnType::kObjectIdParent:
      out.push_back(plain(fn, parent, field, kIdKinds));
      out.push_back(plain("_system_object_id_parent", parent, field, {Q::EXPORT}));
      // Made without a parent even when the id column itself is below a link, because the keys of
      // ParentSortField start at the document's own path.
      out.push_back(std::make_shared<ParentSortField>("_standard_parent", nullptr, field));
      return;
    case SystemColumnType::kObjectParents:
      appendObjectParents(out, fn, t, parent, field);
      out.push_back(std::make_shared<ParentSortField>("_standard_parent", nullptr, field));
      out.push_back(std::make_shared<ParentSortField>("_standard_parents", nullptr, field));
      return;
    case SystemColumnType::kTags:
      out.push_back(std::make_shared<SystemField>(
          fn, parent, field, Kinds{Q::QUERY_IN, Q::AGG_TERM, Q::FIELDS, Q::EXPORT}, "._id"));
      return;
    case SystemColumnType::kOwner:
      out.push_back(plain(fn, parent, field, {}));
      return;
    case SystemColumnType::kPool:
      appendPool(out, fn, parent, field);
      return;
    case SystemColumnType::kStandard:
      appendStandard(out, fn, t, parent);
      return;
    case SystemColumnType::kFulltext:
      out.push_back(std::make_shared<FulltextField>(fn, parent, nullptr));
      return;
    case SystemColumnType::kSearchIncludes:
      appendSearchIncludes(out, t, parent, field);
      return;
    case SystemColumnType::kChangelog: {
      using F = ChangelogField::Flag;
      // parent is not passed on, and ChangelogField uses its bare name both in the API and in the
      // index. All four fields share the column and differ in name and flag.
      out.push_back(std::make_shared<ChangelogField>(fn, field, F::kNone));
      out.push_back(std::make_shared<ChangelogField>(fn + ".comment", field, F::kComment));
      out.push_back(std::make_shared<ChangelogField>(fn + ".date_created", field, F::kDateCreated));
      out.push_back(
          std::make_shared<ChangelogField>(fn + ".date_last_updated", field, F::kDateUpdated));
      return;
    }
    case SystemColumnType::kCollections:
      out.push_back(std::make_shared<SystemField>(fn, parent, field,
                                                  Kinds{Q::QUERY_IN, Q::AGG_TERM}, "._id"));
      return;
    case SystemColumnType::kObjectParentChildIdx:
      out.push_back(plain(fn, parent, field, {Q::EXPORT}));
      return;
  }
  // This value has no case above, so it is compared as a number after the switch. Whatever is
  // still left panics, so a new system column type needs its own case here before a table can use
  // it.
  if (static_cast<int>(c.SystemColumnType) == -18) {
    out.push_back(std::make_shared<SystemField>(fn, parent, field, Kinds{Q::QUERY_IN, Q::AGG_TERM},
                                                ".system_tag"));
    return;
  }
  throw base::Panic(base::Sprintf("unsupported system field %q", datamodel::String(field.get())));
}

}  // namespace vyro::search
