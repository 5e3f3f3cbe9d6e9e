/*
 * Compares two versions of a data model and derives what must happen when the second replaces the
 * first. Diff walks the current tables, then the tables found only in head, and records pointer
 * pairs in which one side is null for a new or deleted element. The pairs store no result:
 * Changes() compares both sides again on every call, so the two versions must stay alive and
 * unmodified. From these named changes come the log text, the reindex and constraint flags, and
 * the refusal in ChangesAreSupported, which alone reads the database.
 */
#include "api/datamodel/diff.h"

#include <algorithm>
#include <array>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "rowsmith/errors.h"

namespace vyro::datamodel {

namespace {

constexpr std::array<std::string_view, 5> kTextTypes = {"text_oneline", "text", "string",
                                                        "text_l10n", "text_l10n_oneline"};

bool IsText(std::string_view t) {
  return std::find(kTextTypes.begin(), kTextTypes.end(), t) != kTextTypes.end();
}

// These three helpers fix what a change costs: Reindex asks for a reindex, Plain for nothing, and
// Constraint for a re-check of the object type whose id it carries.
Change Reindex(std::string name) { return Change{std::move(name), true, false, 0}; }
Change Plain(std::string name) { return Change{std::move(name), false, false, 0}; }
Change Constraint(std::string name, int64_t tableApiId) {
  return Change{std::move(name), false, true, tableApiId};
}

// The object type above a table: the first table of its path.
int64_t TopApiId(const Table& t) { return t.Path().front()->ApiId; }

// Yields an empty string for no changes, so an unchanged pair prints as its label with nothing
// after the colon.
std::string Join(const Changes& changes) {
  std::string out;
  for (const Change& c : changes) {
    if (!out.empty()) out += "; ";
    out += c.String();
  }
  return out;
}

// A template because the pair structs share no base class; it needs only Changes() and String()
// from them.
template <class Pair>
void DumpPair(const Pair& p) {
  if (!p.Changes().empty()) global::G().Logger.Debug().Msg(p.String());
}

// Appends the pairs of everything in a head table that current lacks.
void AddNewTable(datamodelDiff& d, const Table& h) {
  d.tables.push_back({nullptr, &h});
  for (const auto& c : h.Columns) {
    if (!c->IsSystemColumn) d.columns.push_back({nullptr, c.get()});
  }
  for (const auto& m : h.Masks) {
    d.masks.push_back({nullptr, m.get()});
    for (const auto& f : m->Fields) d.fields.push_back({nullptr, f.get()});
  }
}

}  // namespace

// Expects two different types: equal ones are not handled specially, so "number" to "number" gives
// false while "text" to "text" gives true. A source type without a branch here, such as "link" or
// "boolean", can change to nothing. The localized texts are kept apart from the plain ones because
// they may not become "number".
bool TypeChangeAllowed(std::string_view from, std::string_view to) {
  if (from == "string" || from == "text_oneline" || from == "text") {
    return IsText(to) || to == "number";
  }
  if (from == "text_l10n" || from == "text_l10n_oneline") return IsText(to);
  if (from == "date") return IsText(to) || to == "daterange" || to == "datetime";
  if (from == "datetime") return IsText(to) || to == "daterange" || to == "date";
  if (from == "daterange") return IsText(to) || to == "date" || to == "datetime";
  if (from == "number") return IsText(to) || to == "integer.2";
  if (from == "integer.2") return IsText(to) || to == "number";
  return false;
}

std::string Change::String() const {
  if (ContraintsChanged) {
    return base::Sprintf("%s (reindex: %t, constraints: %t, table-api-id: %d)", Name, NeedsReindex,
                         ContraintsChanged, TableApiID);
  }
  return base::Sprintf("%s (reindex: %t, constraints: %t)", Name, NeedsReindex, ContraintsChanged);
}

// Matches the whole name, so "type" does not find "type-unsupported"; ChangesAreSupported depends
// on the two staying distinct.
bool Changes::Has(std::string_view name) const {
  return std::any_of(begin(), end(), [&](const Change& c) { return c.Name == name; });
}

std::vector<std::string> Changes::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Change& c : *this) out.push_back(c.String());
  return out;
}

