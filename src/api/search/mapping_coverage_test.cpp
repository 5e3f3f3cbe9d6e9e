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
#include "api/search/search_field.h"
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
  AddColumn(poly, "name", "text_l10n", 21);
  int64_t id = 31;
  for (const char* type :
       {"boolean", "number", "integer.2", "string", "text", "text_oneline", "text_l10n",
        "text_l10n_oneline", "date", "datetime", "daterange", "files"}) {
    std::string name = type;
    std::replace(name.begin(), name.end(), '.', '_');
    AddColumn(obj, "c_" + name, type, id++);
  }
  AddColumn(obj, "geo", "custom:base.geo.point", id++).CustomMappings = {
      {"lat", "number"}, {"label", "text"}, {"when", "date"}, {"names", "text_l10n"}};
  AddLink(obj, "place", place, id++);
  AddLink(obj, "poly", poly, id++);
  datamodel::Table& rows = AddNested(obj, "rows", id++, 5);
  AddColumn(rows, "note", "text", id++);
  AddColumn(rows, "day", "date", id++);
  AddLink(rows, "place", place, id++);
  datamodel::Table& deep = AddNested(rows, "deep", id++, 6);
  AddColumn(deep, "word", "string", id++);
  datamodel::Column& back = AddLink(other, "obj", obj, id++);
  AddReverse(obj, back, id++);

  datamodel::Mask& placeMask = AddMask(place, "place", 901, true);
  AddField(placeMask, *place.ColumnByName("name"));
  datamodel::Mask& polyMask = AddMask(poly, "poly", 902, true);
  AddField(polyMask, *poly.ColumnByName("name"));
  datamodel::Mask& objMask = AddMask(obj, "standard", 903, true);
  AddField(objMask, *obj.ColumnByName("c_text"));
  AddField(objMask, *obj.ColumnByName("place")).LinkMask = &placeMask;
  AddField(objMask, *obj.ColumnByName("poly")).LinkMask = &polyMask;
  AddMask(other, "other", 904, true);
  dm->Enrich(Context());
  return dm;
}

// The field names of an engine query or sort with what they are used for.
enum class Use { kTerm, kWildcard, kExists, kRange, kText, kSort, kAgg, kNested };
const char* UseName(Use u) {
  static const char* const names[] = {"term", "wildcard", "exists",      "range",
                                      "text", "sort",     "aggregation", "nested"};
  return names[static_cast<int>(u)];
}

void NamesOf(const bj::value& v, std::multimap<std::string, Use>& out) {
  if (v.is_array()) {
    for (const auto& e : v.as_array()) NamesOf(e, out);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [key, inner] : v.as_object()) {
    static const std::map<std::string, Use, std::less<>> kByField = {
        {"term", Use::kTerm},   {"terms", Use::kTerm},        {"range", Use::kRange},
        {"match", Use::kText},  {"match_phrase", Use::kText}, {"intervals", Use::kText},
        {"prefix", Use::kText}, {"wildcard", Use::kTerm},
    };
    if (auto it = kByField.find(key); it != kByField.end() && inner.is_object()) {
      for (const auto& [field, _] : inner.as_object()) out.emplace(std::string(field), it->second);
      continue;
    }
    if (key == "exists" && inner.is_object()) {
      out.emplace(std::string(inner.at("field").as_string()), Use::kExists);
      continue;
    }
    if (key == "nested" && inner.is_object()) {
      out.emplace(std::string(inner.at("path").as_string()), Use::kNested);
      NamesOf(inner.at("query"), out);
      continue;
    }
    NamesOf(inner, out);
  }
}

