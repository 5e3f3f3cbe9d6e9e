// thlib numbers: integers from request texts and JSON input, and id lists.
//
// The operations shared with corekit are corekit's (GetInt, ParseInt64,
// Int64RefFromFloat64, IntArr, IntDiffMap, Int64Intersect); the ones below
// are the program's own. Plain values, owned by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "base/intarr.h"
#include "base/numbers.h"

namespace base {


// The integer of a float without fractional part; throws "Float has
// fractional part" otherwise (also for not-a-number and the infinities) and
// "Float out of range" for a whole number beyond the 64-bit range.
int64_t Float64ToInt64(double x);

struct Int64OrStringResult {
  std::optional<int64_t> Int;
  std::string Text;
};

// A member that holds either an id or a keyword: null gives neither; a text
// in `accepted` gives that text; a whole JSON number gives the integer.
// Anything else throws "Int64OrString: <value> Accepted: [<texts>]".
Int64OrStringResult Int64OrString(const boost::json::value& v,
                                  std::span<const std::string> accepted);

// An integer for JSON input that remembers whether its key was present:
// Valid is set by decoding, also for null (which leaves Value as it is).
struct NullInt64 {
  int64_t Value = 0;
  bool Valid = false;

  // Decodes one JSON value: null, or an integer (throws otherwise, with
  // Valid already set).
  void UnmarshalJSON(std::string_view raw);
  void UnmarshalValue(const boost::json::value& v);
  // For json::Decode of records holding a NullInt64.
  static NullInt64 FromJson(const boost::json::value& v);
};

// An insertion-ordered list of distinct ids.
class Int64Unique {
 public:
  // Appends each value not held yet.
  void Add(std::span<const int64_t> values);
  template <std::integral... V>
  void Add(V... values) {
    Add(std::span<const int64_t>(base::IdArgs(values...)));
  }
  bool Contains(int64_t v) const { return set_.contains(v); }
  std::size_t Count() const { return Ids.size(); }
  // Ids as a JSON array.
  std::string MarshalJSON() const;
  boost::json::value ToJson() const;

  // In the order of their first Add; read-only for callers.
  std::vector<int64_t> Ids;

 private:
  std::unordered_set<int64_t> set_;
};

}  // namespace base
