// corekit JSON: the one module that parses and writes JSON text.
//
// Documents are boost::json::value. Parsing is strict (RFC 8259) or lenient
// (comments and trailing commas allowed). Writing is compact or indented,
// with Go-style HTML escaping of "<", ">", "&" on or off. Object keys are
// written in the order they stand in the object: records insert their keys
// in member order, maps insert theirs sorted (see SortedObject). Integers
// keep all 64 bits. Failures throw corekit::Error.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corekit::json {

struct WriteOptions {
  // Text put before each nested level; empty writes compact JSON.
  std::string indent;
  // Text put at the start of every line after the first (indented only).
  std::string prefix;
  // Escape "<", ">" and "&" as \u003c, \u003e, \u0026.
  bool escapeHtml = true;
};

boost::json::value Parse(std::string_view text);
boost::json::value ParseLenient(std::string_view text);

std::string Write(const boost::json::value& v, const WriteOptions& options = {});
void WriteTo(std::string& out, const boost::json::value& v, const WriteOptions& options = {});

}  // namespace corekit::json
