// System columns, enrichment, and the generated all-fields masks.
#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "api/datamodel/datamodel.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::datamodel {

namespace {

using types::SystemColumnType;

// Exact type names only. The first column that passes this test becomes the standard text of a
// generated top-level mask.
bool IsTextLike(std::string_view type) {
  return type == "text" || type == "string" || type == "text_l10n" || type == "text_oneline" ||
         type == "text_l10n_oneline";
}

// Builds a mask without fields: the settings follow from the table, and BuildMask adds the fields.
// For a table that is already on the path, this bare mask is the final result.
std::shared_ptr<Mask> MaskHeader(const Table& table, Field* parentField, bool withSystemColumns) {
  auto m = std::make_shared<Mask>();
  m->IsAllFieldsMask = true;
  // The generated masks belong to the version, which is shared read-only.
  m->Table = const_cast<Table*>(&table);
  // A sub-mask is reached through its holding field and gets no name; only a top-level mask is
  // named, after its variant.
  if (parentField != nullptr) {
    m->ParentField = parentField;
  } else {
    m->Name = withSystemColumns ? "_all_fields_with_system_column" : "_all_fields";
  }
  if (table.AnyHierarchical()) {
    m->ParentMaskSame = true;
    // The mask serves as its own parent mask. This is a plain pointer to the heap object, so it
    // makes no ownership cycle, but a copy of the mask would still point to the first one.
    m->ParentMask = m.get();
    m->ParentInline = "standard";
    m->ParentOutputMode = "show";
    m->ParentEditMode = "edit";
  }
  if (table.Tags) {
    m->TagsOutputMode = "show";
    m->TagsEditMode = "edit";
  }
  if (table.Acl) {
    m->AclOutputMode = "show";
    m->AclEditMode = "edit";
  }
  if (table.Pool) m->PoolOutputMode = "show";
  // Set whenever the table has reverse columns, whether or not it has a pool.
  if (table.HasReverse()) m->PoolEditMode = "reverse_pool_changed_never";
  m->ObjectIdOutputMode = "show";
  m->ObjectIdEditMode = "show";
  m->OwnerOutputMode = "show";
  m->OwnerEditMode = "edit";
  m->PublishOutputMode = "show";
  return m;
}

}  // namespace

// ---- system columns ---------------------------------------------------------

std::shared_ptr<Column> Table::NewSystemColumn(std::string apiName, SystemColumnType type,
                                               bool topLevel) {
  auto c = std::make_shared<Column>();
  c->Type = "system";
  // This flag lets Enrich keep the fixed ApiName and lets BuildMask leave the column out when
  // system columns are not wanted.
  c->IsSystemColumn = true;
  c->SystemColumnType = type;
  c->ApiName = std::move(apiName);
  // Apart from the changelog, the system columns share the id 0, so they cannot be told apart by
  // ApiId; use SystemColumnType or ApiName for that.
  c->ApiId = type == SystemColumnType::kChangelog ? -16 : 0;
  c->IsTopLevel = topLevel;
  // A plain pointer back to the table, which therefore has to outlive the column and stay at its
  // address.
  c->table_ = this;
  return c;
}

