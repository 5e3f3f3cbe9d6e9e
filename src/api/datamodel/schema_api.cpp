/*
 * Converts a posted schema into linked Table and Column objects and writes such objects back.
 * SchemaApi::ApiToObject works in three passes: it resolves references between the posted entries,
 * has TableApi::ApiToObject build each table, then connects the built objects. The passes hand
 * results on through pointers kept in the entries, such as otherTableApi, ownedByTable and column,
 * so Tables and their Columns must not grow or be reordered in between. New ids come from the
 * counters in dm. Output starts at Table::ObjectToApi, which walks a table and its nested tables.
 */
#include "api/datamodel/schema_api.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "api/datamodel/range_value.h"
#include "base/sprintf.h"
#include "core/global/global.h"
#include "core/verrors/catalogue.h"
#include "json/json.h"

namespace vyro::datamodel {

bool ValidName(std::string_view name) {
  // Compiled once, on the first call. FullMatch requires the whole name to fit, so "na me" fails
  // although it contains a part that would fit.
  static const re2::RE2 pattern{re2::StringPiece(kNamePattern.data(), kNamePattern.size())};
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern);
}

namespace {

std::string DumpJson(const std::optional<boost::json::value>& v) {
  return v ? json::Write(*v) : std::string("<nil>");
}

std::string_view Trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // Text of nothing but white space yields an empty view, which ReadCheck then refuses as an empty
  // regexp. The result points into s and lives no longer than it.
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool IsTextType(std::string_view t) {
  return t == "text" || t == "string" || t == "text_l10n" || t == "text_oneline" ||
         t == "text_l10n_oneline";
}

// These are the five types that readRangeValue can read; a type added here needs support there as
// well.
bool IsRangeType(std::string_view t) {
  return t == "date" || t == "number" || t == "datetime" || t == "daterange" || t == "integer.2";
}

// A bound posted as JSON null counts as not posted.
bool Present(const std::optional<boost::json::value>& v) { return v && !v->is_null(); }

[[noreturn]] void Inconsistent(const std::string& msg) {
  throw verrors::SchemaInconsistent().Msg(msg);
}

// The check of a column (errors are wrapped by the caller).
void ReadCheck(const ColumnApi& ca, Column& c) {
  c.Check = ca.Check;
  // These checks take no settings, so posted regexp or range values are dropped without an error.
  if (ca.Check.empty() || ca.Check == "not_empty" || ca.Check == "email") return;
  if (ca.Check == "regexp") {
    if (!IsTextType(c.Type)) throw base::Error("\"regexp\" check not supported");
    c.CheckRegexp = std::string(Trimmed(ca.CheckRegexp));
    if (c.CheckRegexp.empty()) throw base::Error("empty regexp");
    c.CheckRegexpFlags = ca.CheckRegexpFlags;
    return;
  }
  if (ca.Check == "range") {
    if (!IsRangeType(c.Type)) throw base::Error("\"range\" check not supported");
    // Holds a copy of the error because the caught one ends with its handler. All four bounds are
    // read before it is thrown, so if several fail, the last one is reported.
    std::shared_ptr<const base::Error> failed;
    auto bound = [&](const std::optional<boost::json::value>& v, std::string& out) {
      if (!Present(v)) return;
      try {
        out = readRangeValue(c.Type, *v);
      } catch (const base::Error& e) {
        failed = e.Clone();
      }
    };
    bound(ca.CheckRangeLower, c.CheckRangeLower);
    bound(ca.CheckRangeUpper, c.CheckRangeUpper);
    bound(ca.CheckRangeLowerOpen, c.CheckRangeLowerOpen);
    bound(ca.CheckRangeUpperOpen, c.CheckRangeUpperOpen);
    // Has to come before the tests below: a failed bound leaves its text empty, and the user would
    // read that the range is empty instead of what is wrong with the bound.
    if (failed) failed->Rethrow();
    c.CheckRangeNotEmpty = ca.CheckRangeNotEmpty.value_or(false);
    // A lower limit is either closed or open: 5 as closed and 1 as open limit are refused
    // together, whatever their values.
    if (!c.CheckRangeLower.empty() && !c.CheckRangeLowerOpen.empty()) {
      throw base::Error("\"range\" check cannot have closed and open lower limit");
    }
    // At least one of the four bounds must be set. The not-empty flag alone does not count:
    // "book.pages" without its upper bound is refused.
    if (c.CheckRangeLower.empty() && c.CheckRangeLowerOpen.empty() && c.CheckRangeUpper.empty() &&
        c.CheckRangeUpperOpen.empty()) {
      throw base::Error("\"range\" check cannot be empty");
    }
    if (!c.CheckRangeUpper.empty() && !c.CheckRangeUpperOpen.empty()) {
      throw base::Error("\"range\" check cannot have closed and open upper limit");
    }
    return;
  }
  throw base::Error(base::Sprintf("Unsupported check %q", ca.Check));
}

void TakeApiId(int64_t id, int64_t max, Column& c) {
  // The largest id itself is accepted: with a maximum of 40, id 40 passes and 41 is refused.
  if (id > max) {
    throw base::Error(base::Sprintf(
        "TableApi.ApiToObject: Given column_id: %d is bigger than sent max_column_id: %d.", id,
        max));
  }
  c.ApiId = id;
}

void TakeStored(const Column* stored, Column& c) {
  // Without a stored column nothing changes, so ApiId stays 0 and TableApi::ApiToObject later
  // draws a new one.
  if (stored == nullptr) return;
  c.Id = stored->Id;
  c.ApiId = stored->ApiId;
  c.NameLocalized = stored->NameLocalized;
}

bool OfType(const Column& c, std::string_view type) { return c.Type == type; }

}  // namespace

