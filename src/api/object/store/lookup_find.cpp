/*
 * Resolves lookups, which name either an object by its ids or a text in a column, into objects and
 * hands these to the lookups' callbacks. FindLookups loads the lookups with an object in one batch
 * and sends those with a value, grouped by column, to searchGroup, which queries, drops unreadable
 * rows and accepts one row per text. LookupByMap turns a map of texts into a single lookup and
 * passes it to FindLookups. Failures leave as exceptions, so some callbacks may already have run
 * when a later lookup fails.
 */
#include "api/object/store/lookup_find.h"

#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/model/load_context.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
#include "api/user/user.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "db/systemconfig/systemconfig.h"
#include "rowsmith/scan.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

std::string ListShort(const ObjectList& list) {
  std::string s = "[";
  for (const auto& o : list) {
    if (s.size() > 1) s += " ";
    s += StringShort(o.get());
  }
  return s + "]";
}

bool IsTextKind(const Value& v) {
  return v.Type == ValueType::kText || v.Type == ValueType::kString;
}

// One row of the text search, with the identity of its object row for the
// lookups that need no more.
struct FoundRow {
  int64_t SystemObjectId = 0;
  int64_t ColumnApiId = 0;
  std::string Text;
  int64_t Id = 0;
  int64_t Version = 0;
  std::string Uuid;
  int64_t TableApiId = 0;
  int64_t ObjectId = 0;
  // The column names are those searchGroup selects, so this list and its SELECT have to change
  // together.
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("SystemObjectId", &FoundRow::SystemObjectId).Column("system_object_id"),
        Field("ColumnApiId", &FoundRow::ColumnApiId).Column("column_api_id"),
        Field("Text", &FoundRow::Text).Column("text"), Field("Id", &FoundRow::Id).Column("id"),
        Field("Version", &FoundRow::Version).Column("version"),
        Field("Uuid", &FoundRow::Uuid).Column("uuid"),
        Field("TableApiId", &FoundRow::TableApiId).Column("table_api_id"),
        Field("ObjectId", &FoundRow::ObjectId).Column("object_id"));
  }
};

// The rows of objects the session user may read. A match the user may not
// read answers as no match, so that a lookup tells nothing of objects out
// of sight. Without a session user (work of the system) every row stays.
void keepReadable(database::Tx& tx, std::vector<FoundRow>& rows) {
  const global::Context& ctx = tx.Ctx();
  const user::Session* s = user::SessionFromContext(ctx);
  if (rows.empty() || s == nullptr || s->User == nullptr || s->User->IsSystemRoot()) return;
  ObjectList list;
  std::unordered_set<int64_t> ids;
  for (const FoundRow& r : rows) {
    // An object can match in several rows, so its rights are loaded once per id; the final erase
    // then drops or keeps its rows together.
    if (!ids.insert(r.Id).second) continue;
    auto o = std::make_shared<Object>();
    o->Id = r.Id;
    list.push_back(std::move(o));
  }
  LoadContext lc;
  lc.MaxDepth = 1;
  lc.RightsOnly = true;
  base::WithContext("Lookup.search: Error checking read rights", [&] { Load(tx, list, lc); });
  std::unordered_set<int64_t> readable;
  for (const auto& o : FilterReadRight(ctx, list, nullptr)) readable.insert(o->Id);
  std::erase_if(rows, [&](const FoundRow& r) { return !readable.contains(r.Id); });
}

