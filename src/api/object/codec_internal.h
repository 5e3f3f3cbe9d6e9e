// object codec internals: what the codec files share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace vyro::object::codec {

// The join text of two values written to one CSV cell.
inline constexpr std::string_view kCSVJoin = ", ";

// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Fast readings of the commonest raw JSON values, without building a
// document; each answers false when the text is anything else (the full
// reader then decides). The text may have JSON white space around it.
// JSON null.
bool IsNull(std::string_view raw);
// A JSON string without escapes or control characters: its content.
bool PlainString(std::string_view raw, std::string_view& out);
// A JSON integer within 64 bits.
bool PlainInt(std::string_view raw, int64_t& out);

// The document of a raw JSON text (strict); throws the reader's error.
boost::json::value Parse(std::string_view raw);
// Throws "json: cannot unmarshal <kind> into value of type <type>".
[[noreturn]] void ThrowType(const boost::json::value& v, std::string_view type);
// Compact JSON with "<", ">" and "&" escaped.
std::string Write(const boost::json::value& v);

}  // namespace vyro::object::codec
