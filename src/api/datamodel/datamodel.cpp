/*
 * Answers lookups by name, id and API id over the schema tree, and composes the names under which
 * columns are addressed. Names are built upwards, from a column through table_ and columnInNested_
 * to the top-level table, while searches go downwards through the OtherTable of nested columns.
 * The id and name scans run in list order and return the first match as a plain pointer into the
 * version. Field searches on a table go through its generated all-fields mask, whereas the walks
 * of Datamodel use the declared masks. API names have to be set by Enrich before names are
 * composed or searched.
 */
#include "api/datamodel/datamodel.h"

#include <algorithm>

#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"

namespace vyro::datamodel {

namespace {

// Returns a reference, so a null table needs a string that outlives the call; the static empty one
// serves for that.
const std::string& NameOf(const Table* t) {
  static const std::string empty;
  return t != nullptr ? t->Name : empty;
}
const std::string& NameOf(const Column* c) {
  static const std::string empty;
  return c != nullptr ? c->Name : empty;
}
int64_t ApiIdOf(const Column* c) { return c != nullptr ? c->ApiId : 0; }

[[noreturn]] void NoApiNameForSystemColumns() {
  throw base::Panic("Unable to generate api name for system columns.");
}

// System columns have API id 0, so a search for 0 would return whichever of them comes first
// instead of reporting the mistake.
void RefuseApiIdZero(int64_t apiId) {
  if (apiId == 0) throw base::Error("Table.ColumnByApiID: Unable to search by apiId == 0.");
}

// Any existing entry wins, even one without "und". With no entries and the name "title" the result
// is {"und": "title"}.
loca::LocaValue NameOrUnd(const loca::LocaValue& v, const std::string& name) {
  if (!v.Entries().empty()) return v;
  return loca::LocaValue{{"und", name}};
}

// Sorts a copy of the names and leaves the list in its own order. Duplicates stay, and system
// columns contribute their empty names, which sort to the front.
std::vector<std::string> SortedNames(const auto& list) {
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& e : list) names.push_back(e->Name);
  std::sort(names.begin(), names.end());
  return names;
}

// Adds each nested table before the tables nested in it, and leaves t itself to the caller. Only
// nested columns are followed: links may form cycles, while nested tables are owned by their
// column and form a tree, which is what ends the recursion.
void CollectNestedTables(const Table& t, std::vector<Table*>& out) {
  for (const auto& c : t.Columns) {
    if (c->IsNested() && c->OtherTable != nullptr) {
      out.push_back(c->OtherTable);
      CollectNestedTables(*c->OtherTable, out);
    }
  }
}

// Visits a column before entering its nested table, whose columns are one level deeper. A nested
// column without a target is still visited, just not entered.
void CrawlColumnsAt(const Table& t, const ColumnVisitor& visit, int64_t depth) {
  for (const auto& c : t.Columns) {
    visit(*c, depth);
    if (c->IsNested() && c->OtherTable != nullptr) CrawlColumnsAt(*c->OtherTable, visit, depth + 1);
  }
}

}  // namespace

// ---- Column -----------------------------------------------------------------

void Column::AppendFullApiName(std::string& out) const {
  // Writes the holding column's name first, by recursion, then its own. For column name in the
  // nested table book__authors this gives "book._nested:book__authors", then "." and "name". A
  // top-level column such as _tags skips the prefix.
  if (!IsTopLevel && table_ != nullptr) {
    if (table_->columnInNested_ != nullptr) {
      table_->columnInNested_->AppendFullApiName(out);
    } else {
      out += table_->Name;
    }
    out += '.';
  }
  out += ApiName;
}

std::string Column::FullApiName() const {
  std::string out;
  AppendFullApiName(out);
  return out;
}

std::string Column::FullApiNameWithoutTable() const {
  // Climbs the same way but stops at the top-level table without adding its name, so the example
  // above becomes "_nested:book__authors.name".
  if (!IsTopLevel && table_ != nullptr && table_->columnInNested_ != nullptr) {
    return table_->columnInNested_->FullApiNameWithoutTable() + "." + ApiName;
  }
  return ApiName;
}

// Nested tables are shortened to their last segment, so a column holding book__authors gives
// "authors". The system column check comes first because those columns have an empty Name to fall
// back on.
std::string Column::shortApiName() const {
  if (IsSystemColumn) NoApiNameForSystemColumns();
  if (Type == "reverse") return "_reverse_nested:" + NameOf(OtherTable) + ":" + NameOf(OtherColumn);
  if (Type == "reverse_hierarchical") return "_parent";
  if (Type == "nested") return OtherTable != nullptr ? OtherTable->NestedName() : std::string();
  return Name;
}

