/*
 * Compiles a mask into a map of dotted names to the values that metadata can be read from or
 * written to. The object's own system entries go in first, then CrawlFieldsWithLinked walks the
 * fields, their sub-masks and the linked masks, and MapSupport decides by column type what each
 * field gives. Each entry passes through Add, which keys it by its own name.
 */
#include "api/datamodel/mapping_fields.h"

#include <utility>

#include "api/datamodel/types/types.h"

namespace vyro::datamodel {

namespace {

struct Support {
  bool import, exportable;
};

// Whether the column type gives an entry, and for which directions.
std::optional<Support> MapSupport(std::string_view type) {
  if (type == "text" || type == "text_oneline" || type == "string" || type == "text_l10n" ||
      type == "text_l10n_oneline" || type == "boolean" || type == "number" || type == "integer.2" ||
      type == "date" || type == "datetime") {
    return Support{true, true};
  }
  // Exported only. Types outside both lists give no entry here; a nested column, for example, has
  // none of its own, yet the crawl still reaches the fields below it.
  if (type == "daterange" || type == "files" || type == "link") return Support{false, true};
  return std::nullopt;
}

void Add(MappingFields& out, MappingField f) {
  // The key needs its own copy because f, with the name inside it, is moved into the map.
  std::string name = f.MappingApiName;
  out.insert_or_assign(std::move(name), std::move(f));
}

// The export-only entries of an object's standard texts and system id.
void AddSystem(MappingFields& out, const Table& t, const std::string& prefix,
               const Column* linked) {
  // Both columns come from t, for a linked object too; there only the prefix and the linked column
  // differ, as in "book.place._standard.1.text".
  const Column* standard = t.Columns.BySystemApiName("_standard");
  const Column* id = t.Columns.BySystemApiName("_system_object_id");
  for (const char* level : {"_standard.1.text", "_standard.2.text", "_standard.3.text"}) {
    Add(out, {&t, standard, linked, prefix + level, "", false, true, ""});
  }
  Add(out, {&t, id, linked, prefix + "_system_object_id", "", false, true, ""});
}

}  // namespace

MappingFields Mask::CompileMappingFields() const {
  MappingFields out;
  const datamodel::Table& t = *Table;
  AddSystem(out, t, "", nullptr);
  CrawlFieldsWithLinked([&](const Field& x, int64_t) {
    if (x.Splitter || x.Column == nullptr) return Walk::kContinue;
    const Column* c = x.Column;
    // Set only on fields met inside a link mask, where the link's column becomes the root:
    // "book.place.place.name" has the root "place".
    const Column* linked =
        x.LinkMaskParentField != nullptr ? x.LinkMaskParentField->Column : nullptr;
    const std::string name = x.FullApiName();
    if (auto s = MapSupport(c->Type)) {
      Add(out, {&t, c, linked, name, name, s->import, s->exportable, ""});
      if (c->Type == "link") AddSystem(out, t, name + ".", c);
    } else if (types::IsCustom(c->Type)) {
      Add(out, {&t, c, linked, name, name, true, true, ""});
      Add(out, {&t, c, linked, name + "._standard", name, false, true, "_standard"});
      // Sub-values keep the whole field's name as FieldApiName. One whose type MapSupport does not
      // know, such as "nested", is left out.
      for (const auto& [sub, subType] : c->CustomMappings) {
        if (auto s = MapSupport(subType)) {
          Add(out, {&t, c, linked, name + "." + sub, name, s->import, s->exportable, sub});
        }
      }
    }
    return Walk::kContinue;
  });
  return out;
}

}  // namespace vyro::datamodel