// The text lookups of one field: one query, one load.
ObjectList searchGroup(database::Tx& tx, const LoadContext& lc, const std::vector<Lookup*>& group) {
  // A text of a column: the lookups asking for it and the value rows found
  // with it. Keyed by views of the lookups' texts and the rows' texts,
  // which outlive the call.
  struct Text {
    std::vector<Lookup*> lookups;
    int64_t rows = 0;
    bool found = false;
  };
  struct Column {
    std::vector<std::string> texts;  // distinct, in first-asked order
    std::unordered_map<std::string_view, Text> byText;
  };
  std::map<int64_t, Column> columns;
  // One lookup that wants more than ids makes the whole group load in full.
  bool load = false;
  for (Lookup* l : group) {
    // Values of another kind or without a column are skipped: they yield no object, no callback
    // and no error.
    if (!IsTextKind(*l->Value) || !l->Value->ColumnApiId) continue;
    load = load || !l->IdsOnly;
    Column& c = columns[*l->Value->ColumnApiId];
    const std::string_view text =
        l->Value->ValueText ? std::string_view(*l->Value->ValueText) : std::string_view();
    auto& ls = c.byText[text].lookups;
    // An empty list means the text is new for this column. Lookups for A, B and A give the texts
    // A, B, with two lookups under A, so A is searched once.
    if (ls.empty()) c.texts.emplace_back(text);
    ls.push_back(l);
  }
  if (columns.empty()) return {};
  std::string stmt =
      "SELECT o.system_object_id, a.text, a.column_api_id, o.id, o.version, o.uuid, "
      "o.table_api_id, o.object_id FROM value a JOIN object o ON o.id = a.object_id WHERE "
      "o.latest_version = TRUE AND o.deleted_at IS NULL AND (";
  rowsmith::Args args;
  bool first = true;
  for (const auto& [api, c] : columns) {
    if (!first) stmt += " OR ";
    first = false;
    // The column's API id is a number of the data model, never request text.
    stmt += "(a.text IN ? AND a.column_api_id = " + std::to_string(api) + ")";
    // Pushed in the same pass that writes the placeholder, so the arguments stay in the order of
    // the question marks.
    args.push_back(c.texts);
  }
  stmt += ")";
  std::vector<FoundRow> rows;
  // Wrapped, not flattened: the error writer must still see the statement's
  // failure in the chain to mask it.
  base::WithContext("Lookup.search: Error in query", [&] { tx.Query(rows, stmt, args); });
  // Has to run before the rows are counted: with three matches of which the user may read one, the
  // lookup succeeds instead of failing as ambiguous.
  keepReadable(tx, rows);
  ObjectList loadList;
  for (const FoundRow& r : rows) {
    // Counted in a pass of its own, so that the total is known when the first row of a text is
    // handled below.
    ++columns[r.ColumnApiId].byText[r.Text].rows;
    auto o = std::make_shared<Object>();
    o->SystemObjectId = r.SystemObjectId;
    // With ids only, the row already holds the identity and no load is needed. LatestVersion can
    // be set outright because the query selects only latest versions.
    if (!load) {
      o->Id = r.Id;
      o->Version = r.Version;
      o->Uuid = r.Uuid;
      o->TableApiId = r.TableApiId;
      o->ObjectId = r.ObjectId;
      o->LatestVersion = true;
    }
    loadList.push_back(o);
  }
  if (load && !rows.empty()) {
    base::WithContext("Error loading in lookup", [&] { Load(tx, loadList, lc); });
  }
  std::unordered_map<int64_t, std::shared_ptr<Object>> bySid;
  bySid.reserve(loadList.size());
  // An object found by two texts stands in the list twice; emplace keeps the first, so both
  // lookups receive the same instance.
  for (const auto& o : loadList) bySid.emplace(o->SystemObjectId, o);
  for (const FoundRow& r : rows) {
    Text& t = columns[r.ColumnApiId].byText[r.Text];
    // This counts value rows, not objects: one object holding the text twice in the column fails
    // as well.
    if (t.rows > 1) {
      global::Log(tx.Ctx()).Warn().Msg(
          base::Sprintf("Lookup: Found %d values for %q. Expected exactly 1.", t.rows, r.Text));
      throw verrors::LookupNotFound().Lookup(r.Text);
    }
    t.found = true;
    for (Lookup* l : t.lookups) {
      const auto o = bySid.find(r.SystemObjectId);
      if (o == bySid.end()) {
        throw base::Error(base::Sprintf("Lookup.search: SID not found: %d", r.SystemObjectId));
      }
      if (!l->AfterLoad) continue;
      try {
        l->AfterLoad(o->second);
      } catch (const std::exception& e) {
        // Only the message is carried on here; the type of the callback's exception is lost to
        // callers.
        throw base::Error(base::Sprintf("Lookup.search: %s", std::string(e.what())));
      }
    }
  }
  for (const auto& [api, c] : columns) {
    for (const std::string& text : c.texts) {
      const Text& t = c.byText.at(text);
      if (t.found) continue;
      const auto& ls = t.lookups;
      bool handled = false;
      std::string names;
      for (Lookup* l : ls) {
        if (!names.empty()) names += " ";
        names += l->String();
        if (!l->AfterNotFound) continue;
        handled = true;
        base::WithContext("AfterNotFound", [&] { l->AfterNotFound(*l); });
      }
      // One lookup with AfterNotFound is enough to accept the missing text for those that share
      // it. Without any, the error names them all.
      if (!handled) throw verrors::LookupNotFound().Lookup("[" + names + "]");
    }
  }
  return loadList;
}

}  // namespace

