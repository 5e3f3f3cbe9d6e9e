/*
 * Translates between the type texts of columns, the ValueType kinds and the names of system
 * columns. The lookups run over constant tables, so no call depends on an earlier one. They differ
 * on unknown input: a ValueType without a name still yields a text, an unknown column type throws
 * base::Error, and an unknown system column throws base::Panic.
 */
#include "api/datamodel/types/types.h"

#include <string_view>
#include <unordered_map>

#include "core/verrors/typed.h"

namespace vyro::datamodel::types {

namespace {

// The colon belongs to the prefix, so "custom:x" is a custom type and plain "custom" is not.
constexpr std::string_view kCustomPrefix = "custom:";

struct ValueTypeName {
  ValueType type;
  std::string_view name;
};

// Searched from the front by type, so the order is free. A ValueType added without an entry here
// prints as "Unknown type: " and its number.
constexpr ValueTypeName kValueTypeNames[] = {
    {ValueType::kText, "TEXT"},
    {ValueType::kFiles, "FILES"},
    {ValueType::kLinked, "LINKED"},
    {ValueType::kNested, "NESTED"},
    {ValueType::kReverseNested, "REVERSE_NESTED"},
    {ValueType::kFile, "FILE"},
    {ValueType::kIdParent, "ID_PARENT"},
    {ValueType::kString, "STRING"},
    {ValueType::kTextLoca, "TEXT_LOCA"},
    {ValueType::kCustom, "CUSTOM"},
    {ValueType::kDaterange, "DATERANGE"},
    {ValueType::kDate, "DATE"},
    {ValueType::kDatetime, "DATETIME"},
    {ValueType::kBoolean, "BOOLEAN"},
    {ValueType::kNumber, "NUMBER"},
    {ValueType::kInteger2, "INTEGER_2"},
    {ValueType::kRecord, "RECORD"},
    {ValueType::kNestedEnd, "NESTED_END"},
    {ValueType::kRecordEnd, "RECORD_END"},
    {ValueType::kReverseNestedEnd, "REVERSE_NESTED_END"},
};

// Indexed by -value - 1; -18 has no name.
constexpr std::string_view kSystemColumnNames[] = {
    "uuid",
    "system_object_id",
    "global_object_id",
    "mask",
    "objecttype",
    "object_id",
    "object_id_parent",
    "object_parents",
    "version",
    "tags",
    "owner",
    "pool",
    "standard",
    "fulltext",
    "search_includes",
    "changelog",
    "collections",
    "",
    "object_parent_child_idx",
};

// Built on the first call and then shared. Several texts map to one kind, such as "text" and
// "text_oneline", so the original text cannot be recovered from a ValueType.
const std::unordered_map<std::string_view, ValueType>& ColumnTypeKinds() {
  static const std::unordered_map<std::string_view, ValueType> kinds = {
      {"text", ValueType::kText},
      {"text_oneline", ValueType::kText},
      {"files", ValueType::kFiles},
      {"link", ValueType::kLinked},
      {"nested", ValueType::kNested},
      {"reverse", ValueType::kReverseNested},
      {"reverse_hierarchical", ValueType::kReverseNested},
      {"string", ValueType::kString},
      {"text_l10n", ValueType::kTextLoca},
      {"text_l10n_oneline", ValueType::kTextLoca},
      {"daterange", ValueType::kDaterange},
      {"date", ValueType::kDate},
      {"datetime", ValueType::kDatetime},
      {"boolean", ValueType::kBoolean},
      {"number", ValueType::kNumber},
      {"integer.2", ValueType::kInteger2},
  };
  return kinds;
}

}  // namespace

bool IsCustom(std::string_view columnType) { return columnType.starts_with(kCustomPrefix); }

std::string String(ValueType t) {
  for (const auto& entry : kValueTypeNames) {
    if (entry.type == t) return std::string(entry.name);
  }
  return "Unknown type: " + std::to_string(static_cast<int32_t>(t));
}

ValueType ValueGetType(std::string_view columnType) {
  const auto& kinds = ColumnTypeKinds();
  if (auto it = kinds.find(columnType); it != kinds.end()) return it->second;
  // Tried only after the exact names; whatever follows the prefix is not checked.
  if (IsCustom(columnType)) return ValueType::kCustom;
  throw base::Error("Value.SetType: Unknown type: \"" + std::string(columnType) + "\"");
}

std::string String(SystemColumnType t) {
  const int32_t v = static_cast<int32_t>(t);
  // System columns are numbered downwards from -1: -1 gives index 0, "uuid", and -19 gives 18,
  // "object_parent_child_idx". Zero gives -1, which the range check below rejects before the array
  // is read.
  const int32_t index = -v - 1;
  if (index >= 0 && index < static_cast<int32_t>(std::size(kSystemColumnNames)) &&
      !kSystemColumnNames[index].empty()) {
    return std::string(kSystemColumnNames[index]);
  }
  throw base::Panic("Unknown SystemColumnType: " + std::to_string(v));
}

}  // namespace vyro::datamodel::types
