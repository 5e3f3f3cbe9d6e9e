#include "api/datamodel/types/types.h"

#include <string_view>
#include <unordered_map>

#include "core/verrors/typed.h"

namespace vyro::datamodel::types {

namespace {

constexpr std::string_view kCustomPrefix = "custom:";

struct ValueTypeName {
  ValueType type;
  std::string_view name;
};

constexpr ValueTypeName kValueTypeNames[] = {
    {ValueType::TEXT, "TEXT"},
    {ValueType::FILES, "FILES"},
    {ValueType::LINKED, "LINKED"},
    {ValueType::NESTED, "NESTED"},
    {ValueType::REVERSE_NESTED, "REVERSE_NESTED"},
    {ValueType::FILE, "FILE"},
    {ValueType::ID_PARENT, "ID_PARENT"},
    {ValueType::STRING, "STRING"},
    {ValueType::TEXT_LOCA, "TEXT_LOCA"},
    {ValueType::CUSTOM, "CUSTOM"},
    {ValueType::DATERANGE, "DATERANGE"},
    {ValueType::DATE, "DATE"},
    {ValueType::DATETIME, "DATETIME"},
    {ValueType::BOOLEAN, "BOOLEAN"},
    {ValueType::NUMBER, "NUMBER"},
    {ValueType::INTEGER_2, "INTEGER_2"},
    {ValueType::RECORD, "RECORD"},
    {ValueType::NESTED_END, "NESTED_END"},
    {ValueType::RECORD_END, "RECORD_END"},
    {ValueType::REVERSE_NESTED_END, "REVERSE_NESTED_END"},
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

const std::unordered_map<std::string_view, ValueType>& ColumnTypeKinds() {
  static const std::unordered_map<std::string_view, ValueType> kinds = {
      {"text", ValueType::TEXT},
      {"text_oneline", ValueType::TEXT},
      {"files", ValueType::FILES},
      {"link", ValueType::LINKED},
      {"nested", ValueType::NESTED},
      {"reverse", ValueType::REVERSE_NESTED},
      {"reverse_hierarchical", ValueType::REVERSE_NESTED},
      {"string", ValueType::STRING},
      {"text_l10n", ValueType::TEXT_LOCA},
      {"text_l10n_oneline", ValueType::TEXT_LOCA},
      {"daterange", ValueType::DATERANGE},
      {"date", ValueType::DATE},
      {"datetime", ValueType::DATETIME},
      {"boolean", ValueType::BOOLEAN},
      {"number", ValueType::NUMBER},
      {"integer.2", ValueType::INTEGER_2},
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
  if (IsCustom(columnType)) return ValueType::CUSTOM;
  throw base::Error("Value.SetType: Unknown type: \"" + std::string(columnType) + "\"");
}

std::string String(SystemColumnType t) {
  const int32_t v = static_cast<int32_t>(t);
  const int32_t index = -v - 1;
  if (index >= 0 && index < static_cast<int32_t>(std::size(kSystemColumnNames)) &&
      !kSystemColumnNames[index].empty()) {
    return std::string(kSystemColumnNames[index]);
  }
  throw base::Panic("Unknown SystemColumnType: " + std::to_string(v));
}

}  // namespace vyro::datamodel::types