ObjectList FindLookups(database::Tx& tx, const Lookups& lookups, const LoadContext& lc) {
  const global::Context& ctx = tx.Ctx();
  ObjectList result;
  if (lookups.empty()) return result;
  ObjectList loadList;
  std::vector<Lookup*> byId;
  std::map<int64_t, std::vector<Lookup*>> groups;  // by the field's column
  for (const auto& l : lookups) {
    // The object wins when a lookup has both an object and a value; a lookup with neither is
    // passed over.
    if (l->Object != nullptr) {
      Object& o = *l->Object;
      o.context_.allowDefer = l->AllowDefer;
      if (o.SystemObjectId == 0 && o.Uuid.empty()) {
        throw base::Error(base::Sprintf(
            "Unable to defer linked object %q with no _system_object_id OR _uuid set.",
            o.StringShort()));
      }
      // The index is taken before the push, so the first object gets 0. The callback later
      // receives whatever stands at that place after Load.
      l->loadIdx = loadList.size();
      loadList.push_back(l->Object);
      byId.push_back(l.get());
    } else if (l->Value != nullptr) {
      // Values without a column gather under 0, where searchGroup skips them.
      groups[l->Value->ColumnApiId.value_or(0)].push_back(l.get());
    }
  }
  if (!loadList.empty()) {
    try {
      Load(tx, loadList, lc);
    } catch (const std::exception& e) {
      global::Log(ctx).Warn().Err(e).Msg(base::Sprintf("Lookup not found %q", ListShort(loadList)));
      // A failure of the batch, whatever its cause, is reported as a lookup not found for the
      // whole list, with the cause wrapped inside.
      throw verrors::LookupNotFound().Lookup(ListShort(loadList)).Wrap(e);
    }
    for (Lookup* l : byId) {
      if (!l->AfterLoad) continue;
      base::WithContext("Lookups.Find: afterLoad error",
                        [&] { l->AfterLoad(loadList[l->loadIdx]); });
    }
    result = loadList;
  }
  for (const auto& [column, group] : groups) {
    for (const auto& o : searchGroup(tx, lc, group)) result.push_back(o);
  }
  return result;
}

ObjectList LookupByMap(database::Tx& tx,
                       const std::map<std::string, std::string, std::less<>>& texts,
                       const LoadContext& lc) {
  const global::Context& ctx = tx.Ctx();
  const auto* dm = ctx.Find(datamodel::kCurrentKey);
  if (dm == nullptr) throw base::Error("LookupByMap: no current data model");
  std::map<std::string, std::string, std::less<>> raw;
  for (const auto& [key, text] : texts) {
    // Keys come in sorted order, so if both id keys are given, _system_object_id is handled later
    // and overwrites the id derived here.
    if (key == "_global_object_id") {
      int64_t id = 0;
      try {
        const auto* sc = ctx.Find(systemconfig::kSystemConfigKey);
        if (sc == nullptr) throw base::Error("no system config");
        id = sc->ParseSystemObjectId(text);
      } catch (const std::exception&) {
        // A missing config or an unparsable id ends as 0 and so as not found, whereas a bad
        // _system_object_id below is a plain error.
        id = 0;
      }
      if (id <= 0) throw verrors::LookupNotFound().Lookup(text);
      raw["_system_object_id"] = std::to_string(id);
    } else if (key == "_system_object_id") {
      int64_t id = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      // The whole text must be a number of at least 1: "12" passes, while "12x", "0" and a number
      // too large for 64 bits are refused.
      if (ec != std::errc() || end != text.data() + text.size() || id < 1) {
        throw base::Error("reading _system_object_id failed");
      }
      raw[key] = std::to_string(id);
    } else {
      // The values in raw are JSON: ids go in as bare numbers, other texts as quoted strings, so
      // 42 under another key becomes "42" with its quotes.
      raw[key] = boost::json::serialize(boost::json::value(text));
    }
  }
  const std::shared_ptr<Lookup> l =
      base::WithContext("Unable to create lookup", [&] { return NewLookup(*dm, nullptr, raw); });
  Lookups ls{l};
  return FindLookups(tx, ls, lc);
}

}  // namespace vyro::object
