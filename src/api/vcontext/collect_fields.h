// vcontext collected fields: the field values that a search asks to be
// gathered while its result objects are rendered, and where they go.
//
// Contract: a search fills CollectFields from its request before rendering
// and only reads it afterwards; the renderers of one request append to one
// CollectFieldsData (shared by the Output copies of that rendering, one
// thread at a time).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "record/record.h"

namespace vyro::vcontext {

// One field a search asks for.
struct SearchRequestField {
  std::string Key;
  std::string Field;
  bool WithPath = false;
  std::string Mode;
  std::string SubField;  // the rest of the key after the field's name and "."
  // The compiled search field of the search that asked; opaque here.
  std::shared_ptr<const void> SearchField;

  static constexpr auto Fields() {
    using F = SearchRequestField;
    using record::Field;
    return record::Describe(
        Field("Key", &F::Key).Json("key"), Field("Field", &F::Field).Json("field"),
        Field("WithPath", &F::WithPath).Json("with_path"), Field("Mode", &F::Mode).Json("mode"));
  }
};

// By key: a field's full API name, optionally followed by "." and a
// sub-field.
class CollectFields : public std::map<std::string, std::vector<SearchRequestField>, std::less<>> {
 public:
  using map::map;

  // Key to mode of every field with a mode. Throws base::Error "Mode %q
  // for key %q is different from %q." when one key gets two modes.
  std::map<std::string, std::string> ModeByKey() const;
  // Whether some key begins with "_changelog.".
  bool IncludesChangelog() const;
  bool IncludesOwner() const;
  // The fields of the key equal to prefix (SubField emptied) and of the
  // keys beginning with prefix + "." (SubField the rest after that dot).
  std::vector<SearchRequestField> ByKeyPrefix(std::string_view prefix) const;
};

// A decimal number kept as its exact text.
struct DecimalText {
  std::string Text;
  bool operator==(const DecimalText&) const = default;
};

// One collected value, of the kinds the codecs collect.
using CollectValue =
    std::variant<std::string, int64_t, int, std::optional<int64_t>, DecimalText,
                 std::vector<std::string>, std::vector<std::vector<std::string>>,
                 std::vector<boost::json::value>, std::vector<std::vector<boost::json::value>>>;

class CollectFieldsData : public std::map<std::string, std::vector<CollectValue>, std::less<>> {
 public:
  using map::map;
  void Append(std::string_view key, CollectValue value);

  // For keys reduced to their average: the sum and count of every value
  // reduced so far, so that a map shared by several objects averages all
  // their values.
  struct Totals {
    int64_t Sum = 0;
    int64_t Count = 0;
  };
  std::map<std::string, Totals, std::less<>> AverageTotals;
};

}  // namespace vyro::vcontext
