// The families of the structure columns: links, files, nested tables and
// custom data types.
#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/search/errors.h"
#include "api/search/fields.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "elastic/exists_query.h"

namespace vyro::search {
namespace {

using datamodel::Table;

// Null when the field or its column is missing as well as when the column has no linked table.
// Callers thus need one test only, and a non-null result proves that the field itself is set.
const Table* otherTable(const datamodel::Field* f) {
  return f != nullptr && f->Column != nullptr ? f->Column->OtherTable : nullptr;
}

// A link column: the top-level field (faceted index name) or the parent of
// the fields reached through the link.
class LinkedField : public NamedField {
 public:
  LinkedField(std::string name, SearchFieldPtr parent, FieldRef field, bool topLevel)
      : NamedField(std::move(name), std::move(parent), std::move(field)), topLevel_(topLevel) {}

  std::string IndexName(const SearchOpts& opts) const override {
    // For name "x" without a parent and first search language "de-DE", the top-level field gives
    // "x._facet_term.de-DE" and the parent variant gives "x". Fields below the link take their
    // prefix from this name, so they need the variant without the facet suffix.
    std::string base = indexPrefix(opts) + fieldName_;
    return topLevel_ ? facetName(base, opts) : base;
  }
  bool FieldAllowed(QueryType k) const override {
    static constexpr Kinds top{QueryType::AGG_LINKED_OBJECT, QueryType::FIELDS, QueryType::SORT,
                               QueryType::EXPORT};
    // A kind outside the valid range maps to no bit, so even the parent variant refuses it.
    return topLevel_ ? top.Has(k) : Kinds::All().Has(k);
  }
  // A facet over objects of a tree gives each term its path.
  bool HasHierarchicalLinkedObjectAggregation() const override {
    const Table* o = otherTable(field_.get());
    return o != nullptr && o->AnyHierarchical();
  }
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    // Built from the prefix and not from IndexName, which would put the facet suffix into the sort
    // keys of a top-level field.
    const std::string base = indexPrefix(opts) + fieldName_;
    const Table* o = otherTable(field_.get());
    const bool paths = o != nullptr && o->AnyHierarchical();
    // Tests whether with_path was given, not its value: for a table without hierarchy even an
    // explicit false is refused. The check comes before the sort by id, so it holds there too.
    if (!paths && sort.WithPath) {
      throw base::Error(base::Sprintf("field %q does not support \"with_path\"", base));
    }
    // Ids need no language, so this gives exactly two keys, and with_path has no effect here. The
    // child index decides between rows with the same id.
    if (sort.ByLinkedId) {
      Sorts out = sortOne(base + "._system_object_id", sort.Ascending);
      out.push_back(std::move(sortOne(base + "._child_idx", sort.Ascending)[0]));
      return out;
    }
    const bool withPath = paths && sort.WithPath.value_or(false);
    // With languages "de-DE" and "en-US" and base "x", the plain sort uses
    // "x._standard.1.text.de-DE.sort", then the same key for "en-US". The path variant uses
    // "x._standard_1_with_path.de-DE" and so on, without the ".sort" tail.
    Sorts out = withPath ? sortPerLanguage(opts.SearchLangs, base + "._standard_1_with_path", "",
                                           sort.Ascending)
                         : sortPerLanguage(opts.SearchLangs, base + "._standard.1.text", ".sort",
                                           sort.Ascending);
    // Goes last so that it only orders entries whose texts are equal in the languages before it.
    Sorts last = sortOne(base + "._child_idx", sort.Ascending);
    out.push_back(std::move(last[0]));
    return out;
  }
  // Ordered by the linked objects' standard texts.
  std::optional<OthersIds> SortsByOthers(const SearchOpts& opts) const override {
    // The ids are read below the plain link name, again without the facet suffix. The flag is true
    // only for a field whose path has a single element, and false without a field.
    return OthersIds{indexPrefix(opts) + fieldName_ + "._system_object_id",
                     field_ != nullptr && field_->Path().size() == 1};
  }

