// The compile of a table's search fields and of a request's.
#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/objecttype/objecttype.h"
#include "api/search/fields.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"

namespace vyro::search {
namespace {

// Crawls the table's own fields and those shown through links. Splitters and fields without a
// column are skipped. The entries are made with the address of the table's field, so the result
// belongs with a table that stays alive, as it does in the table's own cache.
SearchFields buildTable(const datamodel::Table& table) {
  SearchFields out;
  bool linkedAsset = false;
  const bool anyHierarchical = table.AnyHierarchical();
  table.AllFieldsMaskWithSystemColumns().CrawlFieldsWithLinked([&](const datamodel::Field& f,
                                                                   int64_t depth) {
    if (f.Splitter || f.Column == nullptr) return datamodel::Walk::kContinue;
    const std::string& type = f.Column->Type;
    if (f.LinkMaskParentField != nullptr) {
      // Shown through a link: searched through the link's own fields.
      if ((type == "files" || type == "link") && f.StandardUxoOrder > 0) linkedAsset = true;
      return datamodel::Walk::kContinue;
    }
    if (type == "files") linkedAsset = true;
    const std::string name = f.FullApiName();
    out.Append(newByType(type, name, nullptr, Borrow(&f)));
    // Only top-level fields that are not system columns get this second entry, and it takes part
    // in "in" queries alone.
    if (depth == 0 && !f.Column->IsSystemColumn && anyHierarchical) {
      out.Append({newSystemField(name + ":inherited", nullptr, Borrow(&f), {QueryType::QUERY_IN})});
    }
    return datamodel::Walk::kContinue;
  });
  // The crawl merely sets a flag, so the asset fields are added once, however many file or link
  // fields asked for them.
  if (linkedAsset) {
    SearchFieldList asset;
    appendFileField(asset, "_linked._asset", nullptr, nullptr, true);
    out.Append(asset);
  }
  return out;
}

// B + "_system_object_id" for a number, else B + "_standard.<n>.text".
FieldNameAliasesFunc linkAlias(std::string base) {
  return [base = std::move(base)](const global::Context&, const SearchFields&,
                                  const boost::json::value* value) -> std::vector<std::string> {
    // No value at all is treated like text and gives the three standard texts. With the base
    // "book.author." a number gives "book.author._system_object_id".
    if (value != nullptr && value->is_number()) return {base + "_system_object_id"};
    return {base + "_standard.1.text", base + "_standard.2.text", base + "_standard.3.text"};
  };
}

FieldNameAliases buildAliases(const datamodel::Datamodel& dm) {
  FieldNameAliases out;
  dm.CrawlFields([&](const datamodel::Mask&, const datamodel::Field& f, int64_t) {
    if (!f.Splitter && f.Column != nullptr && f.Column->Type == "link") {
      // Keyed by the short name: when two link fields share one, the field crawled later replaces
      // the earlier.
      out.insert_or_assign(f.FullApiNameShort(), linkAlias(f.FullApiName() + "."));
    }
    return datamodel::Walk::kContinue;
  });
  return out;
}

using AliasesPtr = std::shared_ptr<const FieldNameAliases>;

}  // namespace

const SearchFields& CompileSearchFields(const datamodel::Table& table) {
  return table.CacheSearchFields.Get<SearchFields>([&] { return buildTable(table); });
}

// An empty objecttypes means all types, and is then filled with their table names for the caller;
// a list that was given stays as it is. An unknown name fails the whole call.
RequestSearchFields CompileRequestSearchFields(const global::Context& ctx,
                                               std::vector<std::string>& objecttypes) {
  const auto& list = ctx.Get(objecttype::kObjecttypeListKey);
  std::vector<const datamodel::Table*> tables;
  if (!objecttypes.empty()) {
    tables.reserve(objecttypes.size());
    for (const auto& name : objecttypes) {
      const auto ot = list.ByName(name);
      if (ot == nullptr) throw base::Error(base::Sprintf("Unable to find objecttype: %q", name));
      tables.push_back(ot->Table);
    }
  } else {
    tables.reserve(list.size());
    objecttypes.reserve(list.size());
    for (const auto& ot : list) {
      if (ot->Table == nullptr) {
        throw base::Panic(base::Sprintf("Objecttype %d has no table", ot->ApiId));
      }
      tables.push_back(ot->Table);
      objecttypes.push_back(ot->Table->Name);
    }
  }
  RequestSearchFields out;
  // Shares ownership of the object type list, so that the tables behind the compiled fields last
  // as long as the result.
  out.Keep = ctx.FindShared(objecttype::kObjecttypeListKey);
  std::vector<const SearchFields*> compiled;
  compiled.reserve(tables.size());
  size_t total = 0;
  for (const datamodel::Table* t : tables) {
    // Pointers suffice, since CompileSearchFields returns a reference into the table's cache.
    // Compiling everything before merging gives the total to reserve: tables of 30 and 50 fields
    // reserve 80.
    compiled.push_back(&CompileSearchFields(*t));
    total += compiled.back()->size();
  }
  out.Fields.reserve(total);
  for (const SearchFields* f : compiled) out.Fields.Merge(*f);
  const auto& dm = ctx.Get(datamodel::kCurrentKey);
  // Built from the whole datamodel, not just the chosen tables, so that requests can share one map
  // through the pointer.
  out.Aliases = dm.FieldNameAliasesCache.Get<AliasesPtr>(
      [&] { return std::make_shared<const FieldNameAliases>(buildAliases(dm)); });
  return out;
}

}  // namespace vyro::search
