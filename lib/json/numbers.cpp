/*
 * Turns parsed JSON values into int64 under two sets of rules. Int64OrString also takes keywords
 * and whole doubles, while NullInt64 takes integers and null; its text and codec entries both end
 * in UnmarshalValue, so they share one rule.
 */
#include "json/numbers.h"

#include <boost/json.hpp>

#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "json/json.h"

namespace json {

Int64OrStringResult Int64OrString(const boost::json::value& v,
                                  std::span<const std::string> accepted) {
  if (v.is_null()) return {};
  // A string outside the accepted list falls through to the error below, as does a number that
  // does not fit.
  if (v.is_string()) {
    std::string_view s(v.get_string().data(), v.get_string().size());
    for (const auto& a : accepted) {
      if (a == s) return {std::nullopt, a};
    }
  } else if (v.is_int64()) {
    return {v.get_int64(), {}};
  } else if (v.is_uint64()) {
    if (v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      return {static_cast<int64_t>(v.get_uint64()), {}};
    }
  } else if (v.is_double()) {
    // 3.0 gives 3; 3.5 gives no integer and ends in the error.
    if (auto i = base::Int64RefFromFloat64(v.get_double())) return {*i, {}};
  }
  std::string msg = "Int64OrString: ";
  base::AppendValue(msg, v);
  msg += " Accepted: [";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) msg += ' ';
    msg += accepted[i];
  }
  msg += ']';
  throw base::Error(std::move(msg));
}

void NullInt64::UnmarshalJSON(std::string_view raw) {
  // Set before parsing, so it stays set even when ParseStrict throws.
  Valid = true;
  UnmarshalValue(ParseStrict(raw));
}

void NullInt64::UnmarshalValue(const boost::json::value& v) {
  Valid = true;
  if (v.is_null()) return;
  if (v.is_int64()) {
    Value = v.get_int64();
    return;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    Value = static_cast<int64_t>(v.get_uint64());
    return;
  }
  // Null has already returned, so "object" is the one kind left for the last branch. Doubles land
  // here even when whole.
  std::string kind = v.is_number()   ? "number " + Write(v)
                     : v.is_string() ? "string"
                     : v.is_bool()   ? "bool"
                     : v.is_array()  ? "array"
                                     : "object";
  throw base::Error("json: cannot unmarshal " + kind + " into integer");
}

NullInt64 tag_invoke(const boost::json::value_to_tag<NullInt64>&, const boost::json::value& v) {
  NullInt64 n;
  n.UnmarshalValue(v);
  return n;
}

}  // namespace json
