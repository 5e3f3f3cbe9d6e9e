// object codec internals: what the codec files share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace csvwriter {
class KeyValues;
}

namespace vyro::object {
struct ObjectApiOut;
class Value;
}  // namespace vyro::object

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

// The exported system keys of both levels of a rendered object in its
// export row (ObjectMarshalCSV), in its own options: names start with
// namePrefix, filter names with filterPrefix; stdSep joins the standard
// cells (empty: kCSVJoin). SystemKeysCSV reads them from the rendered
// record and answers false, having added nothing, where the API form holds
// more than that (a stub, filtered, collected or index fields, field
// values); FormSystemKeysCSV reads them from the API form, the reference
// for every case.
bool SystemKeysCSV(const ObjectApiOut& a, csvwriter::KeyValues& row, const std::string& namePrefix,
                   const std::string& filterPrefix, const Value* holder, std::string_view stdSep);
void FormSystemKeysCSV(const ObjectApiOut& a, csvwriter::KeyValues& row,
                       const std::string& namePrefix, const std::string& filterPrefix,
                       const Value* holder, std::string_view stdSep);

}  // namespace vyro::object::codec
