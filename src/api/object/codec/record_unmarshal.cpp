/*
 * Reads a posted JSON object into a record, led by the mask and not by the posted keys. For every
 * field a value is made and, when posted, filled by ReadValue, which hands nested rows, reverse
 * objects, linked objects and files to readers of their own. Along the way the accepted keys are
 * gathered, and the posted keys are checked against them last. By the time an unknown key throws,
 * the record therefore already holds the values read.
 */
#include <algorithm>
#include <memory>
#include <string>

#include <boost/json/serialize.hpp>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/model/errors.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_api.h"
#include "api/object/model/value.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"

namespace vyro::object {
// Named rather than anonymous: the package builds as one unity source.
namespace recordread {

using datamodel::types::ValueType;

enum class ModifierKind { kText, kFlag };

// A modifier is posted beside its field under the key "field:name", such as "title:search".
struct ModifierDecl {
  std::string_view name;
  ModifierKind kind;
  // Empty: any text.
  std::vector<std::string_view> accepted;
};

const std::vector<ModifierDecl>& ModifiersOf(ValueType t) {
  static const std::vector<ModifierDecl> text = {{"search", ModifierKind::kText, {}},
                                                 {"replace", ModifierKind::kText, {}},
                                                 {"case_sensitive", ModifierKind::kFlag, {}},
                                                 {"full_words", ModifierKind::kFlag, {}}};
  // The empty entry is needed for a posted null, which is read as an empty text and then checked
  // against this list.
  static const std::vector<ModifierDecl> nested = {
      {"group_mode", ModifierKind::kText, {"replace", "remove", "prepend", "append", ""}}};
  static const std::vector<ModifierDecl> none;
  if (t == ValueType::kText || t == ValueType::kString) return text;
  if (t == ValueType::kNested) return nested;
  return none;
}

// Adds the keys that the table's settings permit. Without a table these are the first three alone;
// a table that has a pool but no hierarchy adds "_pool" and no parent keys.
void AppendObjectKeys(std::vector<std::string>& keys, const datamodel::Table* table) {
  keys.insert(keys.end(), {"_id", "lookup:_id", "_version"});
  if (table == nullptr) return;
  if (table->Pool) keys.push_back("_pool");
  if (table->Hierarchical) {
    keys.insert(keys.end(),
                {"_id_parent", "lookup:_id_parent", "_parent_child_idx", "_child_numbering"});
  }
  if (table->Polyhierarchical) keys.push_back("_parents");
}

bool IsReverseLevel(const LoadContext& lc) {
  return lc.field != nullptr && (lc.field->IsReverseNested() || lc.field->IsReverseHierarchical());
}

std::string Raw(const boost::json::value& v) { return boost::json::serialize(v); }

// The readers of the types that hold other levels, with the load context
// their levels are read with; the others through the value dispatcher.
void ReadValue(Value& v, const global::Context& ctx, const boost::json::value& posted,
               const LoadContext& lc, const datamodel::Field& field) {
  const std::string table = lc.Mask->Table != nullptr ? lc.Mask->Table->Name : "";
  const std::string& column = field.Column->ApiName;
  // Typed errors pass unchanged so that callers can still recognise them; other base::Error
  // failures are wrapped with the table, the column and the posted data.
  const auto read = [&](auto&& fn) {
    try {
      fn();
    } catch (const base::Error& e) {
      if (e.IsTyped()) throw;
      throw base::Wrap(
          e, base::Sprintf("Record.UnmarshalAPI: %s.%s: Type: %s Error reading value. Data: %s",
                           table, column, datamodel::types::String(v.Type), Raw(posted)));
    }
  };
  switch (v.Type) {
    case ValueType::kNested: {
      // The rows are read as a new level: their mask is the sub-mask and their parent value is v.
      // The depth stays the same, since rows are part of the same object.
      LoadContext rows = lc;
      rows.Mask = field.SubMask.get();
      rows.field = &field;
      rows.parentValue = &v;
      read([&] { NestedUnmarshalAPI(v, ctx, posted, rows); });
      return;
    }
    case ValueType::kReverseNested: {
      LoadContext objects = lc;
      // A Dive field reads its objects with the current mask again, so the same fields repeat
      // level by level; other fields switch to their sub-mask. Each step into reverse objects adds
      // one to the depth.
      objects.Mask = field.Dive ? lc.Mask : field.SubMask.get();
      objects.field = &field;
      objects.parentValue = &v;
      objects.depth = lc.depth + 1;
      read([&] { ReverseNestedUnmarshalAPI(v, ctx, posted, objects); });
      return;
    }
    case ValueType::kLinked:
      read([&] { LinkedUnmarshalAPI(v, ctx, posted, lc); });
      return;
    case ValueType::kFiles:
      read([&] { FilesUnmarshalAPI(v, posted, lc); });
      return;
    default:
      break;
  }
  // This check and the call below it run outside the wrapper; table and column are passed on
  // instead.
  if (!HasAPIForm(v.Type)) {
    throw base::Error(base::Sprintf("Record.UnmarshalAPI: Unimplemented Type: %s",
                                    datamodel::types::String(v.Type)));
  }
  UnmarshalAPIValue(v, lc, table, column, Raw(posted));
}

std::string Joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// The system keys of the level, before the mask's fields.
std::vector<std::string> SystemKeys(const LoadContext& lc) {
  // A named mask gets the object keys, an unnamed one only below a reverse field, where the keys
  // naming the object are added. Any other unnamed mask, as for nested rows, gets none, so a
  // posted "_id" counts as unknown there unless a field has that name.
  std::vector<std::string> keys;
  const datamodel::Mask* mask = lc.Mask;
  if (!mask->Name.empty()) {
    AppendObjectKeys(keys, mask->Table);
  } else if (IsReverseLevel(lc)) {
    keys.insert(keys.end(), {"_objecttype", "_objecttype_display_name", "_system_object_id"});
    if (mask->Table != nullptr && mask->Table->Tags) keys.push_back("_tags");
    keys.push_back("_global_object_id");
    AppendObjectKeys(keys, mask->Table);
  }
  return keys;
}

}  // namespace recordread

void RecordUnmarshalAPI(Record& rec, const global::Context& ctx, const boost::json::object& posted,
                        const LoadContext& lc) {
  using namespace recordread;
  const datamodel::Mask* mask = lc.Mask;
  if (mask == nullptr) throw base::Panic("RecordUnmarshalAPI: no mask");
  // Without an object there is no group mode, and a key like "title:search" is then treated as
  // unknown.
  const bool groupMode = lc.object != nullptr && lc.object->Context().groupMode;

  std::vector<std::string> allowed = SystemKeys(lc);

  for (const auto& fp : mask->Fields) {
    const datamodel::Field& f = *fp;
    if (f.Splitter || f.Column == nullptr) continue;
    const std::string& name = f.Column->ApiName;
    // Accepted before the checks below, so a posted field that cannot be made or is not editable
    // is ignored without an error.
    allowed.push_back(name);
    const auto it = posted.find(name);

    std::shared_ptr<Value> v;
    try {
      v = NewValue(mask, f);
    } catch (const base::Error& e) {
      global::Log(ctx).Warn().Msg(base::Sprintf("Record.UnmarshalAPI: Skipping: %s", e.Message()));
      continue;
    }
    if (f.EditMode != "edit") continue;

    bool modifierPosted = false;
    if (groupMode) {
      auto mods = std::make_shared<Modifiers>();
      for (const auto& m : ModifiersOf(v->Type)) {
        const std::string key = name + ":" + std::string(m.name);
        allowed.push_back(key);
        const auto mit = posted.find(key);
        if (mit == posted.end()) continue;
        const auto& raw = mit->value();
        Modifier mod;
        if (m.kind == ModifierKind::kFlag) {
          // A null passes as false, or as an empty text for the other kind, and still counts as a
          // posted modifier.
          if (!raw.is_bool() && !raw.is_null()) {
            throw base::Wrap(std::make_shared<const base::Error>(base::Sprintf(
                                 "cannot unmarshal %s into bool", base::TypeName(raw))),
                             base::Sprintf("Unable to read value %q in %q", Raw(raw), key));
          }
          mod.Bool = raw.is_bool() && raw.get_bool();
        } else {
          if (!raw.is_string() && !raw.is_null()) {
            throw base::Wrap(std::make_shared<const base::Error>(base::Sprintf(
                                 "cannot unmarshal %s into string", base::TypeName(raw))),
                             base::Sprintf("Unable to read value %q in %q", Raw(raw), key));
          }
          if (raw.is_string()) mod.String = std::string(raw.get_string());
          if (!m.accepted.empty() &&
              std::find(m.accepted.begin(), m.accepted.end(), mod.String) == m.accepted.end()) {
            throw base::Error(base::Sprintf("Unsupported %q in field %q", mod.String, key));
          }
        }
        (*mods)[std::string(m.name)] = mod;
        modifierPosted = true;
      }
      // In group mode the map is set even when it is empty; outside it the value keeps no new
      // modifiers.
      v->modifiers_ = std::move(mods);
    }

    // Set before ReadValue, so the readers find the position in place. The value keeps the address
    // of rec, which must therefore stay where it is while that position is in use.
    v->context_.record = &rec;
    v->context_.Object = lc.object;
    v->context_.parentValue = lc.parentValue;
    // With text fields a and b and only a posted, a normal read gives both values, b empty, while
    // group mode gives a alone. Posting "b:search" in group mode adds b with its modifier but
    // without a value read.
    if (it == posted.end() && groupMode && !modifierPosted) continue;
    rec.push_back(v);
    if (it != posted.end()) ReadValue(*v, ctx, it->value(), lc, f);
  }

  for (const auto& kv : posted) {
    const std::string_view key = kv.key();
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
    // With this option two forms pass unread: keys that start with "__" and keys that end in
    // ":source_name".
    if (lc.AllowDoubleUnderscore && (key.starts_with("__") || key.ends_with(":source_name")))
      continue;
    // An unnamed mask is reported by the column of the field that holds the level, if there is
    // one.
    auto err = ErrFieldNotAllowed()
                   .Field(std::string(key))
                   .FieldsAllowed(Joined(allowed))
                   .Mask(!mask->Name.empty() || lc.field == nullptr || lc.field->Column == nullptr
                             ? mask->Name
                             : lc.field->Column->ApiName)
                   .Objecttype(mask->Table != nullptr ? mask->Table->Name : "");
    // Normally the first unknown key ends the read; with SkipApiErrors each one is logged and the
    // rest are still checked.
    if (!global::SkipApiErrors(ctx)) throw err;
    global::Log(ctx).Warn().Err(err).Msg("Record.UnmarshalAPI");
  }
}

}  // namespace vyro::object