// clang-format off
std::shared_ptr<Column> Table::NewSystemColumnGlobalObjectID() { return NewSystemColumn("_global_object_id", SystemColumnType::kGlobalObjectId, true); }
std::shared_ptr<Column> Table::NewSystemColumnUUID() { return NewSystemColumn("_uuid", SystemColumnType::kUuid, true); }
std::shared_ptr<Column> Table::NewSystemColumnMask() { return NewSystemColumn("_mask", SystemColumnType::kMask, true); }
std::shared_ptr<Column> Table::NewSystemColumnObjecttype() { return NewSystemColumn("_objecttype", SystemColumnType::kObjecttype, true); }
std::shared_ptr<Column> Table::NewSystemColumnSystemObjectID() { return NewSystemColumn("_system_object_id", SystemColumnType::kSystemObjectId, true); }
std::shared_ptr<Column> Table::NewSystemColumnObjectID() { return NewSystemColumn("_id", SystemColumnType::kObjectId, false); }
std::shared_ptr<Column> Table::NewSystemColumnObjectVersion() { return NewSystemColumn("_version", SystemColumnType::kVersion, false); }
std::shared_ptr<Column> Table::NewSystemColumnOwner() { return NewSystemColumn("_owner", SystemColumnType::kOwner, true); }
std::shared_ptr<Column> Table::NewSystemColumnStandard() { return NewSystemColumn("_standard", SystemColumnType::kStandard, true); }
std::shared_ptr<Column> Table::NewSystemColumnSearchIncludes() { return NewSystemColumn("<search-includes>", SystemColumnType::kSearchIncludes, true); }
std::shared_ptr<Column> Table::NewSystemColumnChangelog() { return NewSystemColumn("_changelog", SystemColumnType::kChangelog, true); }
std::shared_ptr<Column> Table::NewSystemColumnCollections() { return NewSystemColumn("_collections", SystemColumnType::kCollections, true); }
std::shared_ptr<Column> Table::NewSystemColumnFulltext() { return NewSystemColumn("_fulltext", SystemColumnType::kFulltext, true); }
std::shared_ptr<Column> Table::NewSystemColumnObjectIDparent() { return NewSystemColumn("_id_parent", SystemColumnType::kObjectIdParent, false); }
std::shared_ptr<Column> Table::NewSystemColumnObjectParentChildIdx() { return NewSystemColumn("_parent_child_idx", SystemColumnType::kObjectParentChildIdx, false); }
std::shared_ptr<Column> Table::NewSystemColumnObjectParents() { return NewSystemColumn("_parents", SystemColumnType::kObjectParents, false); }
std::shared_ptr<Column> Table::NewSystemColumnTags() { return NewSystemColumn("_tags", SystemColumnType::kTags, true); }
// The value -18 has no name of its own in the enumeration.
std::shared_ptr<Column> Table::NewSystemColumnSystemTags() { return NewSystemColumn("_system_tags", static_cast<SystemColumnType>(-18), true); }
std::shared_ptr<Column> Table::NewSystemColumnPool() { return NewSystemColumn("_pool", SystemColumnType::kPool, false); }
// clang-format on

void Datamodel::Enrich(const global::Context& ctx) {
  // May be null. The API names are compiled all the same, and only the custom mappings are left
  // out.
  const CustomTypeSource* plugins = ctx.Find(kCustomTypesKey);
  for (const auto& tp : Tables) {
    Table& t = *tp;
    auto& cols = t.Columns;
    // System columns are appended behind the table's own columns with no check for existing ones,
    // so a second call on the same data model would add them twice. Their order here is also their
    // order in the generated mask with system columns.
    cols.push_back(t.NewSystemColumnGlobalObjectID());
    cols.push_back(t.NewSystemColumnUUID());
    cols.push_back(t.NewSystemColumnMask());
    cols.push_back(t.NewSystemColumnObjecttype());
    cols.push_back(t.NewSystemColumnSystemObjectID());
    cols.push_back(t.NewSystemColumnObjectID());
    cols.push_back(t.NewSystemColumnObjectVersion());
    cols.push_back(t.NewSystemColumnOwner());
    cols.push_back(t.NewSystemColumnStandard());
    cols.push_back(t.NewSystemColumnSearchIncludes());
    cols.push_back(t.NewSystemColumnChangelog());
    cols.push_back(t.NewSystemColumnCollections());
    cols.push_back(t.NewSystemColumnFulltext());
    // The remaining columns depend on the features of the table; _system_tags is the exception and
    // is added to each table, even one without tags.
    if (t.Hierarchical) {
      cols.push_back(t.NewSystemColumnObjectIDparent());
      cols.push_back(t.NewSystemColumnObjectParentChildIdx());
    }
    if (t.Polyhierarchical) cols.push_back(t.NewSystemColumnObjectParents());
    if (t.Tags) cols.push_back(t.NewSystemColumnTags());
    cols.push_back(t.NewSystemColumnSystemTags());
    if (t.Pool) cols.push_back(t.NewSystemColumnPool());

    t.CrawlColumns([&](Column& c, int64_t) {
      // System columns already have their API name from NewSystemColumn, which sets no Name;
      // compiling it again would replace it with that empty Name.
      if (c.IsSystemColumn) return;
      c.ApiName = CompileApiName(c);
      if (plugins == nullptr || !types::IsCustom(c.Type)) return;
      try {
        c.CustomMappings = plugins->CustomMapping(c.Type);
      } catch (const base::Error& e) {
        // A type without mapping support costs only this column its mappings. The warning names
        // the column and the crawl goes on.
        c.CustomMappings.clear();
        global::Log(ctx).Warn().Err(e).Msgf("datamodel: no mapping support in column %q",
                                            c.ApiName);
      }
    });
  }
}

