// Every index field that a search field of a model addresses exists in an
// object index created from the mapping templates, with a type that fits
// its use.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/custom_data.h"
#include "api/object/codec/index_document.h"
#include "api/object/index/index_job.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_tags.h"
#include "api/object/model/value.h"
#include "api/pool/pool.h"
#include "api/search/search_field.h"
#include "api/vcontext/output.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::search {
namespace {

using global::Context;
namespace bj = boost::json;

// A model with every column type: every scalar type, links to a
// hierarchical and a polyhierarchical table, files, a custom type, nested
// tables two deep, a reverse link and localized texts.
std::shared_ptr<datamodel::Datamodel> EveryColumnType() {
  using namespace datamodel::testing;
  auto dm = std::make_shared<datamodel::Datamodel>();
  dm->Id = 3;
  dm->Version = 1;
  datamodel::Table& place = AddTable(*dm, "place", 1);
  place.Hierarchical = true;
  datamodel::Table& poly = AddTable(*dm, "poly", 2);
  poly.Polyhierarchical = true;
  datamodel::Table& obj = AddTable(*dm, "obj", 3);
  obj.Pool = obj.Tags = true;
  datamodel::Table& other = AddTable(*dm, "other", 4);
  AddColumn(place, "name", "string", 11);
  AddColumn(other, "label", "text", 91);
  AddColumn(poly, "name", "text_l10n", 21);
  // The ids count up in the order of the calls below: 31 for c_boolean, 42 for c_files, 43 for
  // geo, and 53 for the reverse column at the end. The ids written by hand (11, 21, 91) lie
  // outside that range, so a column inserted here shifts the later ids without a clash until the
  // count reaches 91.
  int64_t id = 31;
  for (const char* type :
       {"boolean", "number", "integer.2", "string", "text", "text_oneline", "text_l10n",
        "text_l10n_oneline", "date", "datetime", "daterange", "files"}) {
    std::string name = type;
    // The type integer.2 becomes the column c_integer_2. In an index field name a dot would
    // separate two levels of a path. The hand-written document and the table of posted values in
    // the tests below rely on this spelling.
    std::replace(name.begin(), name.end(), '.', '_');
    AddColumn(obj, "c_" + name, type, id++);
  }
  // The custom column brings its own inner fields, one each of number, text, date and localized
  // text. The second test expects exactly these four in the rendered document, so a change here
  // has to be made there too.
  AddColumn(obj, "geo", "custom:base.geo.point", id++).CustomMappings = {
      {"lat", "number"}, {"label", "text"}, {"when", "date"}, {"names", "text_l10n"}};
  AddLink(obj, "place", place, id++);
  AddLink(obj, "poly", poly, id++);
  // The columns of rows are added in the order note, day, place, deep. The second test addresses
  // the fields of the sub-mask by these positions, and the mask code below takes deep as the last
  // one.
  datamodel::Table& rows = AddNested(obj, "rows", id++, 5);
  AddColumn(rows, "note", "text", id++);
  AddColumn(rows, "day", "date", id++);
  AddLink(rows, "place", place, id++);
  datamodel::Table& deep = AddNested(rows, "deep", id++, 6);
  AddColumn(deep, "word", "string", id++);
  // The link has to exist before its reverse, because AddReverse takes the link column. The
  // reverse must also stay the last column added to obj and rows the one before it: the mask loop
  // recognises the reverse as the last column and finds rows at size() - 2.
  datamodel::Column& back = AddLink(other, "obj", obj, id++);
  AddReverse(obj, back, id++);

  datamodel::Mask& placeMask = AddMask(place, "place", 901, true);
  AddField(placeMask, *place.ColumnByName("name")).StandardOrder = 1;
  datamodel::Mask& polyMask = AddMask(poly, "poly", 902, true);
  AddField(polyMask, *poly.ColumnByName("name")).StandardOrder = 1;
  datamodel::Mask& otherMask = AddMask(other, "other", 904, true);
  // The mask shows every column of obj, in the full text where a text can
  // be; the nested rows and the reverse objects through sub-masks.
  datamodel::Mask& objMask = AddMask(obj, "standard", 903, true);
  // Fields are added in column order, so positions in the mask match positions in the table. Links
  // get the default mask of their target, which must already exist when its address is taken here.
  for (const auto& c : obj.Columns) {
    datamodel::Field& f = AddField(objMask, *c);
    f.SearchFulltext = f.SearchExpert = true;
    if (c->Name == "c_text") f.StandardOrder = 1;
    if (c->Name == "place") f.LinkMask = &placeMask;
    if (c->Name == "poly") f.LinkMask = &polyMask;
    // Compares the column pointers, not the names, to find the reverse column. Its sub-mask shows
    // just the label of other, and the mask of other itself serves as the link mask.
    if (c.get() == obj.Columns.back().get()) {  // the reverse of other.obj
      AddField(AddSubMask(f), *other.ColumnByName("label"));
      f.LinkMask = &otherMask;
    }
  }
  // With the reverse as the last field, size() - 2 is the field of the nested table rows. Another
  // column of obj added after rows would make this pick the wrong field.
  datamodel::Field& rowsField = *objMask.Fields[objMask.Fields.size() - 2];
  datamodel::Mask& rowsMask = AddSubMask(rowsField);
  for (const auto& c : rows.Columns) {
    datamodel::Field& f = AddField(rowsMask, *c);
    f.SearchFulltext = f.SearchExpert = true;
    if (c->Name == "place") f.LinkMask = &placeMask;
  }
  // The last field of the rows mask is deep, since deep was the last column added to rows. This
  // gives the second nesting level a sub-mask with its one column, word.
  AddField(AddSubMask(*rowsMask.Fields.back()), *deep.ColumnByName("word")).SearchFulltext = true;
  // Enrich runs once all tables, columns and masks are in place. What is added to the model above
  // this call is part of what it sees.
  dm->Enrich(Context());
  return dm;
}

// The field names of an engine query or sort with what they are used for.
enum class Use { kTerm, kWildcard, kExists, kRange, kText, kSort, kAgg, kNested };
// The enumerator's value is the index into the array, so both lists must keep the same order:
// kSort is 5 and names[5] is "sort". A new use needs an entry at the same position in both.
const char* UseName(Use u) {
  static const char* const names[] = {"term", "wildcard", "exists",      "range",
                                      "text", "sort",     "aggregation", "nested"};
  return names[static_cast<int>(u)];
}

// Collects field names by walking the JSON of a query. In {"bool":{"filter":[{"term":{"a":1}}]}}
// the keys bool and filter are just descended through, and term yields the pair "a", kTerm. The
// multimap keeps one name under several uses, and repeats of the same pair as well.
void NamesOf(const bj::value& v, std::multimap<std::string, Use>& out) {
  if (v.is_array()) {
    for (const auto& e : v.as_array()) NamesOf(e, out);
    return;
  }
  // Strings, numbers and null end the recursion, so a clause that holds a plain value adds
  // nothing.
  if (!v.is_object()) return;
  for (const auto& [key, inner] : v.as_object()) {
    static const std::map<std::string, Use, std::less<>> kByField = {
        {"term", Use::kTerm},   {"terms", Use::kTerm},        {"range", Use::kRange},
        {"match", Use::kText},  {"match_phrase", Use::kText}, {"intervals", Use::kText},
        {"prefix", Use::kText}, {"wildcard", Use::kTerm},
    };
    // The members of such a clause are the field names. The walk stops there, because what lies
    // below a name are values and options: in {"range":{"d":{"gte":1}}} the name is d, and gte
    // must not be taken for a clause.
    if (auto it = kByField.find(key); it != kByField.end() && inner.is_object()) {
      for (const auto& [field, _] : inner.as_object()) out.emplace(std::string(field), it->second);
      continue;
    }
    // An exists clause carries its field as the value of "field", not as a key, so it can't go
    // through the table above. A clause without that member throws, which the caller reports as a
    // test failure.
    if (key == "exists" && inner.is_object()) {
      out.emplace(std::string(inner.at("field").as_string()), Use::kExists);
      continue;
    }
    // Both halves of a nested clause count: the path must be mapped as a container, and the inner
    // query addresses fields of its own, collected by the recursion.
    if (key == "nested" && inner.is_object()) {
      out.emplace(std::string(inner.at("path").as_string()), Use::kNested);
      NamesOf(inner.at("query"), out);
      continue;
    }
    NamesOf(inner, out);
  }
}

// Judges one mapped type of a field. It is asked only for names that the index knows, so kExists
// can accept any type: being present is the whole demand. Sorting and aggregating depend on the
// reported capability, not on the type's name.
bool Fits(Use use, const std::string& type, const indexer::FieldCaps& caps) {
  switch (use) {
    case Use::kText:
      return type == "text";
    case Use::kTerm:
      // A term is compared with indexed terms unchanged, while a text is split and normalised by
      // its analyzer, so text is refused here. Containers hold no terms of their own, and a field
      // mapped without an index fails on Searchable.
      return type != "text" && type != "object" && type != "nested" && caps.Searchable;
    case Use::kWildcard:  // on the terms of a keyword, or of an analysed text
      return type == "keyword" || type == "text";
    case Use::kExists:
      return true;
    case Use::kRange:
      return type == "date" || type == "long" || type == "double" || type == "long_range" ||
             type == "keyword" || type == "integer";
    case Use::kSort:
    case Use::kAgg:  // a text only with field data (the lower-cased facet keys)
      return caps.Aggregatable;
    case Use::kNested:
      return type == "nested" || type == "object";
  }
  return false;
}

class MappingCoverage : public ::testing::Test {
 protected:
  // The resource directory is process-wide configuration. The old value is saved before it is
  // overwritten and put back by the destructor, so tests that run later in the same process find
  // it as it was.
  MappingCoverage() {
    old_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  }
  ~MappingCoverage() override { global::G().Config.Vyro.Resources = old_; }

