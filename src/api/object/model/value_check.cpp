/*
 * Checks an object against its mask before the data is accepted: required columns must have
 * content and texts must keep to their length limits. Check starts with the object's top record,
 * checkRecord walks the fields of a mask and finds the value for each, and checkValue tests it and
 * goes back to checkRecord for nested rows. The first violation throws and ends the walk, so later
 * fields are then not looked at.
 */
#include "api/object/model/value_check.h"

#include <memory>

#include "api/datamodel/datamodel.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "base/error.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"

namespace vyro::object {

using datamodel::types::ValueType;

// Both limits are inclusive, and one of 0 or below is not applied. With min 3 and max 0, length 2
// throws while 3 and 500 pass.
void checkValueLength(int64_t length, int64_t min, int64_t max, int64_t systemObjectId,
                      const std::string& column) {
  if ((min > 0 && length < min) || (max > 0 && length > max)) {
    throw ErrLengthViolation()
        .Column(column)
        .Len(length)
        .MinMax(std::to_string(min) + "-" + std::to_string(max))
        .SystemObjectID(systemObjectId);
  }
}

namespace {

void checkRecord(const Object& o, const Record* r, const datamodel::Mask& mask);

void checkValue(const Object& o, const Value& v, const datamodel::Field& f) {
  const datamodel::Column& col = *f.Column;
  const std::string name = f.FullApiName();
  // Empty values leave before the length check, so an optional column with a minimum of 3 still
  // accepts an empty text.
  if (v.IsZero()) {
    if (col.NotNull) throw ErrNotNullViolation().Column(name).SystemObjectID(o.SystemObjectId);
    return;
  }
  switch (v.Type) {
    case ValueType::kText:
    case ValueType::kString:
      // The length is counted in bytes, not characters.
      checkValueLength(static_cast<int64_t>(v.ValueText.value_or("").size()), col.CheckLengthMin,
                       col.CheckLengthMax, o.SystemObjectId, name);
      return;
    case ValueType::kTextLoca:
      // Each language must meet the limits by itself, and the error names it after the column.
      for (const auto& [lang, text] : v.ValueLoca.Entries()) {
        checkValueLength(static_cast<int64_t>(text.size()), col.CheckLengthMin, col.CheckLengthMax,
                         o.SystemObjectId, name + "." + lang);
      }
      return;
    case ValueType::kNested:
      if (f.SubMask == nullptr) return;
      // A null row is checked like a row without values, so its required columns still count.
      for (const auto& row : v.Nested) checkRecord(o, row.get(), *f.SubMask);
      return;
    case ValueType::kFiles:
    case ValueType::kLinked:
    case ValueType::kReverseNested:
    case ValueType::kCustom:
    case ValueType::kDaterange:
    case ValueType::kDate:
    case ValueType::kDatetime:
    case ValueType::kBoolean:
    case ValueType::kNumber:
    case ValueType::kInteger2:
      return;
    default:
      throw base::Error("Record.Check: Unsupported type: \"" + datamodel::types::String(v.Type) +
                        "\"");
  }
}

// Every field of the mask but splitters and reverse-nested columns, also
// fields whose edit mode is "off"; a field without value takes its
// inherited value or counts as empty.
void checkRecord(const Object& o, const Record* r, const datamodel::Mask& mask) {
  for (const auto& fp : mask.Fields) {
    const datamodel::Field& f = *fp;
    if (f.Splitter || f.Column == nullptr) continue;
    const Value* v = nullptr;
    if (r != nullptr) {
      for (const auto& x : *r) {
        // The first value of the column decides; later ones are not checked.
        if (x->ColumnApiId == f.Column->ApiId) {
          v = x.get();
          break;
        }
      }
    }
    if (v != nullptr && v->Type == ValueType::kReverseNested) continue;
    // Only a missing value is replaced by the inherited one. A value that is present but empty
    // stays, and fails if the column is required.
    if (v == nullptr) v = o.getInheritedValue(f);
    if (v == nullptr) {
      auto empty = NewValue(&mask, f);
      if (empty->Type == ValueType::kReverseNested) continue;
      checkValue(o, *empty, f);
      continue;
    }
    checkValue(o, *v, f);
  }
}

}  // namespace

// With SkipApiErrors a violation is logged and the object passes; a Panic is rethrown regardless.
void Check(const global::Context& ctx, Object& o) {
  if (o.Mask() == nullptr) throw base::Panic("Object.Check: mask is <nil>");
  try {
    checkRecord(o, o.Record.get(), *o.Mask());
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    if (!global::SkipApiErrors(ctx)) throw;
    global::Log(ctx).Warn().Err(e).Msg("Object.Check failed");
  }
}

}  // namespace vyro::object