// Unlike the short API name, this names the target table for both reverse kinds: a reverse column
// gives "review:book", and a reverse-hierarchical one in place gives "place:_id_parent".
std::string Column::CSVName() const {
  if (IsSystemColumn) NoApiNameForSystemColumns();
  if (Type == "reverse") return NameOf(OtherTable) + ":" + NameOf(OtherColumn);
  if (Type == "reverse_hierarchical") return NameOf(OtherTable) + ":_id_parent";
  if (Type == "nested") return OtherTable != nullptr ? OtherTable->NestedName() : std::string();
  return Name;
}

// Keeps the full name of the nested table, not just its last segment: book__authors becomes
// "_nested__book__authors".
std::string Column::XMLNodeName() const {
  if (IsSystemColumn) throw base::Panic("Unable to generate xml name for system columns.");
  if (Type == "nested") return "_nested__" + NameOf(OtherTable);
  return Name;
}

std::string Column::NameInternal() const {
  if (Type == "nested") return NameOf(OtherTable);
  if (Type == "reverse") return NameOf(OtherTable) + "." + NameOf(OtherColumn);
  return Name;
}

// Falls back on ApiName rather than Name, so a system column gets a usable label too.
loca::LocaValue Column::CompileNameLocalized() const { return NameOrUnd(NameLocalized, ApiName); }

int64_t Column::Depth() const { return table_ != nullptr ? table_->Depth() : 0; }

// The argument, not this column, decides which rule applies, so swapping the two can turn a plain
// false into a Panic. A missing target on either side of a nested or reverse pair compares as
// different.
bool Column::EqualsByApiId(const Column& other) const {
  if (other.ApiId > 0) return ApiId == other.ApiId;
  if (other.Type == "nested" || other.Type == "reverse_hierarchical") {
    return Type == other.Type && OtherTable != nullptr && other.OtherTable != nullptr &&
           OtherTable->ApiId == other.OtherTable->ApiId;
  }
  // The table alone is not enough here, since one table can link to the same target through
  // several columns. The mirrored link column tells them apart.
  if (other.Type == "reverse") {
    return Type == other.Type && OtherTable != nullptr && other.OtherTable != nullptr &&
           OtherColumn != nullptr && other.OtherColumn != nullptr &&
           OtherTable->ApiId == other.OtherTable->ApiId &&
           OtherColumn->ApiId == other.OtherColumn->ApiId;
  }
  throw base::Panic(
      base::Sprintf("ColumnByField: Unable to match columns: %s c2: %s", String(), other.String()));
}

std::string Column::String() const {
  if (Type == "nested") {
    return base::Sprintf("%s[%s] id: %d api-id: %d", NameOf(OtherTable), Type, Id, ApiId);
  }
  if (Type == "reverse") {
    // Shows the ids of the mirrored link column instead of this column's own.
    return base::Sprintf("%s.%s[%s] id: %d api-id: %d", NameOf(OtherTable), NameOf(OtherColumn),
                         Type, OtherColumn != nullptr ? OtherColumn->Id : 0, ApiIdOf(OtherColumn));
  }
  if (IsSystemColumn) return base::Sprintf("%s[<system>]", ApiName);
  return base::Sprintf("%s[%s] id: %d api-id: %d", Name, Type, Id, ApiId);
}

std::string String(const Column* column) {
  return column != nullptr ? column->String() : "<column==nil>";
}

// System columns have an empty Name, so an empty argument finds the first of them instead of none.
Column* Columns::ByName(std::string_view name) const {
  for (const auto& c : *this) {
    if (c->Name == name) return c.get();
  }
  return nullptr;
}

std::vector<std::string> Columns::Names() const { return SortedNames(*this); }

std::vector<Column*> Columns::OfType(std::string_view type) const {
  std::vector<Column*> out;
  for (const auto& c : *this) {
    if (c->Type == type) out.push_back(c.get());
  }
  return out;
}

// Compares ApiName because system columns have no Name. The flag check keeps an ordinary column
// with the same API name from being returned.
Column* Columns::BySystemApiName(std::string_view apiName) const {
  for (const auto& c : *this) {
    if (c->IsSystemColumn && c->ApiName == apiName) return c.get();
  }
  throw base::Panic(base::Sprintf("Columns.BySystemName not found: %q", apiName));
}