std::string ColumnApi::Dump() const {
  return base::Sprintf(
      "datamodel.ColumnApi{Kind:%q, Name:%q, Type:%q, ColumnId:%d, IsHierarchical:%v, "
      "OtherTableId:%d, OtherTableNameHint:%q, OtherColumnId:%d, OtherColumnNameHint:%q, "
      "Check:%q, CheckRangeLower:%s, CheckRangeUpper:%s}",
      Kind, Name, Type, ColumnId, IsHierarchical.value_or(false), OtherTableId, OtherTableNameHint,
      OtherColumnId, OtherColumnNameHint, Check, DumpJson(CheckRangeLower),
      DumpJson(CheckRangeUpper));
}

ColumnApi* TableApi::ColumnByName(std::string_view name) {
  for (auto& c : Columns) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// Call with an id of at least 1: new columns all carry 0, and the first of them would match. The
// pointer leads into Columns and ends when that vector grows.
ColumnApi* TableApi::ColumnById(int64_t columnId) {
  for (auto& c : Columns) {
    if (c.ColumnId == columnId) return &c;
  }
  return nullptr;
}

TableApi* SchemaApi::TableByName(std::string_view name) {
  if (name.empty()) return nullptr;
  for (auto& t : Tables) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

TableApi* SchemaApi::TableByApiId(int64_t tableId) {
  // 0 marks a table that has no id yet. Several new tables may carry it, so it must not find any
  // of them.
  if (tableId == 0) return nullptr;
  for (auto& t : Tables) {
    if (t.TableId == tableId) return &t;
  }
  return nullptr;
}

void SchemaApi::Dump() const {
  std::string out = "Schema Dump\n";
  int64_t top = 0, nested = 0;
  for (const auto& t : Tables) {
    if (t.OwnedBy) {
      out += base::Sprintf("  Nested: %d %s\n", t.TableId, t.Name);
      ++nested;
    } else {
      out += base::Sprintf("Table: %d %s\n", t.TableId, t.Name);
      ++top;
    }
  }
  out += base::Sprintf("%d tables. %d nested tables.\n", top, nested);
  global::G().Logger.Debug().Msg(out);
}

// ---- pass 2: one table ------------------------------------------------------

std::shared_ptr<Table> TableApi::ApiToObject(Datamodel& dm) {
  // Relies on the first pass having set otherTableApi, otherColumnApi and bidirectional. Draws new
  // ids by raising the counters in dm, which are not put back here if a later check throws.
  auto t = std::make_shared<Table>();
  const Table* stored = nullptr;
  if (TableId >= 1) {
    if (TableId > dm.MaxTableId) {
      throw base::Error(base::Sprintf(
          "TableApi.ApiToObject: Given table_id: %d is bigger than sent max_table_id: %d.", TableId,
          dm.MaxTableId));
    }
    t->ApiId = TableId;
    // An id within the maximum that dm does not know is no error: the table keeps the posted id
    // and simply takes nothing over from a stored one.
    stored = dm.TableByApiId(TableId);
    if (stored != nullptr) {
      t->Id = stored->Id;
      t->NameLocalized = stored->NameLocalized;
    }
  } else {
    // A table without an id gets the next number: with a maximum of 5 it becomes 6, and the
    // counter moves along for the next new table.
    t->ApiId = ++dm.MaxTableId;
  }
  t->Name = Name;
  t->Pool = PoolLink;
  t->Acl = AclTable;
  t->Tags = HasTags;
  t->Hierarchical = IsHierarchical;
  t->Polyhierarchical = Polyhierarchical;
  t->MainSearch = InMainSearch;
  t->Comment = Comment;
  if (t->Hierarchical && t->Polyhierarchical) {
    throw base::Error(base::Sprintf(
        "Table %q cannot be polyhierarchical and hierarchical at the same time", Name));
  }
  if (t->Polyhierarchical && t->Acl) {
    throw base::Error(
        base::Sprintf("Table %q cannot be polyhierarchical and acl_table at the same time", Name));
  }

  for (size_t i = 0; i < Columns.size(); ++i) {
    ColumnApi& ca = Columns[i];
    auto c = std::make_shared<Column>();
    c->Position = static_cast<int64_t>(i);
    if (ca.Kind == "column") c->Name = ca.Name;  // other kinds are named by their target
    // A plain pointer, since the table owns its columns through t->Columns and a shared one would
    // form a cycle.
    c->table_ = t.get();
    if (ca.Kind == "column") {
      if (ca.ColumnId >= 1) {
        TakeApiId(ca.ColumnId, dm.MaxColumnId, *c);
        if (stored != nullptr) {
          // An id unknown to the stored table makes a new column under that id. A known one keeps
          // its stored Id and localized names, even if it was renamed.
          if (const Column* sc = stored->ColumnByApiId(ca.ColumnId)) {
            c->Id = sc->Id;
            c->NameLocalized = sc->NameLocalized;
          }
        }
      }
      // The JSON says "uxo" where the objects say "files"; Column::ObjectToApi turns it back.
      c->Type = ca.Type == "uxo" ? std::string("files") : ca.Type;
      if (c->Type == "link") {
        c->BidirectionalReverse = ca.BidirectionalReverse.value_or(false);
        if (c->BidirectionalReverse && ca.otherTableApi != nullptr &&
            ca.otherTableApi->TableId != TableId) {
          throw base::Error(base::Sprintf(
              "TableApi.ApiToObject: BidirectionalReverse Column %q points to %q, but needs to "
              "point to the same table %q.",
              ca.Name, ca.otherTableApi->Name, Name));
        }
      }
    } else if (ca.Kind == "link") {
      // Kind "link" is the place of a nested table in its parent. A reference to another table is
      // kind "column" with type "link".
      c->Type = "nested";
      // From version 1 on, a nested column is recognised by its target table and its posted
      // column_id is not read. If the stored table has no nested column for the posted
      // other_table_id, the post is refused.
      if (dm.Version > 0) {
        if (ca.OtherTableId != 0) {
          const Column* sc =
              stored == nullptr
                  ? nullptr
                  : stored->ColumnByOtherTable(ca.OtherTableId, -1,
                                               [](const Column& x) { return OfType(x, "nested"); });
          if (sc == nullptr) {
            throw base::Error(base::Sprintf(
                "TableApi.ApiToObject: Given other_table_id for nested not valid, not found in "
                "datamodel. Other Table ID: %d",
                ca.OtherTableId));
          }
          TakeStored(sc, *c);
        }
        // A target posted with an id has to exist in dm already; a new one, still at 0, passes.
        if (ca.otherTableApi != nullptr && ca.otherTableApi->TableId != 0 &&
            dm.TableByApiId(ca.otherTableApi->TableId) == nullptr) {
          throw base::Error(
              "TableApi.ApiToObject: Column link not matched with current datamodel.");
        }
      } else if (ca.ColumnId >= 1) {
        // At version 0 there is nothing stored to match against, so the posted column_id is taken
        // as it is.
        TakeApiId(ca.ColumnId, dm.MaxColumnId, *c);
      }
    } else if (ca.Kind == "reverse_link") {
      if (OwnedBy) {
        throw base::Error(base::Sprintf(
            "TableApi.ApiToObject: Column reverse_link not allowed in nested tables: %s", Name));
      }
      if (ca.IsHierarchical.value_or(false)) {
        if (!IsHierarchical) {
          throw base::Error(
              base::Sprintf("TableApi.ApiToObject: Column reverse_link not allowed if table is not "
                            "hierarchical: %s",
                            Name));
        }
        // The counterpart is the table itself, so the stored column is looked up by the table's
        // own id.
        if (stored != nullptr) {
          TakeStored(stored->ColumnByOtherTable(
                         stored->ApiId, -1,
                         [](const Column& x) { return OfType(x, "reverse_hierarchical"); }),
                     *c);
        }
        c->Type = "reverse_hierarchical";
      } else {
        if (stored != nullptr) {
          TakeStored(
              stored->ColumnByOtherTable(ca.OtherTableId, ca.OtherColumnId,
                                         [](const Column& x) { return OfType(x, "reverse"); }),
              *c);
        }
        // The first pass leaves otherColumnApi null without an error when the named column does
        // not exist; that case is refused here.
        bool matched = ca.otherTableApi != nullptr && ca.otherColumnApi != nullptr;
        if (matched && dm.Version > 0 && ca.OtherTableId != 0) {
          const Table* ot = dm.TableByApiId(ca.OtherTableId);
          if (ot == nullptr) {
            matched = false;
          } else if (ca.OtherColumnId != 0 && ot->ColumnByApiId(ca.OtherColumnId) == nullptr) {
            matched = false;
          }
        }
        // Inconsistent throws the typed error at once, so the second pass lets it through without
        // wrapping it again.
        if (!matched) {
          Inconsistent(
              "TableApi.ApiToObject: Column reverse_link not matched with current datamodel");
        }
        c->Type = "reverse";
        // For a stored table the id comes from TakeStored or is newly drawn; a posted one counts
        // only if the table is not stored.
        if (stored == nullptr && ca.ColumnId >= 1) TakeApiId(ca.ColumnId, dm.MaxColumnId, *c);
      }
    }
    // Can only happen for kind "column" posted without a type, as the other kinds set theirs
    // above.
    if (c->Type.empty()) {
      throw base::Error(base::Sprintf("No type found for column: %v", ca.Dump()));
    }
    // Comes after all branches, so that a posted or stored id wins. New ids follow the order of
    // the posted columns.
    if (c->ApiId == 0) c->ApiId = ++dm.MaxColumnId;
    // A boolean column never becomes NotNull; a posted flag is dropped without an error, and
    // ObjectToApi leaves it out as well.
    c->NotNull = c->Type != "boolean" && ca.NotNull.value_or(false);
    c->ReverseEdit = ca.ReverseEdit.value_or(false);
    c->CheckLengthMin = ca.LengthMin;
    c->CheckLengthMax = ca.LengthMax;
    c->CustomSettings = ca.CustomSettings;
    c->Bidirectional = ca.bidirectional;
    try {
      ReadCheck(ca, *c);
    } catch (const base::Error& e) {
      // Adds the place to the bare texts of ReadCheck, giving for example: Column "book.pages"
      // [number]: "regexp" check not supported.
      throw base::Wrap(e, base::Sprintf("Column \"%s.%s\" [%s]", Name, ca.Name, c->Type));
    }
    // Taken before c is moved away in the next line. The column object itself stays where it is,
    // so the pointer holds for the third pass.
    ca.column = c.get();
    t->Columns.push_back(std::move(c));
  }

  // Runs after all columns are built, because a key finds its columns in t by id or name.
  for (const UniqueKeyApi& ka : UniqueKeys) {
    if (ka.Columns.empty()) continue;
    TableUniqueKey key;
    key.Name = ka.Group.empty() ? std::string("single") : ka.Group;
    if (ka.Group != "" && ka.Group != "a" && ka.Group != "b" && ka.Group != "c") {
      throw base::Error(base::Sprintf(
          "Unique key column group %q not supported. Supported groups are \"a\", \"b\", \"c\" or "
          "empty.",
          ka.Group));
    }
    // Uplink and parent entries are never added to key.Columns. The uplink is only noted for the
    // check below, while the parent entry turns on PerLevel.
    bool uplink = false;
    for (size_t i = 0; i < ka.Columns.size(); ++i) {
      const UniqueKeyApiColumn& e = ka.Columns[i];
      const int64_t position = static_cast<int64_t>(i) + 1;
      if (e.AutoColumnUplink) {
        if (!OwnedBy) {
          throw base::Error(base::Sprintf(
              "Unable to accept \"auto_column_uplink\" in top level unique key of table %q.",
              Name));
        }
        // Both automatic entries must come first in the key: at index 1 the message speaks of
        // position 2.
        if (i != 0) {
          throw base::Error(
              base::Sprintf("Unable to accept \"auto_column_uplink\" in %d position in table %q.",
                            position, Name));
        }
        uplink = true;
        continue;
      }
      if (e.AutoColumnParent) {
        if (OwnedBy) {
          throw base::Error(base::Sprintf(
              "Unable to accept \"auto_column_parent\" in nested level unique key of table %q.",
              Name));
        }
        if (i != 0) {
          throw base::Error(
              base::Sprintf("Unable to accept \"auto_column_parent\" in %d position in table %q.",
                            position, Name));
        }
        key.PerLevel = true;
        continue;
      }
      Column* c = nullptr;
      if (e.ColumnId >= 1) {
        c = t->ColumnByApiId(e.ColumnId);
        if (c == nullptr) {
          throw base::Error(
              base::Sprintf("Column %d in unique key of table %q not found", e.ColumnId, Name));
        }
      } else if (!e.ColumnNameHint.empty()) {
        c = t->ColumnByName(e.ColumnNameHint);
        if (c == nullptr) {
          throw base::Error(base::Sprintf("Column %q in unique key of table %q not found",
                                          e.ColumnNameHint, Name));
        }
      } else {
        // An entry with neither id nor name is passed over. If nothing else is left, the key is
        // refused below for having no column.
        continue;
      }
      key.Columns.push_back({.ColumnID = c->Id, .Column = c});
    }
    if (OwnedBy && !uplink) {
      throw base::Error(base::Sprintf(
          "Unable to accept nested table %q with a unique key without \"auto_column_uplink\"",
          Name));
    }
    // Automatic entries do not count, so a key made of the uplink alone is refused.
    if (key.Columns.empty()) {
      throw base::Error(
          base::Sprintf("Unable to accept unique key with no column in table %q", Name));
    }
    key.table_ = t.get();
    // Counts the keys that are kept: if the first of three posted keys has no columns and is
    // skipped, the other two get 0 and 1.
    key.idx_ = static_cast<int64_t>(t->UniqueKeys.size());
    t->UniqueKeys.push_back(std::move(key));
  }
  return t;
}

// ---- the three passes -------------------------------------------------------

std::vector<std::shared_ptr<Table>> SchemaApi::ApiToObject(Datamodel& dm) {
  // Pass 1: references between the entries.
  for (TableApi& ta : Tables) {
    // Errors of this pass leave as they are thrown, whereas plain errors of the second pass are
    // turned into SchemaInconsistent.
    if (!ValidName(ta.Name)) throw ErrInvalidIdentifier().Identifier("table=" + ta.Name);
    if (ta.OwnedBy) {
      const OwnedByApi& ob = *ta.OwnedBy;
      if (ob.OtherTableId < 1 && ob.OtherTableNameHint.empty()) {
        throw base::Error("SchemaApi.ApiToObject: Unable to find Owned by table.");
      }
      // The id decides if one is given, and the name hint is then not used as a fallback.
      TableApi* owner =
          ob.OtherTableId >= 1 ? TableByApiId(ob.OtherTableId) : TableByName(ob.OtherTableNameHint);
      if (owner == &ta) {
        throw base::Error("SchemaApi.ApiToObject: Owned by table cannot reference itself.");
      }
      if (owner == nullptr) {
        throw base::Error(base::Sprintf("SchemaApi.ApiToObject: Owned by table not found: %s[%d]",
                                        ob.OtherTableNameHint, ob.OtherTableId));
      }
      ta.ownedByTable = owner;
    }

    for (ColumnApi& ca : ta.Columns) {
      if (ca.Kind != "link" && ca.Kind != "column" && ca.Kind != "reverse_link") {
        throw base::Error(base::Sprintf("SchemaApi.ApiToObject: Unknown column kind: %s", ca.Kind));
      }
      const bool hierarchical = ca.IsHierarchical.value_or(false);
      // A hierarchical reverse link needs no target, as it refers to its own table. Kind "column"
      // finds its target through the foreign keys below.
      if (ca.Kind == "link" || (ca.Kind == "reverse_link" && !hierarchical)) {
        if (ca.OtherTableId < 1 && ca.OtherTableNameHint.empty()) {
          throw base::Error(
              base::Sprintf("SchemaApi.ApiToObject: %s Unable to find other table for column: %s",
                            ta.Name, ca.Dump()));
        }
        ca.otherTableApi = ca.OtherTableId >= 1 ? TableByApiId(ca.OtherTableId)
                                                : TableByName(ca.OtherTableNameHint);
        if (ca.otherTableApi == nullptr) {
          global::G()
              .Logger.Error()
              .Str("column", ca.Dump())
              .Msg("SchemaApi.ApiToObject: other table not found");
          throw base::Error("SchemaApi.ApiToObject: Unable to find other table for column.");
        }
      }
      if (ca.Kind == "column") {
        if (!ValidName(ca.Name)) {
          throw ErrInvalidIdentifier().Identifier("column=" + ta.Name + "." + ca.Name);
        }
        if (ca.Type == "link") {
          bool decided = false;
          // A link column does not name its target itself. The first foreign key that covers just
          // this column and refers to a primary key decides, and the others are passed over.
          for (const ForeignKeyApi& fk : ta.ForeignKeys) {
            if (fk.Columns.size() != 1) continue;
            const ColumnRefApi& ref = fk.Columns.front();
            const bool mine =
                ca.ColumnId != 0 ? ref.ColumnId == ca.ColumnId : ref.ColumnNameHint == ca.Name;
            if (!mine) continue;
            const ReferencedTableApi& rt = fk.ReferencedTable;
            if (rt.Columns.size() != 1 || !rt.Columns.front().AutoColumnPrimaryKey) continue;
            ca.otherTableApi =
                rt.TableId >= 1 ? TableByApiId(rt.TableId) : TableByName(rt.NameHint);
            if (ca.otherTableApi == nullptr) {
              throw base::Error(base::Sprintf(
                  "SchemaApi.ApiToObject: Unable to find referenced table id: %d in foreign key.",
                  rt.TableId));
            }
            decided = true;
            break;
          }
          if (!decided) {
            global::G()
                .Logger.Error()
                .Str("column", ca.Dump())
                .Int("foreignKeys", static_cast<int64_t>(ta.ForeignKeys.size()))
                .Msg("SchemaApi.ApiToObject: no foreign key for link column");
            throw base::Error(base::Sprintf(
                "SchemaApi.ApiToObject: Unable to find other table for link column: %q api-id: %d",
                ca.Name, ca.ColumnId));
          }
        }
      }
      if (ca.Kind == "reverse_link") {
        // otherColumnApi stays null here, which the last loop allows for by checking columns of
        // type "reverse" only.
        if (hierarchical) {
          ca.otherTableApi = &ta;
        } else if (ca.OtherColumnId >= 1) {
          // otherTableApi is set at this point, since the block above throws if the table is not
          // found. A missing column is reported only in the second pass.
          ca.otherColumnApi = ca.otherTableApi->ColumnById(ca.OtherColumnId);
        } else if (!ca.OtherColumnNameHint.empty()) {
          ca.otherColumnApi = ca.otherTableApi->ColumnByName(ca.OtherColumnNameHint);
        } else {
          throw base::Error("SchemaApi.ApiToObject: Unable to find other column for c.");
        }
      }
    }

    if (ta.Bidirectional.size() > 1) {
      throw base::Error(base::Sprintf(
          "SchemaApi.ApiToObject: Expected a maximium of one bidirectional setup in: %q", ta.Name));
    }
    for (const BidirectionalApi& bi : ta.Bidirectional) {
      if (bi.Columns.size() != 2) {
        throw base::Error(base::Sprintf(
            "SchemaApi.ApiToObject: Expected exactly 2 bidirectional columns in: %q", ta.Name));
      }
      // With exactly two entries and at most one uplink, named holds at least one column, so
      // named.front() below is valid.
      int uplinks = 0;
      std::vector<ColumnApi*> named;
      for (const BidirectionalColumnApi& e : bi.Columns) {
        if (e.AutoColumnUplink) {
          if (++uplinks > 1) {
            throw base::Error(base::Sprintf(
                "SchemaApi.ApiToObject: Expected exactly 1 bidirectional auto column info in "
                "nested: %q",
                ta.Name));
          }
          continue;
        }
        ColumnApi* c =
            e.ColumnId >= 1 ? ta.ColumnById(e.ColumnId) : ta.ColumnByName(e.ColumnNameHint);
        if (c == nullptr) {
          throw base::Error(
              base::Sprintf("SchemaApi.ApiToObject: bidirectional column not found: %q. %q",
                            ta.Name, e.ColumnNameHint));
        }
        named.push_back(c);
      }
      if (!ta.OwnedBy) {
        bool reverse = false;
        for (ColumnApi* c : named) {
          // Compares the targets found in the column loop above, which is why this check has to
          // follow it.
          if (c->otherTableApi != named.front()->otherTableApi) {
            throw base::Error(base::Sprintf(
                "SchemaApi.ApiToObject: bidirectional column %q needs to point to the same "
                "table: %q",
                c->Name,
                named.front()->otherTableApi != nullptr ? named.front()->otherTableApi->Name : ""));
          }
          // One of the pair with reverse_edit is enough.
          reverse = reverse || c->ReverseEdit.value_or(false);
        }
        if (!reverse) {
          throw base::Error(base::Sprintf(
              "SchemaApi.ApiToObject: Expected one bidirectional column to be reverse: %q",
              ta.Name));
        }
      } else {
        for (ColumnApi* c : named) {
          // In a nested table the uplink stands for the parent, so the named column has to point
          // to that same parent to close the pair.
          if (c->otherTableApi != ta.ownedByTable) {
            throw base::Error(base::Sprintf(
                "SchemaApi.ApiToObject: bidirectional column %q needs to point to the parent "
                "table: %q",
                c->Name, ta.ownedByTable->Name));
          }
        }
        if (uplinks == 0) {
          throw base::Error(
              base::Sprintf("SchemaApi.ApiToObject: Expected auto column in nested: %q", ta.Name));
        }
      }
      // Set only once all checks of the pair are done; TableApi::ApiToObject copies it to the
      // column.
      for (ColumnApi* c : named) c->bidirectional = true;
    }
  }

  // Pass 2: build each table.
  for (size_t i = 0; i < Tables.size(); ++i) {
    TableApi& ta = Tables[i];
    try {
      // ta.table keeps the new table alive until the third pass has handed it to its owning column
      // or to the result.
      ta.table = ta.ApiToObject(dm);
    } catch (const ErrInvalidIdentifierError&) {
      throw;
    } catch (const base::Error& e) {
      // An error that already has this code would otherwise get the prefix a second time.
      if (base::Is(e, "SchemaInconsistent")) throw;
      Inconsistent(e.what());
    }
    // Counts all posted tables, nested ones included, so top-level positions can have gaps.
    ta.table->Position = static_cast<int64_t>(i);
  }

  // Pass 3: nesting, link targets, API names, reverse links.
  std::vector<std::shared_ptr<Table>> result;
  for (TableApi& ta : Tables) {
    Table& t = *ta.table;
    if (ta.OwnedBy) {
      TableApi& owner = *ta.ownedByTable;
      ColumnApi* owning = nullptr;
      int found = 0;
      for (ColumnApi& ca : owner.Columns) {
        if (ca.Kind == "link" && ca.otherTableApi == &ta) {
          owning = &ca;
          ++found;
        }
      }
      // Two owning columns are refused just like none, since a nested table has a single place in
      // its parent.
      if (found != 1) {
        std::string possible;
        for (TableApi& other : Tables) {
          for (ColumnApi& ca : other.Columns) {
            if (ca.Kind == "link" && ca.otherTableApi == &ta) {
              if (!possible.empty()) possible += ",  ";
              possible += base::Sprintf("\"%s\"[%d]", other.Name, other.TableId);
              // Lists a table once, even if several of its columns lead to the nested table.
              break;
            }
          }
        }
        Inconsistent(base::Sprintf(
            "SchemaApi.ApiToObject: Table \"%s\"[%d] is owned by \"%s\"[%d], but in \"%s\" is no "
            "column referencing this table. Possible owning tables: %s.",
            ta.Name, ta.TableId, owner.Name, owner.TableId, owner.Name, possible));
      }
      Column& oc = *owning->column;
      // The owning column now holds the nested table, which points back with a plain pointer.
      // Nested tables are therefore not in the result and are reached through their parent.
      oc.ownedTable_ = ta.table;
      t.columnInNested_ = &oc;
      if (oc.Id != 0) t.ColumnId = oc.Id;
    } else {
      result.push_back(ta.table);
    }
  }
  for (TableApi& ta : Tables) {
    for (ColumnApi& ca : ta.Columns) {
      Column& c = *ca.column;
      if (ca.otherTableApi != nullptr) c.OtherTable = ca.otherTableApi->table.get();
      if (ca.otherColumnApi != nullptr) c.OtherColumn = ca.otherColumnApi->column;
      // The name is compiled only after the column's own target table and target column are set.
      c.ApiName = CompileApiName(c);
    }
  }
  // Every link knows its target now, wherever its table is listed.
  for (TableApi& ta : Tables) {
    Table& t = *ta.table;
    for (ColumnApi& ca : ta.Columns) {
      Column& c = *ca.column;
      if (c.Type != "reverse") continue;
      const std::string other = c.OtherTable != nullptr ? c.OtherTable->Name : std::string();
      // For the reverse link in "book" to the column "book" of "review" this reads: 32 "book"
      // ["review"."book"].
      const std::string shown =
          base::Sprintf("%d %q [%q.%q]", c.ApiId, t.Name, other,
                        c.OtherColumn != nullptr ? c.OtherColumn->Name : std::string());
      if (c.OtherTable == nullptr || c.OtherColumn == nullptr) {
        Inconsistent(
            base::Sprintf("reverse_link %q needs other_table and other_column set", t.Name));
      }
      if (c.OtherColumn->Type != "link") {
        Inconsistent(
            base::Sprintf("reverse_link %s needs other_column to be of type \"link\" not %q\"",
                          shown, c.OtherColumn->Type));
      }
      // The link must lead back to the very table that holds the reverse link; the addresses are
      // compared, not the names.
      if (c.OtherColumn->OtherTable != &t) {
        Inconsistent(base::Sprintf(
            "reverse_link %s needs other_column link to table %q instead of %q", shown, t.Name,
            c.OtherColumn->OtherTable != nullptr ? c.OtherColumn->OtherTable->Name : ""));
      }
      if (!c.OtherColumn->ReverseEdit) {
        Inconsistent(base::Sprintf(
            "reverse_link %s needs to point to column of type \"link\" with reverse_edit set to "
            "true",
            shown));
      }
    }
  }
  return result;
}

// ---- output -----------------------------------------------------------------

ColumnApi Column::ObjectToApi() const {
  ColumnApi a;
  a.ColumnId = ApiId;
  a.Check = Check;
  // Only the settings of the active check are written, so leftovers of another check do not reach
  // the JSON.
  if (Check == "range") {
    auto bound = [&](const std::string& stored, std::optional<boost::json::value>& out) {
      // An unset bound stays absent. One that cannot be read is left out too, so a single bad
      // value does not stop the output of the whole schema.
      if (stored.empty()) return;
      try {
        out = formatRangeValue(Type, stored);
      } catch (const base::Error&) {
      }
    };
    bound(CheckRangeLower, a.CheckRangeLower);
    bound(CheckRangeUpper, a.CheckRangeUpper);
    bound(CheckRangeLowerOpen, a.CheckRangeLowerOpen);
    bound(CheckRangeUpperOpen, a.CheckRangeUpperOpen);
    a.CheckRangeNotEmpty = CheckRangeNotEmpty;
  } else if (Check == "regexp") {
    a.CheckRegexp = CheckRegexp;
    a.CheckRegexpFlags = CheckRegexpFlags;
  }
  a.LengthMin = CheckLengthMin;
  a.LengthMax = CheckLengthMax;
  a.CustomSettings = CustomSettings;
  a.NameLocalized = NameLocalized;
  a.bidirectional = Bidirectional;
  const std::string otherName = OtherTable != nullptr ? OtherTable->Name : std::string();
  const int64_t otherId = OtherTable != nullptr ? OtherTable->ApiId : 0;
  // The ids of the target are not set on the column for this type: AppendTableApi writes them as a
  // foreign key, which is where the import looks for them.
  if (Type == "link") {
    a.Kind = "column";
    a.Name = Name;
    a.Type = "link";
    a.NotNull = NotNull;
    a.ReverseEdit = ReverseEdit;
    // Mirrors the import, which accepts the reverse flag only on a link to its own table.
    if (OtherTable != nullptr && OtherTable == table_)
      a.BidirectionalReverse = BidirectionalReverse;
    a.otherTable = OtherTable;
  } else if (Type == "files") {
    a.Kind = "column";
    a.Name = Name;
    a.Type = "uxo";
    a.NotNull = NotNull;
  } else if (Type == "nested") {
    a.Kind = "link";
    // These kinds have no name of their own, so the compiled ApiName is written. The import reads
    // Name into the column only for kind "column".
    a.Name = ApiName;
    a.OtherTableId = otherId;
    a.OtherTableNameHint = otherName;
    a.NotNull = NotNull;
  } else if (Type == "reverse") {
    a.Kind = "reverse_link";
    a.Name = ApiName;
    a.OtherTableId = otherId;
    a.OtherTableNameHint = otherName;
    if (OtherColumn != nullptr) {
      a.OtherColumnId = OtherColumn->ApiId;
      a.OtherColumnNameHint = OtherColumn->Name;
    }
  } else if (Type == "reverse_hierarchical") {
    a.Kind = "reverse_link";
    a.Name = ApiName;
    a.IsHierarchical = true;
  } else {
    a.Kind = "column";
    a.Name = Name;
    a.Type = Type;
    if (Type != "boolean") a.NotNull = NotNull;
  }
  return a;
}

namespace {

void AppendTableApi(const Table& t, std::vector<TableApi>& out, bool nested) {
  // The entry is addressed by index throughout, because the recursive call below adds to out and
  // may move its elements, which would break a reference. The reference a is confined to its block
  // for the same reason.
  const size_t self = out.size();
  out.emplace_back();
  {
    TableApi& a = out[self];
    a.Name = t.Name;
    a.TableId = t.ApiId;
    a.PoolLink = t.Pool;
    a.AclTable = t.Acl;
    a.HasTags = t.Tags;
    a.IsHierarchical = t.Hierarchical;
    a.Polyhierarchical = t.Polyhierarchical;
    a.InMainSearch = t.MainSearch;
    a.Comment = t.Comment;
    // The owner is written with both id and name, so a reader can match it by either.
    if (t.columnInNested_ != nullptr && t.columnInNested_->table_ != nullptr) {
      a.OwnedBy = OwnedByApi{t.columnInNested_->table_->ApiId, t.columnInNested_->table_->Name};
    }
    a.UniqueKeys = t.UniqueKeyApi();
  }
  // Bidirectional link columns, grouped by target table in order of first
  // appearance.
  std::vector<std::pair<const Table*, BidirectionalApi>> bidi;
  for (const auto& c : t.Columns) {
    // System columns are left out, together with any foreign key they would bring.
    if (c->IsSystemColumn) continue;
    out[self].Columns.push_back(c->ObjectToApi());
    if (c->Type == "link") {
      ForeignKeyApi fk;
      // A link "book" in the table "review" gives "fk_review_book".
      fk.Name = "fk_" + t.Name + "_" + c->Name;
      fk.OnDelete = "restrict";
      fk.OnUpdate = "cascade";
      fk.Columns.push_back({c->ApiId, c->Name});
      if (c->OtherTable != nullptr) {
        fk.ReferencedTable.TableId = c->OtherTable->ApiId;
        fk.ReferencedTable.NameHint = c->OtherTable->Name;
      }
      // Marks the reference as one to the primary key. The import passes over foreign keys without
      // this mark and would then find no target for the link.
      fk.ReferencedTable.Columns.push_back({true});
      out[self].ForeignKeys.push_back(std::move(fk));
      if (c->Bidirectional) {
        auto it = std::find_if(bidi.begin(), bidi.end(),
                               [&](const auto& p) { return p.first == c->OtherTable; });
        if (it == bidi.end()) {
          bidi.emplace_back(c->OtherTable, BidirectionalApi{});
          it = std::prev(bidi.end());
        }
        // The import wants exactly two entries: in a nested table the uplink and the link make the
        // pair, while at the top level two links to the same table do.
        if (nested) it->second.Columns.push_back({.AutoColumnUplink = true});
        it->second.Columns.push_back({.ColumnId = c->ApiId, .ColumnNameHint = c->Name});
      }
    }
    // A nested table follows before the remaining tables of its parent, depth first, which puts
    // book__authors directly behind book.
    if (c->IsNested() && c->OtherTable != nullptr) AppendTableApi(*c->OtherTable, out, true);
  }
  // Written through the index, since the nested tables added meanwhile may have moved the entry.
  for (auto& p : bidi) out[self].Bidirectional.push_back(std::move(p.second));
}

}  // namespace

std::vector<TableApi> Table::ObjectToApi() const {
  std::vector<TableApi> out;
  // The table may itself be a nested one, so the flag is taken from its owning column and not
  // assumed to be false.
  AppendTableApi(*this, out, columnInNested_ != nullptr);
  return out;
}

}  // namespace vyro::datamodel