// ---- generated masks --------------------------------------------------------

namespace {

// Builds generated masks and fields, knowing the tables on its way down.
struct AllFieldsBuilder {
  // Applies to the whole tree: sub-masks built on the way down follow the same choice as the top
  // mask.
  bool withSystemColumns = false;
  // The tables from the top mask down to the one being built, used to stop endless descent. The
  // links between fields and masks cannot serve for this, because BuildMask sets a field's Mask
  // only after BuildField has returned with its finished sub-mask.
  std::vector<const Table*> path;

  // The tables of the masks above the holding field.
  AllFieldsBuilder(bool withSys, const Field* parentField) : withSystemColumns(withSys) {
    // Climbs from the holding field to its mask and on to the field holding that mask, until one
    // of them is missing. This covers a build that starts in the middle of an existing tree.
    for (const Field* p = parentField; p != nullptr && p->Mask != nullptr;
         p = p->Mask->ParentField) {
      path.push_back(p->Mask->Table);
    }
  }

  bool OnPath(const Table* t) const { return std::find(path.begin(), path.end(), t) != path.end(); }

  // Makes the field for one column together with its sub-masks, if it has any. The field's Mask
  // stays unset and is for the caller to fill in. The parameter table is the one that owns c;
  // parentField is null only at the top level.
  std::shared_ptr<Field> BuildField(const Column& c, const Table& table, Field* parentField) {
    auto f = std::make_shared<Field>();
    f->Column = const_cast<Column*>(&c);
    f->ColumnId = c.Id;
    f->EditMode = "edit";
    f->OutputDetail = f->OutputText = f->OutputTable = true;
    f->SearchExpert = f->SearchFulltext = f->SearchFacet = true;
    f->StandardFormat = "comma";
    if (c.Type == "link") {
      f->LinkInline = "standard";
      f->LinkMaskString = "PREFERRED";
      // PreferredMask throws when there are masks but none is flagged, hence the try block; a
      // table with no masks is not asked at all.
      if (c.OtherTable != nullptr && !c.OtherTable->Masks.empty()) {
        try {
          f->LinkMask = c.OtherTable->PreferredMask();
        } catch (const base::Error&) {
          // No mask flagged preferred: the field has no link mask.
        }
      }
    } else if (c.Type == "nested" || c.Type == "reverse") {
      if (c.OtherTable != nullptr) {
        // Two object types may hold reverse columns of each other's links;
        // descending into a table already on the way would never end.
        f->SubMask = OnPath(c.OtherTable) ? MaskHeader(*c.OtherTable, f.get(), withSystemColumns)
                                          : BuildMask(*c.OtherTable, f.get());
      }
    } else if (c.Type == "reverse_hierarchical") {
      // The children belong to the same table, which is always on the path, so the path test
      // cannot be used here. Instead the children are laid out once below the top level. Inside
      // that sub-mask parentField is set, so the same column only gets Dive and the descent ends.
      if (parentField == nullptr) {
        f->SubMask = BuildMask(table, f.get());
      } else {
        f->Dive = true;
      }
    }
    return f;
  }

  std::shared_ptr<Mask> BuildMask(const Table& table, Field* parentField) {
    auto m = MaskHeader(table, parentField, withSystemColumns);
    // Pushed before the fields are built and popped after them, so the path holds the tables above
    // the current mask and not its finished neighbours.
    path.push_back(&table);
    const Column* holder = parentField != nullptr ? parentField->Column : nullptr;
    const bool reverseHolder =
        holder != nullptr && (holder->Type == "reverse" || holder->Type == "reverse_hierarchical");
    // For a reverse column this is the link in the other table that points back to the holder. It
    // is null at the top level and where the holder names no other column, and then no column is
    // left out on its account.
    const Column* backLink = holder != nullptr ? holder->OtherColumn : nullptr;
    // Mark the first text-like column and the first files column, which alone get a standard
    // order. Columns of type "system" match neither test.
    bool textSeen = false, filesSeen = false;
    for (const auto& c : table.Columns) {
      if (c->IsSystemColumn) {
        if (!withSystemColumns) continue;
        // Inside a reverse sub-mask these two system columns are dropped even when system columns
        // are wanted.
        if (reverseHolder && (c->ApiName == "_standard" || c->ApiName == "_owner")) continue;
      }
      // A reverse sub-mask does not show the link back to its object.
      if (backLink != nullptr && c->ApiId == backLink->ApiId) continue;
      auto f = BuildField(*c, table, parentField);
      // A plain pointer upwards; the mask owns its fields, so a shared pointer here would keep
      // both alive forever.
      f->Mask = m.get();
      // Standard entries are given only in a top-level mask; fields of sub-masks keep their
      // defaults.
      if (parentField == nullptr) {
        if (!textSeen && IsTextLike(c->Type)) {
          f->StandardOrder = 1;
          textSeen = true;
        }
        if (!filesSeen && c->Type == "files") {
          f->StandardUxoOrder = 1;
          filesSeen = true;
        }
      }
      m->Fields.push_back(std::move(f));
    }
    path.pop_back();
    return m;
  }
};

}  // namespace