// ---- Table ------------------------------------------------------------------

std::string Table::NestedName() const {
  // Searches from the end, so "book__authors__roles" gives "roles". A name without the separator
  // is returned whole.
  const auto pos = Name.rfind("__");
  return pos == std::string::npos ? Name : Name.substr(pos + 2);
}

loca::LocaValue Table::CompileNameLocalized() const { return NameOrUnd(NameLocalized, Name); }

// Counts the steps up to the top-level table: 0 there, 1 for a table nested in it, 2 for one
// nested in that.
int64_t Table::Depth() const {
  int64_t depth = 0;
  for (const Table* t = this;
       t->columnInNested_ != nullptr && t->columnInNested_->table_ != nullptr;
       t = t->columnInNested_->table_) {
    ++depth;
  }
  return depth;
}

// Collected from this table upwards and then reversed, so the top-level table comes first and the
// length is Depth() + 1.
std::vector<const Table*> Table::Path() const {
  std::vector<const Table*> path{this};
  for (const Table* t = this;
       t->columnInNested_ != nullptr && t->columnInNested_->table_ != nullptr;
       t = t->columnInNested_->table_) {
    path.push_back(t->columnInNested_->table_);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<std::string> Table::MaskNames() const {
  std::vector<std::string> names;
  names.reserve(Masks.size());
  for (const auto& m : Masks) names.push_back(m->Name);
  return names;
}

std::vector<Table*> Table::AllTables() const {
  std::vector<Table*> out;
  CollectNestedTables(*this, out);
  return out;
}

std::vector<Mask*> Table::AllMasks() const {
  std::vector<Mask*> out;
  for (const auto& m : Masks) {
    out.push_back(m.get());
    for (Mask* sub : m->AllMasks()) out.push_back(sub);
  }
  return out;
}

// Looks at the table's own masks only; MaskById also searches the sub-masks.
Mask* Table::MaskByApiId(int64_t apiId) const { return Masks.ByApiId(apiId); }

Mask* Table::MaskById(int64_t id) const {
  for (Mask* m : AllMasks()) {
    if (m->Id == id) return m;
  }
  return nullptr;
}

// Knows declared names only. The special names "_preferred" and "_all_fields" are resolved by
// Datamodel::MaskByName before it calls this.
Mask* Table::MaskByName(std::string_view name) const {
  for (const auto& m : Masks) {
    if (m->Name == name) return m.get();
  }
  throw base::Error(base::Sprintf("Table.MaskByName: Table: %s, Mask not found: %s.", Name, name));
}

// Does not look into nested tables; Datamodel::ColumnByApiId covers those by asking each table in
// turn.
Column* Table::ColumnByApiId(int64_t apiId) const {
  RefuseApiIdZero(apiId);
  for (const auto& c : Columns) {
    if (c->ApiId == apiId) return c.get();
  }
  return nullptr;
}

Column* Table::ColumnById(int64_t id) const {
  for (const auto& c : Columns) {
    if (c->Id == id) return c.get();
  }
  return nullptr;
}

Column* Table::ColumnByName(std::string_view name) const { return Columns.ByName(name); }

// Both ids have to match. A column without OtherColumn counts as -1, so pass -1 to find a plain
// link or nested column of the target table. The matcher narrows the choice when several columns
// qualify.
Column* Table::ColumnByOtherTable(int64_t tableApiId, int64_t columnApiId,
                                  const std::function<bool(const Column&)>& matcher) const {
  for (const auto& c : Columns) {
    if (c->OtherTable == nullptr || c->OtherTable->ApiId != tableApiId) continue;
    const int64_t otherColumn = c->OtherColumn != nullptr ? c->OtherColumn->ApiId : -1;
    if (otherColumn != columnApiId) continue;
    if (matcher && !matcher(*c)) continue;
    return c.get();
  }
  return nullptr;
}

Column* Table::ColumnByField(const Field& field) const {
  if (field.Column == nullptr) {
    // Logged before the throw because the Panic text does not say which field it was.
    global::G().Logger.Error().Str("field", field.String()).Msg("ColumnByField: no column");
    throw base::Panic("ColumnByField: Field needs a Column set.");
  }
  for (const auto& c : Columns) {
    // The field's column is the argument, so it decides how the match is made. This lets a field
    // from one version find its column in another.
    if (c->EqualsByApiId(*field.Column)) return c.get();
  }
  return nullptr;
}

// The result belongs to the generated mask that the table keeps, not to one of its declared masks,
// so it carries none of their settings.
const Field* Table::FieldByFullApiName(std::string_view name, bool withLinked) const {
  return AllFieldsMaskWithSystemColumns().FieldByFullApiName(name, withLinked);
}

// Returns the first match in walk order. Keeping the address of f works because this walk does not
// enter link masks; a walk with linked fields hands out copies.
const Field* Table::FieldByFunc(const FieldMatcher& matcher) const {
  const Field* found = nullptr;
  AllFieldsMaskWithSystemColumns().CrawlFields([&](const Field& f, int64_t) {
    if (!matcher(f)) return Walk::kContinue;
    found = &f;
    return Walk::kStop;
  });
  return found;
}

void Table::CrawlColumns(const ColumnVisitor& visit) const { CrawlColumnsAt(*this, visit, 0); }

std::string Table::String() const { return base::Sprintf("[%s %d]", Name, ApiId); }

std::string String(const Table* table) {
  return table != nullptr ? table->String() : "[table==nil]";
}

Table* Tables::ByName(std::string_view name) const {
  for (const auto& t : *this) {
    if (t->Name == name) return t.get();
  }
  return nullptr;
}

std::vector<std::string> Tables::Names() const { return SortedNames(*this); }

Mask* MaskList::ByApiId(int64_t apiId) const {
  const int64_t idx = IdxApiId(apiId);
  return idx < 0 ? nullptr : (*this)[idx].get();
}

// Returns a signed value because index 0 is a valid place and cannot stand for "not found".
int64_t MaskList::IdxApiId(int64_t apiId) const {
  for (size_t i = 0; i < size(); ++i) {
    if ((*this)[i]->ApiId == apiId) return static_cast<int64_t>(i);
  }
  return -1;
}

// ---- Datamodel --------------------------------------------------------------

std::vector<Table*> Datamodel::AllTables() const {
  // A nested table directly follows the table that holds it, ahead of the next top-level table.
  std::vector<Table*> out;
  for (const auto& t : Tables) {
    out.push_back(t.get());
    CollectNestedTables(*t, out);
  }
  return out;
}

// Covers nested tables too, unlike TableByName. The flat list is built again on each call.
Table* Datamodel::TableById(int64_t id) const {
  for (Table* t : AllTables()) {
    if (t->Id == id) return t;
  }
  return nullptr;
}

Table* Datamodel::TableByApiId(int64_t apiId) const {
  for (Table* t : AllTables()) {
    if (t->ApiId == apiId) return t;
  }
  return nullptr;
}

// The list of names is put together only after the lookup has failed, so a successful call does
// not pay for it.
Table* Datamodel::TableByName(std::string_view name) const {
  if (Table* t = Tables.ByName(name)) return t;
  std::string have;
  for (const auto& t : Tables) {
    if (!have.empty()) have += "\",\"";
    have += t->Name;
  }
  throw base::Error(base::Sprintf(
      "Datamodel.TableByName: Table %q not found in datamodel %d. Have: %q.", name, Id, have));
}

// Sorts a separate list of pointers and leaves Tables in position order. The stable sort keeps
// that order between equal names.
std::vector<Table*> Datamodel::TablesByName() const {
  std::vector<Table*> out;
  out.reserve(Tables.size());
  for (const auto& t : Tables) out.push_back(t.get());
  std::stable_sort(out.begin(), out.end(),
                   [](const Table* a, const Table* b) { return a->Name < b->Name; });
  return out;
}

// Asking the top-level tables is enough, since nested tables have no masks. Sub-masks are not
// searched.
Mask* Datamodel::MaskByApiId(int64_t apiId) const {
  for (const auto& t : Tables) {
    if (Mask* m = t->MaskByApiId(apiId)) return m;
  }
  return nullptr;
}

const Mask* Datamodel::MaskByName(std::string_view tableName, std::string_view maskName) const {
  constexpr const char* kFailed = "Datamodel.MaskByName failed";
  const Table* t = nullptr;
  try {
    t = TableByName(tableName);
  } catch (const base::Error& e) {
    throw base::Wrap(e, kFailed);
  }
  if (maskName == "_all_fields") return &t->AllFieldsMask();
  // Takes the first mask in the list and does not look at the Preferred flag, which is what
  // Table::PreferredMask goes by.
  if (maskName == "_preferred" && !t->Masks.empty()) return t->Masks.front().get();
  try {
    // Reached only when the table has no masks. Throwing inside the try gives this case the same
    // wrapping as an unknown mask name.
    if (maskName == "_preferred") {
      throw base::Error(
          base::Sprintf("Table.MaskByName: Table: %s, Mask not found: %s.", t->Name, maskName));
    }
    return t->MaskByName(maskName);
  } catch (const base::Error& e) {
    throw base::Wrap(e, kFailed);
  }
}

int64_t Datamodel::MaskCount() const {
  int64_t n = 0;
  for (const auto& t : Tables) n += static_cast<int64_t>(t->Masks.size());
  return n;
}

Column* Datamodel::ColumnByApiId(int64_t apiId) const {
  // Checked before the loop so that 0 is refused even in a version without tables.
  RefuseApiIdZero(apiId);
  for (Table* t : AllTables()) {
    if (Column* c = t->ColumnByApiId(apiId)) return c;
  }
  return nullptr;
}

const Field* Datamodel::FieldByFullApiName(std::string_view name, bool withLinked) const {
  // The fields of a table are named "<table name>." and more, except the
  // top-level system fields, whose names hold no dot: a dotted name is only
  // looked for in the tables whose name it starts with, which gives the same
  // answer as asking every table in order.
  const bool dotted = name.find('.') != std::string_view::npos;
  for (const auto& t : Tables) {
    // "book.title" passes for table book because the character at index 4 is the dot;
    // "bookshelf.title" has an "s" there and is skipped. The size check keeps that index in range.
    // A name without a dot is put to each table in turn, and the first one that has it answers.
    if (dotted && !(name.size() > t->Name.size() && name[t->Name.size()] == '.' &&
                    name.starts_with(t->Name))) {
      continue;
    }
    if (const Field* f = t->FieldByFullApiName(name, withLinked)) return f;
  }
  return nullptr;
}

void Datamodel::CrawlFields(const MaskFieldVisitor& visit) const {
  for (const auto& t : Tables) {
    for (const auto& m : t->Masks) {
      // Mask::CrawlFields reports nothing back, and kStop ends just the walk of the one mask. The
      // flag carries the stop out to the loops over masks and tables.
      bool stopped = false;
      const Mask& top = *m;
      top.CrawlFields([&](const Field& f, int64_t depth) {
        const Walk w = visit(top, f, depth);
        if (w == Walk::kStop) stopped = true;
        return w;
      });
      if (stopped) return;
    }
  }
}

const std::vector<int64_t>& Datamodel::GetStandardColApiIds() const {
  // Filled on the first call and then kept, so masks have to be in their final state by then; a
  // later change to a field does not show up in the list.
  return standardColApiIds_.Get([this] {
    std::vector<int64_t> ids;
    CrawlFields([&ids](const Mask&, const Field& f, int64_t) {
      // Column is tested for null before its type is read. The search keeps each id once, in the
      // order first met, although a column usually has fields in several masks.
      if (!f.Splitter && f.StandardOrder != 0 && f.Column != nullptr && f.Column->Type == "link" &&
          std::find(ids.begin(), ids.end(), f.Column->ApiId) == ids.end()) {
        ids.push_back(f.Column->ApiId);
      }
      return Walk::kContinue;
    });
    return ids;
  });
}

std::string Datamodel::String() const {
  return base::Sprintf("Version: %d, %d Tables.", Version, static_cast<int64_t>(Tables.size()));
}

void Datamodel::Dump() const {
  std::string out = "Datamodel Dump\n";
  for (const auto& t : Tables) out += base::Sprintf("Table: %d %s\n", t->ApiId, t->Name);
  out += base::Sprintf("%d tables.\n", static_cast<int64_t>(Tables.size()));
  global::G().Logger.Debug().Msg(out);
}

// The version is attached to the returned context; ctx itself stays as it was, so the caller has
// to pass the result on.
global::Context ContextCurrent(const global::Context& ctx, std::shared_ptr<Datamodel> dm) {
  return ctx.With(kCurrentKey, std::move(dm));
}

global::Context ContextHead(const global::Context& ctx, std::shared_ptr<Datamodel> dm) {
  return ctx.With(kHeadKey, std::move(dm));
}

}  // namespace vyro::datamodel
