// The data model page: versions, tables, columns, search fields, aliases,
// index mapping and mask fields.
#include "server/inspectapi/datamodel.h"

#include <algorithm>

#include <boost/core/demangle.hpp>
#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/mapping_fields.h"
#include "api/datamodel/mask_api.h"
#include "api/datamodel/store.h"
#include "api/indexer/field_mapping.h"
#include "api/search/request.h"
#include "api/search/search_field.h"
#include "base/error.h"
#include "base/numbers.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "record/record.h"
#include "rowsmith/value.h"

namespace vyro::inspectapi {

namespace {

// The search compiler's name of the field's kind: its class name without
// namespaces.
std::string KindName(const search::SearchField& f) {
  // typeid on the reference names the concrete field class, and demangling turns the compiler's
  // symbol into readable text with its namespaces.
  std::string name = boost::core::demangle(typeid(f).name());
  const size_t colon = name.rfind("::");
  // For a::b::C the last separator is at 4, so the text from 6 on, C, is returned; a name without
  // a namespace is returned whole.
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// A column without a stored API name shows the one computed from it, so the page has a name in
// both cases. OtherTableId is tested for presence, not for its value: an absent one becomes null.
boost::json::object ColumnJson(const datamodel::Column& c) {
  return {{"Id", c.Id},
          {"ApiId", c.ApiId},
          {"Name", c.Name},
          {"ApiName", c.ApiName.empty() ? datamodel::CompileApiName(c) : c.ApiName},
          {"Type", c.Type},
          {"OtherTableId", c.OtherTableId ? boost::json::value(*c.OtherTableId) : nullptr}};
}

// A field may have no column; then both Column and Type are null instead of being read through the
// null pointer. The mask page adds a Depth to this object for each field it visits.
boost::json::object FieldJson(const datamodel::Field& f) {
  boost::json::object o{{"Id", f.Id},
                        {"FullApiName", f.FullApiName()},
                        {"Splitter", f.Splitter},
                        {"Column", f.Column != nullptr ? boost::json::value(f.Column->Name) : nullptr},
                        {"Type", f.Column != nullptr ? boost::json::value(f.Column->Type) : nullptr},
                        {"SearchExpert", f.SearchExpert},
                        {"SearchFulltext", f.SearchFulltext},
                        {"SearchFacet", f.SearchFacet}};
  o["LinkParent"] = f.LinkMaskParentField != nullptr
                        ? boost::json::value(f.LinkMaskParentField->FullApiName())
                        : nullptr;
  return o;
}

// Lists the masks the table holds at the time of the call. The table page calls this after the two
// generated masks were put in front, the list of tables before that, so only the former shows
// them.
boost::json::object TableJson(const datamodel::Table& t) {
  boost::json::array masks;
  for (const auto& m : t.Masks) masks.push_back({{"ApiId", m->ApiId}, {"Name", m->Name}});
  return {{"Id", t.Id}, {"ApiId", t.ApiId}, {"Name", t.Name}, {"Masks", std::move(masks)}};
}

// A version row without its tables.
struct ModelRow {
  int64_t Id = 0;
  int64_t Version = 0;
  int64_t BasedOnVersion = 0;
  rowsmith::Time CreatedAt{};
  // Empty when the column is NULL, which a plain time could not express.
  std::optional<rowsmith::Time> CommittedAt;

  // Ties each member to its output name and its column. The version list both fills the rows from
  // the query and encodes them through this description, so a new column belongs here and in the
  // SELECT.
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Id", &ModelRow::Id).Column("id"),
                            Field("Version", &ModelRow::Version).Column("version"),
                            Field("BasedOnVersion", &ModelRow::BasedOnVersion).Column("based_on_version"),
                            Field("CreatedAt", &ModelRow::CreatedAt).Column("created_at"),
                            Field("CommittedAt", &ModelRow::CommittedAt).Column("committed_at"));
  }
};

// Writes the same five keys as an encoded ModelRow, but from a fully loaded model, so a version
// looks alike in the list and on the deeper pages.
boost::json::object ModelJson(const datamodel::Datamodel& m) {
  auto time = [](const std::optional<datamodel::Datamodel::Time>& t) -> boost::json::value {
    if (!t) return nullptr;
    return json::Encode(*t);
  };
  return {{"Id", m.Id},
          {"Version", m.Version},
          {"BasedOnVersion", m.BasedOnVersion},
          {"CreatedAt", json::Encode(m.CreatedAt)},
          {"CommittedAt", time(m.CommittedAt)}};
}

// Sorts plain pointers, so the model's own table order stays as it was. The pointers are used only
// within this call, while the model still owns the tables.
boost::json::array SortedTables(const datamodel::Datamodel& m) {
  std::vector<const datamodel::Table*> tables;
  for (const auto& t : m.Tables) tables.push_back(t.get());
  std::sort(tables.begin(), tables.end(),
            [](const auto* a, const auto* b) { return a->Name < b->Name; });
  boost::json::array out;
  for (const auto* t : tables) out.push_back(TableJson(*t));
  return out;
}

}  // namespace

