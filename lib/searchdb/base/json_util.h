// searchdb base: reading settings-style JSON and writing answers.
//
// Settings values arrive as JSON numbers, booleans or their text forms ("5",
// "true"), as Elasticsearch accepts both; the readers below take either and
// throw base::Error 400 naming the setting when a value has the wrong form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace searchdb::base {

// Reads the value under key of obj; absent (or null) gives std::nullopt.
std::optional<int64_t> GetInt(const boost::json::object& obj, std::string_view key,
                              std::string_view what);
std::optional<bool> GetBool(const boost::json::object& obj, std::string_view key,
                            std::string_view what);
std::optional<std::string> GetString(const boost::json::object& obj, std::string_view key,
                                     std::string_view what);
// A list given as a JSON array of texts, or as one text holding a
// comma-separated list.
std::optional<std::vector<std::string>> GetStringList(const boost::json::object& obj,
                                                      std::string_view key, std::string_view what);

// The scalar's text form, as Elasticsearch keeps setting values (numbers and
// booleans become their JSON text, texts stay as they are).
std::string ScalarText(const boost::json::value& v);

// Parses a request body; a syntax error is base::Error 400 parse_exception.
boost::json::value ParseBody(std::string_view body);

// Writes compactly, or indented by two blanks per level with " : " between
// key and value as Elasticsearch's pretty form does.
std::string WriteJson(const boost::json::value& v, bool pretty);

}  // namespace searchdb::base
