// custom values: the stored record of a CUSTOM value (its data by key,
// identity and times) and the system keys read from it. Reading the data
// into typed values and the codec of the CUSTOM type are in
// codec/custom_data.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/object/model/value.h"
#include "loca/loca_value.h"

namespace vyro::object {

// The system keys of custom data.
struct customValue {
  std::string UUID;                                                // "_uuid"
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;  // "_expires_at"
  struct FulltextPart {                                            // "_fulltext"
    std::string Text;
    std::string String;
    loca::LocaValue L10nText;
  } Fulltext;
  struct StandardPart {  // "_standard"
    std::string Text;
    loca::LocaValue L10nText;
  } Standard;
};

struct ValueCustomData {
  using Time = std::chrono::system_clock::time_point;

  int64_t Id = 0;
  std::string UUID;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> ExpiresAt;
  std::optional<Time> UpdateRequestedAt;  // kept by the updater, never set here
  std::string Type;                       // the column type, "custom:..."
  // Key to the key's raw JSON, compact (no blanks outside texts; "<", ">"
  // and "&" escaped inside them).
  std::map<std::string, std::string, std::less<>> Data;
  customValue parsedData;
  // During a save: the values that refer to this record (owned by the
  // objects being saved).
  std::vector<Value*> values;

  // Filled from Data by ParseSystemData (custom_data.h).
  // The identity of the content (above), from Type, Data and parsedData.
  std::string CompileUUID() const;
  // The JSON object of Data, keys sorted, compact.
  std::string String() const;
};

// The texts of "_fulltext": its text, its string (each also when empty)
// and its non-empty localized texts; all empty without a record.
Value::FulltextParts CustomFulltext(const Value& v);

// Appends a JSON text (valid, as parsed before) without the blanks outside
// its strings, escaping inside them what the system's writer escapes.
void AppendCompact(std::string& out, std::string_view raw);

}  // namespace vyro::object
