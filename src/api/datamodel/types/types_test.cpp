#include "api/datamodel/types/types.h"

#include <gtest/gtest.h>

#include "core/verrors/typed.h"

namespace vyro::datamodel::types {
namespace {

TEST(ValueGetType, MapsColumnTypes) {
  struct Case {
    const char* columnType;
    ValueType want;
  };
  const Case cases[] = {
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
      {"custom:", ValueType::CUSTOM},
      {"custom:gazetteer", ValueType::CUSTOM},
      {"daterange", ValueType::DATERANGE},
      {"date", ValueType::DATE},
      {"datetime", ValueType::DATETIME},
      {"boolean", ValueType::BOOLEAN},
      {"number", ValueType::NUMBER},
      {"integer.2", ValueType::INTEGER_2},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueGetType(c.columnType), c.want) << c.columnType;
}

TEST(ValueGetType, RejectsOtherTypes) {
  for (const char* bad : {"custom", "Text", "", "integer", "Custom:x", "text "}) {
    try {
      ValueGetType(bad);
      ADD_FAILURE() << bad << ": accepted";
    } catch (const base::Panic&) {
      ADD_FAILURE() << bad << ": panicked";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), "Value.SetType: Unknown type: \"" + std::string(bad) + "\"");
    }
  }
  EXPECT_FALSE(IsCustom("custom"));
  EXPECT_TRUE(IsCustom("custom:"));
}

TEST(ValueType, Names) {
  struct Case {
    int32_t value;
    const char* want;
  };
  const Case cases[] = {
      {1, "TEXT"},
      {6, "FILE"},
      {16, "INTEGER_2"},
      {17, "RECORD"},
      {-1, "NESTED_END"},
      {-2, "RECORD_END"},
      {-3, "REVERSE_NESTED_END"},
      {0, "Unknown type: 0"},
      {18, "Unknown type: 18"},
      {-4, "Unknown type: -4"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<ValueType>(c.value)), c.want) << c.value;
}

TEST(SystemColumnType, NamesAndUnknownIds) {
  EXPECT_EQ(String(SystemColumnType::uuid), "uuid");
  EXPECT_EQ(String(SystemColumnType::collections), "collections");
  EXPECT_EQ(String(SystemColumnType::object_parent_child_idx), "object_parent_child_idx");
  for (int32_t bad : {-18, -20, 0, 1}) {
    try {
      String(static_cast<SystemColumnType>(bad));
      ADD_FAILURE() << bad << ": no panic";
    } catch (const base::Panic& p) {
      EXPECT_EQ(p.Message(), "Unknown SystemColumnType: " + std::to_string(bad));
    }
  }
}

}  // namespace
}  // namespace vyro::datamodel::types