bool Changes::needReindex() const {
  return std::any_of(begin(), end(), [](const Change& c) { return c.NeedsReindex; });
}

bool Changes::constraintsChanged() const {
  return std::any_of(begin(), end(), [](const Change& c) { return c.ContraintsChanged; });
}

std::vector<int64_t> Changes::constraintChangesTableApiIDs() const {
  std::vector<int64_t> ids;
  for (const Change& c : *this) {
    if (c.ContraintsChanged) ids.push_back(c.TableApiID);
  }
  // std::unique drops only adjacent repeats, so the sort has to come first: 7, 3, 7 becomes 3, 7,
  // 7 and then 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// ---- pairs --------------------------------------------------------------------

Changes tableDiff::Changes() const {
  // A one-sided pair returns a single entry at once, which is what allows both pointers to be
  // dereferenced below. The other Changes() methods follow the same pattern.
  if (currentTable == nullptr) return {Reindex("NEW")};
  if (headTable == nullptr) return {Reindex("DELETE")};
  const Table& c = *currentTable;
  const Table& h = *headTable;
  // Inside the pair structs the plain name Changes finds the member function, so the type needs
  // its namespace.
  datamodel::Changes out;
  if (c.Name != h.Name) out.push_back(Reindex("name"));
  if (c.Pool != h.Pool) out.push_back(Reindex("pool"));
  if (c.Hierarchical != h.Hierarchical) out.push_back(Reindex("hierarchical"));
  if (c.Polyhierarchical != h.Polyhierarchical) out.push_back(Reindex("polyhierarchical"));
  if (c.IsReverseHierarchical() != h.IsReverseHierarchical()) {
    out.push_back(Reindex("rev hierarchical"));
  }
  if (c.Acl != h.Acl) out.push_back(Reindex("acl"));
  if (c.Tags != h.Tags) out.push_back(Reindex("tags"));
  if (!c.UniqueKeys.Equals(h.UniqueKeys)) {
    // Constraints are re-checked per object type, so a key of a nested table is charged to the
    // table at the top of its path. With nested table 2 inside table 1, the change carries id 1.
    if (h.ColumnInNested() == nullptr) {
      out.push_back(Constraint("unique-key", h.ApiId));
    } else {
      out.push_back(Constraint("unique-key-nested", TopApiId(h)));
    }
  }
  return out;
}

Changes columnDiff::Changes() const {
  if (currentColumn == nullptr) return {Reindex("NEW")};
  if (headColumn == nullptr) return {Reindex("DELETE")};
  const Column& c = *currentColumn;
  const Column& h = *headColumn;
  datamodel::Changes out;
  if (c.Name != h.Name) out.push_back(Reindex("name"));
  // A link whose target is unresolved on either side is not compared, so a null OtherTable alone
  // does not count as a change.
  const bool otherLinkTarget = c.Type == "link" && h.Type == "link" && c.OtherTable != nullptr &&
                               h.OtherTable != nullptr &&
                               c.OtherTable->ApiId != h.OtherTable->ApiId;
  // At most one type entry results. A permitted change is "type"; a forbidden one, or a link
  // pointing to another table, is "type-unsupported", the name ChangesAreSupported looks for.
  if (c.Type != h.Type && TypeChangeAllowed(c.Type, h.Type)) {
    out.push_back(Reindex("type"));
  } else if (c.Type != h.Type || otherLinkTarget) {
    out.push_back(Reindex("type-unsupported"));
  }
  if (c.ReverseEdit != h.ReverseEdit) out.push_back(Reindex("reverse"));
  if (c.Bidirectional != h.Bidirectional) out.push_back(Reindex("bidirectional"));
  if (c.BidirectionalReverse != h.BidirectionalReverse) {
    out.push_back(Reindex("bidirectional-reverse"));
  }
  // The id comes from the head version and is that of the top table, so a column of a nested table
  // names its enclosing object type. It is 0 if the column has no table.
  const int64_t top = h.Table() != nullptr ? TopApiId(*h.Table()) : 0;
  // Only tightening needs a check, since stored values may break a new rule; dropping NOT NULL
  // cannot invalidate any of them.
  if (h.NotNull && !c.NotNull) out.push_back(Constraint("not-null-new", top));
  if (c.NotNull && !h.NotNull) out.push_back(Plain("not-null-removed"));
  // The last condition catches a first maximum: going from 0 to 5, the test 5 < 0 fails although a
  // limit was added.
  if (h.CheckLengthMin > c.CheckLengthMin || h.CheckLengthMax < c.CheckLengthMax ||
      (h.CheckLengthMax > 0 && c.CheckLengthMax == 0)) {
    out.push_back(Constraint("check-length-narrower", top));
  }
  // Not an else branch, because one edit can do both: limits 2 to 10 becoming 3 to 20 are narrower
  // at the minimum and wider at the maximum. The c.CheckLengthMax > 0 guard keeps a first maximum
  // from counting as wider.
  if (h.CheckLengthMin < c.CheckLengthMin ||
      (c.CheckLengthMax > 0 && h.CheckLengthMax > c.CheckLengthMax)) {
    out.push_back(Plain("check-length-wider"));
  }
  return out;
}

// No mask change asks for a reindex by itself; the effects on the index are reported by the field
// pairs.
Changes maskDiff::Changes() const {
  if (currentMask == nullptr) return {Plain("NEW")};
  if (headMask == nullptr) return {Plain("DELETE")};
  datamodel::Changes out;
  if (currentMask->Name != headMask->Name) out.push_back(Plain("name"));
  if (currentMask->StandardNumbering != headMask->StandardNumbering) {
    out.push_back(Plain("standard-numbering"));
  }
  return out;
}

Changes fieldDiff::Changes() const {
  if (currentField == nullptr) return {Plain("NEW")};
  if (headField == nullptr) return {Plain("DELETE")};
  const Field& c = *currentField;
  const Field& h = *headField;
  datamodel::Changes out;
  if (c.HasInheritance() != h.HasInheritance()) out.push_back(Reindex("inheritance"));
  if (c.NeededForIndex() != h.NeededForIndex()) out.push_back(Reindex("index"));
  // Reports a link mask that was lost or replaced by one with another API id; a field that had
  // none before adds no entry here.
  if (c.LinkMask != nullptr && (h.LinkMask == nullptr || h.LinkMask->ApiId != c.LinkMask->ApiId)) {
    out.push_back(Reindex("link-mask"));
  }
  return out;
}

// The head name is preferred, so a renamed table is logged under its new name; a deleted one falls
// back to the current name.
std::string tableDiff::String() const {
  return base::Sprintf("table %s: %v", (headTable ? headTable : currentTable)->Name,
                       Join(Changes()));
}
std::string columnDiff::String() const {
  return base::Sprintf("column %s: %v", (headColumn ? headColumn : currentColumn)->FullApiName(),
                       Join(Changes()));
}
std::string maskDiff::String() const {
  return base::Sprintf("mask %s: %v", (headMask ? headMask : currentMask)->Name, Join(Changes()));
}
std::string fieldDiff::String() const {
  return base::Sprintf("field %s: %v", (headField ? headField : currentField)->FullApiName(),
                       Join(Changes()));
}
void tableDiff::dump() const { DumpPair(*this); }
void columnDiff::dump() const { DumpPair(*this); }
void maskDiff::dump() const { DumpPair(*this); }
void fieldDiff::dump() const { DumpPair(*this); }

// ---- the whole diff -------------------------------------------------------------

datamodelDiff Datamodel::Diff(const global::Context&, const Datamodel& head) const {
  datamodelDiff d;
  for (const Table* t : AllTables()) {
    // Pairing by API id makes a rename a change of one pair instead of a deletion plus an
    // addition. If head lacks the table, h stays null and its columns, masks and fields are paired
    // with null too.
    const Table* h = head.TableByApiId(t->ApiId);
    d.tables.push_back({t, h});
    for (const auto& c : t->Columns) {
      if (c->IsSystemColumn) continue;
      d.columns.push_back({c.get(), h != nullptr ? h->ColumnByApiId(c->ApiId) : nullptr});
    }
    for (const auto& m : t->Masks) {
      const Mask* hm = h != nullptr ? h->MaskByApiId(m->ApiId) : nullptr;
      d.masks.push_back({m.get(), hm});
      for (const auto& f : m->Fields) {
        // A splitter gets no pair in a mask of the current version, so removing one leaves no
        // trace in the diff.
        if (f->Splitter) continue;
        // Fields are matched through their column, within the mask that was matched by API id.
        const Field* hf =
            hm != nullptr && f->Column != nullptr ? hm->FieldByColumn(*f->Column) : nullptr;
        d.fields.push_back({f.get(), hf});
      }
      if (hm == nullptr) continue;
      for (const auto& hf : hm->Fields) {
        if (hf->Splitter || hf->Column == nullptr) continue;
        // Adds head fields whose column has no field in the current mask; the others were paired
        // in the loop above.
        if (m->FieldByColumn(*hf->Column) == nullptr) d.fields.push_back({nullptr, hf.get()});
      }
    }
    if (h == nullptr) continue;
    for (const auto& hc : h->Columns) {
      if (hc->IsSystemColumn) continue;
      if (t->ColumnByApiId(hc->ApiId) == nullptr) d.columns.push_back({nullptr, hc.get()});
    }
    for (const auto& hm : h->Masks) {
      // Masks present on both sides were paired above, and a second pair would report their
      // changes twice.
      if (t->MaskByApiId(hm->ApiId) != nullptr) continue;
      d.masks.push_back({nullptr, hm.get()});
      for (const auto& f : hm->Fields) d.fields.push_back({nullptr, f.get()});
    }
  }
  // Tables found only in head come last, after the pairs of all current tables.
  for (const Table* h : head.AllTables()) {
    if (TableByApiId(h->ApiId) == nullptr) AddNewTable(d, *h);
  }
  return d;
}

Changes datamodelDiff::changes() const {
  Changes out;
  auto add = [&out](const auto& pairs) {
    for (const auto& p : pairs) {
      // Changes() returns a fresh temporary, so its entries can be moved out without touching the
      // pair.
      for (Change& c : p.Changes()) out.push_back(std::move(c));
    }
  };
  add(tables);
  add(columns);
  add(masks);
  add(fields);
  return out;
}

void datamodelDiff::ChangesAreSupported(const global::Context& ctx) const {
  for (const columnDiff& p : columns) {
    // This name arises only when both columns exist, since NEW and DELETE return early, so neither
    // pointer is null below.
    if (!p.Changes().Has("type-unsupported")) continue;
    // Fetched inside the loop, so a diff without unsupported type changes does not touch the
    // database.
    database::Tx tx = database::TX(ctx);
    std::optional<bool> found;
    try {
      found = tx.Get<bool>("SELECT true FROM \"value\" WHERE \"column_api_id\" = ? LIMIT 1",
                           {p.currentColumn->ApiId});
    } catch (const std::exception& e) {
      // An empty result means no value is stored and leaves found unset; other errors are rethrown
      // as they came.
      if (!rowsmith::IsEmptyResult(e)) throw;
    }
    if (found.value_or(false)) {
      throw ErrTypeChangeUnsupported()
          .Column(p.headColumn->FullApiName())
          .Current(p.currentColumn->Type)
          .Head(p.headColumn->Type);
    }
  }
}

std::vector<int64_t> datamodelDiff::DeletedTableApiIds() const {
  std::vector<int64_t> ids;
  for (const tableDiff& p : tables) {
    // With no head table the current one must be set, because a pair has at least one side.
    if (p.headTable == nullptr) ids.push_back(p.currentTable->ApiId);
  }
  return ids;
}

void datamodelDiff::Dump() const {
  const Changes all = changes();
  global::G()
      .Logger.Debug()
      .Bool("needReindex", all.needReindex())
      .Bool("constraintsChanged", all.constraintsChanged())
      .Msg("datamodel diff");
  for (const auto& p : tables) p.dump();
  for (const auto& p : columns) p.dump();
  for (const auto& p : masks) p.dump();
  for (const auto& p : fields) p.dump();
}

}  // namespace vyro::datamodel
