// json files: decoding JSON files, plain or gzip-compressed.
//
// Targets are anything json/codec.h converts; keys the target does not
// declare are ignored (JsonUnmarshalReader).
#pragma once

#include <fstream>
#include <istream>
#include <memory>
#include <string>

#include "json/util.h"

namespace json {

namespace detail {
// Opens the file ("open <path>: <reason>" on failure) and, for a path longer
// than two characters ending in ".gz", a gzip reader over it (header
// failures thrown as they are). Returns the stream to decode.
std::unique_ptr<std::istream> OpenJsonFile(const std::string& path, std::ifstream& file);
}  // namespace detail

// Decodes the JSON file (gzip-compressed when its name ends in ".gz") into
// the target.
template <class T>
void JsonReadFile(const std::string& path, T& target) {
  std::ifstream file;
  auto in = detail::OpenJsonFile(path, file);
  JsonUnmarshalReader(*in, target);
}

}  // namespace json