std::shared_ptr<Field> Column::allFieldsMaskField(const datamodel::Table& table, Field* parentField,
                                                  bool withSystemColumns) const {
  AllFieldsBuilder b(withSystemColumns, parentField);
  // BuildField expects the table of the column on the path, which BuildMask otherwise takes care
  // of. Without this line, a nested column leading back to this table would be unfolded one round
  // too many.
  b.path.push_back(&table);
  return b.BuildField(*this, table, parentField);
}

std::shared_ptr<Mask> Table::allFieldsMaskInternal(Field* parentField,
                                                   bool withSystemColumns) const {
  return AllFieldsBuilder(withSystemColumns, parentField).BuildMask(*this, parentField);
}

// Refers to the mask kept in this table's member, so the reference is good only as long as the
// table. The variant with system columns has a member of its own, as the choice reaches down into
// the sub-masks.
const Mask& Table::AllFieldsMask() const {
  return *allFieldsMask_.Get([this] { return MaskPtr{allFieldsMaskInternal(nullptr, false)}; }).p;
}

const Mask& Table::AllFieldsMaskWithSystemColumns() const {
  return *allFieldsMaskWithSystemColumns_
              .Get([this] { return MaskPtr{allFieldsMaskInternal(nullptr, true)}; })
              .p;
}

// Has three outcomes: the first mask flagged preferred, null when the table has no masks, and an
// exception listing the mask names when none is flagged. Callers must be ready for both null and
// the exception.
Mask* Table::PreferredMask() const {
  if (Masks.empty()) return nullptr;
  for (const auto& m : Masks) {
    if (m->Preferred) return m.get();
  }
  boost::json::array names;
  for (const auto& m : Masks) names.emplace_back(m->Name);
  throw base::Error(base::Sprintf("Table.PreferredMask: Not found in table: %q Available masks: %v",
                                  String(), boost::json::value(std::move(names))));
}

// Enrich adds only columns of type "system", so the answer is the same before and after it.
bool Table::IsReverseHierarchical() const {
  return cacheIsReverseHierarchical_.Get([this] {
    for (const auto& c : Columns) {
      if (c->Type == "reverse_hierarchical") return true;
    }
    return false;
  });
}

// A table related to itself through reverse_hierarchical counts as having a reverse, next to plain
// reverse columns.
bool Table::HasReverse() const {
  if (IsReverseHierarchical()) return true;
  for (const auto& c : Columns) {
    if (c->Type == "reverse") return true;
  }
  return false;
}

ObjecttypeMinimal Table::ObjecttypeMinimal() const {
  // The namespace is needed because, inside this method, the bare name means the method and not
  // the type.
  datamodel::ObjecttypeMinimal row;
  row.Id = ApiId;
  row.Version = 1;
  return row;
}

// Builds the key of a column from the table it leads to. A nested column to "part" gives
// "_nested:part", a reverse column from "copy" through its link "item" gives
// "_reverse_nested:copy:item", and children in "place" give "_reverse_nested:place:_id_parent".
// Other types use their own name. A missing table or column leaves its place in the key empty.
std::string CompileApiName(const Column& c) {
  const std::string other = c.OtherTable != nullptr ? c.OtherTable->Name : std::string();
  if (c.Type == "nested") return "_nested:" + other;
  if (c.Type == "reverse") {
    return "_reverse_nested:" + other + ":" +
           (c.OtherColumn != nullptr ? c.OtherColumn->Name : std::string());
  }
  if (c.Type == "reverse_hierarchical") return "_reverse_nested:" + other + ":_id_parent";
  return c.Name;
}

}  // namespace vyro::datamodel