// The number of path parts given decides the page: none lists the versions, one the tables, two a
// table, three a mask. Each level returns before the work of the next one starts, and the deeper
// levels build on the model loaded on the way.
Page ApiDumpDatamodel(const global::Context& ctx, database::Tx* tx, const base::UrlValues&,
                      const std::string& path0, const std::string& path1,
                      const std::string& path2) {
  if (path0.empty()) {
    // The list needs only the row data, so no model is loaded for it; the newest id comes first.
    std::vector<ModelRow> rows;
    tx->Query(rows,
              R"(SELECT "id", "version", "based_on_version", "created_at", "committed_at" )"
              R"(FROM "datamodel" ORDER BY "id" DESC)");
    boost::json::array list;
    for (const auto& r : rows) list.push_back(json::Encode(r));
    return {"datamodel", {{"Datamodels", std::move(list)}}};
  }
  // -2 is no version the loader knows: refuse it by name before loading.
  const int64_t version = base::GetInt(path0, -2);
  // So -1 and 7 go on to the load, while 0, -5 and a text that is no number, which becomes -2, end
  // here.
  if (version != -1 && version <= 0) {
    throw base::Error("Datamodel: version " + path0 + " is neither -1 (HEAD) nor a positive id");
  }
  // Keeps the model alive until the page is built: the table, its columns and its fields are
  // reached below through plain pointers and references into it.
  std::shared_ptr<datamodel::Datamodel> model = datamodel::LoadById(*tx, version);
  if (path1.empty()) {
    return {"tables", {{"Datamodel", ModelJson(*model)}, {"SortedTables", SortedTables(*model)}}};
  }
  datamodel::Table* table = model->TableByName(path1);
  // The generated masks in front, in this request's copy only.
  auto all = table->allFieldsMaskInternal(nullptr, false);
  auto withSystem = table->allFieldsMaskInternal(nullptr, true);
  // The order matters: the mask search below takes the first match, so a generated mask wins over
  // a stored one of the same name.
  table->Masks.insert(table->Masks.begin(), {all, withSystem});

  if (!path2.empty()) {
    for (const auto& m : table->Masks) {
      boost::json::array fields, withLinked;
      // Returning kContinue lets the walk run through to its end. The depth is stored with each
      // field because the list itself is flat and would otherwise lose the nesting.
      m->CrawlFields([&](const datamodel::Field& f, int64_t depth) {
        boost::json::object o = FieldJson(f);
        o["Depth"] = depth;
        fields.push_back(std::move(o));
        return datamodel::Walk::kContinue;
      });
      // The second walk builds its own list with the same keys, so the page can set the fields
      // with and without linked ones side by side.
      m->CrawlFieldsWithLinked([&](const datamodel::Field& f, int64_t depth) {
        boost::json::object o = FieldJson(f);
        o["Depth"] = depth;
        withLinked.push_back(std::move(o));
        return datamodel::Walk::kContinue;
      });
      if (m->Name != path2) continue;
      return {"mask",
              {{"Mask", {{"ApiId", m->ApiId}, {"Name", m->Name}, {"Table", table->Name}}},
               {"MaskAPI", json::Encode(m->objectToApiInternal({.Name = m->Name}, false))},
               {"Fields", std::move(fields)},
               {"FieldsWithLinked", std::move(withLinked)}}};
    }
    // An unknown mask name ends in an error, so the table page below is built only when path2 is
    // empty.
    throw base::Error("Mask: " + path2 + " not found in ");
  }

  boost::json::array columns;
  table->CrawlColumns([&](datamodel::Column& c, int64_t depth) {
    boost::json::object o{{"Column", ColumnJson(c)}, {"Depth", depth}};
    columns.push_back(std::move(o));
  });

  const search::SearchFields& fields = search::CompileSearchFields(*table);
  std::vector<std::string> names = fields.Names();
  // Sorted so that the page lists the search fields in the same order on each load, whatever order
  // Names() gives.
  std::sort(names.begin(), names.end());
  boost::json::array searchFields;
  // Index names are asked for with default options, since a page request carries no language
  // choice.
  const search::SearchOpts noLanguages;
  for (const std::string& n : names) {
    const search::SearchField* f = fields.Find(n);
    if (f == nullptr) continue;
    boost::json::array kinds;
    for (const std::string& k : search::CompileQueryTypes(*f)) kinds.push_back(boost::json::value(k));
    searchFields.push_back({{"APIname", f->APIname()},
                            {"IndexName", f->IndexName(noLanguages)},
                            {"FieldType", KindName(*f)},
                            {"QueryTypes", std::move(kinds)}});
  }

  const datamodel::Mask& allFields = table->AllFieldsMask();
  const indexer::FieldMappingMap mapping = datamodel::ElasticMappingForMask(ctx, allFields);
  boost::json::object mappingFields;
  for (const auto& [name, mf] : allFields.CompileMappingFields()) {
    // Either column pointer may be null, and the page then gets null for its name.
    mappingFields[name] = {
        {"MappingApiName", mf.MappingApiName},
        {"FieldApiName", mf.FieldApiName},
        {"Column", mf.Column != nullptr ? boost::json::value(mf.Column->Name) : nullptr},
        {"LinkedObjectColumn", mf.LinkedObjectColumn != nullptr
                                   ? boost::json::value(mf.LinkedObjectColumn->Name)
                                   : nullptr},
        {"Import", mf.Import},
        {"Export", mf.Export},
        {"SubField", mf.SubField}};
  }

  // The aliases of the committed data model, resolved for a number and a
  // text with the fields of a search over every object type.
  search::SearchRequest request;
  // This overload gets the context and not the loaded model, so the aliases do not change with the
  // version chosen in path0. It fills RequestFields, which the check below needs; without aliases
  // the page gets an empty list.
  search::CompileSearchFields(ctx, request);
  boost::json::array aliases;
  if (request.RequestFields != nullptr && request.RequestFields->Aliases != nullptr) {
    // A double and a string, because an alias may resolve to different fields depending on the
    // kind of value searched for. Both stay alive for the whole loop, as the resolver is given
    // their addresses.
    const boost::json::value number(1234.0);
    const boost::json::value text("sample text");
    // Each alias is resolved twice against the same fields, once per sample value, and the two
    // results are kept apart.
    for (const auto& [name, resolve] : *request.RequestFields->Aliases) {
      boost::json::array numberFields, stringFields;
      for (const std::string& f : resolve(ctx, request.RequestFields->Fields, &number))
        numberFields.push_back(boost::json::value(f));
      for (const std::string& f : resolve(ctx, request.RequestFields->Fields, &text))
        stringFields.push_back(boost::json::value(f));
      aliases.push_back({{"Field", name},
                         {"NumberFields", std::move(numberFields)},
                         {"StringFields", std::move(stringFields)}});
    }
  }
  return {"table",
          {{"Table", TableJson(*table)},
           {"Columns", std::move(columns)},
           {"Datamodel", ModelJson(*model)},
           {"SearchFields", std::move(searchFields)},
           {"AliasFields", std::move(aliases)},
           {"ElasticMapping", json::Encode(mapping)},
           {"MappingFields", std::move(mappingFields)}}};
}

}  // namespace vyro::inspectapi
