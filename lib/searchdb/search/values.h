// searchdb search: field values as the index keeps them: numeric keys,
// dates in a field's format, keyword terms. Indexing and queries use the
// same conversions, so that a query value finds what a document indexed.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace searchdb::catalog {
struct Field;
}

namespace searchdb::search {

enum class Numeric { kNone, kLong, kDouble };
// Integers, dates and booleans are kept as longs; floating types as doubles
// (float, half_float and scaled_float at the precision they store).
Numeric NumericOf(const catalog::Field& field);

// A date text in format ("a||b", named formats or patterns of y M d H m s S
// and quoted literals) as epoch milliseconds; components the text leaves
// out are filled from the start of the scope, or with roundUp as
// month 1, day 1, 23:59:59.999. Absent when no format part reads the text.
std::optional<int64_t> ParseDate(std::string_view format, std::string_view text,
                                 bool roundUp = false);
// Epoch milliseconds in the first format of format.
std::string FormatDate(std::string_view format, int64_t millis);
// The field's date format with Elasticsearch's default.
std::string DateFormatOf(const catalog::Field& field);

// A JSON number as the text a date format reads.
std::string DateNumberText(const boost::json::value& v);

// Whether the default date format (strict_date_optional_time||epoch_millis)
// refuses this number-like text where the engine's parsers would read it:
// negative numbers that are neither a signed year of four to nine digits
// within the range of an instant nor whole days of milliseconds (no further
// back than 10^8 days), integers past the 64-bit range, and fractions where
// the mapping gives no format of its own. Other texts are left to the
// parsers.
bool DefaultDateRefuses(std::string_view text, bool formatGiven);

// A JSON number as a date's milliseconds in format, which reads it as its
// text; none where the format does not read it. The default format takes an
// integer of four digits (signed or not) as a year (roundUp rounds it up as
// ParseDate does) and every other number within the 64-bit range as
// milliseconds.
std::optional<int64_t> DateNumber(const boost::json::value& v, std::string_view format,
                                  bool roundUp = false);

// A document value as the field's numeric key; absent when the value does
// not convert (the document check refused those already).
std::optional<int64_t> IndexKey(const catalog::Field& field, const boost::json::value& v);
// A range field's bounds are kept as the numbers of two hidden fields, one
// for the lower and one for the upper bound of each of its values.
std::string RangeFromField(std::string_view path);
std::string RangeToField(std::string_view path);
// The bounds of a range value ({"gte": ..., "lt": ...}) as keys of the
// field's element type, both included; an absent or null bound is open
// (INT64_MIN, INT64_MAX). Empty for a value that is no such object.
std::optional<std::pair<int64_t, int64_t>> RangeKeys(const catalog::Field& field,
                                                     const boost::json::value& v);
// The value as a double for floating fields (as stored), for comparisons.
double StoredDouble(const catalog::Field& field, double d);

// A scalar's text as a keyword field indexes it: texts as they are, numbers
// and booleans as their JSON text, then the field's normalizer.
std::string KeywordTerm(const catalog::Field& field, const boost::json::value& v);
std::string Normalized(const catalog::Field& field, std::string_view text);

// The values at a dotted path below o (objects: the objects there, else
// the scalars), arrays flattened; "a.b" is found as a.b and as a key "a.b".
void CollectValues(const boost::json::object& o, std::string_view path, bool objects,
                   std::vector<const boost::json::value*>& out);

}  // namespace searchdb::search
