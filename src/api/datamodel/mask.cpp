/*
 * Answers questions about masks and their fields, finds fields by name or column, and carries a
 * mask over to a changed table. Masks form a tree: a field owns its sub-mask, whose ParentField
 * points back up, while a link mask belongs to another table and is entered through copies of its
 * fields that carry LinkMaskParentField. Names, paths and visibility are worked out by climbing
 * these pointers. crawlFields is the shared walk downwards, and the name indexes are built from it
 * and cached per mask, so a mask's fields should be final before the first lookup by name.
 */
#include <functional>
#include <string_view>
#include <unordered_map>

#include "api/datamodel/datamodel.h"
#include "base/sprintf.h"
#include "core/global/global.h"
#include "core/global/run.h"

namespace vyro::datamodel {

namespace {

// Edit mode "edit" implies reading: output "off" with edit "edit" still gives true.
bool ModeReads(const std::string& output, const std::string& edit) {
  return output == "show" || edit == "show" || edit == "edit";
}

bool ColumnTypeIs(const Field& f, std::string_view type) {
  return !f.Splitter && f.Column != nullptr && f.Column->Type == type;
}

// The static string gives the returned reference something lasting to refer to when the column has
// no table.
const std::string& TableName(const Column& c) {
  static const std::string empty;
  return c.table_ != nullptr ? c.table_->Name : empty;
}

}  // namespace

// ---- Field ------------------------------------------------------------------

bool Field::IsApiVisible() const {
  // Looks at the field's own settings only; a holding field that is switched off does not count
  // here, unlike in IsEditable and IsOutputVisible.
  return EditMode != "off" || OutputDetail || OutputText || OutputTable;
}

// Climbs through the holding fields, so one holder that is not in "edit" makes everything below it
// read-only.
bool Field::IsEditable() const {
  if (EditMode != "edit") return false;
  const Field* holder = Mask != nullptr ? Mask->ParentField : nullptr;
  return holder == nullptr || holder->IsEditable();
}

// One output flag is enough at each level, and it may be a different one: a field shown in the
// table below a holder shown only in the detail is visible.
bool Field::IsOutputVisible() const {
  if (!(OutputDetail || OutputText || OutputTable)) return false;
  const Field* holder = Mask != nullptr ? Mask->ParentField : nullptr;
  return holder == nullptr || holder->IsOutputVisible();
}

bool Field::AllowedInSuggest() const { return StandardOrder > 0 || SearchFulltext || SearchExpert; }

bool Field::IsSystemColumn() const {
  return !Splitter && Column != nullptr && Column->IsSystemColumn;
}
bool Field::IsNested() const { return ColumnTypeIs(*this, "nested"); }
bool Field::IsReverseNested() const { return ColumnTypeIs(*this, "reverse"); }
bool Field::IsReverseHierarchical() const { return ColumnTypeIs(*this, "reverse_hierarchical"); }

// System columns qualify by API name, others by type. Localized texts such as "text_l10n" do not
// qualify.
bool Field::IsLookupSupported() const {
  if (Splitter || Column == nullptr) return false;
  const auto& c = *Column;
  return c.ApiName == "_system_object_id" || c.ApiName == "_uuid" || c.Type == "text" ||
         c.Type == "string" || c.Type == "text_oneline";
}

// A field is needed if it has a standard order itself, if a needed nested holder sorts by its
// column, or if some field in its sub-mask is needed.
bool Field::neededForStandard(bool lookAtHoldingField) const {
  if (StandardOrder > 0 || StandardUxoOrder > 0) return true;
  const Field* holder = Mask != nullptr ? Mask->ParentField : nullptr;
  if (lookAtHoldingField && holder != nullptr && holder->IsNested() && Column != nullptr) {
    for (const auto& key : holder->NestedSort) {
      // Passing false stops the search from climbing again. With true, the holder would ask its
      // sub-mask, whose field would ask the holder, without end. Example: a nested field with
      // StandardOrder 1 sorted by "name" makes "name" needed although its own order is 0.
      if (key.ApiId == Column->ApiId) return holder->neededForStandard(false);
    }
  }
  if (SubMask) {
    for (const auto& f : SubMask->Fields) {
      if (f->neededForStandard(lookAtHoldingField)) return true;
    }
  }
  return false;
}

bool Field::NeededForStandard() const { return neededForStandard(true); }

bool Field::NeededForAnyStandard() const {
  if (Splitter || Column == nullptr || Mask == nullptr) return false;
  // In a named mask the field is compared by column with the direct fields of every mask of the
  // table. In an unnamed one, such as a generated sub-mask, it may sit deeper, so its full name is
  // looked up from the top mask.
  if (!Mask->Name.empty()) {
    if (Mask->Table == nullptr) return false;
    for (const auto& m : Mask->Table->Masks) {
      const Field* counterpart = m->FieldByColumn(*Column);
      if (counterpart != nullptr && counterpart->NeededForStandard()) return true;
    }
    return false;
  }
  const datamodel::Mask* top = Mask->TopMask();
  if (top->Table == nullptr) return false;
  const std::string name = FullApiName();
  for (const auto& m : top->Table->Masks) {
    const Field* counterpart = m->FieldByFullApiName(name, false);
    if (counterpart != nullptr && counterpart->NeededForStandard()) return true;
  }
  return false;
}

// Builds the name from the outermost field inwards. A top field gives "book.title", a field below
// a nested one adds only its column name, and a field behind a link adds table and column:
// "book.place" becomes "book.place.place.name". The link parent is checked first because a linked
// copy still has the Mask of the link mask. Splitters add nothing.
void Field::AppendFullApiName(std::string& out, bool shortNames) const {
  if (Splitter || Column == nullptr) return;
  const auto& c = *Column;
  auto columnName = [&] {
    if (shortNames) {
      out += c.shortApiName();
    } else {
      out += c.ApiName;
    }
  };
  if (LinkMaskParentField != nullptr) {
    LinkMaskParentField->AppendFullApiName(out, shortNames);
    out += '.';
    // The short form keeps the table name here even for top-level columns, which the long form
    // writes without it.
    if (shortNames || !c.IsTopLevel) {
      out += TableName(c);
      out += '.';
    }
    columnName();
    return;
  }
  if (Mask != nullptr && Mask->ParentField != nullptr) {
    Mask->ParentField->AppendFullApiName(out, shortNames);
    out += '.';
    columnName();
    return;
  }
  if (!c.IsTopLevel) {
    out += TableName(c);
    out += '.';
  }
  columnName();
}

std::string Field::FullApiName() const {
  std::string out;
  AppendFullApiName(out, false);
  return out;
}

std::string Field::FullApiNameShort() const {
  std::string out;
  AppendFullApiName(out, true);
  return out;
}

// "book.title" gives "title". A name without a dot, such as "_system_object_id", gives an empty
// string, not the name itself.
std::string Field::FullApiNameWithoutTableName() const {
  const std::string name = FullApiName();
  const auto dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Runs from the outermost field to this one and crosses from a linked copy to its link field.
std::vector<const Field*> Field::Path() const {
  std::vector<const Field*> path;
  if (LinkMaskParentField != nullptr) {
    path = LinkMaskParentField->Path();
  } else if (Mask != nullptr && Mask->ParentField != nullptr) {
    path = Mask->ParentField->Path();
  }
  path.push_back(this);
  return path;
}

int64_t Field::Depth() const { return static_cast<int64_t>(Path().size()) - 1; }

// Outermost first, like Path, but it follows only the holding fields of sub-masks. For a linked
// copy the ids therefore start inside the link mask.
std::vector<int64_t> Field::PathColumnApiIDS() const {
  std::vector<int64_t> ids;
  for (const Field* f = this; f != nullptr;
       f = f->Mask != nullptr ? f->Mask->ParentField : nullptr) {
    if (f->Column != nullptr) ids.insert(ids.begin(), f->Column->ApiId);
  }
  return ids;
}

// Tests the field itself first and then moves outwards, so the innermost match wins.
const Field* Field::Closest(const FieldMatcher& matcher) const {
  const auto path = Path();
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (matcher(**it)) return *it;
  }
  return nullptr;
}

// "PREFERRED" takes precedence over an id. Null comes back only for "PREFERRED" without a target
// table; an id that is not found, or no id at all, throws.
datamodel::Mask* Field::CompileLinkMask() const {
  const Table* target = Column != nullptr ? Column->OtherTable : nullptr;
  if (LinkMaskString == "PREFERRED") {
    if (target == nullptr) return nullptr;
    try {
      return target->PreferredMask();
    } catch (const base::Error& e) {
      // Thrown again with the field's full name, which the inner error cannot know.
      throw base::Error(base::Sprintf("Datamodel.Load: Error loading PREFERRED MASK: %s: %q",
                                      e.Message(), FullApiName()));
    }
  }
  if (LinkMaskId) {
    if (target != nullptr) {
      for (datamodel::Mask* m : target->AllMasks()) {
        if (m->Id == *LinkMaskId) return m;
      }
    }
    throw base::Error(
        base::Sprintf("Unable to find link mask: %d: %q", *LinkMaskId, FullApiName()));
  }
  throw base::Error(
      base::Sprintf("Unable to load link mask, no LinkMaskId set: %q", FullApiName()));
}

// The copy shares the sub-mask and link mask with the original and keeps its Mask. The parent is a
// plain pointer and must outlive the copy.
Field Field::CopyWithParent(const Field* parent) const {
  Field copy = *this;
  copy.LinkMaskParentField = parent;
  return copy;
}

std::string Field::debugFullName() const {
  if (Column == nullptr) return {};
  const auto& c = *Column;
  // Throws instead of returning a name, so callers have to keep system columns away.
  if (c.IsSystemColumn) throw base::Panic("Unable to generate api name for system columns.");
  const std::string target = c.OtherTable != nullptr ? c.OtherTable->Name : std::string();
  std::string segment;
  if (c.Type == "nested") {
    segment = "_nested:" + target;
  } else if (c.Type == "reverse") {
    segment = "_reverse_nested:" + target + ":" +
              (c.OtherColumn != nullptr ? c.OtherColumn->Name : std::string());
  } else if (c.Type == "reverse_hierarchical") {
    segment = "_reverse_nested:" + target + ":_id_parent";
  } else {
    segment = c.Name;
  }
  auto topForm = [&] {
    const std::string table = Mask != nullptr && Mask->Table != nullptr ? Mask->Table->Name : "";
    return table + ".[" + (Mask != nullptr ? Mask->Name : "") + "] " + segment;
  };
  const Field* holder = Mask != nullptr ? Mask->ParentField : nullptr;
  if (holder == nullptr) return topForm();
  // Behind a link the name starts over with table and mask, because the field belongs to another
  // table; below other holders only the segment is added.
  const bool holderIsLink = holder->Column != nullptr && holder->Column->Type == "link";
  return holder->debugFullName() + "." + (holderIsLink ? topForm() : segment);
}

// Links and reverse links also show their target, as in "7 book.place[link > place]".
std::string Field::String() const {
  if (Splitter) return base::Sprintf("[%d Splitter]", Id);
  const std::string type = Column != nullptr ? Column->Type : "";
  if (type == "link" || type == "reverse") {
    const Table* target = Column->OtherTable;
    return base::Sprintf("%d %s[%s > %s]", Id, FullApiName(), type,
                         target != nullptr ? target->Name : "");
  }
  return base::Sprintf("%d %s[%s]", Id, FullApiName(), type);
}

std::string String(const Field* field) {
  return field != nullptr ? field->String() : "<field==nil>";
}

// ---- Mask -------------------------------------------------------------------

struct Mask::FieldIndex {
  // With std::equal_to<> this lets find take a string_view without building a std::string for each
  // lookup.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The values point at fields of the mask tree or into copies, so the index must not outlive the
  // mask.
  std::unordered_map<std::string, const Field*, Hash, std::equal_to<>> byName;
  // The copies of the fields met inside link masks.
  std::vector<std::unique_ptr<Field>> copies;
};

bool Mask::AclApiRead() const { return ModeReads(AclOutputMode, AclEditMode); }
bool Mask::TagsApiRead() const { return ModeReads(TagsOutputMode, TagsEditMode); }
bool Mask::OwnerApiRead() const { return ModeReads(OwnerOutputMode, OwnerEditMode); }
// Counts "show" only; an edit mode of "edit" alone does not give read access here, unlike in
// ModeReads.
bool Mask::CollectionsApiRead() const {
  return CollectionsOutputMode == "show" || CollectionsEditMode == "show";
}

bool Mask::HasInheritedFields() const {
  for (const auto& f : Fields) {
    if (f->HasInheritance()) return true;
  }
  return false;
}

// Without translations the plain name stands in under "und", the language tag for undetermined.
loca::LocaValue Mask::CompileNameLocalized() const {
  if (!NameLocalized.Entries().empty()) return NameLocalized;
  return loca::LocaValue{{"und", Name}};
}

// Lists the sub-masks depth first, each before its own sub-masks. The mask itself and link masks
// are not included.
std::vector<Mask*> Mask::AllMasks() const {
  std::vector<Mask*> out;
  for (const auto& f : Fields) {
    if (!f->SubMask) continue;
    out.push_back(f->SubMask.get());
    for (Mask* m : f->SubMask->AllMasks()) out.push_back(m);
  }
  return out;
}

// Visits a field before the ones below it. The result true means that the visitor stopped, and
// each level passes it up at once.
bool Mask::crawlFields(const FieldVisitor& visit, bool withLinked, int64_t depth) const {
  for (const auto& fp : Fields) {
    const Field& f = *fp;
    Walk w;
    try {
      w = visit(f, depth);
    } catch (const base::Error& e) {
      // A visitor may throw SkipNestedError instead of returning kSkipNested; other errors go on
      // to the caller.
      if (base::As<SkipNestedError>(e) == nullptr) throw;
      w = Walk::kSkipNested;
    }
    if (w == Walk::kStop) return true;
    // Skips the link mask as well as the sub-mask.
    if (w == Walk::kSkipNested) continue;
    if (f.SubMask && f.SubMask->crawlFields(visit, withLinked, depth + 1)) return true;
    if (withLinked && f.LinkMask != nullptr) {
      const FieldVisitor viaLink = [&](const Field& y, int64_t d) {
        // The copy lives only for this one call, so a visitor that wants to keep the field has to
        // copy it.
        return visit(y.CopyWithParent(&f), d);
      };
      // Linked masks are walked without their own links. This keeps the crawl one link deep and
      // lets it end when two tables link to each other.
      if (f.LinkMask->crawlFields(viaLink, false, depth + 1)) return true;
    }
  }
  return false;
}

void Mask::CrawlFields(const FieldVisitor& visit) const { crawlFields(visit, false, 0); }
void Mask::CrawlFieldsWithLinked(const FieldVisitor& visit) const { crawlFields(visit, true, 0); }

const Mask::FieldIndex& Mask::BuildIndex(bool withLinked) const {
  auto build = [this, withLinked] {
    auto index = std::make_shared<FieldIndex>();
    crawlFields(
        [&index](const Field& f, int64_t) {
          // Fields of the mask tree live as long as the mask and can be pointed at directly;
          // linked ones are temporary and are copied first. Each copy has its own allocation, so
          // its address holds while the vector grows.
          const Field* entry = &f;
          if (f.LinkMaskParentField != nullptr) {
            index->copies.push_back(std::make_unique<Field>(f));
            entry = index->copies.back().get();
          }
          index->byName.insert_or_assign(f.FullApiName(), entry);
          return Walk::kContinue;
        },
        withLinked, 0);
    return FieldIndexPtr{std::move(index)};
  };
  // Two caches, since the index with linked fields holds names that a lookup without them must not
  // find.
  auto& cache = withLinked ? fieldByFullApiNameWithLinkedCache_ : fieldByFullApiNameCache_;
  return *cache.Get(build).p;
}

const Field* Mask::FieldByFullApiName(std::string_view name, bool withLinked) const {
  const FieldIndex& index = BuildIndex(withLinked);
  const auto it = index.byName.find(name);
  return it == index.byName.end() ? nullptr : it->second;
}

// Looks at direct fields only. Comparing by API id lets a column from another version of the model
// match.
const Field* Mask::FieldByColumn(const datamodel::Column& column) const {
  for (const auto& f : Fields) {
    if (!f->Splitter && f->Column != nullptr && f->Column->EqualsByApiId(column)) return f.get();
  }
  return nullptr;
}

const Field* Mask::FieldByColumnId(int64_t columnId) const {
  for (const auto& f : Fields) {
    if (!f->Splitter && f->ColumnId && *f->ColumnId == columnId) return f.get();
  }
  return nullptr;
}

// Checks a field before its sub-mask and takes the first hit. Sub-masks of reverse fields are not
// searched, so a column that occurs only there gives null.
const Field* Mask::FieldByColumnApiIdDeep(int64_t apiId) const {
  for (const auto& f : Fields) {
    if (f->Splitter || f->Column == nullptr) continue;
    if (f->Column->ApiId == apiId) return f.get();
    if (f->SubMask && f->Column->Type != "reverse" && f->Column->Type != "reverse_hierarchical") {
      if (const Field* found = f->SubMask->FieldByColumnApiIdDeep(apiId)) return found;
    }
  }
  return nullptr;
}

bool Mask::IsNested() const { return ParentField != nullptr && ParentField->IsNested(); }
bool Mask::IsReverseNested() const {
  return ParentField != nullptr && ParentField->IsReverseNested();
}

const Field* Mask::SplitterByIdx(int64_t idx) const {
  for (const auto& f : Fields) {
    if (f->Splitter && f->SplitterIdx == idx) return f.get();
  }
  return nullptr;
}

// Climbs through sub-masks only; the field that links to a mask is not followed.
const Mask* Mask::TopMask() const {
  const Mask* m = this;
  while (m->ParentField != nullptr && m->ParentField->Mask != nullptr) m = m->ParentField->Mask;
  return m;
}

// A sub-mask is addressed by its holding field, such as "book._nested:book__authors", a top mask
// by its table name.
std::string Mask::ApiPathName() const {
  if (ParentField != nullptr) return ParentField->FullApiName();
  return Table != nullptr ? Table->Name : std::string();
}

std::string Mask::DebugName() const {
  if (!Name.empty()) return Name;
  if (ParentField != nullptr) return ParentField->FullApiName();
  return "<unknown>";
}

std::string DebugName(const Mask* mask) { return mask != nullptr ? mask->DebugName() : "<nil>"; }

std::string Mask::String() const {
  return base::Sprintf("[%d %q %q]", Id, datamodel::String(Table), Name);
}

std::string String(const Mask* mask) { return mask != nullptr ? mask->String() : "[mask==nil]"; }

namespace {

void DumpFields(const Mask& mask, int level, std::string& out) {
  // One space at level 0, three at level 1, five at level 2.
  const std::string indent = " " + std::string(2 * level, ' ');
  for (const auto& f : mask.Fields) {
    const Column* c = f->Column;
    if (f->Splitter || c == nullptr) {
      out += base::Sprintf("%s%d: Splitter\n", indent, f->Id);
    } else if (c->OtherColumn != nullptr) {
      out += base::Sprintf("%s%d: %s [%s, %d, %d]\n", indent, f->Id, c->OtherColumn->Name, c->Type,
                           c->Id, c->OtherColumn->Id);
    } else {
      out += base::Sprintf("%s%d: %s [%s, %d]\n", indent, f->Id, c->Type, c->Name, c->Id);
    }
    // Only sub-masks are followed; the fields of link masks are not listed.
    if (f->SubMask) DumpFields(*f->SubMask, level + 1, out);
  }
}

}  // namespace

void Mask::Dump() const {
  std::string out = base::Sprintf("Mask %q\n", Name);
  DumpFields(*this, 0, out);
  global::G().Logger.Debug().Msg(out);
}


// Builds the mask anew for the changed table and leaves the old one as it is. Kept columns retain
// their field settings, removed ones lose their field, and new ones are added switched off.
// Sub-masks go through the same steps. The result points into newTable and at parentField, so both
// must outlive it.
std::shared_ptr<Mask> Mask::syncedMask(const global::Context& ctx, datamodel::Table& newTable,
                                       Field* parentField) const {
  auto m2 = std::make_shared<Mask>(*this);  // copies start with empty caches
  m2->Table = &newTable;
  m2->ParentField = parentField;
  m2->Fields.clear();
  // A table without a hierarchy cannot have a parent mask, so all three settings are cleared. A
  // hierarchical one needs one of them, and "same" is the default when none is set.
  if (!newTable.Hierarchical && !newTable.Polyhierarchical) {
    m2->ParentMaskSame = false;
    m2->ParentMaskPreferred = false;
    m2->ParentMaskId = 0;
  } else if (!m2->ParentMaskSame && !m2->ParentMaskPreferred && m2->ParentMaskId == 0) {
    m2->ParentMaskSame = true;
  }

  for (const auto& x : Fields) {
    if (x->Splitter) {
      auto x2 = std::make_shared<Field>(*x);
      // The copy still points at the old mask, so this has to be set for each field taken over.
      x2->Mask = m2.get();
      m2->Fields.push_back(std::move(x2));
      continue;
    }
    // System columns have no API id; they are matched by name.
    Column* c = nullptr;
    if (x->Column != nullptr && x->Column->IsSystemColumn) {
      for (const auto& nc : newTable.Columns) {
        if (nc->IsSystemColumn && nc->ApiName == x->Column->ApiName) c = nc.get();
      }
    } else {
      c = newTable.ColumnByField(*x);
    }
    // The field goes together with its sub-mask.
    if (c == nullptr) {
      global::Log(ctx).Debug().Msgf("SyncMasksWithDatamodel: Column was removed: %q",
                                    x->Column->String());
      continue;
    }
    auto x2 = std::make_shared<Field>(*x);
    x2->Mask = m2.get();
    x2->Column = c;
    // x still has the old column and c is the new one, so a changed type shows here.
    if (c->Type != x->Column->Type) {
      // No longer a link: leftover link settings would refer to a target that the new type does
      // not have.
      if (x->Column->Type == "link") {
        x2->LinkMask = nullptr;
        x2->LinkMaskString.clear();
        x2->LinkMaskId.reset();
        x2->LinkMaskParentField = nullptr;
        x2->LinkInline.clear();
      }
      // Newly a link: the old field has no link settings to keep, so they come from a generated
      // default field. A column that was a link before keeps its own.
      if (c->Type == "link") {
        auto generated = c->allFieldsMaskField(newTable, parentField, false);
        x2->LinkMask = generated->LinkMask;
        x2->LinkMaskString = generated->LinkMaskString;
        x2->LinkMaskId = generated->LinkMaskId;
        x2->LinkMaskParentField = generated->LinkMaskParentField;
        x2->LinkInline = generated->LinkInline;
      }
    }
    const bool descends = c->Type == "nested" || c->Type == "reverse" ||
                          (c->Type == "reverse_hierarchical" && !x2->Dive);
    // Until here x2 shares the old sub-mask. It is rebuilt so that its fields point at the new
    // columns and its ParentField at x2. x2->Column is already set, which the call relies on to
    // find the back link.
    if (descends && x->SubMask != nullptr) {
      datamodel::Table* target = c->OtherTable;
      // A hierarchy column refers to its own table, so a missing target means newTable.
      if (target == nullptr && c->Type == "reverse_hierarchical") target = &newTable;
      x2->SubMask = target != nullptr ? x->SubMask->syncedMask(ctx, *target, x2.get()) : nullptr;
    }
    m2->Fields.push_back(std::move(x2));
  }

  // In a sub-mask under a "reverse" field, this is the column that links back to the holding
  // object.
  const Column* backLink = parentField != nullptr && parentField->Column != nullptr &&
                                   parentField->Column->Type == "reverse"
                               ? parentField->Column->OtherColumn
                               : nullptr;
  for (const auto& c : newTable.Columns) {
    // A stored mask holds no system-column fields.
    if (c->IsSystemColumn) continue;
    // The back link is not added as a new field, since it would only lead back to the object being
    // shown.
    if (backLink != nullptr && (c.get() == backLink || c->ApiId == backLink->ApiId)) continue;
    // Covered by a field taken over above, so its settings stay.
    if (m2->FieldByColumn(*c) != nullptr) continue;
    auto f = c->allFieldsMaskField(newTable, parentField, false);
    f->Mask = m2.get();
    // A new column gets a field but is neither editable, shown nor searchable until somebody
    // switches it on.
    f->EditMode = "off";
    f->OutputDetail = f->OutputText = f->OutputTable = false;
    f->SearchExpert = f->SearchFulltext = f->SearchFacet = f->SearchNested = false;
    m2->Fields.push_back(std::move(f));
  }

  // Removed fields leave gaps and new ones come last, so positions are counted again from 0. With
  // a, b, c where b is gone and d is new, the result is a 0, c 1, d 2.
  for (size_t i = 0; i < m2->Fields.size(); ++i) m2->Fields[i]->Position = static_cast<int64_t>(i);
  return m2;
}

}  // namespace vyro::datamodel