  // The index "objects" of the embedded engine, created from the index
  // settings and the mappings of the model; none when it was refused.
  std::shared_ptr<indexer::ESClient> NewObjectIndex(const Context& ctx) {
    indexer::ElasticClientSettings s;
    // The engine keeps its data in the temporary directory of the fixture. GoogleTest makes a new
    // fixture object for each test, so each test starts without an index "objects". The client is
    // released with the test body, before the directory goes.
    s.Addresses = {"embedded:" + dir_.path().string()};
    auto es = indexer::NewClient(Context(), s);
    std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json");
    // The settings come from the resource file, but the mappings are computed from the context
    // alone. The context must therefore already carry the data model and the base configuration
    // with its database languages.
    const bj::object create{{"settings", json::ParseStrict(base::test::ReadAll(in))},
                            {"mappings", json::Encode(datamodel::ObjectMappings(ctx))}};
    const auto created = es->Request(Context(), "PUT", "/objects", json::Write(create));
    // An EXPECT rather than an ASSERT, since the ASSERT macros return without a value and can't be
    // used in a function that returns one. Callers stop on the null client with ASSERT_NE.
    EXPECT_EQ(created.status, 200) << created.body;
    return created.status == 200 ? es : nullptr;
  }
  std::string old_;
  base::test::TempDir dir_;
};

TEST_F(MappingCoverage, EveryAddressedNameExistsWithAFittingType) {
  // For each search field the test builds the queries, sorts and aggregation names that the field
  // allows, pulls the index field names out of them and looks each up in the field capabilities.
  // Misses are gathered and reported together at the end, so one run shows all of them.
  auto dm = EveryColumnType();
  baseconfig::BaseConfig bc;
  for (const char* code : {"de-DE", "en-US"}) {
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Parse(code);
    bc.DatabaseLanguages.push_back(l);
  }
  const Context ctx =
      datamodel::ContextCurrent(Context(), dm).WithValue(baseconfig::kBaseConfigKey, std::move(bc));

  auto es = NewObjectIndex(ctx);
  ASSERT_NE(es, nullptr);
  // Read before a document is indexed, so the capabilities reflect the mapping templates alone.
  // After indexing, fields mapped dynamically could hide a gap.
  const indexer::FieldCapsContainer caps = es->GetCapFields("objects");

  const SearchOpts opts{{"de-DE", "en-US"}, {"de-DE"}};
  std::vector<std::string> missing;
  size_t checked = 0;
  for (const auto& table : dm->Tables) {
    // The model names nested tables after their parents, as in obj__rows and obj__rows__deep, so
    // the double underscore tells them from the tables that are searched directly.
    if (table->Name.find("__") != std::string::npos) continue;  // nested tables
    const SearchFields& fields = CompileSearchFields(*table);
    for (const std::string& api : fields.Names()) {
      if (api == "_score") continue;  // the engine's own
      const SearchField& f = *fields.Find(api);
      std::multimap<std::string, Use> names;
      // Runs one builder if the field allows the kind. An expected refusal ends that builder
      // quietly, any other exception is recorded as a failure and the walk goes on. Names
      // collected before the throw stay and are still checked.
      auto run = [&](QueryType kind, auto&& fn) {
        if (!f.FieldAllowed(kind)) return;
        try {
          fn();
        } catch (const std::exception& e) {
          // Boolean and number fields admit every kind and refuse some of
          // them when asked; an entire nested table takes no values.
          const std::string what = e.what();
          // The two refusals are recognised by the wording of their messages. Rewording either one
          // in the search fields turns each such refusal into a failure here.
          if (what.find("not allowed in context") == std::string::npos &&
              what.find("on an entire nested") == std::string::npos) {
            ADD_FAILURE() << api << " " << String(kind) << ": " << what;
          }
        }
      };
      run(QueryType::QUERY_IN, [&] {
        // The exists query comes first, so its names are kept even for a field that refuses the
        // value "x" in the query that follows.
        NamesOf(f.ExistsQuery(opts)->Source(), names);
        NamesOf(f.InQuery(opts, {bj::value("x")})->Source(), names);
      });
      run(QueryType::QUERY_RANGE, [&] {
        SearchObject e{.From = bj::value("2020-01-01"), .To = bj::value("2021-01-01")};
        NamesOf(f.RangeQuery(opts, e)->Source(), names);
      });
      run(QueryType::QUERY_CHANGELOG_RANGE, [&] {
        // User, operation and comment are filled in beside the date range, so that the conditions
        // built from them bring their index fields into the check too.
        SearchObject e{.From = bj::value("2020-01-01"),
                       .User = 1,
                       .Operation = "INSERT",
                       .Comment = "late",
                       .Query = "match"};
        NamesOf(f.ChangelogRangeQuery(ctx, opts, e)->Source(), names);
      });
      run(QueryType::QUERY_MATCH, [&] {
        // Both kinds of text search add to the same multimap, so a field missing for either of
        // them is found.
        NamesOf(f.TextQuery(ctx, opts, {.Query = "match", .String = "x"})->Source(), names);
        NamesOf(f.TextQuery(ctx, opts, {.Query = "exact", .String = "x"})->Source(), names);
      });
      run(QueryType::SORT, [&] {
        for (const auto& sort : f.Sorter(opts, {.Field = api})) {
          // The source is held in a local because the loop iterates over its inside; looping over
          // a member of the temporary would leave the range dangling. The keys of each sort object
          // are the field names.
          const bj::value source = sort->Source();
          for (const auto& [name, _] : source.as_object()) names.emplace(name, Use::kSort);
        }
      });
      // The three kinds share AggName, so a field that allows several adds the same name
      // repeatedly. The repeats are removed from the list of misses later.
      for (QueryType agg :
           {QueryType::AGG_TERM, QueryType::AGG_LINKED_OBJECT, QueryType::AGG_DATE_RANGE}) {
        run(agg, [&] { names.emplace(f.AggName(opts), Use::kAgg); });
      }
      for (const auto& [name, use] : names) {
        ++checked;
        auto it = caps.FieldsByName.find(name);
        std::string type;
        bool fits = false;
        if (it != caps.FieldsByName.end()) {
          // A name can be reported with more than one type. They are joined for the message, as in
          // "keyword|text", and one fitting type is enough. A text without field data that is used
          // for sorting would show up as "(sort, text)", a name unknown to the index as "(sort,
          // absent)".
          for (const auto& [t, c] : it->second) {
            type += (type.empty() ? "" : "|") + t;
            fits = fits || Fits(use, t, c);
          }
        }
        if (!fits) {
          missing.push_back(api + " -> " + name + " (" + UseName(use) + ", " +
                            (type.empty() ? "absent" : type) + ")");
        }
      }
    }
  }
  // Guards against an empty success: if no names were collected, the list of misses would be empty
  // too and the test would pass without having checked anything.
  ASSERT_GT(checked, 1000u);  // the walk reached the fields

  // A document of the model leaves nothing to dynamic mapping: the mapping
  // is the same after it was indexed. (Built by hand in the shape of the
  // object index documents. The embedded engine maps range fields but
  // does not index their values yet, so ".date_range" is left out.)
  const auto before = es->Request(Context(), "GET", "/objects/_mapping", "");
  // Only paths that occur in this document are put to the test, so a new index field needs a value
  // here to be covered. The numbers in c_date are Unix seconds for 2021-01-01 in UTC: from is
  // midnight, to is 86399 later at 23:59:59, and from_to is 43200 after midnight, at noon.
  const auto indexed = es->Request(Context(), "PUT", "/objects/_doc/1?refresh=true", R"({
      "_objecttype": "obj", "_mask": "_all_fields", "_system_object_id": 1,
      "_global_object_id": "1@local", "_uuid": "7b0c", "_created": "2021-01-01T10:00:00Z",
      "_last_modified": "2021-02-01T10:00:00Z", "_has_children": false,
      "_tags": [{"_id": 3}], "_collections": [{"_id": 4}], "_system_tags": [{"system_tag": "x"}],
      "_changelog": [{"comment": "late", "operation": "INSERT", "user_id": 1,
        "timestamp_utc": "2021-01-01T10:00:00", "user_id_timestamp_utc": "1:2021-01-01T10:00:00"}],
      "_fulltext": {"text": ["Abc"], "string": ["s"], "l10ntext": {"de-DE": ["Haus"], "en-US": ["house"]}},
      "_standard": {"1": {"text": {"de-DE": "Haus", "en-US": "House"}}},
      "_pool": {"pool": {"_id": 1}, "_path": [{"pool": {"_id": 1}}]},
      "_linked": {"place": {"_id": 2}, "_asset": [{"_id": 9, "class": "image", "filesize": 10}]},
      "obj": {"_id": 1, "_version": 2, "_id_parent": 0,
        "_parents": {"_system_object_id": 1, "obj": {"_id": 1}},
        "_pool": {"pool": {"_id": 1}},
        "c_boolean": true, "c_number": 1.5, "c_integer_2": 1200, "c_string": "s",
        "c_text": "Abc", "c_text_oneline": "Def",
        "c_text_l10n": {"de-DE": "Haus", "en-US": "house"},
        "c_date": {"date": {"from": 1609459200, "to": 1609545599, "from_to": 1609502400,
                            "range": [1609459200]},
                   "date_from": "2021-01-01", "date_to": "2021-01-01"},
        "c_files": [{"_id": 9, "class": "image", "extension": "jpg", "filesize": 10,
          "name": "a.jpg", "original_filename": "a.jpg", "upload_user": {"user": {"_id": 1}},
          "technical_metadata": {"width": 10, "height": 20, "aspect_ratio": 0.5,
            "date_time_original:index": {"date_from": "2020-05-01"}},
          "date_uploaded:index": {"date": {"from": 1609459200}}}],
        "geo": {"custom": {"lat": 52.5, "label": "Berlin", "names": {"de-DE": "Berlin"}}},
        "place": {"_system_object_id": 2, "_global_object_id": "2@local", "_uuid": "aa",
          "_standard": {"1": {"text": {"de-DE": "Ort"}}}, "_facet_term": {"de-DE": "ort"},
          "place": {"_id": 2, "_version": 1}, "_path": [{"place": {"_id": 1}, "_system_object_id": 1}]},
        "poly": {"_system_object_id": 3, "poly": {"_id": 3, "_parents": [{"poly": {"_id": 1}}]},
          "_paths": [{"poly": {"_id": 1}}]},
        "_nested:obj__rows": [{"note": "n", "day": {"date_from": "2021-01-01"},
          "place": {"_system_object_id": 2}, "_nested:obj__rows__deep": [{"word": "w"}]}],
        "_reverse_nested:other:obj": [{"_id": 5, "_system_object_id": 5, "_mask": "other",
          "_changelog": [{"operation": "UPDATE"}]}]
      }})");
  // Must hold before the mappings are compared. A rejected document would leave the mapping as it
  // was, and the comparison would succeed for the wrong reason.
  ASSERT_LT(indexed.status, 300) << indexed.body;
  const auto after = es->Request(Context(), "GET", "/objects/_mapping", "");
  // Compares parsed values, not text, so a different order of members in the two replies makes no
  // difference.
  EXPECT_EQ(json::ParseStrict(after.body), json::ParseStrict(before.body));

