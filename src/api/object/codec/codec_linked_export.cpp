// Objects in the CSV and XML exports: an object's cells in a row and its
// element in a document, and the linked-object codecs that put a linked
// object into the row or element of the value that links to it.
//
// The system keys come from the object's API form (its JSON top level and
// object level), rendered without field values: the field values are
// walked by the export itself, so rendering them into the API form as well
// would only double the work. Keys are written in the API form's order.
// The CSV cells of the common forms are read from the rendered record
// itself (SystemKeysCSV), which spares building and key-sorting the form
// for every row; the form stays the reference and the way for the rest.
#include <array>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/codec_internal.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/codec/standard.h"
#include "api/object/model/changelog.h"
#include "api/object/model/crawl.h"
#include "api/object/model/object.h"
#include "api/object/model/object_tags.h"
#include "api/pool/pool_api.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "csvwriter/csvwriter.h"

namespace vyro::object {

// Writes one element per tag inside the given start element. An id of 0 is left out, and so are a
// missing lookup id, reference and shortname, while the displayname element is written even when
// it has no texts. Every Start is closed with the name it was opened with, innermost first.
void MarshalXML(const ObjectTagApiList& list, XmlEncoder& enc, const base::XmlStartElement& start) {
  const auto element = [](std::string name) {
    return base::XmlStartElement{base::XmlName{{}, std::move(name)}, {}};
  };
  enc.Start(start);
  for (const auto& t : list) {
    base::XmlStartElement tagStart = element("tag");
    if (t->Id != 0) base::XmlAttrInt64Append(tagStart, "id", t->Id);
    enc.Start(tagStart);
    if (t->LookupId != nullptr) {
      const auto lookup = element("lookup_id");
      enc.Start(lookup);
      enc.Element(element("reference"), t->LookupId->Reference);
      enc.End(lookup.Name);
    }
    const auto displayname = element("displayname");
    enc.Start(displayname);
    for (const auto& [code, text] : t->Displayname.Entries()) enc.Element(element(code), text);
    enc.End(displayname.Name);
    if (t->Reference) enc.Element(element("reference"), *t->Reference);
    if (t->Shortname) enc.Element(element("shortname"), *t->Shortname);
    enc.End(tagStart.Name);
  }
  enc.End(start.Name);
}

// Named, not anonymous: the package is compiled in unity batches.
namespace linked_export {

using datamodel::types::ValueType;

// A link without an object, or with a deferred one, has no content to export: CSV then adds no
// cells, and XML keeps just the empty element of the value.
bool Written(const Object* o) { return o != nullptr && !o->context_.deferred; }

// The API form without field values (see the file comment).
std::shared_ptr<ObjectApiOut> SystemForm(const global::Context& ctx, Object& o,
                                         const vcontext::Output& out, std::string_view what) {
  // Works on a copy, so the caller's value flags survive and can be put back for the walk over the
  // record.
  vcontext::Output api = out;
  api.Values = false;
  api.Fields = false;
  // Wrapped in the catch, so that the text is built only on failure.
  try {
    return ObjectToApi(ctx, o, api);
  } catch (const std::exception& e) {
    throw base::Wrap(e, std::string(what) + ": ObjectToApi error");
  }
}

// The walk output: the API form's options with the caller's value flags.
vcontext::Output WalkOutput(const ObjectApiOut& a, const vcontext::Output& out) {
  vcontext::Output w = a.OutputContext;
  w.Values = out.Values;
  w.Fields = out.Fields;
  return w;
}

// Reads the keys "1", "2" and "3" into Levels[0] to Levels[2], or only "1" when level1Only is set.
// A level that is missing or not an object stays unset, while a level object without "text"
// becomes a set level with no texts. A null j gives an empty result.
StandardApi StandardOf(const boost::json::value* j, bool level1Only) {
  StandardApi s;
  if (j == nullptr || !j->is_object()) return s;
  static constexpr std::array<std::string_view, 3> kKey{"1", "2", "3"};
  for (size_t i = 0; i < (level1Only ? 1 : 3); ++i) {
    const auto* bag = j->as_object().if_contains(kKey[i]);
    if (bag == nullptr || !bag->is_object()) continue;
    StandardBagApi b;
    if (const auto* t = bag->as_object().if_contains("text")) {
      b.Text = boost::json::value_to<loca::LocaValue>(*t);
    }
    s.Levels[i] = std::move(b);
  }
  return s;
}

// Sees only the JSON form of the standard. A standard held in StandardRecord alone reads as empty
// here, which is why JSONStandard has to run first on that path.
StandardApi StandardOf(const ObjectApiOut& a, bool level1Only) {
  return StandardOf(a.Standard.get(), level1Only);
}

// Compiled from the pool of the source object and not from the rendered JSON, because the writers
// need the typed entry. Without a source object there is no pool to write.
std::optional<pool::PoolApiStandard> PoolOf(const ObjectApiOut& a) {
  if (a.object == nullptr) return std::nullopt;
  pool::PoolOutput po;
  po.PoolLookupByReference = a.OutputContext.PoolLookupByReference;
  po.StandardPool = a.OutputContext.PoolStandard;
  po.ShortPool = a.OutputContext.PoolShort;
  return pool::CompileStandardApi(a.object->Pool.get(), po);
}

// May answer null, when the options carry no mask. Callers test for that before they use the
// table.
const datamodel::Table* TableOf(const ObjectApiOut& a) {
  return a.OutputContext.Mask != nullptr ? a.OutputContext.Mask->Table : nullptr;
}

bool IsHier(const datamodel::Table* t) {
  return t != nullptr && (t->Hierarchical || t->Polyhierarchical);
}

// The system form of a CSV row: SystemForm, with the standard display
// computed here through the names' reduced mask (CSVNames::StandardMask)
// and without its JSON form, which only the way through the API form reads
// (JSONStandard). Objects with options of their own, the index form, rows
// without names and hierarchical tables (whose path entries carry the
// object's standard in its JSON form) go the way of SystemForm.
std::shared_ptr<ObjectApiOut> CSVSystemForm(const global::Context& ctx, Object& o,
                                            const vcontext::Output& out, CSVNames* names) {
  // The mask of the options wins over the object's own. The same choice is made for the early way
  // out below, so a row without any mask takes the plain form.
  const datamodel::Mask* m = out.Mask != nullptr ? out.Mask : o.Mask();
  if (names == nullptr || !out.Standard || out.ForIndexFormat || o.OutputContext != nullptr ||
      m == nullptr || m->Table == nullptr || IsHier(m->Table)) {
    return SystemForm(ctx, o, out, "Object.marshalCSV");
  }
  vcontext::Output api = out;
  // Standard is switched off only for the rendering and switched on again in the form's options
  // right after it. Left off there, the key writers and JSONStandard would take the standard as
  // not requested and its cells would be lost.
  api.Standard = false;
  auto a = SystemForm(ctx, o, api, "Object.marshalCSV");
  vcontext::Output& ao = a->OutputContext;
  ao.Standard = true;
  // A stub gets no StandardRecord, so JSONStandard has nothing to convert for it and its keys are
  // read from the form.
  if (a->Stub) return a;
  const datamodel::Mask* mask = ao.Mask;
  const datamodel::Mask* through = names->StandardMask(o, *mask);
  // The walk leaves the reduced mask in the contexts of the values it
  // visited (the record's own: StandardMask keeps inheriting tables and
  // dives away), and the options' mask is the one they came with.
  struct Restore {
    Object& o;
    vcontext::Output& ao;
    const datamodel::Mask* mask;
    const datamodel::Mask* through;
    // As a destructor this also runs when ObjectStandardApi throws, so a failed row does not leave
    // the reduced mask behind. Only values that hold exactly that mask are changed back; a value
    // with another mask keeps it.
    ~Restore() {
      ao.Mask = mask;
      if (through == mask || o.Record == nullptr) return;
      for (const auto& v : *o.Record) {
        if (v != nullptr && v->context_.Mask == through) v->context_.Mask = mask;
      }
    }
  } restore{o, ao, mask, through};
  // restore has to be alive around this call, since it is the call that puts the reduced mask into
  // the values. The context text equals the one SystemForm builds, so both ways report a failure
  // alike.
  base::WithContext("Object.marshalCSV: ObjectToApi error", [&] {
    a->StandardRecord = std::make_shared<const StandardApi>(ObjectStandardApi(ctx, o, through, ao));
  });
  return a;
}

// The JSON form of the standard when CSVSystemForm left it out.
void JSONStandard(ObjectApiOut& a) {
  // Does nothing when the JSON form exists already, when no standard was computed or when none is
  // requested, so it can be called for any form.
  if (a.Standard == nullptr && a.StandardRecord != nullptr && a.OutputContext.Standard) {
    a.Standard =
        std::make_shared<const boost::json::value>(boost::json::value_from(*a.StandardRecord));
  }
}

// ---- CSV

std::string IntText(const boost::json::value& v) {
  // The value must hold an integer; the callers test the kind first. Unsigned values have their
  // own branch because they can exceed the signed range.
  if (v.is_int64()) return std::to_string(v.as_int64());
  return std::to_string(v.as_uint64());
}

// Both are empty for the row's own object and otherwise end with a dot. They are kept apart
// because columns are named by the CSV options, while filters go by the full API name.
struct CSVPrefixes {
  std::string name;    // before every column name
  std::string filter;  // before every filter name
};

// Adds the level-1 standard texts of the chain's entries (each "add"
// with sep) to the object's own standard cells.
void AddParentTexts(csvwriter::KeyValues& row, const ObjectApiOutList& parents,
                    std::string_view base, std::string_view sep) {
  // Entries without a level-1 standard are skipped, so they leave no empty step between two
  // separators. The order of the list is the order of the texts in the cell.
  for (const auto& p : parents) {
    const StandardApi s = StandardOf(*p, true);
    if (!s.Levels[0]) continue;
    for (const auto& [code, text] : s.Levels[0]->Text.Entries()) {
      row.Add(std::string(base) + "." + code, 0, text, sep);
    }
  }
}

// Each entry gets its index in the column prefix: with n as "_path" the second entry writes under
// "_path[1].", and with n as "_paths[0]" under "_paths[0][1].". Only level 1 is written.
void ChainColumns(csvwriter::KeyValues& row, const ObjectApiOutList& chain, const std::string& n,
                  const vcontext::Output& out) {
  for (size_t i = 0; i < chain.size(); ++i) {
    StandardOf(*chain[i], true)
        .MarshalCSV(row, nullptr, n + "[" + std::to_string(i) + "].", out, codec::kCSVJoin);
  }
}

// The hierarchy columns; answers the separator of the object's own
// standard cells (empty: the default).
std::string HierarchyCSV(const ObjectApiOut& a, csvwriter::KeyValues& row,
                         const vcontext::Output& out) {
  // Mode "column" gives every chain entry columns of its own. Modes "/" and ">" put the parents'
  // texts into the standard cells instead, so this has to run before the object's own standard is
  // added, or the parents would follow the object. Other modes write nothing.
  const datamodel::Table* t = TableOf(a);
  // IsHier is false for a null table, so t can be used without a test from here on.
  if (out.CSVExportOpts == nullptr || !out.CSVExportOpts->Hierarchy || !IsHier(t)) return {};
  const std::string& mode = *out.CSVExportOpts->Hierarchy;
  if (mode == "column") {
    if (t->Hierarchical) {
      ChainColumns(row, a.Path(), out.CSVName("_path", nullptr), out);
    } else {
      const auto chains = a.Paths();
      for (size_t k = 0; k < chains.size(); ++k) {
        ChainColumns(row, chains[k], out.CSVName("_paths", nullptr) + "[" + std::to_string(k) + "]",
                     out);
      }
    }
    return {};
  }
  if (mode != "/" && mode != ">") return {};
  // Mode ">" gives " > ", so the parents Europe and Germany before the object Berlin read "Europe
  // > Germany > Berlin".
  std::string sep = " " + mode + " ";
  ObjectApiOutList parents;
  if (t->Hierarchical) {
    parents = a.Path();
    // The path ends with the object itself, and its text is added later with the system keys. Kept
    // here, it would stand in the cell twice.
    if (!parents.empty()) parents.pop_back();
  } else if (auto chains = a.Paths(); !chains.empty()) {
    // With several parents a cell can show only one line of descent, so the first chain is used
    // and the others are left out.
    parents = std::move(chains.front());
  }
  if (out.IncludeColumn("_standard", true)) {
    AddParentTexts(row, parents, out.CSVName("_standard", nullptr), sep);
  }
  // Returned even when there are no parents or the standard column is not included; the caller
  // passes it on for the object's own cells.
  return sep;
}

// Writes the strings and integers of the top level in the order of the JSON. Lists, nested
// objects, booleans and nulls give no cell, so paths and the object level fall through here and
// are left to their own functions.
void TopLevelCSV(const ObjectApiOut& a, const boost::json::object& top, csvwriter::KeyValues& row,
                 const CSVPrefixes& px, const Value* holder, std::string_view stdSep,
                 const vcontext::Output& out) {
  for (const auto& kv : top) {
    const std::string_view key = kv.key();
    if (!out.ExportToXMLorCSV(key) || !out.IncludeColumn(px.filter + std::string(key), true)) {
      continue;
    }
    const boost::json::value& v = kv.value();
    if (key == "_standard") {
      // The standard spreads over several columns and builds their names itself, so it receives
      // the bare prefix and not a finished column name.
      StandardOf(&v, false).MarshalCSV(row, holder, px.name, out,
                                       stdSep.empty() ? codec::kCSVJoin : stdSep);
      continue;
    }
    const std::string name = px.name + out.CSVName(key, nullptr);
    if (v.is_string()) {
      row.Add(name, 0, std::string_view(v.as_string()), codec::kCSVJoin);
    } else if (v.is_int64() || v.is_uint64()) {
      row.Add(name, 0, IntText(v), codec::kCSVJoin);
    }
  }
  (void)a;
}

// Takes only keys that start with an underscore: ordinary fields are written by the walk over the
// record, and "_parents" by PolyParentsCSV. The filter name includes the objecttype, such as
// "asset._id" for an objecttype "asset", while the column name does not.
void ObjectLevelCSV(const ObjectApiOut& a, const boost::json::object& level,
                    csvwriter::KeyValues& row, const CSVPrefixes& px, const vcontext::Output& out) {
  const datamodel::Table* t = TableOf(a);
  const std::string filterBase = px.filter + a.ObjecttypeName + ".";
  for (const auto& kv : level) {
    const std::string_view key = kv.key();
    if (!key.starts_with("_") || key == "_parents") continue;
    if (!out.IncludeColumn(filterBase + std::string(key), true)) continue;
    const boost::json::value& v = kv.value();
    if (key == "_pool") {
      // The JSON value of the key is not read. MarshalCSVRecord returns columns that already carry
      // the prefix, so CSVName is not applied to them.
      if (const auto p = PoolOf(a)) {
        for (const auto& [col, text] : pool::MarshalCSVRecord(*p, px.name)) {
          row.Add(col, 0, text, codec::kCSVJoin);
        }
      }
      continue;
    }
    const std::string name = px.name + out.CSVName(key, t);
    if (v.is_string()) {
      row.Add(name, 0, std::string_view(v.as_string()), codec::kCSVJoin);
    } else if (v.is_int64() || v.is_uint64()) {
      row.Add(name, 0, IntText(v), codec::kCSVJoin);
    } else if (v.is_null()) {
      // Unlike at the top level, a null gives an empty cell, so an object without a parent still
      // has its "_id_parent" column.
      row.Add(name, 0, "", codec::kCSVJoin);
    }
  }
}

// Runs after either way of writing the system keys, because both leave "_parents" out. With no
// column selection both ids are written; otherwise each needs its own entry, such as
// "asset._parents._id" for an objecttype "asset". The second parent writes under "_parents[1].",
// after the prefix.
void PolyParentsCSV(const ObjectApiOut& a, csvwriter::KeyValues& row, const CSVPrefixes& px,
                    const vcontext::Output& out) {
  if (!a.PolyParents) return;
  const std::string filterBase = px.filter + a.ObjecttypeName + "._parents.";
  const bool withId = out.IncludeColumns.empty() || out.IncludeColumns.IsSet(filterBase + "_id");
  const bool withSid =
      out.IncludeColumns.empty() || out.IncludeColumns.IsSet(filterBase + "_system_object_id");
  const std::string base = px.name + out.CSVName("_parents", nullptr);
  for (size_t i = 0; i < a.PolyParents->size(); ++i) {
    const ObjectApiOut& p = *(*a.PolyParents)[i];
    const std::string n = base + "[" + std::to_string(i) + "].";
    if (withId) row.Set(n + out.CSVName("_id", nullptr), 0, std::to_string(p.ObjectId));
    if (withSid) {
      row.Set(n + out.CSVName("_system_object_id", nullptr), 0, std::to_string(p.SystemObjectId));
    }
  }
}

// See SystemKeysCSV: the keys that TopLevelCSV and ObjectLevelCSV find in
// the API form, in its (byte) order of keys.
bool DirectSystemKeysCSV(const ObjectApiOut& a, csvwriter::KeyValues& row, const CSVPrefixes& px,
                         const Value* holder, std::string_view stdSep) {
  const vcontext::Output& out = a.OutputContext;
  // All refusals stand before the first Add: on false the caller writes the same row from the API
  // form, and cells already added would be joined with their own repetition. The mask, its table
  // and the object are used below without further null tests.
  if (a.Stub || a.object == nullptr || out.Mask == nullptr || out.Mask->Table == nullptr ||
      !out.ExcludeFields.empty() || !out.IncludeFields.empty() ||
      (out.Fields && out.CollectFieldsData != nullptr) || (out.Values && a.ObjectRaw) ||
      a.IndexKeys != nullptr || a.ObjecttypeName.starts_with("_")) {
    return false;
  }
  const Object& o = *a.object;
  const datamodel::Table* t = out.Mask->Table;
  // One buffer shared by the lambdas below to save allocations. wanted leaves the filter name in
  // it, level the column name, so a cell has to be added directly after its level call, before
  // another lambda overwrites the name.
  std::string name;
  // Applies the same two tests as TopLevelCSV; a key tested differently here would make the
  // columns depend on which way the row took.
  auto wanted = [&](std::string_view key) {
    if (!out.ExportToXMLorCSV(key)) return false;
    name.assign(px.filter).append(key);
    return out.IncludeColumn(name, true);
  };
  auto text = [&](std::string_view key, std::string_view value) {
    if (!wanted(key)) return;
    name.assign(px.name).append(out.CSVName(key, nullptr));
    row.Add(name, 0, value, codec::kCSVJoin);
  };
  auto number = [&](std::string_view key, int64_t value) {
    if (!wanted(key)) return;
    name.assign(px.name).append(out.CSVName(key, nullptr));
    row.Add(name, 0, std::to_string(value), codec::kCSVJoin);
  };

  // The top level, in key order.
  if (!o.AllVersions.empty()) {
    // With a version list, the creation time is that of its first entry, and an empty entry writes
    // nothing.
    if (const Object* first = o.AllVersions[0].get(); first != nullptr) {
      text("_created", ChangelogTimeAPI(first->CreatedAt));
    }
  } else if (o.LatestVersion && o.Version == 1) {
    // Without a version list, the object's own time is the creation time only if it is version 1.
    // Version 3, for example, gets no "_created" cell.
    text("_created", ChangelogTimeAPI(o.CreatedAt));
  }
  text("_format", out.Format);
  // The index form's global id is a list, which is not written.
  if (out.SystemIds && !a.GlobalObjectId.empty() && !out.ForIndexFormat) {
    text("_global_object_id", a.GlobalObjectId);
  }
  if (out.SystemIds) text("_last_modified", a.LastModified);
  text("_mask", out.Mask->Name);
  text("_objecttype", a.ObjecttypeName);
  // wanted comes last, so the filter is asked only when there is a standard to write.
  if (out.Standard && (a.Standard || a.StandardRecord) && wanted("_standard")) {
    // The standard as computed, without the way through its JSON form (the
    // index form's JSON is another shape: that one fails as the form does).
    const std::string_view join = stdSep.empty() ? codec::kCSVJoin : stdSep;
    if (a.StandardRecord != nullptr && !out.ForIndexFormat) {
      a.StandardRecord->MarshalCSV(row, holder, px.name, out, join);
    } else {
      StandardOf(a.Standard.get(), false).MarshalCSV(row, holder, px.name, out, join);
    }
  }
  if (out.SystemIds) number("_system_object_id", a.SystemObjectId);
  if (t->Hierarchical && out.SystemIds && o.lookupIdParent_.empty() && a.SystemObjectIdParent) {
    // The column needs a hierarchical table and a known parent, and is left out when the parent is
    // given by a lookup.
    number("_system_object_id_parent", *a.SystemObjectIdParent);
  }
  if (out.SystemIds) text("_uuid", a.Uuid);

  // The object level, in key order: a deferred lookup of the id stands
  // alone there.
  if (o.lookupId_.empty() && out.IDWithLookupDefer) return true;
  const std::string filterBase = px.filter + a.ObjecttypeName + ".";
  // On true, name holds the finished column name for the Add that follows; on false it holds the
  // filter name and must not be used. CSVName gets the table here, as in ObjectLevelCSV, and
  // ExportToXMLorCSV is not asked there either.
  auto level = [&](std::string_view key) {
    name.assign(filterBase).append(key);
    if (!out.IncludeColumn(name, true)) return false;
    name.assign(px.name).append(out.CSVName(key, t));
    return true;
  };
  // Governs the three parent columns together. With IDParentWithLookupDefer an object that has a
  // parent loses them, while one without a parent keeps them, with empty cells where nothing is
  // set.
  const bool parentIds =
      t->Hierarchical && out.ObjectIds && !(out.IDParentWithLookupDefer && a.SystemObjectIdParent);
  if (parentIds && !out.Mask->StandardNumbering.empty() && level("_child_numbering")) {
    row.Add(name, 0, a.ChildNumbering, codec::kCSVJoin);
  }
  // An id of 0 or below is not written, and gives no column rather than an empty one.
  if (out.ObjectIds && a.ObjectId > 0 && level("_id")) {
    row.Add(name, 0, std::to_string(a.ObjectId), codec::kCSVJoin);
  }
  if (parentIds && o.context_.reverseParent == nullptr && level("_id_parent")) {
    // No parent gives an empty cell, the counterpart of the null that ObjectLevelCSV writes. An
    // object nested under a reverse parent has no such column at all.
    row.Add(name, 0, a.ObjectIdParent ? std::to_string(*a.ObjectIdParent) : "", codec::kCSVJoin);
  }
  if (parentIds && level("_parent_child_idx")) {
    row.Add(name, 0, a.ParentChildIdx ? std::to_string(*a.ParentChildIdx) : "", codec::kCSVJoin);
  }
  // PoolApiStandard only tells that the form has a pool; the cells come from PoolOf, as in
  // ObjectLevelCSV, so both ways give the same columns.
  if (a.PoolApiStandard != nullptr && level("_pool")) {
    if (const auto p = PoolOf(a)) {
      for (const auto& [col, cell] : pool::MarshalCSVRecord(*p, px.name)) {
        row.Add(col, 0, cell, codec::kCSVJoin);
      }
    }
  }
  if (out.ObjectIds && a.Version > 0 && level("_version")) {
    row.Add(name, 0, std::to_string(a.Version), codec::kCSVJoin);
  }
  return true;
}

// ---- XML

base::XmlStartElement StartOf(std::string name, std::vector<base::XmlAttr> attrs = {}) {
  return base::XmlStartElement{base::XmlName{{}, std::move(name)}, std::move(attrs)};
}

base::XmlAttr Attr(std::string name, std::string value) {
  return base::XmlAttr{base::XmlName{{}, std::move(name)}, std::move(value)};
}

// Declared ahead because the calls form a circle: path entries and parents are written as whole
// objects from inside the key writers that this function calls.
void ApiMarshalXML(const ObjectApiOut& a, XmlEncoder& enc, const std::string& name,
                   std::vector<base::XmlAttr> attrs, const Value* holder,
                   const vcontext::Output& out);

// level counts from the start of the chain and parent-level from its end: three entries get levels
// 0, 1, 2 and parent-levels 2, 1, 0. Each entry is written with its own options, not those of the
// object that holds the path.
void PathXML(const ObjectApiOutList& chain, XmlEncoder& enc, const std::string& table,
             const Value* holder) {
  const auto start = StartOf("_path");
  enc.Start(start);
  const size_t n = chain.size();
  for (size_t i = 0; i < n; ++i) {
    ApiMarshalXML(
        *chain[i], enc, table,
        {Attr("level", std::to_string(i)), Attr("parent-level", std::to_string(n - 1 - i))}, holder,
        chain[i]->OutputContext);
  }
  enc.End(start.Name);
}

// Follows the key order of the JSON, but takes paths, standard and tags from the typed data, as
// their XML has another shape than their JSON. Lists, objects and nulls under other keys are
// passed over.
void TopLevelXML(const ObjectApiOut& a, const boost::json::object& top, XmlEncoder& enc,
                 const std::string& filter, const std::string& table, const Value* holder,
                 const vcontext::Output& out) {
  for (const auto& kv : top) {
    const std::string key(kv.key());
    if (!out.ExportToXMLorCSV(key)) continue;
    try {
      // Both path keys are handled before the column filter, so a selection of columns does not
      // remove them; only ExportToXMLorCSV can.
      if (key == "_path") {
        PathXML(a.Path(), enc, table, holder);
        continue;
      }
      if (key == "_paths") {
        const auto start = StartOf("_paths");
        enc.Start(start);
        for (const auto& chain : a.Paths()) PathXML(chain, enc, table, holder);
        enc.End(start.Name);
        continue;
      }
      if (!out.IncludeColumn(filter + key, true)) continue;
      const boost::json::value& v = kv.value();
      if (key == "_standard") {
        StandardOf(&v, false).MarshalXML(enc, key, out, holder);
      } else if (key == "_tags") {
        if (a.object != nullptr) MarshalXML(ObjectToApi(a.object->Tags), enc, StartOf(key));
      } else if (v.is_string()) {
        enc.Element(StartOf(key), std::string_view(v.as_string()));
      } else if (v.is_int64() || v.is_uint64()) {
        enc.Element(StartOf(key), IntText(v));
      } else if (v.is_bool()) {
        enc.Element(StartOf(key), v.as_bool() ? "true" : "false");
      }
    } catch (const std::exception& e) {
      // The catch sits inside the loop so that the message can name the key. An error in a nested
      // object collects one such text per level on its way out.
      throw base::Wrap(e, base::Sprintf("Encode error for key %q", key));
    }
  }
}

// Differs from the CSV counterpart in two ways: "_parents" is written here, and a null gives no
// element at all, so an object without a parent has no "_id_parent" element.
void ObjectLevelXML(const ObjectApiOut& a, const boost::json::object& level, XmlEncoder& enc,
                    const std::string& filter, const vcontext::Output& out) {
  const std::string filterBase = filter + a.ObjecttypeName + ".";
  for (const auto& kv : level) {
    const std::string key(kv.key());
    if (!key.starts_with("_") || !out.IncludeColumn(filterBase + key, true)) continue;
    try {
      const boost::json::value& v = kv.value();
      if (key == "_pool") {
        const auto p = PoolOf(a);
        // Leaves before enc.Start, so a missing pool cannot leave an element open. The test for
        // the parents below stands before its Start for the same reason.
        if (!p) continue;
        const auto start = StartOf("_pool", {Attr("id", std::to_string(p->Pool.Id))});
        enc.Start(start);
        const auto name = StartOf("name");
        enc.Start(name);
        for (const auto& [code, text] : p->Pool.Name.Entries()) enc.Element(StartOf(code), text);
        enc.End(name.Name);
        if (!p->Pool.Reference.empty()) enc.Element(StartOf("reference"), p->Pool.Reference);
        if (!p->Pool.Shortname.empty()) enc.Element(StartOf("shortname"), p->Pool.Shortname);
        enc.End(start.Name);
      } else if (key == "_parents") {
        if (!a.PolyParents) continue;
        const auto start = StartOf("_parents");
        enc.Start(start);
        for (const auto& p : *a.PolyParents) {
          const datamodel::Table* pt = TableOf(*p);
          // Each parent is a complete object element named after its table. It has no holder, so
          // its filter names start at its own objecttype and not at the linking field.
          ApiMarshalXML(*p, enc, pt != nullptr ? pt->Name : "", {}, nullptr, p->OutputContext);
        }
        enc.End(start.Name);
      } else if (v.is_string()) {
        enc.Element(StartOf(key), std::string_view(v.as_string()));
      } else if (v.is_int64() || v.is_uint64()) {
        enc.Element(StartOf(key), IntText(v));
      }
    } catch (const std::exception& e) {
      throw base::Wrap(e, base::Sprintf("Encode error for key %q", key));
    }
  }
}

// Writes the top-level keys, the object-level keys and then the field values, all inside one
// element. Two sets of options are at work: the system keys follow those of the form, while out
// decides whether values are written, since SystemForm turns the value flags off in its own copy.
void ApiMarshalXML(const ObjectApiOut& a, XmlEncoder& enc, const std::string& name,
                   std::vector<base::XmlAttr> attrs, const Value* holder,
                   const vcontext::Output& out) {
  const auto start = StartOf(name, std::move(attrs));
  enc.Start(start);
  const std::string filter = holder != nullptr ? holder->FullApiName() + "." : "";
  // Has to stay alive until the object level is written, because level below points into it.
  const boost::json::object top = a.MarshalJSONValue();
  TopLevelXML(a, top, enc, filter, name, holder, a.OutputContext);
  if (const auto* level = top.if_contains(a.ObjecttypeName);
      level != nullptr && level->is_object()) {
    ObjectLevelXML(a, level->as_object(), enc, filter, a.OutputContext);
  }
  if (out.Values && a.object != nullptr && a.object->Record != nullptr) {
    const vcontext::Output w = WalkOutput(a, out);
    ValueContext state;
    state.Mask = w.Mask;
    // ValueContext holds a plain pointer, hence the cast; it is how the values of the record find
    // the value that links to their object.
    state.parentValue = const_cast<Value*>(holder);
    state.Object = a.object;
    Crawl(
        a.object->Record.get(),
        [&](Value& v) {
          RecordMarshalXMLValue(v, enc, w);
          return Step::kContinue;
        },
        state);
  }
  enc.End(start.Name);
}

}  // namespace linked_export

bool codec::SystemKeysCSV(const ObjectApiOut& a, csvwriter::KeyValues& row,
                          const std::string& namePrefix, const std::string& filterPrefix,
                          const Value* holder, std::string_view stdSep) {
  // The braces fill CSVPrefixes by position: the column prefix first, the filter prefix second.
  return linked_export::DirectSystemKeysCSV(a, row, {namePrefix, filterPrefix}, holder, stdSep);
}

// Reads the standard from its JSON form only. For a form from CSVSystemForm, JSONStandard must
// have run before, or the standard cells are missing.
void codec::FormSystemKeysCSV(const ObjectApiOut& a, csvwriter::KeyValues& row,
                              const std::string& namePrefix, const std::string& filterPrefix,
                              const Value* holder, std::string_view stdSep) {
  const linked_export::CSVPrefixes px{namePrefix, filterPrefix};
  const boost::json::object top = a.MarshalJSONValue();
  linked_export::TopLevelCSV(a, top, row, px, holder, stdSep, a.OutputContext);
  if (const auto* level = top.if_contains(a.ObjecttypeName);
      level != nullptr && level->is_object()) {
    linked_export::ObjectLevelCSV(a, level->as_object(), row, px, a.OutputContext);
  }
}

// The cells are added in a fixed order: hierarchy, system keys, parents, field values. Errors from
// the walk carry the record's context text.
void ObjectMarshalCSV(const global::Context& ctx, Object& o, csvwriter::KeyValues& row,
                      const Value* holder, const vcontext::Output& out, CSVNames* names) {
  const auto a = linked_export::CSVSystemForm(ctx, o, out, names);
  const vcontext::Output& ao = a->OutputContext;
  linked_export::CSVPrefixes px;
  if (holder != nullptr) {
    // For a linked object, a holder column "picture" turns "_uuid" into "picture._uuid", so its
    // cells do not mix with those of the row's own object.
    px.name = holder->CSVName(out) + ".";
    px.filter = holder->FullApiName() + ".";
  }
  std::string sep;
  // Only the row's own object shows its hierarchy. For a linked object sep stays empty, which
  // means the default join text.
  if (holder == nullptr) sep = linked_export::HierarchyCSV(*a, row, ao);
  // The fallback writes to the same row, which works because SystemKeysCSV adds nothing when it
  // answers false.
  if (!codec::SystemKeysCSV(*a, row, px.name, px.filter, holder, sep)) {
    linked_export::JSONStandard(*a);
    codec::FormSystemKeysCSV(*a, row, px.name, px.filter, holder, sep);
  }
  linked_export::PolyParentsCSV(*a, row, px, ao);
  if (!out.Values || o.Record == nullptr) return;
  // The walk output (WalkOutput) made in place: the system form is this
  // call's own and done with, and an object's options are a large copy.
  vcontext::Output& w = a->OutputContext;
  // ao refers to these same options, so the flags may change only now: SystemKeysCSV tests Values
  // and Fields and could otherwise refuse a form it is able to write.
  w.Values = out.Values;
  w.Fields = out.Fields;
  ValueContext state;
  state.Mask = w.Mask;
  state.parentValue = const_cast<Value*>(holder);
  state.Object = &o;
  // Comes after the flags are set and before the walk, so that names sees the options the values
  // are written with.
  if (names != nullptr) names->Use(o, w);
  base::WithContext("Record.MarshalCSV", [&] {
    Crawl(
        o.Record.get(),
        [&](Value& v) {
          RecordMarshalCSVValue(v, row, w, names);
          return Step::kContinue;
        },
        state);
  });
}

// The value itself is passed as holder, so the linked object's cells go into the same row under
// the prefix of this value. A link in the linked object's record that is written this way extends
// the prefix further.
void LinkedMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view,
                      const vcontext::Output& out) {
  if (!linked_export::Written(v.LinkedObject.get())) return;
  ObjectMarshalCSV(CodecRenderContext(), *v.LinkedObject, row, &v, v.linkedOutputContext(out));
}

