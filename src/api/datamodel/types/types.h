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
  TEXT = 1,
  FILES = 2,
  LINKED = 3,
  NESTED = 4,
  REVERSE_NESTED = 5,
  FILE = 6,
  ID_PARENT = 7,
  STRING = 8,
  TEXT_LOCA = 9,
  CUSTOM = 10,
  DATERANGE = 11,
  DATE = 12,
  DATETIME = 13,
  BOOLEAN = 14,
  NUMBER = 15,
  INTEGER_2 = 16,
  RECORD = 17,
  // Ends of a nested table, a record and a list of reverse-nested objects
  // when the values of an object are walked in order.
  NESTED_END = -1,
  RECORD_END = -2,
  REVERSE_NESTED_END = -3,
};

// The name of the kind ("TEXT", ...); "Unknown type: <n>" for other values.
std::string String(ValueType t);

// The value kind of a column type (case-sensitive; "custom:" types give
// CUSTOM). Throws base::Error "Value.SetType: Unknown type: \"<type>\""
// for any other type.
ValueType ValueGetType(std::string_view columnType);

enum class SystemColumnType : int32_t {
  uuid = -1,
  system_object_id = -2,
  global_object_id = -3,
  mask = -4,
  objecttype = -5,
  object_id = -6,
  object_id_parent = -7,
  object_parents = -8,
  version = -9,
  tags = -10,
  owner = -11,
  pool = -12,
  standard = -13,
  fulltext = -14,
  search_includes = -15,
  changelog = -16,
  collections = -17,
  // -18 has no name.
  object_parent_child_idx = -19,
};

// The name of the system column ("uuid", ...). Any other value is a
// programming fault: base::Panic "Unknown SystemColumnType: <n>".
std::string String(SystemColumnType t);

}  // namespace vyro::datamodel::types
