/*
 * Checks the search fields compiled from a small shop data model: which names each table offers,
 * in what order, and which query kinds, index names and data model fields stand behind them. Most
 * tests read one shared model through Fields, which compiles a table on first use and returns the
 * cached result afterwards. Tests that change the model or race for its first build ask ShopModel
 * for one themselves. The later tests cover lookup errors, the merge of several object types in a
 * request, link aliases and concurrent compiles.
 */
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/objecttype/objecttype.h"
#include "api/search/errors.h"
#include "api/search/fields.h"
#include "api/search/test_model.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "json/json.h"

namespace vyro::search {
namespace {

using Names = std::vector<std::string>;

// The static keeps the model alive for the whole run. Fields point into their model version, so
// the references that Fields returns stay usable in every test. Tests must not change this model,
// since its compiled tables are cached.
std::shared_ptr<datamodel::Datamodel> Model() {
  static const auto dm = testing::ShopModel();
  return dm;
}

// TableByName is dereferenced unchecked, so the name must be that of a table in the model.
const SearchFields& Fields(std::string_view table) {
  return CompileSearchFields(*Model()->TableByName(table));
}

// The names of the table that begin with prefix, in compile order.
Names NamesWith(const SearchFields& f, std::string_view prefix) {
  Names out;
  for (const auto& n : f.Names()) {
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

// Takes its argument by value, so the caller's list keeps its order.
Names Sorted(Names n) {
  std::sort(n.begin(), n.end());
  return n;
}

// The names of a that b lacks.
Names Minus(const Names& a, const Names& b) {
  Names out;
  // The set only speeds up the lookup; a name that occurs twice in a would also come out twice,
  // which lets a duplicate show up in the comparison.
  const std::set<std::string> drop(b.begin(), b.end());
  for (const auto& n : a) {
    if (!drop.contains(n)) out.push_back(n);
  }
  // Sorted, so that callers compare content and not compile order; they sort their expected list
  // too.
  return Sorted(out);
}

Names KindNames(const SearchFields& f, std::string_view name) {
  const SearchField* field = f.Find(name);
  // A marker instead of an empty list, because an empty list is a valid answer: "_owner" exists
  // and admits no kind.
  if (field == nullptr) return {"<missing>"};
  return CompileQueryTypes(*field);
}

const Names kIdKindNames{"QUERY_IN", "QUERY_RANGE", "AGG_TERM", "FIELDS", "SORT", "EXPORT"};
// The same kinds as for ids but without EXPORT: ids reached over a path or a parent can be
// searched and sorted, not exported.
const Names kPathKindNames{"QUERY_IN", "QUERY_RANGE", "AGG_TERM", "FIELDS", "SORT"};

// Pins the full list and its order for a table without links or hierarchy. The hierarchy test
// derives its expectations from this table, so a new system field shows up here first.
TEST(TableFields, PlainTableHasExactlyTheSystemFields) {
  const Names want{"plain.title",
                   "_global_object_id",
                   "_uuid",
                   "_mask",
                   "_objecttype",
                   "_system_object_id",
                   "plain._id",
                   "plain._version",
                   "_owner",
                   "_standard.1.text",
                   "_standard.2.text",
                   "_standard.3.text",
                   "_standard",
                   "_created",
                   "_last_modified",
                   "_latest_version_deleted_at",
                   "_acl",
                   "_has_acl",
                   "_current_version",
                   "plain",
                   "_score",
                   "_format",
                   "_changelog",
                   "_changelog.comment",
                   "_changelog.date_created",
                   "_changelog.date_last_updated",
                   "_collections._id",
                   "_fulltext",
                   "_system_tags.system_tag"};
  const SearchFields& f = Fields("plain");
  // Compares the vectors directly, so a changed order fails just as a missing or extra name does.
  EXPECT_EQ(f.Names(), want);
  const struct {
    const char* name;
    Names kinds;
  } cases[] = {
      {"plain.title", {"QUERY_IN", "QUERY_MATCH", "AGG_TERM", "FIELDS", "SORT", "EXPORT"}},
      {"_uuid", kIdKindNames},
      {"plain._version", kIdKindNames},
      {"_owner", {}},
      {"_acl", {}},
      {"_standard", {}},
      {"_standard.2.text", {"QUERY_IN", "QUERY_MATCH", "SORT", "EXPORT"}},
      {"_created", {"QUERY_IN", "QUERY_RANGE", "EXPORT"}},
      {"_latest_version_deleted_at", {"QUERY_IN", "QUERY_RANGE"}},
      {"_score", {"SORT"}},
      {"_format", {"EXPORT"}},
      {"_changelog", {"QUERY_CHANGELOG_RANGE"}},
      {"_changelog.comment", {"QUERY_MATCH", "FIELDS"}},
      {"_changelog.date_last_updated", {"FIELDS", "SORT"}},
      {"_collections._id", {"QUERY_IN", "AGG_TERM"}},
      {"_fulltext", {"QUERY_MATCH"}},
      {"_system_tags.system_tag", {"QUERY_IN", "AGG_TERM"}},
  };
  for (const auto& c : cases) EXPECT_EQ(KindNames(f, c.name), c.kinds) << c.name;
  // The table has no link columns, so no linked-object fields may appear.
  EXPECT_TRUE(NamesWith(f, "_linked").empty());
}

TEST(TableFields, HierarchyAddsItsFields) {
  const Names plain = Fields("plain").Names();
  // Turns the names of the plain table into those expected of another table: the table's own
  // column "plain.title" is dropped, and the leading "plain" is exchanged, so "plain._id" becomes
  // "place._id" and "plain" becomes "place". Names such as "_uuid" stay as they are.
  auto renamed = [&](const std::string& table) {
    Names out;
    for (auto n : plain) {
      if (n == "plain.title") continue;
      // Five is the length of "plain".
      if (n.starts_with("plain")) n.replace(0, 5, table);
      out.push_back(n);
    }
    return out;
  };
  const SearchFields& place = Fields("place");
  // What remains after taking away the renamed plain fields is exactly what the hierarchy and the
  // table's own name column add.
  EXPECT_EQ(Minus(place.Names(), renamed("place")),
            Sorted({"place.name", "place.name:inherited", "_path._uuid", "_path._system_object_id",
                    "_path._global_object_id", "_path.place._id", "_path._standard.1.text",
                    "_path._standard.2.text", "_path._standard.3.text", "_path._standard",
                    "place._id_parent", "_system_object_id_parent", "_standard_parent",
                    "place._parent_child_idx", "_has_children", "_level", "_path"}));
  // The reverse difference makes sure that the hierarchy adds fields without dropping one of the
  // plain ones.
  EXPECT_TRUE(Minus(renamed("place"), place.Names()).empty());
  const SearchFields& poly = Fields("poly");
  // With several parents the names change from "_path" to "_paths" and the parents become a group
  // of their own, "poly._parents". There is no "_level", no "_parent_child_idx" and no single
  // "_id_parent" here.
  EXPECT_EQ(Minus(poly.Names(), renamed("poly")),
            Sorted({"poly.name", "poly.name:inherited", "_paths._uuid", "_paths._system_object_id",
                    "_paths._global_object_id", "_paths.poly._id", "_paths._standard.1.text",
                    "_paths._standard.2.text", "_paths._standard.3.text", "poly._parents",
                    "poly._parents.poly._id", "poly._parents._global_object_id",
                    "poly._parents._system_object_id", "poly._parents._uuid", "_standard_parent",
                    "_standard_parents", "_has_children", "_paths"}));
  // The cases hold references to the cached tables, since a SearchFields cannot be copied.
  const struct {
    const SearchFields& f;
    const char* name;
    Names kinds;
  } cases[] = {
      {place, "place.name:inherited", {"QUERY_IN"}},    {place, "_path._uuid", kPathKindNames},
      {place, "_has_children", {"QUERY_IN", "EXPORT"}}, {place, "_level", {}},
      {place, "_system_object_id_parent", {"EXPORT"}},  {place, "_standard_parent", {"SORT"}},
      {place, "place._parent_child_idx", {"EXPORT"}},   {poly, "poly._parents", {"EXPORT"}},
      {poly, "poly._parents.poly._id", kPathKindNames},
  };
  for (const auto& c : cases) EXPECT_EQ(KindNames(c.f, c.name), c.kinds) << c.name;
  // Nested and system fields get no inherited name.
  EXPECT_EQ(NamesWith(Fields("book"), "book._nested:book__rows.note:"), Names{});
  // "place.name" has an inherited form, but a system field such as "_uuid" must not get one.
  EXPECT_EQ(Fields("place").Find("_uuid:inherited"), nullptr);
}

// The pool fields exist under the table's name and again under the short "_pool". Through a link
// only the long form appears, behind the prefix of the link.
TEST(TableFields, PoolAtTheTopAndThroughALink) {
  EXPECT_EQ(NamesWith(Fields("book"), "book._pool"),
            (Names{"book._pool.pool._id", "book._pool._path.pool._id", "book._pool"}));
  EXPECT_EQ(NamesWith(Fields("book"), "_pool"),
            (Names{"_pool", "_pool.pool._id", "_pool._path.pool._id"}));
  EXPECT_EQ(NamesWith(Fields("review"), "review.book.book._pool"),
            (Names{"review.book.book._pool.pool._id", "review.book.book._pool._path.pool._id",
                   "review.book.book._pool"}));
  // The review table reaches a pool only through its book, so the short names, which would stand
  // for its own pool, are absent.
  EXPECT_EQ(NamesWith(Fields("review"), "_pool"), Names{});
  const SearchFields& book = Fields("book");
  // The three names around the pool share no set of kinds: the id is for searching, the short name
  // for aggregation and sorting, and the long name only for export.
  EXPECT_EQ(KindNames(book, "book._pool.pool._id"), (Names{"QUERY_IN", "AGG_TERM", "FIELDS"}));
  EXPECT_EQ(KindNames(book, "_pool"), (Names{"AGG_LINKED_OBJECT", "FIELDS", "SORT"}));
  EXPECT_EQ(KindNames(book, "book._pool"), Names{"EXPORT"});
  EXPECT_TRUE(book.Find("_pool")->HasHierarchicalLinkedObjectAggregation());
}

// Follows one link from book to the hierarchical place table and pins each name behind it,
// including the path variants that only a hierarchical target has.
TEST(TableFields, LinkToHierarchicalTable) {
  const SearchFields& f = Fields("book");
  const Names want{"book.place",
                   "book.place._global_object_id",
                   "book.place._path._global_object_id",
                   "book.place._uuid",
                   "book.place._path._uuid",
                   "book.place._mask",
                   "book.place._objecttype",
                   "book.place._system_object_id",
                   "book.place._path._system_object_id",
                   "book.place.place._id",
                   "book.place._path.place._id",
                   "book.place._path._path.place._id",
                   "book.place._path",
                   "book.place.place._version",
                   "book.place._owner",
                   "book.place._path._standard.1.text",
                   "book.place._standard.1.text",
                   "book.place._path._standard.2.text",
                   "book.place._standard.2.text",
                   "book.place._path._standard.3.text",
                   "book.place._standard.3.text",
                   "book.place._standard",
                   "book.place._path._standard",
                   "book.place._format",
                   "book.place._collections._id",
                   "book.place._fulltext",
                   "book.place.place._id_parent",
                   "book.place._system_object_id_parent",
                   "book.place.place._parent_child_idx",
                   "book.place._system_tags.system_tag",
                   "book.place.place.name"};
  // The filter keeps compile order but hides what lies between these names; the position checks
  // below cover the neighbours without this prefix.
  EXPECT_EQ(NamesWith(f, "book.place"), want);
  // The families follow each other: the link, its prefixed system fields,
  // the export wrappers of the link mask, then the linked-object fields;
  // the change-log fields of the linked table carry no prefix.
  const Names all = f.Names();
  // Gives the position of a name in the full list, so that the order of names with different
  // prefixes can be compared.
  auto at = [&](const std::string& n) {
    return std::find(all.begin(), all.end(), n) - all.begin();
  };
  EXPECT_LT(at("book.place._system_tags.system_tag"), at("book.place.place.name"));
  EXPECT_LT(at("book.place.place.name"), at("_linked.place"));
  // The link's id field and its path variant follow directly, with nothing in between.
  EXPECT_EQ(at("_linked.place") + 1, at("_linked.place._id"));
  EXPECT_EQ(at("_linked.place") + 2, at("_linked.place._path._id"));
  // The change-log fields stand in the middle of the link's system fields: after "_format" and
  // before "_collections._id".
  EXPECT_LT(at("book.place._format"), at("_changelog"));
  EXPECT_LT(at("_changelog"), at("book.place._collections._id"));
  const struct {
    const char* name;
    Names kinds;
  } cases[] = {
      {"book.place", {"AGG_LINKED_OBJECT", "FIELDS", "SORT", "EXPORT"}},
      {"book.place.place.name", {"EXPORT"}},
      {"book.place._path", {"EXPORT"}},
      {"_linked.place", {"AGG_LINKED_OBJECT"}},
      {"_linked.place._path._id", {"QUERY_IN"}},
  };
  for (const auto& c : cases) EXPECT_EQ(KindNames(f, c.name), c.kinds) << c.name;
  EXPECT_TRUE(f.Find("book.place")->HasHierarchicalLinkedObjectAggregation());
  // The link to book points to a table without a hierarchy, so an aggregation over it has no
  // paths.
  EXPECT_FALSE(Fields("review").Find("review.book")->HasHierarchicalLinkedObjectAggregation());
  // A link inside a linked mask gets no wrappers of its own link mask.
  EXPECT_EQ(Fields("review").Find("review.book.book.place.place.name"), nullptr);
  // The inner link itself is still there; only the fields behind it are left out.
  EXPECT_NE(Fields("review").Find("review.book.book.place"), nullptr);
}

// Checks which data model field each search field reports, by pointer where identity matters.
TEST(TableFields, DataModelFields) {
  const SearchFields& book = Fields("book");
  const datamodel::Field* link = book.Find("book.place")->Field();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->FullApiName(), "book.place");
  // Reached through the link: a copy of the linked table's field that knows
  // the link, so that its full name carries the link's.
  const datamodel::Field* uuid = book.Find("book.place._uuid")->Field();
  ASSERT_NE(uuid, nullptr);
  // The same pointer as the link's own field, not merely an equal one.
  EXPECT_EQ(uuid->LinkMaskParentField, link);
  EXPECT_EQ(uuid->FullApiName(), "book.place._uuid");
  EXPECT_EQ(book.Find("_linked.place")->Field(), link);
  EXPECT_EQ(book.Find("_uuid")->Field()->Column->ApiName, "_uuid");
  // The table's own field was not reached through a link, in contrast to "book.place._uuid" above.
  EXPECT_EQ(book.Find("_uuid")->Field()->LinkMaskParentField, nullptr);
  // The full text, the standard texts and the path variants have none.
  for (const char* name : {"_fulltext", "_standard.1.text", "_standard",
                           "book.place._path.place._id", "book.place._standard.2.text"}) {
    EXPECT_EQ(book.Find(name)->Field(), nullptr) << name;
  }
  // A part of a file column reports the field of the whole column, so its full name is "book.file"
  // without "class". The linked asset fields stand for no single column and report none.
  EXPECT_EQ(book.Find("book.file.class")->Field()->FullApiName(), "book.file");
  EXPECT_EQ(book.Find("_linked._asset.class")->Field(), nullptr);
}

TEST(TableFields, FileColumnAndLinkedAssets) {
  const Names file = NamesWith(Fields("book"), "book.file");
  // An ASSERT, because the fixed positions below would read past the end of a shorter list.
  ASSERT_EQ(file.size(), 41u);
  // A few fixed positions stand in for the whole list: the first and last name and some in
  // between.
  EXPECT_EQ(file.front(), "book.file.reference");
  EXPECT_EQ(file[20], "book.file.technical_metadata.pages");
  EXPECT_EQ(file[21], "book.file.original_filename");
  EXPECT_EQ(file[25], "book.file.technical_metadata.create_date");
  EXPECT_EQ(file[39], "book.file.date_uploaded.range");
  EXPECT_EQ(file.back(), "book.file");
  const SearchFields& book = Fields("book");
  int exported = 0;
  for (const auto& n : file) exported += book.Find(n)->FieldAllowed(QueryType::EXPORT) ? 1 : 0;
  // Of the 41 names, exactly one may be exported.
  EXPECT_EQ(exported, 1);
  // The aggregation name is not the API name: the date part moves behind the ":index" subfield.
  EXPECT_EQ(book.Find("book.file.date_uploaded.from")->AggName({}),
            "book.file.date_uploaded:index.date.from");

  const Names asset = NamesWith(book, "_linked._asset");
  ASSERT_EQ(asset.size(), 41u);
  for (size_t i = 0; i < asset.size(); ++i) {
    const bool fields = book.Find(asset[i])->FieldAllowed(QueryType::FIELDS);
    // The fields of linked assets come in the same number as those of a file column, but only
    // positions 21 to 39, nineteen names, may be used in a field list.
    EXPECT_EQ(fields, i >= 21 && i < 40) << asset[i];
  }
  // Through a link mask that shows a file with an asset order.
  EXPECT_EQ(NamesWith(Fields("review"), "_linked._asset").size(), 41u);
}

// Compares API names with index names. Custom data lies one level deeper in the index, so
// "book.geo.label" is found at "book.geo.custom.label", while the date parts all share the index
// name "book.when".
TEST(TableFields, CustomAndDateAndNestedColumns) {
  const SearchFields& f = Fields("book");
  EXPECT_EQ(NamesWith(f, "book.geo"),
            (Names{"book.geo", "book.geo._standard", "book.geo.label", "book.geo.lat"}));
  const struct {
    const char* name;
    const char* index;
    Names kinds;
  } cases[] = {
      {"book.geo", "book.geo.custom", {"EXPORT"}},
      {"book.geo._standard", "book.geo.custom._standard.custom", {"EXPORT"}},
      {"book.geo.label",
       "book.geo.custom.label",
       {"QUERY_IN", "QUERY_MATCH", "AGG_TERM", "FIELDS", "SORT", "EXPORT"}},
      {"book.when",
       "book.when",
       {"QUERY_IN", "QUERY_RANGE", "AGG_DATE_RANGE", "FIELDS", "SORT", "EXPORT"}},
      {"book.when.from",
       "book.when",
       {"QUERY_IN", "QUERY_RANGE", "AGG_DATE_RANGE", "FIELDS", "SORT"}},
      {"book.when.range",
       "book.when",
       {"QUERY_IN", "QUERY_RANGE", "AGG_DATE_RANGE", "FIELDS", "SORT", "EXPORT"}},
      {"book._nested:book__rows", "book._nested:book__rows", {"QUERY_IN", "SORT", "EXPORT"}},
  };
  for (const auto& c : cases) {
    // Empty options suffice, since these index names do not depend on the languages of a request.
    EXPECT_EQ(f.Find(c.name)->IndexName({}), c.index) << c.name;
    EXPECT_EQ(KindNames(f, c.name), c.kinds) << c.name;
  }
  // A date column gives one field for itself and four for its parts, in this order.
  EXPECT_EQ(NamesWith(f, "book.when"), (Names{"book.when", "book.when.from", "book.when.to",
                                              "book.when.from_to", "book.when.range"}));
  EXPECT_EQ(KindNames(f, "book.geo.lat").size(), 10u);  // numbers admit every kind
}

// ---- lookups -----------------------------------------------------------------

using base::test::WhatOf;

// Covers both errors of Get: an unknown name, and a known name with a kind it does not admit.
// "_owner" belongs to the second group although it admits no kind at all, and the kind 42 shows
// that an unknown number is printed as it is.
TEST(Lookup, Errors) {
  const SearchFields& f = Fields("book");
  const struct {
    const char* name;
    QueryType kind;
    const char* want;
  } cases[] = {
      {"book.nope", QueryType::QUERY_IN, R"(Field "book.nope" not found)"},
      {"book.title", QueryType::QUERY_RANGE,
       R"(Field "book.title" not allowed in context "QUERY_RANGE")"},
      {"book.names", QueryType::QUERY_RANGE,
       R"(Field "book.names" not allowed in context "QUERY_RANGE")"},
      {"_owner", QueryType::EXPORT, R"(Field "_owner" not allowed in context "EXPORT")"},
      {"_acl", QueryType::QUERY_IN, R"(Field "_acl" not allowed in context "QUERY_IN")"},
      {"_changelog.comment", QueryType::SORT,
       R"(Field "_changelog.comment" not allowed in context "SORT")"},
      {"book.place", QueryType::QUERY_IN,
       R"(Field "book.place" not allowed in context "QUERY_IN")"},
      {"book._nested:book__rows", QueryType::AGG_TERM,
       R"(Field "book._nested:book__rows" not allowed in context "AGG_TERM")"},
      {"book.title", static_cast<QueryType>(42),
       R"(Field "book.title" not allowed in context "42")"},
  };
  for (const auto& c : cases) {
    // The lookup runs inside the lambda so that WhatOf can catch the error and return its text.
    EXPECT_EQ(WhatOf([&] { f.Get(c.name, c.kind); }), c.want) << c.name;
  }
  // The same name is valid for a table with a hierarchy, so the error that follows depends on the
  // table and not on the name.
  EXPECT_NO_THROW(Fields("place").Get("_has_children", QueryType::QUERY_IN));
  EXPECT_EQ(WhatOf([&] { f.Get("_has_children", QueryType::QUERY_IN); }),
            R"(Field "_has_children" not found)")
      << "book has no hierarchy";
}

// The list is indexed by the number of the kind. The entries 0 and 11 lie just outside the valid
// range 1 to 10 and must come back as plain numbers.
TEST(Lookup, KindNames) {
  const Names want{"0",
                   "QUERY_IN",
                   "QUERY_RANGE",
                   "QUERY_CHANGELOG_RANGE",
                   "QUERY_MATCH",
                   "AGG_TERM",
                   "AGG_LINKED_OBJECT",
                   "AGG_DATE_RANGE",
                   "FIELDS",
                   "SORT",
                   "EXPORT",
                   "11"};
  for (int k = 0; k <= 11; ++k) EXPECT_EQ(String(static_cast<QueryType>(k)), want[k]);
  // Negative values go through the same fallback and keep their sign.
  EXPECT_EQ(String(static_cast<QueryType>(-3)), "-3");
}

TEST(Lookup, OperationsAFieldCannotBuildAnswerThePlainLookupError) {
  // Booleans and numbers admit every kind; what they cannot build they
  // refuse with the same text the lookup gives.
  const SearchFields& f = Fields("book");
  // This lookup must succeed, because the number field admits QUERY_MATCH; only the operation
  // called on the result throws.
  const SearchField& lat = f.Get("book.geo.lat", QueryType::QUERY_MATCH);
  EXPECT_EQ(WhatOf([&] { lat.TextQuery(global::Context(), {}, {}); }),
            R"(Field "book.geo.lat" not allowed in context "QUERY_MATCH")");
  EXPECT_EQ(WhatOf([&] { lat.ChangelogRangeQuery(global::Context(), {}, {}); }),
            R"(Field "book.geo.lat" not allowed in context "QUERY_CHANGELOG_RANGE")");
  EXPECT_FALSE(lat.HasHierarchicalLinkedObjectAggregation());
}

// Column type names are matched exactly: "Text" with a capital, the plural "texts", a bare
// "custom" and the empty name are all refused. The error is a base::Panic, not a base::Error.
TEST(Lookup, FactoryRefusesUnknownColumnTypes) {
  for (const char* t : {"Text", "custom", "texts", ""}) {
    try {
      newByType(t, "x", nullptr, nullptr);
      // Reached only when the factory accepted the type, which fails the test and names the type.
      ADD_FAILURE() << t;
    } catch (const base::Panic& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Unsupported column type for search: \"") + t + "\"");
    }
  }
}

// ---- requests and aliases -----------------------------------------------------

global::Context RequestContext(const std::shared_ptr<datamodel::Datamodel>& dm,
                               const Names& tables) {
  // Builds the object type list in the order of the names given. That order matters: a request
  // that names no object types merges them in list order.
  auto list = std::make_shared<objecttype::ObjecttypeList>();
  for (const auto& name : tables) {
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->Table = dm->TableByName(name);
    ot->ApiId = ot->Table->ApiId;
    list->push_back(ot);
  }
  // Both parts are needed: the data model supplies the aliases, the list supplies the tables to
  // merge.
  return datamodel::ContextCurrent(global::Context(), dm)
      .With(objecttype::kObjecttypeListKey, list);
}

TEST(Request, MergesTheObjectTypes) {
  const auto ctx = RequestContext(Model(), {"review", "book", "plain"});
  // An empty list asks for every object type; the call writes the names it used back into it, so
  // each compile needs a list of its own.
  Names none;
  const RequestSearchFields all = CompileRequestSearchFields(ctx, none);
  EXPECT_EQ(none, (Names{"review", "book", "plain"}));
  // The first object type in request order gives the field of a name.
  EXPECT_EQ(all.Fields.Find("_uuid"), Fields("review").Find("_uuid"));
  EXPECT_NE(all.Fields.Find("book.title"), nullptr);
  EXPECT_NE(all.Fields.Find("plain.title"), nullptr);

  Names named{"plain", "book"};
  const RequestSearchFields two = CompileRequestSearchFields(ctx, named);
  // Here the order of the named types decides, not that of the context: plain comes last in the
  // context's list but first in the request, so its "_uuid" wins.
  EXPECT_EQ(two.Fields.Find("_uuid"), Fields("plain").Find("_uuid"));
  // A table that was not named adds nothing to the result.
  EXPECT_EQ(two.Fields.Find("review.book"), nullptr);
  EXPECT_EQ(two.Aliases, all.Aliases) << "one alias table per version";

  // Names are matched with their case, so "Plain" is not found, even after a valid first entry.
  Names bad{"book", "Plain"};
  EXPECT_EQ(WhatOf([&] { CompileRequestSearchFields(ctx, bad); }),
            R"(Unable to find objecttype: "Plain")");
}

TEST(Request, LinkAliases) {
  const auto ctx = RequestContext(Model(), {"book", "review"});
  Names none;
  const RequestSearchFields r = CompileRequestSearchFields(ctx, none);
  Names keys;
  for (const auto& [k, _] : *r.Aliases) keys.push_back(k);
  // The aliases live in an unordered map, so the keys are sorted before the comparison. Each link
  // column has one alias under its short name.
  EXPECT_EQ(Sorted(keys), (Names{"book.place", "review.book"}));
  const auto& alias = r.Aliases->at("book.place");
  const Names standard{"book.place._standard.1.text", "book.place._standard.2.text",
                       "book.place._standard.3.text"};
  // The value decides what the link's name stands for. A number, 12 as well as 12.0, is taken as
  // an object id; anything else leads to the standard texts, one per text slot. An array that
  // holds a number is not itself a number and also gives the texts.
  const struct {
    const char* name;
    std::optional<boost::json::value> value;
    Names want;
  } cases[] = {
      {"12", boost::json::value(12), {"book.place._system_object_id"}},
      {"12.0", boost::json::value(12.0), {"book.place._system_object_id"}},
      {"text", boost::json::value("Berlin"), standard},
      {"list", boost::json::value(boost::json::array{12}), standard},
      {"null", boost::json::value(nullptr), standard},
      {"none", std::nullopt, standard},
  };
  for (const auto& c : cases) {
    // Keeps two cases apart: a JSON null is passed as a pointer to a null value, an absent value
    // as a null pointer.
    EXPECT_EQ(alias(ctx, r.Fields, c.value ? &*c.value : nullptr), c.want) << c.name;
  }
}

// Extends the book mask with a nested table that contains a link, then checks that the alias uses
// the plain dotted path while its target carries the nested table's index name.
TEST(Request, AliasOfALinkInsideANestedTable) {
  // Takes a model of its own, because the fields added below would otherwise change the shared
  // one.
  auto dm = testing::ShopModel();
  datamodel::Table& book = *dm->TableByName("book");
  datamodel::Mask& standard = *book.MaskByName("standard");
  datamodel::Field& rows = datamodel::testing::AddField(standard, *book.ColumnByApiId(46));
  datamodel::Mask& sub = datamodel::testing::AddSubMask(rows);
  // The mask must be complete before the compile below, since fields and aliases are built once
  // per version and then kept.
  datamodel::testing::AddField(sub, *book.ColumnByApiId(46)->OtherTable->ColumnByName("owner"));
  Names none;
  const auto r = CompileRequestSearchFields(RequestContext(dm, {"book"}), none);
  // An ASSERT, so that a missing key ends the test here instead of throwing from at() in the next
  // line.
  ASSERT_TRUE(r.Aliases->contains("book.rows.owner"));
  EXPECT_EQ(r.Aliases->at("book.rows.owner")(global::Context(), r.Fields, nullptr)[0],
            "book._nested:book__rows.owner._standard.1.text");
}

// Eight threads compile the same version at once, and all must end up with the same objects, which
// shows that one build was published and shared.
TEST(Concurrency, EightThreadsShareOneBuild) {
  // Not the shared model: other tests may already have filled its caches, and then no thread would
  // have to build anything.
  auto dm = testing::ShopModel();
  const auto ctx = RequestContext(dm, {"book", "review", "place"});
  // The vectors get their full size before the threads start. Each thread writes only its own
  // element, so no lock is needed and nothing is reallocated.
  std::vector<const SearchFields*> tables(8);
  std::vector<const FieldNameAliases*> aliases(8);
  std::vector<const datamodel::Mask*> masks(8);
  {
    // The threads are joined when this vector goes out of scope at the end of the block, so the
    // comparisons below start only after every write is done.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // Local to the thread, because the compile writes the object type names into it.
        Names none;
        const auto r = CompileRequestSearchFields(ctx, none);
        tables[i] = &CompileSearchFields(*dm->TableByName("review"));
        // Only the address is kept. The alias table outlives r because the data model version
        // holds it, and dm keeps that version alive.
        aliases[i] = r.Aliases.get();
        masks[i] = &dm->TableByName("book")->AllFieldsMaskWithSystemColumns();
      });
    }
  }
  // Comparing each result with the first is enough to show that all eight are the same.
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(tables[i], tables[0]);
    EXPECT_EQ(aliases[i], aliases[0]);
    EXPECT_EQ(masks[i], masks[0]);
  }
}

}  // namespace
}  // namespace vyro::search
