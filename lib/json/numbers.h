// json numbers: integers taken from JSON input, an id-or-keyword member and
// an integer that tells a present null from an absent key.
//
// Plain values and pure functions, safe from any thread on distinct values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace json {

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
};

// The value hook of json/codec.h (decoding only).
NullInt64 tag_invoke(const boost::json::value_to_tag<NullInt64>&, const boost::json::value& v);

}  // namespace json