  std::sort(missing.begin(), missing.end());
  // std::unique removes only equal neighbours, hence the sort before it. The count in checked
  // still includes repeats.
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  std::string list;
  for (const auto& m : missing) list += "\n  " + m;
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << checked << " names:" << list;
}

// The paths of the engine's mapping of an index: properties and sub-fields.
void MappingPaths(const bj::value& v, const std::string& path, std::set<std::string>& out) {
  if (!v.is_object()) return;
  // For {"properties":{"a":{"fields":{"k":{}}}}} the set becomes "a" and "a.k". Object fields nest
  // under "properties" and the sub-fields of a text or keyword under "fields"; both are joined
  // with a dot, the way queries address them.
  for (const char* key : {"properties", "fields"}) {
    const bj::value* inner = v.as_object().if_contains(key);
    if (inner == nullptr || !inner->is_object()) continue;
    for (const auto& [name, sub] : inner->as_object()) {
      const std::string p = path + (path.empty() ? "" : ".") + std::string(name);
      out.insert(p);
      MappingPaths(sub, p, out);
    }
  }
}

// Objects of the model with every column filled, in both languages where
// texts have languages, rendered by the document builder of the object
// index and indexed: the engine maps no field of its own.
TEST_F(MappingCoverage, EveryColumnFilledIsMapped) {
  using object::Object;
  auto dm = EveryColumnType();
  for (const char* t : {"place", "poly"}) {
    // Objects of these two tables get parents of the same table further down (Berlin in Europe,
    // Poetry in Art and Science), so the mask serves as its own parent mask.
    datamodel::Mask* m = dm->Tables.ByName(t)->Masks.front().get();
    m->ParentMask = m;
  }
  // Held by shared pointer, because the context takes a share and the language list is read again
  // below for the output settings.
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  for (const char* code : {"de-DE", "en-US"}) {
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Parse(code);
    bc->DatabaseLanguages.push_back(l);
  }
  bc->FrontendLanguages = {loca::LanguageTag::Make("de-DE")};
  const Context ctx = datamodel::ContextCurrent(Context().With(baseconfig::kBaseConfigKey, bc), dm);

  // Makes an object with distinct ids derived from sid: 12 gives the row id 120, the uuid
  // "uuid-12" and the global id "12@inst". The row id differs from the system object id, so the
  // two can't pass for each other. Each sid may be used once.
  auto newObject = [&](const datamodel::Mask* mask, int64_t sid) {
    auto o = std::make_shared<Object>();
    o->SystemObjectId = o->ObjectId = sid;
    o->Id = sid * 10;
    o->Version = 1;
    o->LatestVersion = true;
    o->Uuid = "uuid-" + std::to_string(sid);
    o->GlobalObjectId = std::to_string(sid) + "@inst";
    o->CreatedAt = object::Time(std::chrono::seconds(1700000000 + sid));
    o->TableApiId = mask->Table->ApiId;
    o->context_.datamodel = dm;
    o->SetMask(mask);
    o->Record = std::make_shared<object::Record>();
    o->Owner = acl::Who::NewWhoFromId(5, std::nullopt);
    return o;
  };
  // A value read from its API form, as a posted object gives it.
  auto posted = [&](const datamodel::Field& f, Object* o, std::string_view raw) {
    // Goes through the API parser instead of setting members by hand, so the value has the form
    // that a saved object would have. The raw text is JSON, which is why strings carry their own
    // quotes.
    auto v = object::NewValue(f.Mask, f);
    object::LoadContext lc;
    lc.Mask = f.Mask;
    lc.field = &f;
    lc.object = o;
    object::UnmarshalAPIValue(*v, lc, f.Mask->Table->Name, f.Column->Name, raw);
    return v;
  };
  auto link = [&](const datamodel::Field& f, const std::shared_ptr<Object>& to) {
    auto v = object::NewValue(f.Mask, f);
    // The object and its id are set together and must agree: one is the linked object itself, the
    // other the reference to it.
    v->LinkedObject = to;
    v->ValueLinkedSystemObjectId = to->SystemObjectId;
    return v;
  };
  auto named = [&](const char* table, int64_t sid, const char* raw) {
    // Relies on the first mask of place and poly having the name as its first field, which is how
    // the model above is built.
    const datamodel::Mask* m = dm->Tables.ByName(table)->Masks.front().get();
    auto o = newObject(m, sid);
    o->Record->push_back(posted(*m->Fields.front(), o.get(), raw));
    return o;
  };

  // Europe > Berlin; Poetry below Art and below Science.
  auto europe = named("place", 11, R"("Europe")");
  auto berlin = named("place", 12, R"("Berlin")");
  berlin->Parent = europe;
  auto art = named("poly", 21, R"({"de-DE":"Kunst","en-US":"Art"})");
  auto science = named("poly", 22, R"({"de-DE":"Wissenschaft","en-US":"Science"})");
  auto poetry = named("poly", 23, R"({"de-DE":"Dichtung","en-US":"Poetry"})");
  // Two parents give Poetry two paths, so the index fields for several paths are filled as well.
  poetry->PolyParents = {art, science};

  const datamodel::Mask& mask = *dm->Tables.ByName("obj")->Masks.front();
  auto obj = newObject(&mask, 1);
  auto p = std::make_shared<pool::Pool>();
  p->Id = 7;
  p->Name.Set("de-DE", "Bücher");
  p->Name.Set("en-US", "Books");
  obj->Pool = p;
  auto tag = std::make_shared<object::ObjectTag>();
  tag->TagId = 3;
  obj->Tags.push_back(tag);
  // Keyed by column name. A new column of obj needs an entry here or a branch in the loop below;
  // otherwise it gets no value, which the check on the rendered document is there to notice.
  const std::map<std::string, std::string, std::less<>> raws = {
      {"c_boolean", "true"},
      {"c_number", "42"},
      {"c_integer_2", "1250"},
      {"c_string", R"("ABC-1")"},
      {"c_text", R"("Ein Haus am See")"},
      {"c_text_oneline", R"("Zeile")"},
      {"c_text_l10n", R"({"de-DE":"Haus","en-US":"House"})"},
      {"c_text_l10n_oneline", R"({"de-DE":"Dach","en-US":"Roof"})"},
      {"c_date", R"({"value":"2021-03-04"})"},
      {"c_datetime", R"({"value":"2021-03-04T10:11:12+01:00"})"},
      {"c_daterange", R"({"from":"2020","to":"2021-06","text":{"de-DE":"lange","en-US":"long"}})"},
      {"geo", R"({"lat":52,"label":"Mitte","when":{"value":"2021-01-01"},)"
              R"("names":{"de-DE":"Berlin","en-US":"Berlin"}})"},
  };
  for (const auto& f : mask.Fields) {
    const datamodel::Column& c = *f->Column;
    if (auto it = raws.find(c.Name); it != raws.end()) {
      obj->Record->push_back(posted(*f, obj.get(), it->second));
    } else if (c.Name == "place") {
      obj->Record->push_back(link(*f, berlin));
    } else if (c.Name == "poly") {
      obj->Record->push_back(link(*f, poetry));
    } else if (c.Type == "nested") {
      auto rows = object::NewValue(&mask, *f);
      // Two rows, each with a text, a date given to the month, a link and one row of the inner
      // table. The numbered fields follow the column order of rows: 0 note, 1 day, 2 place, 3
      // deep.
      for (const char* note : {"erste", "zweite"}) {
        const datamodel::Mask& sub = *f->SubMask;
        auto row = std::make_shared<object::Record>();
        row->push_back(posted(*sub.Fields[0], obj.get(), std::string("\"") + note + "\""));
        row->push_back(posted(*sub.Fields[1], obj.get(), R"({"value":"2021-05"})"));
        row->push_back(link(*sub.Fields[2], europe));
        auto deep = object::NewValue(&sub, *sub.Fields[3]);
        const datamodel::Field& word = *sub.Fields[3]->SubMask->Fields.front();
        deep->Nested.push_back(
            std::make_shared<object::Record>(object::Record{posted(word, obj.get(), R"("w")")}));
        row->push_back(deep);
        rows->Nested.push_back(row);
      }
      obj->Record->push_back(rows);
    } else if (c.Type == "reverse") {
      auto rev = object::NewValue(&mask, *f);
      // The reverse object belongs to the table other but is made with the sub-mask of the reverse
      // field, whose first field is the label.
      auto back = newObject(f->SubMask.get(), 31);
      back->TableApiId = dm->Tables.ByName("other")->ApiId;
      back->Record->push_back(posted(*f->SubMask->Fields.front(), back.get(), R"("Notiz")"));
      rev->ReverseNested.push_back(back);
      obj->Record->push_back(rev);
    }
    // Files are not rendered into the document yet; the column stays empty.
  }

  auto es = NewObjectIndex(ctx);
  ASSERT_NE(es, nullptr);
  auto paths = [&] {
    // Asks the engine anew on each call, so the same lambda gives the state before and after the
    // documents are indexed.
    const auto got = es->Request(Context(), "GET", "/objects/_mapping", "");
    EXPECT_EQ(got.status, 200) << got.body;
    std::set<std::string> out;
    MappingPaths(json::ParseStrict(got.body).at("objects").at("mappings"), "", out);
    return out;
  };
  const std::set<std::string> before = paths();

  vcontext::Output out = vcontext::OutputIndex(ctx);
  // Both database languages are set for the standard texts, the data and the search, so that the
  // fields of each language get values and not just those of one.
  out.StandardLangs = bc->DatabaseLanguages;
  out.PrefLang.Data = bc->DatabaseLanguages;
  out.PrefLang.Search = bc->DatabaseLanguages;
  out.PrefLang.Frontend = {loca::LanguageTag::Make("de-DE")};
  out.ObjectIdMaskfilter = 1;
  std::string docs;
  // Science is not indexed on its own; it takes part as a parent of Poetry. The two kinds of
  // hierarchy are each covered by a child and a parent.
  for (const auto& o : {obj, europe, berlin, art, poetry}) {
    const bj::object rendered = object::IndexDocument(ctx, *o, out);
    if (o == obj) {  // the fixture reaches the document: every value is in it
      const bj::object& level = rendered.at("obj").as_object();
      for (const auto& f : mask.Fields) {
        if (f->Column->Type == "files") continue;
        EXPECT_TRUE(level.contains(f->Column->ApiName)) << f->Column->ApiName;
      }
      // The four inner fields declared for geo. If one were dropped while rendering, its mapping
      // would go untested without a sign.
      EXPECT_EQ(level.at("geo").at("custom").as_object().size(), 4u)
          << json::Write(level.at("geo"));
    }
    const std::string doc = object::EncodeIndexDocument(rendered);
    const std::string id = object::ElasticsearchID(*o, *o->GetMask());
    const auto put = es->Request(Context(), "PUT", "/objects/_doc/" + id, doc);
    // Stops at the first refused document, as one that isn't indexed can't extend the mapping and
    // would make the comparison below meaningless.
    ASSERT_LT(put.status, 300) << id << ": " << put.body << "\n" << doc;
    docs += "\n" + doc;
  }
  std::string added;
  // Looks in one direction: a path that exists now but not before was mapped by the engine itself.
  // The paths are collected in a string, so the failure names them, followed by the documents that
  // were sent.
  for (const std::string& path : paths()) {
    if (!before.contains(path)) added += "\n  " + path;
  }
  EXPECT_EQ(added, "") << docs;
}

}  // namespace
}  // namespace vyro::search
