#include "api/datamodel/types/types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "core/verrors/typed.h"

namespace vyro::datamodel::types {
namespace {

// Variants of a column type store their values as the same kind as the
// base type; only whole, case-sensitive names count, and "custom:" is
// looked at after them.
TEST(ValueGetType, VariantsShareTheirKindAndNamesMatchExactly) {
  const std::pair<const char*, const char*> sameKind[] = {
      {"text_oneline", "text"},
      {"reverse_hierarchical", "reverse"},
      {"text_l10n_oneline", "text_l10n"},
      {"custom:gazetteer", "custom:"},
  };
  for (const auto& [variant, base] : sameKind) {
    EXPECT_EQ(ValueGetType(variant), ValueGetType(base)) << variant;
  }
  EXPECT_EQ(String(ValueGetType("custom:")), "CUSTOM");
  EXPECT_EQ(String(ValueGetType("integer.2")), "INTEGER_2");

  // Distinct column types without a variant relation give distinct kinds.
  std::set<ValueType> kinds;
  for (const char* t :
       {"text", "files", "link", "nested", "reverse", "string", "text_l10n", "custom:", "daterange",
        "date", "datetime", "boolean", "number", "integer.2"}) {
    EXPECT_TRUE(kinds.insert(ValueGetType(t)).second) << t << ": kind already taken";
    EXPECT_EQ(String(ValueGetType(t)).find("Unknown"), std::string::npos) << t;
  }
}

TEST(ValueGetType, RejectsOtherTypes) {
  for (const char* bad : {"custom", "Text", "", "integer", "Custom:x", "text ", "FILE"}) {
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

// The numbers are stored in every value row: every number of the range has
// one name of its own, and nothing outside it has one.
TEST(ValueType, EveryStoredNumberHasItsOwnName) {
  std::set<std::string> names;
  for (int32_t v = -3; v <= 17; ++v) {
    if (v == 0) continue;
    const std::string name = String(static_cast<ValueType>(v));
    EXPECT_EQ(name.find("Unknown"), std::string::npos) << v;
    EXPECT_TRUE(names.insert(name).second) << v << ": " << name << " twice";
  }
  EXPECT_EQ(String(ValueType::kText), "TEXT");
  EXPECT_EQ(static_cast<int32_t>(ValueType::kText), 1) << "stored numbers never change";
  EXPECT_EQ(String(static_cast<ValueType>(-2)), "RECORD_END");
  for (int32_t v : {0, 18, -4}) {
    EXPECT_EQ(String(static_cast<ValueType>(v)), "Unknown type: " + std::to_string(v));
  }
}

TEST(SystemColumnType, EveryIdButTheGapHasItsOwnName) {
  std::set<std::string> names;
  for (int32_t v = -1; v >= -19; --v) {
    if (v == -18) continue;
    const std::string name = String(static_cast<SystemColumnType>(v));
    EXPECT_FALSE(name.empty()) << v;
    EXPECT_TRUE(names.insert(name).second) << v << ": " << name << " twice";
  }
  EXPECT_EQ(String(SystemColumnType::kUuid), "uuid");
  EXPECT_EQ(String(SystemColumnType::kObjectParentChildIdx), "object_parent_child_idx");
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
