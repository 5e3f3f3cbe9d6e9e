// The localization document of a version: the keys of its items and the
// reading and writing of their texts.
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "base/sprintf.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::datamodel {

namespace {

// A missing mask or table gives 0, so a key can be built for an incomplete model too.
int64_t TableApiId(const Mask* m) {
  return m != nullptr && m->Table != nullptr ? m->Table->ApiId : 0;
}

// Builds the part of the key that both hints of a field share; it ends with a dot, so the caller
// appends just the hint's name. Column 21 in a sub-mask of table 2, reached from the mask standard
// of table 1, gives mask.1.standard.2.mask_1.field.21. with its final dot.
std::string FieldKey(const Field& f) {
  const std::vector<const Field*> path = f.Path();
  const Mask* top = f.Mask != nullptr ? f.Mask->TopMask() : nullptr;
  std::string key =
      base::Sprintf("mask.%d.%s.%d", TableApiId(top), top ? top->Name : "", TableApiId(f.Mask));
  std::vector<std::string> parts;
  // The last entry of the path is the field itself and is left out, so a field directly in the top
  // mask adds no mask part.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    parts.push_back(base::Sprintf("mask_%d", TableApiId(path[i]->Mask)));
  }
  const Column* c = f.Column;
  const std::string type = c != nullptr ? c->Type : "";
  auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "." : "") + list[i];
    return out;
  };
  if (type == "nested" || type == "reverse" || type == "reverse_hierarchical") {
    // No "." between the table id and the list here: the stored keys were
    // made so, and the texts are found by them.
    parts.push_back("");
    // The empty part just added supplies the dot that the key lacks when there are no mask parts:
    // the list joins to .linked-table. With an outer mask it doubles the dot instead, as in
    // mask.1.standard.2mask_1..linked-table.5.
    parts.push_back(type == "nested" ? "linked-table" : "reverse-linked-table");
    // Nested and reverse fields are identified by the other table's id, plain and link fields by
    // the id of their column.
    const int64_t target = c->OtherTable != nullptr ? c->OtherTable->ApiId : 0;
    return key + join(parts) + base::Sprintf(".%d.", target);
  }
  parts.push_back(type == "link" ? "link" : "field");
  return key + "." + join(parts) + base::Sprintf(".%d.", c != nullptr ? c->ApiId : 0);
}

// The text of a field that a key names.
loca::LocaValue& FieldText(Field& f, std::string_view key) {
  // A splitter has a single text, so the key needs no look. For other fields the ending of the key
  // decides between the two hints.
  if (f.Splitter) return f.SplitterNameLocalized;
  if (key.ends_with("output_user_hint")) return f.OutputUserHint;
  return f.EditUserHint;
}

void AddFields(std::map<std::string, loca::LocaValue*, std::less<>>& items, const Mask& m) {
  for (const auto& f : m.Fields) {
    for (std::string& key : f->LocaApiNames()) {
      // The text must be chosen before the key is moved into the map, because FieldText still
      // reads the key.
      loca::LocaValue& text = FieldText(*f, key);
      items[std::move(key)] = &text;
    }
    if (f->SubMask) AddFields(items, *f->SubMask);
  }
}

}  // namespace

std::string Table::LocaApiName() const { return base::Sprintf("schema.%s.name", Name); }

// A nested column is named after its table. A reverse column adds the API id of the link behind
// it, which keeps two links from the same other table apart.
std::string Column::LocaApiName() const {
  const std::string table = table_ != nullptr ? table_->Name : "";
  const std::string other = OtherTable != nullptr ? OtherTable->Name : "";
  if (Type == "nested") return base::Sprintf("schema.%s.column.%s", table, other);
  if (Type == "reverse") {
    return base::Sprintf("schema.%s.column.reverse:%s.%d", table, other,
                         OtherColumn != nullptr ? OtherColumn->ApiId : 0);
  }
  if (Type == "reverse_hierarchical") {
    return base::Sprintf("schema.%s.column.reverse:%s", table, table);
  }
  return base::Sprintf("schema.%s.column.%s", table, Name);
}

std::string Mask::LocaApiName() const {
  return base::Sprintf("mask.%d.%s.name", TableApiId(this), Name);
}

std::vector<std::string> Field::LocaApiNames() const {
  if (Splitter) {
    const datamodel::Mask* top = Mask != nullptr ? Mask->TopMask() : nullptr;
    return {base::Sprintf("mask.%d.%s.splitter.%d", TableApiId(top), top ? top->Name : "",
                          SplitterIdx)};
  }
  const std::string key = FieldKey(*this);
  return {key + "edit_user_hint", key + "output_user_hint"};
}

// Maps each key to the text inside this model, so writing through a pointer changes the model
// itself, although the method is const. When two items yield the same key, the entry points to the
// one visited last.
std::map<std::string, loca::LocaValue*, std::less<>> Datamodel::locaItems() const {
  std::map<std::string, loca::LocaValue*, std::less<>> items;
  for (Table* t : AllTables()) {
    items[t->LocaApiName()] = &t->NameLocalized;
    t->CrawlColumns([&](Column& c, int64_t) { items[c.LocaApiName()] = &c.NameLocalized; });
    for (const auto& m : t->Masks) {
      items[m->LocaApiName()] = &m->NameLocalized;
      AddFields(items, *m);
    }
  }
  return items;
}

LocaApi Datamodel::GetLoca() const {
  LocaApi out;
  for (const auto& [key, text] : locaItems()) {
    // Items without a text are left out, so the document lists just what is localized.
    if (!text->Entries().empty()) out.emplace(key, *text);
  }
  return out;
}

// The posted document replaces the whole localization and is not merged into it: items it does not
// mention lose their text.
void Datamodel::SetLoca(const global::Context& ctx, const LocaApi& posted) {
  auto items = locaItems();
  // The views point at the keys inside items. They stay valid because no entry of items is removed
  // before the end.
  std::map<std::string_view, bool> kept;
  for (const auto& [key, text] : posted) {
    loca::LocaValue::Map entries;
    for (const auto& [code, value] : text.Entries()) {
      // Codes that start with an underscore are notes, not languages; they are dropped together
      // with empty texts.
      if (code.starts_with("_") || value.empty()) continue;
      entries.emplace(code, value);
    }
    // An entry with nothing usable counts as not posted, so the last loop clears its item.
    if (entries.empty()) continue;
    auto it = items.find(key);
    if (it == items.end()) {
      // An unknown key is logged and skipped and does not fail the rest of the document.
      global::Log(ctx).Debug().Msg(base::Sprintf("Datamodel.SetLoca: Key not found: %q: %v", key,
                                                 json::Write(json::Encode(text))));
      continue;
    }
    kept[it->first] = true;
    *it->second = loca::LocaValue(std::move(entries));
  }
  for (auto& [key, text] : items) {
    if (!kept.contains(key)) *text = loca::LocaValue();
  }
}

}  // namespace vyro::datamodel
