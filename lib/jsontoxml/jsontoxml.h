// jsontoxml: any JSON document as a generic XML element tree, for putting
// JSON data (custom data) into XML exports.
//
// Element forms: a text is <string>, a number <number> (its shortest form,
// see FormatNumber), true and false <bool>, null <null> (each with a start
// and an end tag, also when empty), an array <array> with one child per
// item in order, an object <object> with one child per member, in byte
// order of the member names, each carrying the attribute "name". An empty
// array or object is an empty-element tag. Text that XML cannot hold
// (invalid UTF-8, control characters other than tab, line feed and
// carriage return, U+FFFE and U+FFFF) is written as U+FFFD.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace jsontoxml {

// The document as XML text: the element tree with the attribute "xmlns"
// holding namespaceURI on its root (also when that is empty), no XML
// declaration, no indentation, no line breaks between elements. Numbers are
// read as double-precision values. Throws the JSON parser's base::Error on
// malformed input.
std::string JSONtoXML(std::string_view jsonText, std::string_view namespaceURI);

// Appends the element of the value; a non-empty prefix names every element,
// at every depth, prefix + ":" + name.
void AnyToXML(std::string& out, const boost::json::value& v, std::string_view prefix);

// Appends the text as character data, or as an attribute value when attr
// is set (where white space other than a blank would be normalised away),
// escaped: "&", "<", ">", both quotes and the carriage return always; text
// that XML cannot hold becomes U+FFFD.
void AppendEscaped(std::string& out, std::string_view s, bool attr);

// The shortest decimal text that reads back as d, in exponent form
// (mantissa, "e", sign, at least two exponent digits) when the decimal
// exponent is below -4 or at least 6: 123456, 1e+06, 1.5e+06, 0.0001,
// 1e-05.
std::string FormatNumber(double d);

}  // namespace jsontoxml
