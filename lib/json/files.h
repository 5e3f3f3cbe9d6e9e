// thlib JSON: decoding from streams and files, and the JSON text of values
// for logs and pages.
//
// Values and targets are anything corekit/json_codec.h converts. Decoding
// ignores keys the target does not declare (corekit's
// JsonUnmarshalReaderStrict refuses them).
#pragma once

#include <fstream>
#include <istream>
#include <memory>
#include <string>

#include "json/util.h"

namespace json {


// Decodes the first JSON value of the stream into the target; failures are
// wrapped with "json.Decode io.reader error".
template <class T>
void JsonUnmarshalReader(std::istream& in, T& target) {
  json::detail::JsonDecodeReader(in, target, false);
}

// JsonUnmarshalReader, then closes the stream whatever the outcome; a
// failure to close is not reported.
template <class Stream, class T>
requires requires(Stream& s) { s.close(); }
void JsonUnmarshalReadCloser(Stream& in, T& target) {
  struct Closer {
    Stream& s;
    ~Closer() {
      try {
        s.close();
      } catch (...) {
      }
    }
  } closer{in};
  JsonUnmarshalReader(in, target);
}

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

// The value as standard JSON ("<", ">", "&" escaped) indented by four
// blanks; "" for an absent value (null); on failure
// "<debug text> [Json Error:<failure>]".
template <class T>
std::string JsonString(const T& value) {
  json::WriteOptions opts;
  opts.indent = "    ";
  return json::detail::JsonTextOrFailure(json::Encode(value), opts);
}

}  // namespace json