 private:
  bool topLevel_;
};

// A file column: the parent of the file's own keys.
class FileField : public NamedField {
 public:
  // Hands no data model field to the base, so Field() is null here. The keys made in
  // appendFileField carry the file column's field themselves.
  FileField(std::string name, SearchFieldPtr parent, bool topLevel)
      : NamedField(std::move(name), std::move(parent), nullptr), topLevel_(topLevel) {}

  bool FieldAllowed(QueryType k) const override {
    return topLevel_ ? k == QueryType::QUERY_IN : Kinds::All().Has(k);
  }

 private:
  bool topLevel_;
};

// A nested table as a whole, as opposed to the columns in its rows. It can be exported, asked for
// emptiness and, unless reverse, sorted by keys the index holds per language.
class NestedField : public NamedField {
 public:
  NestedField(std::string name, SearchFieldPtr parent, FieldRef field, bool reverse)
      : NamedField(std::move(name), std::move(parent), std::move(field)), reverse_(reverse) {}

  bool FieldAllowed(QueryType k) const override {
    return k == QueryType::QUERY_IN || k == QueryType::EXPORT ||
           (k == QueryType::SORT && !reverse_);
  }
  // Rows of a nested table have no single value to match; only "no rows"
  // (null, through the negated exists query) can be asked.
  elastic::QueryPtr InQuery(const SearchOpts& opts,
                            const std::vector<boost::json::value>& values) const override {
    if (!values.empty()) {
      // The error names the column by its full API name where there is a field, otherwise by the
      // name of this search field.
      throw ErrNestedQueryIn().Name(field_ != nullptr ? field_->FullApiName() : APIname());
    }
    return inQuery(IndexName(opts), values);
  }
  Sorts Sorter(const SearchOpts& opts, const SearchRequestSort& sort) const override {
    // Agrees with FieldAllowed, which denies SORT to a reverse field. Both places must change
    // together.
    if (reverse_) refuse(QueryType::SORT);
    Sorts out;
    const std::string index = IndexName(opts);
    for (const auto& l : opts.SearchLangs) {
      // Index name "x" and language "de-DE" give the key "x:sort.de-DE". Without search languages
      // the list stays empty, as no other key is added.
      auto s = sortOne(index + ":sort." + l, sort.Ascending);
      out.push_back(std::move(s[0]));
    }
    return out;
  }

 private:
  bool reverse_;
};

// A custom data type column, or its "_standard" part. The ".custom" level exists in the index name
// only: a sub-field "s" of column "x" is "x.s" in the API but lies below "x.custom." in the index.
class CustomField : public NamedField {
 public:
  CustomField(std::string name, SearchFieldPtr parent, FieldRef field, Kinds kinds)
      : NamedField(std::move(name), std::move(parent), std::move(field)), kinds_(kinds) {}

  std::string IndexName(const SearchOpts& opts) const override {
    return indexPrefix(opts) + fieldName_ + ".custom";
  }
  bool FieldAllowed(QueryType k) const override { return kinds_.Has(k); }

 private:
  Kinds kinds_;
};

// A field of a link mask, offered to exports only.
class FieldExportWrapper : public SearchField {
 public:
  explicit FieldExportWrapper(SearchFieldPtr wrapped) : w_(std::move(wrapped)) {}

