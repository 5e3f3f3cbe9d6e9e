// The range bounds of a column's "range" check: reading a posted JSON bound
// into its stored text, and writing a stored text as its JSON bound. Used
// by the schema JSON; pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace vyro::datamodel {

// The stored text of a posted bound for a column of the type: the date text
// as posted ("date", "datetime", "daterange"; a date column takes no time of
// day) or the decimal integer ("number", "integer.2"; 5.0 reads as 5).
// Throws base::Error "Range value <value> for type <type> ..." otherwise.
std::string readRangeValue(std::string_view columnType, const boost::json::value& value);

// The JSON bound of a stored text; throws base::Error when the text does not
// read (so an unset bound is left out by the caller).
boost::json::value formatRangeValue(std::string_view columnType, std::string_view stored);

}  // namespace vyro::datamodel
