/*
 * Turns posted range bounds into stored text and back, with the rules picked by the column's type
 * name. Date types keep the posted string once iso8601::Parse has accepted it, and integer types
 * pass through WholeNumber into decimal text. No state is kept; a bound that does not fit throws,
 * and ReadCheck and Column::ObjectToApi decide what becomes of the error.
 */
#include "api/datamodel/range_value.h"

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "iso8601/iso8601.h"

namespace vyro::datamodel {

namespace {

bool IsDateType(std::string_view t) { return t == "date" || t == "datetime" || t == "daterange"; }
bool IsIntType(std::string_view t) { return t == "number" || t == "integer.2"; }

std::optional<int64_t> WholeNumber(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // A value above INT64_MAX would turn negative in the cast, so it is refused as not being an
    // int.
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_double()) return base::Int64RefFromFloat64(v.get_double());
  return std::nullopt;
}

}  // namespace

std::string readRangeValue(std::string_view columnType, const boost::json::value& value) {
  const std::string shown =
      value.is_string() ? std::string(value.get_string()) : base::Sprintf("%v", value);
  auto fail = [&](std::string_view what) {
    return base::Error(base::Sprintf("Range value %q for type %q", shown, columnType) +
                       std::string(what));
  };
  if (IsDateType(columnType)) {
    if (!value.is_string()) throw fail(" must be date");
    iso8601::Time t;
    try {
      t = iso8601::Parse(shown);
    } catch (const base::Error& e) {
      throw base::Wrap(e, base::Sprintf("Range value %q for type %q", shown, columnType));
    }
    if (columnType == "date" && t.HasTime()) throw fail(" must be date only");
    return shown;
  }
  if (IsIntType(columnType)) {
    const auto n = WholeNumber(value);
    if (!n) throw fail(" must be int");
    return std::to_string(*n);
  }
  throw fail(" has unsupported type");
}

boost::json::value formatRangeValue(std::string_view columnType, std::string_view stored) {
  if (IsDateType(columnType)) {
    // Called only for its exception; the stored text itself is returned unchanged.
    iso8601::Parse(stored);
    return boost::json::value(boost::json::string_view(stored.data(), stored.size()));
  }
  if (IsIntType(columnType)) {
    int64_t n = 0;
    // A true result means failure here, as the throw below shows.
    if (base::TryParseInt(stored, n))
      throw base::Error(base::Sprintf("Unable to parse %q", stored));
    return boost::json::value(n);
  }
  throw base::Error(base::Sprintf("formatRangeValue, unsupported type %q", columnType));
}

}  // namespace vyro::datamodel
