// searchdb catalog: the field mapping of an index.
//
// A Mapping is parsed and validated once, when an index is created or its
// catalogue is read back, and is immutable afterwards: any number of threads
// may read it. Fields resolve their analyzers, normalizers and collations
// at parse time, so that indexing and searching never look them up by name.
// Parsing failures throw base::Error 400 mapper_parsing_exception (or
// illegal_argument_exception for broken limits) and yield nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace searchdb::analysis {
class Analyzer;
class Collation;
class Registry;
}  // namespace searchdb::analysis

namespace searchdb::catalog {

enum class FieldType : uint8_t {
  kObject,
  kNested,
  kText,
  kKeyword,
  kLong,
  kInteger,
  kShort,
  kByte,
  kDouble,
  kFloat,
  kHalfFloat,
  kScaledFloat,
  kBoolean,
  kDate,
  kIcuCollationKeyword,
  kIntegerRange,
  kLongRange,
  kFloatRange,
  kDoubleRange,
  kDateRange,
};

// The type's name as mappings spell it ("long", "icu_collation_keyword").
std::string_view TypeName(FieldType type);
// long, integer, short, byte, double, float, half_float, scaled_float.
bool IsNumeric(FieldType type);
// integer_range, long_range, float_range, double_range, date_range.
bool IsRange(FieldType type);
// The type of a range type's bounds (date for date_range); kObject for
// any other type.
FieldType RangeElement(FieldType type);

struct Field {
  std::string name;  // last element of the path
  std::string path;  // dotted full path ("a.b.c"); a multi-field is "a.b.sub"
  FieldType type = FieldType::kObject;
  bool multiField = false;

  // Behaviour with Elasticsearch's defaults applied.
  bool index = true;
  bool docValues = true;
  bool store = false;
  bool fielddata = false;
  bool includeInRoot = false;
  bool includeInParent = false;
  bool enabled = true;
  std::optional<int64_t> ignoreAbove;
  std::string dynamic;  // "", "true", "false", "strict"
  std::vector<std::string> copyTo;

  std::shared_ptr<const analysis::Analyzer> indexAnalyzer;   // text
  std::shared_ptr<const analysis::Analyzer> searchAnalyzer;  // text
  std::shared_ptr<const analysis::Analyzer> normalizer;      // keyword, may be null
  std::shared_ptr<const analysis::Collation> collation;      // icu_collation_keyword

  // The parameters as given, normalised, for the mapping answer.
  std::shared_ptr<const boost::json::object> params;
  std::vector<Field> fields;      // multi-fields, by name
  std::vector<Field> properties;  // object and nested children, by name
};

struct MappingLimits {
  int64_t totalFields = 1000;
  int64_t depth = 20;
  int64_t nestedFields = 50;
};

class Mapping {
 public:
  // Parses the "mappings" object of an index creation (null for none).
  static std::shared_ptr<const Mapping> Parse(const boost::json::value* mappings,
                                              const analysis::Registry& analysis,
                                              const MappingLimits& limits,
                                              std::string_view indexName);

  // The normalised mapping as GET /<index>/_mapping shows it.
  boost::json::value ToJson() const;

  // The field of a dotted path (multi-fields included); nullptr when none.
  const Field* Find(std::string_view path) const;
  // Visits every field depth first, children in name order, each field's
  // multi-fields right after it.
  void ForEach(const std::function<void(const Field&)>& visit) const;
  // Number of nested levels (the parent bitmaps a document segment keeps).
  int NestedFieldCount() const { return nestedFields_; }
  // The root's "dynamic" setting ("" when not given: true).
  const std::string& Dynamic() const { return dynamic_; }

 private:
  std::string dynamic_;
  std::shared_ptr<const boost::json::object> rootParams_;  // _source, _meta, ...
  std::vector<Field> properties_;
  int nestedFields_ = 0;
};

}  // namespace searchdb::catalog