  std::string APIname() const override { return w_->APIname(); }
  std::string AggName(const SearchOpts& o) const override { return w_->AggName(o); }
  elastic::QueryPtr ChangelogRangeQuery(const global::Context& ctx, const SearchOpts& o,
                                        const SearchObject& e) const override {
    return w_->ChangelogRangeQuery(ctx, o, e);
  }
  elastic::QueryPtr ExistsQuery(const SearchOpts& o) const override { return w_->ExistsQuery(o); }
  const datamodel::Field* Field() const override { return w_->Field(); }
  // The one answer that differs from the wrapped field's own. The query and sort methods still
  // forward, so callers have to ask here first to keep the field to exports.
  bool FieldAllowed(QueryType k) const override { return k == QueryType::EXPORT; }
  bool HasHierarchicalLinkedObjectAggregation() const override {
    return w_->HasHierarchicalLinkedObjectAggregation();
  }
  bool ExportWrapper() const override { return true; }
  elastic::QueryPtr InQuery(const SearchOpts& o,
                            const std::vector<boost::json::value>& v) const override {
    return w_->InQuery(o, v);
  }
  std::string IndexName(const SearchOpts& o) const override { return w_->IndexName(o); }
  elastic::QueryPtr RangeQuery(const SearchOpts& o, const SearchObject& e) const override {
    return w_->RangeQuery(o, e);
  }
  Sorts Sorter(const SearchOpts& o, const SearchRequestSort& s) const override {
    return w_->Sorter(o, s);
  }
  elastic::QueryPtr TextQuery(const global::Context& ctx, const SearchOpts& o,
                              const SearchObject& e) const override {
    return w_->TextQuery(ctx, o, e);
  }

 private:
  SearchFieldPtr w_;
};

// The types the index mapping of a custom data type supports.
bool mappableCustomType(const std::string& t) {
  // Compared exactly, including case. A type missing here makes appendCustomField drop the
  // sub-field without an error.
  static const char* const kTypes[] = {"date",         "datetime",  "daterange",         "text",
                                       "text_oneline", "text_l10n", "text_l10n_oneline", "string",
                                       "number",       "boolean"};
  for (const char* k : kTypes) {
    if (t == k) return true;
  }
  return false;
}

}  // namespace

SearchFieldPtr newLinkParent(std::string name, SearchFieldPtr parent, FieldRef field) {
  return std::make_shared<LinkedField>(std::move(name), std::move(parent), std::move(field), false);
}

void appendLinkField(SearchFieldList& out, const std::string& name, const SearchFieldPtr& parent,
                     const FieldRef& field) {
  out.push_back(std::make_shared<LinkedField>(name, parent, field, true));
  // Not added to the list itself: it only gives the fields below their name prefix, and they keep
  // it alive through their shared parent pointer.
  const SearchFieldPtr c = newLinkParent(name, parent, field);
  const Table* o = otherTable(field.get());
  // Without a linked table only the top-level field remains. Past this line both o and field are
  // non-null, which the dereferences below rely on.
  if (o == nullptr) return;
  for (const auto& f : o->AllFieldsMaskWithSystemColumns().Fields) {
    if (f->Splitter || f->Column == nullptr || !f->Column->IsSystemColumn) continue;
    // This copy has the link column as its parent and is owned by the search fields. The path
    // fields below borrow the table's own field instead, which must outlive them.
    auto copy = std::make_shared<const datamodel::Field>(f->CopyWithParent(field.get()));
    const std::string fn = f->FullApiName();
    appendSystemFields(out, fn, c, copy);
    // Path entries hang on the object id column alone, so they are added once per link and not for
    // each system column.
    if (f->Column->SystemColumnType != datamodel::types::SystemColumnType::kObjectId) continue;
    if (o->Hierarchical) {
      appendSystemFields(out, "_path." + fn, c, Borrow(f.get()));
      out.push_back(newSystemField("_path", c, field, {QueryType::EXPORT}));
    }
    if (o->Polyhierarchical) {
      appendSystemFields(out, "_paths." + fn, c, Borrow(f.get()));
      out.push_back(newSystemField("_paths", c, field, {QueryType::EXPORT}));
    }
  }
  // Mask fields get c as their parent, so a link among them that comes back to this function has a
  // parent and does not crawl its own mask. This keeps masks that link to each other from
  // recursing without end.
  if (parent == nullptr && field->LinkMask != nullptr) {
    field->LinkMask->CrawlFields([&](const datamodel::Field& f, int64_t) {
      if (f.Splitter || f.Column == nullptr) return datamodel::Walk::kContinue;
      for (auto& made : newByType(f.Column->Type, f.FullApiName(), c, Borrow(&f))) {
        // Has to be asked before wrapping, since the wrapper says yes to EXPORT whatever the field
        // inside allows.
        if (made->FieldAllowed(QueryType::EXPORT)) {
          out.push_back(std::make_shared<FieldExportWrapper>(std::move(made)));
        }
      }
      return datamodel::Walk::kContinue;
    });
  }
  // Takes neither name nor parent, so these fields do not depend on where the link sits.
  appendLinkedObjectFields(out, *o, field);
}