// Works on a copy of the options to fill in the object's own mask when none is given. The
// attributes come straight from the object and the mask's table, so they are there whatever
// columns are selected; without a mask, schema-id and objecttype-id are 0 and the element name is
// empty.
void ObjectMarshalXML(const global::Context& ctx, Object& o, XmlEncoder& enc, const Value* holder,
                      const vcontext::Output& out) {
  vcontext::Output oo = out;
  if (oo.Mask == nullptr) oo.Mask = o.Mask();
  const datamodel::Table* t = oo.Mask != nullptr ? oo.Mask->Table : nullptr;
  std::vector<base::XmlAttr> attrs{
      linked_export::Attr("schema-id", std::to_string(t != nullptr ? t->DatamodelId : 0)),
      linked_export::Attr("objecttype-id", std::to_string(t != nullptr ? t->ApiId : 0)),
      linked_export::Attr("object-id", std::to_string(o.ObjectId)),
      linked_export::Attr("system-object-id", std::to_string(o.SystemObjectId)),
      linked_export::Attr("global-object-id", o.GlobalObjectId)};
  const auto a = linked_export::SystemForm(ctx, o, oo, "Object.marshalXML");
  // oo still carries the caller's value flags, which decide whether the record is written,
  // although the form itself was rendered without values.
  linked_export::ApiMarshalXML(*a, enc, t != nullptr ? t->Name : "", std::move(attrs), holder, oo);
}

// The element of the value is opened and closed in every case, so an empty or deferred link still
// shows as an empty element, whereas in CSV it leaves no trace.
void LinkedMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                      const vcontext::Output& out) {
  enc.Start(start);
  if (linked_export::Written(v.LinkedObject.get())) {
    ObjectMarshalXML(CodecRenderContext(), *v.LinkedObject, enc, &v, v.linkedOutputContext(out));
  }
  enc.End(start.Name);
}

}  // namespace vyro::object
