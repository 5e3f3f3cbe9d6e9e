// json: the one module that parses and writes JSON text.
//
// Documents are boost::json::value. Parsing is strict (RFC 8259, except that
// invalid UTF-8 inside strings is kept, as Go's decoder accepts it) or
// lenient (comments and trailing commas allowed). Writing follows Go's
// encoding/json byte for byte: compact or indented, "<", ">", "&" escaped as
// \u003c, \u003e, \u0026 or not, U+2028/U+2029 always escaped, invalid UTF-8
// written as \ufffd, floats in their shortest round-trip form (exponent form
// below 1e-6 and from 1e21 on). Object keys are written in the order they
// stand in the object: records insert their keys in member order, maps
// insert theirs sorted (see SortedObject and SortKeys). Integers keep all 64
// bits. Failures throw base::Error. Every function is thread-safe on
// distinct values.
//
// Records and other C++ values convert to and from documents through
// json/codec.h.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace json {

struct WriteOptions {
  // Text put once per nesting level at the start of each line.
  std::string Indent = {};
  // Text put at the start of every line after the first. When both Indent
  // and Prefix are empty the output is compact.
  std::string Prefix = {};
  // Escape "<", ">" and "&" as \u003c, \u003e, \u0026.
  bool EscapeHtml = true;
};

// Parses one complete document; anything but white space after it fails.
// ParseStrict takes RFC 8259 only, ParseLenient also comments and trailing
// commas.
boost::json::value ParseStrict(std::string_view text);
boost::json::value ParseLenient(std::string_view text);
// Reads the first JSON value of the stream and stops there: what follows is
// neither checked nor consumed beyond the read-ahead buffer. Read failures
// of the stream's buffer propagate; syntax errors throw base::Error.
boost::json::value ParseStream(std::istream& in);

// Writes the document. Non-finite numbers fail with
// "json: unsupported value: NaN" (or "+Inf", "-Inf"); nothing is appended
// to out then.
std::string Write(const boost::json::value& v, const WriteOptions& options = {});
void WriteTo(std::string& out, const boost::json::value& v, const WriteOptions& options = {});

// Go's debug notation of a document for failure texts: compact JSON in
// which non-finite numbers stand as NaN, +Inf and -Inf.
std::string DebugText(const boost::json::value& v);

// Sorts the keys of every object in the document by byte order, the order
// in which Go writes maps (for documents that stand for decoded maps).
void SortKeys(boost::json::value& v);
// A copy of the object with its keys (not those of nested objects) sorted.
boost::json::object SortedObject(const boost::json::object& o);

}  // namespace json