void appendFileField(SearchFieldList& out, const std::string& name, const SearchFieldPtr& parent,
                     const FieldRef& field, bool topLevel) {
  // Serves as parent only and is not in the list. The column's own entry is the export field added
  // at the end.
  const SearchFieldPtr r = std::make_shared<FileField>(name, parent, false);
  Kinds keys{QueryType::SORT, QueryType::QUERY_IN, QueryType::QUERY_RANGE, QueryType::AGG_TERM};
  if (!topLevel) keys = keys | Kinds{QueryType::FIELDS};
  static const char* const kKeys[] = {
      "reference",
      "class_extension",
      "class_version_status",
      "class",
      "extension",
      "technical_metadata.format",
      "technical_metadata.camera_scanner",
      "technical_metadata.colorspace",
      "technical_metadata.audio_codec",
      "technical_metadata.video_codec",
      "technical_metadata.colorprofile",
      "_id",
      "upload_user.user._id",
      "filesize",
      "technical_metadata.width",
      "technical_metadata.height",
      "technical_metadata.duration",
      "technical_metadata.max_dimension",
      "technical_metadata.aspect_ratio",
      "technical_metadata.colordepth",
      "technical_metadata.pages",
  };
  for (const char* k : kKeys) out.push_back(newSystemField(k, r, field, keys));
  for (const char* k :
       {"original_filename", "original_filepath", "original_filename_basename", "name"}) {
    out.push_back(newStringField(k, r, field, Kinds{}));
  }
  for (const char* k : {"technical_metadata.create_date", "technical_metadata.date_time_original",
                        "date_uploaded"}) {
    // Each name gives five fields, so the three make 15. With 21 keys, four names and the column
    // itself, a file column adds 41 fields.
    appendDateRangeFieldSuffix(out, k, ":index", r, field, Kinds{});
  }
  // Uses the outer parent and not r, otherwise the column's name would appear twice in the path.
  out.push_back(newSystemField(name, parent, field, {QueryType::EXPORT}));
}

void appendNestedField(SearchFieldList& out, const std::string& name, const SearchFieldPtr& parent,
                       const FieldRef& field, bool reverse) {
  out.push_back(std::make_shared<NestedField>(name, parent, field, reverse));
}

void appendCustomField(SearchFieldList& out, const std::string& name, const SearchFieldPtr& parent,
                       const FieldRef& field) {
  // Both an entry of the list and the parent of all fields added below, which is why the pointer
  // is kept.
  const SearchFieldPtr a =
      std::make_shared<CustomField>(name, parent, field, Kinds{QueryType::EXPORT});
  out.push_back(a);
  out.push_back(std::make_shared<CustomField>("_standard", a, field, Kinds{QueryType::EXPORT}));
  // Without a column there are no mappings to read, and the two export fields are all that is
  // added.
  if (field == nullptr || field->Column == nullptr) return;
  for (const auto& [sub, type] : field->Column->CustomMappings) {
    // The index holds no sub-field of another type: nothing to search.
    if (!mappableCustomType(type)) continue;
    // One sub-field can yield several search fields. All of them carry the custom column's field,
    // as the sub-field has none of its own here.
    for (auto& f : newByType(type, sub, a, field)) out.push_back(std::move(f));
  }
}

}  // namespace vyro::search
