// datamodel/types: the kinds shared by the data model and the object store.
//
// ColumnType is a column's type as the administrator writes it; ValueType
// the stored kind of a value (the "type" column of every value row, numbers
// fixed); SystemColumnType the ids of the system columns of every object
// table. All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyro::datamodel::types {

// A column type such as "text" or "number"; "custom:<name>" for a column of
// a custom data type.
using ColumnType = std::string;

// Whether the column type is a custom one ("custom:" and a name, which may
// be empty).
bool IsCustom(std::string_view columnType);

enum class ValueType : int32_t {
  kText = 1,
  kFiles = 2,
  kLinked = 3,
  kNested = 4,
  kReverseNested = 5,
  kFile = 6,
  kIdParent = 7,
  kString = 8,
  kTextLoca = 9,
  kCustom = 10,
  kDaterange = 11,
  kDate = 12,
  kDatetime = 13,
  kBoolean = 14,
  kNumber = 15,
  kInteger2 = 16,
  kRecord = 17,
  // Ends of a nested table, a record and a list of reverse-nested objects
  // when the values of an object are walked in order.
  kNestedEnd = -1,
  kRecordEnd = -2,
  kReverseNestedEnd = -3,
};

// The name of the kind ("TEXT", ...); "Unknown type: <n>" for other values.
std::string String(ValueType t);

// The value kind of a column type (case-sensitive; "custom:" types give
// CUSTOM). Throws base::Error "Value.SetType: Unknown type: \"<type>\""
// for any other type.
ValueType ValueGetType(std::string_view columnType);

enum class SystemColumnType : int32_t {
  kUuid = -1,
  kSystemObjectId = -2,
  kGlobalObjectId = -3,
  kMask = -4,
  kObjecttype = -5,
  kObjectId = -6,
  kObjectIdParent = -7,
  kObjectParents = -8,
  kVersion = -9,
  kTags = -10,
  kOwner = -11,
  kPool = -12,
  kStandard = -13,
  kFulltext = -14,
  kSearchIncludes = -15,
  kChangelog = -16,
  kCollections = -17,
  // -18 has no name.
  kObjectParentChildIdx = -19,
};

// The name of the system column ("uuid", ...). Any other value is a
// programming fault: base::Panic "Unknown SystemColumnType: <n>".
std::string String(SystemColumnType t);

}  // namespace vyro::datamodel::types