bool Fits(Use use, const std::string& type, const indexer::FieldCaps& caps) {
  switch (use) {
    case Use::kText:
      return type == "text";
    case Use::kTerm:
      return type != "text" && type != "object" && type != "nested" && caps.Searchable;
    case Use::kWildcard:  // on the terms of a keyword, or of an analysed text
      return type == "keyword" || type == "text";
    case Use::kExists:
      return true;
    case Use::kRange:
      return type == "date" || type == "long" || type == "double" || type == "date_range" ||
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
  MappingCoverage() {
    old_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  }
  ~MappingCoverage() override { global::G().Config.Vyro.Resources = old_; }
  std::string old_;
  base::test::TempDir dir_;
};

TEST_F(MappingCoverage, EveryAddressedNameExistsWithAFittingType) {
  auto dm = EveryColumnType();
  baseconfig::BaseConfig bc;
  for (const char* code : {"de-DE", "en-US"}) {
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Parse(code);
    bc.DatabaseLanguages.push_back(l);
  }
  const Context ctx =
      datamodel::ContextCurrent(Context(), dm).WithValue(baseconfig::kBaseConfigKey, std::move(bc));

  indexer::ElasticClientSettings s;
  s.Addresses = {"embedded:" + dir_.path().string()};
  auto es = indexer::NewClient(Context(), s);
  std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json");
  const bj::object create{{"settings", json::ParseStrict(base::test::ReadAll(in))},
                          {"mappings", json::Encode(datamodel::ObjectMappings(ctx))}};
  const auto created = es->Request(Context(), "PUT", "/objects", json::Write(create));
  ASSERT_EQ(created.status, 200) << created.body;
  const indexer::FieldCapsContainer caps = es->GetCapFields("objects");

  const SearchOpts opts{{"de-DE", "en-US"}, {"de-DE"}};
  std::vector<std::string> missing;
  size_t checked = 0;
  for (const auto& table : dm->Tables) {
    if (table->Name.find("__") != std::string::npos) continue;  // nested tables
    const SearchFields& fields = CompileSearchFields(*table);
    for (const std::string& api : fields.Names()) {
      if (api == "_score") continue;  // the engine's own
      const SearchField& f = *fields.Find(api);
      std::multimap<std::string, Use> names;
      auto run = [&](QueryType kind, auto&& fn) {
        if (!f.FieldAllowed(kind)) return;
        try {
          fn();
        } catch (const std::exception& e) {
          // Boolean and number fields admit every kind and refuse some of
          // them when asked; an entire nested table takes no values.
          const std::string what = e.what();
          if (what.find("not allowed in context") == std::string::npos &&
              what.find("on an entire nested") == std::string::npos) {
            ADD_FAILURE() << api << " " << String(kind) << ": " << what;
          }
        }
      };
      run(QueryType::QUERY_IN, [&] {
        NamesOf(f.ExistsQuery(opts)->Source(), names);
        NamesOf(f.InQuery(opts, {bj::value("x")})->Source(), names);
      });
      run(QueryType::QUERY_RANGE, [&] {
        SearchObject e{.From = bj::value("2020-01-01"), .To = bj::value("2021-01-01")};
        NamesOf(f.RangeQuery(opts, e)->Source(), names);
      });
      run(QueryType::QUERY_CHANGELOG_RANGE, [&] {
        SearchObject e{.From = bj::value("2020-01-01"),
                       .User = 1,
                       .Operation = "INSERT",
                       .Comment = "late",
                       .Query = "match"};
        NamesOf(f.ChangelogRangeQuery(ctx, opts, e)->Source(), names);
      });
      run(QueryType::QUERY_MATCH, [&] {
        NamesOf(f.TextQuery(ctx, opts, {.Query = "match", .String = "x"})->Source(), names);
        NamesOf(f.TextQuery(ctx, opts, {.Query = "exact", .String = "x"})->Source(), names);
      });
      run(QueryType::SORT, [&] {
        for (const auto& sort : f.Sorter(opts, {.Field = api})) {
          const bj::value source = sort->Source();
          for (const auto& [name, _] : source.as_object()) names.emplace(name, Use::kSort);
        }
      });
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
  ASSERT_GT(checked, 1000u);  // the walk reached the fields

  // A document of the model leaves nothing to dynamic mapping: the mapping
  // is the same after it was indexed. (Built by hand in the shape of the
  // object index documents. The embedded engine maps range fields but
  // does not index their values yet, so ".date_range" is left out.)
  const auto before = es->Request(Context(), "GET", "/objects/_mapping", "");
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
        "c_date": {"date": {"from": "2021-01-01", "to": "2021-01-01", "from_to": "2021-01-01",
                            "range": "2021-01-01"},
                   "date_from": "2021-01-01", "date_to": "2021-01-01"},
        "c_files": [{"_id": 9, "class": "image", "extension": "jpg", "filesize": 10,
          "name": "a.jpg", "original_filename": "a.jpg", "upload_user": {"user": {"_id": 1}},
          "technical_metadata": {"width": 10, "height": 20, "aspect_ratio": 0.5,
            "date_time_original:index": {"date_from": "2020-05-01"}},
          "date_uploaded:index": {"date": {"from": "2021-01-01"}}}],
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
  ASSERT_LT(indexed.status, 300) << indexed.body;
  const auto after = es->Request(Context(), "GET", "/objects/_mapping", "");
  EXPECT_EQ(json::ParseStrict(after.body), json::ParseStrict(before.body));

  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  std::string list;
  for (const auto& m : missing) list += "\n  " + m;
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << checked << " names:" << list;
}

}  // namespace
}  // namespace vyro::search
