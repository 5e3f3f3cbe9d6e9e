// base URL query values: the parsed form of a query string or of a
// URL-encoded form body, as name to list of values.
//
// Pure functions on plain values; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Values by name, each name with its values in the order they came.
using UrlValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses "a=1&b=x+y&a=%32": pairs split at "&", name and value at the first
// "=", "+" read as a blank, %XX decoded. A pair with a ";" or a bad escape
// is skipped; the text of the first such failure ("invalid semicolon
// separator in query", "invalid URL escape \"%zz\"") goes to firstError
// when given, and the rest is still parsed.
UrlValues ParseQuery(std::string_view query, std::string* firstError = nullptr);

// Decodes %XX escapes of s into out, and "+" as a blank when plusAsBlank
// (query components; paths keep their "+"). Returns the position of the
// first broken escape ("%", "%4", "%zz"), or npos when all decoded.
std::size_t PercentDecode(std::string_view s, bool plusAsBlank, std::string& out);

// Decodes one query component ("+" as a blank); throws base::Error with
// "invalid URL escape ..." on a bad escape.
std::string QueryUnescape(std::string_view s);

// Appends one query component form-encoded (Go's url.QueryEscape): blanks
// as "+", everything but letters, digits and "-_.~" as %XX.
void AppendQueryEscaped(std::string& out, std::string_view s);
// Appends a URL path percent-encoded: letters, digits and "-._~!$&'()*+,;=:@"
// stay, and "/" when keepSlash (a whole path; otherwise one segment).
void AppendPathEscaped(std::string& out, std::string_view s, bool keepSlash);

// The first value of the name, or empty.
std::string_view FirstValue(const UrlValues& values, std::string_view name);
// The result points into values: a temporary would leave it dangling.
std::string_view FirstValue(UrlValues&& values, std::string_view name) = delete;

}  // namespace base
